// Reading a typical print job: ten fields set, a 2 KB body and a 4 KB logo text. The page's JSON
// text is parsed once, as the host does before it calls the dispatcher; what is measured is the
// argument reading of hardware_print_receipt (print_job_arg) and the whole dispatcher call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/invoke_handler.h"
#include "common/command_args.h"
#include "hardware/print_job.h"

namespace {

using namespace tillhost;

common::Json typical_job_args() {
  std::string body;
  for (int line = 0; body.size() < 2048; ++line) body += "Item " + std::to_string(line) + "  x1        12.50\n";
  body.resize(2048);
  std::string logo;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < 4096; ++i) logo.push_back(alphabet[(i * 7) % alphabet.size()]);
  common::Json job = {
      {"id", "sale-000123-receipt"},
      {"document_type", "receipt"},
      {"sale_id", "sale-000123"},
      {"title", "Brennock Market"},
      {"body_text", body},
      {"paper_width_mm", 80},
      {"cut", true},
      {"logo_raster_base64", logo},
      {"logo_width_px", 512},
      {"logo_height_px", 64},
  };
  return common::Json{{"job", job}};
}

void BM_PrintJobArg(benchmark::State& state) {
  const common::CommandArgs args = common::CommandArgs::object(typical_job_args());
  for (auto _ : state) {
    auto job = hardware::print_job_arg(args, "hardware_print_receipt");
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_PrintJobArg);

// The whole call as the dispatcher handles it; the print body behind it runs too (in this
// build's simulate mode, with logging below warnings switched off).
void BM_InvokeHandlerPrintReceipt(benchmark::State& state) {
  const common::CommandArgs args = common::CommandArgs::object(typical_job_args());
  app::InvokeContext context{std::make_shared<state::AppState>(), state::AppHandle{}};
  for (auto _ : state) {
    auto answer = app::invoke_handler("hardware_print_receipt", args, context);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_InvokeHandlerPrintReceipt);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("SPDLOG_LEVEL", "warn", 1);
  ::unsetenv("POS_HW_MODE");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
