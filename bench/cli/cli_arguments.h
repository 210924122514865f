// pel_cli's reading of its own arguments, where the dialog's rules do not apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bench {

// A tetrad argument: decimal digits only (leading zeros are still decimal, so 07 is
// tetrad 7 and 077 is 77), 0 to TETRAD_COUNT - 1.
std::optional<unsigned> parseTetradArgument(std::string_view text);

// Why a tetrad argument is refused: "tetrad 9 is not in 0 to 7"
std::string tetradArgumentProblem(std::string_view text);

// An ADDR or VALUE argument: a text the dialog's base-16 reading takes whole (blanks before
// it, a sign and 0x allowed; a number beyond the signed 32-bit range saturates as there).
bool hexArgumentWhole(std::string_view text);

// Why such an argument is refused: "zz is not a hexadecimal number"
std::string hexArgumentProblem(std::string_view text);

} // namespace bench
