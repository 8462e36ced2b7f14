// The vault: its files and directory, its key hierarchy and envelopes, unlocking, locking and
// re-authentication, its own row and settings, and the registry of known vaults.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/vault/backoff.hpp"
#include "src/vault/envelopes.hpp"
#include "src/vault/key_hierarchy.hpp"
#include "src/vault/lock.hpp"
#include "src/vault/locked_meta.hpp"
#include "src/vault/meta.hpp"
#include "src/vault/os_unlock.hpp"
#include "src/vault/passphrase.hpp"
#include "src/vault/reauth.hpp"
#include "src/vault/registry.hpp"
#include "src/vault/settings.hpp"
#include "src/vault/unlocked_vault.hpp"
#include "src/vault/vault_file.hpp"
