/*
 * Gates tests on their environment, drives tillhost-invoke, runs a private message bus and looks
 * at or plants Secret Service items directly. The skip macros check the session bus first and the
 * test keyring second, so a test on a bus-less machine gets the bus message. run_invoke writes
 * every call line to the tool's stdin before it reads any answer, then parses one JSON answer per
 * stdout line. PrivateBus owns a dbus-daemon and its temporary folder, and frees both when it
 * goes; connect_to_bus and own_name work on the address it reports. Failures surface as gtest
 * expectations or as returned texts, never as exceptions.
 */
#pragma once
// Helpers of the credential-store suite: whether a session bus and the test keyring are there,
// tillhost-invoke runs, a private bus of the suite's own, and a look at the Secret Service's items.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/scoped_env.h"
#include "platform/process.h"

namespace cred_test {

// A set, non-empty DBUS_SESSION_BUS_ADDRESS is enough; otherwise the socket "bus" under
// XDG_RUNTIME_DIR decides. The error_code overload makes an unreadable folder answer false instead
// of throwing.
inline bool session_bus_present() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

// Set by scripts/with-keyring.sh once its throw-away keyring is up: only then may a test change
// the terminal's real entries.
inline bool private_test_keyring() { return ::tillhost::test::in_test_keyring(); }

// GTEST_SKIP returns from the enclosing function, so the macro must sit in the test body or in
// SetUp itself, not in a helper it calls; the do/while makes it one statement after an if.
#define CRED_REQUIRE_SESSION_BUS()                                                                        \
  do {                                                                                                    \
    if (!::cred_test::session_bus_present())                                                              \
      GTEST_SKIP() << "no session bus: run the suite under the test command (dbus-run-session with "      \
                      "scripts/with-keyring.sh) to test against a real Secret Service";                   \
  } while (0)

// The bus check runs first so that a machine with no bus at all is told about the bus, not about
// the keyring.
#define CRED_REQUIRE_TEST_KEYRING()                                                                       \
  do {                                                                                                    \
    CRED_REQUIRE_SESSION_BUS();                                                                           \
    if (!::cred_test::private_test_keyring())                                                             \
      GTEST_SKIP() << "this bus's Secret Service is not the test keyring of scripts/with-keyring.sh; the " \
                      "test would change this desktop's com.brennock.pos entries, so it does not run";    \
  } while (0)

// A service name of this run alone, so that direct store tests never meet real entries.
inline std::string unique_service() {
  // The pid keeps parallel test processes apart, and the random number keeps apart two calls
  // within one process.
  std::random_device rd;
  return "org.tillhost.test." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

// mkdtemp rewrites the XXXXXX of the buffer in place, hence the mutable string. On failure the
// expectation fails and the empty path comes back; PrivateBus's destructor skips removal on an
// empty path.
inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tillhost-cred-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// exited_cleanly stays false when the tool could not be started or waited for, as well as when it
// exits with a failure.
struct InvokeRun {
  std::vector<tillhost::common::Json> answers;
  std::string stderr_text;
  bool exited_cleanly = false;
};

// Runs tillhost-invoke with one call per line; `env` overrides variables of its environment.
inline InvokeRun run_invoke(const std::vector<std::string>& lines,
                            const std::map<std::string, std::string>& env = {}) {
  // The executable named by TILLHOST_INVOKE_EXE; each entry of `env` is set on top of the
  // inherited environment.
  tillhost::platform::Command command(TILLHOST_INVOKE_EXE);
  for (const auto& [key, value] : env) command.env(key, value);
  command.stdin_(tillhost::platform::Stdio::piped())
      .stdout_(tillhost::platform::Stdio::piped())
      .stderr_(tillhost::platform::Stdio::piped());
  InvokeRun run;
  auto child = command.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return run;
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  // A loop because write may take only part of the buffer; an error or a zero return stops it,
  // leaving the rest unsent.
  std::size_t done = 0;
  while (done < input.size()) {
    const auto n = ::write(child->stdin_fd(), input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Closing stdin is the tool's end of input; without it wait_with_output would wait for an exit
  // that never comes.
  child->close_stdin();
  auto output = child->wait_with_output();
  EXPECT_TRUE(output) << (output ? "" : output.error());
  if (!output) return run;
  run.exited_cleanly = output->status.success();
  run.stderr_text = output->stderr_text;
  // A line that is not JSON fails the expectation and is dropped, so `answers` can be shorter than
  // `lines`.
  std::istringstream answers(output->stdout_text);
  std::string line;
  while (std::getline(answers, line)) {
    auto parsed = tillhost::common::json_text::parse(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) run.answers.push_back(*parsed);
  }
  return run;
}

// The shapes of the tool's answers, {"ok": value} and {"err": text}, built here so tests compare
// whole objects.
inline tillhost::common::Json ok(tillhost::common::Json value) { return tillhost::common::Json{{"ok", std::move(value)}}; }
inline tillhost::common::Json err(std::string text) { return tillhost::common::Json{{"err", std::move(text)}}; }

// A session bus of the suite's own, with no service files: nothing on it can be activated.
class PrivateBus {
 public:
  // The config listens on a socket in the temporary folder, allows every send, receive and name,
  // and lists no service folders, so nothing can be activated. --print-address=1 makes the daemon
  // print its address on stdout.
  PrivateBus() {
    dir_ = make_temp_dir();
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    auto child = tillhost::platform::Command("dbus-daemon")
                     .arg("--config-file=" + config.string())
                     .arg("--nofork")
                     .arg("--print-address=1")
                     .stdin_(tillhost::platform::Stdio::null())
                     .stdout_(tillhost::platform::Stdio::piped())
                     .stderr_(tillhost::platform::Stdio::shell_stderr())
                     .spawn();
    if (!child) {
      error_ = child.error();
      return;
    }
    daemon_.emplace(std::move(*child));
    char c = 0;
    while (::read(daemon_->stdout_fd(), &c, 1) == 1 && c != '\n') address_.push_back(c);
    // An empty address means the daemon ended or printed nothing before closing stdout; callers
    // check error() before using address().
    if (address_.empty()) error_ = "dbus-daemon printed no address";
  }
  // kill, then wait to reap the daemon, then remove the folder together with its socket.
  ~PrivateBus() {
    if (daemon_) {
      (void)daemon_->kill();
      (void)daemon_->wait();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Not copyable: a copy would kill the same daemon and remove the same folder twice.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::optional<tillhost::platform::Child> daemon_;
  std::string address_;
  std::string error_;
};

// A connection to the bus at `address` as one of its clients; nullptr, and why in `why`, when
// there is none.
inline GDBusConnection* connect_to_bus(const std::string& address, std::string& why) {
  GError* error = nullptr;
  // AUTHENTICATION_CLIENT authenticates as a client and MESSAGE_BUS_CONNECTION registers with the
  // bus, which gives the connection the unique name that RequestName needs. The caller owns the
  // returned reference.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // `why` is written only on failure; on success it is left as it was.
  if (!connection) why = error ? error->message : "no connection";
  if (error) g_error_free(error);
  return connection;
}

// Takes `name` on the bus for `connection`: the empty text once the connection owns it, else why
// not.
inline std::string own_name(GDBusConnection* connection, const char* name) {
  GError* error = nullptr;
  // RequestName with flags 0, answered within 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "RequestName failed";
    if (error) g_error_free(error);
    return why;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1: the primary owner now.
  return answer == 1 ? std::string() : "another program owns " + std::string(name);
}

// What the Secret Service holds under one target name, looked at directly through libsecret.
struct ItemView {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// Answers every item whose "target" attribute equals `target`, empty when the service cannot be
// reached.
inline std::vector<ItemView> items_with_target(const std::string& target) {
  std::vector<ItemView> found;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_NE(service, nullptr) << (error ? error->message : "");
  if (!service) {
    if (error) g_error_free(error);
    return found;
  }
  // The table borrows the key and `target`'s buffer, and neither is freed with it; `target`
  // outlives the search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  // SEARCH_ALL answers every match rather than the first, and LOAD_SECRETS makes
  // secret_item_get_secret below return the value.
  GList* items = secret_service_search_sync(service, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    ItemView view;
    gchar* label = secret_item_get_label(item);
    view.label = label ? label : "";
    g_free(label);
    GHashTable* item_attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, item_attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      view.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(item_attributes);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      // Assigned with its length, so a secret holding NUL bytes keeps them.
      view.secret.assign(bytes ? bytes : "", length);
      secret_value_unref(secret);
    }
    found.push_back(std::move(view));
  }
  // Frees the list and drops the reference of every item in it.
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return found;
}

// Stores raw bytes under a target name as another program might: a different schema, no user.
inline void store_foreign_item(const std::string& target, const std::string& bytes) {
  // Built once: a schema with the single string attribute "target" and a name other than the
  // terminal's.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.example.Other";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  // ASSERT_ macros return from this helper only; the calling test goes on unless it checks for a
  // fatal failure.
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  // The value takes the bytes with their length, so NUL or newline bytes are stored as given.
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  const bool stored = secret_service_store_sync(service, &schema, attributes, SECRET_COLLECTION_DEFAULT, "foreign",
                                                value, nullptr, &error);
  const std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  ASSERT_TRUE(stored) << message;
}

}  // namespace cred_test
