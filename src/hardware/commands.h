#pragma once
// The hardware's page commands: their table (names, decoders and bodies) and the bodies, which
// the table's entries call once they have decoded the arguments. Hardware failures travel inside
// the HardwareResult (ok false); a rejection is only for bodies that cannot answer at all. They
// live in their own namespace because the operations they wrap share their names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/answer.h"
#include "common/command_table.h"
#include "hardware/bindings.h"
#include "hardware/print_job.h"

namespace tillhost::hardware::commands {

// The hardware's bodies need nothing of the running application.
struct Context {};

// Every hardware command once.
[[nodiscard]] std::span<const common::CommandEntry<Context>> table();

[[nodiscard]] common::Answer print_receipt(const PrintJobPayload& job);
[[nodiscard]] common::Answer open_cash_drawer(const std::string& reason);
[[nodiscard]] common::Answer read_scale_weight();
[[nodiscard]] common::Answer update_customer_display(const common::Json& projection);
[[nodiscard]] common::Answer test_print(const std::optional<std::string>& role, std::optional<std::uint16_t> paper_width_mm);
[[nodiscard]] common::Answer list_printers();
[[nodiscard]] common::Answer printer_manager_status();
[[nodiscard]] common::Answer get_runtime_bindings();
[[nodiscard]] common::Answer set_runtime_bindings(RuntimeBindings bindings);

}  // namespace tillhost::hardware::commands
