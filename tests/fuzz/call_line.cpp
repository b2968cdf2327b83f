// Arbitrary bytes as one call line through the whole call path: parse, permission check,
// argument decoding, dispatch and answer; and the same bytes as the body of a window's call to
// the customer display, which takes any value. Any crash or sanitizer report is a failure. Run
// with inputs far above libFuzzer's default size, so that bodies can nest deeply.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/acl.h"
#include "app/call_path.h"
#include "app/invoke_line.h"
#include "desktop/bridge.h"
#include "hardware/hardware.h"

// The commands reach real devices and stores: keep them away from the user's keyring and from
// any printer, so that fuzzing changes nothing outside the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tillhost-fuzz-bus", 1);
  ::unsetenv("POS_HW_MODE");
  ::unsetenv("POS_PRINTER_HOST");
  ::unsetenv("POS_SCALE_WEIGHT");
  ::setenv("PATH", "/nonexistent", 1);  // no system printer query
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tillhost::app::CallPath path(tillhost::app::Acl::embedded(),
                                      {std::make_shared<tillhost::state::AppState>(), tillhost::state::AppHandle{"/nonexistent"}});
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto answer = tillhost::app::invoke_line(path, line, tillhost::app::kLocalOrigin, "main");
  if (answer.empty()) __builtin_trap();

  tillhost::desktop::BridgeRequest request{"POST", "/hardware_update_customer_display", std::string("http://127.0.0.1:8000"),
                                           [line](std::size_t limit) -> std::optional<std::string> {
                                             if (line.size() > limit) return std::nullopt;
                                             return std::string(line);
                                           },
                                           std::string("text/plain;charset=UTF-8")};  // JSON, as the bridge sends it
  auto reply = tillhost::desktop::answer_bridge(
      request,
      [](std::string_view origin, std::string_view command) {
        return tillhost::app::admit_call(tillhost::app::Acl::embedded(), "main", origin, command);
      },
      [](std::string_view origin, std::string_view command, const tillhost::common::CommandArgs& args) {
        return path.call({"main", origin, command, args});
      });
  if (reply.body.empty()) __builtin_trap();
  // A call may have bound a real printer mode; the next one must not reach the network.
  if (tillhost::hardware::current_hardware_mode() != "simulate") {
    tillhost::hardware::RuntimeBindings simulate;
    simulate.mode = "simulate";
    tillhost::hardware::apply_runtime_bindings(std::move(simulate));
  }
  return 0;
}
