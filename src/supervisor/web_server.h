#pragma once
// The packaged web application's three start-up steps: the schema migration, the FrankenPHP web
// server on the loopback interface, and the wait until its health endpoint reports ready.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/process.h"
#include "supervisor/device_settings.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

inline constexpr std::uint16_t kWebPortLowest = 18080;
inline constexpr std::uint16_t kWebPortHighest = 18199;

struct FrankenphpServer {
  platform::Child child;
  std::string base_url;  // "http://127.0.0.1:{port}", no trailing slash
  std::uint16_t port = 0;
};

// Runs "artisan migrate --force" with FrankenPHP's command-line PHP in `laravel_root` and waits for
// it. A non-zero exit answers the first 400 characters of "Database migration failed. {out} {err}"
// and leaves the whole message in `logs_dir`/"migrate-failure.log".
[[nodiscard]] common::Result<void> run_migrations(const RuntimePaths& paths, std::uint16_t postgres_port, const std::string& db_password);

// Where start_frankenphp gets the terminal's device identity from.
using DeviceCredentialLoader = std::function<common::Result<std::optional<DeviceCredential>>()>;

// Chooses the web port (18080 to 18199), rewrites ".env" with it and starts FrankenPHP's web
// server on 127.0.0.1 with the document root `laravel_root`/"public", its output appended to
// `logs_dir`/"frankenphp.log". The device identity goes to the server when one is stored.
[[nodiscard]] common::Result<FrankenphpServer> start_frankenphp(const RuntimePaths& paths,
                                                               std::uint16_t postgres_port,
                                                               const std::string& db_password,
                                                               const std::string& central_url);
[[nodiscard]] common::Result<FrankenphpServer> start_frankenphp(const RuntimePaths& paths,
                                                               std::uint16_t postgres_port,
                                                               const std::string& db_password,
                                                               const std::string& central_url,
                                                               const DeviceCredentialLoader& load_credential);

// Polls `base_url`/"api/health" up to 90 times, 400 ms before each try and at most 2 s per request,
// over one HTTP client. Success on the first ready answer; otherwise
// "Local services did not become ready ({})" with what the last try met.
[[nodiscard]] common::Result<void> wait_for_health(const std::string& base_url);

// The same wait for the web server this shell has just started, whose output goes to `log_file`:
// it also ends as soon as that server has exited, which is looked at before every try and again
// before a ready answer is taken, with "FrankenPHP exited during start-up ({exit status}). See
// {log file} for the reason, then press Retry." A ready answer from whatever else listens on the
// port is never taken for the server's own. A server whose end cannot be looked at is waited for
// as any other.
[[nodiscard]] common::Result<void> wait_for_health(const std::string& base_url, platform::Child& server,
                                                   const std::filesystem::path& log_file);

// "{code} {standard reason phrase}", or "{code} <unknown status code>".
std::string http_status_text(long code);

}  // namespace tillhost::supervisor
