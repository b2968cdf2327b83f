// A terminal whose data directory was damaged while it was off: its cluster lost PG_VERSION, or a
// folder on the way denies the user, with or without the data of a legacy installation beside
// it. Each start through tillhost-invoke ends in "error" with the text that names the damage and
// deletes nothing; once the damage is mended the next start reaches "ready" with the shop's data
// all there.

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/json.h"
#include "road_fixture.h"
#include "support/scripted_tool.h"
#include "support/web_support.h"

namespace tillhost::roadtest {
namespace {

using test::ScriptedTool;

constexpr const char* kIncomplete = "Local PostgreSQL data directory is incomplete. Contact support before deleting data.";

// The database password as the start wrote it into ".env".
std::string db_password(const test::RoadData& data) {
  const std::string text = test::read_file(data.data_root() / "config" / ".env");
  const std::string prefix = "\nDB_PASSWORD=";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto from = at + prefix.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The rows of the shop's table on the server of the status, or the client's text.
std::string sales_on(const common::Json& status, const test::RoadData& data) {
  if (!status.contains("ok") || !status["ok"]["postgres_port"].is_number()) return "no server: " + status.dump();
  auto rows = test::pg_query(status["ok"]["postgres_port"].get<std::uint16_t>(), db_password(data), "pos_local",
                             "SELECT note FROM till_sales ORDER BY note");
  if (!rows) return rows.error();
  std::string out;
  for (const auto& row : *rows) out += row.at(0) + ";";
  return out;
}

// Ends the tool's input: it exits with 0 after only answers and leaves no server on the data
// folder.
void close_terminal(ScriptedTool& tool, const test::RoadData& data) {
  auto ended = tool.end_input();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << ended->text();
  tool.expect_only_answers();
  EXPECT_TRUE(data.postgres_processes().empty()) << "PostgreSQL outlived the tool";
}

struct Damage {
  const char* name;
  // Whether the data of a legacy installation, a complete cluster of its own, lies beside the
  // data directory.
  bool legacy;
  std::function<void(const test::RoadData&)> make;
  std::function<void(const test::RoadData&)> mend;
  const char* error;
};

fs::path legacy_of(const test::RoadData& data) { return data.home() / "com.marlowind.pos"; }

void lock(const fs::path& folder, bool locked) {
  ASSERT_EQ(::chmod(folder.c_str(), locked ? 0 : 0700), 0) << folder;
}

TEST_F(Road, DamagedDataIsRefusedUntouchedAndServedAgainOnceMended) {
  const auto version_aside = [](const test::RoadData& d) { return d.scratch() / "PG_VERSION"; };
  const std::vector<Damage> damages = {
      {"PG_VERSION removed", false,
       [&](const test::RoadData& d) { fs::rename(d.pg_data() / "PG_VERSION", version_aside(d)); },
       [&](const test::RoadData& d) { fs::rename(version_aside(d), d.pg_data() / "PG_VERSION"); }, kIncomplete},
      {"PG_VERSION removed, a legacy cluster beside", true,
       [&](const test::RoadData& d) { fs::rename(d.pg_data() / "PG_VERSION", version_aside(d)); },
       [&](const test::RoadData& d) { fs::rename(version_aside(d), d.pg_data() / "PG_VERSION"); }, kIncomplete},
      {"a folder on the way to the data folder denies the user, a legacy cluster beside", true,
       [](const test::RoadData& d) { lock(d.data_root() / "postgres", true); },
       [](const test::RoadData& d) { lock(d.data_root() / "postgres", false); }, "Permission denied (os error 13)"},
  };
  const fs::path runtime = test::standin_runtime();
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    test::RoadData terminal;  // a data directory of its own: every case begins with a first start
    int tools = 0;
    const auto tool_folder = [&] { return terminal.scratch() / ("tool-" + std::to_string(tools++)); };

    if (damage.legacy) {
      // An earlier installation's data: a complete cluster of this terminal, copied while it was
      // stopped and before the shop's sale below, so that a copy taken for the current data
      // shows as a missing sale.
      ScriptedTool tool(tool_folder(), runtime);
      ASSERT_EQ(tool.retry_to_the_end()["ok"]["phase"], std::string("ready"));
      close_terminal(tool, terminal);
      fs::copy(terminal.data_root(), legacy_of(terminal), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    {
      // The shop sells; the terminal is switched off.
      ScriptedTool tool(tool_folder(), runtime);
      const common::Json ready = tool.retry_to_the_end();
      ASSERT_EQ(ready["ok"]["phase"], std::string("ready")) << ready.dump();
      ASSERT_TRUE(test::pg_query(ready["ok"]["postgres_port"].get<std::uint16_t>(), db_password(terminal), "pos_local",
                                 "CREATE TABLE till_sales (note text); INSERT INTO till_sales VALUES ('unsynced sale')"));
      ASSERT_EQ(sales_on(ready, terminal), "unsynced sale;");
      close_terminal(tool, terminal);
    }
    const auto data_before = test::snapshot_tree(terminal.data_root());
    const auto legacy_before = test::snapshot_tree(legacy_of(terminal));

    damage.make(terminal);
    // Two power-ons, each refused the same way; the second tool stays for the start after the
    // mend, as a shop's Retry would make it.
    std::unique_ptr<ScriptedTool> tool;
    for (int start = 0; start < 2; ++start) {
      tool = std::make_unique<ScriptedTool>(tool_folder(), runtime);
      const common::Json refused = tool->start_to_the_end();
      EXPECT_EQ(refused["ok"]["phase"], std::string("error")) << refused.dump();
      EXPECT_EQ(refused["ok"]["detail"], std::string(damage.error)) << refused.dump();
      EXPECT_TRUE(terminal.postgres_processes().empty()) << "a server runs on the damaged data folder";
      if (start == 0) close_terminal(*tool, terminal);
    }
    damage.mend(terminal);
    // What the mend put back is all that differs from the data directory before the damage.
    EXPECT_TRUE(test::snapshot_tree(terminal.data_root()) == data_before) << "the damaged data directory was changed";
    EXPECT_TRUE(test::snapshot_tree(legacy_of(terminal)) == legacy_before) << "the legacy folder was changed";
    EXPECT_FALSE(fs::exists(terminal.data_root() / ".migrated_from_com.marlowind.pos"));

    const common::Json mended = tool->retry_to_the_end();
    ASSERT_EQ(mended["ok"]["phase"], std::string("ready")) << mended.dump();
    EXPECT_EQ(sales_on(mended, terminal), "unsynced sale;");
    close_terminal(*tool, terminal);
  }
}

}  // namespace
}  // namespace tillhost::roadtest
