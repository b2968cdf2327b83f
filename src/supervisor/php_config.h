#pragma once
// Configuration of the local web back end: the application's ".env", the PHP runtime's
// "php.ini", and the environment that every PHP child process gets.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/private_fs.h"
#include "platform/process.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

// Writes the 29 lines of ".env" to `paths.env_file` (mode 0600: it holds the database password
// and the application key) and copies it to `laravel_root`/".env"; a failed copy is ignored. The
// APP_KEY of the previous `env_file` is kept, so the key survives every rewrite; a new one is
// drawn only when that file or its key line is gone.
[[nodiscard]] common::Result<void> write_env_file(const RuntimePaths& paths, std::uint16_t postgres_port, const std::string& db_password,
                                                  std::uint16_t web_port, const std::string& central_url);

// Writes "php.ini" into `data_root`/"config" and points the command at it: PHPRC, PATH (the
// FrankenPHP folder and the PostgreSQL programs ahead of the shell's own PATH), OPENSSL_CONF when
// the packaged OpenSSL configuration exists (removed otherwise), and the no-console flag. On a
// failure the command is left as it was.
[[nodiscard]] common::Result<void> configure_php_command(platform::Command& command, const RuntimePaths& paths);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The six DB_* variables, in the order the caller sets them.
EnvPairs php_db_env(std::uint16_t postgres_port, const std::string& db_password);

// Copies `env_file` to `laravel_root`/".env", readable by the user alone.
[[nodiscard]] common::Result<void> copy_env_into_laravel_root(const RuntimePaths& paths);

}  // namespace tillhost::supervisor
