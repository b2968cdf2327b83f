#pragma once
// Receipt and test printing: simulated, refused as a simulated failure, or sent as ESC/POS over
// raw TCP to the printer that the job or the bindings name.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hardware/hardware.h"
#include "hardware/print_job.h"

namespace tillhost::hardware {

inline constexpr std::chrono::milliseconds kPrinterConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kPrinterSendTimeout{5000};
inline constexpr std::string_view kDefaultPrinterPort = ":9100";
inline constexpr std::string_view kReceiptPrinterRole = "receipt_printer";

// A host with a colon anywhere is taken as the whole address; any other gets ":9100".
std::string printer_address(std::string_view host);

// The print request: log line, mode switch, the print, its record, the answer.
HardwareResult print_receipt(const PrintJobPayload& job);
HardwareResult print_simulate(const PrintJobPayload& job);
HardwareResult print_escpos_tcp(const PrintJobPayload& job);

// The job of a test print: the test page for the role's printer, with an id made of "test-"
// and the current time in milliseconds.
PrintJobPayload test_print_job(const std::optional<std::string>& role, std::optional<std::uint16_t> paper_width_mm);

}  // namespace tillhost::hardware
