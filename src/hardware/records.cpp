// Field tables of the hardware records and their writers.
#include <fmt/format.h>

#include "common/command_args.h"
#include "common/record.h"
#include "hardware/bindings.h"
#include "hardware/print_job.h"

namespace tillhost::hardware {
namespace {

const common::record::Spec<DeviceBinding>& device_spec() {
  using R = DeviceBinding;
  // Built once on first call as a function-local static and handed out by reference, so every read
  // shares one table. The second string's count matches the number of fields listed; keep the two
  // in step when a field is added or removed.
  static const common::record::Spec<R> spec{
      "struct DeviceBinding",
      "struct DeviceBinding with 10 elements",
      {
          common::record::optional_text<R>("device_id", &R::device_id),
          common::record::optional_text<R>("name", &R::name),
          common::record::text<R>("device_type", &R::device_type),
          common::record::text<R>("connection_type", &R::connection_type),
          common::record::optional_text<R>("connection_target", &R::connection_target),
          common::record::optional_u16<R>("paper_width_mm", &R::paper_width_mm),
          common::record::optional_text<R>("driver", &R::driver),
          common::record::optional_text<R>("branch_id", &R::branch_id),
          common::record::optional_text<R>("assigned_pos", &R::assigned_pos),
          common::record::text<R>("role", &R::role),
      }};
  return spec;
}

const common::record::Spec<RuntimeBindings>& bindings_spec() {
  using R = RuntimeBindings;
  // Each entry of "devices" is read through read_device_binding, so a device nested in the
  // bindings meets the same table and rules as a device read on its own.
  static const common::record::Spec<R> spec{
      "struct RuntimeBindings",
      "struct RuntimeBindings with 9 elements",
      {
          common::record::text<R>("mode", &R::mode),
          common::record::optional_text<R>("pos_id", &R::pos_id),
          common::record::optional_text<R>("branch_id", &R::branch_id),
          common::record::optional_text<R>("organization_id", &R::organization_id),
          common::record::list<R, DeviceBinding>("devices", &R::devices, read_device_binding),
          common::record::optional_text<R>("last_print_at", &R::last_print_at),
          common::record::optional_text<R>("last_print_job_id", &R::last_print_job_id),
          common::record::optional_bool<R>("last_print_ok", &R::last_print_ok),
          common::record::optional_text<R>("last_print_message", &R::last_print_message),
      }};
  return spec;
}

const common::record::Spec<PrintJobPayload>& print_job_spec() {
  using R = PrintJobPayload;
  // Every field from role onward carries the flag, so the fields that may be left off form one
  // unbroken run at the end; the first five must always be present.
  constexpr bool kOmittable = true;  // positions 6 to 16 may be left off the end of the array form
  static const common::record::Spec<R> spec{
      "struct PrintJobPayload",
      "struct PrintJobPayload with 16 elements",
      {
          common::record::text<R>("id", &R::id),
          common::record::text<R>("document_type", &R::document_type),
          common::record::optional_text<R>("sale_id", &R::sale_id),
          common::record::text<R>("title", &R::title),
          common::record::text<R>("body_text", &R::body_text),
          common::record::optional_text<R>("role", &R::role, kOmittable),
          common::record::optional_u16<R>("paper_width_mm", &R::paper_width_mm, kOmittable),
          common::record::optional_text<R>("qr_payload", &R::qr_payload, kOmittable),
          common::record::optional_text<R>("barcode", &R::barcode, kOmittable),
          common::record::optional_bool<R>("cut", &R::cut, kOmittable),
          common::record::optional_bool<R>("open_drawer", &R::open_drawer, kOmittable),
          common::record::optional_text<R>("connection_target", &R::connection_target, kOmittable),
          common::record::optional_bool<R>("test_page", &R::test_page, kOmittable),
          common::record::optional_text<R>("logo_raster_base64", &R::logo_raster_base64, kOmittable),
          common::record::optional_u16<R>("logo_width_px", &R::logo_width_px, kOmittable),
          common::record::optional_u16<R>("logo_height_px", &R::logo_height_px, kOmittable),
      }};
  return spec;
}

}  // namespace

// Each reader hands its JSON value and the matching table to common::record::read, which produces
// the record or the failure.
common::Result<DeviceBinding> read_device_binding(const common::Json& value) { return common::record::read(value, device_spec()); }
common::Result<RuntimeBindings> read_runtime_bindings(const common::Json& value) { return common::record::read(value, bindings_spec()); }
common::Result<PrintJobPayload> read_print_job(const common::Json& value) { return common::record::read(value, print_job_spec()); }

// Takes the record from the command argument named "bindings" and reads it with
// read_runtime_bindings.
common::Result<RuntimeBindings> runtime_bindings_arg(const common::CommandArgs& a, std::string_view command) {
  return common::args::record<RuntimeBindings>(a, command, "bindings", read_runtime_bindings);
}

// Same as above, but under the argument named "job", read as a print job.
common::Result<PrintJobPayload> print_job_arg(const common::CommandArgs& a, std::string_view command) {
  return common::args::record<PrintJobPayload>(a, command, "job", read_print_job);
}

// Writes all ten keys in the order device_spec lists them. An absent optional is written as null
// rather than left out, so the output always has the full set of keys.
common::OrderedJson device_binding_json(const DeviceBinding& d) {
  common::OrderedJson j = common::OrderedJson::object();
  // value_or_null turns an empty optional into JSON null; a present value is written as itself.
  j["device_id"] = common::value_or_null(d.device_id);
  j["name"] = common::value_or_null(d.name);
  // device_type, connection_type and role are plain text fields in the table, so they are written
  // directly with no null case.
  j["device_type"] = d.device_type;
  j["connection_type"] = d.connection_type;
  j["connection_target"] = common::value_or_null(d.connection_target);
  j["paper_width_mm"] = common::value_or_null(d.paper_width_mm);
  j["driver"] = common::value_or_null(d.driver);
  j["branch_id"] = common::value_or_null(d.branch_id);
  j["assigned_pos"] = common::value_or_null(d.assigned_pos);
  j["role"] = d.role;
  return j;
}

common::OrderedJson runtime_bindings_json(const RuntimeBindings& b) {
  // Each device goes through device_binding_json, so a device inside the bindings has the same
  // shape as one serialized alone. An empty device list becomes an empty array, not null.
  common::OrderedJson devices = common::OrderedJson::array();
  for (const auto& d : b.devices) devices.push_back(device_binding_json(d));
  common::OrderedJson j = common::OrderedJson::object();
  j["mode"] = b.mode;
  j["pos_id"] = common::value_or_null(b.pos_id);
  j["branch_id"] = common::value_or_null(b.branch_id);
  j["organization_id"] = common::value_or_null(b.organization_id);
  // The device array is moved in rather than copied, because it is not used again after this line.
  j["devices"] = std::move(devices);
  j["last_print_at"] = common::value_or_null(b.last_print_at);
  j["last_print_job_id"] = common::value_or_null(b.last_print_job_id);
  // last_print_ok is an optional bool; when it is absent the key holds null rather than false.
  j["last_print_ok"] = common::value_or_null(b.last_print_ok);
  j["last_print_message"] = common::value_or_null(b.last_print_message);
  return j;
}

// The text form is the dump of the same JSON that device_binding_json builds, so the text output
// and the JSON output never differ in keys or order.
std::string serialize_device_binding(const DeviceBinding& device) { return common::json_text::dump(device_binding_json(device)); }
// Same as above for the bindings: the text is the dump of runtime_bindings_json, devices included.
std::string serialize_runtime_bindings(const RuntimeBindings& bindings) {
  return common::json_text::dump(runtime_bindings_json(bindings));
}

}  // namespace tillhost::hardware
