/*
 * Turns the text of app.json into an AppConfig. It checks the type and range of each field, and
 * its error names the dotted path of the first thing found wrong. parse_app_config parses the
 * JSON, then reads the top object and its "build", "app", "app.security" and "bundle" objects each
 * through its own Reader. A nested Reader's error is passed up with fail_with, and since a Reader
 * keeps only its first message, the caller sees the earliest one. Each window is read by
 * read_window, and an error there or a repeated label ends the parse at once. Fields left out keep
 * the defaults of the structs in config.h.
 */
#include "desktop/config.h"

#include <fmt/format.h>

#include "common/json.h"

namespace tillhost::desktop {
namespace {

// A small reader that names the path of whatever it finds wrong.
class Reader {
 public:
  // Holds a reference to the Json object, so that object must outlive the Reader. An empty path
  // stands for the top level.
  Reader(const common::Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  const std::string& error() const { return error_; }
  // A read that fails records its error and still returns its fallback, so a caller may do all its
  // reads and check ok once at the end.
  bool ok() const { return error_.empty(); }

  // A missing or null value gives the fallback. `required` turns only a missing key into an error,
  // so a required key given as null still gives the fallback without one. The comma expressions
  // record the error and then return the fallback.
  std::string text(std::string_view key, std::string fallback = {}, bool required = false) {
    const common::Json* v = find(key, required);
    if (v == nullptr || v->is_null()) return fallback;
    if (!v->is_string()) return bad(key, "a string"), fallback;
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view key) {
    const common::Json* v = find(key, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return bad(key, "a string or null"), std::nullopt;
    return v->get<std::string>();
  }
  bool flag(std::string_view key, bool fallback) {
    const common::Json* v = find(key, false);
    if (v == nullptr || v->is_null()) return fallback;
    if (!v->is_boolean()) return bad(key, "true or false"), fallback;
    return v->get<bool>();
  }
  // Accepts an integer from 1 to 100000. Values such as 0, -5, 1.5 or 100001 record an error and
  // give nothing. The upper bound also keeps the cast to int in range.
  std::optional<int> size(std::string_view key) {
    const common::Json* v = find(key, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number_integer() || v->get<long long>() <= 0 || v->get<long long>() > 100000) {
      return bad(key, "a positive whole number of pixels"), std::nullopt;
    }
    return static_cast<int>(v->get<long long>());
  }
  // Stops at the first element that is not a string and keeps what came before it: ["a", 3] gives
  // {"a"} along with the error.
  std::vector<std::string> texts(std::string_view key) {
    std::vector<std::string> out;
    const common::Json* v = find(key, false);
    if (v == nullptr || v->is_null()) return out;
    if (!v->is_array()) return bad(key, "a list of strings"), out;
    for (const auto& item : *v) {
      if (!item.is_string()) return bad(key, "a list of strings"), out;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  const common::Json* object(std::string_view key) {
    const common::Json* v = find(key, false);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return bad(key, "an object"), nullptr;
    return v;
  }
  // Later messages are dropped, so the error reported is the one recorded first.
  void fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  // An empty prefix gives the bare key, "productName". The prefix "app.windows[2]" with "label"
  // gives "app.windows[2].label".
  std::string path(std::string_view key) const { return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key); }

 private:
  // Only a missing key counts as missing: a key present with null is returned, and each caller
  // decides what null means.
  const common::Json* find(std::string_view key, bool required) {
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail_with(fmt::format("{} is missing", path(key)));
      return nullptr;
    }
    return &*it;
  }
  void bad(std::string_view key, std::string_view expected) { fail_with(fmt::format("{} must be {}", path(key), expected)); }

  const common::Json& object_;
  std::string path_;
  std::string error_;
};

// Each field's current default goes in as its own fallback, so a field left out keeps the value
// WindowConfig gives it. The index is used only in messages.
common::Result<WindowConfig> read_window(const common::Json& value, std::size_t index) {
  std::string where = fmt::format("app.windows[{}]", index);
  if (!value.is_object()) return common::fail(where + " must be an object");
  Reader r(value, where);
  WindowConfig w;
  // An empty label passes the Reader and is refused after the type checks.
  w.label = r.text("label", "", true);
  w.title = r.text("title", w.title);
  w.url = r.text("url", "index.html");
  // A bad size falls back to the default here, but its recorded error still fails the window.
  w.width = r.size("width").value_or(w.width);
  w.height = r.size("height").value_or(w.height);
  w.min_width = r.size("minWidth");
  w.min_height = r.size("minHeight");
  w.max_width = r.size("maxWidth");
  w.max_height = r.size("maxHeight");
  w.center = r.flag("center", w.center);
  w.visible = r.flag("visible", w.visible);
  w.focus = r.flag("focus", w.focus);
  w.maximized = r.flag("maximized", w.maximized);
  w.fullscreen = r.flag("fullscreen", w.fullscreen);
  w.decorations = r.flag("decorations", w.decorations);
  w.shadow = r.flag("shadow", w.shadow);
  w.resizable = r.flag("resizable", w.resizable);
  w.maximizable = r.flag("maximizable", w.maximizable);
  w.minimizable = r.flag("minimizable", w.minimizable);
  w.closable = r.flag("closable", w.closable);
  w.skip_taskbar = r.flag("skipTaskbar", w.skip_taskbar);
  w.transparent = r.flag("transparent", w.transparent);
  w.always_on_top = r.flag("alwaysOnTop", w.always_on_top);
  w.always_on_bottom = r.flag("alwaysOnBottom", w.always_on_bottom);
  w.visible_on_all_workspaces = r.flag("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
  w.content_protected = r.flag("contentProtected", w.content_protected);
  w.javascript = r.flag("javascript", w.javascript);
  // Absent or null leaves Theme::system. Only the exact lowercase words are taken, so "Dark" is an
  // error.
  if (auto theme = r.optional_text("theme")) {
    if (*theme == "light") {
      w.theme = Theme::light;
    } else if (*theme == "dark") {
      w.theme = Theme::dark;
    } else {
      r.fail_with(fmt::format("{} must be \"light\", \"dark\" or null", r.path("theme")));
    }
  }
  // Type errors are reported before an empty label, and an empty label before the bounds. Only a
  // minimum above its maximum is refused: minWidth 900 with maxWidth 800 fails, while equal bounds
  // pass.
  if (!r.ok()) return common::fail(r.error());
  if (w.label.empty()) return common::fail(where + ".label must not be empty");
  if (w.min_width && w.max_width && *w.min_width > *w.max_width) return common::fail(where + ": minWidth is above maxWidth");
  if (w.min_height && w.max_height && *w.min_height > *w.max_height) return common::fail(where + ": minHeight is above maxHeight");
  return w;
}

}  // namespace

common::Result<AppConfig> parse_app_config(std::string_view text) {
  auto parsed = common::json_text::parse(text);
  if (!parsed) return common::fail("app.json: " + parsed.error());
  if (!parsed->is_object()) return common::fail("app.json: expected an object");
  AppConfig config;
  // With an empty path, top-level keys appear bare in messages.
  Reader top(*parsed, "");
  config.product_name = top.text("productName", "", true);
  config.version = top.text("version", "", true);
  config.identifier = top.text("identifier", "", true);
  config.publisher = top.text("publisher");
  config.package_name = top.text("packageName");
  if (const common::Json* build = top.object("build")) {
    Reader b(*build, "build");
    config.frontend_dist = b.text("frontendDist");
    // Sections are read in order (build, app, bundle), so an error in build wins over a later one.
    if (!b.ok()) top.fail_with(b.error());
  }
  const common::Json* app = top.object("app");
  if (app != nullptr) {
    Reader a(*app, "app");
    // Windows are read directly rather than through the Reader, because each element goes to
    // read_window with its index. A failing window returns at once, before security or bundle is
    // read.
    auto windows = app->find("windows");
    if (windows != app->end() && !windows->is_array()) a.fail_with("app.windows must be a list");
    if (windows != app->end() && windows->is_array()) {
      for (std::size_t i = 0; i < windows->size(); ++i) {
        auto w = read_window((*windows)[i], i);
        if (!w) return common::fail("app.json: " + w.error());
        for (const auto& other : config.windows) {
          // Each new label is compared with every window kept so far.
          if (other.label == w->label) return common::fail(fmt::format("app.json: two windows are labelled \"{}\"", w->label));
        }
        config.windows.push_back(std::move(*w));
      }
    }
    if (const common::Json* security = a.object("security")) {
      Reader s(*security, "app.security");
      config.csp = s.optional_text("csp");
      if (!s.ok()) a.fail_with(s.error());
    }
    if (!a.ok()) top.fail_with(a.error());
  }
  if (const common::Json* bundle = top.object("bundle")) {
    Reader b(*bundle, "bundle");
    config.icons = b.texts("icon");
    config.window_icon = b.text("windowIcon");
    if (!b.ok()) top.fail_with(b.error());
  }
  // Before this line, only the first window error or duplicate label has returned early. Every
  // other error is reported here, prefixed like them with "app.json: ".
  if (!top.ok()) return common::fail("app.json: " + top.error());
  // "./resources/shell" and "resources/shell" name the same folder.
  while (config.frontend_dist.starts_with("./")) config.frontend_dist.erase(0, 2);
  while (config.frontend_dist.ends_with('/')) config.frontend_dist.pop_back();
  return config;
}

}  // namespace tillhost::desktop
