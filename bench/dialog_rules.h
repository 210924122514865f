// The text and data rules of the dialog, free of any window: number parsing, list
// entries and the counter patterns of the transfer buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// A base-16 number read as a 32-bit strtol reads it: blanks, sign, optional 0x,
// digits up to the first non-digit, clamped to the signed 32-bit range.
uint32_t parseHex32(std::string_view text);
// How many characters of `text` that reading takes as its number; 0 when it finds no digit.
size_t hex32Consumed(std::string_view text);

// The transfer size edit: optional surrounding blanks, decimal digits only, at most
// 4294967295; anything else is refused.
std::optional<uint32_t> parseUnsignedDecimal(std::string_view text);

// "0x%2X (MAIN)" and its kin, by type id.
std::string tetradListEntry(uint32_t typeId);

// Entries of the transfer pattern list, in list order
enum TransferPattern : int {
    PATTERN_COUNTER_8 = 0,
    PATTERN_COUNTER_16 = 1,
    PATTERN_COUNTER_32 = 2,
    PATTERN_COUNTER_64 = 3,
    PATTERN_FROM_FILE = 4,
};

// Fills a zeroed buffer with counter pattern 0-3; any other pattern leaves it as it is.
void fillCounterPattern(void *buffer, size_t size, int pattern);

// The longest data file path the dialog accepts, in characters.
constexpr size_t MAX_DATA_FILE_PATH = 259;

// The characters of a path: UTF-8 code points, each byte that is not part of a
// well-formed sequence counting as one (a name need not be UTF-8 to be a name).
size_t pathCharacterCount(std::string_view path);

// The folder part of a path, ending in '/'; empty for a bare name.
std::string folderOf(const std::string &path);

// Where the file dialog starts: the program's own folder when this user can write there
// (the build tree), else the current folder (an installed /usr/bin), so that "Get data"
// never defaults into a folder the user cannot write. Empty: the current folder.
std::string fileDialogFolder(const std::string &programPath);

} // namespace bench
