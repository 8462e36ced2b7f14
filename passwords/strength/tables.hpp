// The estimator's lookup tables, built once per process from the generated data: one trie over all
// frequency lists (each word with its rank in every list that holds it) and the keyboard graphs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "passwords/strength/data.hpp"
#include "passwords/strength/text.hpp"

namespace qf::strength::detail {

inline constexpr std::size_t kBuiltinDictionaries = data::kWordListCount;
inline constexpr std::size_t kUserDictionary = kBuiltinDictionaries;  // the caller's context words

enum class DictionaryName { Passwords, EnglishWikipedia, FemaleNames, Surnames, UsTvAndFilm, MaleNames, UserInputs };

// Ranks (1 = most common) of one word in each built-in list; 0 where the list lacks it.
using Ranks = std::array<std::uint16_t, kBuiltinDictionaries>;

class WordTrie {
public:
    explicit WordTrie(const data::WordList* lists, std::size_t count);

    // Calls `found(j, ranks)` for every word equal to text[i..j], j < end, shortest first.
    template <class Found>
    void walk(TextView text, std::size_t i, std::size_t end, Found&& found) const {
        std::uint32_t node = 0;
        for (std::size_t j = i; j < end && text[j] < 0x80; ++j) {
            const auto c = static_cast<unsigned char>(text[j]);
            // The two widest levels of the trie are looked up directly.
            node = j == i ? root_[c] : j == i + 1 ? second_[text[i] * 128 + c] : child(node, c);
            if (node == 0) return;
            if (nodes_[node].ranks != 0) found(j, ranks_[nodes_[node].ranks]);
        }
    }

    // Step by step, for walks that branch: the node after one or two characters, the node after
    // one more character, and the ranks of the word ending at a node (null if none). 0 is "no
    // such word start".
    std::uint32_t first(char32_t c) const noexcept { return c < 0x80 ? root_[c] : 0; }
    std::uint32_t second(char32_t c0, char32_t c1) const noexcept {
        return c0 < 0x80 && c1 < 0x80 ? second_[c0 * 128 + c1] : 0;
    }
    std::uint32_t next(std::uint32_t node, char32_t c) const noexcept {
        return c < 0x80 ? child(node, static_cast<unsigned char>(c)) : 0;
    }
    const Ranks* ranks(std::uint32_t node) const noexcept {
        return nodes_[node].ranks != 0 ? &ranks_[nodes_[node].ranks] : nullptr;
    }

private:
    struct Node {
        std::uint32_t first_child = 0;
        std::uint32_t ranks = 0;  // index into ranks_, 0 when no word ends here
        std::uint32_t child_count = 0;
    };
    std::uint32_t child(std::uint32_t node, unsigned char c) const noexcept {
        const Node& n = nodes_[node];
        const char* siblings = chars_.data() + n.first_child;
        for (std::uint32_t k = 0; k < n.child_count; ++k) {
            if (static_cast<unsigned char>(siblings[k]) == c) return n.first_child + k;
        }
        return 0;
    }

    std::vector<Node> nodes_;  // nodes_[0] is the root
    std::vector<char> chars_;  // the character leading to each node; siblings lie side by side
    std::vector<Ranks> ranks_;
    std::array<std::uint32_t, 128> root_{};             // first character
    std::vector<std::uint32_t> second_ = std::vector<std::uint32_t>(128 * 128);  // first two characters
};

// One keyboard or keypad: for each key (ASCII), its neighbour cells in direction order.
struct KeyGraph {
    std::string_view name;
    std::size_t directions = 0;
    std::array<const data::GraphKey*, 128> keys{};
    std::size_t starting_positions = 0;  // number of keys
    double average_degree = 0;           // neighbours per key
    bool keyboard = false;               // has shifted characters (qwerty, dvorak)
};

struct Tables {
    WordTrie words;
    std::array<KeyGraph, data::kGraphCount> graphs;
};

// Built on first use, thread-safe; lives for the process.
const Tables& tables();

}  // namespace qf::strength::detail
