// The process-wide bindings store, the hardware mode and HardwareResult.
//
// The store lives in memory only and starts empty at every start of the program. Every accessor
// takes the lock for its own short work and hands out deep copies, so no caller ever holds the
// lock across network or process I/O. A poisoned lock is never cleared: readers then answer the
// empty record and writers change nothing.
#include "hardware/hardware.h"

#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "common/time.h"

namespace tillhost::hardware {
namespace {

constexpr std::string_view kReceiptPrinter = "receipt_printer";
constexpr std::string_view kKitchenPrinter = "kitchen_printer";
constexpr std::string_view kLabelPrinter = "label_printer";
constexpr std::string_view kCashDrawer = "cash_drawer";
constexpr std::uint16_t kDefaultPaperWidthMm = 80;

// The first device for which `match` holds, front to back.
template <class Match>
const DeviceBinding* find_device(const RuntimeBindings& bindings, Match&& match) {
  for (const auto& device : bindings.devices) {
    if (match(device)) return &device;
  }
  return nullptr;
}

const DeviceBinding* with_role(const RuntimeBindings& b, std::string_view role) {
  return find_device(b, [role](const DeviceBinding& d) { return d.role == role; });
}

const DeviceBinding* with_type(const RuntimeBindings& b, std::string_view type) {
  return find_device(b, [type](const DeviceBinding& d) { return d.device_type == type; });
}

// The binding that serves a role for its host: each search stops at its first match, and the
// first search that finds one decides.
const DeviceBinding* host_binding(const RuntimeBindings& b, std::string_view role) {
  if (role == kKitchenPrinter || role == kLabelPrinter) return with_role(b, role);
  if (role == kCashDrawer) {
    if (auto* d = with_role(b, kCashDrawer)) return d;
    if (auto* d = with_type(b, kCashDrawer)) return d;
    if (auto* d = with_role(b, kReceiptPrinter)) return d;
    return with_type(b, kReceiptPrinter);
  }
  if (auto* d = with_role(b, role)) return d;
  if (auto* d = with_role(b, kReceiptPrinter)) return d;
  return with_type(b, kReceiptPrinter);
}

}  // namespace

common::Mutex<RuntimeBindings>& hardware_bindings() {
  static common::Mutex<RuntimeBindings> store(init_hardware_bindings());
  return store;
}

RuntimeBindings init_hardware_bindings() { return RuntimeBindings{}; }

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!common::text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// --- HardwareResult -------------------------------------------------------------------------

HardwareResult hardware_failure(std::string message) {
  HardwareResult r;
  r.ok = false;
  r.message = std::move(message);
  return r;
}

HardwareResult hardware_failure_from_str(std::string_view message) { return hardware_failure(std::string(message)); }

HardwareResult hardware_success() {
  HardwareResult r;
  r.ok = true;
  return r;
}

common::OrderedJson hardware_result_json(const HardwareResult& result) {
  common::OrderedJson j = common::OrderedJson::object();
  j["ok"] = result.ok;
  j["mode"] = result.mode;
  if (result.message) j["message"] = *result.message;
  if (result.weight) {
    // JSON has no infinity or not-a-number; such a reading travels as null.
    j["weight"] = std::isfinite(*result.weight) ? common::OrderedJson(*result.weight) : common::OrderedJson(nullptr);
  }
  if (result.unit) j["unit"] = *result.unit;
  return j;
}

std::string serialize_hardware_result(const HardwareResult& result) {
  return common::json_text::dump(hardware_result_json(result));
}

// --- the store --------------------------------------------------------------------------------

RuntimeBindings current_runtime_bindings() {
  auto guard = hardware_bindings().lock();
  if (guard.poisoned()) return init_hardware_bindings();
  return *guard;
}

void apply_runtime_bindings(RuntimeBindings bindings) {
  auto guard = hardware_bindings().lock();
  if (guard.poisoned()) return;
  *guard = std::move(bindings);
  if (common::text::is_blank(guard->mode)) guard->mode = default_hardware_mode();
}

std::string default_hardware_mode() {
  auto value = env_text("POS_HW_MODE");
  if (!value) return "simulate";
  return common::text::to_lower(common::text::trim(*value));
}

std::string current_hardware_mode() {
  auto mode = common::text::trim(current_runtime_bindings().mode);
  if (!mode.empty()) return common::text::to_lower(mode);
  return default_hardware_mode();
}

std::map<std::string, std::string> bindings_summary() {
  auto bindings = current_runtime_bindings();
  std::map<std::string, std::string> summary;
  summary["mode"] = current_hardware_mode();
  summary["device_count"] = std::to_string(bindings.devices.size());
  if (bindings.pos_id) summary["pos_id"] = *bindings.pos_id;
  if (bindings.branch_id) summary["branch_id"] = *bindings.branch_id;
  return summary;
}

std::string bindings_summary_text(const std::map<std::string, std::string>& summary) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : summary) {
    if (!first) out += ", ";
    first = false;
    out += common::text::debug_quoted(key);
    out += ": ";
    out += common::text::debug_quoted(value);
  }
  out += "}";
  return out;
}

void record_last_print(const std::string& job_id, bool ok, std::string message) {
  auto guard = hardware_bindings().lock();
  if (guard.poisoned()) return;
  guard->last_print_at = common::rfc3339_now();
  guard->last_print_job_id = job_id;
  guard->last_print_ok = ok;
  guard->last_print_message = std::move(message);
}

std::optional<std::string> resolve_device_host(std::string_view role) {
  auto bindings = current_runtime_bindings();
  if (const DeviceBinding* device = host_binding(bindings, role)) {
    // A chosen binding without a usable target ends the search: later bindings are not tried.
    if (device->connection_target) {
      auto target = common::text::trim(*device->connection_target);
      if (!target.empty()) return target;
    }
  }
  auto host = env_text("POS_PRINTER_HOST");
  if (host && !common::text::is_blank(*host)) return host;
  return std::nullopt;
}

std::uint16_t resolve_paper_width(std::string_view role) {
  auto bindings = current_runtime_bindings();
  const DeviceBinding* device = with_role(bindings, role);
  if (device == nullptr) device = with_role(bindings, kReceiptPrinter);
  if (device == nullptr) device = with_type(bindings, kReceiptPrinter);
  if (device != nullptr && device->paper_width_mm) return *device->paper_width_mm;
  return kDefaultPaperWidthMm;
}

}  // namespace tillhost::hardware
