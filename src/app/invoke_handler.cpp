#include "app/invoke_handler.h"

#include "hardware/commands.h"
#include "supervisor/commands.h"

namespace tillhost::app {
namespace {

namespace hw = hardware::commands;
namespace sv = supervisor::commands;

constexpr Command kCommands[] = {
    {"get_runtime_status", [](const CommandCall& c) -> Answer { return to_json(get_runtime_status(*c.context.state)); }},
    {"retry_runtime", [](const CommandCall& c) { return sv::retry_runtime(c.context.app, c.context.state); }},
    {"store_central_url",
     [](const CommandCall& c) -> Answer {
       auto url = args::required_text(c.args, c.name, "url");
       if (!url) return fail(url.error());
       return sv::store_central_url(*url);
     }},
    {"load_device_credential", [](const CommandCall&) { return sv::load_device_credential(); }},
    {"store_device_credential",
     [](const CommandCall& c) -> Answer {
       auto device_id = args::required_text(c.args, c.name, "deviceId");
       if (!device_id) return fail(device_id.error());
       auto credential = args::required_text(c.args, c.name, "credential");
       if (!credential) return fail(credential.error());
       return sv::store_device_credential(*device_id, *credential);
     }},
    {"clear_device_credential", [](const CommandCall&) { return sv::clear_device_credential(); }},
    {"check_update_safety", [](const CommandCall& c) { return sv::check_update_safety(*c.context.state); }},
    {"hardware_print_receipt",
     [](const CommandCall& c) -> Answer {
       auto job = hardware::print_job_arg(c.args, c.name);
       if (!job) return fail(job.error());
       return hw::print_receipt(*job);
     }},
    {"hardware_open_cash_drawer",
     [](const CommandCall& c) -> Answer {
       auto reason = args::required_text(c.args, c.name, "reason");
       if (!reason) return fail(reason.error());
       return hw::open_cash_drawer(*reason);
     }},
    {"hardware_read_scale_weight", [](const CommandCall&) { return hw::read_scale_weight(); }},
    {"hardware_update_customer_display",
     [](const CommandCall& c) -> Answer {
       auto projection = args::any_value(c.args, c.name, "projection");
       if (!projection) return fail(projection.error());
       return hw::update_customer_display(**projection);
     }},
    {"hardware_test_print",
     [](const CommandCall& c) -> Answer {
       auto role = args::optional_text(c.args, c.name, "role");
       if (!role) return fail(role.error());
       auto width = args::optional_u16(c.args, c.name, "paperWidthMm");
       if (!width) return fail(width.error());
       return hw::test_print(*role, *width);
     }},
    {"hardware_list_printers", [](const CommandCall&) { return hw::list_printers(); }},
    {"hardware_printer_manager_status", [](const CommandCall&) { return hw::printer_manager_status(); }},
    {"hardware_get_runtime_bindings", [](const CommandCall&) { return hw::get_runtime_bindings(); }},
    {"hardware_set_runtime_bindings",
     [](const CommandCall& c) -> Answer {
       auto bindings = hardware::runtime_bindings_arg(c.args, c.name);
       if (!bindings) return fail(bindings.error());
       return hw::set_runtime_bindings(std::move(*bindings));
     }},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

std::optional<Answer> invoke_handler(std::string_view command, const CommandArgs& a, InvokeContext& context) {
  for (const Command& entry : kCommands) {
    if (entry.name == command) return entry.run(CommandCall{entry.name, a, context});
  }
  return std::nullopt;
}

}  // namespace tillhost::app
