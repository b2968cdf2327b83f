/*
 * Test support for crash tests of the shell's start-up. PackagedRuntime copies the runtime into a
 * temporary folder and pads its bundle with library-sized files; Terminal owns one terminal's data
 * home and starts shells, or the invoke tool, against it. starts_ is shared by start_shell() and
 * error_detail() to name each run's folder and by check_complete_start() to number its sale. kept_
 * is filled at the first complete start (password, APP_KEY, sales) so every later
 * check_complete_start() can compare against it; it is meant to run on the log of a shell that
 * reached "ready".
 */
#include "terminal.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "supervisor/device_settings.h"
#include "supervisor/paths.h"
#include "supervisor/postgres.h"
#include "support/invoke_tool.h"
#include "support/pg_runtime.h"
#include "support/scoped_env.h"

#ifndef TILLHOST_INVOKE_EXE
#error "the tool's path comes from the build"
#endif

namespace tillhost::crashtest {

namespace {

// The web application's files besides the stand-in's own: about as many, and as big, as the
// libraries a real one brings along.
constexpr int kBulkPackages = 60;
// 60 packages of 20 files of 8 KiB each: 1200 files, 9600 KiB in all.
constexpr int kBulkFilesPerPackage = 20;
constexpr std::size_t kBulkFileBytes = 8 * 1024;

// A string of only blanks gives an empty one; "  x \n" gives "x".
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The files under a folder (relative path -> size), for telling a whole copy from a partial one.
std::map<std::string, std::uintmax_t> file_sizes(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  // The error_code overloads make a missing folder an empty map instead of an exception, and the
  // walk stops at the first error.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Symlinks are skipped, so only real files take part in the size comparison.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      out[fs::relative(it->path(), dir).string()] = it->file_size(ec);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> cannot_run_reason() {
  if (test::running_as_root()) return "PostgreSQL refuses to run as root";
  if (!test::in_test_keyring()) {
    return "the shell keeps the database password in the credential store; run under the test command "
           "(scripts/with-keyring.sh) so that only a throw-away keyring is touched";
  }
  return std::nullopt;
}

PackagedRuntime::PackagedRuntime() : path_(dir_.path() / "runtime") {
  test::copy_runtime(path_);
  const std::string line = "<?php // a library file of the packaged application, as shipped\n";
  std::string body;
  while (body.size() < kBulkFileBytes) body += line;
  body.resize(kBulkFileBytes);
  for (int p = 0; p < kBulkPackages; ++p) {
    // Folders package00 to package59 under vendor, each with File00.php to File19.php.
    const fs::path package = bundle() / "vendor" / fmt::format("package{:02}", p) / "src";
    fs::create_directories(package);
    for (int f = 0; f < kBulkFilesPerPackage; ++f) test::write_file(package / fmt::format("File{:02}.php", f), body);
  }
}

// Each call bumps builds_ and writes it into the manifest twice, so the bundle's content differs
// from that of every earlier build.
void PackagedRuntime::change_bundle() {
  ++builds_;
  test::write_file(bundle() / "public" / "build" / "manifest.json",
                   fmt::format(R"({{"standin":true,"build":{},"resources/app.js":{{"file":"assets/app-{}.js"}}}})"
                               "\n",
                               builds_, builds_));
}

std::string PackagedRuntime::fingerprint() const { return supervisor::bundle_fingerprint(bundle()); }

// A missing entry and an unreadable value both answer nothing.
std::optional<std::string> keyring_password() {
  auto& store = platform::default_credential_store();
  auto entry = store.open(supervisor::kCurrentService, supervisor::kPgPasswordEntry);
  if (!entry) return std::nullopt;
  auto value = store.read(*entry);
  if (!value) return std::nullopt;
  return *value;
}

// Entries under both the current and the legacy service are removed; a failed removal is ignored.
void forget_keyring_password() {
  auto& store = platform::default_credential_store();
  for (auto service : {supervisor::kCurrentService, supervisor::kLegacyService}) {
    if (auto entry = store.open(service, supervisor::kPgPasswordEntry)) (void)store.remove(*entry);
  }
}

// The first line starting with "NAME=" whose trimmed value is not empty wins: for
// "APP_KEY=\nAPP_KEY= abc " the answer is "abc". The "=" keeps "APP_KEY_OLD=" from matching;
// quotes are kept as written.
std::optional<std::string> env_value(const fs::path& env_file, const std::string& name) {
  const std::string text = test::read_file(env_file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(name + "=")) {
      std::string value = trim(line.substr(name.size() + 1));
      if (!value.empty()) return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Only the last phase line counts; the value runs to the next blank or newline, or to the log's
// end when find_first_of gives npos.
std::optional<std::string> last_phase(const std::string& log) {
  const std::string needle = "runtime.phase phase=";
  const auto at = log.rfind(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + needle.size();
  return log.substr(begin, log.find_first_of(" \n", begin) - begin);
}

// Nothing unless the last ready line carries both numbers in exactly this order.
std::optional<ReadyPorts> ready_ports(const std::string& log) {
  const auto at = log.rfind("runtime.phase phase=ready ");
  if (at == std::string::npos) return std::nullopt;
  unsigned laravel = 0, postgres = 0;
  if (std::sscanf(log.c_str() + at, "runtime.phase phase=ready laravel_port=%u postgres_port=%u", &laravel,
                  &postgres) != 2) {
    return std::nullopt;
  }
  return ReadyPorts{static_cast<std::uint16_t>(laravel), static_cast<std::uint16_t>(postgres)};
}

Terminal::Terminal(const PackagedRuntime& runtime)
    : runtime_(&runtime), data_(std::make_unique<test::RoadData>()), data_root_(data_->data_root()) {
  // A new terminal: no data folder and no password yet, so that its first start makes both.
  forget_keyring_password();
}

Terminal::~Terminal() {
  // RoadData stops the cluster and ends what still runs from the shells' folders.
  data_.reset();
}

common::Result<std::unique_ptr<test::ShellProcess>> Terminal::start_shell() {
  // The pre-increment numbers the first start "start-001"; error_detail() shares the counter, so
  // no two runs share a folder.
  const fs::path folder = data_->scratch() / fmt::format("start-{:03}", ++starts_);
  // Every start of this terminal points XDG_DATA_HOME at the same home, so they all work on one
  // data folder.
  return test::ShellProcess::start(folder, runtime_->path(), {{"XDG_DATA_HOME", data_->home().string()}});
}

std::optional<std::string> Terminal::wait_outcome(test::ShellProcess& shell, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The do-while checks once even with a zero timeout; since only the last phase counts, a later
  // "ready" after an "error" answers "ready".
  do {
    const auto phase = last_phase(shell.log_text());
    if (phase == "ready" || phase == "error") return phase;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string Terminal::error_detail() {
  // The same counter as start_shell(), so invoke folders and start folders never collide.
  const fs::path folder = data_->scratch() / fmt::format("invoke-{:03}", ++starts_);
  fs::create_directories(folder);
  // The tool is linked into its own folder with a "resources" symlink to the packaged runtime
  // beside it.
  fs::create_hard_link(TILLHOST_INVOKE_EXE, folder / "tillhost-invoke");
  fs::create_directory_symlink(runtime_->path(), folder / "resources");
  auto tool = platform::Command(folder / "tillhost-invoke")
                  .env("XDG_DATA_HOME", data_->home().string())
                  .stdin_(platform::Stdio::piped())
                  .stdout_(platform::Stdio::piped())
                  .stderr_(platform::Stdio::append_to(folder / "invoke.log"))
                  .spawn();
  if (!tool) return "tillhost-invoke did not start: " + tool.error();
  std::string detail = "no outcome within 120 s";
  // The status is polled only if retry_runtime answered {"ok":null}; otherwise the default text
  // above is returned.
  if (testing::call_running_tool(*tool, R"({"cmd":"retry_runtime"})") == common::Json::parse(R"({"ok":null})")) {
    test::eventually(
        [&] {
          common::Json status = testing::call_running_tool(*tool, R"({"cmd":"get_runtime_status"})");
          const common::Json& phase = status["ok"]["phase"];
          if (phase == "ready") detail = "ready";
          if (phase == "error")
            detail = status["ok"]["detail"].is_string() ? status["ok"]["detail"].get<std::string>() : status.dump();
          return phase == "ready" || phase == "error";
        },
        120s);
  }
  tool->close_stdin();  // stops what the tool started, as a window's close does
  (void)tool->wait();
  return detail;
}

std::vector<std::string> Terminal::check_complete_start(const std::string& log) {
  std::vector<std::string> problems;
  const auto ports = ready_ports(log);
  // Without ports or a password none of the later checks can run, so each answers with that one
  // problem.
  if (!ports) return {"the ready line carries no ports"};
  const auto password = keyring_password();
  if (!password) return {"the keyring holds no database password"};

  // A refused connection ends the checks, since every later query uses the same port and password.
  if (auto opened = test::pg_query(ports->postgres, *password, "pos_local", "SELECT 1"); !opened) {
    problems.push_back("the running cluster refuses the keyring's password: " + opened.error());
    return problems;
  }
  const fs::path env_file = data_root_ / "config" / ".env";
  const auto app_key = env_value(env_file, "APP_KEY");
  if (!app_key) return {"config/.env holds no APP_KEY"};
  // Comparing optionals means a missing DB_PASSWORD also counts as another password.
  if (env_value(env_file, "DB_PASSWORD") != password)
    problems.push_back(".env names another password than the keyring");
  if (env_value(data_root_ / "laravel-runtime" / ".env", "APP_KEY") != app_key) {
    problems.push_back("the working copy's .env has another APP_KEY than config/.env");
  }

  if (kept_) {
    if (*password != kept_->password) problems.push_back("the database password changed");
    if (*app_key != kept_->app_key) problems.push_back("the APP_KEY changed");
    auto rows = test::pg_query(ports->postgres, *password, "pos_local", "SELECT total_cents FROM sales");
    if (!rows) {
      problems.push_back("the sales cannot be read: " + rows.error());
    } else {
      for (long long kept_row : kept_->rows) {
        const bool found = std::any_of(rows->begin(), rows->end(),
                                       [&](const auto& row) { return row.at(0) == std::to_string(kept_row); });
        if (!found) problems.push_back(fmt::format("the sale {} of an earlier complete start is gone", kept_row));
      }
    }
  } else {
    // At the first complete start there is nothing to compare yet; its sale is added below.
    kept_ = Kept{*password, *app_key, {}};
  }

  if (staged_cluster_present()) {
    problems.push_back("the staging folder of an interrupted first run is still beside the data folder");
  }
  if (!working_copy_current())
    problems.push_back("the working copy's marker is not the packaged application's fingerprint");
  const auto copied = file_sizes(data_root_ / "laravel-runtime");
  // Only the first missing or differently sized file is reported, so this adds one problem at
  // most.
  for (const auto& [file, size] : file_sizes(runtime_->bundle())) {
    auto found = copied.find(file);
    if (found == copied.end() || found->second != size) {
      problems.push_back("the working copy lacks " + file + " or holds part of it");
      break;
    }
  }

  // After "start-003" the sale is 100003; error_detail() also bumps starts_, so the numbers may
  // skip.
  const long long sale = 100000 + starts_;  // one a start, so each is told apart
  if (auto written = test::pg_query(ports->postgres, *password, "pos_local",
                                    fmt::format("INSERT INTO sales (total_cents) VALUES ({})", sale));
      written) {
    // kept_ is always set here, either by an earlier start or just above.
    kept_->rows.push_back(sale);
  } else {
    problems.push_back("a sale cannot be written: " + written.error());
  }
  return problems;
}

std::string Terminal::disk_state() const {
  std::error_code ec;
  const bool version = fs::exists(pg_data() / "PG_VERSION", ec);
  const bool marker = fs::exists(pg_data() / ".pos_initialized", ec);
  // The four cases of PG_VERSION and the marker, each with its own text.
  std::string state = version ? (marker ? "cluster complete" : "cluster incomplete (PG_VERSION, no marker)")
                              : (marker ? "no cluster (marker only)" : "no cluster");
  std::vector<std::string> beside;
  // Any entry of postgres/ other than "data", such as an interrupted first run's staging folder,
  // is named.
  for (fs::directory_iterator it(data_root_ / "postgres", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "data") beside.push_back(it->path().filename().string());
  }
  if (!beside.empty()) state += fmt::format(", beside it: {}", fmt::join(beside, " "));
  if (!fs::exists(data_root_ / "laravel-runtime", ec)) {
    state += ", no working copy";
  } else if (!working_copy_current()) {
    state += ", working copy stale";
  }
  return state;
}

bool Terminal::staged_cluster_present() const {
  std::error_code ec;
  return fs::exists(supervisor::cluster_staging_dir(pg_data()), ec);
}

bool Terminal::working_copy_current() const {
  // Trimming lets a trailing newline in the marker file still match the fingerprint.
  return trim(test::read_file(data_root_ / "laravel-runtime" / ".bundle_ready")) == runtime_->fingerprint();
}

}  // namespace tillhost::crashtest
