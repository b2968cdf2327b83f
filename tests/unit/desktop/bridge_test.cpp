#include <gtest/gtest.h>

#include <string>

#include "common/embedded.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"

namespace tillhost::desktop {
namespace {

struct Seen {
  int calls = 0;
  std::string origin, command;
  CommandArgs args;
};

BridgeDispatch recorder(Seen& seen, Answer answer) {
  return [&seen, answer](std::string_view origin, std::string_view command, const CommandArgs& args) {
    ++seen.calls;
    seen.origin = origin;
    seen.command = command;
    seen.args = args;
    return answer;
  };
}

TEST(BridgeRequest, CallsTheDispatchWithOriginNameAndArguments) {
  Seen seen;
  auto reply = answer_bridge({"POST", "/plugin%3Aopener%7Copen_url", "http://127.0.0.1:8080", R"({"url":"tel:1"})"},
                             recorder(seen, OrderedJson{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.origin, "http://127.0.0.1:8080");
  EXPECT_EQ(seen.command, "plugin:opener|open_url");
  EXPECT_FALSE(seen.args.bytes_payload);
  EXPECT_EQ(seen.args.value["url"], "tel:1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"b":1,"a":2})");
  EXPECT_EQ(reply.allow_origin, "http://127.0.0.1:8080");
}

TEST(BridgeRequest, RejectionsTravelAsJsonTextsTheOriginMayRead) {
  Seen seen;
  auto reply = answer_bridge({"POST", "/x", "tillhost://localhost", "{}"}, recorder(seen, fail("Command x not allowed by \"ACL\"")));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("Command x not allowed by \"ACL\"")");
  EXPECT_EQ(reply.allow_origin, "tillhost://localhost");
}

TEST(BridgeRequest, BodiesThatAreNotObjectsAreBytesPayloads) {
  for (const char* body : {"", "[1,2]", "\"text\"", "5", "null", "{broken", "\x01\x02"}) {
    Seen seen;
    answer_bridge({"POST", "/store_central_url", "http://localhost:1", body}, recorder(seen, OrderedJson()));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.args.bytes_payload) << body;
  }
}

TEST(BridgeRequest, WhatTheBridgeNeverSendsIsRefusedWithoutADispatch) {
  const std::pair<BridgeRequest, std::string> cases[] = {
      {{"POST", "/get_runtime_status", std::nullopt, "{}"}, "\"ipc: the call carries no Origin header\""},
      {{"POST", "/get_runtime_status", "", "{}"}, "\"ipc: the call carries no Origin header\""},
      {{"GET", "/get_runtime_status", "http://127.0.0.1:1", ""}, "\"ipc: commands are called with POST\""},
      {{"POST", "/", "http://127.0.0.1:1", "{}"}, "\"ipc: the request names no command\""},
      {{"POST", "/bad%zzname%00", "http://127.0.0.1:1", "{}"}, "\"ipc: the command name is not a valid percent-encoded text\""},
  };
  for (const auto& [request, body] : cases) {
    Seen seen;
    auto reply = answer_bridge(request, recorder(seen, OrderedJson()));
    EXPECT_EQ(seen.calls, 0) << body;
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, body);
  }
}

TEST(Assets, ServesTheEmbeddedStartPage) {
  auto page = find_asset("resources/shell", "/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->bytes.size(), embedded_asset("resources/shell/index.html")->size());
  auto root = find_asset("resources/shell", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes.data(), page->bytes.data());
  EXPECT_TRUE(find_asset("resources/shell", "/index.html?x=1#top"));
}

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
