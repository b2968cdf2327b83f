// Reading the `job` argument of hardware_print_receipt. A bad job is rejected by the dispatcher
// with the reader's text before the print body runs; a good one is compared field by field.
#include <gtest/gtest.h>

#include <variant>

#include "hardware/hardware.h"
#include "hardware/print_job.h"
#include "support/hardware_support.h"

namespace tillhost::hardware {
namespace {

using hwtest::invoke_json;
using hwtest::ScopedEnv;

// The dispatcher's text in front of every reader message; run() adds it to each expected message,
// so the tables hold only the reader's part.
constexpr std::string_view kJobPrefix = "err:invalid args `job` for command `hardware_print_receipt`: ";
// The four required fields without braces, so job() can append more members after a comma; it
// reads into exactly what minimal() builds, so the two must change together.
constexpr std::string_view kMinimal = R"("id":"j1","document_type":"receipt","title":"T","body_text":"B")";

// The record kMinimal reads into: the four required strings set, and every other member as a
// default-constructed PrintJobPayload has it.
PrintJobPayload minimal() {
  PrintJobPayload job;
  job.id = "j1";
  job.document_type = "receipt";
  job.title = "T";
  job.body_text = "B";
  return job;
}

// A job object holding the four required fields and `extra`.
std::string job(std::string_view extra) {
  // For example, an extra of "cut":true gives
  // {"id":"j1","document_type":"receipt","title":"T","body_text":"B","cut":true}; an empty extra
  // adds no comma, so job("") stays valid JSON.
  std::string out = "{" + std::string(kMinimal);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

struct Case {
  const char* name;
  std::string job;  // the value of the argument `job`, as JSON text
  std::variant<std::string, PrintJobPayload> expected;  // the reader's message, or the record read
};

class PrintJobReaderTest : public ::testing::Test {
 protected:
  // Each test starts and ends with an empty store, so last_print_job_id is unset when run() checks
  // that a refused job recorded nothing.
  void SetUp() override { hwtest::reset_hardware_store(); }
  void TearDown() override { hwtest::reset_hardware_store(); }

  // Holds POS_HW_MODE unset while the fixture lives, so accepted jobs are not printed under a mode
  // taken from the caller's environment.
  ScopedEnv mode_{"POS_HW_MODE", std::nullopt};

  // Sends each case through the dispatcher as the whole args object, then checks one of two
  // outcomes, chosen by the alternative that expected holds.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const std::string args = R"({"job":)" + c.job + "}";
      const std::string answer = invoke_json("hardware_print_receipt", args);
      // A string alternative means the job must be refused: the answer must equal the prefix plus
      // that message byte for byte.
      if (const auto* message = std::get_if<std::string>(&c.expected)) {
        EXPECT_EQ(answer, std::string(kJobPrefix) + *message) << c.name;
        // The print body did not run: nothing was recorded.
        EXPECT_FALSE(current_runtime_bindings().last_print_job_id) << c.name;
        continue;
      }
      // The printed answer depends on the mode and the print body, so it is only checked not to be
      // an argument error; the record is compared by reading the same args text again through
      // print_job_arg.
      EXPECT_FALSE(answer.starts_with("err:invalid args")) << c.name << ": " << answer;
      auto parsed = common::json_text::parse(args);
      ASSERT_TRUE(parsed) << c.name;
      auto read = print_job_arg(common::CommandArgs::object(*parsed), "hardware_print_receipt");
      // ASSERT_* returns from run(), so one failed parse or read skips the rest of that table.
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, std::get<PrintJobPayload>(c.expected)) << c.name;
      // The accepted job ran the print body, which may set last_print_job_id; without this reset
      // the next refused case would fail its check that nothing was recorded.
      hwtest::reset_hardware_store();
    }
  }
};

// The missing-field cases fix the order in which required fields are checked: id, then
// document_type, title and body_text; with only id and body_text present, document_type is the one
// reported.
TEST_F(PrintJobReaderTest, RequiredAndOptionalFields) {
  // Matches the "every field" case member by member; connection_target keeps its blanks because
  // the reader does not trim.
  auto every = minimal();
  every.sale_id = "S-1";
  every.role = "kitchen_printer";
  every.paper_width_mm = 58;
  every.qr_payload = "https://example.invalid/r/1";
  every.barcode = "TEST12345";
  every.cut = true;
  // open_drawer and test_page set to false must read as present, unlike an absent or null key.
  every.open_drawer = false;
  every.connection_target = " 127.0.0.1:9100 ";
  every.test_page = false;
  every.logo_raster_base64 = "QUJD";
  every.logo_width_px = 8;
  every.logo_height_px = 3;
  // An empty string is a present id, so only its absence or a wrong type is refused.
  auto empty_id = minimal();
  empty_id.id = "";
  auto drawer_false = minimal();
  drawer_false.open_drawer = false;
  auto width0 = minimal();
  width0.paper_width_mm = 0;
  auto width_max = minimal();
  width_max.paper_width_mm = 65535;
  // Null on an optional field reads as unset, the same as leaving the key out, while null on the
  // required id is a type error.
  run({
      {"four required strings", job(""), minimal()},
      {"every field",
       job(R"("sale_id":"S-1","role":"kitchen_printer","paper_width_mm":58,"qr_payload":"https://example.invalid/r/1",)"
           R"("barcode":"TEST12345","cut":true,"open_drawer":false,"connection_target":" 127.0.0.1:9100 ",)"
           R"("test_page":false,"logo_raster_base64":"QUJD","logo_width_px":8,"logo_height_px":3)"),
       every},
      {"empty object", "{}", std::string("missing field `id`")},
      {"document_type before title",
       R"({"id":"j","body_text":"b"})", std::string("missing field `document_type`")},
      {"missing title", R"({"id":"j","document_type":"d","body_text":"b"})", std::string("missing field `title`")},
      {"missing body_text", R"({"id":"j","document_type":"d","title":"t"})", std::string("missing field `body_text`")},
      {"empty id accepted", R"({"id":"","document_type":"receipt","title":"T","body_text":"B"})", empty_id},
      {"id null", R"({"id":null,"document_type":"d","title":"t","body_text":"b"})",
       std::string("invalid type: null, expected a string")},
      {"id a number", R"({"id":5,"document_type":"d","title":"t","body_text":"b"})",
       std::string("invalid type: integer `5`, expected a string")},
      {"nulls are none", job(R"("sale_id":null,"role":null,"cut":null,"paper_width_mm":null,"logo_width_px":null)"),
       minimal()},
      {"open_drawer false is not none", job(R"("open_drawer":false)"), drawer_false},
  });
}

// Messages name the JSON kind found: sequence for an array, map for an object, numbers and
// booleans in backticks, strings in double quotes; the integers 0 and 1 are not taken as booleans.
TEST_F(PrintJobReaderTest, WrongTypes) {
  run({
      {"body_text an array", R"({"id":"j","document_type":"d","title":"t","body_text":[1]})",
       std::string("invalid type: sequence, expected a string")},
      {"title a map", R"({"id":"j","document_type":"d","title":{},"body_text":"b"})",
       std::string("invalid type: map, expected a string")},
      {"sale_id a boolean", job(R"("sale_id":true)"), std::string("invalid type: boolean `true`, expected a string")},
      {"cut 0", job(R"("cut":0)"), std::string("invalid type: integer `0`, expected a boolean")},
      {"open_drawer 1", job(R"("open_drawer":1)"), std::string("invalid type: integer `1`, expected a boolean")},
      {"test_page as text", job(R"("test_page":"true")"),
       std::string(R"(invalid type: string "true", expected a boolean)")},
      {"string described with escapes", job(R"("cut":"a\"b\\c\n\u0001")"),
       std::string(R"(invalid type: string "a\"b\\c\n\u{1}", expected a boolean)")},
      {"qr_payload a float", job(R"("qr_payload":2.5)"),
       std::string("invalid type: floating point `2.5`, expected a string")},
  });
}

// Sixteen-bit fields take integers 0 through 65535: an integer outside that range is an invalid
// value, anything else an invalid type, even a float with no fraction such as 80.0, or 1e2, which
// the message writes as 100.0.
TEST_F(PrintJobReaderTest, SixteenBitFields) {
  // Builds the expected record from the three sixteen-bit fields; {} leaves a field unset.
  auto with = [](std::optional<std::uint16_t> paper, std::optional<std::uint16_t> w, std::optional<std::uint16_t> h) {
    auto j = minimal();
    j.paper_width_mm = paper;
    j.logo_width_px = w;
    j.logo_height_px = h;
    return j;
  };
  run({
      {"0", job(R"("paper_width_mm":0)"), with(0, {}, {})},
      {"65535", job(R"("paper_width_mm":65535)"), with(65535, {}, {})},
      {"logo sizes", job(R"("logo_width_px":576,"logo_height_px":0)"), with({}, 576, 0)},
      {"65536", job(R"("paper_width_mm":65536)"), std::string("invalid value: integer `65536`, expected u16")},
      {"-1", job(R"("paper_width_mm":-1)"), std::string("invalid value: integer `-1`, expected u16")},
      {"logo width 70000", job(R"("logo_width_px":70000)"), std::string("invalid value: integer `70000`, expected u16")},
      {"logo height -3", job(R"("logo_height_px":-3)"), std::string("invalid value: integer `-3`, expected u16")},
      {"80.5", job(R"("paper_width_mm":80.5)"), std::string("invalid type: floating point `80.5`, expected u16")},
      {"80.0", job(R"("paper_width_mm":80.0)"), std::string("invalid type: floating point `80.0`, expected u16")},
      {"1e2", job(R"("logo_width_px":1e2)"), std::string("invalid type: floating point `100.0`, expected u16")},
      {"tiny", job(R"("logo_height_px":1.5e-7)"), std::string("invalid type: floating point `1.5e-7`, expected u16")},
      {"string", job(R"("paper_width_mm":"80")"), std::string(R"(invalid type: string "80", expected u16)")},
      {"true", job(R"("paper_width_mm":true)"), std::string("invalid type: boolean `true`, expected u16")},
      {"array", job(R"("logo_width_px":[8])"), std::string("invalid type: sequence, expected u16")},
  });
}

// Keys match exactly, so unknown, camel-case or capitalised keys are skipped whatever their value,
// and ID leaves id missing. A wrong type is reported ahead of a missing field, and, as the case
// names have it, the alphabetically first wrong key wins over the first in the text: barcode and
// body_text before title.
TEST_F(PrintJobReaderTest, KeysAndOrder) {
  run({
      {"unknown key skipped whatever its value", job(R"("unknown":{"x":[1,2,null]},"zzz":-0.0)"), minimal()},
      {"camel-case key skipped", job(R"("paperWidthMm":"not even a number","openDrawer":true)"), minimal()},
      {"id in capitals names no field", R"({"ID":"j","document_type":"d","title":"t","body_text":"b"})",
       std::string("missing field `id`")},
      {"barcode sorts before title", R"({"id":"j","document_type":"d","title":1,"barcode":2,"body_text":"b"})",
       std::string("invalid type: integer `2`, expected a string")},
      {"wrong type before missing field", R"({"document_type":"d","title":"t","body_text":"b","test_page":"x"})",
       std::string(R"(invalid type: string "x", expected a boolean)")},
      {"body_text sorts first", R"({"title":5,"body_text":null})",
       std::string("invalid type: null, expected a string")},
  });
}

// A job that is neither object nor array is refused with the expected struct named and its value
// described as in field messages; 4.0 keeps its fraction.
TEST_F(PrintJobReaderTest, WholeValueOfTheWrongKind) {
  run({
      {"null", "null", std::string("invalid type: null, expected struct PrintJobPayload")},
      {"number", "42", std::string("invalid type: integer `42`, expected struct PrintJobPayload")},
      {"float", "4.0", std::string("invalid type: floating point `4.0`, expected struct PrintJobPayload")},
      {"text", R"("job")", std::string(R"(invalid type: string "job", expected struct PrintJobPayload)")},
      {"boolean", "true", std::string("invalid type: boolean `true`, expected struct PrintJobPayload")},
  });
  // Keys of the args object are case-sensitive too: Job does not supply job, and the missing key
  // is reported under the same prefix as a reader message.
  EXPECT_EQ(invoke_json("hardware_print_receipt", R"({"Job":{}})"),
            std::string(kJobPrefix) + "command hardware_print_receipt missing required key job");
}

// An array is read by position in member order: id, document_type, sale_id, title, body_text, then
// the optional ones. The first five must be present, sale_id as null at least, so lengths 0 to 4
// are refused; positions six to sixteen may be left off and read as unset. Elements are checked in
// order, so a bad first element is reported before a short length.
TEST_F(PrintJobReaderTest, ArrayForm) {
  auto five = minimal();
  five.sale_id = "S";
  auto six_null = minimal();
  auto seven = minimal();
  seven.role = "r";
  seven.paper_width_mm = 58;
  // Listed in the same member order as the array below, with sale_id unset to match its null.
  PrintJobPayload full{"j1", "receipt", std::nullopt, "T", "B", "receipt_printer", 80, "qr", "bc", false, true,
                       "10.0.0.1", true, "QUJD", 8, 3};
  const std::string sixteen =
      R"(["j1","receipt",null,"T","B","receipt_printer",80,"qr","bc",false,true,"10.0.0.1",true,"QUJD",8,3)";
  // With seventeen elements, an error inside the first sixteen is still reported before the
  // surplus, and the sixteenth position, logo_height_px, is range-checked like the named field.
  run({
      {"empty", "[]", std::string("invalid length 0, expected struct PrintJobPayload with 16 elements")},
      {"one string", R"(["j1"])", std::string("invalid length 1, expected struct PrintJobPayload with 16 elements")},
      {"one element of the wrong type", "[5]", std::string("invalid type: integer `5`, expected a string")},
      {"first element null", R"([null,"d",null,"t","b"])", std::string("invalid type: null, expected a string")},
      {"two strings: sale_id must be present", R"(["j1","receipt"])",
       std::string("invalid length 2, expected struct PrintJobPayload with 16 elements")},
      {"four strings", R"(["a","b","c","d"])",
       std::string("invalid length 4, expected struct PrintJobPayload with 16 elements")},
      {"five with null sale_id", R"(["j1","receipt",null,"T","B"])", minimal()},
      {"five with sale_id", R"(["j1","receipt","S","T","B"])", five},
      {"sale_id of the wrong type", R"(["j1","receipt",3,"T","B"])",
       std::string("invalid type: integer `3`, expected a string")},
      {"six with null role", R"(["j1","receipt",null,"T","B",null])", six_null},
      {"seven", R"(["j1","receipt",null,"T","B","r",58])", seven},
      {"sixteen", sixteen + "]", full},
      {"seventeen", sixteen + R"(,{"anything":1}])",
       std::string("invalid length 17, expected fewer elements in array")},
      {"error inside the sixteen before surplus",
       R"(["j1","receipt",null,"T","B",null,80.0,null,null,null,null,null,null,null,null,null,"x"])",
       std::string("invalid type: floating point `80.0`, expected u16")},
      {"last position checked", R"(["j1","receipt",null,"T","B",null,null,null,null,null,null,null,null,null,null,65536])",
       std::string("invalid value: integer `65536`, expected u16")},
  });
}

}  // namespace
}  // namespace tillhost::hardware
