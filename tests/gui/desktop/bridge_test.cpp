// The command bridge in the real web view: which page and frame origins the permission list
// admits, and what a page sees of answers and refusals.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/desktop_harness.h"
#include "support/desktop_pages.h"
#include "support/invoke_tool.h"

namespace tillhost::test {
namespace {

// Commands that no page may call; the tests expect the refusal text for each of them from every
// origin.
const char* const kUngranted[] = {"hardware_test_print", "hardware_list_printers", "hardware_printer_manager_status",
                                  "hardware_get_runtime_bindings", "hardware_set_runtime_bindings"};

// Minimal page served at each plain path the tests open.
constexpr const char* kProbe = "<!doctype html><title>probe</title><p>probe</p>";

// A page that runs a call in its frame on request and posts back the outcome.
constexpr const char* kFrame = R"html(<!doctype html><title>frame</title><script>
window.addEventListener("message", async (event) => {
  try {
    const value = await window.tillhost.invoke(event.data.cmd, event.data.args || {});
    parent.postMessage({ ok: value }, "*");
  } catch (error) {
    parent.postMessage({ err: String(error) }, "*");
  }
});
</script>)html";

// Wraps a call as a script body that returns {ok: value} or {err: message}, so a refusal comes
// back as data and does not make run_js fail. The command name is JSON-quoted, but args is pasted
// in as raw script, so callers pass JavaScript expressions such as `{ unexpected: 1 }` or `new
// ArrayBuffer(2)`.
std::string call_js(const std::string& cmd, const std::string& args = "{}") {
  return "try { return { ok: await window.tillhost.invoke(" + common::Json(cmd).dump() + ", " + args +
         ") }; } catch (e) { return { err: String(e) }; }";
}

// The exact refusal message. Tests that read raw bodies compare it in JSON-encoded form, because
// the bridge sends it as a JSON string.
std::string refusal(const std::string& cmd) { return "Command " + cmd + " not allowed by ACL"; }

// Posts `body_js` (a script expression giving the body text) to the bridge as the page's own
// fetch, bypassing window.tillhost.invoke's JSON.stringify; answers [status, text].
std::string post_js(const std::string& cmd, const std::string& body_js) {
  // body_js is evaluated inside the page, so multi-megabyte bodies are built there rather than
  // sent from the test. The raw status is returned, so 400, 403 and 413 answers can be checked
  // directly.
  return "const r = await fetch('ipc://localhost/" + cmd + "', { method: 'POST', body: " + body_js +
         " }); return [r.status, await r.text()];";
}

// Kept as quoted JSON text because it is compared with the raw response body.
constexpr const char* kTooDeep = "\"the call's arguments are nested deeper than 128 levels of arrays and objects\"";

// The page servers are shared by the whole suite and started once; each test gets a fresh shell,
// so a status set in one test does not carry into the next.
class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    first = new PageServer("127.0.0.1");
    second = new PageServer("127.0.0.1");
    named = new PageServer("localhost");
    other_host = new PageServer("127.0.0.2");
    tls = new PageServer("127.0.0.1", true);
    for (PageServer* s : {first, second, named, other_host, tls}) {
      s->page("/", kProbe);
      s->page("/shop/till/3/checkout.html", kProbe);
      s->page("/frame.html", kFrame);
    }
  }
  // The servers are raw static pointers, so they are deleted here by hand.
  static void TearDownTestSuite() {
    for (PageServer* s : {first, second, named, other_host, tls}) delete s;
  }

  void SetUp() override {
    shell = TestShell::start();
    ASSERT_TRUE(wait_loaded(shell->main(), "tillhost://"));
    auto* view = WEBKIT_WEB_VIEW(shell->main().native_web_view());
    // The HTTPS page's certificate is made for the run.
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)), WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  }

  // The ASSERT returns only from this helper; it reports the URL the view ended on.
  void open(const std::string& url) {
    shell->main().navigate(url);
    ASSERT_TRUE(wait_loaded(shell->main(), url)) << "could not load " << url << ", at " << shell->main().url();
  }

  // On a failed script the EXPECT records the failure and a null Json is returned.
  common::Json call(const std::string& cmd, const std::string& args = "{}") {
    auto answer = run_js(shell->main(), call_js(cmd, args));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : common::Json();
  }

  // Loads `page`, with an iframe from `frame_origin`, and runs a call inside the frame.
  common::Json call_in_frame(const std::string& page_origin, PageServer& page_server, const std::string& frame_url,
                             const std::string& cmd) {
    // The counter is static and the servers outlive the tests, so each host page gets a new path.
    const std::string path = "/host-" + std::to_string(++pages_made) + ".html";
    page_server.page(path, "<!doctype html><title>host</title><iframe id=f src=\"" + frame_url +
                               "\"></iframe><script>window.frameLoaded = new Promise((r) => "
                               "document.getElementById('f').addEventListener('load', r));</script>");
    open(page_origin + path);
    // The script waits for the frame's load first, so that kFrame's listener exists before the
    // message is posted. It then resolves with the first message back, which is the frame's
    // outcome.
    auto answer = run_js(shell->main(), "await window.frameLoaded; return await new Promise((resolve) => {"
                                        " window.addEventListener('message', (e) => resolve(e.data), { once: true });"
                                        " document.getElementById('f').contentWindow.postMessage({ cmd: " +
                                            common::Json(cmd).dump() + " }, '*'); });");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : common::Json();
  }

  static inline PageServer* first = nullptr;
  static inline PageServer* second = nullptr;
  static inline PageServer* named = nullptr;
  static inline PageServer* other_host = nullptr;
  static inline PageServer* tls = nullptr;
  static inline int pages_made = 0;
  std::unique_ptr<TestShell> shell;
};

// The unknown key is ignored. The idle status is compared by its exact dump, nulls included.
TEST_F(Bridge, StartPageCallsGrantedCommandsAndExtraKeysChangeNothing) {
  common::Json answer = call("get_runtime_status", "{ unexpected: 1 }");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"].dump(),
            R"({"detail":"","laravel_base_url":null,"laravel_port":null,"local_runtime_healthy":false,"phase":"idle","postgres_port":null})");
}

// The detail has a dash and embedded quotes, so escaping must round-trip. The parsed answer's dump
// lists keys alphabetically (see the test above), so key order is checked on the raw fetch text,
// where phase comes first.
TEST_F(Bridge, AnswersFollowTheStatusAndKeepKeyOrder) {
  state::RuntimeStatus s;
  s.phase = state::RuntimePhase::starting_laravel;
  s.detail = "Starting FrankenPHP on 127.0.0.1:18080 \u2013 \"quoted\"";
  shell->set_status(s);
  auto text = run_js(shell->main(), "const r = await fetch('ipc://localhost/get_runtime_status', { method: 'POST', body: '{}' });"
                                    " return [r.status, await r.text()];");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*text)[0], 200);
  auto body = (*text)[1].get<std::string>();
  EXPECT_TRUE(body.starts_with(R"({"phase":"starting_laravel","detail":)")) << body;
  common::Json answer = call("get_runtime_status");
  EXPECT_EQ(answer["ok"]["detail"], s.detail);
}

// Calling store_central_url without its url shows that a granted call passes the permission check
// and reaches argument decoding.
TEST_F(Bridge, LoopbackHttpPagesOnAnyPortAndPathAreAdmitted) {
  for (const std::string& url : {first->url("/"), first->url("/shop/till/3/checkout.html"), second->url("/shop/till/3/checkout.html"),
                                 named->url("/"), named->url("/shop/till/3/checkout.html")}) {
    SCOPED_TRACE(url);
    open(url);
    common::Json answer = call("get_runtime_status");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["phase"], "idle");
    common::Json store = call("store_central_url");
    EXPECT_EQ(store["err"], "invalid args `url` for command `store_central_url`: command store_central_url missing required key url")
        << "a granted command reaches the dispatcher";
  }
}

TEST_F(Bridge, HttpsAndOtherHostsAreRefused) {
  for (const std::string& url : {tls->url("/"), tls->url("/shop/till/3/checkout.html"), other_host->url("/")}) {
    SCOPED_TRACE(url);
    open(url);
    for (const char* cmd : {"get_runtime_status", "hardware_print_receipt", "retry_runtime", "plugin:opener|open_url"}) {
      EXPECT_EQ(call(cmd)["err"], refusal(cmd));
    }
  }
}

TEST_F(Bridge, UngrantedCommandsAreRefusedFromEveryPage) {
  for (const std::string& url : {std::string("tillhost://localhost/index.html"), first->url("/shop/till/3/checkout.html"),
                                 named->url("/"), tls->url("/"), other_host->url("/")}) {
    SCOPED_TRACE(url);
    // The start page is already loaded after SetUp, so it is not reopened.
    if (url != shell->main().url()) open(url);
    for (const char* cmd : kUngranted) EXPECT_EQ(call(cmd)["err"], refusal(cmd));
    // Names off the list, and granted names in another letter case, are refused alike.
    EXPECT_EQ(call("Get_Runtime_Status")["err"], refusal("Get_Runtime_Status"));
    EXPECT_EQ(call("no_such_command")["err"], refusal("no_such_command"));
  }
}

TEST_F(Bridge, FramesAreJudgedByTheirOwnOrigin) {
  common::Json refused = call_in_frame(first->origin(), *first, other_host->url("/frame.html"), "get_runtime_status");
  EXPECT_EQ(refused["err"], refusal("get_runtime_status")) << refused.dump();
  common::Json refused_tls = call_in_frame(first->origin(), *first, tls->url("/frame.html"), "get_runtime_status");
  EXPECT_EQ(refused_tls["err"], refusal("get_runtime_status")) << refused_tls.dump();
  common::Json admitted = call_in_frame(first->origin(), *first, named->url("/frame.html"), "get_runtime_status");
  ASSERT_TRUE(admitted.contains("ok")) << admitted.dump();
  EXPECT_EQ(admitted["ok"]["phase"], "idle");
  // An admitted frame inside a refused page is still admitted: the frame's origin counts.
  common::Json inner = call_in_frame(other_host->origin(), *other_host, second->url("/frame.html"), "get_runtime_status");
  EXPECT_TRUE(inner.contains("ok")) << inner.dump();
}

TEST_F(Bridge, ArgumentsThatAreNoObjectGetTheToolsAnswerAndOnlyRawBytesAreABytesPayload) {
  // The same arguments through tillhost-invoke: the window must answer them alike.
  const std::pair<const char*, const char*> json_cases[] = {
      {"null", "null"}, {"[]", "[]"}, {"'https://central.example'", "\"https://central.example\""}};
  std::vector<std::string> lines;
  for (const auto& [js, json] : json_cases) lines.push_back(std::string(R"({"cmd":"store_central_url","args":)") + json + "}");
  // The tool runs once with all lines and answers one line per call, in order.
  const auto tool = tillhost::testing::run_invoke(lines);
  ASSERT_EQ(tool.lines.size(), std::size(json_cases)) << tool.stderr_text;
  for (std::size_t i = 0; i < std::size(json_cases); ++i) {
    auto expected = common::json_text::parse(tool.lines[i]);
    ASSERT_TRUE(expected && expected->contains("err")) << tool.lines[i];
    EXPECT_EQ(call("store_central_url", json_cases[i].first), *expected) << json_cases[i].first;
  }
  EXPECT_EQ(call("store_central_url", "null")["err"],
            "invalid args `url` for command `store_central_url`: command store_central_url missing required key url");

  const std::string bytes_text =
      "invalid args `url` for command `store_central_url`: command store_central_url expected a value for key url "
      "but the IPC call used a bytes payload";
  // Raw bytes are a bytes payload whatever they hold, JSON of the right shape included.
  for (const char* raw : {"new Uint8Array([104, 105])", "new ArrayBuffer(4)",
                          "new TextEncoder().encode('{\"url\":\"https://central.example\"}').buffer"}) {
    EXPECT_EQ(call("store_central_url", raw)["err"], bytes_text) << raw;
  }
  // A command without arguments takes any of them.
  EXPECT_EQ(call("get_runtime_status", "null")["ok"]["phase"], "idle");
  EXPECT_EQ(call("get_runtime_status", "new ArrayBuffer(2)")["ok"]["phase"], "idle");
}

TEST_F(Bridge, DeeplyNestedArgumentsAreRefusedAndTheShellGoesOn) {
  // A granted page's customer display projection about 50,000 levels deep (some 100 KB).
  auto screen = [](int levels) {
    // Builds a script expression for the body. With levels = 126 the body nests 1 + 1 + 126 = 128
    // levels, the highest admitted; 127 gives 129.
    return "'{\"projection\":{\"screen\":' + '['.repeat(" + std::to_string(levels) + ") + ']'.repeat(" +
           std::to_string(levels) + ") + '}}'";
  };
  for (const std::string& url : {std::string("tillhost://localhost/index.html"), first->url("/")}) {
    SCOPED_TRACE(url);
    if (url != shell->main().url()) open(url);
    // Sent through post_js, so the page's own fetch delivers the text unchanged. Fifty thousand
    // levels are answered with 400 and the depth message.
    auto deep = run_js(shell->main(), post_js("hardware_update_customer_display", screen(50000)));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ((*deep)[0], 400);
    EXPECT_EQ((*deep)[1], kTooDeep);
    auto over = run_js(shell->main(), post_js("hardware_update_customer_display", screen(127)));
    ASSERT_TRUE(over) << over.error();
    EXPECT_EQ((*over)[1], kTooDeep);
    // The deepest screen a page may send: the arguments and the projection are two levels.
    auto at_limit = run_js(shell->main(), post_js("hardware_update_customer_display", screen(126)));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ((*at_limit)[0], 200);
    EXPECT_EQ((*at_limit)[1], R"({"ok":true,"mode":"native"})");
    // The shell is alive and answers as before.
    EXPECT_EQ(call("get_runtime_status")["ok"]["phase"], "idle");
  }
}

TEST_F(Bridge, BodiesAboveTheCapAreRefusedAndARefusedCallsBodyIsNeverRead) {
  // 16 MiB is 16,777,216 bytes. '{}' plus cap − 2 spaces is exactly the cap, and over_cap is one
  // byte more, so a body equal to the cap is admitted.
  const std::string cap = std::to_string(16 * 1024 * 1024);
  const std::string exactly_cap = "'{}' + ' '.repeat(" + cap + " - 2)";
  const std::string over_cap = "'{}' + ' '.repeat(" + cap + " - 1)";
  const std::string too_large = "\"ipc: the call's body is larger than 16 MiB\"";

  // Large bodies get a longer script timeout.
  auto at_cap = run_js(shell->main(), post_js("get_runtime_status", exactly_cap), 60s);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ((*at_cap)[0], 200);
  auto over = run_js(shell->main(), post_js("get_runtime_status", over_cap), 60s);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ((*over)[0], 413);
  EXPECT_EQ((*over)[1], too_large);

  // Were these bodies read, they would be refused for their size: the permission is decided
  // first, from origin and name alone.
  auto ungranted = run_js(shell->main(), post_js("hardware_list_printers", over_cap), 60s);
  ASSERT_TRUE(ungranted) << ungranted.error();
  // The answer is 400 with the refusal, not 413, which shows the body was never read.
  EXPECT_EQ((*ungranted)[0], 400);
  EXPECT_EQ((*ungranted)[1], common::Json(refusal("hardware_list_printers")).dump());
  open(other_host->url("/"));
  auto refused_origin = run_js(shell->main(), post_js("hardware_print_receipt", over_cap), 60s);
  ASSERT_TRUE(refused_origin) << refused_origin.error();
  EXPECT_EQ((*refused_origin)[0], 400);
  EXPECT_EQ((*refused_origin)[1], common::Json(refusal("hardware_print_receipt")).dump());
}

TEST_F(Bridge, ArgumentsOfMoreValuesThanTheLimitAreRefusedAsTooLargeAndARealDisplayStillShows) {
  const std::string cap = std::to_string(16 * 1024 * 1024);
  const std::string too_large = "\"ipc: the call's body is larger than 16 MiB\"";
  // The byte limit filled with the smallest values: some five million empty objects.
  const std::string objects = "'{\"projection\":[' + '{},'.repeat((" + cap + " - 19) / 3) + '{}]}'";
  auto refused = run_js(shell->main(), post_js("hardware_update_customer_display", objects), 60s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)[0], 413);
  EXPECT_EQ((*refused)[1], too_large);

  // A till's display with thousands of lines, each a small object, is far below the limit.
  auto shown = call("hardware_update_customer_display",
                    "{ projection: { screen: 'cart', cost: 3, lines: Array.from({ length: 5000 }, (_, i) =>"
                    " ({ name: 'Article ' + i, qty: 1, unit_price: 2.5, total: 2.5 })) } }");
  // Here the parsed answer's keys come out sorted, mode before ok, unlike the raw text checked
  // earlier.
  EXPECT_EQ(shown.dump(), R"({"ok":{"mode":"native","ok":true}})");
  EXPECT_EQ(call("get_runtime_status")["ok"]["phase"], "idle");
}

TEST_F(Bridge, RequestsThatAreNotBridgeCallsAreRefused) {
  // A plain GET, with no method or body given, is refused with 403 before any command handling.
  auto get = run_js(shell->main(), "const r = await fetch('ipc://localhost/get_runtime_status'); return [r.status, await r.text()];");
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ((*get)[0], 403);
  EXPECT_EQ((*get)[1], "\"ipc: commands are called with POST\"");
}

}  // namespace
}  // namespace tillhost::test
