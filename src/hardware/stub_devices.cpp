// The scale, the display, the printer list and the bindings store are not in this build yet.
#include "hardware/commands.h"

namespace tillhost::hardware {

Answer hardware_read_scale_weight() { return fail(not_available("hardware_read_scale_weight")); }
Answer hardware_update_customer_display(const Json&) { return fail(not_available("hardware_update_customer_display")); }
Answer hardware_list_printers() { return fail(not_available("hardware_list_printers")); }
Answer hardware_printer_manager_status() { return fail(not_available("hardware_printer_manager_status")); }
Answer hardware_get_runtime_bindings() { return fail(not_available("hardware_get_runtime_bindings")); }
Answer hardware_set_runtime_bindings(RuntimeBindings) { return fail(not_available("hardware_set_runtime_bindings")); }

}  // namespace tillhost::hardware
