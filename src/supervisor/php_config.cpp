#include "supervisor/php_config.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/private_fs.h"
#include "platform/random.h"

namespace tillhost::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr char kPathSeparator = ':';
constexpr std::string_view kKeyPrefix = "APP_KEY=";

// The key of the first "APP_KEY=" line with a value that is not blank. Lines end at a line feed;
// a carriage return just before it is not part of the line.
std::optional<std::string> key_from(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kKeyPrefix)) {
      std::string value = common::text::trim(line.substr(kKeyPrefix.size()));
      if (!value.empty()) return value;
    }
    start = next;
  }
  return std::nullopt;
}

// The key to take over, or nothing when there is none: no file, not UTF-8, no key line. A file
// that is there but cannot be read fails instead: a new key would make everything the
// application encrypted with the old one unreadable.
common::Result<std::optional<std::string>> previous_key(const fs::path& env_file) {
  auto text = platform::read_file_if_present(env_file);
  if (!text) return common::fail(text.error());
  if (!*text || !common::text::is_valid_utf8(**text)) return std::optional<std::string>();
  return key_from(**text);
}

common::Result<std::string> new_app_key() {
  auto bytes = platform::random_bytes(32);
  if (!bytes) return common::fail(bytes.error());
  return "base64:" + platform::base64_encode(*bytes);
}

std::string env_text(const std::string& key, std::uint16_t postgres_port, const std::string& db_password,
                     std::uint16_t web_port, const std::string& central_url) {
  return fmt::format(
      "APP_NAME=\"Tillhost\"\n"
      "APP_ENV=production\n"
      "APP_KEY={key}\n"
      "APP_DEBUG=false\n"
      "APP_URL=http://127.0.0.1:{web}\n"
      "\n"
      "APP_LOCALE=en\n"
      "APP_FALLBACK_LOCALE=en\n"
      "\n"
      "LOG_CHANNEL=single\n"
      "LOG_LEVEL=info\n"
      "\n"
      "DB_CONNECTION=pgsql\n"
      "DB_HOST=127.0.0.1\n"
      "DB_PORT={pg}\n"
      "DB_DATABASE=pos_local\n"
      "DB_USERNAME=pos_local\n"
      "DB_PASSWORD={password}\n"
      "\n"
      "CACHE_STORE=file\n"
      "SESSION_DRIVER=file\n"
      "QUEUE_CONNECTION=sync\n"
      "SANCTUM_STATEFUL_DOMAINS=localhost,localhost:8000,127.0.0.1,127.0.0.1:{web}\n"
      "\n"
      "TILLHOST_LOCAL=true\n"
      "SYNC_LOCAL_RUNTIME_ENABLED=true\n"
      "CENTRAL_SYNC_BASE_URL={central}\n"
      "\n"
      "BROADCAST_CONNECTION=log\n",
      fmt::arg("key", key), fmt::arg("web", web_port), fmt::arg("pg", postgres_port),
      fmt::arg("password", db_password), fmt::arg("central", central_url));
}

std::string php_ini_text(const fs::path& extension_dir) {
  std::string dir = extension_dir.string();
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  return fmt::format(
      "; Tillhost FrankenPHP \u2014 generated; do not edit by hand\n"
      "extension_dir=\"{}\"\n"
      "extension=openssl\n"
      "extension=curl\n"
      "extension=mbstring\n"
      "extension=fileinfo\n"
      "extension=intl\n"
      "extension=zip\n"
      "extension=sodium\n"
      "extension=pdo_pgsql\n"
      "extension=pgsql\n",
      dir);
}

}  // namespace

common::Result<void> copy_env_into_laravel_root(const RuntimePaths& paths) {
  auto text = platform::read_file_bytes(paths.env_file);
  if (!text) return common::fail(text.error());
  return platform::write_file_whole(paths.laravel_root / ".env", *text, platform::kOwnerOnly);
}

common::Result<void> write_env_file(const RuntimePaths& paths, std::uint16_t postgres_port, const std::string& db_password,
                                    std::uint16_t web_port, const std::string& central_url) {
  auto kept = previous_key(paths.env_file);
  if (!kept) return common::fail(kept.error());
  std::string key;
  if (*kept) {
    key = std::move(**kept);
  } else {
    auto fresh = new_app_key();
    if (!fresh) return common::fail(fresh.error());
    key = std::move(*fresh);
  }
  const std::string text = env_text(key, postgres_port, db_password, web_port, central_url);
  if (auto written = platform::write_file_whole(paths.env_file, text, platform::kOwnerOnly); !written) return written;
  (void)platform::write_file_whole(paths.laravel_root / ".env", text, platform::kOwnerOnly);
  return {};
}

common::Result<void> configure_php_command(platform::Command& command, const RuntimePaths& paths) {
  const fs::path frankenphp_dir = paths.frankenphp_exe.parent_path();
  if (frankenphp_dir.empty()) return common::fail("FrankenPHP binary has no parent directory.");
  const fs::path extension_dir = frankenphp_dir / "ext";

  const fs::path ini = paths.data_root / "config" / "php.ini";
  std::error_code ec;
  fs::create_directories(ini.parent_path(), ec);
  if (ec) return common::fail(platform::os_error_text(ec.value()));
  if (auto written = platform::write_file_whole(ini, php_ini_text(extension_dir), platform::kReadableByAll); !written) {
    return written;
  }

  const fs::path ini_dir = ini.parent_path();
  if (ini_dir.empty()) return common::fail("php.ini parent directory missing");
  command.env("PHPRC", ini_dir.native());
  command.no_console();

  std::string path_value = frankenphp_dir.native();
  path_value += kPathSeparator;
  path_value += paths.postgres_bin_dir.native();
  path_value += kPathSeparator;
  if (const char* shell_path = std::getenv("PATH")) path_value += shell_path;
  command.env("PATH", std::move(path_value));

  const fs::path openssl_conf = frankenphp_dir / "extras" / "ssl" / "openssl.cnf";
  if (fs::exists(openssl_conf, ec)) {
    command.env("OPENSSL_CONF", openssl_conf.native());
  } else {
    command.env_remove("OPENSSL_CONF");
  }
  return {};
}

EnvPairs php_db_env(std::uint16_t postgres_port, const std::string& db_password) {
  return {
      {"DB_CONNECTION", "pgsql"},
      {"DB_HOST", "127.0.0.1"},
      {"DB_PORT", std::to_string(postgres_port)},
      {"DB_DATABASE", "pos_local"},
      {"DB_USERNAME", "pos_local"},
      {"DB_PASSWORD", db_password},
  };
}

}  // namespace tillhost::supervisor
