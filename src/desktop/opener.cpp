#include "desktop/opener.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "common/log.h"

namespace tillhost::desktop {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

std::string error_text(GError* error) { return error != nullptr && error->message != nullptr ? error->message : "unknown error"; }

}  // namespace

Result<void> launch_with_default_handler(const std::string& url) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    ErrorPtr error(raw);
    return fail(fmt::format("Failed to open {}: {}", url, error_text(error.get())));
  }
  return {};
}

Result<void> reveal_in_file_manager(const std::filesystem::path& item) {
  GFile* file = g_file_new_for_path(item.c_str());
  GText uri(g_file_get_uri(file));
  GFile* parent = g_file_get_parent(file);
  GText parent_uri(parent != nullptr ? g_file_get_uri(parent) : nullptr);
  if (parent != nullptr) g_object_unref(parent);
  g_object_unref(file);

  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr bus_error(raw);
  if (bus != nullptr) {
    const char* uris[] = {uri.get(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    ErrorPtr call_error(raw);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
    log::get(log::kDesktop).debug("no file manager on the session bus ({}); opening the folder", error_text(call_error.get()));
  }
  if (!parent_uri) return fail(fmt::format("{} has no parent folder", item.string()));
  return launch_with_default_handler(parent_uri.get());
}

OpenerBackend system_opener() { return OpenerBackend{launch_with_default_handler, reveal_in_file_manager}; }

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

Plugin opener_plugin(OpenerBackend backend) {
  auto commands = [backend = std::move(backend)](std::string_view command, const CommandArgs& args,
                                                  const ScopeCheck& in_scope) -> std::optional<Answer> {
    if (command == "open_url") {
      auto url = args::required_text(args, "plugin:opener|open_url", "url");
      if (!url) return Answer(fail(std::move(url.error())));
      if (!in_scope(*url)) return Answer(fail(fmt::format("Not allowed to open url {}", *url)));
      if (!backend.open_url) return Answer(fail("no URL launcher"));
      if (auto done = backend.open_url(*url); !done) return Answer(fail(std::move(done.error())));
      return Answer(OrderedJson());
    }
    if (command == "reveal_item_in_dir") {
      auto path = args::required_text(args, "plugin:opener|reveal_item_in_dir", "path");
      if (!path) return Answer(fail(std::move(path.error())));
      std::error_code ec;
      std::filesystem::path item(*path);
      if (!item.is_absolute() || !std::filesystem::exists(item, ec)) {
        return Answer(fail(fmt::format("Failed to reveal {}: no such file or folder", *path)));
      }
      if (!backend.reveal_item) return Answer(fail("no file manager"));
      if (auto done = backend.reveal_item(item); !done) return Answer(fail(std::move(done.error())));
      return Answer(OrderedJson());
    }
    return std::nullopt;
  };
  return Plugin{std::string(kOpenerName), opener_click_script(), std::move(commands)};
}

}  // namespace tillhost::desktop
