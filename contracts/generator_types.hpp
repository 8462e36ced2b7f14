// The options of the secret generators and the reports of the strength estimator and of one-time
// codes, shared by the core and the interface and declared once here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf {

struct PasswordOptions {
    std::uint32_t length = 0;
    bool upper = false;
    bool lower = false;
    bool digits = false;
    bool symbols = false;
    bool excludeAmbiguous = false;
    bool requireEach = false;
    bool avoidRepeats = false;
};

struct PassphraseOptions {
    std::uint32_t wordCount = 0;
    std::string separator{};
    bool capitalize = false;
    bool includeNumber = false;
    bool includeSymbol = false;
};

struct TotpCode {
    std::string code;  // exactly the requested number of decimal digits
    std::uint32_t period = 0;
    std::uint32_t seconds_remaining = 0;  // 1 to period
};

}  // namespace qf

namespace qf::strength {

struct StrengthReport {
    std::uint8_t score = 0;              // 0 (weakest) to 4 (strongest)
    double guesses_log10 = 0.0;          // base-10 logarithm of the estimated number of guesses
    std::string crack_time_display;      // offline attack on a slow hash, 10,000 guesses a second
    std::optional<std::string> warning;  // absent when the estimator gives none
    std::vector<std::string> suggestions;

    bool operator==(const StrengthReport&) const = default;
};

}  // namespace qf::strength
