/*
 * Reads, writes and removes credential items through the Secret Service over D-Bus without ever
 * prompting. Each public operation builds its own Session, which opens a fresh service proxy and
 * starts a Deadline whose watcher thread cancels a GCancellable once the time-out passes; every
 * blocking libsecret call gets that cancellable. Items are looked up by the target attribute
 * alone, so an entry may match several items: read and write use the first unlocked one, and
 * remove deletes them all. Session::failure sorts errors into time-outs and unreachable or locked
 * stores, reported as no access, and everything else, reported as platform errors.
 */
#include "platform/secret_service_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"

namespace tillhost::platform {

namespace {

// Deleters that give back the reference or memory a GLib or libsecret call handed over;
// ItemListFree also unrefs every item the list holds.
struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
struct HashUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
struct ValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;
using OwnedError = std::unique_ptr<GError, ErrorFree>;
using OwnedAttributes = std::unique_ptr<GHashTable, HashUnref>;
using OwnedValue = std::unique_ptr<SecretValue, ValueUnref>;
using OwnedItems = std::unique_ptr<GList, ItemListFree>;

// The items' schema. Searches ignore it, so items that other programs stored under the same
// target name are found too.
const SecretSchema& item_schema() {
  // Built once, on the first call; `s{}` zeroes the unused attribute slots, and the first zeroed
  // slot ends the schema's attribute list after "user".
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.tillhost.GenericCredential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

OwnedAttributes attributes_for(const CredentialEntry& entry, bool with_user) {
  // The table owns its keys and values and frees them with g_free, hence the g_strdup copies.
  OwnedAttributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("target"), g_strdup(entry.target.c_str()));
  // Only item creation passes with_user; lookups match on target alone, so an item whose user
  // differs from the entry name is still found.
  if (with_user) g_hash_table_insert(table.get(), g_strdup("user"), g_strdup(entry.entry.c_str()));
  return table;
}

// Cancels the operation's D-Bus calls once the time-out has passed, so that a bus or service that
// never answers cannot hold the caller.
class Deadline {
 public:
  // The watcher thread starts at once and waits up to `timeout` for done_; if the destructor has
  // not set it by then, it marks the deadline expired and cancels every call using the
  // cancellable.
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watcher_([this, timeout] {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wakeups and a destructor that sets done_ before the
          // watcher begins to wait.
          if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_.get());
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Wakes the watcher and joins it, so the thread never outlives the cancellable; setting done_
  // under the mutex keeps the wakeup from falling between the watcher's check and its wait.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_; }

 private:
  Owned<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Atomic because the watcher writes it while the operation's thread reads it.
  std::atomic<bool> expired_ = false;
  std::thread watcher_;  // last: starts once everything it uses exists
};

// True for errors meaning the store could not be reached or used: the bus or service gone, silent
// or not started, the connection closed, a cancelled call, or a locked keyring.
bool is_unreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CANCELLED:
        return true;
      default:
        return false;
    }
  }
  return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED;
}

// One operation's link to the Secret Service: a proxy of its own with a session of its own, so
// that nothing of an earlier call (a keyring restarted since, a session that expired) carries over.
class Session {
 public:
  // The deadline starts here, so the time-out covers connecting as well as every later call of the
  // operation.
  explicit Session(std::chrono::milliseconds timeout) : timeout_(timeout), deadline_(timeout) {}

  // Opens the proxy together with its session; any failure here counts as no access to the store,
  // whatever the error.
  CredentialResult<void> connect() {
    GError* raw = nullptr;
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            deadline_.cancellable(), &raw));
    OwnedError error(raw);
    if (!service_) return std::unexpected(failure(error.get(), /*connecting=*/true));
    return {};
  }

  // Every item whose target is the entry's, locked or not.
  CredentialResult<OwnedItems> find(const CredentialEntry& entry, bool load_secrets) {
    auto attributes = attributes_for(entry, false);
    GError* raw = nullptr;
    // SECRET_SEARCH_ALL returns locked items too, and without SECRET_SEARCH_UNLOCK the search
    // never tries to unlock them, so nothing prompts.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                      (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    OwnedItems items(secret_service_search_sync(service_.get(), nullptr, attributes.get(), flags,
                                                deadline_.cancellable(), &raw));
    OwnedError error(raw);
    // No match is not an error: the search gives a null list, handed back as an empty OwnedItems
    // that callers test with `!*items`.
    if (error) return std::unexpected(failure(error.get()));
    return items;
  }

  // The default collection, unlocked; a missing or locked one is a failure to access the store
  // (unlocking it would prompt, and a terminal has nobody to answer a prompt).
  CredentialResult<Owned<SecretCollection>> default_collection() {
    GError* raw = nullptr;
    // SECRET_COLLECTION_NONE loads none of the collection's items; a service without a default
    // alias gives null and no error, handled below.
    Owned<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline_.cancellable(), &raw));
    OwnedError error(raw);
    if (error) return std::unexpected(failure(error.get()));
    if (!collection) return std::unexpected(no_access_error("the Secret Service has no default keyring"));
    if (secret_collection_get_locked(collection.get())) {
      return std::unexpected(no_access_error("the default keyring is locked"));
    }
    return collection;
  }

  // The time-out is checked first, since the cancellation it caused comes back as an ordinary
  // cancelled error. Example: G_DBUS_ERROR_NO_REPLY before the deadline gives no_access_error with
  // its message, while a SECRET_ERROR other than IS_LOCKED gives platform_error.
  CredentialError failure(const GError* e, bool connecting = false) const {
    if (deadline_.expired()) {
      return no_access_error(fmt::format("the Secret Service did not answer within {} ms", timeout_.count()));
    }
    const char* message = (e && e->message) ? e->message : "unknown error";
    if (connecting || (e && is_unreachable(e))) return no_access_error(message);
    return platform_error(message);
  }

  SecretService* service() const { return service_.get(); }
  GCancellable* cancellable() const { return deadline_.cancellable(); }

 private:
  std::chrono::milliseconds timeout_;
  Deadline deadline_;
  // Declared after deadline_, so the proxy is released before the Deadline joins its watcher and
  // drops the cancellable.
  Owned<SecretService> service_;
};

// Keeps list order; the returned pointer is borrowed from the list and is valid only while the
// list is held.
SecretItem* first_unlocked(GList* items) {
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (!secret_item_get_locked(item)) return item;
  }
  return nullptr;
}

CredentialError locked_error() { return no_access_error("the keyring that holds the entry is locked"); }

}  // namespace

// Connects, searches with secrets loaded, then takes the first unlocked item; no items at all is
// no entry, only locked ones is a locked error.
CredentialResult<std::string> SecretServiceStore::read(const CredentialEntry& entry) {
  Session session(timeout_);
  if (auto ok = session.connect(); !ok) return std::unexpected(ok.error());
  auto items = session.find(entry, /*load_secrets=*/true);
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::unexpected(no_entry_error());
  SecretItem* item = first_unlocked(items->get());
  if (!item) return std::unexpected(locked_error());

  // Gives null when the secret did not come with the search, so it is then loaded explicitly under
  // the same deadline.
  OwnedValue value(secret_item_get_secret(item));
  if (!value) {
    GError* raw = nullptr;
    const bool loaded = secret_item_load_secret_sync(item, session.cancellable(), &raw);
    OwnedError error(raw);
    if (!loaded) return std::unexpected(session.failure(error.get()));
    value.reset(secret_item_get_secret(item));
    if (!value) return std::unexpected(platform_error("the Secret Service gave no secret for the entry"));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // An empty secret reads as the empty string, which passes the UTF-8 check.
  std::string text = (bytes && length > 0) ? std::string(bytes, length) : std::string();
  if (!common::text::is_valid_utf8(text)) return std::unexpected(bad_encoding_error());
  return text;
}

// Overwrites the secret of the first unlocked item for the target; only when no item exists is a
// new one created in the default collection.
CredentialResult<void> SecretServiceStore::write_checked(const CredentialEntry& entry, std::string_view value) {
  Session session(timeout_);
  if (auto ok = session.connect(); !ok) return std::unexpected(ok.error());
  auto items = session.find(entry, /*load_secrets=*/false);
  if (!items) return std::unexpected(items.error());

  // Stored as text/plain with its exact length, so the view needs no NUL terminator.
  OwnedValue secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  if (*items) {
    // Replace the value of the item that is there, wherever it lives, so that the entry stays one item.
    SecretItem* item = first_unlocked(items->get());
    if (!item) return std::unexpected(locked_error());
    const bool set = secret_item_set_secret_sync(item, secret.get(), session.cancellable(), &raw);
    OwnedError error(raw);
    if (!set) return std::unexpected(session.failure(error.get()));
    return {};
  }

  // Creating needs an unlocked default collection; a locked or missing one ends the write here
  // without prompting.
  auto collection = session.default_collection();
  if (!collection) return std::unexpected(collection.error());
  auto attributes = attributes_for(entry, true);
  // The target doubles as the item's label; SECRET_ITEM_CREATE_REPLACE lets it replace an item
  // with the same attributes in that collection.
  Owned<SecretItem> created(secret_item_create_sync(collection->get(), &item_schema(), attributes.get(),
                                                    entry.target.c_str(), secret.get(), SECRET_ITEM_CREATE_REPLACE,
                                                    session.cancellable(), &raw));
  OwnedError error(raw);
  if (!created) return std::unexpected(session.failure(error.get()));
  return {};
}

// Deletes every item whose target matches, not only the first; no items at all is no entry.
CredentialResult<void> SecretServiceStore::remove(const CredentialEntry& entry) {
  Session session(timeout_);
  if (auto ok = session.connect(); !ok) return std::unexpected(ok.error());
  auto items = session.find(entry, /*load_secrets=*/false);
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::unexpected(no_entry_error());
  // Refuse before deleting anything, so that a partly locked store is not left half cleared.
  for (GList* l = items->get(); l; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return std::unexpected(locked_error());
  }
  // Stops at the first failed deletion; items deleted before it stay deleted.
  for (GList* l = items->get(); l; l = l->next) {
    GError* raw = nullptr;
    const bool deleted = secret_item_delete_sync(static_cast<SecretItem*>(l->data), session.cancellable(), &raw);
    OwnedError error(raw);
    if (!deleted) return std::unexpected(session.failure(error.get()));
  }
  return {};
}

CredentialStore& default_credential_store() {
  // Never destroyed: a start-up thread that nobody waits for may still read or write an entry
  // while the process ends.
  static auto* store = new SecretServiceStore();
  return *store;
}

}  // namespace tillhost::platform
