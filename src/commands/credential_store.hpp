// The system's store of OS-unlock secrets: one text item per (service, account), the service being
// the application identifier and the account a vault id. The program and the test host install the
// desktop's Secret Service; tests install a double. Every call may come from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::commands {

// The service every OS-unlock item is stored under: the application identifier.
inline constexpr std::string_view credential_service = "org.quillfern.vault";

// A named item of the store.
struct CredentialItem {
    std::string service;
    std::string account;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Stores the text, replacing the item's earlier text; the store's description of a failure.
    virtual tl::expected<void, std::string> set(const CredentialItem& item, std::string_view secret) = 0;
    // The stored text; a description when there is no item, no access or the store does not answer.
    virtual tl::expected<SecretString, std::string> get(const CredentialItem& item) = 0;
    // Deletes the item; a missing item is no failure.
    virtual tl::expected<void, std::string> remove(const CredentialItem& item) = 0;
    // Whether the item exists, asked without reading its text (nor unlocking the store to read it);
    // a description when the store does not answer.
    virtual tl::expected<bool, std::string> holds(const CredentialItem& item) = 0;
};

// Names the item of (service, account). Fails only for an empty service or account, with
// NOT_CONFIGURED "credential store: ...".
VaultResult<CredentialItem> name_credential(std::string_view service, std::string_view account);

// The NOT_CONFIGURED error of a store failure: "credential store: " followed by its description.
VaultError credential_store_error(std::string_view description);

// Installs the store (once at start; tests install their double). None installed: every operation
// fails with "no credential store is available".
void install_credential_store(std::shared_ptr<CredentialStore> store);
// The installed store, or the one that always fails.
std::shared_ptr<CredentialStore> credential_store();

}  // namespace qf::commands
