// The start-up page in the real web view of the shell, painted from the status the test writes
// into the shared application state.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "common/embedded.h"
#include "support/desktop_harness.h"
#include "support/desktop_pages.h"

namespace tillhost::test {
namespace {

// This is a function body run through run_js; it ends in a return. It reads each step's phase,
// class and mark, the status text, class and detail, and each element's "hidden" class.
// spinnerShown checks the computed display, so a spinner that is unflagged but not actually drawn
// still fails.
constexpr const char* kReadPage = R"js(
  const hidden = (id) => document.getElementById(id).classList.contains("hidden");
  return {
    steps: Array.from(document.querySelectorAll("#steps li")).map((li) => ({
      phase: li.getAttribute("data-phase"), cls: li.className, mark: li.querySelector(".mark").textContent })),
    status: document.getElementById("status").textContent,
    statusClass: document.getElementById("status").className,
    detail: document.getElementById("detail").textContent,
    spinnerHidden: hidden("spinner"), retryHidden: hidden("retry"), diagHidden: hidden("diag"),
    boxHidden: hidden("diagBox"), diagText: document.getElementById("diagText").textContent,
    spinnerShown: getComputedStyle(document.getElementById("spinner")).display !== "none",
  };)js";

// This gives the expected order of the steps on the page, by index. It has six entries, matching
// the fixed count of six in expect_steps.
const std::vector<std::string> kPhases = {"resolving_paths", "starting_postgres", "migrating",
                                          "starting_laravel", "waiting_health",   "ready"};

// This returns the mark each step class must show. An empty class, meaning pending, and any other
// class both get the last mark.
std::string mark_of(const std::string& cls) {
  if (cls == "active") return "\u25CF";
  if (cls == "done") return "\u2713";
  if (cls == "fail") return "\u2715";
  return "\u25CB";
}

class StartupPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = TestShell::start();
    ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://localhost/index.html"));
  }

  // On a script failure this records a non-fatal failure and returns a null Json, so later field
  // checks fail instead of crashing.
  common::Json read() {
    auto page = run_js(shell->main(), kReadPage);
    EXPECT_TRUE(page.has_value()) << page.error();
    return page ? *page : common::Json();
  }

  // Writes the status and waits until the page has painted a status call made after the write.
  common::Json show(const state::RuntimeStatus& status) {
    // The status is written before the calls are cleared. The first call seen afterwards may
    // already have been on its way before the write, so a second call is required, since it must
    // have started after the write.
    shell->set_status(status);
    shell->clear_calls();
    EXPECT_TRUE(pump_until([&] { return shell->calls().size() >= 2; }, 5s)) << "the page stopped polling";
    // This gives the page time to apply the second call's answer before it is read.
    pump_for(50ms);
    return read();
  }

  // The ASSERT here only leaves this helper. The classes vector must have six entries, one per
  // step in kPhases order.
  static void expect_steps(const common::Json& page, const std::vector<std::string>& classes) {
    ASSERT_EQ(page["steps"].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(page["steps"][i]["phase"], kPhases[i]);
      EXPECT_EQ(page["steps"][i]["cls"], classes[i]) << "step " << i;
      EXPECT_EQ(page["steps"][i]["mark"], mark_of(classes[i])) << "step " << i;
    }
  }

  // This sets only the phase and detail; every other status field keeps its default.
  static state::RuntimeStatus status_of(state::RuntimePhase phase, std::string detail = {}) {
    state::RuntimeStatus s;
    s.phase = phase;
    s.detail = std::move(detail);
    return s;
  }

  std::unique_ptr<TestShell> shell;
};

// Idle marks no step as active and leaves the status empty with its plain class. The spinner must
// be both unflagged and actually displayed.
TEST_F(StartupPage, IdleShowsSixPendingStepsAndTheSpinnerOnly) {
  common::Json page = show(status_of(state::RuntimePhase::idle));
  expect_steps(page, {"", "", "", "", "", ""});
  EXPECT_EQ(page["status"], "");
  EXPECT_EQ(page["statusClass"], "status");
  EXPECT_EQ(page["detail"], "");
  EXPECT_FALSE(page["spinnerHidden"]);
  EXPECT_TRUE(page["spinnerShown"]);
  EXPECT_TRUE(page["retryHidden"]);
  EXPECT_TRUE(page["diagHidden"]);
  EXPECT_TRUE(page["boxHidden"]);
  auto shot = save_snapshot(shell->main(), screenshot_dir() / "startup-idle.png");
  EXPECT_TRUE(shot.has_value()) << shot.error();
}

// migrating is kPhases index 2, so the two steps before it are done and the ones after it stay
// pending.
TEST_F(StartupPage, MigratingMarksTwoStepsDoneAndTheThirdActive) {
  common::Json page = show(status_of(state::RuntimePhase::migrating, "Running schema migration"));
  expect_steps(page, {"done", "done", "active", "", "", ""});
  EXPECT_EQ(page["detail"], "Running schema migration");
  EXPECT_EQ(page["status"], "");
  EXPECT_FALSE(page["spinnerHidden"]);
  EXPECT_TRUE(page["retryHidden"]);
  auto shot = save_snapshot(shell->main(), screenshot_dir() / "startup-migrating.png");
  EXPECT_TRUE(shot.has_value()) << shot.error();
}

// Ready without a laravel_base_url gives the page no address to move to. It keeps polling, and the
// window stays on the start-up page.
TEST_F(StartupPage, ReadyWithoutAddressMarksAllDoneAndKeepsPolling) {
  common::Json page = show(status_of(state::RuntimePhase::ready));
  expect_steps(page, {"done", "done", "done", "done", "done", "done"});
  EXPECT_TRUE(page["spinnerHidden"]);
  EXPECT_EQ(page["statusClass"], "status ok");
  EXPECT_EQ(page["status"], "");
  EXPECT_TRUE(page["retryHidden"]);
  shell->clear_calls();
  EXPECT_TRUE(pump_until([&] { return shell->calls().size() >= 2; }, 5s));
  EXPECT_EQ(shell->main().url(), "tillhost://localhost/index.html");
}

struct ErrorCase {
  const char* detail;
  std::size_t failed;  // position of the step marked failed
  const char* code;
};

// Which step fails is decided from the detail's wording. The cases require matching regardless of
// letter case ("DATABASE"). When the detail names both the database and FrankenPHP, the database
// step wins. "not healthy" belongs to the Laravel step, not the health wait.
TEST_F(StartupPage, ErrorMarksTheStepInferredFromTheDetail) {
  const ErrorCase cases[] = {
      {"Failed to start PostgreSQL: could not bind IPv4 address", 1, "STARTUP_STARTING_POSTGRES"},
      {"The database and FrankenPHP both failed", 1, "STARTUP_STARTING_POSTGRES"},
      {"DATABASE unreachable", 1, "STARTUP_STARTING_POSTGRES"},
      {"Schema migration failed (see migrate-failure.log)", 2, "STARTUP_MIGRATING"},
      {"migration of the Laravel tables failed", 2, "STARTUP_MIGRATING"},
      {"FrankenPHP exited early", 3, "STARTUP_STARTING_LARAVEL"},
      {"Laravel root missing", 3, "STARTUP_STARTING_LARAVEL"},
      {"The local service is not healthy", 3, "STARTUP_STARTING_LARAVEL"},
      {"Health check timed out", 4, "STARTUP_WAITING_HEALTH"},
      {"Not ready after 30 seconds", 4, "STARTUP_WAITING_HEALTH"},
      {"Packaged runtime not found", 0, "STARTUP_RESOLVING_PATHS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    common::Json page = show(status_of(state::RuntimePhase::error, c.detail));
    // For example, failed = 2 gives {"done","done","fail","","",""}: steps before the failure are
    // done and steps after it stay pending.
    std::vector<std::string> classes(6, "");
    for (std::size_t i = 0; i < c.failed; ++i) classes[i] = "done";
    classes[c.failed] = "fail";
    expect_steps(page, classes);
    EXPECT_EQ(page["status"], "POS could not start");
    EXPECT_EQ(page["statusClass"], "status error");
    EXPECT_EQ(page["detail"], c.detail);
    EXPECT_TRUE(page["spinnerHidden"]);
    EXPECT_FALSE(page["retryHidden"]);
    EXPECT_FALSE(page["diagHidden"]);
    // The diagnostic text is the step's code, a newline, and then the detail.
    EXPECT_EQ(page["diagText"], std::string(c.code) + "\n" + c.detail);
    // Only the first PostgreSQL case saves a screenshot, so the file holds a single known error
    // page.
    if (c.failed == 1 && std::string(c.detail).starts_with("Failed to start PostgreSQL")) {
      auto shot = save_snapshot(shell->main(), screenshot_dir() / "startup-error.png");
      EXPECT_TRUE(shot.has_value()) << shot.error();
    }
  }
}

// With no detail, the failure falls on the first step, and the diagnostic text is the code with no
// newline.
TEST_F(StartupPage, ErrorWithoutDetailShowsTheCodeAlone) {
  common::Json page = show(status_of(state::RuntimePhase::error, ""));
  expect_steps(page, {"fail", "", "", "", "", ""});
  EXPECT_EQ(page["diagText"], "STARTUP_RESOLVING_PATHS");
  EXPECT_EQ(page["status"], "POS could not start");
}

TEST_F(StartupPage, DiagnosticBoxStaysHiddenUntilAskedForAndRetryHidesIt) {
  EXPECT_TRUE(show(status_of(state::RuntimePhase::starting_postgres))["boxHidden"]);
  common::Json page = show(status_of(state::RuntimePhase::error, "Failed to start PostgreSQL: boom"));
  EXPECT_TRUE(page["boxHidden"]) << "the box shows only when asked for";

  // The three clicks show the box (still closed as a details element), hide it, and show it again,
  // so that Retry below has a shown box to hide.
  auto toggled = run_js(shell->main(), R"js(
    const box = document.getElementById("diagBox");
    document.getElementById("diag").click();
    const shown = !box.classList.contains("hidden");
    const collapsed = !box.open;
    document.getElementById("diag").click();
    const hiddenAgain = box.classList.contains("hidden");
    document.getElementById("diag").click();
    return { shown, collapsed, hiddenAgain };)js");
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_TRUE((*toggled)["shown"]);
  EXPECT_TRUE((*toggled)["collapsed"]) << "the box opens only from its summary";
  EXPECT_TRUE((*toggled)["hiddenAgain"]);

  // Retry paints the first step active and hides the box before its call is answered.
  shell->clear_calls();
  // The click and the read run in one script, so the page is read right after the click handler
  // runs, before any answer to the retry call can arrive.
  auto after_retry = run_js(shell->main(), std::string("document.getElementById('retry').click();\n") + kReadPage);
  ASSERT_TRUE(after_retry) << after_retry.error();
  expect_steps(*after_retry, {"active", "", "", "", "", ""});
  EXPECT_TRUE((*after_retry)["boxHidden"]);
  EXPECT_TRUE((*after_retry)["retryHidden"]);
  EXPECT_TRUE((*after_retry)["diagHidden"]);
  EXPECT_FALSE((*after_retry)["spinnerHidden"]);
  EXPECT_EQ((*after_retry)["detail"], "");
  EXPECT_TRUE(pump_until([&] {
    auto calls = shell->calls();
    return std::find(calls.begin(), calls.end(), "retry_runtime") != calls.end();
  }, 5s)) << "Retry calls retry_runtime";
}

TEST_F(StartupPage, PollsWithOneCallAtATimeAndAPauseBetween) {
  shell->clear_calls();
  pump_for(2000ms);
  auto calls = shell->calls();
  for (const auto& c : calls) EXPECT_EQ(c, "get_runtime_status");
  // One call about every 400 ms: far fewer than a loop without a pause, and never none.
  EXPECT_GE(calls.size(), 2u);
  // 2000 ms at about 400 ms per call is about 5 calls; the upper bound of 7 leaves room for
  // timing.
  EXPECT_LE(calls.size(), 7u);
}

TEST_F(StartupPage, ReadyWithLoopbackAddressMovesTheWindowWithoutHistory) {
  PageServer pos("127.0.0.1");
  pos.page("/", "<!doctype html><title>POS</title><h1 id=pos>POS</h1>");
  state::RuntimeStatus ready = status_of(state::RuntimePhase::ready);
  // The page is given a loopback address and a healthy local runtime; together these move the
  // window.
  ready.laravel_base_url = pos.url("/");
  ready.local_runtime_healthy = true;
  shell->set_status(ready);
  ASSERT_TRUE(pump_until([&] { return shell->main().url() == pos.url("/"); }, 10s)) << shell->main().url();
  ASSERT_TRUE(wait_loaded(shell->main(), pos.url("/")));
  // The start-up page was replaced rather than pushed onto the history, so going back has nowhere
  // to go and the URL stays the same.
  EXPECT_FALSE(can_go_back(shell->main()));
  go_back(shell->main());
  pump_for(300ms);
  EXPECT_EQ(shell->main().url(), pos.url("/"));
  // The web application gets the bridge as well.
  auto status = run_js(shell->main(), "return await window.tillhost.invoke('get_runtime_status', {});");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["phase"], "ready");
}

// The page in a bare web view that has no bridge: the first poll fails as the first step, the
// page keeps trying, and it recovers once a bridge answers.
TEST(StartupPageWithoutBridge, ShowsTheFailureAndTriesAgain) {
  auto html = common::embedded_text("resources/shell/index.html");
  ASSERT_TRUE(html);
  GtkWidget* window = gtk_offscreen_window_new();
  // An ephemeral context and an offscreen window keep this view apart from any shell, and from any
  // stored data.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Under this plain http base, no bridge exists, so the first poll throws and the page reports a
  // TypeError on the first step.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), std::string(*html).c_str(), "http://127.0.0.1/");
  ASSERT_TRUE(pump_until([&] {
    auto page = run_js_in_view(view, "return document.getElementById('status').textContent;");
    return page && *page == "POS could not start";
  }, 10s));
  auto page = run_js_in_view(view, kReadPage);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["steps"][0]["cls"], "fail");
  EXPECT_NE((*page)["detail"].get<std::string>().find("TypeError"), std::string::npos) << (*page)["detail"];
  // rfind with position 0 checks that the diagnostic text starts with the first step's code and a
  // newline.
  EXPECT_EQ((*page)["diagText"].get<std::string>().rfind("STARTUP_RESOLVING_PATHS\n", 0), 0u);

  // A bridge appearing later is used by the next poll.
  auto set = run_js_in_view(view, "window.tillhost = { invoke: () => Promise.resolve("
                                  "{ phase: 'migrating', detail: 'back', laravel_base_url: null }) }; return true;");
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(pump_until([&] {
    auto d = run_js_in_view(view, "return document.getElementById('detail').textContent;");
    return d && *d == "back";
  }, 5s));
  // The window is destroyed before the context is released, and the pump lets the destruction
  // finish before the test ends.
  gtk_widget_destroy(window);
  g_object_unref(context);
  pump_for(100ms);
}

}  // namespace
}  // namespace tillhost::test
