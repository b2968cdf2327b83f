/*
 * Builds the printer-manager view from three sources: printer-like entries in a copy of the
 * runtime bindings, names read from the operating system's printer query, and, only when both give
 * nothing, the POS_PRINTER_HOST variable. list_printers merges these in that order.
 * printer_manager_status adds the mode, the receipt printer's connection and the last-print record
 * from its own copy of the store. The *_json functions turn both results into ordered JSON for the
 * command answers at the end.
 */
#include "hardware/printers.h"

#include <cstdint>

#include "common/text.h"
#include "hardware/commands.h"
#include "hardware/hardware.h"
#include "platform/system_printers.h"

namespace tillhost::hardware {
namespace {

constexpr std::string_view kReceiptPrinter = "receipt_printer";

// A case-sensitive substring test, so roles such as "kitchen_printer" or "label_printer" and any
// type containing "printer" are listed, while a bare "cash_drawer" is not.
bool lists_as_printer(const DeviceBinding& d) {
  return d.device_type.find("printer") != std::string::npos || d.role.find("printer") != std::string::npos;
}

}  // namespace

common::OrderedJson printer_entry_json(const PrinterEntry& e) {
  common::OrderedJson j = common::OrderedJson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["kind"] = e.kind;
  j["connection"] = common::value_or_null(e.connection);
  j["is_default"] = e.is_default;
  j["role"] = common::value_or_null(e.role);
  j["source"] = e.source;
  return j;
}

common::OrderedJson printer_manager_status_json(const PrinterManagerStatus& s) {
  common::OrderedJson printers = common::OrderedJson::array();
  for (const auto& entry : s.printers) printers.push_back(printer_entry_json(entry));
  common::OrderedJson j = common::OrderedJson::object();
  j["mode"] = s.mode;
  j["printers"] = std::move(printers);
  j["bindings"] = runtime_bindings_json(s.bindings);
  j["driver"] = s.driver;
  j["connection"] = common::value_or_null(s.connection);
  j["last_print_at"] = common::value_or_null(s.last_print_at);
  j["last_print_job_id"] = common::value_or_null(s.last_print_job_id);
  j["last_print_ok"] = s.last_print_ok ? common::OrderedJson(*s.last_print_ok) : common::OrderedJson(nullptr);
  j["last_print_message"] = common::value_or_null(s.last_print_message);
  j["assigned_branch"] = common::value_or_null(s.assigned_branch);
  j["assigned_pos"] = common::value_or_null(s.assigned_pos);
  j["real_device_tested"] = s.real_device_tested;
  return j;
}

// The caller decides the default: system_printer_entries passes true only while no entry has been
// kept yet.
std::optional<PrinterEntry> printer_entry_from_line(std::string_view line, bool is_first) {
  std::string name = common::text::trim(line);  // also takes the CR of a CRLF line end
  if (name.empty()) return std::nullopt;
  PrinterEntry entry;
  entry.id = "os:" + name;
  entry.name = std::move(name);
  entry.kind = "system_printer";
  entry.is_default = is_first;
  entry.source = "os_spooler";
  return entry;
}

// Blank lines are dropped before the first-entry test, so for the output "\nA\r\nB\n" A is the
// default, B is not, and the trailing newline adds nothing.
std::vector<PrinterEntry> system_printer_entries(std::string_view query_output) {
  const std::string decoded = common::text::lossy_utf8(query_output);
  std::vector<PrinterEntry> entries;
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without a further newline the rest becomes empty, which ends the loop after this last line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto entry = printer_entry_from_line(line, entries.empty())) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<PrinterEntry> list_printers() {
  std::vector<PrinterEntry> entries;
  for (const auto& d : current_runtime_bindings().devices) {
    if (!lists_as_printer(d)) continue;
    PrinterEntry entry;
    // With no device_id the id is built from the role, so two such bindings with the same role
    // share an id.
    entry.id = d.device_id ? *d.device_id : "bound:" + d.role;
    entry.name = d.name ? *d.name : d.role;
    entry.kind = d.device_type;
    entry.connection = d.connection_target;
    // Every binding whose role or type is receipt_printer is marked default, so several entries
    // can be default, alongside the first system printer.
    entry.is_default = d.role == kReceiptPrinter || d.device_type == kReceiptPrinter;
    entry.role = d.role;
    entry.source = "runtime_binding";
    entries.push_back(std::move(entry));
  }
  // A query that cannot run, or fails, only leaves the system's printers out.
  if (auto output = platform::query_system_printers()) {
    for (auto& entry : system_printer_entries(*output)) entries.push_back(std::move(entry));
  }
  // The environment host is consulted only when neither the bindings nor the system query produced
  // any entry.
  if (entries.empty()) {
    auto host = env_text("POS_PRINTER_HOST");
    if (host && !common::text::is_blank(*host)) {
      PrinterEntry entry;
      entry.id = "env:POS_PRINTER_HOST";
      entry.name = "ESC/POS " + *host;
      entry.kind = std::string(kReceiptPrinter);
      entry.connection = *host;
      entry.is_default = true;
      entry.role = std::string(kReceiptPrinter);
      entry.source = "env";
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

PrinterManagerStatus printer_manager_status() {
  // Three separate reads of the store (copy, list, mode): they need not be one snapshot.
  const RuntimeBindings bindings = current_runtime_bindings();
  PrinterManagerStatus status;
  status.printers = list_printers();
  // Role match first, then type match, each taking the first binding found; a found binding
  // without a connection_target still leaves connection empty.
  const DeviceBinding* receipt = nullptr;
  for (const auto& d : bindings.devices) {
    if (d.role == kReceiptPrinter) {
      receipt = &d;
      break;
    }
  }
  if (receipt == nullptr) {
    for (const auto& d : bindings.devices) {
      if (d.device_type == kReceiptPrinter) {
        receipt = &d;
        break;
      }
    }
  }
  if (receipt != nullptr) status.connection = receipt->connection_target;
  status.mode = current_hardware_mode();
  status.last_print_at = bindings.last_print_at;
  status.last_print_job_id = bindings.last_print_job_id;
  status.last_print_ok = bindings.last_print_ok;
  status.last_print_message = bindings.last_print_message;
  status.assigned_branch = bindings.branch_id;
  status.assigned_pos = bindings.pos_id;
  // The whole copy is handed out, including the last-print fields already copied above.
  status.bindings = bindings;
  return status;
}

common::Answer commands::list_printers() {
  common::OrderedJson list = common::OrderedJson::array();
  for (const auto& entry : hardware::list_printers()) list.push_back(printer_entry_json(entry));
  return list;
}

common::Answer commands::printer_manager_status() { return printer_manager_status_json(hardware::printer_manager_status()); }

}  // namespace tillhost::hardware
