/*
 * Bounds the size of a list window, then leaves filtering and ranking to
 * SearchIndex::query_window.
 */
#include "src/search/window.hpp"

#include <string>

namespace qf::search {

VaultResult<RecordWindow> window_of(const SearchIndex& index, const ListFilter& filter, const ListWindow& window) {
    // A count of exactly 1000 still passes.
    if (window.count > max_window_count) {
        return tl::unexpected(
            VaultError::invalid_input("a list window holds at most " + std::to_string(max_window_count) + " records"));
    }
    // Borrows the id inside `window`, which outlives the call.
    std::optional<std::string_view> anchor;
    if (window.anchorId) anchor = *window.anchorId;
    return index.query_window(filter, window.offset, window.count, anchor);
}

}  // namespace qf::search
