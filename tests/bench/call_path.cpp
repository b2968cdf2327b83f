// The call path per call: parse the line, check the permission, decode, dispatch, answer.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/acl.h"
#include "app/call_path.h"
#include "app/invoke_line.h"

namespace {

// One CallPath is built on the first call and kept as a function-local static, so all three
// benchmarks share it and its construction stays outside the timed loops; its state handle names a
// path that does not exist.
tillhost::app::CallPath& path() {
  static tillhost::app::CallPath p(tillhost::app::Acl::embedded(),
                                   {std::make_shared<tillhost::state::AppState>(), tillhost::state::AppHandle{"/nonexistent"}});
  return p;
}

void BM_GetRuntimeStatus(benchmark::State& state) {
  // The line carries its own origin beside the one invoke_line is given; DoNotOptimize keeps each
  // answer from being discarded.
  const std::string line = R"({"cmd":"get_runtime_status","origin":"http://127.0.0.1:18080"})";
  for (auto _ : state) benchmark::DoNotOptimize(tillhost::app::invoke_line(path(), line, "tillhost://localhost", "main"));
}
BENCHMARK(BM_GetRuntimeStatus);

void BM_RejectedInvalidArgs(benchmark::State& state) {
  const std::string line = R"({"cmd":"store_device_credential","args":{"deviceId":12,"credential":"x"}})";
  for (auto _ : state) benchmark::DoNotOptimize(tillhost::app::invoke_line(path(), line, "tillhost://localhost", "main"));
}
BENCHMARK(BM_RejectedInvalidArgs);

void BM_RefusedByAcl(benchmark::State& state) {
  const std::string line = R"({"cmd":"hardware_list_printers","origin":"https://localhost:1"})";
  for (auto _ : state) benchmark::DoNotOptimize(tillhost::app::invoke_line(path(), line, "tillhost://localhost", "main"));
}
BENCHMARK(BM_RefusedByAcl);

}  // namespace

BENCHMARK_MAIN();
