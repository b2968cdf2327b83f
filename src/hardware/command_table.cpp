#include "hardware/commands.h"

namespace tillhost::hardware::commands {
namespace {

// Bodies are named with their namespace: an operation of the same name would also be found
// through the arguments' types.
using Call = CommandCall<Context>;

constexpr CommandEntry<Context> kCommands[] = {
    {"hardware_print_receipt",
     [](const Call& c) -> Answer {
       auto job = print_job_arg(c.args, c.name);
       if (!job) return fail(job.error());
       return commands::print_receipt(*job);
     }},
    {"hardware_open_cash_drawer",
     [](const Call& c) -> Answer {
       auto reason = args::required_text(c.args, c.name, "reason");
       if (!reason) return fail(reason.error());
       return commands::open_cash_drawer(*reason);
     }},
    {"hardware_read_scale_weight", [](const Call&) { return commands::read_scale_weight(); }},
    {"hardware_update_customer_display",
     [](const Call& c) -> Answer {
       auto projection = args::any_value(c.args, c.name, "projection");
       if (!projection) return fail(projection.error());
       return commands::update_customer_display(**projection);
     }},
    {"hardware_test_print",
     [](const Call& c) -> Answer {
       auto role = args::optional_text(c.args, c.name, "role");
       if (!role) return fail(role.error());
       auto width = args::optional_u16(c.args, c.name, "paperWidthMm");
       if (!width) return fail(width.error());
       return commands::test_print(*role, *width);
     }},
    {"hardware_list_printers", [](const Call&) { return commands::list_printers(); }},
    {"hardware_printer_manager_status", [](const Call&) { return commands::printer_manager_status(); }},
    {"hardware_get_runtime_bindings", [](const Call&) { return commands::get_runtime_bindings(); }},
    {"hardware_set_runtime_bindings",
     [](const Call& c) -> Answer {
       auto bindings = runtime_bindings_arg(c.args, c.name);
       if (!bindings) return fail(bindings.error());
       return commands::set_runtime_bindings(std::move(*bindings));
     }},
};

}  // namespace

std::span<const CommandEntry<Context>> table() { return kCommands; }

}  // namespace tillhost::hardware::commands
