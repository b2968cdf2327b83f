// Field tables of the hardware records and their writers.
#include <fmt/format.h>

#include "common/command_args.h"
#include "common/record.h"
#include "hardware/bindings.h"
#include "hardware/print_job.h"

namespace tillhost::hardware {
namespace {

const record::Spec<DeviceBinding>& device_spec() {
  using R = DeviceBinding;
  static const record::Spec<R> spec{
      "struct DeviceBinding",
      "struct DeviceBinding with 10 elements",
      {
          record::optional_text<R>("device_id", &R::device_id),
          record::optional_text<R>("name", &R::name),
          record::text<R>("device_type", &R::device_type),
          record::text<R>("connection_type", &R::connection_type),
          record::optional_text<R>("connection_target", &R::connection_target),
          record::optional_u16<R>("paper_width_mm", &R::paper_width_mm),
          record::optional_text<R>("driver", &R::driver),
          record::optional_text<R>("branch_id", &R::branch_id),
          record::optional_text<R>("assigned_pos", &R::assigned_pos),
          record::text<R>("role", &R::role),
      }};
  return spec;
}

const record::Spec<RuntimeBindings>& bindings_spec() {
  using R = RuntimeBindings;
  static const record::Spec<R> spec{
      "struct RuntimeBindings",
      "struct RuntimeBindings with 9 elements",
      {
          record::text<R>("mode", &R::mode),
          record::optional_text<R>("pos_id", &R::pos_id),
          record::optional_text<R>("branch_id", &R::branch_id),
          record::optional_text<R>("organization_id", &R::organization_id),
          record::list<R, DeviceBinding>("devices", &R::devices, read_device_binding),
          record::optional_text<R>("last_print_at", &R::last_print_at),
          record::optional_text<R>("last_print_job_id", &R::last_print_job_id),
          record::optional_bool<R>("last_print_ok", &R::last_print_ok),
          record::optional_text<R>("last_print_message", &R::last_print_message),
      }};
  return spec;
}

const record::Spec<PrintJobPayload>& print_job_spec() {
  using R = PrintJobPayload;
  constexpr bool kOmittable = true;  // positions 6 to 16 may be left off the end of the array form
  static const record::Spec<R> spec{
      "struct PrintJobPayload",
      "struct PrintJobPayload with 16 elements",
      {
          record::text<R>("id", &R::id),
          record::text<R>("document_type", &R::document_type),
          record::optional_text<R>("sale_id", &R::sale_id),
          record::text<R>("title", &R::title),
          record::text<R>("body_text", &R::body_text),
          record::optional_text<R>("role", &R::role, kOmittable),
          record::optional_u16<R>("paper_width_mm", &R::paper_width_mm, kOmittable),
          record::optional_text<R>("qr_payload", &R::qr_payload, kOmittable),
          record::optional_text<R>("barcode", &R::barcode, kOmittable),
          record::optional_bool<R>("cut", &R::cut, kOmittable),
          record::optional_bool<R>("open_drawer", &R::open_drawer, kOmittable),
          record::optional_text<R>("connection_target", &R::connection_target, kOmittable),
          record::optional_bool<R>("test_page", &R::test_page, kOmittable),
          record::optional_text<R>("logo_raster_base64", &R::logo_raster_base64, kOmittable),
          record::optional_u16<R>("logo_width_px", &R::logo_width_px, kOmittable),
          record::optional_u16<R>("logo_height_px", &R::logo_height_px, kOmittable),
      }};
  return spec;
}

}  // namespace

Result<DeviceBinding> read_device_binding(const Json& value) { return record::read(value, device_spec()); }
Result<RuntimeBindings> read_runtime_bindings(const Json& value) { return record::read(value, bindings_spec()); }
Result<PrintJobPayload> read_print_job(const Json& value) { return record::read(value, print_job_spec()); }

Result<RuntimeBindings> runtime_bindings_arg(const CommandArgs& a, std::string_view command) {
  return args::record<RuntimeBindings>(a, command, "bindings", read_runtime_bindings);
}

Result<PrintJobPayload> print_job_arg(const CommandArgs& a, std::string_view command) {
  return args::record<PrintJobPayload>(a, command, "job", read_print_job);
}

OrderedJson device_binding_json(const DeviceBinding& d) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = value_or_null(d.device_id);
  j["name"] = value_or_null(d.name);
  j["device_type"] = d.device_type;
  j["connection_type"] = d.connection_type;
  j["connection_target"] = value_or_null(d.connection_target);
  j["paper_width_mm"] = value_or_null(d.paper_width_mm);
  j["driver"] = value_or_null(d.driver);
  j["branch_id"] = value_or_null(d.branch_id);
  j["assigned_pos"] = value_or_null(d.assigned_pos);
  j["role"] = d.role;
  return j;
}

OrderedJson runtime_bindings_json(const RuntimeBindings& b) {
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : b.devices) devices.push_back(device_binding_json(d));
  OrderedJson j = OrderedJson::object();
  j["mode"] = b.mode;
  j["pos_id"] = value_or_null(b.pos_id);
  j["branch_id"] = value_or_null(b.branch_id);
  j["organization_id"] = value_or_null(b.organization_id);
  j["devices"] = std::move(devices);
  j["last_print_at"] = value_or_null(b.last_print_at);
  j["last_print_job_id"] = value_or_null(b.last_print_job_id);
  j["last_print_ok"] = value_or_null(b.last_print_ok);
  j["last_print_message"] = value_or_null(b.last_print_message);
  return j;
}

std::string serialize_device_binding(const DeviceBinding& device) { return json_text::dump(device_binding_json(device)); }
std::string serialize_runtime_bindings(const RuntimeBindings& bindings) {
  return json_text::dump(runtime_bindings_json(bindings));
}

}  // namespace tillhost::hardware
