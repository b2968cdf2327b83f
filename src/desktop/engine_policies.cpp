// What the web engine would otherwise decide by its defaults, the host decides from what the
// application admits as the pages of each window:
//
// - Downloads. One whose address is not on an origin of the pages of the window that started it
//   is cancelled before anything is written. The others go to the user's download folder (the
//   home folder when there is none) under a plain name of their own that no entry of the folder
//   holds: the host creates that file itself, atomically, and lets the engine write into it, so a
//   download never opens, replaces or deletes a file it did not make, not even when two race for
//   one name. A download that fails or is cancelled removes its own file and nothing else.
// - Framing. An embedded page runs in a frame only where every page above it is an embedded page
//   too. The engine honours no framing header on the responses of a URI scheme of ours, so the host
//   refuses the frame's load where the window's own page is another one, and a script that runs
//   first in every frame stops an embedded page whose frame lies under a page of another origin
//   anywhere above it (which the engine alone knows, as location.ancestorOrigins).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "desktop/bridge.h"
#include "desktop/download_names.h"
#include "desktop/internal/host_core.h"
#include "platform/new_file.h"

namespace tillhost::desktop::internal {
namespace {

// How far the row of numbered names goes before a download is refused: "report (9999).csv".
constexpr unsigned kLastNumberedName = 9999;

constexpr const char* kRecordKey = "tillhost-download";

spdlog::logger& logger() { return common::log::get(common::log::kDesktop); }

// What the host knows of one download, from its start until the engine lets it go.
struct DownloadRecord {
  std::string window;   // the label of the window that started it
  std::string address;  // the address it was judged by last
  std::shared_ptr<const PageAdmission> admission;
  std::optional<platform::NewFile> file;  // the file the host made for it
  bool refused = false;
  bool failed = false;
};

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

// The same for a download's address, where a blob: address (a file a page made itself) has the
// origin of the page that made it, the address after "blob:".
std::optional<std::string> download_origin_of(const std::string& address) {
  constexpr std::string_view kBlob = "blob:";
  if (address.size() > kBlob.size() && g_ascii_strncasecmp(address.c_str(), kBlob.data(), kBlob.size()) == 0) {
    const std::string inner = address.substr(kBlob.size());
    const char* scheme = g_uri_peek_scheme(inner.c_str());
    if (scheme == nullptr || (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) return std::nullopt;
    return origin_of(inner);
  }
  return origin_of(address);
}

// Why a download from `address` is not taken for the record's window; nothing when it is.
std::optional<std::string> refusal_of(const DownloadRecord& record, const std::string& address) {
  if (address.empty()) return std::string("it has no address");
  auto origin = download_origin_of(address);
  if (!origin) return std::string("its address has no origin of its own");
  if (!record.admission || !*record.admission || !(*record.admission)(record.window, *origin)) {
    return fmt::format("{} is not an origin of the pages of window {}", *origin, record.window);
  }
  return std::nullopt;
}

void refuse(WebKitDownload* download, DownloadRecord& record, std::string_view why) {
  logger().warn("download of {} refused: {}", record.address, why);
  record.refused = true;
  webkit_download_cancel(download);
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
  if (record.refused) return TRUE;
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
  auto file = platform::create_new_file(
      folder, [&](unsigned n) { return numbered_download_name(*name, n); }, kLastNumberedName);
  if (!file) {
    refuse(download, record, fmt::format("no file can be made in the download folder {}: {}", folder.string(), file.error()));
    return TRUE;
  }
  GText uri(g_filename_to_uri(file->path.c_str(), nullptr, nullptr));
  if (!uri) {
    (void)platform::remove_if_same_file(*file);
    refuse(download, record, fmt::format("{} cannot be named as an address", file->path.string()));
    return TRUE;
  }
  record.file = std::move(*file);
  // The file is the one just made for this download, empty: the engine may write over it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& record = *static_cast<DownloadRecord*>(data);
  record.failed = true;
  if (record.refused) return;  // said when it was refused
  const std::string why = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (!record.file) {
    logger().warn("download of {} failed: {}", record.address, why);
    return;
  }
  auto removed = platform::remove_if_same_file(*record.file);
  if (!removed) {
    logger().warn("download of {} failed: {}; its file {} could not be removed: {}", record.address, why,
               record.file->path.string(), removed.error());
  } else if (*removed) {
    logger().warn("download of {} failed: {}; its file {} is removed", record.address, why, record.file->path.string());
  } else {
    logger().warn("download of {} failed: {}", record.address, why);
  }
  record.file.reset();
}

void on_finished(WebKitDownload*, gpointer data) {
  auto& record = *static_cast<DownloadRecord*>(data);
  if (record.failed || !record.file) return;
  logger().info("download of {} saved to {}", record.address, record.file->path.string());
  record.file->fd.reset();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  App& app = *static_cast<App*>(data);
  auto* record = new DownloadRecord();
  // The record goes with the download object; the download's handlers below see only the record.
  g_object_set_data_full(G_OBJECT(download), kRecordKey, record, [](gpointer p) { delete static_cast<DownloadRecord*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), record);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), record);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), record);
  record->admission = AppCore::of(app).page_admission;
  record->address = address_of(download);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* window = view != nullptr ? window_of_view(app, view) : nullptr;
  if (window == nullptr) {
    refuse(download, *record, "no window of the shell started it");
    return;
  }
  record->window = window->label();
  if (auto why = refusal_of(*record, record->address)) refuse(download, *record, *why);
}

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
  AppCore::of(app).download_handler = g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), &app);
}

void disconnect_download_policy(App& app, WebKitWebContext* web) {
  if (gulong handler = std::exchange(AppCore::of(app).download_handler, 0); handler != 0) g_signal_handler_disconnect(web, handler);
}

}  // namespace tillhost::desktop::internal
