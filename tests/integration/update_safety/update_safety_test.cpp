// The update-safety check against loopback HTTP servers that answer what each case says, a
// server that never answers, a port nobody listens on, and a status record before any start or
// left poisoned.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "state/app_state.h"
#include "supervisor/commands.h"
#include "supervisor/update_safety.h"
#include "support/printing_loopback_printer.h"
#include "support/scoped_env.h"

namespace tillhost {
namespace {
using supervisor::check_update_safety;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNotReady = "Local runtime is not ready; cannot verify sync safety.";
constexpr const char* kUnverified = "Unable to verify pending sync before update.";
constexpr const char* kBlocked = "Update blocked: unsynced local transactions must sync or be resolved first.";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kSafe = "";  // expected: success

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A loopback HTTP server whose connectivity endpoint answers through `handler`; every other path
// answers whatever `others` says (404 when unset). Counts the requests it got on every path.
class ConnectivityServer {
 public:
  explicit ConnectivityServer(Handler handler, Handler others = {}) {
    server_.Get("/api/runtime/connectivity", [this, handler](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      handler(req, res);
    });
    server_.Get(".*", [this, others](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (others) {
        others(req, res);
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would never end.
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ConnectivityServer() {
    server_.stop();
    thread_.join();
  }
  ConnectivityServer(const ConnectivityServer&) = delete;
  ConnectivityServer& operator=(const ConnectivityServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

Handler answer(int status, std::string body, std::string type = "application/json") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  };
}

// A state after a successful start whose web application is at `base_url`.
void mark_ready(state::AppState& state, const std::string& base_url) {
  set_runtime_ready(state.status, base_url, 15432, 18080);
}

void poison(common::Mutex<state::RuntimeStatus>& status) {
  try {
    auto guard = status.lock();
    guard->detail = "half-written";
    throw std::runtime_error("start-up thread failed");
  } catch (const std::runtime_error&) {
  }
}

std::string outcome_text(const common::Result<void>& outcome) { return outcome ? kSafe : outcome.error(); }

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::string expected;  // kSafe for success
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ConnectivityAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ConnectivityAnswer, DecidesOnOneRequest) {
  const AnswerCase& c = GetParam();
  ConnectivityServer server(answer(c.status, c.body));
  state::AppState state;
  mark_ready(state, server.base_url());

  EXPECT_EQ(outcome_text(check_update_safety(state.status)), c.expected);
  EXPECT_EQ(server.requests(), 1);
  // Nothing in the record changes, whatever the outcome.
  EXPECT_EQ(get_runtime_status(state).laravel_base_url, server.base_url());
  EXPECT_EQ(get_runtime_status(state).phase, state::RuntimePhase::ready);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ConnectivityAnswer,
    ::testing::Values(
        AnswerCase{"DataCountTwo", 200, R"({"data":{"pending_outbox_count":2}})", kBlocked},
        AnswerCase{"DataZeroWinsOverTopLevel", 200, R"({"data":{"pending_outbox_count":0},"pending_outbox_count":5})",
                   kSafe},
        AnswerCase{"DataNullWinsOverTopLevel",
                   200, R"({"data":{"pending_outbox_count":null},"pending_outbox_count":5})", kSafe},
        AnswerCase{"TopLevelOnly", 200, R"({"pending_outbox_count":1})", kBlocked},
        AnswerCase{"TopLevelWhenDataLacksTheCount", 200, R"({"data":{"online":true},"pending_outbox_count":4})",
                   kBlocked},
        AnswerCase{"TopLevelWhenDataIsAnArray", 200, R"({"data":[{"pending_outbox_count":0}],"pending_outbox_count":1})",
                   kBlocked},
        AnswerCase{"TopLevelWhenDataIsANumber", 200, R"({"data":0,"pending_outbox_count":1})", kBlocked},
        AnswerCase{"OtherSuccessStatus", 201, R"({"data":{"pending_outbox_count":3}})", kBlocked},
        AnswerCase{"CountTooLongForSixtyFourBits", 200,
                   R"({"data":{"pending_outbox_count":123456789012345678901234567890}})", kBlocked},
        AnswerCase{"WrittenWithFraction", 200, R"({"data":{"pending_outbox_count":1.0}})", kSafe},
        AnswerCase{"WrittenWithExponent", 200, R"({"data":{"pending_outbox_count":1e0}})", kSafe},
        AnswerCase{"NegativeZero", 200, R"({"data":{"pending_outbox_count":-0}})", kSafe},
        AnswerCase{"Negative", 200, R"({"data":{"pending_outbox_count":-3}})", kSafe},
        AnswerCase{"Fraction", 200, R"({"data":{"pending_outbox_count":2.5}})", kSafe},
        AnswerCase{"NegativeTooLong", 200, R"({"pending_outbox_count":-123456789012345678901234567890})", kSafe},
        AnswerCase{"String", 200, R"({"data":{"pending_outbox_count":"3"}})", kSafe},
        AnswerCase{"Boolean", 200, R"({"data":{"pending_outbox_count":true}})", kSafe},
        AnswerCase{"Object", 200, R"({"data":{"pending_outbox_count":{"n":1}}})", kSafe},
        AnswerCase{"Array", 200, R"({"pending_outbox_count":[1]})", kSafe},
        AnswerCase{"Zero", 200, R"({"data":{"pending_outbox_count":0}})", kSafe},
        AnswerCase{"NeitherMember", 200, R"({"data":{"online":true}})", kSafe},
        AnswerCase{"EmptyObject", 200, "{}", kSafe},
        AnswerCase{"TopLevelArray", 200, "[1,2]", kSafe},
        AnswerCase{"NotFound", 404, R"({"data":{"pending_outbox_count":0}})", kUnverified},
        AnswerCase{"ServerError", 500, R"({"data":{"pending_outbox_count":0}})", kUnverified},
        AnswerCase{"Unavailable", 503, R"({"message":"Local database unavailable"})", kUnverified}),
    [](const ::testing::TestParamInfo<AnswerCase>& case_info) { return std::string(case_info.param.name); });

// A 2xx body that is not JSON answers the parser's own message, which says where it stopped.
TEST(ConnectivityNotJson, AnswersTheParserMessage) {
  const struct {
    const char* name;
    int status;
    const char* body;
    const char* type;
    const char* message_start;
  } cases[] = {
      {"html page", 200, "<html><body>Maintenance</body></html>", "text/html",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value"},
      {"empty 204", 204, "", "text/plain", "[json.exception.parse_error.101] parse error at line 1, column 1:"},
      {"json then more", 200, R"({"data":{"pending_outbox_count":0}} trailing)", "application/json",
       "[json.exception.parse_error.101] parse error at line 1, column 39: syntax error while parsing value - invalid literal"},
      {"object cut in the middle", 200, R"({"data":{"pending_outbox_count":0)", "application/json",
       "[json.exception.parse_error.101] parse error at line 1, column 34: syntax error while parsing object - unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectivityServer server(answer(c.status, c.body, c.type));
    state::AppState state;
    mark_ready(state, server.base_url());
    auto outcome = check_update_safety(state.status);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error(), StartsWith(c.message_start));
    EXPECT_EQ(server.requests(), 1);
  }
}

// The server announces a longer body than it sends and closes: what arrived is whole JSON that
// would read as safe, but the answer was not complete, so it is not trusted.
TEST(ConnectivityBodyCutShort, AnswersTheClientsTextNotSafe) {
  const std::string whole = R"({"data":{"pending_outbox_count":0}})";
  ConnectivityServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(whole.size() + 40, "application/json", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write(whole.data(), whole.size());
      return false;  // the connection is closed with the rest of the body unsent
    });
  });
  state::AppState state;
  mark_ready(state, server.base_url());
  auto outcome = check_update_safety(state.status);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("40 bytes remaining to read"));
  EXPECT_EQ(server.requests(), 1);
}

// A redirect is an answer outside 2xx: it is not followed to where it points.
TEST(ConnectivityRedirect, IsNotFollowed) {
  ConnectivityServer server(
      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere", 302); },
      answer(200, R"({"data":{"pending_outbox_count":0}})"));
  state::AppState state;
  mark_ready(state, server.base_url());
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kUnverified);
  EXPECT_EQ(server.requests(), 1);
}

// The application is on loopback: a proxy named in the environment never sees the request.
TEST(ConnectivityProxy, EnvironmentProxyIsBypassed) {
  testing::LoopbackPrinter proxy;
  ASSERT_TRUE(proxy.ok());
  const std::string proxy_url = "http://" + proxy.address();
  test::ScopedEnv lower("http_proxy", proxy_url);
  test::ScopedEnv upper("HTTP_PROXY", proxy_url);
  test::ScopedEnv all("ALL_PROXY", proxy_url);
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  ConnectivityServer server(answer(200, R"({"data":{"pending_outbox_count":2}})"));
  state::AppState state;
  mark_ready(state, server.base_url());
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kBlocked);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(proxy.accepted(), 0u);
}

// A server that accepts the connection and the request and never answers: the check gives up at
// its time-out, without a second try.
TEST(ConnectivityTransport, ServerThatNeverAnswersEndsByTheTimeout) {
  testing::LoopbackPrinter silent;
  ASSERT_TRUE(silent.ok());
  state::AppState state;
  mark_ready(state, "http://" + silent.address());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kUnverified);
  // Only a sanity bound: the check does not wait for the server to give in.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  // The client hung up: the one request it sent is all the server got.
  const auto streams = silent.wait_for_closed(1);
  ASSERT_EQ(streams.size(), 1u);
  const std::string request(streams[0].begin(), streams[0].end());
  EXPECT_THAT(request, StartsWith("GET /api/runtime/connectivity HTTP/1.1\r\n"));
  EXPECT_EQ(silent.accepted(), 1u);
}

// A server that sends the start of an answer and then stalls: an answer whose status line and
// headers did not all arrive within the time-out could not be completed, whatever its status
// line said. Only a body that breaks off after whole headers answers the client's text.
TEST(ConnectivityTransport, HeadersThatStallEndByTheTimeoutAsUnverified) {
  for (const char* start : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
                            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"}) {
    testing::LoopbackPrinter stalling(testing::LoopbackPrinter::Options{.greeting = start});
    ASSERT_TRUE(stalling.ok());
    state::AppState state;
    mark_ready(state, "http://" + stalling.address());
    EXPECT_EQ(outcome_text(check_update_safety(state.status)), kUnverified) << start;
    EXPECT_EQ(stalling.accepted(), 1u);
  }
}

// Whole headers and then a body that never comes: the client's own text.
TEST(ConnectivityTransport, BodyThatStallsAfterWholeHeadersAnswersTheClientsText) {
  testing::LoopbackPrinter stalling(testing::LoopbackPrinter::Options{
      .greeting = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"data\":"});
  ASSERT_TRUE(stalling.ok());
  state::AppState state;
  mark_ready(state, "http://" + stalling.address());
  auto outcome = check_update_safety(state.status);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), StartsWith("Operation timed out after "));
}

TEST(ConnectivityTransport, RefusedConnection) {
  state::AppState state;
  mark_ready(state, "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kUnverified);
}

// Only the URL of the last successful start counts, not the phase: a failed retry that stopped
// the earlier servers leaves a stale URL, which is asked.
TEST(ConnectivityStaleUrl, AskedInEveryPhaseOnceAStartSucceeded) {
  ConnectivityServer server(answer(200, R"({"data":{"pending_outbox_count":1}})"));
  state::AppState state;
  mark_ready(state, server.base_url());
  set_runtime_phase(state.status, state::RuntimePhase::resolving_paths, "");
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kBlocked);
  set_runtime_error(state.status, state::RuntimePhase::error, "Failed to start PostgreSQL");
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kBlocked);
  EXPECT_EQ(server.requests(), 2);

  state::AppState stopped;
  mark_ready(stopped, "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  set_runtime_error(stopped.status, state::RuntimePhase::error, "Failed to start PostgreSQL");
  EXPECT_EQ(outcome_text(check_update_safety(stopped.status)), kUnverified);
}

TEST(ConnectivityNoStart, NotReadyInEveryPhaseBeforeTheFirstSuccess) {
  state::AppState state;
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kNotReady);
  for (state::RuntimePhase phase : {state::RuntimePhase::resolving_paths, state::RuntimePhase::starting_postgres, state::RuntimePhase::migrating,
                             state::RuntimePhase::starting_laravel, state::RuntimePhase::waiting_health}) {
    set_runtime_phase(state.status, phase, "");
    EXPECT_EQ(outcome_text(check_update_safety(state.status)), kNotReady) << phase_text(phase);
  }
  set_runtime_error(state.status, state::RuntimePhase::error, "Local services did not become ready (health status=)");
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kNotReady);
}

TEST(ConnectivityPoisoned, AnswersThePoisonedTextWithoutARequest) {
  ConnectivityServer server(answer(200, R"({"data":{"pending_outbox_count":0}})"));
  state::AppState state;
  mark_ready(state, server.base_url());
  poison(state.status);
  ASSERT_TRUE(state.status.is_poisoned());
  EXPECT_EQ(outcome_text(check_update_safety(state.status)), kPoisoned);
  EXPECT_EQ(server.requests(), 0);
}

// While the server holds the request, another thread reads the status: the check holds the status
// lock only to copy the URL. Had it held it longer, the read would wait until the check gave up at
// its time-out, and the check would then answer the failure instead of the server's answer.
TEST(ConnectivityLock, StatusReadableWhileTheRequestIsOpen) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ConnectivityServer server([&](const httplib::Request&, httplib::Response& res) {
    arrived.set_value();
    released.wait_for(std::chrono::seconds(20));
    res.set_content(R"({"data":{"pending_outbox_count":0}})", "application/json");
  });
  state::AppState state;
  mark_ready(state, server.base_url());

  auto check = std::async(std::launch::async, [&] { return check_update_safety(state.status); });
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  EXPECT_TRUE(state.status.try_lock().has_value());
  const state::RuntimeStatus seen = get_runtime_status(state);
  release.set_value();

  EXPECT_EQ(seen.phase, state::RuntimePhase::ready);
  EXPECT_EQ(seen.laravel_base_url, server.base_url());
  EXPECT_EQ(outcome_text(check.get()), kSafe);
}

// The command answers null when safe and is rejected with the check's text otherwise.
TEST(ConnectivityCommand, NullWhenSafeTheTextOtherwise) {
  ConnectivityServer safe(answer(200, R"({"data":{"pending_outbox_count":0}})"));
  state::AppState state;
  mark_ready(state, safe.base_url());
  auto answered = supervisor::commands::check_update_safety(state);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->is_null());

  ConnectivityServer blocked(answer(200, R"({"pending_outbox_count":7})"));
  mark_ready(state, blocked.base_url());
  answered = supervisor::commands::check_update_safety(state);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), kBlocked);

  state::AppState fresh;
  answered = supervisor::commands::check_update_safety(fresh);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), kNotReady);
}

}  // namespace
}  // namespace tillhost
