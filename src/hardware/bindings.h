#pragma once
// The terminal's hardware bindings as plain records, their reader and their writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_args.h"
#include "common/json.h"
#include "common/result.h"

namespace tillhost::hardware {

struct DeviceBinding {
  std::optional<std::string> device_id;
  std::optional<std::string> name;
  std::string device_type;
  std::string connection_type;
  std::optional<std::string> connection_target;
  std::optional<std::uint16_t> paper_width_mm;
  std::optional<std::string> driver;
  std::optional<std::string> branch_id;
  std::optional<std::string> assigned_pos;
  std::string role;

  bool operator==(const DeviceBinding&) const = default;
};

struct RuntimeBindings {
  std::string mode;
  std::optional<std::string> pos_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> organization_id;
  std::vector<DeviceBinding> devices;
  std::optional<std::string> last_print_at;
  std::optional<std::string> last_print_job_id;
  std::optional<bool> last_print_ok;
  std::optional<std::string> last_print_message;

  bool operator==(const RuntimeBindings&) const = default;
};

// Readers: an object in the object form, an array in the array form; the reader's message else.
[[nodiscard]] common::Result<RuntimeBindings> read_runtime_bindings(const common::Json& value);
[[nodiscard]] common::Result<DeviceBinding> read_device_binding(const common::Json& value);

// The argument `bindings` of hardware_set_runtime_bindings, or the call's rejection text, which
// names `command`, the name the call came under.
[[nodiscard]] common::Result<RuntimeBindings> runtime_bindings_arg(const common::CommandArgs& args, std::string_view command);

// Compact JSON objects with every key in declaration order, null for none.
common::OrderedJson device_binding_json(const DeviceBinding& device);
common::OrderedJson runtime_bindings_json(const RuntimeBindings& bindings);
std::string serialize_device_binding(const DeviceBinding& device);
std::string serialize_runtime_bindings(const RuntimeBindings& bindings);

}  // namespace tillhost::hardware
