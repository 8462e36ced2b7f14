// Sessions that one command opens and a later one consumes (opened backups, pending imports), kept
// under their token with a bound: each holds secrets, so only the newest few wait.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qf::commands {

// Stores `value` under `token` in `sessions`; an entry already under that token, and the oldest
// entries (by their `sequence`) beyond `max - 1`, are taken out and handed back, to be released
// after the map's lock.
template <class Owned>
std::vector<Owned> store_bounded(std::map<std::string, Owned>& sessions, const std::string& token, Owned value,
                                 std::size_t max) {
    std::vector<Owned> dropped;
    if (auto it = sessions.find(token); it != sessions.end()) {
        dropped.push_back(std::move(it->second));
        sessions.erase(it);
    }
    while (!sessions.empty() && sessions.size() >= max) {
        auto oldest = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (it->second->sequence < oldest->second->sequence) oldest = it;
        dropped.push_back(std::move(oldest->second));
        sessions.erase(oldest);
    }
    sessions.emplace(token, std::move(value));
    return dropped;
}

// Takes the entry of `token` out of `sessions`, so that it serves one use whatever the outcome;
// empty when there is none.
template <class Owned>
Owned take_token(std::map<std::string, Owned>& sessions, const std::string& token) {
    auto it = sessions.find(token);
    if (it == sessions.end()) return {};
    Owned value = std::move(it->second);
    sessions.erase(it);
    return value;
}

}  // namespace qf::commands
