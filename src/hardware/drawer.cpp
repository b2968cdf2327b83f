#include "hardware/drawer.h"

#include <fmt/format.h>

#include "common/log.h"
#include "hardware/commands.h"
#include "hardware/escpos.h"
#include "hardware/printer.h"
#include "hardware/tcp.h"

namespace tillhost::hardware {
namespace {

constexpr std::string_view kSimulatedFailure = "Simulated cash drawer failure.";
constexpr std::string_view kNoHost = "Cash drawer requires a bound receipt_printer/cash_drawer host (or POS_PRINTER_HOST).";
constexpr std::string_view kNoAddress = "Cannot resolve drawer/printer host.";

}  // namespace

HardwareResult drawer_open(const std::string& reason) {
  const auto host = resolve_device_host(kCashDrawerRole);
  if (!host) return hardware_failure_from_str(kNoHost);

  auto addresses = tcp::resolve(printer_address(*host));
  if (!addresses) return hardware_failure(fmt::format("Drawer address error: {}", addresses.error()));
  if (addresses->empty()) return hardware_failure_from_str(kNoAddress);

  auto connection = tcp::Connection::open(addresses->front(), kPrinterConnectTimeout);
  if (!connection) return hardware_failure(fmt::format("Drawer connect failed: {}", connection.error()));

  // The pulse alone: no initialise, no header, so nothing else on the printer changes.
  EscPosBuffer pulse;
  pulse.drawer_pulse();
  auto written = connection->write_all(pulse.bytes());
  // The five bytes never stall a send, so the kick sets no send limit; the wait for the printer's
  // acknowledgement is bounded like a receipt's all the same.
  if (written) written = connection->finish(kPrinterSendTimeout);
  connection->close();
  if (!written) return hardware_failure(fmt::format("Drawer pulse failed: {}", written.error()));

  common::log::get(common::log::kDrawer).info("hardware.drawer_escpos ok reason={}", reason);
  return hardware_success();
}

HardwareResult open_cash_drawer(const std::string& reason) {
  common::log::get(common::log::kHardware).info("hardware.drawer_open_requested reason={}", reason);
  const std::string mode = current_hardware_mode();
  if (mode == "fail_drawer") return hardware_failure_from_str(kSimulatedFailure);
  if (mode == "escpos_tcp") return drawer_open(reason);
  common::log::get(common::log::kDrawer).info("hardware.drawer_simulate ok reason={}", reason);
  return hardware_success();
}

common::Answer commands::open_cash_drawer(const std::string& reason) {
  return hardware_result_json(hardware::open_cash_drawer(reason));
}

}  // namespace tillhost::hardware
