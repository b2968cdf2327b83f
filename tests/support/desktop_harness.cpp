/*
 * Drives the GTK/WebKit desktop shell from tests on the thread of the default GLib main context.
 * pump_until runs that loop until a condition holds, and the other helpers build on it:
 * run_js_in_view and save_snapshot start an asynchronous WebKit call and pump until its callback
 * marks it done, wait_loaded pumps until loading stops at a wanted URL, and click_element finds an
 * element by script, then sends synthetic pointer events to the view. TestShell builds the app's
 * real configuration with recording wrappers around the opener backend, command handler, window
 * events and web process endings. Each recorder appends under mutex_, and each accessor returns a
 * copy under the same lock.
 */
#include "desktop_harness.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <algorithm>
#include <optional>

#include "app/setup.h"

namespace tillhost::test {

// Answers true the moment done holds, otherwise done's value at the deadline; with a 25 ms
// time-out the loop blocks for at most 10, 10 and then 5 ms.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  auto deadline = steady_clock::now() + timeout;
  while (!done()) {
    // ceil keeps a remainder under 1 ms as one more 1 ms wait, where truncation would give 0 and
    // end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left <= 0ms) return done();
    // Block in the loop, so that an event is handled the moment it comes; the time-out source
    // ends the wait at the deadline, and every 10 ms for conditions another thread changes.
    GSource* wake = g_timeout_source_new(static_cast<guint>(std::min(left, 10ms).count()));
    // The source removes itself after one firing; the destroy and unref below also release it when
    // another event woke the loop first.
    g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The condition turns true only at the deadline; the extra second keeps pump_until's own
  // time-out from ending the wait first.
  pump_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + 1s);
}

namespace {

struct JsCall {
  bool finished = false;
  // The result starts as a failure and is overwritten by on_js_done before finished is set.
  common::Result<common::Json> result = common::fail("not finished");
};

void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    call->result = common::fail(error != nullptr ? error->message : "script failed");
    if (error != nullptr) g_error_free(error);
  } else {
    // undefined becomes a null Json, and every other value goes through its JSON text; a null text
    // also gives null, and a parse error becomes the failure.
    if (jsc_value_is_undefined(value)) {
      call->result = common::Json();
    } else {
      char* text = jsc_value_to_json(value, 0);
      auto parsed = text != nullptr ? common::json_text::parse(text) : common::Result<common::Json>(common::Json());
      call->result = parsed ? std::move(*parsed) : common::Result<common::Json>(common::fail(parsed.error()));
      g_free(text);
    }
    g_object_unref(value);
  }
  call->finished = true;
}

}  // namespace

common::Result<common::Json> run_js_in_view(void* web_view, const std::string& body, std::chrono::milliseconds timeout) {
  auto call = std::make_shared<JsCall>();
  // The callback may come after a time-out: it then writes into the shared record only.
  auto* keep = new std::shared_ptr<JsCall>(call);
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(web_view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<JsCall>*>(data);
        on_js_done(source, res, holder->get());
        delete holder;
      },
      keep);
  if (!pump_until([&] { return call->finished; }, timeout)) return common::fail("script timed out");
  // Reached only when finished is true, so the result is the one the callback wrote.
  return std::move(call->result);
}

common::Result<common::Json> run_js(desktop::Window& window, const std::string& body, std::chrono::milliseconds timeout) {
  // A closed window has no web view.
  if (window.native_web_view() == nullptr) return common::fail("the window is closed");
  return run_js_in_view(window.native_web_view(), body, timeout);
}

bool wait_loaded(desktop::Window& window, const std::string& url_prefix, std::chrono::milliseconds timeout) {
  return pump_until(
      [&] {
        auto* view = WEBKIT_WEB_VIEW(window.native_web_view());
        // Both must hold: a load that ends at another URL does not satisfy the wait.
        return view != nullptr && !webkit_web_view_is_loading(view) && window.url().starts_with(url_prefix);
      },
      timeout);
}

common::Result<void> save_snapshot(desktop::Window& window, const std::filesystem::path& file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto* shot = new Shot();
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(window.native_web_view()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        GError* error = nullptr;
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (error != nullptr) {
          s->error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      shot);
  if (!pump_until([&] { return shot->done; }, 10s)) return common::fail("snapshot timed out");  // shot leaks on purpose
  // Once done is set the callback has run and will not run again, so the record can be owned and
  // freed here.
  std::unique_ptr<Shot> owned(shot);
  if (owned->surface == nullptr) return common::fail("snapshot failed: " + owned->error);
  std::filesystem::create_directories(file.parent_path());
  cairo_status_t status = cairo_surface_write_to_png(owned->surface, file.c_str());
  // The surface is destroyed before the status check, so it is released on both paths.
  cairo_surface_destroy(owned->surface);
  if (status != CAIRO_STATUS_SUCCESS) return common::fail(cairo_status_to_string(status));
  return {};
}

void click_at(desktop::Window& window, double x, double y, Modifier modifier) {
  GtkWidget* view = GTK_WIDGET(window.native_web_view());
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // Ctrl wins over shift; none gives no modifier bits.
  guint state = modifier == Modifier::ctrl ? GDK_CONTROL_MASK : modifier == Modifier::shift ? GDK_SHIFT_MASK : 0;
  auto send = [&](GdkEventType type, guint extra_state) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      // The window is referenced because gdk_event_free releases the event's window reference.
      event->motion.window = GDK_WINDOW(g_object_ref(target));
      event->motion.send_event = TRUE;
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.state = state | extra_state;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = state | extra_state;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  // Motion comes first so the page sees the pointer over the spot; the release carries
  // GDK_BUTTON1_MASK because button 1 is down at that moment.
  send(GDK_MOTION_NOTIFY, 0);
  send(GDK_BUTTON_PRESS, 0);
  send(GDK_BUTTON_RELEASE, GDK_BUTTON1_MASK);
}

common::Result<void> click_element(desktop::Window& window, const std::string& selector, Modifier modifier) {
  // The selector goes in as a JSON string literal, so quotes in it cannot break the script; the
  // result is the element's centre in viewport coordinates after it has been scrolled to the
  // middle.
  auto box = run_js(window, "const e = document.querySelector(" + common::Json(selector).dump() +
                                "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                                " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  if (!box) return common::fail(box.error());
  // No match returns null, which is not an array.
  if (!box->is_array()) return common::fail("no element " + selector);
  // Gives the view a moment after the scroll before the events arrive at the measured point.
  pump_for(50ms);
  click_at(window, (*box)[0].get<double>(), (*box)[1].get<double>(), modifier);
  return {};
}

std::pair<int, int> window_size(desktop::Window& window) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window.native_window()), &w, &h);
  return {w, h};
}

void request_size(desktop::Window& window, int width, int height) {
  gtk_window_resize(GTK_WINDOW(window.native_window()), width, height);
}

std::string window_title(desktop::Window& window) {
  const char* title = gtk_window_get_title(GTK_WINDOW(window.native_window()));
  return title != nullptr ? title : "";
}

std::pair<int, int> window_icon_size(desktop::Window& window) {
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window.native_window()));
  // A window without an icon answers 0 by 0.
  if (icon == nullptr) return {0, 0};
  return {gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)};
}

bool can_go_back(desktop::Window& window) { return webkit_web_view_can_go_back(WEBKIT_WEB_VIEW(window.native_web_view())); }

void go_back(desktop::Window& window) { webkit_web_view_go_back(WEBKIT_WEB_VIEW(window.native_web_view())); }

// --- TestShell ----------------------------------------------------------------------------------

std::unique_ptr<TestShell> TestShell::start() { return start(Options{}); }

std::unique_ptr<TestShell> TestShell::start(const Options& options) {
  // The recording lambdas capture this raw pointer; the destructor resets app_ before the recorded
  // vectors are destroyed.
  std::unique_ptr<TestShell> shell(new TestShell());
  TestShell* self = shell.get();
  shell->state_ = std::make_shared<state::AppState>();
  desktop::OpenerBackend recorder{
      [self](const std::string& url) -> common::Result<void> {
        std::lock_guard lock(self->mutex_);
        self->opened_.push_back(url);
        return {};
      },
      [self](const std::filesystem::path& item) -> common::Result<void> {
        std::lock_guard lock(self->mutex_);
        self->revealed_.push_back(item);
        return {};
      }};
  desktop::Builder builder;
  app::configure_app(builder, shell->state_, shell->state_, std::move(recorder));
  // The same handlers as the shell's, watched from outside.
  auto handler = app::command_handler();
  if (!options.start_services) builder.setup([](desktop::App&) -> common::Result<void> { return {}; });
  if (options.resource_dir) builder.resource_dir(*options.resource_dir);
  // The call is recorded before the real handler runs, so a handler that blocks or fails still
  // shows up in calls().
  builder.invoke_handler([self, handler](desktop::App& a, const desktop::Invocation& call) {
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.emplace_back(call.command);
      self->call_times_.push_back(std::chrono::steady_clock::now());
    }
    common::Answer answer = handler(a, call);
    if (call.command == "get_runtime_status" && answer && answer->contains("phase")) {
      std::lock_guard lock(self->mutex_);
      std::string phase = (*answer)["phase"].get<std::string>();
      // Only a change is kept: answers of starting, starting, running, starting record starting,
      // running, starting.
      if (self->phases_.empty() || self->phases_.back() != phase) self->phases_.push_back(std::move(phase));
    }
    return answer;
  });
  builder.on_window_event([self](desktop::Window& window, const desktop::WindowEvent& event) {
    {
      std::lock_guard lock(self->mutex_);
      self->events_.push_back(event.kind);
    }
    app::handle_window_event(window, event);
  });
  builder.on_web_process_end([self](desktop::Window& window, const desktop::WebProcessEnd& end) {
    std::lock_guard lock(self->mutex_);
    // g_get_monotonic_time gives microseconds, so the gaps between endings can be checked against
    // pauses.
    self->endings_.push_back({window.label(), std::string(end.reason), end.pause, g_get_monotonic_time()});
  });
  if (options.reload_backoff) builder.reload_backoff(*options.reload_backoff);
  if (options.reload_clock) builder.reload_clock(options.reload_clock);
  builder.ephemeral_web_data(true);
  auto context = desktop::Context::generate();
  // start returns only a pointer, so failures to build are thrown.
  if (!context) throw std::runtime_error(context.error());
  auto app = builder.build(std::move(*context));
  if (!app) throw std::runtime_error(app.error());
  shell->app_ = std::move(*app);
  return shell;
}

TestShell::~TestShell() {
  // The app goes first, while the shell's recorders and state still exist.
  app_.reset();
  // Let the toolkit finish tearing the window down before the next test builds one.
  pump_for(100ms);
}

void TestShell::set_status(const state::RuntimeStatus& status) {
  // The status is replaced while its lock guard is held, so readers never see half of it.
  auto guard = state_->status.lock();
  *guard = status;
}

std::vector<std::string> TestShell::opened_urls() {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::filesystem::path> TestShell::revealed_items() {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::vector<desktop::WindowEventKind> TestShell::window_events() {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> TestShell::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::chrono::steady_clock::time_point> TestShell::call_times() {
  std::lock_guard lock(mutex_);
  return call_times_;
}
// Both are cleared together so that calls and call_times stay paired by index.
void TestShell::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  call_times_.clear();
}
std::vector<std::string> TestShell::seen_phases() {
  std::lock_guard lock(mutex_);
  return phases_;
}
std::vector<TestShell::WebProcessEnding> TestShell::web_process_endings() {
  std::lock_guard lock(mutex_);
  return endings_;
}

}  // namespace tillhost::test
