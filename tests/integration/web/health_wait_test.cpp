// The health wait against loopback HTTP servers, one per kind of answer.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "supervisor/ports.h"
#include "supervisor/web_server.h"
#include "support/child_role.h"
#include "support/temp_dir.h"

namespace tillhost {
namespace {
using supervisor::wait_for_health;
using namespace std::chrono_literals;

// Answers /api/health with what `answer` gives for the n-th request (1-based).
using Answer = std::function<void(int n, httplib::Response&)>;

class HealthServer {
 public:
  explicit HealthServer(Answer answer) : answer_(std::move(answer)) {
    server_.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
      answer_(++requests_, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens once bound; connections wait in its backlog until the loop accepts them.
  }
  ~HealthServer() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  Answer answer_;
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

Answer always(int status, std::string body, std::string type = "application/json") {
  return [=](int, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  };
}

struct ReadyCase {
  const char* name;
  Answer answer;
  int expected_requests;
};

class HealthReady : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(HealthReady, AnswersSuccessOnTheFirstReadyAnswer) {
  HealthServer server(GetParam().answer);
  auto ready = wait_for_health(server.base_url());
  EXPECT_TRUE(ready) << ready.error();
  EXPECT_EQ(server.requests(), GetParam().expected_requests);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HealthReady,
    ::testing::Values(
        ReadyCase{"PlainText", always(200, "OK", "text/plain"), 1},
        ReadyCase{"Html", always(200, "<html><body>up</body></html>", "text/html"), 1},
        ReadyCase{"EmptyBody", always(204, "", "text/plain"), 1},
        ReadyCase{"StatusReady", always(200, R"({"status":"ready"})"), 1},
        ReadyCase{"OkTrue", always(200, R"({"ok":true})"), 1},
        ReadyCase{"OkTrueWinsOverStatus", always(200, R"({"ok":true,"status":"starting"})"), 1},
        ReadyCase{"StatusReadyWithOkFalse", always(201, R"({"ok":false,"status":"ready"})"), 1},
        ReadyCase{"ReadyOnTheThirdTry",
                  [](int n, httplib::Response& res) {
                    res.status = n == 1 ? 503 : 200;
                    res.set_content(n < 3 ? R"({"ok":false,"status":"starting"})" : R"({"ok":true})",
                                    "application/json");
                  },
                  3},
        // A request that outlasts its 2 s is abandoned and the next try gets the answer.
        ReadyCase{"SlowFirstAnswerTimesOut",
                  [](int n, httplib::Response& res) {
                    if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
                    res.set_content(R"({"ok":true})", "application/json");
                  },
                  2}),
    [](const ::testing::TestParamInfo<ReadyCase>& case_info) { return std::string(case_info.param.name); });

TEST(HealthStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(supervisor::http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(supervisor::http_status_text(404), "404 Not Found");
  EXPECT_EQ(supervisor::http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(supervisor::http_status_text(425), "425 Too Early");
  EXPECT_EQ(supervisor::http_status_text(103), "103 Early Hints");
  EXPECT_EQ(supervisor::http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(supervisor::http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(supervisor::http_status_text(299), "299 <unknown status code>");
}

// The cases below make all 90 tries (36 s and more each), so they run side by side.
struct UnreadyCase {
  const char* name;
  std::optional<Answer> answer;  // nothing: no server listens
  std::string expected;          // the whole error, or its start when `prefix_only`
  bool prefix_only = false;
};

// --- the wait for the web server this shell started ---------------------------------------------

platform::Child started(const std::string& script) {
  auto child = platform::Command("/bin/sh").args({"-c", script}).spawn();
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

std::string exited_text(const std::string& status, const std::filesystem::path& log) {
  return fmt::format("FrankenPHP exited during start-up ({}). See {} for the reason, then press Retry.", status,
                     log.string());
}

// A web server that could not bind its port has ended before the first try, while another
// program answers ready on that port: the wait ends at once with the exit and never asks it.
TEST(HealthWaitOwnServer, ServerThatHasExitedEndsTheWaitWhateverAnswersItsPort) {
  HealthServer other(always(200, R"({"ok":true})"));
  test::TempDir dir;
  const auto log = dir / "logs" / "frankenphp.log";
  platform::Child server = started("echo 'Failed to listen on 127.0.0.1: Address already in use' >&2; exit 3");
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(server.id()); }, 5s));

  auto ready = wait_for_health(other.base_url(), server, log);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), exited_text("exit status: 3", log));
  EXPECT_EQ(other.requests(), 0) << "another program's answer was asked for";
}

// Looked at before every try: a server that ends while the application is not yet ready ends the
// wait with its exit, long before the 90 tries run out; one killed says so.
TEST(HealthWaitOwnServer, ServerThatEndsDuringTheWaitEndsItWithItsStatus) {
  HealthServer starting(always(503, "starting", "text/plain"));
  test::TempDir dir;
  const auto log = dir / "frankenphp.log";
  platform::Child server = started("sleep 1.5; exit 255");
  auto ready = wait_for_health(starting.base_url(), server, log);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), exited_text("exit status: 255", log));
  EXPECT_GE(starting.requests(), 1);
  EXPECT_LT(starting.requests(), 10);

  platform::Child killed = started("sleep 300");
  // Signalled by its id: the wait alone owns the handle, and the id stays the child's until the
  // wait reaps it.
  std::thread cut([pid = killed.id()] {
    std::this_thread::sleep_for(1s);
    ::kill(pid, SIGKILL);
  });
  auto after_kill = wait_for_health(starting.base_url(), killed, log);
  cut.join();
  ASSERT_FALSE(after_kill);
  EXPECT_EQ(after_kill.error(), exited_text("signal: 9 (SIGKILL)", log));
}

// Its twin: a server that runs is waited for as before, and its first ready answer is taken.
TEST(HealthWaitOwnServer, RunningServerIsReadyOnTheFirstReadyAnswer) {
  HealthServer ready_server([](int n, httplib::Response& res) {
    res.status = n < 3 ? 503 : 200;
    res.set_content(R"({"status":"ready"})", "application/json");
  });
  test::TempDir dir;
  platform::Child server = started("sleep 300");
  test::KillOnExit end_server(server);
  auto ready = wait_for_health(ready_server.base_url(), server, dir / "frankenphp.log");
  EXPECT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready_server.requests(), 3);
}

TEST(HealthWaitSlow, EveryUnreadyAnswerExhaustsTheNinetyTries) {
  const std::vector<UnreadyCase> cases{
      {"starting", always(200, R"({"ok":false,"status":"starting"})"),
       "Local services did not become ready (health status=starting)"},
      {"ok as a string", always(200, R"({"ok":"true"})"), "Local services did not become ready (health status=)"},
      {"status not a string", always(200, R"({"ok":false,"status":1})"),
       "Local services did not become ready (health status=)"},
      {"json array", always(200, R"([true,"ready"])"), "Local services did not become ready (health status=)"},
      {"503 on every try", always(503, R"({"ok":false})"),
       "Local services did not become ready (HTTP 503 Service Unavailable)"},
      {"code without phrase", always(599, "odd"), "Local services did not become ready (HTTP 599 <unknown status code>)"},
      {"last try decides",
       [](int n, httplib::Response& res) {
         res.status = n < 90 ? 503 : 200;
         res.set_content(R"({"status":"migrating"})", "application/json");
       },
       "Local services did not become ready (health status=migrating)"},
      {"nothing listening", std::nullopt, "Local services did not become ready (Failed to connect to 127.0.0.1 port ",
       true},
  };

  std::vector<std::unique_ptr<HealthServer>> servers;
  std::vector<std::string> urls;
  for (const auto& c : cases) {
    if (c.answer) {
      servers.push_back(std::make_unique<HealthServer>(*c.answer));
      urls.push_back(servers.back()->base_url());
    } else {
      auto port = supervisor::find_free_port(1, 0);  // a port the system chose and nobody holds
      ASSERT_TRUE(port);
      servers.push_back(nullptr);
      urls.push_back("http://127.0.0.1:" + std::to_string(*port));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<common::Result<void>>> waits;
  for (const auto& url : urls) waits.push_back(std::async(std::launch::async, [url] { return wait_for_health(url); }));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    common::Result<void> outcome = waits[i].get();
    ASSERT_FALSE(outcome);
    if (cases[i].prefix_only) {
      EXPECT_EQ(outcome.error().rfind(cases[i].expected, 0), 0u) << outcome.error();
      EXPECT_EQ(outcome.error().back(), ')');
    } else {
      EXPECT_EQ(outcome.error(), cases[i].expected);
    }
    if (servers[i]) {
      EXPECT_EQ(servers[i]->requests(), 90);
    }
  }
  // Every try waits 400 ms first: 90 tries cannot end sooner than 36 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(36));
}

}  // namespace
}  // namespace tillhost
