// Splitting work that a caller waits for over a few threads of its own, joined before it returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qf::parallel {

// How many parts `items` items make when no part should have fewer than `per_part_at_least` of
// them: at most the machine's cores and `most`, at least one.
inline std::size_t parts_for(std::size_t items, std::size_t per_part_at_least, std::size_t most) {
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    return std::clamp<std::size_t>(std::min(cores, items / std::max<std::size_t>(per_part_at_least, 1)), 1,
                                   std::max<std::size_t>(most, 1));
}

// Runs part(t) for t in [0, parts): the first on this thread, the others on threads of their own
// (on this one when no thread is to be had); returns when all are done.
template <class Part>
void run_parts(std::size_t parts, const Part& part) {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts > 0 ? parts - 1 : 0);
    for (std::size_t t = 1; t < parts; ++t) {
        try {
            helpers.emplace_back(part, t);
        } catch (const std::system_error&) {
            part(t);
        }
    }
    if (parts > 0) part(0);
}  // joins the helpers

}  // namespace qf::parallel
