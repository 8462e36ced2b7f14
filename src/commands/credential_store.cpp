/*
 * Holds the process-wide credential store behind a mutex and hands out shared ownership of it. A
 * lookup that finds none installed puts in a fallback whose operations fail, so callers get an
 * error to report and never a null pointer.
 */
#include "src/commands/credential_store.hpp"

#include <mutex>
#include <utility>

namespace qf::commands {
namespace {

constexpr std::string_view kUnavailable = "no credential store is available";

class MissingStore : public CredentialStore {
  public:
    tl::expected<void, std::string> set(const CredentialItem&, std::string_view) override {
        return tl::unexpected(std::string(kUnavailable));
    }
    tl::expected<SecretString, std::string> get(const CredentialItem&) override {
        return tl::unexpected(std::string(kUnavailable));
    }
    tl::expected<void, std::string> remove(const CredentialItem&) override {
        return tl::unexpected(std::string(kUnavailable));
    }
    tl::expected<bool, std::string> holds(const CredentialItem&) override {
        return tl::unexpected(std::string(kUnavailable));
    }
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<CredentialStore> store;
};
Installed& installed() {
    static Installed* value = new Installed;  // lives for the process, like the threads that use it
    return *value;
}

}  // namespace

VaultError credential_store_error(std::string_view description) {
    return VaultError::not_configured("credential store: " + std::string(description));
}

// The service is checked first, so two empty names give the service error.
VaultResult<CredentialItem> name_credential(std::string_view service, std::string_view account) {
    if (service.empty()) return tl::unexpected(credential_store_error("the service name is empty"));
    if (account.empty()) return tl::unexpected(credential_store_error("the account name is empty"));
    return CredentialItem{std::string(service), std::string(account)};
}

// A caller still using the replaced store keeps it alive through its own pointer. Passing null
// empties the slot, and the next lookup fills it with the fallback.
void install_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard guard(installed().mutex);
    installed().store = std::move(store);
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard guard(installed().mutex);
    // Test and fill share one lock, so concurrent first lookups get the same fallback; a later
    // install still replaces it.
    if (!installed().store) installed().store = std::make_shared<MissingStore>();
    return installed().store;
}

}  // namespace qf::commands
