#pragma once
// Bodies of the hardware commands, called by the dispatcher after it decoded their arguments.
// Hardware failures travel inside the HardwareResult (ok false); a rejection is only for
// bodies that cannot answer at all.

#include <cstdint>
#include <optional>
#include <string>

#include "common/answer.h"
#include "hardware/bindings.h"
#include "hardware/print_job.h"

namespace tillhost::hardware {

Answer hardware_print_receipt(const PrintJobPayload& job);
Answer hardware_open_cash_drawer(const std::string& reason);
Answer hardware_read_scale_weight();
Answer hardware_update_customer_display(const Json& projection);
Answer hardware_test_print(const std::optional<std::string>& role, std::optional<std::uint16_t> paper_width_mm);
Answer hardware_list_printers();
Answer hardware_printer_manager_status();
Answer hardware_get_runtime_bindings();
Answer hardware_set_runtime_bindings(RuntimeBindings bindings);

}  // namespace tillhost::hardware
