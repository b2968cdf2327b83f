// The readiness wait and the existence probe over libpq, against a real server that logs every
// connection and statement, and against ports where no server answers.

#include <gtest/gtest.h>

#include <chrono>

#include "pg_fixture.h"
#include "supervisor/pg_probe.h"
#include "supervisor/ports.h"

namespace tillhost::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using supervisor::probe_existing_postgres;
using supervisor::wait_postgres_ready;

// A prepared cluster started by pg_ctl with the connection and statement log on.
class ProbeTest : public PgClusterTest {
 protected:
  // The cluster is started by pg_ctl on a free port in 23000–23999, with connections and
  // statements logged, so the tests can count what each call did on the server.
  void SetUp() override {
    PgClusterTest::SetUp();
    // When the base SetUp skipped, for root, or failed, no runtime exists yet and rt() must not be
    // called.
    if (IsSkipped() || HasFatalFailure()) return;
    rt().install_prepared_cluster();
    auto port = supervisor::find_free_port(23000, 23999);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
    log_ = rt().root() / "statements.log";
    pg_ctl_start(data(), port_, log_, "-c log_connections=on -c log_statement=all");
  }

  // The counts cover the whole log, so tests take differences from a value read earlier. Where
  // absolute counts are compared, nothing counted may have been logged since the server started.
  std::size_t connections() const { return count_lines_containing(log_, "connection received"); }
  std::size_t creations() const { return count_lines_containing(log_, "statement: CREATE DATABASE pos_local OWNER pos_local"); }
  std::size_t existence_queries() const {
    return count_lines_containing(log_, "execute <unnamed>: SELECT 1 FROM pg_database WHERE datname = $1");
  }

  std::uint16_t port_ = 0;
  fs::path log_;
};

TEST_F(ProbeTest, ServerAlreadyUpIsReachedOnTheFirstAttemptAfterThePause) {
  const auto before = connections();
  const auto started = Clock::now();
  // The wait pauses before its first attempt, at least 250 ms here, and a server already up is
  // then reached with a single connection.
  auto ready = wait_postgres_ready(port_, password_);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_EQ(connections() - before, 1u);
  // pos_local exists already: the parameterised existence query is the only statement.
  EXPECT_EQ(existence_queries(), 1u);
  EXPECT_EQ(count_lines_containing(log_, "parameters: $1 = 'pos_local'"), 1u);
  EXPECT_EQ(creations(), 0u);
}

TEST_F(ProbeTest, MissingDatabaseIsCreatedOnceOwnedByPosLocal) {
  // With pos_local dropped, one probe creates it owned by pos_local; a second probe and a wait
  // find it and create nothing.
  ASSERT_TRUE(pg_query(port_, password_, "postgres", "DROP DATABASE pos_local").has_value());
  auto probed = probe_existing_postgres(port_, password_);
  ASSERT_TRUE(probed.has_value()) << probed.error();
  EXPECT_EQ(creations(), 1u);
  auto owner = pg_query(port_, password_, "postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'pos_local'");
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, (std::vector<std::vector<std::string>>{{"pos_local"}}));

  ASSERT_TRUE(probe_existing_postgres(port_, password_).has_value());
  ASSERT_TRUE(wait_postgres_ready(port_, password_).has_value());
  EXPECT_EQ(creations(), 1u) << "later probes find the database and create nothing";
}

TEST_F(ProbeTest, FailingDatabaseCheckEndsAtOnceWithoutPrefix) {
  ASSERT_TRUE(pg_query(port_, password_, "postgres", "DROP DATABASE pos_local").has_value());
  // CREATE DATABASE copies template1, which it refuses while another session uses it.
  PgSession holder(port_, password_, "template1");
  ASSERT_TRUE(holder.ok()) << holder.error();

  const auto before = connections();
  // The wait returns the server's error as it is, with no prefix and no trailing newline, after
  // one connection: this failure is not retried.
  auto waited = wait_postgres_ready(port_, password_);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().starts_with("ERROR:  source database \"template1\" is being accessed by other users"))
      << waited.error();
  EXPECT_FALSE(waited.error().ends_with("\n"));
  EXPECT_EQ(connections() - before, 1u) << "no second attempt";

  auto probed = probe_existing_postgres(port_, password_);
  ASSERT_FALSE(probed.has_value());
  EXPECT_TRUE(probed.error().starts_with("ERROR:  source database \"template1\"")) << probed.error();
}

TEST_F(ProbeTest, WrongPasswordFailsTheSingleProbeAtOnce) {
  const std::string wrong = "Yy1AnotherPasswordAnotherPass99";
  const auto before = connections();
  // A wrong password fails after one connection, with the prefixed libpq text, and the password
  // itself never appears in the message.
  auto probed = probe_existing_postgres(port_, wrong);
  ASSERT_FALSE(probed.has_value());
  EXPECT_TRUE(probed.error().starts_with("Existing PostgreSQL is not reachable: connection to server at \"127.0.0.1\", port "))
      << probed.error();
  EXPECT_NE(probed.error().find("password authentication failed for user \"pos_local\""), std::string::npos);
  EXPECT_EQ(probed.error().find(wrong), std::string::npos);
  EXPECT_EQ(connections() - before, 1u);
}

// Ports without a PostgreSQL server need no cluster; they run as root too.
TEST(ProbeWithoutServer, PortWithoutListenerGivesSixtyAttemptsThenThePrefixedText) {
  // A port from a separate range that nothing listens on, so every connection is refused.
  auto port = supervisor::find_free_port(24000, 24999);
  ASSERT_TRUE(port.has_value());
  const std::string expected_client = "connection to server at \"127.0.0.1\", port " + std::to_string(*port) +
                                      " failed: Connection refused";

  // The probe makes a single attempt and fails at once with its own prefix.
  auto probed = probe_existing_postgres(*port, std::string(kPgTestPassword));
  ASSERT_FALSE(probed.has_value());
  EXPECT_TRUE(probed.error().starts_with("Existing PostgreSQL is not reachable: " + expected_client)) << probed.error();

  const auto started = Clock::now();
  auto waited = wait_postgres_ready(*port, std::string(kPgTestPassword));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().starts_with("PostgreSQL did not become ready: " + expected_client)) << waited.error();
  EXPECT_FALSE(waited.error().ends_with("\n"));
  EXPECT_EQ(waited.error().find(kPgTestPassword), std::string::npos);
  // Sixty attempts with at least 250 ms between them take at least 15 s; the 60 s ceiling bounds
  // the whole wait.
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(ProbeWithoutServer, EveryOneOfTheSixtyAttemptsConnects) {
  // A listener that closes every connection at once: each attempt fails after it connected.
  LoopbackListener closer(0, true);
  ASSERT_TRUE(closer.ok());
  auto waited = wait_postgres_ready(closer.port(), std::string(kPgTestPassword));
  ASSERT_FALSE(waited.has_value());
  // Exactly sixty accepts: each attempt reached the socket, and the last client error is carried
  // into the message.
  EXPECT_EQ(closer.accepted(), 60u);
  EXPECT_TRUE(waited.error().starts_with("PostgreSQL did not become ready: connection to server at \"127.0.0.1\", port " +
                                         std::to_string(closer.port()) + " failed: server closed the connection unexpectedly"))
      << waited.error();
}

}  // namespace
}  // namespace tillhost::test
