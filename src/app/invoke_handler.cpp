#include "app/invoke_handler.h"

#include "hardware/commands.h"
#include "supervisor/commands.h"

namespace tillhost::app {
namespace {

Answer get_runtime_status_command(InvokeContext& context) { return to_json(get_runtime_status(*context.state)); }

Answer retry_runtime_command(InvokeContext& context) { return supervisor::commands::retry_runtime(context.app, context.state); }

Answer store_central_url_command(const CommandArgs& a) {
  auto url = args::required_text(a, "store_central_url", "url");
  if (!url) return fail(url.error());
  return supervisor::commands::store_central_url(*url);
}

Answer store_device_credential_command(const CommandArgs& a) {
  auto device_id = args::required_text(a, "store_device_credential", "deviceId");
  if (!device_id) return fail(device_id.error());
  auto credential = args::required_text(a, "store_device_credential", "credential");
  if (!credential) return fail(credential.error());
  return supervisor::commands::store_device_credential(*device_id, *credential);
}

Answer print_receipt_command(const CommandArgs& a) {
  auto job = hardware::print_job_arg(a);
  if (!job) return fail(job.error());
  return hardware::hardware_print_receipt(*job);
}

Answer open_cash_drawer_command(const CommandArgs& a) {
  auto reason = args::required_text(a, "hardware_open_cash_drawer", "reason");
  if (!reason) return fail(reason.error());
  return hardware::hardware_open_cash_drawer(*reason);
}

Answer update_customer_display_command(const CommandArgs& a) {
  auto projection = args::any_value(a, "hardware_update_customer_display", "projection");
  if (!projection) return fail(projection.error());
  return hardware::hardware_update_customer_display(**projection);
}

Answer test_print_command(const CommandArgs& a) {
  auto role = args::optional_text(a, "hardware_test_print", "role");
  if (!role) return fail(role.error());
  auto width = args::optional_u16(a, "hardware_test_print", "paperWidthMm");
  if (!width) return fail(width.error());
  return hardware::hardware_test_print(*role, *width);
}

Answer set_runtime_bindings_command(const CommandArgs& a) {
  auto bindings = hardware::runtime_bindings_arg(a);
  if (!bindings) return fail(bindings.error());
  return hardware::hardware_set_runtime_bindings(std::move(*bindings));
}

}  // namespace

std::optional<Answer> invoke_handler(std::string_view command, const CommandArgs& a, InvokeContext& context) {
  if (command == "get_runtime_status") return get_runtime_status_command(context);
  if (command == "retry_runtime") return retry_runtime_command(context);
  if (command == "store_central_url") return store_central_url_command(a);
  if (command == "load_device_credential") return supervisor::commands::load_device_credential();
  if (command == "store_device_credential") return store_device_credential_command(a);
  if (command == "clear_device_credential") return supervisor::commands::clear_device_credential();
  if (command == "check_update_safety") return supervisor::commands::check_update_safety(*context.state);
  if (command == "hardware_print_receipt") return print_receipt_command(a);
  if (command == "hardware_open_cash_drawer") return open_cash_drawer_command(a);
  if (command == "hardware_read_scale_weight") return hardware::hardware_read_scale_weight();
  if (command == "hardware_update_customer_display") return update_customer_display_command(a);
  if (command == "hardware_test_print") return test_print_command(a);
  if (command == "hardware_list_printers") return hardware::hardware_list_printers();
  if (command == "hardware_printer_manager_status") return hardware::hardware_printer_manager_status();
  if (command == "hardware_get_runtime_bindings") return hardware::hardware_get_runtime_bindings();
  if (command == "hardware_set_runtime_bindings") return set_runtime_bindings_command(a);
  return std::nullopt;
}

}  // namespace tillhost::app
