// The scale, the display and the printer list are not in this build yet.
#include "hardware/commands.h"

namespace tillhost::hardware {

Answer hardware_read_scale_weight() { return fail(not_available("hardware_read_scale_weight")); }
Answer hardware_update_customer_display(const Json&) { return fail(not_available("hardware_update_customer_display")); }
Answer hardware_list_printers() { return fail(not_available("hardware_list_printers")); }
Answer hardware_printer_manager_status() { return fail(not_available("hardware_printer_manager_status")); }

}  // namespace tillhost::hardware
