// Which device a printer address reaches: listeners on every loopback address that a reading of
// the text could name, the address given in each place a host comes from (the job, a bound
// device, POS_PRINTER_HOST, the drawer's binding), each call made as a page makes it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "hardware/hardware.h"
#include "hardware/print_job.h"
#include "hardware/receipt.h"
#include "hardware/tcp.h"
#include "support/hardware_support.h"
#include "support/printing_bytes.h"
#include "support/printing_env.h"
#include "support/printing_loopback_printer.h"

namespace tillhost::hardware {
namespace {

using common::Json;
using testing_bytes::Bytes;
using testing_bytes::hex;
using tillhost::testing::LoopbackPrinter;

const Bytes kPulse{0x1B, 0x70, 0x00, 0x19, 0xFA};

// Where the address is given.
enum class Source { kJob, kBound, kEnvironment, kDrawer };

const char* source_name(Source s) {
  switch (s) {
    case Source::kJob: return "job connection_target";
    case Source::kBound: return "bound receipt_printer";
    case Source::kEnvironment: return "POS_PRINTER_HOST";
    case Source::kDrawer: return "bound cash_drawer";
  }
  return "?";
}

// Listeners on one port at 127.0.0.1 (a legacy reading of "127.1", "0x7f.1", "0x7f000001",
// "0177.0.0.1"), 127.0.0.8 (the octal reading of "127.0.0.010", and "127.0.0.0x8"), 127.0.0.10
// (its decimal reading), and ::1 when this machine has it.
struct Listeners {
  std::uint16_t port = 0;
  std::unique_ptr<LoopbackPrinter> v4_1, v4_8, v4_10, v6;

  std::vector<LoopbackPrinter*> all() const {
    std::vector<LoopbackPrinter*> out{v4_1.get(), v4_8.get(), v4_10.get()};
    if (v6) out.push_back(v6.get());
    return out;
  }
};

std::optional<Listeners> listen_everywhere() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Listeners l;
    l.v4_1 = std::make_unique<LoopbackPrinter>();
    if (!l.v4_1->ok()) continue;
    l.port = l.v4_1->port();
    l.v4_8 = std::make_unique<LoopbackPrinter>(LoopbackPrinter::Options{.port = l.port, .ipv4_host = "127.0.0.8"});
    l.v4_10 = std::make_unique<LoopbackPrinter>(LoopbackPrinter::Options{.port = l.port, .ipv4_host = "127.0.0.10"});
    if (!l.v4_8->ok() || !l.v4_10->ok()) continue;  // the port was taken there: another
    l.v6 = std::make_unique<LoopbackPrinter>(LoopbackPrinter::Options{.ipv6 = true, .port = l.port});
    if (!l.v6->ok()) {
      // Either no IPv6 loopback at all, or this port is taken on it: only the first lets the
      // IPv6 cases go.
      LoopbackPrinter any(LoopbackPrinter::Options{.ipv6 = true});
      if (any.ok()) continue;
      l.v6.reset();
    }
    return l;
  }
  return std::nullopt;
}

Json job_json(const std::string& id, const std::optional<std::string>& target) {
  Json job = {{"id", id}, {"document_type", "receipt"}, {"title", "Shop"}, {"body_text", "Total 5.00"}};
  if (target) job["connection_target"] = *target;
  return job;
}

PrintJobPayload job_payload(const std::string& id) {
  PrintJobPayload job;
  job.id = id;
  job.document_type = "receipt";
  job.title = "Shop";
  job.body_text = "Total 5.00";
  return job;
}

Json device_json(const std::string& role, const std::string& target) {
  return {{"device_type", role}, {"connection_type", "tcp"}, {"connection_target", target}, {"role", role}};
}

class AddressForms : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("POS_HW_MODE", "escpos_tcp");
    env_.unset("POS_PRINTER_HOST");
    hwtest::reset_hardware_store();
    auto l = listen_everywhere();
    ASSERT_TRUE(l) << "no loopback port free on 127.0.0.1, 127.0.0.8 and 127.0.0.10 at once";
    listeners_ = std::move(*l);
  }
  void TearDown() override { hwtest::reset_hardware_store(); }

  std::string port() const { return std::to_string(listeners_.port); }

  // Binds `devices` as a page of the Hardware Center would, through the command.
  void bind(const Json& devices) {
    const Json args = {{"bindings", {{"mode", ""}, {"devices", devices}}}};
    ASSERT_EQ(hwtest::invoke_json("hardware_set_runtime_bindings", common::json_text::dump(args)).rfind("ok:", 0), 0u);
  }

  Json bindings() {
    const auto text = hwtest::invoke_text("hardware_get_runtime_bindings");
    EXPECT_EQ(text.rfind("ok:", 0), 0u) << text;
    auto parsed = common::json_text::parse(text.substr(3));
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
  }

  // Sends `address` from `source` and answers the command's answer text. The job id is `id`.
  std::string send(Source source, const std::string& address, const std::string& id) {
    env_.unset("POS_PRINTER_HOST");
    bind(Json::array());
    std::optional<std::string> job_target;
    switch (source) {
      case Source::kJob: job_target = address; break;
      case Source::kBound: bind(Json::array({device_json("receipt_printer", address)})); break;
      case Source::kEnvironment: env_.set("POS_PRINTER_HOST", address); break;
      case Source::kDrawer: bind(Json::array({device_json("cash_drawer", address)})); break;
    }
    // The arguments travel as JSON text, as from a page: a NUL is the escape \u0000 there.
    const Json args = source == Source::kDrawer ? Json{{"reason", "no sale"}} : Json{{"job", job_json(id, job_target)}};
    return hwtest::invoke_json(source == Source::kDrawer ? "hardware_open_cash_drawer" : "hardware_print_receipt",
                               common::json_text::dump(args));
  }

  static std::string answer_text(const HardwareResult& result) { return "ok:" + serialize_hardware_result(result); }

  // Every listener's first connection is the one strict print made to it now, so nothing
  // reached any of them before. (Connections are accepted in the order they were made.)
  void expect_nothing_arrived_before_now() {
    env_.unset("POS_PRINTER_HOST");
    for (auto* listener : listeners_.all()) {
      const std::string id = "after:" + listener->address();
      ASSERT_EQ(send(Source::kJob, listener->address(), id), answer_text(hardware_success())) << listener->address();
      const auto streams = listener->wait_for_closed(1);
      ASSERT_EQ(streams.size(), 1u) << listener->address();
      EXPECT_EQ(hex(streams[0]), hex(build_receipt_stream(job_payload(id), 80)))
          << listener->address() << " received a connection before the strict print";
      EXPECT_EQ(listener->accepted(), 1u) << listener->address();
    }
  }

  tillhost::testing::ScopedEnv env_;
  Listeners listeners_;
};

TEST_F(AddressForms, RefusedAddressesReachNoDeviceAndSayWhy) {
  struct Case {
    std::string address;
    std::string why;
    std::vector<Source> sources;
  };
  const std::vector<Source> every{Source::kJob, Source::kBound, Source::kEnvironment, Source::kDrawer};
  // The environment cannot hold a NUL: its values are C strings.
  const std::vector<Source> json_only{Source::kJob, Source::kBound, Source::kDrawer};
  const std::string nul_address = std::string("127.0.0.1\0.invalid:", 19) + port();
  ASSERT_EQ(nul_address.size(), 19 + port().size());
  const std::string hex_why(tcp::kHexadecimalHost);
  const std::string quad_why(tcp::kNotDottedQuad);
  const Case cases[] = {
      {nul_address, "the address contains a NUL character", json_only},
      {"127.0.0.010:" + port(),
       "the number 010 in the IPv4 address has a leading zero; type the address without leading zeros", every},
      {"0177.0.0.1:" + port(),
       "the number 0177 in the IPv4 address has a leading zero; type the address without leading zeros", every},
      {"127.1:" + port(), quad_why, every},
      {"2130706433:" + port(), quad_why, every},
      {"127.0.0.1.:" + port(), quad_why, every},
      {"0x7f.1:" + port(), hex_why, every},
      {"0x7f000001:" + port(), hex_why, every},
      {"127.0.0.0x8:" + port(), hex_why, every},
  };

  for (const auto& c : cases) {
    for (Source source : c.sources) {
      const auto label = ::testing::PrintToString(c.address) + " from " + source_name(source);
      const std::string id = "refused " + std::string(source_name(source));
      const std::string answer = send(source, c.address, id);
      const Json after = bindings();
      if (source == Source::kDrawer) {
        EXPECT_EQ(answer, answer_text(hardware_failure("Drawer address error: " + c.why))) << label;
        // A drawer kick is never recorded as a print.
        EXPECT_TRUE(after["last_print_job_id"].is_null()) << label;
      } else {
        const std::string message = fmt::format("Invalid printer address {}: {}", c.address, c.why);
        EXPECT_EQ(answer, answer_text(hardware_failure(message))) << label;
        // The record names what was asked for, the NUL and what follows it included.
        EXPECT_EQ(after["last_print_job_id"], id) << label;
        EXPECT_EQ(after["last_print_ok"], false) << label;
        EXPECT_EQ(after["last_print_message"], message) << label;
      }
      // The bound device keeps its target as it was given.
      if (source == Source::kBound || source == Source::kDrawer) {
        ASSERT_EQ(after["devices"].size(), 1u) << label;
        EXPECT_EQ(after["devices"][0]["connection_target"], c.address) << label;
      } else {
        EXPECT_TRUE(after["devices"].empty()) << label;
      }
    }
  }
  expect_nothing_arrived_before_now();
}

TEST_F(AddressForms, NulAddressAnswerCarriesTheEscapedText) {
  const std::string args = R"({"job":{"id":"n1","document_type":"receipt","title":"Shop","body_text":"",)"
                           R"("connection_target":"127.0.0.1\u0000.invalid:)" + port() + R"("}})";
  EXPECT_EQ(hwtest::invoke_json("hardware_print_receipt", args),
            R"(ok:{"ok":false,"mode":"native","message":"Invalid printer address 127.0.0.1\u0000.invalid:)" + port() +
                R"(: the address contains a NUL character"})");
  expect_nothing_arrived_before_now();
}

TEST_F(AddressForms, StrictFormsPrintAsBefore) {
  struct Case {
    std::string address;
    LoopbackPrinter* expected;  // null: the case needs ::1, which this machine lacks
  };
  // localhost goes to the first address the resolver gives, as any host name does.
  auto localhost = tcp::resolve("localhost:" + port());
  ASSERT_TRUE(localhost && !localhost->empty()) << (localhost ? "no address" : localhost.error());
  const bool localhost_is_v6 = localhost->front().to_string().starts_with("[");
  const Case cases[] = {
      {"127.0.0.1:" + port(), listeners_.v4_1.get()},
      {"127.0.0.8:" + port(), listeners_.v4_8.get()},
      {"127.0.0.10:" + port(), listeners_.v4_10.get()},
      {"[::1]:" + port(), listeners_.v6.get()},
      {"localhost:" + port(), localhost_is_v6 ? listeners_.v6.get() : listeners_.v4_1.get()},
  };
  bool skipped_v6 = false;
  std::map<LoopbackPrinter*, std::vector<Bytes>> sent;
  for (const auto& c : cases) {
    if (c.expected == nullptr) {
      skipped_v6 = true;
      continue;
    }
    for (Source source : {Source::kJob, Source::kBound, Source::kEnvironment, Source::kDrawer}) {
      const auto label = c.address + " from " + source_name(source);
      const std::string id = "strict " + label;
      EXPECT_EQ(send(source, c.address, id), answer_text(hardware_success())) << label;
      if (source == Source::kDrawer) {
        sent[c.expected].push_back(kPulse);
      } else {
        sent[c.expected].push_back(build_receipt_stream(job_payload(id), 80));
        const Json after = bindings();
        EXPECT_EQ(after["last_print_message"], "escpos_tcp:" + c.address) << label;
      }
      // Each print is complete before the next one starts, so the order on each listener is
      // the order of the table.
      const auto streams = c.expected->wait_for_closed(sent[c.expected].size());
      ASSERT_EQ(streams.size(), sent[c.expected].size()) << label;
      EXPECT_EQ(hex(streams.back()), hex(sent[c.expected].back())) << label;
    }
  }
  for (auto* listener : listeners_.all()) EXPECT_EQ(listener->accepted(), sent[listener].size()) << listener->address();
  if (skipped_v6) GTEST_SKIP() << "::1 cannot be bound here: the IPv6 forms were not tried";
}

}  // namespace
}  // namespace tillhost::hardware
