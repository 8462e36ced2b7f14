#include "src/search/window.hpp"

#include <algorithm>
#include <string>

namespace qf::search {

VaultResult<RecordWindow> window_of(const SearchIndex& index, const std::vector<const RecordSummary*>& ranked,
                                    const ListWindow& window) {
    if (window.count > max_window_count) {
        return tl::unexpected(
            VaultError::invalid_input("a list window holds at most " + std::to_string(max_window_count) + " records"));
    }
    RecordWindow out;
    out.total = static_cast<std::uint32_t>(ranked.size());
    out.offset = window.offset;
    if (window.offset < ranked.size()) {
        const std::size_t end = std::min<std::size_t>(ranked.size(), std::size_t{window.offset} + window.count);
        out.items.assign(ranked.begin() + window.offset, ranked.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (window.anchorId) {
        // The ranked entries point into the index, so the anchor is found by its address.
        if (const Doc* doc = index.find(*window.anchorId)) {
            const auto at = std::find(ranked.begin(), ranked.end(), &doc->summary);
            if (at != ranked.end()) out.anchorIndex = static_cast<std::uint32_t>(at - ranked.begin());
        }
    }
    return out;
}

}  // namespace qf::search
