// What the web engine would otherwise decide by its defaults, the host decides from what the
// application admits as the pages of each window:
//
// - Downloads. One whose address is not on an origin of the pages of the window that started it
//   is cancelled before anything is written. A data: address has no origin of its own: it is taken
//   only when a frame of such an origin announced it as it activated a download link (the host's
//   own script in a world of its own in every frame, which sees the frame's real origin, tells the
//   host before the engine starts the download); where no frame is known, or frames of more than
//   one origin announced that address, it is refused too.
//   The engine writes a download through names of its own beside its destination (an
//   intermediate file it opens following a link, a backup of what it finds there), so its
//   destination lies in a folder the host makes for that one download, private to the user,
//   directly in the download folder, and the engine reaches it through the host's descriptor of
//   that folder, never through a name in the download folder. When the download has finished, the host moves the file out
//   to a plain name of its own that no entry of the folder holds, never replacing one, not even
//   when two downloads race for one name, and removes its folder. A download that fails, is
//   cancelled or is still running when its window closes leaves nothing: its folder goes with
//   what is in it. A download the engine ends short of the length its response announced has
//   failed too. Folders that a crash left are removed at the next start, where they hold the
//   host's mark and nothing but one download's files; any other folder of that name is left
//   whole and logged.
// - Framing. An embedded page runs in a frame only where every page above it is an embedded page
//   too. The engine honours no framing header on the responses of a URI scheme of ours, so the host
//   refuses the frame's load where the window's own page is another one, and a script that runs
//   first in every frame stops an embedded page whose frame lies under a page of another origin
//   anywhere above it (which the engine alone knows, as location.ancestorOrigins).

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/text.h"
#include "desktop/bridge.h"
#include "desktop/download_names.h"
#include "desktop/download_whole.h"
#include "desktop/internal/host_core.h"
#include "platform/staging_folder.h"

namespace tillhost::desktop::internal {
namespace {

// How far the row of numbered names goes before a download is refused: "report (9999).csv".
constexpr unsigned kLastNumberedName = 9999;

// The host's own folders in the download folder, one for each download under way.
constexpr std::string_view kStagingPrefix = ".tillhost-download-";

// The script world of the host's download script, and the name it posts its announcements to.
constexpr const char* kDownloadWorld = "tillhost-downloads";
constexpr const char* kAnnouncementHandler = "tillhostDataDownload";

// How long an announcement waits for its download. The engine starts it at once, after the
// click that the announcement came from.
constexpr gint64 kAnnouncementLifeUs = 5 * G_USEC_PER_SEC;
// Announcements kept at most for a window; a page that clicks faster loses its oldest.
constexpr std::size_t kMostAnnouncements = 32;

constexpr const char* kRecordKey = "tillhost-download";

spdlog::logger& logger() { return common::log::get(common::log::kDesktop); }

// What the host knows of one download, from its start until the engine lets it go.
struct DownloadRecord {
  std::string window;   // the label of the window that started it
  std::string address;  // the address it was judged by last
  std::shared_ptr<const PageAdmission> admission;
  std::weak_ptr<DownloadBook> book;
  std::optional<platform::StagingFolder> staging;  // the folder the host made for it
  std::string name;  // the plain name it is saved under, also its name inside that folder
  bool refused = false;
  bool failed = false;
  bool ended = false;  // its end is told and its folder removed
};

DownloadRecord* record_of(WebKitDownload* download) {
  return static_cast<DownloadRecord*>(g_object_get_data(G_OBJECT(download), kRecordKey));
}

// The origin of an address as the engine judges pages by it ("http://127.0.0.1:8080"); nothing for
// an address without one of its own (data:, about:, file:).
std::optional<std::string> origin_of(const std::string& address) {
  GOwned<WebKitSecurityOrigin, webkit_security_origin_unref> origin(webkit_security_origin_new_for_uri(address.c_str()));
  // The engine gives an address without a host of its own an origin of its scheme alone ("data://").
  const char* host = origin ? webkit_security_origin_get_host(origin.get()) : nullptr;
  if (host == nullptr || *host == '\0') return std::nullopt;
  GText text(webkit_security_origin_to_string(origin.get()));
  if (!text || *text.get() == '\0') return std::nullopt;
  return std::string(text.get());
}

bool has_scheme(std::string_view address, std::string_view scheme) {
  return address.size() > scheme.size() && g_ascii_strncasecmp(address.data(), scheme.data(), scheme.size()) == 0;
}

// The same for a download's address, where a blob: address (a file a page made itself) has the
// origin of the page that made it, the address after "blob:".
std::optional<std::string> download_origin_of(const std::string& address) {
  constexpr std::string_view kBlob = "blob:";
  if (has_scheme(address, kBlob)) {
    const std::string inner = address.substr(kBlob.size());
    const char* scheme = g_uri_peek_scheme(inner.c_str());
    if (scheme == nullptr || (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) return std::nullopt;
    return origin_of(inner);
  }
  return origin_of(address);
}

bool admits(const DownloadRecord& record, const std::string& origin) {
  return record.admission && *record.admission && (*record.admission)(record.window, origin);
}

// Why a download from `address` is not taken for the record's window; nothing when it is.
std::optional<std::string> refusal_of(const DownloadRecord& record, const std::string& address) {
  if (address.empty()) return std::string("it has no address");
  auto origin = download_origin_of(address);
  if (!origin) return std::string("its address has no origin of its own");
  if (!admits(record, *origin)) return fmt::format("{} is not an origin of the pages of window {}", *origin, record.window);
  return std::nullopt;
}

// The same for a data: address, judged by the frame that announced it, if any; the announcement
// is used up. The engine does not say which frame a download comes from, so an address that frames
// of more than one origin announced, one of which may have had its own download stopped, is
// refused, and those announcements go: any of them may have started it.
std::optional<std::string> data_refusal_of(DownloadRecord& record, const std::string& address) {
  auto book = record.book.lock();
  if (!book) return std::string("its address has no origin of its own, and no frame is known to have started it");
  auto& pending = book->announcements;
  const gint64 now = g_get_monotonic_time();
  std::erase_if(pending, [&](const DataAnnouncement& a) { return now - a.at > kAnnouncementLifeUs; });
  auto matches = [&](const DataAnnouncement& a) { return a.window == record.window && a.address == address; };
  auto it = std::find_if(pending.begin(), pending.end(), matches);
  if (it == pending.end()) {
    return fmt::format("its address has no origin of its own, and no frame of window {} is known to have started it", record.window);
  }
  const std::string origin = it->origin;
  if (std::any_of(pending.begin(), pending.end(), [&](const DataAnnouncement& a) { return matches(a) && a.origin != origin; })) {
    std::vector<std::string> origins;
    for (const auto& a : pending) {
      if (matches(a) && std::find(origins.begin(), origins.end(), a.origin) == origins.end()) origins.push_back(a.origin);
    }
    std::erase_if(pending, matches);
    return fmt::format("frames of more than one origin ({}) announced it, and which of them started it is not known",
                       fmt::join(origins, ", "));
  }
  pending.erase(it);
  if (!admits(record, origin)) {
    return fmt::format("it was started by a frame of {}, which is not an origin of the pages of window {}", origin, record.window);
  }
  return std::nullopt;
}

void forget(WebKitDownload* download, DownloadRecord& record) {
  if (auto book = record.book.lock()) {
    std::erase_if(book->running, [&](const GObjectPtr<WebKitDownload>& d) { return d.get() == download; });
  }
}

void refuse(WebKitDownload* download, DownloadRecord& record, std::string_view why) {
  logger().warn("download of {} refused: {}", record.address, why);
  record.refused = true;
  webkit_download_cancel(download);
}

// Removes the download's folder with what is in it; answers the text for its log line.
std::string remove_staging(DownloadRecord& record) {
  // The folder object stays with the record until the engine is done with the download: its
  // path for the engine holds the removed folder until then.
  if (!record.staging || !record.staging->valid()) return {};
  const std::string path = record.staging->path().string();
  auto removed = record.staging->remove();
  if (!removed) return fmt::format("; its folder {} could not be removed: {}", path, removed.error());
  return {};
}

std::string address_of(WebKitDownload* download) {
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const char* uri = webkit_uri_response_get_uri(response); uri != nullptr) return uri;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// The user's download folder, else the home folder.
std::filesystem::path download_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && *downloads != '\0') return downloads;
  return g_get_home_dir();
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto& record = *static_cast<DownloadRecord*>(data);
  // Handled: the engine never picks a destination of its own.
  if (record.refused || record.ended) return TRUE;
  // The answer may come from elsewhere than the request went to.
  if (std::string address = address_of(download); address != record.address) {
    record.address = std::move(address);
    if (auto why = refusal_of(record, record.address)) {
      refuse(download, record, *why);
      return TRUE;
    }
  }
  const std::string_view suggestion = suggested != nullptr ? suggested : "";
  auto name = plain_download_name(suggestion);
  if (!name) {
    refuse(download, record, fmt::format("the suggested name {} leaves no file name", common::text::debug_quoted(suggestion)));
    return TRUE;
  }
  const std::filesystem::path folder = download_folder();
  auto staging = platform::StagingFolder::make(folder, kStagingPrefix);
  if (!staging) {
    refuse(download, record, fmt::format("no folder of its own can be made in the download folder {}: {}", folder.string(), staging.error()));
    return TRUE;
  }
  // The engine opens and renames by path: one through the host's descriptor of its folder, which
  // no rename or link in the download folder can lead elsewhere.
  const std::filesystem::path destination = staging->writer_path(*name);
  record.staging = std::move(*staging);
  record.name = std::move(*name);
  GText uri(g_filename_to_uri(destination.c_str(), nullptr, nullptr));
  if (!uri) {
    const std::string removed = remove_staging(record);
    refuse(download, record, fmt::format("{} cannot be named as an address{}", destination.string(), removed));
    return TRUE;
  }
  // Nothing is there in a folder just made: the engine never replaces anything either.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& record = *static_cast<DownloadRecord*>(data);
  record.failed = true;
  forget(download, record);
  // A refusal and a window's close said so already and removed what there was.
  if (record.refused || record.ended) return;
  record.ended = true;
  const std::string why = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  logger().warn("download of {} failed: {}{}", record.address, why, remove_staging(record));
}

// What the response announced of its body and what the engine wrote of it; an answer that is no
// HTTP response (data:, blob:) announces nothing.
DownloadEnd end_of(WebKitDownload* download) {
  DownloadEnd end;
  end.received = webkit_download_get_received_data_length(download);
  WebKitURIResponse* response = webkit_download_get_response(download);
  SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers == nullptr) return end;
  if (const char* length = soup_message_headers_get_list(headers, "Content-Length")) end.content_length = length;
  if (const char* encoding = soup_message_headers_get_list(headers, "Content-Encoding")) end.content_encoding = encoding;
  return end;
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto& record = *static_cast<DownloadRecord*>(data);
  forget(download, record);
  if (record.failed || record.ended || !record.staging || !record.staging->valid()) return;
  record.ended = true;
  // The engine also ends so a body that the connection's close cut short of its length.
  if (auto shortfall = download_shortfall(end_of(download))) {
    logger().warn("download of {} failed: {}{}", record.address, *shortfall, remove_staging(record));
    return;
  }
  const std::string& name = record.name;
  auto saved = record.staging->move_out(name, [&](unsigned n) { return numbered_download_name(name, n); }, kLastNumberedName);
  const std::string removed = remove_staging(record);
  if (!saved) {
    logger().warn("download of {} failed: it cannot be saved in the download folder: {}{}", record.address, saved.error(), removed);
    return;
  }
  logger().info("download of {} saved to {}{}", record.address, saved->string(), removed);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  App& app = *static_cast<App*>(data);
  AppCore& core = AppCore::of(app);
  auto* record = new DownloadRecord();
  // The record goes with the download object; the download's handlers below see only the record.
  g_object_set_data_full(G_OBJECT(download), kRecordKey, record, [](gpointer p) { delete static_cast<DownloadRecord*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), record);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), record);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), record);
  record->admission = core.page_admission;
  record->book = core.downloads;
  record->address = address_of(download);
  core.downloads->running.push_back(GObjectPtr<WebKitDownload>::ref(download));
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* window = view != nullptr ? window_of_view(app, view) : nullptr;
  if (window == nullptr) {
    refuse(download, *record, "no window of the shell started it");
    return;
  }
  record->window = window->label();
  auto why = has_scheme(record->address, "data:") ? data_refusal_of(*record, record->address) : refusal_of(*record, record->address);
  if (why) refuse(download, *record, *why);
}

// Cancels each download under way that `belongs` and removes its folder now: the process may end
// before the engine tells of the cancellation.
void cancel_running(DownloadBook& book, const std::function<bool(const DownloadRecord&)>& belongs, std::string_view why) {
  std::vector<GObjectPtr<WebKitDownload>> cancelled;
  std::erase_if(book.running, [&](const GObjectPtr<WebKitDownload>& d) {
    const DownloadRecord* record = record_of(d.get());
    if (record == nullptr || !belongs(*record)) return false;
    cancelled.push_back(d);
    return true;
  });
  for (auto& download : cancelled) {
    DownloadRecord& record = *record_of(download.get());
    if (record.refused || record.ended) continue;
    record.ended = true;
    webkit_download_cancel(download.get());
    logger().warn("download of {} cancelled: {}{}", record.address, why, remove_staging(record));
  }
}

// The announcement of the host's script in a frame: the data: address of the download link it saw
// activated, and the frame's origin as that world sees it (a page cannot change it there).
void on_announcement(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  JSCValue* value = result != nullptr ? webkit_javascript_result_get_js_value(result) : nullptr;
  if (value == nullptr || !jsc_value_is_object(value)) return;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    GObjectPtr<JSCValue> field = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, key));
    if (!field || !jsc_value_is_string(field.get())) return std::nullopt;
    GText text(jsc_value_to_string(field.get()));
    return text ? std::optional<std::string>(text.get()) : std::nullopt;
  };
  auto address = text_of("url");
  auto origin = text_of("origin");
  if (!address || !origin || !has_scheme(*address, "data:")) return;
  auto& pending = AppCore::of(window.app()).downloads->announcements;
  if (pending.size() >= kMostAnnouncements) pending.erase(pending.begin());
  pending.push_back(DataAnnouncement{window.label(), std::move(*address), std::move(*origin), g_get_monotonic_time()});
}

// Runs in the host's own world in every frame. It sees the page's document, not the page's
// script objects: `self.origin` and the elements' properties here are the engine's own. A
// click on a link is seen on its way down to the link, before any script of the page can stop it.
constexpr const char* kAnnouncementScript = R"js((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tillhostDataDownload;
  if (!handler) return;
  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node.hasAttribute("href") ? node : null;
    }
    return null;
  }
  function announce(address) {
    if (typeof address === "string" && address.slice(0, 5).toLowerCase() === "data:") {
      // The origin of the frame's document: a srcdoc or about:blank frame has the origin of the
      // frame that made it, while its address, and so location.origin, has none ("null").
      handler.postMessage({ url: address, origin: self.origin });
    }
  }
  window.addEventListener("click", function (event) {
    var link = linkOf(event);
    if (link && link.hasAttribute("download")) announce(link.href);
  }, true);
  // A link outside the document, clicked by the page's script, which the page's world reports.
  // A page can report any address here, but only as a frame of its own origin.
  window.addEventListener("tillhost-download-link", function (event) { announce(event.detail); }, true);
})();
)js";

// Runs in the page's world in every frame, before the page's scripts. A click on a download link
// that the host's world cannot see (one outside the document, made by a script and clicked at
// once, as exports do, or one inside a closed shadow tree) reaches no listener of the frame's
// window with the link on its path; this reports the link's address on the frame's window, where
// the host's world hears it. The page's script can change what its own objects answer, so every
// read here goes through the engine's own functions as they were before any script of the page
// ran.
constexpr const char* kDetachedLinkScript = R"js((function () {
  "use strict";
  function getter(proto, name) { return Object.getOwnPropertyDescriptor(proto, name).get; }
  var call = Function.prototype.call.bind(Function.prototype.call);
  var click = HTMLElement.prototype.click;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var hasAttribute = Element.prototype.hasAttribute;
  var rootOf = Node.prototype.getRootNode;
  var connected = getter(Node.prototype, "isConnected");
  var anchorHref = getter(HTMLAnchorElement.prototype, "href");
  var areaHref = getter(HTMLAreaElement.prototype, "href");
  var shadowMode = getter(ShadowRoot.prototype, "mode");
  var shadowHost = getter(ShadowRoot.prototype, "host");
  var eventType = getter(Event.prototype, "type");
  var Report = CustomEvent, reportName = "tillhost-download-link", target0 = window;
  // The link's address, where `node` is a link element; nothing otherwise.
  function hrefOf(node) {
    try { return call(anchorHref, node); } catch (e) {}
    try { return call(areaHref, node); } catch (e) {}
    return null;
  }
  function unseen(node) {
    if (!call(connected, node)) return true;
    for (var root = call(rootOf, node); ; root = call(rootOf, call(shadowHost, root))) {
      var mode;
      try { mode = call(shadowMode, root); } catch (e) { return false; }  // the document
      if (mode === "closed") return true;
    }
  }
  function report(node) {
    var address = hrefOf(node);
    if (address !== null && call(hasAttribute, node, "download") && unseen(node)) {
      call(dispatch, target0, new Report(reportName, { detail: address }));
    }
  }
  HTMLElement.prototype.click = function click_() {
    report(this);
    return call(click, this);
  };
  EventTarget.prototype.dispatchEvent = function dispatchEvent_(event) {
    var type = null;
    try { type = call(eventType, event); } catch (e) {}
    if (type === "click") report(this);
    return call(dispatch, this, event);
  };
})();
)js";

// --- Framing ----------------------------------------------------------------------------------

bool is_embedded_scheme(const char* uri) {
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  return scheme != nullptr && std::string_view(scheme) == kAssetScheme;
}

bool is_embedded_page(const char* uri) {
  if (uri == nullptr) return false;
  auto origin = origin_of(uri);
  return origin && *origin == fmt::format("{}://localhost", kAssetScheme);
}

// The view's answer to a frame's page: an embedded page goes into a frame only while the window's
// own page is an embedded page. The window's own page and every other frame go on as the engine
// decides.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
  const char* asked = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const char* answered = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  if (!is_embedded_scheme(asked) && !is_embedded_scheme(answered)) return FALSE;
  const char* top = webkit_web_view_get_uri(view);
  if (is_embedded_page(top)) return FALSE;
  const auto& window = *static_cast<Window*>(data);
  logger().warn("window {} refused {} in a frame of {}: embedded pages are framed by embedded pages only", window.label(),
             answered != nullptr ? answered : asked, top != nullptr ? top : "no page");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void connect_frame_policy(Window& window) {
  g_signal_connect(WindowCore::of(window).view.get(), "decide-policy", G_CALLBACK(on_decide_policy), &window);
}

std::string framing_guard_script() {
  // Runs before any script of the page. The engine lists the origin of every page above the
  // frame; a page cannot change that list. Where it cannot be told, the page is stopped too.
  return fmt::format(R"js((function () {{
  if (location.protocol !== "{}:" || window.top === window) return;
  var own = location.origin;
  var above = location.ancestorOrigins;
  var framedByOthers = !above || own === "null" || Array.prototype.some.call(above, function (origin) {{ return origin !== own; }});
  if (framedByOthers) window.stop();
}})();
)js",
                     kAssetScheme);
}

void connect_download_policy(App& app, WebKitWebContext* web) {
  AppCore& core = AppCore::of(app);
  core.downloads = std::make_shared<DownloadBook>();
  core.download_handler = g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), &app);
  // What a run that ended without cleaning up (a crash, a power cut) left of its downloads.
  const std::filesystem::path folder = download_folder();
  auto swept = platform::remove_left_staging_folders(folder, kStagingPrefix);
  if (!swept) {
    logger().warn("the download folder {} {}; nothing an earlier run may have left in it is removed", folder.string(), swept.error());
    return;
  }
  for (const auto& [name, why] : swept->kept) {
    logger().warn("the download folder {} holds {}, which is left as it is: {}", folder.string(), name, why);
  }
  if (swept->removed > 0) {
    logger().info("removed {} unfinished download{} an earlier run left in {}", swept->removed, swept->removed == 1 ? "" : "s",
                  folder.string());
  }
}

void disconnect_download_policy(App& app, WebKitWebContext* web) {
  AppCore& core = AppCore::of(app);
  if (gulong handler = std::exchange(core.download_handler, 0); handler != 0) g_signal_handler_disconnect(web, handler);
  if (core.downloads) cancel_running(*core.downloads, [](const DownloadRecord&) { return true; }, "the shell is closing");
}

void connect_download_announcements(Window& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WindowCore::of(window).view.get());
  GOwned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
      kAnnouncementScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kDownloadWorld,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
  GOwned<WebKitUserScript, webkit_user_script_unref> reporter(webkit_user_script_new(
      kDetachedLinkScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, reporter.get());
  const std::string signal = fmt::format("script-message-received::{}", kAnnouncementHandler);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_announcement), &window);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kAnnouncementHandler, kDownloadWorld)) {
    logger().warn("window {}: the download announcements cannot be received; data: downloads are refused", window.label());
  }
}

void cancel_downloads_of(Window& window) {
  AppCore& core = AppCore::of(window.app());
  if (WebKitWebView* view = WindowCore::of(window).view.get()) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), &window);
  }
  if (!core.downloads) return;
  const std::string& label = window.label();
  cancel_running(*core.downloads, [&](const DownloadRecord& r) { return r.window == label; },
                 fmt::format("window {} closed", label));
  std::erase_if(core.downloads->announcements, [&](const DataAnnouncement& a) { return a.window == label; });
}

}  // namespace tillhost::desktop::internal
