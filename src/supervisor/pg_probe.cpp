#include "supervisor/pg_probe.h"

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace tillhost::supervisor {
namespace {

constexpr int kReadyAttempts = 60;
constexpr auto kPauseBeforeAttempt = std::chrono::milliseconds(250);
constexpr const char* kExistenceQuery = "SELECT 1 FROM pg_database WHERE datname = $1";
constexpr const char* kCreateStatement = "CREATE DATABASE pos_local OWNER pos_local";

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using QueryResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq's texts end with a line feed; the callers show them inside a sentence of their own.
std::string client_text(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// libpq prints server notices on standard error by default; the probes stay silent.
void ignore_notice(void*, const char*) {}

common::Result<Connection> connect(std::uint16_t port, const std::string& password) {
  const std::string port_text = std::to_string(port);
  // Keywords and values are passed apart and the values are never parsed as a connection
  // string, so no password can change what the connection does. `hostaddr` pins the address
  // itself, so no PGHOSTADDR or service file in the environment can send the login elsewhere.
  const char* const keywords[] = {"host",   "hostaddr", "port",    "user",       "password",
                                  "dbname", "sslmode",  "gssencmode", nullptr};
  const char* const values[] = {"127.0.0.1", "127.0.0.1", port_text.c_str(), "pos_local", password.c_str(),
                                "postgres",  "disable",   "disable",         nullptr};
  Connection conn(PQconnectdbParams(keywords, values, 0), &PQfinish);
  if (!conn) return common::fail("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return common::fail(client_text(PQerrorMessage(conn.get())));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return conn;
}

std::string failure_text(PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    std::string text = client_text(PQresultErrorMessage(result));
    if (!text.empty()) return text;
  }
  return client_text(PQerrorMessage(conn));
}

// Makes sure the application database exists; the existence test is the only statement sent
// when it does.
common::Result<void> ensure_database(PGconn* conn) {
  const char* const params[] = {"pos_local"};
  QueryResult found(PQexecParams(conn, kExistenceQuery, 1, nullptr, params, nullptr, nullptr, 0), &PQclear);
  if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) return common::fail(failure_text(conn, found.get()));
  if (PQntuples(found.get()) > 0) return {};

  QueryResult created(PQexec(conn, kCreateStatement), &PQclear);
  if (!created || PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    return common::fail(failure_text(conn, created.get()));
  }
  return {};
}

}  // namespace

common::Result<void> probe_existing_postgres(std::uint16_t port, const std::string& password) {
  auto conn = connect(port, password);
  if (!conn) return common::fail(fmt::format("Existing PostgreSQL is not reachable: {}", conn.error()));
  return ensure_database(conn->get());
}

namespace {

// The readiness wait; `server`, when given, is the started server whose end also ends it.
common::Result<void> wait_until_ready(std::uint16_t port, const std::string& password, platform::Child* server,
                                      const std::filesystem::path& log_file) {
  std::string last_failure;
  for (int attempt = 1; attempt <= kReadyAttempts; ++attempt) {
    std::this_thread::sleep_for(kPauseBeforeAttempt);
    if (server != nullptr) {
      auto ended = server->try_wait();
      if (ended && *ended) {
        // The server's own words on why it stopped are in its log, which the shell never reads.
        std::error_code ec;
        const std::filesystem::path shown = std::filesystem::absolute(log_file, ec);
        return common::fail(fmt::format("PostgreSQL exited during start-up ({}). See {} for the reason, then press Retry.",
                                        (*ended)->text(), (ec ? log_file : shown).string()));
      }
    }
    auto conn = connect(port, password);
    if (!conn) {
      last_failure = std::move(conn.error());
      continue;
    }
    return ensure_database(conn->get());
  }
  return common::fail(fmt::format("PostgreSQL did not become ready: {}", last_failure));
}

}  // namespace

common::Result<void> wait_postgres_ready(std::uint16_t port, const std::string& password) {
  return wait_until_ready(port, password, nullptr, {});
}

common::Result<void> wait_postgres_ready(std::uint16_t port, const std::string& password, platform::Child& server,
                                         const std::filesystem::path& log_file) {
  return wait_until_ready(port, password, &server, log_file);
}

}  // namespace tillhost::supervisor
