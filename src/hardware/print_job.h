#pragma once
// The print job that a page hands to hardware_print_receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_args.h"
#include "common/json.h"
#include "common/result.h"

namespace tillhost::hardware {

struct PrintJobPayload {
  std::string id;
  std::string document_type;
  std::optional<std::string> sale_id;
  std::string title;
  std::string body_text;
  std::optional<std::string> role;
  std::optional<std::uint16_t> paper_width_mm;
  std::optional<std::string> qr_payload;
  std::optional<std::string> barcode;
  std::optional<bool> cut;
  std::optional<bool> open_drawer;
  std::optional<std::string> connection_target;
  std::optional<bool> test_page;
  std::optional<std::string> logo_raster_base64;
  std::optional<std::uint16_t> logo_width_px;
  std::optional<std::uint16_t> logo_height_px;

  bool operator==(const PrintJobPayload&) const = default;
};

[[nodiscard]] common::Result<PrintJobPayload> read_print_job(const common::Json& value);

// The argument `job` of hardware_print_receipt, or the call's rejection text, which names
// `command`, the name the call came under.
[[nodiscard]] common::Result<PrintJobPayload> print_job_arg(const common::CommandArgs& args, std::string_view command);

}  // namespace tillhost::hardware
