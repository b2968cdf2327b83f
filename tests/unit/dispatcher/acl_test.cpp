// The permission check on the one call path: which page may call which command.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "app/acl.h"
#include "app/call_path.h"
#include "app/invoke_line.h"
#include "common/json.h"

namespace tillhost::app {
namespace {

class Permissions : public ::testing::Test {
 protected:
  CallPath path{Acl::embedded(), InvokeContext{std::make_shared<state::AppState>(), state::AppHandle{"/nonexistent"}}};

  common::Answer call(std::string_view origin, std::string_view command, std::string_view window = "main") {
    common::CommandArgs args;
    return path.call({window, origin, command, args});
  }
};

constexpr const char* kGranted[] = {"get_runtime_status", "store_central_url", "load_device_credential",
                                    "store_device_credential", "clear_device_credential", "check_update_safety",
                                    "hardware_print_receipt", "hardware_open_cash_drawer",
                                    "hardware_update_customer_display", "hardware_read_scale_weight"};
constexpr const char* kUngranted[] = {"hardware_test_print", "hardware_list_printers",
                                      "hardware_printer_manager_status", "hardware_get_runtime_bindings",
                                      "hardware_set_runtime_bindings"};

TEST_F(Permissions, AdmittedOrigins) {
  for (const char* origin : {"tillhost://localhost", "http://127.0.0.1:8080", "http://127.0.0.1:18080", "http://localhost:1",
                             "http://localhost:65535", "http://LOCALHOST:80", "HTTP://127.0.0.1:0", "http://127.0.0.1",
                             "http://localhost"}) {
    auto answer = call(origin, "get_runtime_status");
    EXPECT_TRUE(answer.has_value()) << origin << ": " << (answer ? "" : answer.error());
    // The check the window makes before it reads a body agrees with the call path.
    EXPECT_TRUE(admit_call(Acl::embedded(), "main", origin, "get_runtime_status").has_value()) << origin;
    // And so do the pages the window takes downloads from.
    EXPECT_TRUE(Acl::embedded().admits_page("main", origin)) << origin;
  }
}

TEST_F(Permissions, RefusedOrigins) {
  for (const char* origin :
       {"https://127.0.0.1:8080", "https://localhost:8443", "http://127.0.0.2:8080", "http://localhost.evil.example:80",
        "http://evil.example", "http://[::1]:8080", "http://127.0.0.1:99999", "ws://localhost:1", "null", "",
        "file:///tmp/a.html", "tillhost://other", "http://127.0.0.1.nip.io:80", "http://localhost:80x",
        // An origin is scheme, host and port: whatever else it carries makes it no origin.
        "http://evil@127.0.0.1:8000", "http://evil.com\\@127.0.0.1", "tillhost://evil@localhost",
        "http://user:pw@localhost:9", "http://localhost@evil.example:9", "http://127.0.0.1:8000@evil.example",
        "http://127.0.0.1\\", "http://127.0.0.1\\evil.example", "http://localhost:", "http://127.0.0.1:+80",
        "http://127.0.0.1:080000", "http://localhost/", "tillhost://localhost/", "http://127.0.0.1:18080/pos/sale/12?x=1",
        "http://localhost:65535/a/b/c", "http://localhost?x=1", "http://localhost#top", "http://localhost:1 ",
        " http://localhost:1", "http://local host", "http://localhost%2f", "http://localhost\tx", "http://",
        "://localhost", "1http://localhost", "http:/localhost", "http://[::1", "http://[]:1", "http://127.0.0.1\n"}) {
    auto answer = call(origin, "hardware_print_receipt");
    ASSERT_FALSE(answer.has_value()) << origin;
    EXPECT_EQ(answer.error(), "Command hardware_print_receipt not allowed by ACL") << origin;
    auto admitted = admit_call(Acl::embedded(), "main", origin, "hardware_print_receipt");
    ASSERT_FALSE(admitted.has_value()) << origin;
    EXPECT_EQ(admitted.error(), answer.error()) << origin;
    EXPECT_FALSE(Acl::embedded().admits_page("main", origin)) << origin;
  }
  EXPECT_FALSE(call(std::string_view("http://localhost\0", 17), "hardware_print_receipt").has_value());
}

TEST_F(Permissions, UngrantedCommandsAreRefusedFromEveryPage) {
  for (const char* origin : {"tillhost://localhost", "http://127.0.0.1:18080", "http://localhost:1"}) {
    for (const char* command : kUngranted) {
      auto answer = call(origin, command);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), std::string("Command ") + command + " not allowed by ACL");
    }
    for (const char* command : kGranted) {
      auto answer = call(origin, command);
      if (!answer) {
        EXPECT_EQ(answer.error().find("not allowed by ACL"), std::string::npos) << command;
      }
    }
  }
}

TEST_F(Permissions, UnknownNamesCaseAndOtherWindows) {
  for (const char* command : {"Get_Runtime_Status", "GET_RUNTIME_STATUS", "no_such_command", "plugin:nope|x"}) {
    auto answer = call("tillhost://localhost", command);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), std::string("Command ") + command + " not allowed by ACL");
  }
  EXPECT_FALSE(Acl::embedded().admits_page("second", "tillhost://localhost"));
  auto other_window = call("tillhost://localhost", "get_runtime_status", "second");
  ASSERT_FALSE(other_window.has_value());
  EXPECT_EQ(other_window.error(), "Command get_runtime_status not allowed by ACL");
}

TEST_F(Permissions, GrantedButUnhandledIsNotFound) {
  // The opener's commands are granted; without the plug-in installed nobody handles them.
  auto answer = call("tillhost://localhost", "plugin:opener|open_url");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Command plugin:opener|open_url not found");

  // A list whose check is told of a name no table of the call path has.
  const std::string known[] = {"ghost"};
  auto acl = Acl::from_json_text(R"({"permissions":{"p":{"commands":["ghost"]}},
                                    "capabilities":[{"windows":["main"],"local":true,"permissions":["p"]}]})",
                                 known);
  ASSERT_TRUE(acl) << acl.error();
  CallPath custom(*acl, InvokeContext{std::make_shared<state::AppState>(), state::AppHandle{}});
  common::CommandArgs args;
  auto ghost = custom.call({"main", "tillhost://localhost", "ghost", args});
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error(), "Command ghost not found");
}

TEST_F(Permissions, PluginsReceiveTheirScope) {
  std::vector<std::string> seen_scope;
  path.add_plugin("opener", [&](const CallRequest&, std::string_view command, const std::vector<std::string>& scope)
                                -> std::optional<common::Answer> {
    if (command != "open_url") return std::nullopt;
    seen_scope = scope;
    return common::OrderedJson(nullptr);
  });
  EXPECT_TRUE(call("http://localhost:3000", "plugin:opener|open_url").has_value());
  EXPECT_EQ(seen_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  auto unknown = call("http://localhost:3000", "plugin:opener|reveal_item_in_dir");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Command plugin:opener|reveal_item_in_dir not found");
}

// tillhost-invoke's "direct": the permission check is skipped and nothing else, so the call
// goes on as an admitted one: to the dispatcher or to a plug-in, which keeps to the scope its
// grant gives the origin (none where no grant covers it).
TEST_F(Permissions, DirectCallsSkipOnlyThePermissionCheck) {
  std::vector<std::vector<std::string>> scopes;
  path.add_plugin("opener", [&](const CallRequest&, std::string_view command, const std::vector<std::string>& scope)
                                -> std::optional<common::Answer> {
    if (command != "open_url") return std::nullopt;
    scopes.push_back(scope);
    return common::OrderedJson("opened");
  });
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"cmd":"plugin:opener|open_url","origin":"https://evil.example"})",
       R"({"err":"Command plugin:opener|open_url not allowed by ACL"})"},
      {R"({"cmd":"plugin:opener|open_url","origin":"https://evil.example","direct":true})", R"({"ok":"opened"})"},
      {R"({"cmd":"plugin:opener|open_url","direct":true})", R"({"ok":"opened"})"},
      {R"({"cmd":"plugin:opener|reveal_item_in_dir","direct":true})",
       R"({"err":"Command plugin:opener|reveal_item_in_dir not found"})"},
      {R"({"cmd":"plugin:nobody|open_url","direct":true})", R"({"err":"Command plugin:nobody|open_url not found"})"},
      {R"({"cmd":"hardware_list_printers","origin":"https://evil.example","direct":false})",
       R"({"err":"Command hardware_list_printers not allowed by ACL"})"},
      {R"({"cmd":"hardware_test_print","args":{"paperWidthMm":70000},"origin":"https://evil.example","direct":true})",
       R"({"err":"invalid args `paperWidthMm` for command `hardware_test_print`: invalid value: integer `70000`, expected u16"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke_line(path, c.line, kLocalOrigin, "main"), c.answer) << c.line;
  }
  const std::vector<std::string> local_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  EXPECT_EQ(scopes, (std::vector<std::vector<std::string>>{{}, local_scope})) << "the scope is the origin's grant";
}

TEST(UrlPatterns, GlobAndOriginMatching) {
  EXPECT_TRUE(glob_matches("https://example.com/x", "https://*"));
  EXPECT_TRUE(glob_matches("mailto:a@b", "mailto:*"));
  EXPECT_FALSE(glob_matches("file:///etc/passwd", "http://*"));
  EXPECT_FALSE(glob_matches("javascript:alert(1)", "https://*"));
  EXPECT_TRUE(glob_matches("abcabc", "*abc"));
  EXPECT_TRUE(origin_matches("http://127.0.0.1:5", "http://127.0.0.1:*/*"));
  EXPECT_TRUE(origin_matches("http://127.0.0.1:5", "http://127.0.0.1:5/*"));
  EXPECT_FALSE(origin_matches("http://127.0.0.1:5", "http://127.0.0.1:6/*"));
  EXPECT_FALSE(origin_matches("http://127.0.0.1:5", "http://127.0.0.1/*"));
  EXPECT_TRUE(origin_matches("http://127.0.0.1", "http://127.0.0.1/*"));
  // A pattern limited to some paths covers no whole origin.
  EXPECT_FALSE(origin_matches("http://127.0.0.1:5", "http://127.0.0.1:*/admin/*"));
  EXPECT_FALSE(origin_matches("http://127.0.0.1:5/deep/path", "http://127.0.0.1:*/*"));
  EXPECT_FALSE(origin_matches("http://user:pw@localhost:9", "http://localhost:*/*"));
  EXPECT_FALSE(origin_matches("http://localhost@evil.example:9", "http://localhost:*/*"));
}

TEST(PermissionList, MalformedListsAreRefusedWithAText) {
  const auto known = shell_commands();
  EXPECT_FALSE(Acl::from_json_text("not json", known).has_value());
  EXPECT_FALSE(Acl::from_json_text("{}", known).has_value());
  auto unknown = Acl::from_json_text(R"({"permissions":{},"capabilities":[{"windows":["main"],"permissions":["x"]}]})",
                                     known);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "permission list: unknown permission x");
}

TEST(PermissionList, TheEmbeddedListResolvesAgainstTheShellsCommands) {
  const auto& loaded = Acl::load_embedded();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(&*loaded, &Acl::embedded());
  // The names a grant may use are the dispatcher's table and the opener's two commands.
  const auto known = shell_commands();
  for (std::string_view command : command_names()) {
    EXPECT_NE(std::find(known.begin(), known.end(), command), known.end()) << command;
  }
  for (const char* name : {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}) {
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
  }
  EXPECT_EQ(known.size(), command_names().size() + 2);
}

TEST(PermissionList, AGrantOfAnUnknownCommandIsRefusedWithAText) {
  const auto known = shell_commands();
  auto list = [](std::string_view commands) {
    return std::string(R"({"permissions":{"empty":{"commands":[]},"p":{"commands":[)") + std::string(commands) +
           R"(]}},"capabilities":[{"windows":["main"],"local":true,"permissions":["empty","p"]}]})";
  };
  // A permission with no commands, and one with known names only, resolve.
  auto fine = Acl::from_json_text(list(R"("hardware_print_receipt","plugin:opener|open_url")"), known);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_TRUE(fine->allows("main", "tillhost://localhost", "plugin:opener|open_url"));
  // A window's pages are its capability's origins, whatever the capability grants.
  auto no_commands = Acl::from_json_text(list(""), known);
  ASSERT_TRUE(no_commands) << no_commands.error();
  EXPECT_TRUE(no_commands->admits_page("main", "tillhost://localhost"));
  EXPECT_FALSE(no_commands->admits_page("main", "http://127.0.0.1:8080")) << "a capability without remote pages";
  struct Case {
    const char* commands;
    const char* unknown;
  } cases[] = {
      {R"("hardware_print_reciept")", "hardware_print_reciept"},
      {R"("get_runtime_status","Get_Runtime_Status")", "Get_Runtime_Status"},
      {R"("get_runtime_status ")", "get_runtime_status "},
      {R"("")", ""},
      {R"("plugin:nope|open_url")", "plugin:nope|open_url"},
      {R"("plugin:opener|open_file")", "plugin:opener|open_file"},
      {R"("open_url")", "open_url"},
  };
  for (const auto& c : cases) {
    auto refused = Acl::from_json_text(list(c.commands), known);
    ASSERT_FALSE(refused.has_value()) << c.commands;
    EXPECT_EQ(refused.error(), fmt::format("permission list: permission p grants unknown command {}; correct the "
                                           "command's name or remove it from the permission's commands",
                                           c.unknown))
        << c.commands;
  }
}

}  // namespace
}  // namespace tillhost::app
