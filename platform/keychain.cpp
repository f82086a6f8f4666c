#include "platform/keychain.h"

#include <libsecret/secret.h>

namespace fm::keychain {
namespace {

// Items are matched by their two attributes alone (SECRET_SCHEMA_DONT_MATCH_NAME), so items
// that other tools stored under the same service and account, such as
// `secret-tool store service S account A`, are found and replaced too.
const SecretSchema* schema() {
  static const SecretSchema s = {
      kSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Owns one GError. Its message never reaches callers: it may quote what the service was given.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  bool failed() const { return error != nullptr; }
};

struct ValueRef {
  SecretValue* value;
  ~ValueRef() {
    if (value) secret_value_unref(value);
  }
};

// The items of this service and account, unlocked; owns the list.
struct ItemList {
  GList* items = nullptr;
  bool failed = false;

  ItemList(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(kServiceAttribute), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>(kAccountAttribute), const_cast<char*>(account.c_str()));
    ErrorSlot err;
    items = secret_service_search_sync(nullptr, schema(), attributes,
                                       static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                       nullptr, &err.error);
    g_hash_table_unref(attributes);
    failed = err.failed();
  }
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
};

// Sets the password (and the label, when one is given) of every item found.
Status set_found(GList* items, const std::string& password, const std::string& label) {
  ValueRef value{secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain")};
  Status status = Status::ok;
  for (GList* l = items; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    ErrorSlot secret_err;
    if (!secret_item_set_secret_sync(item, value.value, nullptr, &secret_err.error)) status = Status::unavailable;
    ErrorSlot label_err;
    if (!label.empty() && !secret_item_set_label_sync(item, label.c_str(), nullptr, &label_err.error)) {
      status = Status::unavailable;
    }
  }
  return status;
}

}  // namespace

Lookup find(const std::string& service, const std::string& account) {
  ErrorSlot err;
  // The binary form keeps every byte and does not mistake a value of another content type
  // for a missing item.
  ValueRef found{secret_password_lookup_binary_sync(schema(), nullptr, &err.error, kServiceAttribute,
                                                    service.c_str(), kAccountAttribute, account.c_str(),
                                                    nullptr)};
  Lookup result;
  if (err.failed()) return result;
  if (!found.value) {
    result.status = Status::not_found;
    return result;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(found.value, &length);
  result.status = Status::ok;
  result.password.assign(data ? data : "", data ? length : 0);
  return result;
}

Status store(const std::string& service, const std::string& account, const std::string& password,
             const std::string& label) {
  // The keyring replaces only items of the same schema name, so an item that another tool
  // stored under this service and account would stay beside a new one and might be the one
  // found later: change the existing items instead.
  {
    ItemList found(service, account);
    if (found.failed) return Status::unavailable;
    if (found.items) return set_found(found.items, password, label);
  }
  const std::string item_label = label.empty() ? service + " (" + account + ")" : label;
  ValueRef value{secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain")};
  ErrorSlot err;
  gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, item_label.c_str(),
                                                      value.value, nullptr, &err.error, kServiceAttribute,
                                                      service.c_str(), kAccountAttribute, account.c_str(), nullptr);
  return stored && !err.failed() ? Status::ok : Status::unavailable;
}

Status update(const std::string& service, const std::string& account, const std::string& password) {
  // Changing the found items in place, rather than storing, keeps a missing item from being
  // created.
  ItemList found(service, account);
  if (found.failed) return Status::unavailable;
  if (!found.items) return Status::not_found;
  return set_found(found.items, password, {});
}

Status remove(const std::string& service, const std::string& account) {
  ErrorSlot err;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err.error, kServiceAttribute, service.c_str(),
                                                kAccountAttribute, account.c_str(), nullptr);
  if (err.failed()) return Status::unavailable;
  return removed ? Status::ok : Status::not_found;
}

}  // namespace fm::keychain
