#include "cli_arguments.h"

#include "bench_state.h"
#include "dialog_rules.h"
#include "format_text.h"

namespace bench {

std::optional<unsigned> parseTetradArgument(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value >= TETRAD_COUNT) return std::nullopt; // stops before any overflow
    }
    return value;
}

std::string tetradArgumentProblem(std::string_view text) {
    // The precision passed to %.*s ends the output at the view's length, since a string_view need
    // not end in a null.
    return formatText("tetrad %.*s is not in 0 to %u", static_cast<int>(text.size()), text.data(), TETRAD_COUNT - 1);
}

bool hexArgumentWhole(std::string_view text) { return !text.empty() && hex32Consumed(text) == text.size(); }

std::string hexArgumentProblem(std::string_view text) {
    return formatText("%.*s is not a hexadecimal number", static_cast<int>(text.size()), text.data());
}

} // namespace bench
