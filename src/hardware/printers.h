#pragma once
// The printer list (bound printers, the system's printers, POS_PRINTER_HOST) and the
// printer-manager status.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "hardware/bindings.h"

namespace tillhost::hardware {

struct PrinterEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> connection;
  bool is_default = false;
  std::optional<std::string> role;
  std::string source;

  bool operator==(const PrinterEntry&) const = default;
};

struct PrinterManagerStatus {
  std::string mode;
  std::vector<PrinterEntry> printers;
  RuntimeBindings bindings;
  std::string driver = "escpos_tcp_or_simulate";
  std::optional<std::string> connection;
  std::optional<std::string> last_print_at;
  std::optional<std::string> last_print_job_id;
  std::optional<bool> last_print_ok;
  std::optional<std::string> last_print_message;
  std::optional<std::string> assigned_branch;
  std::optional<std::string> assigned_pos;
  bool real_device_tested = false;

  bool operator==(const PrinterManagerStatus&) const = default;
};

// Compact objects with every key in declaration order, null for none.
common::OrderedJson printer_entry_json(const PrinterEntry& entry);
common::OrderedJson printer_manager_status_json(const PrinterManagerStatus& status);

// One line of the system query to its entry: the name trimmed; none for a blank line.
std::optional<PrinterEntry> printer_entry_from_line(std::string_view line, bool is_first);

// The system printers from the query's standard output: decoded as UTF-8 (invalid sequences
// become U+FFFD), one name a line; only the first entry is the default.
std::vector<PrinterEntry> system_printer_entries(std::string_view query_output);

// The whole list, built afresh from its three sources in order.
std::vector<PrinterEntry> list_printers();

PrinterManagerStatus printer_manager_status();

}  // namespace tillhost::hardware
