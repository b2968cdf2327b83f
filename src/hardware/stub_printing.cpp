// Printing and the drawer are not in this build yet.
#include "hardware/commands.h"

namespace tillhost::hardware {

Answer hardware_print_receipt(const PrintJobPayload&) { return fail(not_available("hardware_print_receipt")); }
Answer hardware_open_cash_drawer(const std::string&) { return fail(not_available("hardware_open_cash_drawer")); }
Answer hardware_test_print(const std::optional<std::string>&, std::optional<std::uint16_t>) {
  return fail(not_available("hardware_test_print"));
}

}  // namespace tillhost::hardware
