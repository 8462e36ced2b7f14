// The OS-unlock credential store of the Linux desktop: the Secret Service (GNOME Keyring, KWallet,
// KeePassXC...) through libsecret, one item per vault in the default collection.
#pragma once

#include <memory>

#include "src/commands/commands.hpp"

namespace qf::platform {

// The store over the session bus's Secret Service. Each call talks to the service synchronously;
// when none answers, the call fails with libsecret's description of why.
std::shared_ptr<commands::CredentialStore> make_secret_service_store();

}  // namespace qf::platform
