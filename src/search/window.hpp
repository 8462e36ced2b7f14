// A window of the ranked record list: a screenful or so of summaries out of any number of matches,
// with the number of all matches, so that the record list never has to carry every match at once.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "contracts/record_types.hpp"
#include "src/search/search.hpp"

namespace qf::search {

// The most summaries one window holds: many screenfuls, and a bound on the size of one answer.
inline constexpr std::uint32_t max_window_count = 1000;

// `window.count` entries of `ranked` (a query's answer over `index`) from `window.offset` on; an
// offset at or past the end gives no entries and the total all the same. The anchor's position is
// its index in `ranked`, when it is there. INVALID_INPUT for a count above max_window_count.
VaultResult<RecordWindow> window_of(const SearchIndex& index, const std::vector<const RecordSummary*>& ranked,
                                    const ListWindow& window);

}  // namespace qf::search
