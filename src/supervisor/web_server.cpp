/*
 * Starts the packaged web application in three steps. run_migrations runs the schema migration as
 * a child process and waits for it. start_frankenphp picks a loopback port, rewrites the env file
 * and spawns the web server with database and device settings in its environment. wait_for_health
 * then polls the health URL until it reports ready. Both children are tied to the shell with
 * end_with_parent, and the health wait can also watch the started server's Child so that it stops
 * once that process exits.
 */
#include "supervisor/web_server.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/private_fs.h"
#include "supervisor/http_client.h"
#include "supervisor/php_config.h"
#include "supervisor/ports.h"

namespace tillhost::supervisor {
namespace fs = std::filesystem;

namespace {

// Counting scalar values rather than bytes keeps a cut from splitting a multi-byte character.
constexpr std::size_t kMigrationMessageLimit = 400;  // Unicode scalar values
// The pauses alone add up to 90 × 400 ms = 36 s; with every request taking its full 2 s, the wait
// can last up to 90 × 2.4 s = 216 s.
constexpr int kHealthTries = 90;
constexpr auto kHealthPause = std::chrono::milliseconds(400);
constexpr auto kHealthRequestTimeout = std::chrono::milliseconds(2000);


// The first `limit` scalar values of valid UTF-8 text.
std::string first_scalars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte starts a new scalar unless its top two bits are 10, which marks a continuation byte.
    // For "héllo" with limit 2, h and é are counted, é's continuation byte is skipped, and the
    // first l at index 3 returns "hé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  // Text with no more than `limit` scalars comes back whole.
  return text;
}

void set_common_php_env(platform::Command& command) {
  // Shared by the migration and the web server, so both run the application with the same mode.
  command.env("TILLHOST_LOCAL", "true").env("APP_ENV", "production").env("APP_DEBUG", "false");
}

void set_env_pairs(platform::Command& command, const EnvPairs& pairs) {
  for (const auto& [name, value] : pairs) command.env(name, value);
}

}  // namespace

std::string http_status_text(long code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

common::Result<void> run_migrations(const RuntimePaths& paths, std::uint16_t postgres_port, const std::string& db_password) {
  platform::Command command(paths.frankenphp_exe);
  // A configuration failure already has the right result type and is returned as it is.
  if (auto configured = configure_php_command(command, paths); !configured) return configured;
  // A migration cut short by a crash of the shell must not go on changing the schema while the
  // next start runs its own.
  command.args({"php-cli", "artisan", "migrate", "--force"}).current_dir(paths.laravel_root).end_with_parent();
  set_common_php_env(command);
  // Null input keeps the migration from waiting on a prompt, and piped output lets output()
  // collect both streams for the failure message.
  command.stdin_(platform::Stdio::null())
      .stdout_(platform::Stdio::piped())
      .stderr_(platform::Stdio::piped());
  set_env_pairs(command, php_db_env(postgres_port, db_password));
  // Sets the same cache, queue and session drivers as the web server's start.
  command.env("CACHE_STORE", "file").env("QUEUE_CONNECTION", "sync").env("SESSION_DRIVER", "file");

  std::error_code ec;
  // With the error code, a failing check counts as no env file instead of throwing.
  if (fs::exists(paths.env_file, ec)) {
    // The copy's result is ignored, so the migration runs whether or not it succeeded.
    command.env("APP_ENV_FILE", paths.env_file.native());
    (void)copy_env_into_laravel_root(paths);
  }

  auto output = command.output();
  // This branch covers only a process that could not be run; its exit status is judged next.
  if (!output) return common::fail(fmt::format("migrate failed to start: {}", output.error()));
  if (output->status.success()) return {};

  // lossy_utf8 keeps the message valid UTF-8, which first_scalars counts on.
  const std::string message = fmt::format("Database migration failed. {} {}", common::text::lossy_utf8(output->stdout_text),
                                          common::text::lossy_utf8(output->stderr_text));
  (void)platform::write_file_whole(paths.logs_dir / "migrate-failure.log", message, platform::kOwnerOnly);
  // The log line carries only the exit status. The full text goes to the file, and a failed write
  // of that file is ignored.
  common::log::get(common::log::kWeb).error("schema migration failed ({}); the whole output is in migrate-failure.log",
                                            output->status.text());
  // Cuts the message to its first 400 scalar values.
  return common::fail(first_scalars(message, kMigrationMessageLimit));
}

common::Result<FrankenphpServer> start_frankenphp(const RuntimePaths& paths, std::uint16_t postgres_port,
                                                  const std::string& db_password, const std::string& central_url) {
  // The default loader reads the stored credential. When that read fails, the server still starts,
  // without an identity, after a warning.
  return start_frankenphp(paths, postgres_port, db_password, central_url,
                          [] { return load_device_credential(); });
}

common::Result<FrankenphpServer> start_frankenphp(const RuntimePaths& paths, std::uint16_t postgres_port,
                                                  const std::string& db_password, const std::string& central_url,
                                                  const DeviceCredentialLoader& load_credential) {
  // The port is chosen before the env file is written, so the file and the listen address name the
  // same port.
  auto port = find_free_port(kWebPortLowest, kWebPortHighest);
  if (!port) return common::fail(port.error());
  if (auto written = write_env_file(paths, postgres_port, db_password, *port, central_url); !written) {
    return common::fail(written.error());
  }

  platform::Command command(paths.frankenphp_exe);
  // Rewrapped because the failure must become a Result of FrankenphpServer.
  if (auto configured = configure_php_command(command, paths); !configured) return common::fail(configured.error());
  // Built without a trailing slash, so wait_for_health can append "/api/health" directly.
  const std::string base_url = fmt::format("http://127.0.0.1:{}", *port);
  command
      .args({"php-server", "--listen", fmt::format("127.0.0.1:{}", *port), "-r", (paths.laravel_root / "public").string()})
      .current_dir(paths.laravel_root);
  set_common_php_env(command);
  command.env("APP_URL", base_url)
      .env("CACHE_STORE", "file")
      .env("QUEUE_CONNECTION", "sync")
      .env("SESSION_DRIVER", "file")
      .env("SYNC_LOCAL_RUNTIME_ENABLED", "true")
      .env("CENTRAL_SYNC_BASE_URL", central_url);

  const fs::path log = paths.logs_dir / "frankenphp.log";
  // Opened here first so that a log that cannot be opened is told apart from a server that
  // cannot be started.
  if (auto opens = platform::check_appendable(log); !opens) return common::fail(opens.error());
  command.stdin_(platform::Stdio::null())
      .stdout_(platform::Stdio::append_to(log))
      .stderr_(platform::Stdio::append_to(log));
  set_env_pairs(command, php_db_env(postgres_port, db_password));

  // There are three outcomes: a read error is logged and skipped, an empty optional adds nothing,
  // and a stored identity adds both device variables.
  if (auto identity = load_credential(); !identity) {
    common::log::get(common::log::kWeb).warn("device identity not readable, starting without it: {}", identity.error());
  } else if (*identity) {
    command.env("POS_DEVICE_ID", (*identity)->device_id).env("POS_DEVICE_CREDENTIAL", (*identity)->credential);
  }

  // The server ends with the shell, however the shell ends: left running, it would go on serving
  // with the database password and the device credential in its environment, on a port that the
  // next start no longer uses.
  auto child = command.end_with_parent().spawn();
  // The spawn error is prefixed so that it reads apart from the earlier failures.
  if (!child) return common::fail(fmt::format("Failed to start FrankenPHP: {}", child.error()));
  common::log::get(common::log::kWeb).info("FrankenPHP started on {} (pid {})", base_url, child->id());
  // The Child moves into the result, and the caller then owns the running server.
  return FrankenphpServer{std::move(*child), base_url, *port};
}

namespace {

// The end of the web server this shell started, once it has ended: "FrankenPHP exited during
// start-up (...)", naming its log with the full path.
std::optional<std::string> server_ended(platform::Child* server, const fs::path& log_file) {
  // A null server, as from the plain wait_for_health, never ends the wait.
  if (server == nullptr) return std::nullopt;
  auto ended = server->try_wait();
  // A failed try_wait and a server still running both answer nullopt, so a server whose end cannot
  // be read is waited for as any other.
  if (!ended || !*ended) return std::nullopt;
  // The server's own words on why it stopped are in its log, which the shell never reads.
  std::error_code ec;
  // When the path cannot be made absolute, the message shows it as it was given.
  const fs::path shown = fs::absolute(log_file, ec);
  return fmt::format("FrankenPHP exited during start-up ({}). See {} for the reason, then press Retry.",
                     (*ended)->text(), (ec ? log_file : shown).string());
}

// The health wait; `server`, when given, is the started web server whose end also ends it.
common::Result<void> wait_until_healthy(const std::string& base_url, platform::Child* server, const fs::path& log_file) {
  // One client serves every try.
  auto client = LoopbackHttpClient::build(kHealthRequestTimeout);
  if (!client) return common::fail(client.error());
  const std::string url = base_url + "/api/health";

  // A ready answer counts only while the server is still running: one that could not bind its
  // port has ended, and whatever answered there is another program's.
  auto ready = [&]() -> common::Result<void> {
    // Checks again just before success, because the server may have exited after the check made
    // before the request.
    if (auto ended = server_ended(server, log_file)) return common::fail(std::move(*ended));
    return {};
  };
  std::string last;
  for (int attempt = 0; attempt < kHealthTries; ++attempt) {
    // The pause comes before each try, so the earliest success arrives after 400 ms.
    std::this_thread::sleep_for(kHealthPause);
    if (auto ended = server_ended(server, log_file)) return common::fail(std::move(*ended));
    const HttpExchange exchange = client->get(url);
    // Transport failures are remembered and retried, never returned straight away.
    if (!exchange.completed()) {
      last = exchange.error;
      continue;
    }
    if (exchange.status < 200 || exchange.status > 299) {
      // For example, a 503 answer records "HTTP 503 Service Unavailable".
      last = "HTTP " + http_status_text(exchange.status);
      continue;
    }
    // Parsing without exceptions marks bad JSON as discarded, and a 2xx body that is not JSON is
    // taken as ready.
    const common::Json answer = common::Json::parse(exchange.body, nullptr, false);
    if (answer.is_discarded()) return ready();
    if (answer.is_object()) {
      const auto ok = answer.find("ok");
      // "ok": true means ready even when a status member is present.
      if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return ready();
      const auto state = answer.find("status");
      if (state != answer.end() && state->is_string()) {
        if (state->get<std::string>() == "ready") return ready();
        // Any other status string is remembered, such as "health status=starting", and the next
        // try follows.
        last = "health status=" + state->get<std::string>();
        continue;
      }
    }
    // This is reached by an object with neither a true ok nor a string status, and by JSON that is
    // not an object; both leave the status text empty.
    last = "health status=";
  }
  // Only the final try's reason is reported.
  return common::fail(fmt::format("Local services did not become ready ({})", last));
}

}  // namespace

// With no server, nothing is watched for an exit and the empty log path is never used.
common::Result<void> wait_for_health(const std::string& base_url) { return wait_until_healthy(base_url, nullptr, {}); }

common::Result<void> wait_for_health(const std::string& base_url, platform::Child& server, const fs::path& log_file) {
  return wait_until_healthy(base_url, &server, log_file);
}

}  // namespace tillhost::supervisor
