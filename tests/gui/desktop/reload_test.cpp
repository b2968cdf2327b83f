// A window whose web content process keeps ending loads its page again after pauses that grow,
// never in a loop, and a page that stays up starts them over. The real view's process is ended
// on request, as often as the test likes; the clock the pauses are judged by is the test's own,
// so "soon after the last load" and "stayed up" do not depend on how fast this machine is.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/desktop_harness.h"
#include "support/hardware_support.h"

namespace tillhost::test {
namespace {

using std::chrono::milliseconds;

// A monotonic clock that moves only when the test moves it.
class TestClock {
 public:
  desktop::MonotonicClock source() const {
    return [now = now_] { return desktop::MonotonicTime(now->load()); };
  }
  void advance(std::chrono::microseconds by) { *now_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(7'000'000'000);
};

// The view's load events, with the real monotonic time each came at.
class LoadLog {
 public:
  explicit LoadLog(desktop::Window& window) : view_(WEBKIT_WEB_VIEW(g_object_ref(window.native_web_view()))) {
    handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
      auto* self = static_cast<LoadLog*>(data);
      if (event == WEBKIT_LOAD_STARTED) self->started_.push_back(g_get_monotonic_time());
      if (event == WEBKIT_LOAD_FINISHED) ++self->finished_;
    }), this);
  }
  ~LoadLog() {
    // A destroyed view has let its handlers go already.
    if (g_signal_handler_is_connected(view_, handler_)) g_signal_handler_disconnect(view_, handler_);
    g_object_unref(view_);
  }
  LoadLog(const LoadLog&) = delete;
  LoadLog& operator=(const LoadLog&) = delete;

  WebKitWebView* view() const { return view_; }
  std::size_t finished() const { return finished_; }
  std::size_t started() const { return started_.size(); }
  std::vector<std::int64_t> starts_from(std::size_t first) const {
    return {started_.begin() + static_cast<std::ptrdiff_t>(std::min(first, started_.size())), started_.end()};
  }

 private:
  WebKitWebView* view_;
  gulong handler_ = 0;
  std::vector<std::int64_t> started_;
  std::size_t finished_ = 0;
};

TestShell::Options reloading(const desktop::ReloadBackoff& backoff, const TestClock& clock) {
  TestShell::Options options;
  options.reload_backoff = backoff;
  options.reload_clock = clock.source();
  return options;
}

// What one ending of the page's process led to.
struct Ending {
  TestShell::WebProcessEnding report;
  std::vector<std::int64_t> reload_starts;  // the loads begun from the ending to the reload's end
};

// Ends the view's web process and waits until the page has been loaded again.
Ending end_and_await_reload(TestShell& shell, LoadLog& loads) {
  const std::size_t endings = shell.web_process_endings().size();
  const std::size_t finished = loads.finished();
  const std::size_t started = loads.started();
  webkit_web_view_terminate_web_process(loads.view());
  EXPECT_TRUE(pump_until([&] { return shell.web_process_endings().size() > endings; }, 10s)) << "the host saw the ending";
  EXPECT_TRUE(pump_until([&] { return loads.finished() > finished; }, 20s)) << "the page was loaded again";
  auto reports = shell.web_process_endings();
  if (reports.size() <= endings) return {};
  return {reports[endings], loads.starts_from(started)};
}

// Every ending came soon after the page's last load (the test's clock never moves), so each
// pause is twice the one before, up to the longest; each ending is followed by exactly one reload,
// and that reload comes no sooner than its pause.
TEST(WebProcessReload, PausesDoubleUpToTheLongestAndEachEndingGetsOneReloadAfterIt) {
  TestClock clock;
  const desktop::ReloadBackoff quick{20ms, 600ms, 1h};
  auto shell = TestShell::start(reloading(quick, clock));
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window, "tillhost://localhost/index.html"));
  LoadLog loads(window);
  hwtest::LogCapture log(common::log::kDesktop);

  const std::vector<milliseconds> expected{20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms};
  std::vector<milliseconds> pauses;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Ending ending = end_and_await_reload(*shell, loads);
    if (HasFailure()) return;
    pauses.push_back(ending.report.pause);
    EXPECT_EQ(ending.report.reason, "ended on request") << "ending " << i;
    ASSERT_EQ(ending.reload_starts.size(), 1u) << "one reload for ending " << i;
    // The reload's timer is made after the host has reported the ending, and a timer never
    // runs early; a slow machine only makes the wait longer.
    EXPECT_GE(ending.reload_starts[0] - ending.report.seen_at,
              std::chrono::duration_cast<std::chrono::microseconds>(ending.report.pause).count())
        << "ending " << i << " waited its pause";
  }
  EXPECT_EQ(pauses, expected);
  EXPECT_TRUE(window.url().starts_with("tillhost://localhost/index.html")) << "the same page came back: " << window.url();

  auto lines = log.lines();
  std::erase_if(lines, [](const std::string& line) { return line.find("web content process") == std::string::npos; });
  ASSERT_EQ(lines.size(), expected.size()) << "one log line for each ending";
  EXPECT_EQ(lines[0], "the web content process of window main ended (ended on request); reloading in 20 ms");
  EXPECT_EQ(lines[6], "the web content process of window main ended (ended on request); reloading in 600 ms");
}

TEST(WebProcessReload, APageThatStayedUpComesBackAtOnceAndThePausesStartOver) {
  TestClock clock;
  const desktop::ReloadBackoff quick{20ms, 600ms, 30s};
  auto shell = TestShell::start(reloading(quick, clock));
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window, "tillhost://localhost/index.html"));
  LoadLog loads(window);
  hwtest::LogCapture log(common::log::kDesktop);

  std::vector<milliseconds> pauses;
  auto end_once = [&] {
    Ending ending = end_and_await_reload(*shell, loads);
    EXPECT_EQ(ending.reload_starts.size(), 1u) << "one reload for ending " << pauses.size();
    pauses.push_back(ending.report.pause);
  };
  end_once();
  end_once();
  clock.advance(30s);  // the page has stayed up as long as the steady time
  end_once();
  end_once();
  clock.advance(29s);  // not long enough
  end_once();
  EXPECT_EQ(pauses, (std::vector<milliseconds>{20ms, 40ms, 0ms, 20ms, 40ms}));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "the web content process of window main ended (ended on request); reloading at once"),
            lines.end());
}

// The window's reload timer, found by what it is called with: the window.
GSource* reload_timer(desktop::Window& window) { return g_main_context_find_source_by_user_data(nullptr, &window); }

// A second ending while the first one's reload still waits (the application moved the window
// to a page meanwhile) replaces that reload rather than adding one; closing the window drops the
// reload that waits, so its timer never runs.
TEST(WebProcessReload, ALaterEndingReplacesTheWaitingReloadAndClosingTheWindowDropsIt) {
  TestClock clock;
  const desktop::ReloadBackoff slow{10min, 40min, 1h};  // never runs out in this test
  auto shell = TestShell::start(reloading(slow, clock));
  auto& window = shell->main();
  ASSERT_TRUE(wait_loaded(window, "tillhost://localhost/index.html"));
  LoadLog loads(window);
  hwtest::LogCapture log(common::log::kDesktop);
  ASSERT_EQ(reload_timer(window), nullptr);

  // The application moves the window on; the page loads in a new web process.
  auto move_on = [&] {
    const std::size_t finished = loads.finished();
    window.navigate("tillhost://localhost/index.html");
    EXPECT_TRUE(pump_until([&] { return loads.finished() > finished; }, 20s));
  };
  auto end_page = [&](std::size_t endings) {
    webkit_web_view_terminate_web_process(loads.view());
    EXPECT_TRUE(pump_until([&] { return shell->web_process_endings().size() == endings; }, 10s)) << "ending " << endings;
  };

  end_page(1);
  EXPECT_NE(reload_timer(window), nullptr) << "a reload waits";
  move_on();
  end_page(2);
  if (HasFailure()) return;
  auto endings = shell->web_process_endings();
  EXPECT_EQ(endings[0].pause, 10min);
  EXPECT_EQ(endings[1].pause, 20min);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "the web content process of window main ended (ended on request); reloading in 1200 s"),
            lines.end()) << "whole seconds are logged as seconds";
  GSource* timer = reload_timer(window);
  ASSERT_NE(timer, nullptr);
  g_source_destroy(timer);
  EXPECT_EQ(reload_timer(window), nullptr) << "the first ending's reload was replaced, not kept beside the second";

  move_on();
  end_page(3);
  ASSERT_NE(reload_timer(window), nullptr);
  window.close();
  ASSERT_TRUE(pump_until([&] { return !window.is_open(); }, 5s));
  EXPECT_EQ(reload_timer(window), nullptr) << "the closed window's reload is gone with it";
  EXPECT_EQ(loads.started(), 2u) << "no reload ran: only the two moves loaded a page";
}

}  // namespace
}  // namespace tillhost::test
