#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <memory>

namespace norv::keyring {

const char* const SERVICE = "example.norv.drive";

namespace {

// Lookups match on the two attributes only, not on the schema name, so that items written by
// other Secret Service clients under the same service and account are found too.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "example.norv.Drive",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemsFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct StringFree {
  void operator()(gchar* s) const { g_free(s); }
};
using StringPtr = std::unique_ptr<gchar, StringFree>;

const char* const LOCKED_MESSAGE =
    "связка ключей заблокирована; разблокируйте её и повторите попытку";

std::string message_of(const GError* error, const char* fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

/// The shared connection to the Secret Service with an open session (needed to move secret
/// values); failure means the store cannot be reached at all.
ServicePtr open_service() {
  GError* raw = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) {
    throw KeyringError(KeyringError::Kind::Open,
                       message_of(error.get(), "the Secret Service is not available"));
  }
  return ServicePtr(service);
}

AttributesPtr attributes_for(const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(SERVICE));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
  return AttributesPtr(table);
}

/// The service went away after this process connected (daemon ended, bus closed).
bool unreachable(const GError* error) {
  return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED));
}

/// The service refused because the item or its collection is locked.
bool locked(const GError* error) {
  if (!error) return false;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return true;
  StringPtr remote(g_dbus_error_get_remote_error(error));
  return g_strcmp0(remote.get(), "org.freedesktop.Secret.Error.IsLocked") == 0;
}

[[noreturn]] void access_failure(const GError* error, const char* fallback) {
  if (locked(error)) throw KeyringError(KeyringError::Kind::Locked, LOCKED_MESSAGE);
  if (unreachable(error)) {
    // Drop the cached connection so that a restarted service is found by the next call.
    secret_service_disconnect();
    throw KeyringError(KeyringError::Kind::Open, message_of(error, fallback));
  }
  throw KeyringError(KeyringError::Kind::Access, message_of(error, fallback));
}

/// The items of `attributes`, unlocked ones first; all of them, or only the first. Nothing is
/// unlocked here.
ItemsPtr search(SecretService* service, GHashTable* attributes, bool all) {
  GError* raw = nullptr;
  ItemsPtr items(secret_service_search_sync(service, schema(), attributes,
                                            all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE,
                                            nullptr, &raw));
  ErrorPtr error(raw);
  if (error) access_failure(error.get(), "the secret could not be found");
  return items;
}

/// Asks the Secret Service to unlock the locked ones of `items`, which may show its own
/// prompt. A locked item reads as no value and cannot be deleted, so one that stays locked
/// (no prompt could be shown, the user dismissed it) ends the operation before it acts.
void unlock_all(SecretService* service, GList* items) {
  GList* wanted = nullptr;
  for (GList* l = items; l; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
      wanted = g_list_prepend(wanted, l->data);
  }
  if (!wanted) return;
  GError* raw = nullptr;
  // Unlocking marks the items it unlocked as such; whatever the outcome, their state decides.
  secret_service_unlock_sync(service, wanted, nullptr, nullptr, &raw);
  g_list_free(wanted);
  ErrorPtr error(raw);
  if (unreachable(error.get())) access_failure(error.get(), "the keyring could not be unlocked");
  for (GList* l = items; l; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
      throw KeyringError(KeyringError::Kind::Locked, LOCKED_MESSAGE);
  }
}

/// Storing replaces only an item with exactly our attributes, schema name included. An item
/// that another client wrote under the same service and account would stay beside it and
/// might be the one a later lookup finds, so it goes once ours is stored. Best effort: the
/// new value is already stored, so a failure here changes nothing the caller can act on.
void drop_foreign_copies(SecretService* service, GHashTable* attributes) {
  GError* raw = nullptr;
  ItemsPtr items(secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, &raw));
  ErrorPtr error(raw);
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    const char* name = attrs ? static_cast<const char*>(g_hash_table_lookup(attrs, "xdg:schema"))
                             : nullptr;
    if (g_strcmp0(name, schema()->name) != 0) {
      GError* del = nullptr;
      secret_item_delete_sync(item, nullptr, &del);
      if (del) g_error_free(del);
    }
    if (attrs) g_hash_table_unref(attrs);
  }
}

}  // namespace

bool is_locked(const std::exception& error) {
  const auto* keyring_error = dynamic_cast<const KeyringError*>(&error);
  return keyring_error && keyring_error->kind() == KeyringError::Kind::Locked;
}

std::optional<std::string> get(const std::string& account) {
  ServicePtr service = open_service();
  AttributesPtr attributes = attributes_for(account);
  // Not a plain lookup: that answers a locked item it could not unlock with no value at all,
  // the same answer as for no item.
  ItemsPtr items = search(service.get(), attributes.get(), false);
  if (!items) return std::nullopt;
  unlock_all(service.get(), items.get());
  auto* item = static_cast<SecretItem*>(items->data);
  GError* raw = nullptr;
  secret_item_load_secret_sync(item, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) access_failure(error.get(), "the secret could not be read");
  ValuePtr value(secret_item_get_secret(item));
  if (!value) access_failure(nullptr, "the secret could not be read");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const gchar* content_type = secret_value_get_content_type(value.get());
  // Values are stored as text; anything else (or bytes that are not UTF-8) is not ours to use.
  if (!bytes || (content_type && g_strcmp0(content_type, "text/plain") != 0) ||
      !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    access_failure(nullptr, "the stored secret is not text");
  }
  return std::string(bytes, length);
}

void set(const std::string& account, const std::string& value) {
  ServicePtr service = open_service();
  AttributesPtr attributes = attributes_for(account);
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  const std::string label = "Norv Drive " + account;
  GError* raw = nullptr;
  gboolean ok = secret_service_store_sync(service.get(), schema(), attributes.get(),
                                          SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                          nullptr, &raw);
  ErrorPtr error(raw);
  if (!ok || error) access_failure(error.get(), "the secret could not be stored");
  drop_foreign_copies(service.get(), attributes.get());
}

void remove(const std::string& account) {
  ServicePtr service = open_service();
  AttributesPtr attributes = attributes_for(account);
  // Not a plain clear: that skips the items it could not unlock and still reports success.
  ItemsPtr items = search(service.get(), attributes.get(), true);
  unlock_all(service.get(), items.get());
  for (GList* l = items.get(); l; l = l->next) {
    GError* raw = nullptr;
    secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) access_failure(error.get(), "the secret could not be deleted");
  }
}

}  // namespace norv::keyring
