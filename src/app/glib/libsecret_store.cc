#include "app/glib/libsecret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brim {

namespace {

using platform::SecretError;
using platform::SecretKey;
using platform::SecretResult;

const SecretSchema* schema() {
  // No name matching: entries stay visible to (and removable with) tools that search by
  // attribute alone, such as secret-tool.
  static const SecretSchema kSchema = {"com.brimvellion.desktop.DeviceCredential",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// A cancellable that a watchdog thread cancels once the time-out has passed, unless the call
// finished first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      if (!finished_changed_.wait_for(lock, timeout, [this] { return finished_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watchdog_;
};

// Takes over `error`. An expired deadline, a cancelled call and a bus or service that cannot be
// reached mean the store could not be opened; anything else is a failure of the operation.
SecretError to_secret_error(GError* error, Deadline& deadline) {
  SecretError out;
  if (deadline.expired() || (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
    out = {SecretError::Kind::kUnavailable, "timed out"};
  } else if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) {
    out = {SecretError::Kind::kUnavailable, error->message};
  } else {
    out = {SecretError::Kind::kFailed, error ? error->message : "unknown keyring failure"};
  }
  if (error) g_error_free(error);
  return out;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

SecretError invalid_text() {
  return {SecretError::Kind::kFailed, "keyring texts cannot hold a NUL byte"};
}

// Removes every other item with the same attributes that was not written with our schema (by
// secret-tool, say, or by an older build). The keyring replaces only an item whose attributes are
// all the same, `xdg:schema` included, while a lookup ignores the schema's name, so such an item
// would otherwise stay beside ours and a lookup could answer either.
SecretResult<void> remove_foreign_items(const std::string& service, const std::string& user,
                                        Deadline& deadline) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                            deadline.cancellable(), &error);
  g_hash_table_unref(attributes);
  if (error) return std::unexpected(to_secret_error(error, deadline));
  SecretResult<void> outcome;
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    gchar* name = secret_item_get_schema_name(item);
    const bool ours = name && std::string_view(name) == schema()->name;
    g_free(name);
    if (ours || !outcome) continue;
    if (!secret_item_delete_sync(item, deadline.cancellable(), &error) || error) {
      outcome = std::unexpected(to_secret_error(error, deadline));
      error = nullptr;
    }
  }
  g_list_free_full(items, g_object_unref);
  return outcome;
}

}  // namespace

SecretResult<void> LibsecretStore::store(const SecretKey& key, std::string_view label,
                                         std::string_view secret) {
  if (has_nul(key.service) || has_nul(key.user) || has_nul(label) || has_nul(secret)) {
    return std::unexpected(invalid_text());
  }
  const std::string service(key.service), user(key.user), label_text(label), secret_text(secret);
  Deadline deadline(timeout_);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                 secret_text.c_str(), deadline.cancellable(), &error, "service",
                                 service.c_str(), "username", user.c_str(), nullptr);
  if (!stored || error) return std::unexpected(to_secret_error(error, deadline));
  return remove_foreign_items(service, user, deadline);
}

SecretResult<std::optional<std::string>> LibsecretStore::lookup(const SecretKey& key) {
  if (has_nul(key.service) || has_nul(key.user)) return std::unexpected(invalid_text());
  const std::string service(key.service), user(key.user);
  Deadline deadline(timeout_);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service",
                                              service.c_str(), "username", user.c_str(), nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    return std::unexpected(to_secret_error(error, deadline));
  }
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

SecretResult<bool> LibsecretStore::clear(const SecretKey& key) {
  if (has_nul(key.service) || has_nul(key.user)) return std::unexpected(invalid_text());
  const std::string service(key.service), user(key.user);
  Deadline deadline(timeout_);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                 service.c_str(), "username", user.c_str(), nullptr);
  if (error) return std::unexpected(to_secret_error(error, deadline));
  return removed != FALSE;
}

}  // namespace brim
