/*
 * Turns typed text into numbers, type ids into list lines, paths into character counts and
 * folders, and buffers into counter patterns. No state is kept between calls, and only
 * fileDialogFolder asks the system anything. Bad input is answered through the result: hex reads
 * as 0 or clamps, decimal gives nothing, and an unknown type id gets a fallback text. Both hex
 * functions run the same scan, so value and length agree for the same text.
 */
#include "dialog_rules.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "format_text.h"

namespace bench {

namespace {

// The blanks strtol skips in the C locale
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct TetradType {
    uint32_t typeId;
    const char *entryFormat;
};

// The width pads with a blank, not a zero: type 0x01 shows as "0x 1 (MAIN)". Each format must take
// exactly one unsigned argument, since the compiler's check is switched off where they are used.
constexpr TetradType TETRAD_TYPES[] = {
    {0x00, "0x%2X (Nothing)"}, {0x01, "0x%2X (MAIN)"},     {0x02, "0x%2X (BASE_DAC)"},
    {0x03, "0x%2X (PIO_STD)"}, {0x41, "0x%2X (BASE_DDS)"},
};
constexpr const char *UNKNOWN_TETRAD_FORMAT = "0x%2X (Unknown)";

} // namespace

namespace {

// parseHex32's reading: its value, and how many characters it took (0 without a digit).
struct HexReading {
    uint32_t value;
    size_t consumed;
};

// The count covers skipped blanks, sign and prefix as well: " -0x1F" takes 6 characters and gives
// 0xFFFFFFE1, which is -31.
HexReading readHex32(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // "0x" counts as a prefix only when a digit follows; otherwise the 0 is the number.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexDigit(text[i + 2]) >= 0)
        i += 2;
    // Marks where digits must start; if the scan ends here, nothing counts as consumed, even after
    // blanks or a sign. A bare "0x" takes 1 character, its 0.
    const size_t digits = i;
    // The magnitude saturates just past the signed 32-bit range: enough to clamp.
    constexpr uint64_t LIMIT = uint64_t{1} << 32;
    uint64_t magnitude = 0;
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        magnitude = magnitude * 16 + static_cast<uint64_t>(hexDigit(text[i]));
        // Clamping at every digit keeps the next multiplication by 16 far inside 64 bits, however
        // long the text.
        if (magnitude > LIMIT) magnitude = LIMIT;
    }
    int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // Values with the top bit set do not survive unsigned: "FFFFFFFF" gives 0x7FFFFFFF, while "-1"
    // gives 0xFFFFFFFF.
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
    return {static_cast<uint32_t>(static_cast<int32_t>(value)), i == digits ? 0 : i};
}

} // namespace

uint32_t parseHex32(std::string_view text) { return readHex32(text).value; }

size_t hex32Consumed(std::string_view text) { return readHex32(text).consumed; }

std::optional<uint32_t> parseUnsignedDecimal(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    if (begin == end) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so the 64-bit value cannot wrap on a long input; "4294967296"
        // is refused at its last digit.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::string tetradListEntry(uint32_t typeId) {
    const char *format = UNKNOWN_TETRAD_FORMAT;
    for (const TetradType &type : TETRAD_TYPES)
        if (type.typeId == typeId) format = type.entryFormat;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return formatText(format, typeId);
#pragma GCC diagnostic pop
}

size_t pathCharacterCount(std::string_view path) {
    // Well-formed sequences as Unicode defines them: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    size_t count = 0;
    size_t i = 0;
    // Answers false past the end, so a sequence cut short falls back to single bytes.
    auto continuation = [&](size_t at, uint8_t low = 0x80, uint8_t high = 0xBF) {
        if (at >= path.size()) return false;
        const auto byte = static_cast<uint8_t>(path[at]);
        return byte >= low && byte <= high;
    };
    while (i < path.size()) {
        const auto lead = static_cast<uint8_t>(path[i]);
        // Stays 1 unless the whole sequence checks out; the scan then resumes at the very next
        // byte. The surrogate form ED A0 80 therefore counts as 3.
        size_t length = 1;
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (continuation(i + 1)) length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // The second byte alone rules out overlong forms (after E0) and surrogates (after ED).
            const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
            if (continuation(i + 1, low, high) && continuation(i + 2)) length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // Likewise F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay
            // within U+10FFFF.
            const uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
            if (continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3)) length = 4;
        }
        i += length;
        ++count;
    }
    return count;
}

namespace {

// Repeats the first `filled` bytes (a whole number of pattern periods) up to `total`:
// doubling up to a block that stays in cache, then copying that block along.
void repeatPeriod(uint8_t *bytes, size_t filled, size_t total) {
    // `filled` must not be 0 while `total` is larger, or the loop below would never advance. A
    // chunk is never longer than what is filled, so source and target do not overlap. With 256 of
    // 1000 bytes filled, the copies add 256 and then 488.
    constexpr size_t CACHED_BLOCK = 256 * 1024;
    while (filled < total && filled < CACHED_BLOCK) {
        size_t chunk = filled < total - filled ? filled : total - filled;
        std::memcpy(bytes + filled, bytes, chunk);
        filled += chunk;
    }
    // If bytes remain, this is still a whole number of periods, so each further copy continues the
    // count without a jump.
    const size_t block = filled;
    while (filled < total) {
        size_t chunk = block < total - filled ? block : total - filled;
        std::memcpy(bytes + filled, bytes, chunk);
        filled += chunk;
    }
}

} // namespace

void fillCounterPattern(void *buffer, size_t size, int pattern) {
    static_assert(std::endian::native == std::endian::little, "counter words are stored least significant byte first");
    auto *bytes = static_cast<uint8_t *>(buffer);
    switch (pattern) {
    case PATTERN_COUNTER_8: {
        size_t period = size < 256 ? size : 256;
        for (size_t k = 0; k < period; ++k) bytes[k] = static_cast<uint8_t>(k);
        repeatPeriod(bytes, period, size);
        break;
    }
    case PATTERN_COUNTER_16: {
        // Whole words only: with size 5, two words are written and the last byte keeps its value.
        // The wider patterns leave their remainder alone in the same way.
        size_t words = size / 2;
        size_t period = words < 65536 ? words : 65536;
        auto *w = static_cast<uint16_t *>(buffer);
        for (size_t k = 0; k < period; ++k) w[k] = static_cast<uint16_t>(k);
        repeatPeriod(bytes, period * 2, words * 2);
        break;
    }
    case PATTERN_COUNTER_32: {
        auto *w = static_cast<uint32_t *>(buffer);
        size_t words = size / 4;
        // Written word by word, as this counter repeats only after 2^32 words.
        for (size_t k = 0; k < words; ++k) w[k] = static_cast<uint32_t>(k);
        break;
    }
    case PATTERN_COUNTER_64: {
        auto *w = static_cast<uint64_t *>(buffer);
        size_t words = size / 8;
        // The cast keeps the upper half of each 64-bit word zero; the count wraps in the lower
        // half.
        for (size_t k = 0; k < words; ++k) w[k] = static_cast<uint32_t>(k);
        break;
    }
    default:
        break;
    }
}

std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string fileDialogFolder(const std::string &programPath) {
    std::string folder = folderOf(programPath);
    if (folder.empty() || ::access(folder.c_str(), W_OK) == 0) return folder;
    char current[4096];
    // Fails also when the path does not fit the buffer; the empty result then stands for the
    // current folder.
    if (!::getcwd(current, sizeof current)) return {};
    std::string here = current;
    // The root folder already ends in a slash and must not get a second.
    return here.ends_with('/') ? here : here + '/';
}

} // namespace bench
