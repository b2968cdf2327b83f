// The scale: the weight from POS_SCALE_WEIGHT by the number grammar, its unit, the simulated
// reading and its log line, and the two ways to a simulated failure.
#include <gtest/gtest.h>

#include <cmath>

#include "common/log.h"
#include "hardware/hardware.h"
#include "hardware/scale.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

using hwtest::invoke_text;
using hwtest::LogCapture;
using hwtest::ScopedEnv;

// The answer when POS_SCALE_WEIGHT is unset or fails the grammar: a fixed 1.0 with a message, and
// always "kg", even when POS_SCALE_UNIT names another unit (see the "unset" case, which sets
// "lb").
constexpr std::string_view kSimulated =
    R"(ok:{"ok":true,"mode":"native","message":"Simulated scale reading.","weight":1.0,"unit":"kg"})";
// The answer in fail_scale mode carries no weight or unit; the dispatcher still answers "ok:", and
// only the inner "ok" is false.
constexpr std::string_view kFailure = R"(ok:{"ok":false,"mode":"native","message":"Simulated scale failure."})";
// Logged under kScale only on the simulated path, with the weight written to three decimals.
constexpr std::string_view kLogLine = "hardware.scale_simulate weight=1.000 kg";

// The store is reset before and after each test so bound modes never leak between tests, and the
// three variables start unset for each test.
class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override { hwtest::reset_hardware_store(); }
  void TearDown() override { hwtest::reset_hardware_store(); }

  ScopedEnv mode_{"POS_HW_MODE", std::nullopt};
  ScopedEnv weight_{"POS_SCALE_WEIGHT", std::nullopt};
  ScopedEnv unit_{"POS_SCALE_UNIT", std::nullopt};
};

// A weight or unit of std::nullopt leaves that variable unset; logged says whether the simulated
// reading's log line is expected.
TEST_F(ScaleTest, ReadingFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> weight;
    std::optional<std::string> unit;
    std::string expected;
    bool logged;
  };
  // Builds the answer for a parsed weight, which has no message key; the unit comes in as JSON
  // text with its quotes, so each case spells out its exact encoding.
  const auto reading = [](std::string_view weight, std::string_view unit) {
    return std::string(R"(ok:{"ok":true,"mode":"native","weight":)") + std::string(weight) + R"(,"unit":)" +
           std::string(unit) + "}";
  };
  // The weight is trimmed of blanks, Unicode ones such as U+00A0 and U+2003 included, but the unit
  // is kept as given ("lb "). A unit that is not UTF-8 falls back to "kg", while a weight that is
  // not UTF-8 falls back to the whole simulated reading. Parsed numbers are written back in short
  // form with at least one decimal: "3" gives 3.0, "1E3" gives 1000.0 and "007.10" gives 7.1. NaN,
  // the infinities and "1e400" are accepted but written as null, and they log nothing.
  const std::vector<Case> cases = {
      {"2.5 in kg", "2.5", std::nullopt, reading("2.5", R"("kg")"), false},
      {"trimmed weight", " \t2.5 \n", std::nullopt, reading("2.5", R"("kg")"), false},
      {"unicode blanks around the weight", "\u00a02.5\u2003", std::nullopt, reading("2.5", R"("kg")"), false},
      {"unit kept with its blank", "2.5", "lb ", reading("2.5", R"("lb ")"), false},
      {"empty unit", "2.5", "", reading("2.5", R"("")"), false},
      {"unit not utf-8 is absent", "2.5", "lb\xff", reading("2.5", R"("kg")"), false},
      {"whole number", "3", std::nullopt, reading("3.0", R"("kg")"), false},
      {"leading point", ".5", "g", reading("0.5", R"("g")"), false},
      {"trailing point", "5.", "g", reading("5.0", R"("g")"), false},
      {"plus sign", "+0.75", "kg", reading("0.75", R"("kg")"), false},
      {"minus zero", "-0", "kg", reading("-0.0", R"("kg")"), false},
      {"exponent", "1E3", "g", reading("1000.0", R"("g")"), false},
      {"negative exponent", "25e-3", "kg", reading("0.025", R"("kg")"), false},
      {"leading zeros", "007.10", "kg", reading("7.1", R"("kg")"), false},
      {"nan", "nan", "kg", reading("null", R"("kg")"), false},
      {"NaN with sign", "-NaN", "kg", reading("null", R"("kg")"), false},
      {"inf", "inf", "lb", reading("null", R"("lb")"), false},
      {"Infinity with sign", "-Infinity", "kg", reading("null", R"("kg")"), false},
      {"INF with plus", "+INF", "kg", reading("null", R"("kg")"), false},
      {"overflow", "1e400", "kg", reading("null", R"("kg")"), false},
      {"unset", std::nullopt, "lb", std::string(kSimulated), true},
      {"comma", "2,5", "lb", std::string(kSimulated), true},
      {"letters", "abc", std::nullopt, std::string(kSimulated), true},
      {"empty", "", std::nullopt, std::string(kSimulated), true},
      {"blanks", "   ", std::nullopt, std::string(kSimulated), true},
      {"unit after the number", "2.5kg", std::nullopt, std::string(kSimulated), true},
      {"blank inside", "2 .5", std::nullopt, std::string(kSimulated), true},
      {"thousands separator", "1_000", std::nullopt, std::string(kSimulated), true},
      {"hexadecimal", "0x10", std::nullopt, std::string(kSimulated), true},
      {"exponent without digits", "1e", std::nullopt, std::string(kSimulated), true},
      {"exponent sign without digits", "1e+", std::nullopt, std::string(kSimulated), true},
      {"point alone", ".", std::nullopt, std::string(kSimulated), true},
      {"sign alone", "-", std::nullopt, std::string(kSimulated), true},
      {"two signs", "--1", std::nullopt, std::string(kSimulated), true},
      {"two points", "1.2.3", std::nullopt, std::string(kSimulated), true},
      {"exponent alone", "e5", std::nullopt, std::string(kSimulated), true},
      {"word prefix", "infinit", std::nullopt, std::string(kSimulated), true},
      {"word with more", "nana", std::nullopt, std::string(kSimulated), true},
      {"weight not utf-8", "2.5\xfe", std::nullopt, std::string(kSimulated), true},
  };
  // The ScopedEnv and LogCapture objects live for one iteration, so each case sees only its own
  // variables and only the lines from its own call.
  for (const auto& c : cases) {
    ScopedEnv weight("POS_SCALE_WEIGHT", c.weight);
    ScopedEnv unit("POS_SCALE_UNIT", c.unit);
    LogCapture log(common::log::kScale);
    EXPECT_EQ(invoke_text("hardware_read_scale_weight"), c.expected) << c.name;
    // Exactly one log line, and only on the simulated path; a parsed weight logs nothing, even
    // when it is written as null.
    EXPECT_EQ(log.lines(), c.logged ? std::vector<std::string>{std::string(kLogLine)} : std::vector<std::string>{})
        << c.name;
  }
}

// Out-of-range exponents saturate instead of failing: "-1e400" gives -HUGE_VAL and "1e-400" gives
// 0.0. Decimal text rounds to the nearest double, so "0.1" equals the literal 0.1. The word forms
// ignore case.
TEST_F(ScaleTest, ParsedValues) {
  EXPECT_EQ(parse_scale_weight("2.5"), 2.5);
  EXPECT_EQ(parse_scale_weight("-1e400"), -HUGE_VAL);
  EXPECT_EQ(parse_scale_weight("1e-400"), 0.0);
  EXPECT_EQ(parse_scale_weight("0.1"), 0.1);
  EXPECT_EQ(parse_scale_weight("123456789.123456789"), 123456789.123456789);
  // NaN never compares equal to itself, so the dereferenced value is checked with isnan.
  EXPECT_TRUE(std::isnan(*parse_scale_weight("nAn")));
  EXPECT_EQ(parse_scale_weight("iNfInItY"), HUGE_VAL);
  EXPECT_EQ(parse_scale_weight(" 1"), std::nullopt);  // the caller trims, the grammar has no blanks
  EXPECT_EQ(parse_scale_weight("\u0662"), std::nullopt);  // digits are ASCII digits only
}

// fail_scale from either source wins after trimming and case folding: a bound fail_scale beats an
// environment "simulate", and an environment fail_scale beats a bound simulate or escpos_tcp.
// Other failure modes, and a blank value, leave the scale reading alone.
TEST_F(ScaleTest, SimulatedFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> bound_mode;
    std::optional<std::string> env_mode;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"bound fail_scale", "fail_scale", std::nullopt, true},
      {"bound in capitals with blanks", " Fail_Scale ", "simulate", true},
      {"environment fail_scale under a bound simulate", "simulate", "fail_scale", true},
      {"environment in capitals with blanks", std::nullopt, "  FAIL_SCALE\t", true},
      {"environment under a bound escpos_tcp", "escpos_tcp", "fail_scale", true},
      {"fail_print is not the scale's", std::nullopt, "fail_print", false},
      {"bound fail_drawer", "fail_drawer", std::nullopt, false},
      {"blank environment", std::nullopt, " ", false},
  };
  // Set once for every case so that a case that does not fail answers the parsed 4.25 rather than
  // the simulated reading.
  ScopedEnv weight("POS_SCALE_WEIGHT", "4.25");
  for (const auto& c : cases) {
    // Without this reset, a mode bound in an earlier iteration would still apply to this case.
    hwtest::reset_hardware_store();
    if (c.bound_mode) {
      RuntimeBindings b;
      b.mode = *c.bound_mode;
      apply_runtime_bindings(b);
    }
    ScopedEnv env("POS_HW_MODE", c.env_mode);
    LogCapture log(common::log::kScale);
    EXPECT_EQ(invoke_text("hardware_read_scale_weight"),
              c.fails ? std::string(kFailure) : R"(ok:{"ok":true,"mode":"native","weight":4.25,"unit":"kg"})")
        << c.name;
    // Neither the failure answer nor a parsed weight writes the scale log line.
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tillhost::hardware
