#include "supervisor/update_safety.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "supervisor/commands.h"
#include "supervisor/http_client.h"

namespace tillhost::supervisor {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(3);
constexpr std::string_view kConnectivityPath = "/api/runtime/connectivity";

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kNotReady = "Local runtime is not ready; cannot verify sync safety.";
constexpr std::string_view kUnverified = "Unable to verify pending sync before update.";
constexpr std::string_view kBlocked = "Update blocked: unsynced local transactions must sync or be resolved first.";

// Builds the document as the library does, except that an integer too long for 64 bits stays an
// integer (the largest one) instead of becoming a floating-point number: the count is decided on
// how the number is written, and a count that long is still above 0.
class CountReader : public nlohmann::detail::json_sax_dom_parser<common::Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;

  bool number_float(number_float_t value, const string_t& text) {
    if (text.find_first_not_of("0123456789") == string_t::npos) {
      return number_unsigned(std::numeric_limits<number_unsigned_t>::max());
    }
    return json_sax_dom_parser::number_float(value, text);
  }
};

common::Result<common::Json> parse_answer(std::string_view body) {
  common::Json document;
  CountReader reader(document);
  try {
    common::Json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const common::Json::exception& e) {
    return common::fail(e.what());
  }
  return document;
}

const common::Json* at_pointer(const common::Json& document, const char* pointer) {
  const common::Json::json_pointer path(pointer);
  return document.contains(path) ? &document.at(path) : nullptr;
}

// The decision on a 2xx body: the count at "/data/pending_outbox_count", else at
// "/pending_outbox_count", blocks when written as an integer above 0 without sign, fraction or
// exponent. A body that is not JSON answers the parser's message.
common::Result<void> judge_connectivity_answer(std::string_view body) {
  auto document = parse_answer(body);
  if (!document) return common::fail(document.error());
  // The top-level count is read only when the data member has none, not when it holds 0 or null.
  const common::Json* count = at_pointer(*document, "/data/pending_outbox_count");
  if (!count) count = at_pointer(*document, "/pending_outbox_count");
  if (count && count->is_number_unsigned() && count->get<std::uint64_t>() > 0) return common::fail(std::string(kBlocked));
  return {};
}

}  // namespace

common::Result<void> check_update_safety(common::Mutex<state::RuntimeStatus>& status) {
  std::string base_url;
  {
    auto guard = status.lock();
    if (guard.poisoned()) return common::fail(std::string(kPoisoned));
    if (!guard->laravel_base_url) return common::fail(std::string(kNotReady));
    base_url = *guard->laravel_base_url;
  }

  auto client = LoopbackHttpClient::build(kRequestTimeout);
  if (!client) return common::fail(client.error());
  const HttpExchange exchange = client->get(base_url + std::string(kConnectivityPath));
  // An answer whose status line and headers did not all arrive could not be completed, whatever
  // its status line said.
  const bool success_status = exchange.status >= 200 && exchange.status <= 299;
  if (!exchange.headers_complete || !success_status) return common::fail(std::string(kUnverified));
  // The headers came whole and said success: what failed after them failed in reading the body.
  if (!exchange.completed()) return common::fail(exchange.error);
  return judge_connectivity_answer(exchange.body);
}

namespace commands {

common::Answer check_update_safety(state::AppState& state) {
  if (auto safe = supervisor::check_update_safety(state.status); !safe) return common::fail(safe.error());
  return common::OrderedJson(nullptr);
}

}  // namespace commands
}  // namespace tillhost::supervisor
