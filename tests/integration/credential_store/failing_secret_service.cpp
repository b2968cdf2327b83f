/*
 * Plays a Secret Service on a given D-Bus bus for the credential store's tests, keeping items in a
 * map and answering Service, Collection and Item calls with GVariant replies built by the small
 * helpers at the top. The constructor parses the introspection data, then starts a thread with its
 * own main context that connects, registers the service object and a subtree for the collection
 * and its items, takes the bus name and runs the loop until the destructor quits it. The handlers
 * that touch items and the test-facing setters all take mutex_, so a test on its own thread can
 * set failures, stalls and holds that the next call sees. Reads, writes and refused changes are
 * counted per target attribute.
 */
#include "failing_secret_service.h"

#include <gtest/gtest.h>

#include "cred_helpers.h"

#include <future>
#include <tuple>
#include <utility>
#include <vector>

namespace cred_test {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// Items live as child nodes of this one collection path, which ReadAlias also gives for the alias
// default.
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// The path "/" stands for no prompt in replies, and ReadAlias also answers it for an unknown
// alias.
constexpr const char* kNoPrompt = "/";

// Describes only the methods and properties the handlers below answer; the constructor parses it
// once, and both the service registration and on_introspect take their interface info from it.
constexpr const char* kIntrospection = R"XML(<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession">
   <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
   <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
  </method>
  <method name="SearchItems">
   <arg name="attributes" type="a{ss}" direction="in"/>
   <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
  </method>
  <method name="Unlock">
   <arg name="objects" type="ao" direction="in"/>
   <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
  </method>
  <method name="GetSecrets">
   <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
   <arg name="secrets" type="a{o(oayays)}" direction="out"/>
  </method>
  <method name="ReadAlias">
   <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
  </method>
  <property name="Collections" type="ao" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem">
   <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
   <arg name="replace" type="b" direction="in"/>
   <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
  </method>
  <method name="SearchItems">
   <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
  </method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Item">
  <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
  <method name="GetSecret">
   <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
  </method>
  <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
</node>)XML";

using Attributes = std::map<std::string, std::string>;

// Copies an a{ss} dictionary into a map, and a key repeated in the array keeps its last value. The
// &s format borrows strings from the variant, so they are copied into the map before the caller
// frees it.
Attributes attributes_from(GVariant* dict) {
  Attributes out;
  GVariantIter it;
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  g_variant_iter_init(&it, dict);
  while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) out[key] = value;
  return out;
}

// Builds a floating a{ss} variant in key order, meant to be passed straight into a reply or
// another variant.
GVariant* attributes_variant(const Attributes& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

// Builds a floating ao array; an empty vector gives an empty array, which SearchItems uses for its
// locked list.
GVariant* paths_variant(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& path : paths) g_variant_builder_add(&builder, "o", path.c_str());
  return g_variant_builder_end(&builder);
}

// Wraps the bytes as an ay with element size 1; an empty string gives an empty array, used for the
// empty parameters of a plain secret.
GVariant* bytes_variant(const std::string& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Copies an ay into a string of its exact length, so embedded zero bytes survive; for an empty
// array GLib may give a null pointer, which is replaced by an empty literal.
std::string bytes_of(GVariant* ay) {
  gsize length = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(ay, &length, 1));
  return std::string(data ? data : "", length);
}

// The value and content type of a "plain" secret structure (oayays).
std::pair<std::string, std::string> plain_secret(GVariant* secret) {
  // Children 2 and 3 are the value and content type; the session path and parameters are ignored,
  // as a plain session has nothing to decrypt. The children are new references, released once
  // copied.
  GVariant* value = g_variant_get_child_value(secret, 2);
  GVariant* content_type = g_variant_get_child_value(secret, 3);
  std::pair<std::string, std::string> out{bytes_of(value), g_variant_get_string(content_type, nullptr)};
  g_variant_unref(value);
  g_variant_unref(content_type);
  return out;
}

// True when every wanted pair is present with an equal value; extra attributes on the item don't
// matter, and an empty wanted map matches every item. For example {target: a} matches {target: a,
// user: u} but not {target: b}.
bool matches(const Attributes& item, const Attributes& wanted) {
  for (const auto& [key, value] : wanted) {
    const auto it = item.find(key);
    if (it == item.end() || it->second != value) return false;
  }
  return true;
}

// For id i3 this gives the collection path followed by /i3.
std::string item_path(const std::string& id) { return std::string(kCollectionPath) + "/" + id; }

// The item's node name of a path under the collection, or nothing.
std::optional<std::string> item_id(const std::string& path) {
  // Example: the collection path plus /i3 gives i3; the collection path alone, or with only a
  // trailing slash, gives nothing; a deeper path such as /i3/x gives i3/x, which no item has.
  const std::string prefix = std::string(kCollectionPath) + "/";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

// On bad introspection data it returns at once with error_ set and no thread, context or loop,
// which the destructor tolerates.
FailingSecretService::FailingSecretService(const std::string& bus_address) {
  GError* error = nullptr;
  introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!introspection_) {
    error_ = error ? error->message : "bad introspection data";
    if (error) g_error_free(error);
    return;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The thread reports through this promise once it is serving or has given up: an empty string
  // means it is up, anything else is the reason.
  std::promise<std::string> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, bus_address, ready = std::move(ready)]() mutable {
    // Pushed before connecting, so the connection and the objects registered below belong to this
    // context and its loop.
    g_main_context_push_thread_default(context_);
    std::string failure = [&]() -> std::string {
      std::string why;
      // connect_to_bus leaves its reason in why when it returns no connection.
      connection_ = connect_to_bus(bus_address, why);
      if (!connection_) return why;
      GError* e = nullptr;
      // Registered here, so that their calls are answered on this thread.
      static const GDBusInterfaceVTable vtable = {&FailingSecretService::on_method_call,
                                                  &FailingSecretService::on_get_property, nullptr, {}};
      // The subtree under the collection path serves the collection itself and each item as a
      // child node, through the enumerate, introspect and dispatch callbacks below.
      static const GDBusSubtreeVTable subtree = {&FailingSecretService::on_enumerate,
                                                 &FailingSecretService::on_introspect,
                                                 &FailingSecretService::on_dispatch, {}};
      GDBusInterfaceInfo* service = g_dbus_node_info_lookup_interface(introspection_, kServiceInterface);
      // A zero registration id means failure; either one failing ends start-up with the GError's
      // message, or a fallback text if none was set.
      if (g_dbus_connection_register_object(connection_, kServicePath, service, &vtable, this, nullptr, &e) == 0 ||
          g_dbus_connection_register_subtree(connection_, kCollectionPath, &subtree, G_DBUS_SUBTREE_FLAGS_NONE, this,
                                             nullptr, &e) == 0) {
        return e ? e->message : "could not register the service's objects";
      }
      // An empty result from own_name counts as success, as checked below.
      return own_name(connection_, kBusName);
    }();
    const bool up = failure.empty();
    // Set before the loop runs, so the constructor returns only after registration and naming are
    // done.
    ready.set_value(std::move(failure));
    // When start-up failed the loop is skipped and the thread goes straight to releasing the
    // connection and leaving.
    if (up) g_main_loop_run(loop_);
    // Runs after the loop has quit, still on this thread, so no handler of the connection is
    // running while it is closed and released.
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    g_main_context_pop_thread_default(context_);
  });
  // Blocks until the thread has reported; error() is then empty when the service is up.
  error_ = started.get();
}

// Stalled calls are failed and held writes applied before the loop stops, so no client is left
// waiting; held writes are answered as taken, not refused.
FailingSecretService::~FailingSecretService() {
  {
    std::lock_guard lock(mutex_);
    for (GDBusMethodInvocation* invocation : stalled_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the service went");
    }
    stalled_.clear();
    for (auto& apply : held_writes_) apply();
    held_writes_.clear();
  }
  // The thread then closes the connection and leaves; join waits for that before the loop and
  // context it used are released.
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  if (introspection_) g_dbus_node_info_unref(introspection_);
}

// Replaces any earlier read failure or stall, since one is kept at a time: a later call for
// another target ends the first.
void FailingSecretService::fail_reads(std::string error_name, std::string message, std::string target) {
  std::lock_guard lock(mutex_);
  read_failure_ = Failure{std::move(error_name), std::move(message), std::move(target)};
}

void FailingSecretService::stall_reads(std::string target) {
  std::lock_guard lock(mutex_);
  // No error name, only stall set: the read handlers check stall first and park the call instead
  // of answering.
  read_failure_ = Failure{"", "", std::move(target), true};
}

void FailingSecretService::answer_reads() {
  std::lock_guard lock(mutex_);
  // Calls already parked in stalled_ stay unanswered until the destructor fails them.
  read_failure_.reset();
}

void FailingSecretService::fail_writes(std::string error_name, std::string message, std::string target) {
  std::lock_guard lock(mutex_);
  write_failure_ = Failure{std::move(error_name), std::move(message), std::move(target)};
}

void FailingSecretService::answer_writes() {
  std::lock_guard lock(mutex_);
  write_failure_.reset();
}

void FailingSecretService::fail_deletes(std::string error_name, std::string message, std::string target) {
  std::lock_guard lock(mutex_);
  delete_failure_ = Failure{std::move(error_name), std::move(message), std::move(target)};
}

void FailingSecretService::answer_deletes() {
  std::lock_guard lock(mutex_);
  delete_failure_.reset();
}

// One-shot and single: a second call before a matching write replaces the target, and the matching
// write clears it.
void FailingSecretService::hold_next_write(std::string target) {
  std::lock_guard lock(mutex_);
  hold_next_write_ = std::move(target);
}

std::size_t FailingSecretService::held_writes() const {
  std::lock_guard lock(mutex_);
  return held_writes_.size();
}

// Applies held writes in the order they were taken, each answering its own call; a held SetSecret
// whose item has gone is answered with NoSuchObject.
void FailingSecretService::release_held_writes() {
  std::lock_guard lock(mutex_);
  for (auto& apply : held_writes_) apply();
  held_writes_.clear();
}

// Removes every item with that target attribute; counters and the ids given to later items are
// unaffected.
void FailingSecretService::take_away(const std::string& target) {
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [&](const auto& entry) {
    const auto it = entry.second.attributes.find("target");
    return it != entry.second.attributes.end() && it->second == target;
  });
}

// Stored as a text/plain item labelled with its target, without passing through failures, holds or
// the write counter.
void FailingSecretService::put(const std::string& target, const std::string& user, const std::string& secret) {
  std::lock_guard lock(mutex_);
  add_item(Item{{{"target", target}, {"user", user}}, target, secret, "text/plain"});
}

// Visits every item so duplicates are found; with more than one, the non-fatal EXPECT records a
// failure and the last in the map's order is returned.
std::optional<std::string> FailingSecretService::secret_of(const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::optional<std::string> found;
  for (const auto& [id, item] : items_) {
    const auto it = item.attributes.find("target");
    if (it == item.attributes.end() || it->second != target) continue;
    EXPECT_FALSE(found) << "more than one item for " << target;
    found = item.secret;
  }
  return found;
}

// A target never seen gives zero, without being added to the map.
std::size_t FailingSecretService::reads_of(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto it = reads_.find(target);
  return it == reads_.end() ? 0 : it->second;
}

std::size_t FailingSecretService::writes_of(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto it = writes_.find(target);
  return it == writes_.end() ? 0 : it->second;
}

std::size_t FailingSecretService::failed_writes_of(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto it = failed_writes_.find(target);
  return it == failed_writes_.end() ? 0 : it->second;
}

// Ids run i1, i2 and so on and are never reused after a deletion, because next_id_ only grows.
std::string FailingSecretService::add_item(Item item) {
  const std::string id = "i" + std::to_string(next_id_++);
  items_.emplace(id, std::move(item));
  return id;
}

// Paths come out in the map's order of ids; the first argument is the a{ss} to match.
std::vector<std::string> FailingSecretService::search(GVariant* parameters) const {
  GVariant* wanted = g_variant_get_child_value(parameters, 0);
  const Attributes attributes = attributes_from(wanted);
  g_variant_unref(wanted);
  std::vector<std::string> found;
  for (const auto& [id, item] : items_) {
    if (matches(item.attributes, attributes)) found.push_back(item_path(id));
  }
  return found;
}

// An unknown id, or an item without a target attribute, gives the empty string, so its counts go
// under the empty key and only a failure set for no target applies to it.
std::string FailingSecretService::target_of(const std::string& id) const {
  const auto item = items_.find(id);
  if (item == items_.end()) return {};
  const auto it = item->second.attributes.find("target");
  return it == item->second.attributes.end() ? std::string() : it->second;
}

// A failure with an empty target applies to every target; otherwise the target must match exactly.
// Example: a failure set for a, asked about an item of b, gives null.
const FailingSecretService::Failure* FailingSecretService::failure_for(const std::optional<Failure>& failure,
                                                                        const std::string& target) {
  if (!failure) return nullptr;
  if (!failure->target.empty() && target != failure->target) return nullptr;
  return &*failure;
}

// Deletes use it as well as writes, so both land in failed_writes_; true tells the caller the call
// is already answered.
bool FailingSecretService::failed(const std::optional<Failure>& failure, const std::string& target,
                                  GDBusMethodInvocation* invocation) {
  const Failure* f = failure_for(failure, target);
  if (!f) return false;
  ++failed_writes_[target];
  g_dbus_method_invocation_return_dbus_error(invocation, f->error_name.c_str(), f->message.c_str());
  return true;
}

// Routes by object path and interface to the service object, the collection itself or an item
// under it; anything else gets UnknownMethod with the path as message.
void FailingSecretService::on_method_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                          gpointer self) {
  auto* service = static_cast<FailingSecretService*>(self);
  const std::string object(path);
  if (object == kServicePath && std::string(interface) == kServiceInterface) {
    service->service_call(method, parameters, invocation);
  } else if (object == kCollectionPath && std::string(interface) == kCollectionInterface) {
    service->collection_call(method, parameters, invocation);
  } else if (auto id = item_id(object); id && std::string(interface) == kItemInterface) {
    service->item_call(*id, method, parameters, invocation);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", path);
  }
}

void FailingSecretService::service_call(const std::string& method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation) {
  std::lock_guard lock(mutex_);
  // Only the plain algorithm is accepted; its output is an empty string, and each session gets a
  // new path from next_session_ that is not checked later.
  if (method == "OpenSession") {
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(parameters, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (std::string(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only plain sessions");
      return;
    }
    const std::string session = std::string(kServicePath) + "/session/s" + std::to_string(next_session_++);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
  } else if (method == "SearchItems") {
    // Every match is reported unlocked and the locked list is empty, as the collection is never
    // locked.
    const std::vector<std::string> found = search(parameters);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ao@ao)", paths_variant(found), paths_variant({})));
  } else if (method == "Unlock") {
    // Every object asked for is echoed back as unlocked, with no prompt.
    GVariant* objects = g_variant_get_child_value(parameters, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", objects, kNoPrompt));
    g_variant_unref(objects);
  } else if (method == "GetSecrets") {
    GVariant* paths = nullptr;
    const gchar* session = nullptr;
    g_variant_get(parameters, "(@ao&o)", &paths, &session);
    std::vector<std::string> ids;
    GVariantIter it;
    const gchar* p = nullptr;
    g_variant_iter_init(&it, paths);
    // Paths outside the collection or of deleted items are dropped silently, so they are neither
    // counted nor returned.
    while (g_variant_iter_next(&it, "&o", &p)) {
      if (auto id = item_id(p); id && items_.count(*id)) ids.push_back(*id);
    }
    g_variant_unref(paths);
    const Failure* failure = nullptr;
    // Each requested item counts as a read of its target before any failure is applied; the first
    // item whose target has a failure decides how the whole call is answered.
    for (const auto& id : ids) {
      ++reads_[target_of(id)];
      if (!failure) failure = failure_for(read_failure_, target_of(id));
    }
    // A stalled call is parked without a reply and stays so until the destructor fails it, even
    // after answer_reads.
    if (failure && failure->stall) {
      stalled_.push_back(invocation);
      return;
    }
    if (failure) {
      g_dbus_method_invocation_return_dbus_error(invocation, failure->error_name.c_str(), failure->message.c_str());
      return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
    for (const auto& id : ids) {
      const Item& item = items_.at(id);
      // Each entry holds the session path, empty parameters, the stored value and its content
      // type.
      g_variant_builder_add(&builder, "{o(o@ay@ays)}", item_path(id).c_str(), session, bytes_variant(""),
                            bytes_variant(item.secret), item.content_type.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder)));
  } else if (method == "ReadAlias") {
    const gchar* alias = nullptr;
    g_variant_get(parameters, "(&s)", &alias);
    // Only the alias default names the login collection; any other alias answers "/".
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(o)", std::string(alias) == "default" ? kCollectionPath : kNoPrompt));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method.c_str());
  }
}

void FailingSecretService::collection_call(const std::string& method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation) {
  std::lock_guard lock(mutex_);
  if (method == "CreateItem") {
    GVariant* properties = nullptr;
    GVariant* secret = nullptr;
    gboolean replace = FALSE;
    // Label and attributes are optional in the properties; missing ones leave the item's fields
    // empty.
    g_variant_get(parameters, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
    Item item;
    if (GVariant* label = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING)) {
      item.label = g_variant_get_string(label, nullptr);
      g_variant_unref(label);
    }
    if (GVariant* attributes =
            g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
      item.attributes = attributes_from(attributes);
      g_variant_unref(attributes);
    }
    std::tie(item.secret, item.content_type) = plain_secret(secret);
    g_variant_unref(properties);
    g_variant_unref(secret);
    const auto target = item.attributes.find("target");
    const std::string target_name = target == item.attributes.end() ? std::string() : target->second;
    // The failure check comes before any hold, so a refused write is never held and is counted in
    // failed_writes_.
    if (failed(write_failure_, target_name, invocation)) return;
    // Captures copies of the item and the flag, so it can run later from release_held_writes or
    // the destructor, on the items as they are then.
    auto apply = [this, item, replace, invocation] {
      std::string id;
      // With replace, the first item whose attributes equal the new ones exactly is overwritten
      // whole, label included; if none matches, or replace is false, a new item is added.
      if (replace) {
        for (auto& [existing_id, existing] : items_) {
          if (existing.attributes != item.attributes) continue;
          existing = item;
          id = existing_id;
          break;
        }
      }
      if (id.empty()) id = add_item(item);
      // Counted when applied, so a held write shows in writes_of only once released.
      ++writes_[target_of(id)];
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", item_path(id).c_str(), kNoPrompt));
    };
    // Only a write whose target equals the held target is parked; it consumes the hold, so the
    // next such write goes through.
    if (hold_next_write_ && *hold_next_write_ == target_name) {
      hold_next_write_.reset();
      held_writes_.push_back(std::move(apply));
      return;
    }
    apply();
  } else if (method == "SearchItems") {
    const std::vector<std::string> found = search(parameters);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", paths_variant(found)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method.c_str());
  }
}

void FailingSecretService::item_call(const std::string& id, const std::string& method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation) {
  // An id with no item gets NoSuchObject for every method, before the method is looked at.
  std::lock_guard lock(mutex_);
  const auto item = items_.find(id);
  if (item == items_.end()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject", id.c_str());
    return;
  }
  if (method == "GetSecret") {
    const gchar* session = nullptr;
    g_variant_get(parameters, "(&o)", &session);
    // Counted before any failure or stall, so refused and stalled loads show in reads_of too.
    ++reads_[target_of(id)];
    if (const Failure* failure = failure_for(read_failure_, target_of(id)); failure && failure->stall) {
      stalled_.push_back(invocation);
      return;
    }
    if (const Failure* failure = failure_for(read_failure_, target_of(id))) {
      g_dbus_method_invocation_return_dbus_error(invocation, failure->error_name.c_str(), failure->message.c_str());
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("((o@ay@ays))", session, bytes_variant(""), bytes_variant(item->second.secret),
                                  item->second.content_type.c_str()));
  } else if (method == "SetSecret") {
    // The failure check comes first, so a refused SetSecret is never held.
    if (failed(write_failure_, target_of(id), invocation)) return;
    GVariant* secret = g_variant_get_child_value(parameters, 0);
    auto value = plain_secret(secret);
    g_variant_unref(secret);
    // Looks the item up again when run, because take_away or a Delete may remove it while the
    // write is held.
    auto apply = [this, id, value, invocation] {
      const auto held = items_.find(id);
      if (held == items_.end()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject", id.c_str());
        return;
      }
      std::tie(held->second.secret, held->second.content_type) = value;
      ++writes_[target_of(id)];
      g_dbus_method_invocation_return_value(invocation, nullptr);
    };
    if (hold_next_write_ && *hold_next_write_ == target_of(id)) {
      hold_next_write_.reset();
      held_writes_.push_back(std::move(apply));
      return;
    }
    apply();
  } else if (method == "Delete") {
    // A refused delete is counted through failed; a taken one counts as a write, recorded before
    // the erase because target_of needs the item.
    if (failed(delete_failure_, target_of(id), invocation)) return;
    ++writes_[target_of(id)];
    items_.erase(item);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kNoPrompt));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method.c_str());
  }
}

// A null value from property becomes an UnknownProperty error for GDBus.
GVariant* FailingSecretService::on_get_property(GDBusConnection*, const gchar*, const gchar* path,
                                                const gchar* interface, const gchar* property, GError** error,
                                                gpointer self) {
  GVariant* value = static_cast<FailingSecretService*>(self)->property(path, interface, property);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// Created, Modified and Locked are answered before the interface is checked, always as 0 and
// false. Item properties need an existing item; otherwise, as for an unknown name, the result is
// null.
GVariant* FailingSecretService::property(const std::string& path, const std::string& interface, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (interface == kServiceInterface && name == "Collections") return paths_variant({kCollectionPath});
  if (name == "Created" || name == "Modified") return g_variant_new_uint64(0);
  if (name == "Locked") return g_variant_new_boolean(FALSE);
  if (interface == kCollectionInterface) {
    if (name == "Label") return g_variant_new_string("Login");
    if (name == "Items") {
      std::vector<std::string> paths;
      for (const auto& entry : items_) paths.push_back(item_path(entry.first));
      return paths_variant(paths);
    }
    return nullptr;
  }
  const auto id = item_id(path);
  const auto item = id ? items_.find(*id) : items_.end();
  if (interface != kItemInterface || item == items_.end()) return nullptr;
  if (name == "Label") return g_variant_new_string(item->second.label.c_str());
  if (name == "Attributes") return attributes_variant(item->second.attributes);
  return nullptr;
}

// Lists the ids of the current items as child nodes; the zero-filled array has one extra slot, so
// it ends with a null entry, and it is newly allocated along with its strings.
gchar** FailingSecretService::on_enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* service = static_cast<FailingSecretService*>(self);
  std::lock_guard lock(service->mutex_);
  auto** nodes = g_new0(gchar*, service->items_.size() + 1);
  std::size_t i = 0;
  for (const auto& entry : service->items_) nodes[i++] = g_strdup(entry.first.c_str());
  return nodes;
}

// A null node is the collection path itself and gets the Collection interface; any child node is
// treated as an item, whether or not it exists. The info is referenced before being handed over in
// the array.
GDBusInterfaceInfo** FailingSecretService::on_introspect(GDBusConnection*, const gchar*, const gchar*,
                                                         const gchar* node, gpointer self) {
  auto* service = static_cast<FailingSecretService*>(self);
  const char* name = node ? kItemInterface : kCollectionInterface;
  auto** infos = g_new0(GDBusInterfaceInfo*, 2);
  infos[0] = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(service->introspection_, name));
  return infos;
}

// Every node and interface gets the same method and property handlers with the service as user
// data; on_method_call then sorts calls by path.
const GDBusInterfaceVTable* FailingSecretService::on_dispatch(GDBusConnection*, const gchar*, const gchar*,
                                                              const gchar*, const gchar*, gpointer* out_user_data,
                                                              gpointer self) {
  static const GDBusInterfaceVTable vtable = {&FailingSecretService::on_method_call,
                                              &FailingSecretService::on_get_property, nullptr, {}};
  *out_user_data = self;
  return &vtable;
}

}  // namespace cred_test
