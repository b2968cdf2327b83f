// The embedded pages in frames, in the real web view: an embedded page may frame one, any other
// page may not, so the start-up page never runs, and never calls, under another page's content.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "support/desktop_harness.h"
#include "support/desktop_pages.h"
#include "support/hardware_support.h"

namespace tillhost::test {
namespace {

constexpr const char* kStartPage = "tillhost://localhost/index.html";

std::string framing(const std::string& src) {
  return "<!doctype html><title>framing</title><iframe id=f src=\"" + src + "\"></iframe>";
}

class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_server = new PageServer("127.0.0.1");
    remote = new PageServer("127.0.0.2");
    for (PageServer* s : {app_server, remote}) s->page("/framer.html", framing(kStartPage));
  }
  static void TearDownTestSuite() {
    delete app_server;
    delete remote;
  }

  void SetUp() override {
    shell = TestShell::start();
    ASSERT_TRUE(wait_loaded(shell->main(), kStartPage));
    ASSERT_TRUE(pump_until([&] { return !shell->calls().empty(); })) << "the start-up page calls as the top-level page";
  }

  // Shows `html` as a page of the embedded origin, as an embedded page that frames would be.
  void show_as_embedded(const std::string& html) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(shell->main().native_web_view()), html.c_str(), "tillhost://localhost/framer.html");
    ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://localhost/framer.html"));
  }

  // Whether the framed start-up page makes a call within a few seconds (it calls at once when it runs).
  bool start_page_calls() {
    shell->clear_calls();
    return pump_until([&] { return !shell->calls().empty(); }, 4s);
  }

  static inline PageServer* app_server = nullptr;
  static inline PageServer* remote = nullptr;
  std::unique_ptr<TestShell> shell;
};

TEST_F(Framing, AnEmbeddedPageFramesTheStartPage) {
  show_as_embedded(framing(kStartPage));
  EXPECT_TRUE(start_page_calls()) << "the start-up page runs in a frame of an embedded page";
}

TEST_F(Framing, APageOfAnotherOriginDoesNotGetTheStartPageToLoad) {
  for (PageServer* server : {remote, app_server}) {
    SCOPED_TRACE(server->origin());
    hwtest::LogCapture log(common::log::kDesktop);
    const std::string url = server->url("/framer.html");
    shell->main().navigate(url);
    ASSERT_TRUE(wait_loaded(shell->main(), url));
    EXPECT_FALSE(start_page_calls()) << "the framed start-up page made calls: " << ::testing::PrintToString(shell->calls());
    // The frame kept the empty page it began with, which is the framing page's own.
    auto shown = run_js(shell->main(), "try { return document.getElementById('f').contentWindow.location.href; }"
                                       " catch (e) { return 'a page of another origin'; }");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, "about:blank");
    const std::string refused = "window main refused " + std::string(kStartPage) + " in a frame of " + url;
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(refused) != std::string::npos; }), 1)
        << ::testing::PrintToString(lines);
  }
}

TEST_F(Framing, NorDoesAnotherPageBetweenAnEmbeddedOneAndTheStartPage) {
  show_as_embedded(framing(remote->url("/framer.html")));
  EXPECT_FALSE(start_page_calls()) << "the framed start-up page made calls: " << ::testing::PrintToString(shell->calls());
}

}  // namespace
}  // namespace tillhost::test
