#include "src/platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace qf::platform {
namespace {

// Items are found by their two attributes under this schema; the label is only what the user sees
// in the keyring's manager.
const SecretSchema* os_unlock_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quillfern.vault.OsUnlock";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// The description of a libsecret failure, freeing it.
std::string take_message(GError* error, const char* fallback) {
    if (error == nullptr) return fallback;
    std::string text = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return text;
}

class SecretServiceStore : public commands::CredentialStore {
  public:
    tl::expected<void, std::string> set(const commands::CredentialItem& item, std::string_view secret) override {
        const std::string label = "Quillfern Vault OS unlock (" + item.account + ")";
        SecretString text(secret);  // libsecret wants a terminated string
        text.push_back('\0');
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            os_unlock_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.data(), nullptr, &error,
            "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
        if (!stored || error != nullptr) return tl::unexpected(take_message(error, "the secret was not stored"));
        return {};
    }

    tl::expected<SecretString, std::string> get(const commands::CredentialItem& item) override {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(os_unlock_schema(), nullptr, &error, "service",
                                                   item.service.c_str(), "account", item.account.c_str(),
                                                   nullptr);
        if (error != nullptr) {
            secret_password_free(found);
            return tl::unexpected(take_message(error, "the secret could not be read"));
        }
        if (found == nullptr) return tl::unexpected(std::string("no such item"));
        SecretString text{std::string_view(found)};
        secret_password_free(found);  // wipes the returned copy
        return text;
    }

    // A search that neither loads the secrets nor unlocks a locked collection: an item in a locked
    // keyring counts, and the unlock itself asks for the keyring when it reads the text.
    tl::expected<bool, std::string> holds(const commands::CredentialItem& item) override {
        GError* error = nullptr;
        GList* found = secret_password_search_sync(os_unlock_schema(), SECRET_SEARCH_NONE, nullptr, &error,
                                                   "service", item.service.c_str(), "account",
                                                   item.account.c_str(), nullptr);
        const bool any = found != nullptr;
        g_list_free_full(found, g_object_unref);
        if (error != nullptr) return tl::unexpected(take_message(error, "the store could not be searched"));
        return any;
    }

    tl::expected<void, std::string> remove(const commands::CredentialItem& item) override {
        GError* error = nullptr;
        secret_password_clear_sync(os_unlock_schema(), nullptr, &error, "service", item.service.c_str(),
                                   "account", item.account.c_str(), nullptr);
        if (error != nullptr) return tl::unexpected(take_message(error, "the secret could not be deleted"));
        return {};
    }
};

}  // namespace

std::shared_ptr<commands::CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace qf::platform
