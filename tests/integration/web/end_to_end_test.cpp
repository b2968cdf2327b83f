// The whole road on real components: a runtime folder from the devkit script, the private
// PostgreSQL cluster, ".env", the migration, FrankenPHP, the health wait, the application's
// answers from its database, and both servers stopped with nothing left running.
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "supervisor/php_config.h"
#include "supervisor/postgres.h"
#include "web_fixture.h"

namespace tillhost::webtest {
namespace {
namespace fs = std::filesystem;
using supervisor::DeviceCredential;

class EndToEnd : public StandinRuntime {
 protected:
  void SetUp() override {
    // Skipping here returns before StandinRuntime::SetUp runs, so a skipped test does none of the
    // base fixture's setup.
    if (test::running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    StandinRuntime::SetUp();
  }
};

TEST_F(EndToEnd, ClusterMigrationServerAndHealthThenBothStopped) {
  const std::string password = "e2e Pa55;word";
  auto pg = supervisor::ensure_postgres(paths, password);
  ASSERT_TRUE(pg) << pg.error();

  ASSERT_TRUE(supervisor::write_env_file(paths, pg->port, password, 18080, "https://central.example.test"));
  auto migrated = supervisor::run_migrations(paths, pg->port, password);
  ASSERT_TRUE(migrated) << migrated.error();
  // Running the migration twice checks that a schema already migrated is accepted rather than
  // reported as an error.
  auto again = supervisor::run_migrations(paths, pg->port, password);
  ASSERT_TRUE(again) << "a second migration finds the schema current: " << again.error();

  auto migrations = test::pg_query(pg->port, password, "pos_local", "SELECT count(*) FROM migrations");
  ASSERT_TRUE(migrations) << migrations.error();
  // pg_query returns rows of text columns, so the count is compared as the string in the first
  // column of the first row.
  EXPECT_EQ(migrations->at(0).at(0), "2");
  // Three outbox rows go in, one with sent_at set, so two stay unsent; the connectivity answer
  // below must report exactly 2.
  auto rows = test::pg_query(pg->port, password, "pos_local",
                             "INSERT INTO sync_outbox (event_type, sent_at) VALUES "
                             "('sale.created', NULL), ('sale.created', NULL), ('sale.created', now()) "
                             "RETURNING id");
  ASSERT_TRUE(rows) << rows.error();

  // The credential callback always answers an empty optional, so the server starts with no device
  // credential.
  auto server = supervisor::start_frankenphp(paths, pg->port, password, "https://central.example.test", [] {
    return common::Result<std::optional<DeviceCredential>>(std::optional<DeviceCredential>());
  });
  ASSERT_TRUE(server) << server.error();
  // A failed health wait is only an EXPECT, so the page checks still run and the FrankenPHP log is
  // printed for diagnosis.
  auto healthy = supervisor::wait_for_health(server->base_url);
  EXPECT_TRUE(healthy) << healthy.error() << "\n" << test::read_file(paths.logs_dir / "frankenphp.log");

  httplib::Client client("127.0.0.1", server->port);
  client.set_read_timeout(5);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (const char* command : {"hardware_print_receipt", "hardware_open_cash_drawer", "hardware_read_scale_weight",
                              "hardware_update_customer_display", "check_update_safety", "window.tillhost"}) {
    EXPECT_NE(page->body.find(command), std::string::npos) << command;
  }
  auto connectivity = client.Get("/api/runtime/connectivity");
  ASSERT_TRUE(connectivity);
  EXPECT_EQ(connectivity->status, 200);
  // Comparing parsed JSON ignores key order and whitespace in the application's body.
  EXPECT_EQ(common::Json::parse(connectivity->body), common::Json::parse(R"({"data":{"pending_outbox_count":2}})"));

  // Stopped as the shell stops them: FrankenPHP killed first, then PostgreSQL through pg_ctl.
  EXPECT_TRUE(stop_server(*server)) << "a FrankenPHP process is still running";
  // PostgreSQL is stopped only after FrankenPHP, matching the shell's order.
  supervisor::pg_ctl_stop(pg->child, paths);
  EXPECT_TRUE(wait_until_no_process_mentions(paths.postgres_data_dir.string())) << "PostgreSQL is still running";
  // PostgreSQL removes postmaster.pid on a clean shutdown, so its absence shows pg_ctl finished
  // the stop.
  EXPECT_FALSE(fs::exists(paths.postgres_data_dir / "postmaster.pid"));
  httplib::Client after("127.0.0.1", server->port);
  // A one-second connect time-out makes the closed port fail quickly instead of waiting out the
  // default.
  after.set_connection_timeout(1);
  EXPECT_FALSE(after.Get("/api/health"));
}

}  // namespace
}  // namespace tillhost::webtest
