#include "hardware/printer.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "hardware/commands.h"
#include "hardware/escpos.h"
#include "hardware/receipt.h"
#include "hardware/tcp.h"

namespace tillhost::hardware {
namespace {

constexpr std::string_view kSimulatedFailure = "Simulated printer failure.";
constexpr std::string_view kNoHostAnswer =
    "No printer host configured. Bind a receipt_printer in Hardware Center or set POS_PRINTER_HOST.";
constexpr std::string_view kNoHostRecord = "No printer host in runtime binding or POS_PRINTER_HOST.";

// Records a failed print and answers it with the same text.
HardwareResult failed(const PrintJobPayload& job, std::string message) {
  record_last_print(job.id, false, message);
  return hardware_failure(std::move(message));
}

}  // namespace

std::string printer_address(std::string_view host) {
  std::string address(host);
  if (address.find(':') == std::string::npos) address += kDefaultPrinterPort;
  return address;
}

HardwareResult print_simulate(const PrintJobPayload& job) {
  common::log::get(common::log::kPrinter)
      .info("hardware.print_simulate ok job_id={} title={} role={}", job.id, job.title,
            job.role ? std::string_view(*job.role) : kReceiptPrinterRole);
  record_last_print(job.id, true, "simulate");
  return hardware_success();
}

HardwareResult print_escpos_tcp(const PrintJobPayload& job) {
  const std::string role = job.role ? *job.role : std::string(kReceiptPrinterRole);

  std::optional<std::string> host;
  if (job.connection_target) {
    std::string target = common::text::trim(*job.connection_target);
    if (!target.empty()) host = std::move(target);
  }
  if (!host) host = resolve_device_host(role);
  if (!host) {
    record_last_print(job.id, false, std::string(kNoHostRecord));
    return hardware_failure_from_str(kNoHostAnswer);
  }

  const std::string address = printer_address(*host);
  auto addresses = tcp::resolve(address);
  if (!addresses) return failed(job, fmt::format("Invalid printer address {}: {}", address, addresses.error()));
  if (addresses->empty()) return failed(job, fmt::format("Cannot resolve printer: {}", address));

  // Only the first address is tried: a refusal there is the answer.
  auto connection = tcp::Connection::open(addresses->front(), kPrinterConnectTimeout);
  if (!connection) return failed(job, fmt::format("Printer connect failed: {}", connection.error()));
  // Each send's own limit, as the system keeps it; a failure to set it changes nothing, since the
  // job's limit below does not rest on it.
  (void)connection->set_send_timeout(kPrinterSendTimeout);

  const std::uint16_t width = job.paper_width_mm ? *job.paper_width_mm : resolve_paper_width(role);
  const auto stream = build_receipt_stream(job, width);
  // The send limit runs from the printer's last acknowledgement, across the sends of a job of any
  // size and the wait that ends it, so a printer that stops reading fails the job once.
  auto written = connection->write_all(stream, kPrinterSendTimeout);
  // Success means the printer has acknowledged every byte, not only that they were handed to the
  // system.
  if (written) written = connection->finish(kPrinterSendTimeout);
  connection->close();
  if (!written) return failed(job, fmt::format("Printer write failed: {}", written.error()));

  record_last_print(job.id, true, "escpos_tcp:" + address);
  return hardware_success();
}

HardwareResult print_receipt(const PrintJobPayload& job) {
  common::log::get(common::log::kHardware)
      .info("hardware.print_requested job_id={} document_type={} sale_id={} role={}", job.id, job.document_type,
            common::text::debug_option(job.sale_id), common::text::debug_option(job.role));
  const std::string mode = current_hardware_mode();
  if (mode == "fail_print") return failed(job, std::string(kSimulatedFailure));
  if (mode == "escpos_tcp") return print_escpos_tcp(job);
  return print_simulate(job);
}

PrintJobPayload test_print_job(const std::optional<std::string>& role, std::optional<std::uint16_t> paper_width_mm) {
  PrintJobPayload job;
  job.id = fmt::format("test-{}", common::unix_millis_now());
  job.document_type = "hardware_test";
  job.title = "Tavik POS Test";
  job.body_text = "Printer manager test page";
  job.role = role ? *role : std::string(kReceiptPrinterRole);
  job.paper_width_mm = paper_width_mm;
  job.qr_payload = std::string(escpos::kTestUrl);
  job.barcode = std::string(escpos::kTestBarcode);
  job.cut = true;
  job.open_drawer = false;
  job.test_page = true;
  return job;
}

common::Answer commands::print_receipt(const PrintJobPayload& job) { return hardware_result_json(hardware::print_receipt(job)); }

common::Answer commands::test_print(const std::optional<std::string>& role, std::optional<std::uint16_t> paper_width_mm) {
  return commands::print_receipt(test_print_job(role, paper_width_mm));
}

}  // namespace tillhost::hardware
