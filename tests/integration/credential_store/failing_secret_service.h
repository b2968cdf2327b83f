#pragma once
// A Secret Service of the suite's own on a bus given by its address: it speaks as much of
// org.freedesktop.Secret.Service as libsecret needs to store, find, read, replace and delete items
// (a "plain" session, one default collection that is never locked), keeps the items in memory,
// and can be told to fail, each on its own and with a D-Bus error, the loading of secrets
// (GetSecrets, Item.GetSecret), their writes (Collection.CreateItem, Item.SetSecret) and the
// deletion of items (Item.Delete): a keyring that fails a read but takes writes, or one that
// reads but refuses every change.
//
// It answers on a thread of its own, so the process that owns it may also be its client. Every
// read of a secret reaches it (libsecret keeps no secret between the store's operations), and it
// counts them.

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cred_test {

class FailingSecretService {
 public:
  // Connects to the bus and takes the name org.freedesktop.secrets; error() says why not.
  explicit FailingSecretService(const std::string& bus_address);
  ~FailingSecretService();
  FailingSecretService(const FailingSecretService&) = delete;
  FailingSecretService& operator=(const FailingSecretService&) = delete;

  const std::string& error() const { return error_; }

  // From now on, loading the secret of an item whose attribute "target" is `target` (of every item
  // when `target` is empty) is answered with the D-Bus error `error_name` and `message`.
  void fail_reads(std::string error_name, std::string message, std::string target = {});
  // From now on, loads of such secrets are never answered, as by a keyring that hangs; the calls
  // left waiting are failed when the service goes.
  void stall_reads(std::string target = {});
  // Reads are answered again (the calls left waiting stay so).
  void answer_reads();
  // The same for writes (an item created, or its secret set) and for deletions of items.
  void fail_writes(std::string error_name, std::string message, std::string target = {});
  void answer_writes();
  void fail_deletes(std::string error_name, std::string message, std::string target = {});
  void answer_deletes();
  // The next write of an item whose target is `target` is taken but held: neither applied nor
  // answered until release_held_writes(), while every other call is answered meanwhile, as by a
  // keyring that is slow to store one secret. held_writes() counts the writes held now.
  void hold_next_write(std::string target);
  std::size_t held_writes() const;
  void release_held_writes();

  // An item in the default collection, as an earlier program would have left it.
  void put(const std::string& target, const std::string& user, const std::string& secret);
  // Every item whose target is `target` gone, as when another program deleted it.
  void take_away(const std::string& target);
  // The secret of the one item whose target is `target`; nothing when there is none. More than one
  // such item is a fault of the client, reported as a test failure.
  std::optional<std::string> secret_of(const std::string& target) const;
  // Loads of that item's secret asked for (answered or failed), and writes of it that were taken
  // (created, its secret set, or deleted); writes and deletions that were failed on purpose.
  std::size_t reads_of(const std::string& target) const;
  std::size_t writes_of(const std::string& target) const;
  std::size_t failed_writes_of(const std::string& target) const;

 private:
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string secret;
    std::string content_type;
  };
  struct Failure {
    std::string error_name;
    std::string message;
    std::string target;  // empty: every item
    bool stall = false;  // never answered rather than failed
  };

  void run(std::string address);
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                   const gchar* property, GError** error, gpointer self);
  static gchar** on_enumerate(GDBusConnection*, const gchar* sender, const gchar* path, gpointer self);
  static GDBusInterfaceInfo** on_introspect(GDBusConnection*, const gchar* sender, const gchar* path,
                                            const gchar* node, gpointer self);
  static const GDBusInterfaceVTable* on_dispatch(GDBusConnection*, const gchar* sender, const gchar* path,
                                                 const gchar* interface, const gchar* node, gpointer* out_user_data,
                                                 gpointer self);

  void service_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void collection_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void item_call(const std::string& id, const std::string& method, GVariant* parameters,
                 GDBusMethodInvocation* invocation);
  GVariant* property(const std::string& path, const std::string& interface, const std::string& name);

  // Under mutex_.
  std::string add_item(Item item);
  // The failure set for an item of that target, if any.
  static const Failure* failure_for(const std::optional<Failure>& failure, const std::string& target);
  // Fails the call and counts it when `failure` applies to `target`.
  bool failed(const std::optional<Failure>& failure, const std::string& target, GDBusMethodInvocation* invocation);
  GVariant* secret_struct(const Item& item) const;
  std::string target_of(const std::string& id) const;
  // The paths of the items whose attributes include every one of the call's first argument.
  std::vector<std::string> search(GVariant* parameters) const;

  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;  // by the node name under the collection's path
  std::size_t next_id_ = 1;
  std::size_t next_session_ = 1;
  std::optional<Failure> read_failure_;
  std::optional<Failure> write_failure_;
  std::optional<Failure> delete_failure_;
  std::map<std::string, std::size_t> reads_;   // by target
  std::map<std::string, std::size_t> writes_;  // by target
  std::map<std::string, std::size_t> failed_writes_;  // by target
  std::vector<GDBusMethodInvocation*> stalled_;
  std::optional<std::string> hold_next_write_;
  std::vector<std::function<void()>> held_writes_;  // each applies and answers one write, under mutex_

  std::string error_;
  GDBusNodeInfo* introspection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace cred_test
