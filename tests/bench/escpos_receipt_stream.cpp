// Building the byte stream of a typical receipt: a 576 x 200 logo, title, body, barcode and QR.
#include <benchmark/benchmark.h>

#include <string>

#include "hardware/escpos.h"
#include "hardware/receipt.h"
#include "platform/random.h"

namespace {

using tillhost::hardware::PrintJobPayload;

// Builds the job every benchmark here starts from. The raster holds 576 / 8 = 72 bytes for each of
// 200 rows, 14,400 bytes in all, filled from the index so that its bytes vary, and is
// base64-encoded into the job beside its pixel size.
PrintJobPayload typical_job() {
  std::vector<std::uint8_t> raster(576 / 8 * 200);
  for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 3));
  PrintJobPayload job;
  job.id = "sale-100234";
  job.document_type = "receipt";
  job.sale_id = "100234";
  job.title = "Corner Shop";
  job.body_text =
      "Date 2026-12-16 08:00\nTill 2  Cashier Ana\n\n2 x Tea            5.00\n1 x Scone          3.20\n"
      "1 x Jam            1.10\n\nSubtotal           9.30\nVAT 20%            1.55\nTotal              9.30\n"
      "Card              9.30\n\nThank you for your visit\n";
  job.barcode = "100234";
  job.qr_payload = "https://shop.example/receipt/100234?k=3f9a1c";
  job.logo_raster_base64 = tillhost::platform::base64_encode(raster);
  job.logo_width_px = 576;
  job.logo_height_px = 200;
  return job;
}

void BM_ReceiptStreamTypicalJob(benchmark::State& state) {
  const auto job = typical_job();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto stream = tillhost::hardware::build_receipt_stream(job, 80);
    // Overwritten on each pass, so the counter reports the size of the last stream built.
    bytes = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReceiptStreamTypicalJob);

void BM_ReceiptStreamNoLogo(benchmark::State& state) {
  auto job = typical_job();
  // Only the logo is removed, so comparing this run with the typical one shows the logo's share of
  // building the stream.
  job.logo_raster_base64.reset();
  for (auto _ : state) {
    auto stream = tillhost::hardware::build_receipt_stream(job, 80);
    benchmark::DoNotOptimize(stream.data());
  }
}
BENCHMARK(BM_ReceiptStreamNoLogo);

void BM_LogoDecode576x200(benchmark::State& state) {
  const auto job = typical_job();
  for (auto _ : state) {
    // Decodes the same text on each pass; typical_job always sets the logo, so dereferencing the
    // optional holds here.
    auto logo = tillhost::hardware::decode_logo_base64(*job.logo_raster_base64);
    benchmark::DoNotOptimize(logo->data());
  }
}
BENCHMARK(BM_LogoDecode576x200);

void BM_TestPage(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh buffer is made on each pass, so its construction counts in the figure.
    tillhost::hardware::EscPosBuffer b;
    b.test_page(80);
    benchmark::DoNotOptimize(b.bytes().data());
  }
}
BENCHMARK(BM_TestPage);

}  // namespace

BENCHMARK_MAIN();
