#pragma once
// The process-wide hardware bindings store, the hardware mode, and HardwareResult.
// Every accessor takes the store's lock only for its own short work and hands out copies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/mutex.h"
#include "hardware/bindings.h"

namespace tillhost::hardware {

struct HardwareResult {
  bool ok = false;
  std::string mode = "native";
  std::optional<std::string> message;
  std::optional<double> weight;
  std::optional<std::string> unit;

  bool operator==(const HardwareResult&) const = default;
};

HardwareResult hardware_failure(std::string message);
HardwareResult hardware_failure_from_str(std::string_view message);
HardwareResult hardware_success();

// Compact JSON: ok, mode, then message, weight, unit when present; a weight that is not finite
// is written as null.
common::OrderedJson hardware_result_json(const HardwareResult& result);
std::string serialize_hardware_result(const HardwareResult& result);

// HARDWARE_BINDINGS: the one store, made with the empty record on first use. Commands go through
// the accessors below; the lock itself is reachable so that a holder's failure (which poisons
// it for good) can be reproduced.
common::Mutex<RuntimeBindings>& hardware_bindings();
RuntimeBindings init_hardware_bindings();

// An environment variable read afresh; unset or not valid UTF-8 gives none.
std::optional<std::string> env_text(const char* name);

RuntimeBindings current_runtime_bindings();
void apply_runtime_bindings(RuntimeBindings bindings);
std::string default_hardware_mode();
std::string current_hardware_mode();
std::map<std::string, std::string> bindings_summary();
std::string bindings_summary_text(const std::map<std::string, std::string>& summary);
void record_last_print(const std::string& job_id, bool ok, std::string message);
std::optional<std::string> resolve_device_host(std::string_view role);
std::uint16_t resolve_paper_width(std::string_view role);

}  // namespace tillhost::hardware
