// What a page sees when a command's arguments are missing, of the wrong kind or out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "app/invoke_handler.h"
#include "common/json.h"

namespace tillhost::app {
namespace {

class Dispatcher : public ::testing::Test {
 protected:
  InvokeContext context{std::make_shared<state::AppState>(), state::AppHandle{"/nonexistent"}};

  common::Answer call(std::string_view command, const char* args_json) {
    auto handled = invoke_handler(command, common::CommandArgs::object(common::Json::parse(args_json)), context);
    EXPECT_TRUE(handled.has_value()) << command;
    return handled ? std::move(*handled) : common::fail("not handled");
  }
};

TEST_F(Dispatcher, InvalidArgumentTexts) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  } cases[] = {
      {"store_central_url", "{}",
       "invalid args `url` for command `store_central_url`: command store_central_url missing required key url"},
      {"store_central_url", R"({"url":null})",
       "invalid args `url` for command `store_central_url`: invalid type: null, expected a string"},
      {"store_central_url", R"({"URL":"http://x"})",
       "invalid args `url` for command `store_central_url`: command store_central_url missing required key url"},
      {"store_device_credential", R"({"credential":"c"})",
       "invalid args `deviceId` for command `store_device_credential`: command store_device_credential missing "
       "required key deviceId"},
      {"store_device_credential", R"({"deviceId":"d"})",
       "invalid args `credential` for command `store_device_credential`: command store_device_credential missing "
       "required key credential"},
      {"store_device_credential", R"({"deviceId":7,"credential":"c"})",
       "invalid args `deviceId` for command `store_device_credential`: invalid type: integer `7`, expected a string"},
      {"hardware_test_print", R"({"paperWidthMm":70000})",
       "invalid args `paperWidthMm` for command `hardware_test_print`: invalid value: integer `70000`, expected u16"},
      {"hardware_test_print", R"({"paperWidthMm":-1})",
       "invalid args `paperWidthMm` for command `hardware_test_print`: invalid value: integer `-1`, expected u16"},
      {"hardware_test_print", R"({"paperWidthMm":80.0})",
       "invalid args `paperWidthMm` for command `hardware_test_print`: invalid type: floating point `80.0`, expected "
       "u16"},
      {"hardware_test_print", R"({"paperWidthMm":"80"})",
       "invalid args `paperWidthMm` for command `hardware_test_print`: invalid type: string \"80\", expected u16"},
      // role is decoded first, so a bad width behind a bad role is never looked at.
      {"hardware_test_print", R"({"role":5,"paperWidthMm":70000})",
       "invalid args `role` for command `hardware_test_print`: invalid type: integer `5`, expected a string"},
      {"hardware_update_customer_display", "{}",
       "invalid args `projection` for command `hardware_update_customer_display`: command "
       "hardware_update_customer_display missing required key projection"},
      {"hardware_open_cash_drawer", R"({"reason":false})",
       "invalid args `reason` for command `hardware_open_cash_drawer`: invalid type: boolean `false`, expected a "
       "string"},
      {"hardware_print_receipt", "{}",
       "invalid args `job` for command `hardware_print_receipt`: command hardware_print_receipt missing required key "
       "job"},
      {"hardware_print_receipt", R"({"job":{"id":"1","document_type":"r","body_text":"b"}})",
       "invalid args `job` for command `hardware_print_receipt`: missing field `title`"},
      {"hardware_print_receipt", R"({"job":null})",
       "invalid args `job` for command `hardware_print_receipt`: invalid type: null, expected struct PrintJobPayload"},
      {"hardware_set_runtime_bindings", R"({"bindings":[]})",
       "invalid args `bindings` for command `hardware_set_runtime_bindings`: invalid length 0, expected struct "
       "RuntimeBindings with 9 elements"},
      {"hardware_set_runtime_bindings", "[]",
       "invalid args `bindings` for command `hardware_set_runtime_bindings`: command hardware_set_runtime_bindings "
       "missing required key bindings"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.text) << c.command << " " << c.args;
  }
}

TEST_F(Dispatcher, BytesPayloadIsRefusedAtTheFirstPageArgument) {
  auto answer = invoke_handler("store_device_credential", common::CommandArgs::bytes(), context);
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error(),
            "invalid args `deviceId` for command `store_device_credential`: command store_device_credential expected a "
            "value for key deviceId but the IPC call used a bytes payload");
  auto optional_first = invoke_handler("hardware_test_print", common::CommandArgs::bytes(), context);
  ASSERT_TRUE(optional_first && !optional_first->has_value());
  EXPECT_EQ(optional_first->error(),
            "invalid args `role` for command `hardware_test_print`: command hardware_test_print expected a value for "
            "key role but the IPC call used a bytes payload");
  // A command without page arguments does not look at the payload.
  auto status = invoke_handler("get_runtime_status", common::CommandArgs::bytes(), context);
  ASSERT_TRUE(status && status->has_value());
}

TEST_F(Dispatcher, NamesMatchWholeAndCaseSensitively) {
  for (const char* name : {"Get_runtime_status", "get_runtime_status ", "get_runtime", "", "plugin:opener|open_url"}) {
    EXPECT_FALSE(invoke_handler(name, common::CommandArgs{}, context).has_value()) << name;
  }
  // Every command of the table is handled. Commands with page arguments are called with none, so
  // their bodies do not run; of the others only those without side effects are called.
  const char* with_arguments[] = {"store_central_url", "store_device_credential", "hardware_print_receipt",
                                  "hardware_open_cash_drawer", "hardware_update_customer_display",
                                  "hardware_set_runtime_bindings"};
  for (const char* name : with_arguments) {
    auto answer = invoke_handler(name, common::CommandArgs{}, context);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_NE(answer->error().find("missing required key"), std::string::npos) << name;
  }
  for (const char* name : {"get_runtime_status", "hardware_get_runtime_bindings"}) {
    EXPECT_TRUE(invoke_handler(name, common::CommandArgs{}, context).has_value()) << name;
  }
}

TEST(CommandTable, NamesTheSixteenPageCommandsOnceEach) {
  std::vector<std::string_view> names = command_names();
  std::sort(names.begin(), names.end());
  const std::vector<std::string_view> expected = {
      "check_update_safety", "clear_device_credential", "get_runtime_status", "hardware_get_runtime_bindings",
      "hardware_list_printers", "hardware_open_cash_drawer", "hardware_print_receipt",
      "hardware_printer_manager_status", "hardware_read_scale_weight", "hardware_set_runtime_bindings",
      "hardware_test_print", "hardware_update_customer_display", "load_device_credential", "retry_runtime",
      "store_central_url", "store_device_credential"};
  EXPECT_EQ(names, expected);
}

TEST_F(Dispatcher, RuntimeStatusAnswersTheSharedStateWithEveryKey) {
  EXPECT_EQ(common::json_text::dump(*call("get_runtime_status", R"({"extra":1})")),
            R"({"phase":"idle","detail":"","laravel_base_url":null,"postgres_port":null,"laravel_port":null,)"
            R"("local_runtime_healthy":false})");
  set_runtime_phase(context.state->status, state::RuntimePhase::migrating, "");
  EXPECT_EQ((*call("get_runtime_status", "{}"))["phase"], "migrating");
  set_runtime_ready(context.state->status, "http://127.0.0.1:18080", 15432, 18080);
  EXPECT_EQ(common::json_text::dump(*call("get_runtime_status", "{}")),
            R"({"phase":"ready","detail":"","laravel_base_url":"http://127.0.0.1:18080","postgres_port":15432,)"
            R"("laravel_port":18080,"local_runtime_healthy":true})");
}

}  // namespace
}  // namespace tillhost::app
