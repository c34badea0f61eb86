#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace platform {
namespace {

// Items are matched by their attributes alone, whichever program made them.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.kestrav.app.Session",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// The error's message, freeing it.
std::string take_message(GError* error) {
  std::string text = error->message ? error->message : "unknown Secret Service error";
  g_error_free(error);
  return text;
}

// Whether the item exists but is locked. Error: the store's description.
tl::expected<bool, std::string> locked_item(const std::string& service,
                                            const std::string& account) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) return tl::unexpected(take_message(error));
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  // Every matching item, locked ones included, without unlocking anything.
  GList* items =
      secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(secrets);
  if (error) return tl::unexpected(take_message(error));
  bool locked = false;
  for (GList* i = items; i != nullptr; i = i->next) {
    locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
  }
  g_list_free_full(items, g_object_unref);
  return locked;
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service, std::string account, std::string label)
    : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)) {}

tl::expected<std::optional<std::string>, std::string> LibsecretStore::read() {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(
      schema(), nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    return tl::unexpected(take_message(error));
  }
  if (!secret) {
    // Looking up finds nothing both when there is no item and when the item
    // sits in a locked collection that was not unlocked (no prompt could be
    // shown, or the user dismissed it): only the latter is an error.
    auto locked = locked_item(service_, account_);
    if (!locked) return tl::unexpected(locked.error());
    if (*locked) return tl::unexpected(std::string(kLockedText));
    return std::optional<std::string>();
  }
  std::string text(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(text));
}

tl::expected<void, std::string> LibsecretStore::write(std::string_view secret) {
  std::string text(secret);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label_.c_str(), text.c_str(), nullptr, &error, "service",
      service_.c_str(), "account", account_.c_str(), nullptr);
  if (error) return tl::unexpected(take_message(error));
  if (!stored) return tl::unexpected<std::string>("the Secret Service did not store the item");
  return {};
}

tl::expected<void, std::string> LibsecretStore::remove() {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                             account_.c_str(), nullptr);
  if (error) return tl::unexpected(take_message(error));
  return {};
}

}  // namespace platform
