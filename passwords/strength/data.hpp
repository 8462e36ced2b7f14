// The estimator's raw data, generated at build time from the zxcvbn frequency lists and keyboard
// adjacency graphs (see tools/strength_data_gen.py).
#pragma once

#include <cstddef>

namespace qf::strength::data {

// One frequency list: `count` lower-case words, each ended by '\n', most common first.
struct WordList {
    const char* name;
    std::size_t count;
    const char* words;
};

// One key of a keyboard and its neighbours, one cell per direction; a cell lists the key's
// unshifted and (on keyboards) shifted character, or is null where the direction has no key.
struct GraphKey {
    char key;
    const char* adjacent[8];
};

struct Graph {
    const char* name;
    const GraphKey* keys;
    std::size_t key_count;
    std::size_t directions;
};

inline constexpr std::size_t kWordListCount = 6;  // passwords, english_wikipedia, female_names,
                                                  // surnames, us_tv_and_film, male_names
inline constexpr std::size_t kGraphCount = 4;     // qwerty, dvorak, keypad, mac_keypad

extern const WordList kWordLists[kWordListCount];
extern const Graph kGraphs[kGraphCount];

}  // namespace qf::strength::data
