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

[[noreturn]] void access_failure(const GError* error, const char* fallback) {
  if (unreachable(error)) {
    // Drop the cached connection so that a restarted service is found by the next call.
    secret_service_disconnect();
    throw KeyringError(KeyringError::Kind::Open, message_of(error, fallback));
  }
  throw KeyringError(KeyringError::Kind::Access, message_of(error, fallback));
}

/// Storing replaces only an item with exactly our attributes, schema name included. An item
/// that another client wrote under the same service and account would stay beside it and
/// might be the one a later lookup finds, so it goes once ours is stored. Best effort: the
/// new value is already stored, so a failure here changes nothing the caller can act on.
void drop_foreign_copies(SecretService* service, GHashTable* attributes) {
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, schema(), attributes,
                                            SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr error(raw);
  for (GList* l = items; l; l = l->next) {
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
  g_list_free_full(items, g_object_unref);
}

}  // namespace

std::optional<std::string> get(const std::string& account) {
  ServicePtr service = open_service();
  AttributesPtr attributes = attributes_for(account);
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(service.get(), schema(), attributes.get(), nullptr,
                                            &raw));
  ErrorPtr error(raw);
  if (error) access_failure(error.get(), "the secret could not be read");
  if (!value) return std::nullopt;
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
  GError* raw = nullptr;
  // FALSE without an error means nothing matched, which is what the caller wanted anyway.
  secret_service_clear_sync(service.get(), schema(), attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) access_failure(error.get(), "the secret could not be deleted");
}

}  // namespace norv::keyring
