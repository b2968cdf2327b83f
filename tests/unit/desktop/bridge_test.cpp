/*
 * Drives answer_bridge, which turns one request into one command call. It checks the method,
 * Origin and path first, then asks the admission callback with the origin and the decoded command
 * name. Next it reads the body through a size-limited reader and either parses it as JSON text or
 * passes it on as raw bytes. Last it calls the dispatch and turns the answer into a status and a
 * JSON body. The Body and Seen fakes count reads and dispatch calls, so each test can prove which
 * of these steps ran. The last tests cover embedded asset lookup and window start addresses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "common/command_args.h"
#include "common/embedded.h"
#include "common/json.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"

namespace tillhost::desktop {
namespace {

// Records the last dispatch. A calls count of zero proves the request was refused before it
// reached dispatch.
struct Seen {
  int calls = 0;
  std::string origin, command;
  common::CommandArgs args;
};

// seen is captured by reference, so it must outlive the returned dispatch. answer is captured by
// value and returned on every call, whether it holds a value or a failure.
BridgeDispatch recorder(Seen& seen, common::Answer answer) {
  return [&seen, answer](std::string_view origin, std::string_view command, const common::CommandArgs& args) {
    ++seen.calls;
    seen.origin = origin;
    seen.command = command;
    seen.args = args;
    return answer;
  };
}

// An admission callback that lets every origin and command through, so that only the request's own
// faults decide the outcome.
common::Result<void> admit_all(std::string_view, std::string_view) { return {}; }

// A body as the engine's stream hands it over: read only on demand, and never past the limit
// the bridge asks for. `reads` counts the calls, `largest` the most bytes handed out.
struct Body {
  std::string bytes;
  int reads = 0;
  std::size_t largest = 0;

  // When the body is longer than the limit, this records limit + 1 as the most bytes handed out
  // and returns nothing, like a stream stopped one byte past the cap. Otherwise it hands over the
  // whole body.
  BodyReader reader() {
    return [this](std::size_t limit) -> std::optional<std::string> {
      ++reads;
      if (bytes.size() > limit) {
        largest = std::max(largest, limit + 1);
        return std::nullopt;
      }
      largest = std::max(largest, bytes.size());
      return bytes;
    };
  }
};

// A call as the bridge sends JSON: as text.
BridgeRequest post(std::string path, std::optional<std::string> origin, Body& body) {
  // The last field is the content type. text/plain with UTF-8 is the kind that makes the bridge
  // parse the body as JSON text.
  return BridgeRequest{"POST", std::move(path), std::move(origin), body.reader(), "text/plain;charset=UTF-8"};
}

// The path is percent-decoded before use, so %3A and %7C become ':' and '|'. The reply keeps the
// answer's key order, b before a, and echoes the caller's origin as the allowed origin.
TEST(BridgeRequest, CallsTheDispatchWithOriginNameAndArguments) {
  Seen seen;
  Body body{R"({"url":"tel:1"})"};
  auto reply = answer_bridge(post("/plugin%3Aopener%7Copen_url", "http://127.0.0.1:8080", body), admit_all,
                             recorder(seen, common::OrderedJson{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.origin, "http://127.0.0.1:8080");
  EXPECT_EQ(seen.command, "plugin:opener|open_url");
  EXPECT_FALSE(seen.args.bytes_payload);
  EXPECT_EQ(seen.args.value["url"], "tel:1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"b":1,"a":2})");
  EXPECT_EQ(reply.allow_origin, "http://127.0.0.1:8080");
}

// A failed answer gives 400 with its message written as a JSON string, inner quotes escaped. The
// reply still names the allowed origin.
TEST(BridgeRequest, RejectionsTravelAsJsonTextsTheOriginMayRead) {
  Seen seen;
  Body body{"{}"};
  auto reply = answer_bridge(post("/x", "tillhost://localhost", body), admit_all,
                             recorder(seen, common::fail("Command x not allowed by \"ACL\"")));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("Command x not allowed by \"ACL\"")");
  EXPECT_EQ(reply.allow_origin, "tillhost://localhost");
}

// Any valid JSON text is passed on as the value, even when it is not an object. Only an absent or
// non-JSON content type makes a bytes payload, whatever the bytes hold, and an empty body counts
// too.
TEST(BridgeRequest, JsonTextThatIsNoObjectHoldsNoKeyAndOnlyRawBytesAreABytesPayload) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    bool bytes_payload;
  };
  const Case cases[] = {
      {"null as text", "null", "text/plain;charset=UTF-8", false},
      {"an array as text", "[1,2]", "text/plain;charset=UTF-8", false},
      {"a string as text", "\"https://central.example\"", "text/plain;charset=UTF-8", false},
      {"a number as JSON", "5", "application/json", false},
      {"raw bytes that hold an object", R"({"url":"https://central.example"})", std::nullopt, true},
      {"raw bytes that hold no JSON", "\x01\x02", std::nullopt, true},
      {"no body at all", "", std::nullopt, true},
      {"raw bytes of another type", "null", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    Seen seen;
    Body body{c.body};
    auto reply = answer_bridge(BridgeRequest{"POST", "/store_central_url", "http://localhost:1", body.reader(), c.content_type},
                               admit_all, recorder(seen, common::OrderedJson()));
    EXPECT_EQ(reply.status, 200) << c.name;
    ASSERT_EQ(seen.calls, 1) << c.name;
    EXPECT_EQ(seen.args.bytes_payload, c.bytes_payload) << c.name;
    if (!c.bytes_payload) {
      // The dispatched value equals what json_text::parse makes of the same text. required_text
      // then fails the same way for null, an array, a string and a number.
      EXPECT_EQ(seen.args.value, common::json_text::parse(c.body).value()) << c.name;
      // What the command then says is what tillhost-invoke says for the same arguments.
      auto url = common::args::required_text(seen.args, "store_central_url", "url");
      ASSERT_FALSE(url) << c.name;
      EXPECT_EQ(url.error(),
                "invalid args `url` for command `store_central_url`: command store_central_url missing required key url")
          << c.name;
    }
  }
  // A request with no reader at all is still dispatched, as a bytes payload, rather than refused.
  Seen no_reader;
  answer_bridge(BridgeRequest{"POST", "/get_runtime_status", "http://localhost:1", nullptr}, admit_all,
                recorder(no_reader, common::OrderedJson()));
  EXPECT_EQ(no_reader.calls, 1);
  EXPECT_TRUE(no_reader.args.bytes_payload);
}

// Empty text and "undefined" are not JSON either. The 400 reply carries parse_nested's own message
// as a JSON string, and the dispatch is not called.
TEST(BridgeRequest, TextThatIsNotJsonIsRefusedWithTheParsersMessage) {
  for (const char* text : {"{broken", "", "undefined"}) {
    Seen seen;
    Body body{text};
    auto reply = answer_bridge(post("/store_central_url", "http://localhost:1", body), admit_all,
                               recorder(seen, common::OrderedJson()));
    EXPECT_EQ(seen.calls, 0) << text;
    EXPECT_EQ(reply.status, 400) << text;
    auto message = common::json_text::parse(reply.body);
    ASSERT_TRUE(message && message->is_string()) << reply.body;
    EXPECT_EQ(*message, common::json_text::parse_nested(text).error().message) << text;
  }
}

// The match trims blanks, ignores case and drops parameters after ';', but the media type itself
// must match whole. So "text/plainer" fails, and an absent or empty type means raw bytes.
TEST(BridgeRequest, TheContentTypeTellsJsonTextFromRawBytes) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"text/plain;charset=UTF-8", true}, {"text/plain", true},        {"Text/Plain; charset=utf-8", true},
      {" application/json ", true},       {"application/json;x=1", true}, {std::nullopt, false},
      {"", false},                        {"application/octet-stream", false}, {"text/plainer", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(is_json_text_body(type), json) << type.value_or("(none)");
}

// A missing or empty Origin, a method other than POST, a bare "/" path and a path whose escapes do
// not decode to valid text each get 403. In each case admission is never asked, the body is never
// read and the dispatch is never called.
TEST(BridgeRequest, WhatTheBridgeNeverSendsIsRefusedWithoutReadingOrDispatching) {
  const std::tuple<std::string, std::string, std::optional<std::string>, std::string> cases[] = {
      {"POST", "/get_runtime_status", std::nullopt, "\"ipc: the call carries no Origin header\""},
      {"POST", "/get_runtime_status", "", "\"ipc: the call carries no Origin header\""},
      {"GET", "/get_runtime_status", "http://127.0.0.1:1", "\"ipc: commands are called with POST\""},
      {"POST", "/", "http://127.0.0.1:1", "\"ipc: the request names no command\""},
      {"POST", "/bad%zzname%00", "http://127.0.0.1:1", "\"ipc: the command name is not a valid percent-encoded text\""},
  };
  for (const auto& [method, path, origin, text] : cases) {
    Seen seen;
    Body body{"{}"};
    int admissions = 0;
    auto reply = answer_bridge(BridgeRequest{method, path, origin, body.reader()},
                               [&](std::string_view, std::string_view) -> common::Result<void> {
                                 ++admissions;
                                 return {};
                               },
                               recorder(seen, common::OrderedJson()));
    EXPECT_EQ(seen.calls, 0) << text;
    EXPECT_EQ(admissions, 0) << text;
    EXPECT_EQ(body.reads, 0) << text;
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, text);
  }
}

// A 50 MiB body that is never read shows that refusal comes first. Admission receives the Origin
// header verbatim, userinfo included, and its failure is answered 400 with the allowed origin
// echoed.
TEST(BridgeRequest, ARefusedCallIsAnsweredBeforeItsBodyIsRead) {
  Seen seen;
  Body body{std::string(50 * 1024 * 1024, ' ')};
  std::string asked_origin, asked_command;
  auto reply = answer_bridge(post("/hardware_print_receipt", "http://evil@127.0.0.1:8000", body),
                             [&](std::string_view origin, std::string_view command) -> common::Result<void> {
                               asked_origin = origin;
                               asked_command = command;
                               return common::fail("Command hardware_print_receipt not allowed by ACL");
                             },
                             recorder(seen, common::OrderedJson()));
  EXPECT_EQ(asked_origin, "http://evil@127.0.0.1:8000");
  EXPECT_EQ(asked_command, "hardware_print_receipt");
  EXPECT_EQ(body.reads, 0);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "\"Command hardware_print_receipt not allowed by ACL\"");
  EXPECT_EQ(reply.allow_origin, "http://evil@127.0.0.1:8000");
}

// The reader is asked once and never for more than kMaxBodyBytes + 1 bytes. A body of exactly the
// cap is taken, while one byte more and 50 MiB are both refused with 413 without being read in
// full. Each size must be at least 2 for the padding.
TEST(BridgeRequest, BodiesAreReadUpToTheCapAndNoFurther) {
  struct Case {
    std::size_t size;
    bool taken;
  };
  for (const Case c : {Case{kMaxBodyBytes, true}, Case{kMaxBodyBytes + 1, false}, Case{50 * 1024 * 1024, false}}) {
    Seen seen;
    // A string of the exact size: a JSON object padded with blanks.
    Body body{"{}" + std::string(c.size - 2, ' ')};
    auto reply = answer_bridge(post("/get_runtime_status", "tillhost://localhost", body), admit_all, recorder(seen, common::OrderedJson()));
    EXPECT_EQ(body.reads, 1) << c.size;
    EXPECT_LE(body.largest, kMaxBodyBytes + 1) << c.size;
    if (c.taken) {
      EXPECT_EQ(reply.status, 200) << c.size;
      EXPECT_EQ(seen.calls, 1);
      EXPECT_FALSE(seen.args.bytes_payload);
    } else {
      EXPECT_EQ(reply.status, 413) << c.size;
      EXPECT_EQ(reply.body, "\"ipc: the call's body is larger than 16 MiB\"") << c.size;
      EXPECT_EQ(seen.calls, 0) << c.size;
    }
  }
}

// Too-deep arguments are refused with 400 and the nesting message, and the dispatch is never
// called. The 50000-level cases check that very deep input gets the same refusal, whether or not
// it starts with an object.
TEST(BridgeRequest, ArgumentsNestedTooDeepAreRefusedBeforeTheDispatch) {
  const std::string too_deep = "\"the call's arguments are nested deeper than 128 levels of arrays and objects\"";
  struct Case {
    const char* name;
    std::string body;
    bool taken;
  };
  // Puts n arrays inside two objects, so the depth is n + 2. kMaxNesting - 2 arrays reach exactly
  // kMaxNesting and pass, and one more array is refused.
  auto screen = [](std::size_t levels) {
    return R"({"projection":{"screen":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  const Case cases[] = {
      {"at the limit", screen(common::kMaxNesting - 2), true},
      {"one level over", screen(common::kMaxNesting - 1), false},
      {"fifty thousand levels", screen(50000), false},
      {"an array this deep, not an object", std::string(50000, '[') + std::string(50000, ']'), false},
  };
  for (const auto& c : cases) {
    Seen seen;
    Body body{c.body};
    auto reply = answer_bridge(post("/hardware_update_customer_display", "http://127.0.0.1:8000", body), admit_all,
                               recorder(seen, common::OrderedJson()));
    if (c.taken) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(seen.calls, 1) << c.name;
    } else {
      EXPECT_EQ(reply.status, 400) << c.name;
      EXPECT_EQ(reply.body, too_deep) << c.name;
      EXPECT_EQ(seen.calls, 0) << c.name;
    }
  }
}

// {"projection":[ITEM,ITEM,...]} holding `values` values (the arguments object and the array
// included), padded with blanks to `bytes` when that is larger.
std::string projection_of(const std::string& item, std::size_t values, std::size_t bytes = 0) {
  // The arguments object and the array count as two values, so values - 2 items are written with
  // commas between them. values = 5 gives {"projection":[0,0,0]}, and values under 3 give an empty
  // array. Padding blanks go after the closing brace.
  std::string text = R"({"projection":[)";
  for (std::size_t i = 2; i < values; ++i) {
    if (i != 2) text += ',';
    text += item;
  }
  text += "]}";
  if (text.size() < bytes) text += std::string(bytes - text.size(), ' ');
  return text;
}

// The wrapper {"projection":[ and ]} is 17 bytes, and each item with its comma takes 3 bytes
// ("{}") or 2 ("0"). Every case stays within the byte cap, so these 413 replies come from the
// value count. Exactly kMaxValues values pass and arrive whole.
TEST(BridgeRequest, ArgumentsOfMoreValuesThanTheLimitAreRefusedAsABodyTooLarge) {
  const std::string too_large = "\"ipc: the call's body is larger than 16 MiB\"";
  struct Case {
    const char* name;
    std::string body;
    bool taken;
  };
  // The smallest values: the byte limit filled with them holds some thirty times the values
  // allowed.
  const Case cases[] = {
      {"empty objects filling the byte limit", projection_of("{}", (kMaxBodyBytes - 17) / 3, kMaxBodyBytes), false},
      {"zeros filling the byte limit", projection_of("0", (kMaxBodyBytes - 17) / 2, kMaxBodyBytes), false},
      {"zeros one over the value limit", projection_of("0", common::kMaxValues + 1), false},
      {"zeros at the value limit", projection_of("0", common::kMaxValues), true},
      {"empty objects at the value limit", projection_of("{}", common::kMaxValues), true},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.body.size(), kMaxBodyBytes) << c.name;
    Seen seen;
    Body body{c.body};
    auto reply = answer_bridge(post("/hardware_update_customer_display", "http://127.0.0.1:8000", body), admit_all,
                               recorder(seen, common::OrderedJson{{"ok", true}}));
    EXPECT_EQ(body.reads, 1) << c.name;
    if (c.taken) {
      EXPECT_EQ(reply.status, 200) << c.name;
      ASSERT_EQ(seen.calls, 1) << c.name;
      EXPECT_EQ(common::json_text::count_values(seen.args.value), common::kMaxValues) << c.name;
    } else {
      EXPECT_EQ(reply.status, 413) << c.name;
      EXPECT_EQ(reply.body, too_large) << c.name;
      EXPECT_EQ(reply.allow_origin, "http://127.0.0.1:8000") << c.name;
      EXPECT_EQ(seen.calls, 0) << c.name;
    }
  }
}

// The root path maps to index.html and yields the same buffer, since the data pointers are equal.
// A query and a fragment are dropped before lookup.
TEST(Assets, ServesTheEmbeddedStartPage) {
  auto page = find_asset("resources/shell", "/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->bytes.size(), common::embedded_asset("resources/shell/index.html")->size());
  auto root = find_asset("resources/shell", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes.data(), page->bytes.data());
  EXPECT_TRUE(find_asset("resources/shell", "/index.html?x=1#top"));
}

// Paths that climb out with "..", a backslash, a doubled slash or a missing file all find nothing.
TEST(Assets, FindsNothingOutsideThePagesFolder) {
  for (const char* path : {"/../../config/app.json", "/../icons/32x32.png", "/missing.html", "//index.html", "/..\\x"}) {
    EXPECT_FALSE(find_asset("resources/shell", path)) << path;
  }
}

TEST(Assets, WindowStartAddresses) {
  EXPECT_EQ(window_start_url("index.html"), "tillhost://localhost/index.html");
  EXPECT_EQ(window_start_url("/index.html"), "tillhost://localhost/index.html");
  EXPECT_EQ(window_start_url("http://127.0.0.1:1/a"), "http://127.0.0.1:1/a");
}

}  // namespace
}  // namespace tillhost::desktop
