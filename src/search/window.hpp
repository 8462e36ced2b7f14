// A window of the ranked record list: a screenful or so of summaries out of any number of matches,
// with the number of all matches, so that the record list never has to carry every match at once.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "contracts/record_types.hpp"
#include "src/search/search.hpp"

namespace qf::search {

// The most summaries one window holds: many screenfuls, and a bound on the size of one answer.
inline constexpr std::uint32_t max_window_count = 1000;

// `window.count` entries of the filter's ranking from `window.offset` on; an offset at or past the
// end gives no entries and the total all the same. The anchor's position is its index in the whole
// ranking, when it matches. INVALID_INPUT for a count above max_window_count.
VaultResult<RecordWindow> window_of(const SearchIndex& index, const ListFilter& filter, const ListWindow& window);

}  // namespace qf::search
