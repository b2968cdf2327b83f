/*
 * Maps each hardware page command name to a lambda that decodes its arguments and calls the body.
 * When decoding fails, the call is rejected with the decoder's message and the body never runs.
 * The commands that take no arguments call their bodies directly. The context type is empty, so
 * entries use only the call's name and arguments. table() exposes the array to the shared command
 * dispatch.
 */
#include "hardware/commands.h"

namespace tillhost::hardware::commands {
namespace {

// Bodies are named with their namespace: an operation of the same name would also be found
// through the arguments' types.
using Call = common::CommandCall<Context>;

// Each name appears once. The lambdas carry no captures, which lets the array be constexpr.
constexpr common::CommandEntry<Context> kCommands[] = {
    {"hardware_print_receipt",
     [](const Call& c) -> common::Answer {
       // c.name is passed to every decoder so that its rejection text names the command as it was
       // called.
       auto job = print_job_arg(c.args, c.name);
       if (!job) return common::fail(job.error());
       return commands::print_receipt(*job);
     }},
    {"hardware_open_cash_drawer",
     [](const Call& c) -> common::Answer {
       auto reason = common::args::required_text(c.args, c.name, "reason");
       if (!reason) return common::fail(reason.error());
       return commands::open_cash_drawer(*reason);
     }},
    {"hardware_read_scale_weight", [](const Call&) { return commands::read_scale_weight(); }},
    {"hardware_update_customer_display",
     [](const Call& c) -> common::Answer {
       auto projection = common::args::any_value(c.args, c.name, "projection");
       if (!projection) return common::fail(projection.error());
       // The decoder yields a pointer into the call's arguments, so the body reads the projection
       // where it lies, without a copy.
       return commands::update_customer_display(**projection);
     }},
    {"hardware_test_print",
     [](const Call& c) -> common::Answer {
       auto role = common::args::optional_text(c.args, c.name, "role");
       if (!role) return common::fail(role.error());
       auto width = common::args::optional_u16(c.args, c.name, "paperWidthMm");
       if (!width) return common::fail(width.error());
       // Both arguments may be absent; they then reach the body as empty optionals.
       return commands::test_print(*role, *width);
     }},
    {"hardware_list_printers", [](const Call&) { return commands::list_printers(); }},
    {"hardware_printer_manager_status", [](const Call&) { return commands::printer_manager_status(); }},
    {"hardware_get_runtime_bindings", [](const Call&) { return commands::get_runtime_bindings(); }},
    {"hardware_set_runtime_bindings",
     [](const Call& c) -> common::Answer {
       auto bindings = runtime_bindings_arg(c.args, c.name);
       if (!bindings) return common::fail(bindings.error());
       // The decoded record is moved into the body, which stores it.
       return commands::set_runtime_bindings(std::move(*bindings));
     }},
};

}  // namespace

// The span covers the whole array, so every entry is reachable.
std::span<const common::CommandEntry<Context>> table() { return kCommands; }

}  // namespace tillhost::hardware::commands
