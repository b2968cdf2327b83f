// The link opener in the real web view: real pointer clicks on links of a loopback page, with a
// recorder in place of the system's handler.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/desktop_harness.h"
#include "support/desktop_pages.h"

namespace tillhost::test {
namespace {

// Addresses on loopback ports nothing listens on: nothing leaves the machine even if a click
// went through.
constexpr const char* kLinks = R"html(<!doctype html><title>links</title>
<style>a { display: block; margin: 12px; font-size: 20px; }</style>
<a id="https" href="https://127.0.0.1:9/deals">deals</a>
<a id="blank" target="_blank" href="https://127.0.0.1:9/help">help</a>
<a id="http-blank" target="_blank" href="http://127.0.0.1:9/plain">plain http</a>
<a id="mail" target="_blank" href="mailto:shop@example.com">mail</a>
<a id="tel" href="tel:+441234567890">call</a>
<a id="file" href="file:///etc/hostname">file</a>
<a id="file-blank" target="_blank" href="file:///etc/hostname">file in new window</a>
<a id="handled" target="_blank" href="https://127.0.0.1:9/handled">handled by the page</a>
<a id="inner" target="_blank" href="https://127.0.0.1:9/inner"><span id="inner-span">inner span</span></a>
<a id="plain" href="/second.html">second page</a>
<script>
document.getElementById("handled").addEventListener("click", (e) => e.preventDefault());
</script>)html";

// One row of the click table: the element clicked, the modifier held during the click, and what
// the recorder must receive.
struct ClickCase {
  const char* selector;
  Modifier modifier;
  const char* handed_over;  // nullptr: nothing goes to the system
};

// Each test gets its own loopback server and a fresh shell, and calls open_links to put the window
// on the links page before clicking.
class Opener : public ::testing::Test {
 protected:
  // Pages are registered before the shell starts. The wait matches only the scheme prefix, so
  // whichever embedded page the shell opens first counts as loaded.
  void SetUp() override {
    server.page("/links.html", kLinks);
    server.page("/second.html", "<!doctype html><title>second</title><p id=second>second</p>");
    shell = TestShell::start();
    ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://"));
  }

  // This is called once per click case, so every click starts from a freshly loaded links page
  // whatever the previous case did.
  void open_links() {
    shell->main().navigate(server.url("/links.html"));
    ASSERT_TRUE(wait_loaded(shell->main(), server.url("/links.html")));
  }

  // The server is declared before the shell, so it is destroyed after the shell and outlives
  // anything the shell still has in flight.
  PageServer server{"127.0.0.1"};
  std::unique_ptr<TestShell> shell;
};

TEST_F(Opener, ClickRuleHandsOverOnlyWhatItShould) {
  const ClickCase cases[] = {
      {"#https", Modifier::ctrl, "https://127.0.0.1:9/deals"},
      {"#https", Modifier::shift, "https://127.0.0.1:9/deals"},
      {"#blank", Modifier::none, "https://127.0.0.1:9/help"},
      {"#http-blank", Modifier::none, "http://127.0.0.1:9/plain"},
      {"#mail", Modifier::none, "mailto:shop@example.com"},
      {"#tel", Modifier::ctrl, "tel:+441234567890"},
      {"#inner-span", Modifier::none, "https://127.0.0.1:9/inner"},
      {"#file", Modifier::ctrl, nullptr},
      {"#file-blank", Modifier::none, nullptr},
      {"#handled", Modifier::none, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + (c.modifier == Modifier::ctrl ? " with Ctrl" : c.modifier == Modifier::shift ? " with Shift" : ""));
    open_links();
    // The recorder accumulates across cases, so only entries added after this count belong to the
    // current click.
    std::size_t before = shell->opened_urls().size();
    auto clicked = click_element(shell->main(), c.selector, c.modifier);
    ASSERT_TRUE(clicked) << clicked.error();
    // When a hand-over is expected, the test waits up to 5 s for the list to grow, then checks the
    // newest entry.
    if (c.handed_over != nullptr) {
      ASSERT_TRUE(pump_until([&] { return shell->opened_urls().size() > before; }, 5s)) << "nothing was handed over";
      EXPECT_EQ(shell->opened_urls().back(), c.handed_over);
    } else {
      // When nothing should be handed over, the 500 ms pump gives a wrong hand-over time to arrive
      // before the count is compared.
      pump_for(500ms);
      EXPECT_EQ(shell->opened_urls().size(), before) << shell->opened_urls().back();
    }
    // Whether or not the click was handed over, the window itself must not leave the links page.
    pump_for(200ms);
    EXPECT_EQ(shell->main().url(), server.url("/links.html")) << "the window stays on its page";
  }
}

TEST_F(Opener, PlainClickOnOrdinaryLinkNavigatesInTheWindow) {
  open_links();
  auto clicked = click_element(shell->main(), "#plain");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(pump_until([&] { return shell->main().url() == server.url("/second.html"); }, 5s)) << shell->main().url();
  EXPECT_TRUE(shell->opened_urls().empty());
}

TEST_F(Opener, OpenUrlIsLimitedToItsScope) {
  open_links();
  // The URL is JSON-encoded so it reaches the script as a quoted string literal. A rejected invoke
  // comes back as {err}, a resolved one as {ok}, and a failed script as a null Json after a
  // recorded failure.
  auto call = [&](const std::string& url) {
    auto answer = run_js(shell->main(), "try { return { ok: await window.tillhost.invoke('plugin:opener|open_url', { url: " +
                                            common::Json(url).dump() + " }) }; } catch (e) { return { err: String(e) }; }");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : common::Json();
  };
  for (const char* allowed : {"https://127.0.0.1:9/x", "http://127.0.0.1:9/y", "mailto:a@b.c", "tel:123"}) {
    common::Json answer = call(allowed);
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << allowed << ": " << answer.dump();
  }
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/", "smb://server/share"}) {
    EXPECT_EQ(call(refused)["err"], std::string("Not allowed to open url ") + refused);
  }
  // The recorder holds exactly the four allowed URLs in call order, so none of the refused ones
  // reached it.
  EXPECT_EQ(shell->opened_urls(), (std::vector<std::string>{"https://127.0.0.1:9/x", "http://127.0.0.1:9/y", "mailto:a@b.c", "tel:123"}));
  // value_or turns a failed script into a null Json, so the comparison fails instead of
  // dereferencing an empty result.
  common::Json missing = run_js(shell->main(), "try { await window.tillhost.invoke('plugin:opener|open_url', {}); return null; }"
                                      " catch (e) { return String(e); }").value_or(common::Json());
  EXPECT_EQ(missing, "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url");
  // The same plugin's open_path is refused by the ACL, and that refusal is what comes back even
  // though its arguments are empty.
  common::Json unknown = run_js(shell->main(), "try { await window.tillhost.invoke('plugin:opener|open_path', {}); return null; }"
                                      " catch (e) { return String(e); }").value_or(common::Json());
  EXPECT_EQ(unknown, "Command plugin:opener|open_path not allowed by ACL");
}

TEST_F(Opener, RevealsExistingItemsOnly) {
  TempDir dir;
  auto file = dir.path() / "receipt.txt";
  // The temporary stream is closed at the end of this statement, so the file exists on disk before
  // it is revealed.
  std::ofstream(file) << "x";
  auto reveal = [&](const std::string& path) {
    return run_js(shell->main(), "try { return { ok: await window.tillhost.invoke('plugin:opener|reveal_item_in_dir', { path: " +
                                     common::Json(path).dump() + " }) }; } catch (e) { return { err: String(e) }; }")
        .value_or(common::Json());
  };
  EXPECT_TRUE(reveal(file.string()).contains("ok"));
  // A path that was never created is refused with its full path in the message.
  EXPECT_EQ(reveal((dir.path() / "gone.txt").string())["err"], "Failed to reveal " + (dir.path() / "gone.txt").string() + ": no such file or folder");
  // Only the existing file reached the recorder.
  EXPECT_EQ(shell->revealed_items(), std::vector<std::filesystem::path>{file});
}

}  // namespace
}  // namespace tillhost::test
