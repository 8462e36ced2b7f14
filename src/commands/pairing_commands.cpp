/*
 * Runs device pairing from both ends by moving state between the slots of AppState and the pairing
 * module. The inviting side takes or copies invites out of their slot, works on them under the
 * open vault and, where it took or issued some, merges them back. On the joining side join_begin
 * stores the pending pairing, join_words polls for its words and stores them, and join_complete
 * consumes it. That order is required: completion is refused while the stored words are empty.
 */
#include "src/commands/pairing_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/uuid.hpp"
#include "crypto/kdf.hpp"
#include "src/commands/frame.hpp"
#include "src/commands/status.hpp"
#include "src/pairing/pairing.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

namespace {

// Hands invites back to their slot, dropping the ones that have run out.
void hand_back(AppState& state, pairing::IssuedInvites& invites) {
    state.pairing_invites.with([&](pairing::IssuedInvites& all) {
        all.merge(invites);
        const std::int64_t now = AppState::now();
        // The bound is inclusive: with `now` at 1000, an invite expiring at 1000 goes and one
        // expiring at 1001 stays. The sweep covers the whole slot, not just what was merged in.
        std::erase_if(all, [now](const auto& entry) { return entry.second.expires_at <= now; });
    });
}

}  // namespace

VaultResult<PairingInvite> pair_invite(AppState& state, const std::string& transfer_dir) {
    pairing::IssuedInvites issued;
    auto invite = with_open_vault(state, [&](vault::UnlockedVault& open) {
        return pairing::pair_invite(open, issued, transfer_dir);
    });
    // Called on failure too; with nothing issued it still sweeps out expired invites.
    hand_back(state, issued);
    return invite;
}

VaultResult<std::vector<PairingRequestView>> pair_requests(AppState& state, const std::string& transfer_dir) {
    // A copy, because listing consumes nothing: the slot stays complete and free while the vault
    // is held.
    const pairing::IssuedInvites invites = state.pairing_invites.with([](const pairing::IssuedInvites& all) { return all; });
    return with_open_vault(state, [&](vault::UnlockedVault& open) {
        return pairing::pending_requests(open, invites, transfer_dir);
    });
}

VaultResult<void> pair_approve(AppState& state, const std::string& transfer_dir, const std::string& token,
                               const std::string& device_name, const std::string& request_hash) {
    // The token rule is the approval's first check, once the vault slot is held.
    pairing::IssuedInvites invite = state.pairing_invites.with([&](pairing::IssuedInvites& all) {
        pairing::IssuedInvites taken;
        // An unknown token yields an empty node and so an empty map, which is left for
        // pairing::pair_approve to judge.
        if (auto node = all.extract(token)) taken.insert(std::move(node));
        return taken;
    });
    auto approved = with_open_vault(state, [&](vault::UnlockedVault& open) {
        return pairing::pair_approve(open, invite, transfer_dir, token, device_name, request_hash);
    });
    hand_back(state, invite);
    return approved;
}

VaultResult<std::string> join_begin(AppState& state, const std::string& transfer_dir, const std::string& token) {
    if (auto checked = pairing::check_token(token); !checked) return tl::unexpected(checked.error());
    auto started = pairing::join_request(transfer_dir, token, session::platform_label);
    if (!started) return tl::unexpected(started.error());
    // The words start out empty, which join_words and join_complete both read as "not shown yet".
    auto previous = state.pending_join.replace(
        own(pairing::PendingJoin{std::make_shared<const pairing::JoinStart>(std::move(*started)), {}}));
    previous.reset();  // wiped outside the slot's lock
    return std::string();
}

VaultResult<std::string> join_words(AppState& state, const std::string& transfer_dir) {
    // Sharing ownership keeps the start alive while the transfer directory is read without the
    // slot, even if join_begin replaces the pending pairing meanwhile.
    std::shared_ptr<const pairing::JoinStart> start;
    std::string words;
    state.pending_join.with([&](Owned<pairing::PendingJoin>& pending) {
        if (!pending) return;
        start = pending->start;
        words = pending->words;
    });
    if (!start) return tl::unexpected(VaultError::invalid_input("no pairing in progress"));
    if (!words.empty()) return words;
    auto revealed = pairing::revealed_words(transfer_dir, *start);
    if (!revealed) return tl::unexpected(revealed.error());
    if (!*revealed) return std::string();
    // Kept for the pairing it was computed for, unless another one has begun since.
    state.pending_join.with([&](Owned<pairing::PendingJoin>& pending) {
        // Compares pointers, not contents: a second join_begin with the same token makes another
        // JoinStart, so words of the old pairing are not stored on the new one.
        if (pending && pending->start == start) pending->words = **revealed;
    });
    return std::move(**revealed);
}

VaultResult<VaultStatus> join_complete(AppState& state, const std::string& transfer_dir,
                                       const SecretString& new_passphrase) {
    // Taking empties the slot, so an overlapping second completion finds no pairing in progress.
    auto pending = state.pending_join.take();
    if (!pending) return tl::unexpected(VaultError::invalid_input("no pairing in progress"));
    // Puts the pending pairing back for another try; a pairing begun again in the meantime wins.
    const auto keep = [&] {
        // If the slot is occupied, the lambda hands this pairing back to be released after the
        // slot's lock. Once keep() has run, neither `pending` nor anything reached through it may
        // be used.
        auto displaced = state.pending_join.with([&](Owned<pairing::PendingJoin>& slot) {
            if (!slot) slot = std::move(pending);
            return std::move(pending);
        });
        displaced.reset();
    };
    // Nothing is joined before this device has shown the words the user compared; a pairing whose
    // wait can no longer end well is over.
    if (pending->words.empty()) {
        // Even when the reveal has arrived, the answer is still to retry: only join_words stores
        // the words, so it must run before completion can go on.
        if (auto waiting = pairing::revealed_words(transfer_dir, *pending->start); !waiting)
            return tl::unexpected(waiting.error());
        keep();
        return tl::unexpected(VaultError::not_configured("the other device has not seen the request yet"));
    }
    const pairing::JoinStart& start = *pending->start;
    // A UUID starting 1b4e28ba gives "joined-1b4e28ba", so each attempt gets a directory name of
    // its own.
    const auto dir = state.data_dir / "vaults" / ("joined-" + uuid::new_v4_string().substr(0, 8));
    auto joined = pairing::join_complete(transfer_dir, start.token, start.identity, start.invite, start.answer_by,
                                         dir, new_passphrase.view(), kdf::default_params());
    if (!joined) {
        // Without keep() the pending pairing ends with this call, and the user has to start again
        // from join_begin.
        if (joined.error().can_retry) keep();
        return tl::unexpected(std::move(joined.error().error));
    }
    if (auto registered = vault::registry::upsert(state.data_dir, joined->vault_id, dir); !registered)
        return tl::unexpected(registered.error());
    // Locked before the selection moves, so that a failed lock is reported and the old selection
    // stays; install_open_vault would discard that error.
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    state.selected_vault_dir.with([&](std::optional<std::filesystem::path>& selected) { selected = dir; });
    install_open_vault(state, std::move(*joined));
    state.touch();
    return status_for(state);
}

}  // namespace qf::commands
