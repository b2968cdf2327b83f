/*
 * Links the opener plug-in to the desktop. launch_with_default_handler hands a URL to GIO's
 * default-handler lookup. reveal_in_file_manager asks the file manager on the session bus to show
 * an item, or else launches the item's parent folder. system_opener bundles the two into a
 * backend. opener_plugin wraps any backend in a command closure that checks arguments, scope and
 * paths before calling it, and pairs that closure with the click script that sends qualifying link
 * clicks to open_url.
 */
#include "desktop/opener.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "desktop/internal/gobject.h"

namespace tillhost::desktop {
namespace {

using internal::GErrorPtr;
using internal::GObjectPtr;
using internal::GText;

// A null error and a null message both give the fixed text, so the format calls below never read a
// null char pointer.
std::string error_text(GError* error) { return error != nullptr && error->message != nullptr ? error->message : "unknown error"; }

}  // namespace

common::Result<void> launch_with_default_handler(const std::string& url) {
  GError* raw = nullptr;
  // Only a false return counts as failure; raw is then wrapped so the GError is freed on the way
  // out.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    GErrorPtr error(raw);
    return common::fail(fmt::format("Failed to open {}: {}", url, error_text(error.get())));
  }
  return {};
}

common::Result<void> reveal_in_file_manager(const std::filesystem::path& item) {
  // Both URIs are built up front because the bus call and the folder fallback each need one; a
  // path at the file-system root has no parent, which leaves parent_uri null.
  auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(item.c_str()));
  GText uri(g_file_get_uri(file.get()));
  auto parent = GObjectPtr<GFile>::adopt(g_file_get_parent(file.get()));
  GText parent_uri(parent ? g_file_get_uri(parent.get()) : nullptr);

  GError* raw = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // Wrapped whether or not the connection came back, so an error from a failed connection is freed
  // and the code falls through to the folder fallback.
  GErrorPtr bus_error(raw);
  if (bus) {
    const char* uris[] = {uri.get(), nullptr};
    // GLib wants the error slot null before each call; any earlier error is already owned by
    // bus_error.
    raw = nullptr;
    // ShowItems takes an array of URIs and a startup id (empty here) and blocks for up to 5000 ms;
    // a null reply is only logged at debug level, never returned.
    internal::GOwned<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    GErrorPtr call_error(raw);
    if (reply) return {};
    common::log::get(common::log::kDesktop)
        .debug("no file manager on the session bus ({}); opening the folder", error_text(call_error.get()));
  }
  // Reached without a session bus or after the call failed; only here is a missing parent an
  // error.
  if (!parent_uri) return common::fail(fmt::format("{} has no parent folder", item.string()));
  return launch_with_default_handler(parent_uri.get());
}

OpenerBackend system_opener() { return OpenerBackend{launch_with_default_handler, reveal_in_file_manager}; }

// A non-writable window flag keeps the listener to one per page. composedPath finds links inside
// shadow roots, with closest as the fallback. The default action is prevented before invoke is
// looked up.
std::string opener_click_script() {
  return R"js((function () {
  if (window.__tillhostOpener) return;
  Object.defineProperty(window, "__tillhostOpener", { value: true });
  var handedOver = { "http:": true, "https:": true, "mailto:": true, "tel:": true };
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.tagName && (node.tagName === "A" || node.tagName === "a") && node.href !== undefined) {
        link = node;
        break;
      }
    }
    if (!link && event.target && typeof event.target.closest === "function") link = event.target.closest("a");
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (!handedOver[url.protocol]) return;
    event.preventDefault();
    if (window.tillhost && typeof window.tillhost.invoke === "function") {
      window.tillhost.invoke("plugin:opener|open_url", { url: url.href }).catch(function (error) {
        console.error("tillhost opener:", error);
      });
    }
  });
})();
)js";
}

namespace {

// The bare names the closure matches; the prefixed forms captured below are passed to
// required_text as the command's full name.
constexpr std::string_view kOpenUrl = "open_url";
constexpr std::string_view kRevealItemInDir = "reveal_item_in_dir";

}  // namespace

Plugin opener_plugin(OpenerBackend backend) {
  auto commands = [backend = std::move(backend), open_url = plugin_command_name(kOpenerName, kOpenUrl),
                   reveal_item_in_dir = plugin_command_name(kOpenerName, kRevealItemInDir)](
                      std::string_view command, const common::CommandArgs& args,
                      const ScopeCheck& in_scope) -> std::optional<common::Answer> {
    // Checks run in order: a text url argument, the scope granted with the command, then a set
    // launcher. Each failure becomes a failed Answer, and success is an empty OrderedJson.
    if (command == kOpenUrl) {
      auto url = common::args::required_text(args, open_url, "url");
      if (!url) return common::Answer(common::fail(std::move(url.error())));
      if (!in_scope(*url)) return common::Answer(common::fail(fmt::format("Not allowed to open url {}", *url)));
      if (!backend.open_url) return common::Answer(common::fail("no URL launcher"));
      if (auto done = backend.open_url(*url); !done) return common::Answer(common::fail(std::move(done.error())));
      return common::Answer(common::OrderedJson());
    }
    if (command == kRevealItemInDir) {
      auto path = common::args::required_text(args, reveal_item_in_dir, "path");
      if (!path) return common::Answer(common::fail(std::move(path.error())));
      // exists with an error_code never throws, and an error counts as missing; a relative path
      // such as "notes.txt" is refused before the backend sees it.
      std::error_code ec;
      std::filesystem::path item(*path);
      if (!item.is_absolute() || !std::filesystem::exists(item, ec)) {
        return common::Answer(common::fail(fmt::format("Failed to reveal {}: no such file or folder", *path)));
      }
      if (!backend.reveal_item) return common::Answer(common::fail("no file manager"));
      if (auto done = backend.reveal_item(item); !done) return common::Answer(common::fail(std::move(done.error())));
      return common::Answer(common::OrderedJson());
    }
    // nullopt means this plug-in has no such command, which is not the same as a command that
    // failed.
    return std::nullopt;
  };
  return Plugin{std::string(kOpenerName), opener_click_script(), std::move(commands),
                {std::string(kOpenUrl), std::string(kRevealItemInDir)}};
}

}  // namespace tillhost::desktop
