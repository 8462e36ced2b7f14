/*
 * Keeps the open vault's search index in step with its database and answers reads from it.
 * Refreshing one record composes its entry from the stored rows and swaps it in, while a rebuild
 * makes a complete index first and then replaces the old one. The read functions work from the
 * index alone.
 */
#include "src/records/index_refresh.hpp"

#include "src/records/names.hpp"
#include "src/vault/vault.hpp"
#include "src/records/index_build.hpp"

namespace qf::records {
namespace {

NameLookup names_of(vault::UnlockedVault& vault, Grouping kind) {
    // The lookup holds the vault by reference, so it must not outlive it. An error from load_name
    // and a name that was not found both come out as nothing, so a lookup cannot make an entry
    // fail.
    return [&vault, kind](std::string_view id) -> std::optional<std::string> {
        auto name = load_name(vault, kind, id);
        return name ? std::move(*name) : std::nullopt;
    };
}

}  // namespace

NameLookup folder_names(vault::UnlockedVault& vault) { return names_of(vault, Grouping::Folder); }
NameLookup tag_names(vault::UnlockedVault& vault) { return names_of(vault, Grouping::Tag); }

VaultResult<void> refresh_index_entry(vault::UnlockedVault& vault, std::string_view record_id) {
    auto composer = EntryComposer::prepare(vault.conn, vault.keys, vault.vault_id);
    if (!composer) return tl::unexpected(composer.error());
    auto entry = composer->compose(record_id, folder_names(vault), tag_names(vault));
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) {
        vault.index.remove(record_id);
        return {};
    }
    vault.index.upsert(std::move((*entry)->first), (*entry)->second);
    return {};
}

VaultResult<void> rebuild_index(vault::UnlockedVault& vault) {
    auto index = records::build_index(vault.conn, vault.keys);
    if (!index) return tl::unexpected(index.error());
    // Replaces the index as a whole, which ends the life of summaries and entries borrowed from
    // the old one.
    vault.index = std::move(*index);
    return {};
}

std::vector<const search::RecordSummary*> indexed_summaries(const vault::UnlockedVault& vault,
                                                            const search::ListFilter& filter) {
    return vault.index.query_refs(filter);
}

VaultResult<search::RecordWindow> indexed_window(const vault::UnlockedVault& vault, const search::ListFilter& filter,
                                                 const search::ListWindow& window) {
    return search::window_of(vault.index, filter, window);
}

const search::Doc* indexed_entry(const vault::UnlockedVault& vault, std::string_view record_id) {
    return vault.index.find(record_id);
}

}  // namespace qf::records
