// The two bindings commands: replace the stored record, and answer it back.
#include "hardware/commands.h"
#include "hardware/hardware.h"

namespace tillhost::hardware {

common::Answer commands::set_runtime_bindings(RuntimeBindings bindings) {
  apply_runtime_bindings(std::move(bindings));
  // Answered ok even when a poisoned lock kept the record from being stored: the page then sees
  // the summary of the empty record.
  auto result = hardware_success();
  result.message = "bindings_applied:" + bindings_summary_text(bindings_summary());
  return hardware_result_json(result);
}

common::Answer commands::get_runtime_bindings() { return runtime_bindings_json(current_runtime_bindings()); }

}  // namespace tillhost::hardware
