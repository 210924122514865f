// The register-map reader on any file content: it must answer either a map that keeps every
// promise the reader makes (numbers in range and distinct, fields inside their register and
// apart, enumerated values inside their field) or one FILE:LINE message, never crash or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "register_map.h"

namespace {

// Ends in abort so that libFuzzer counts a broken promise as a crash and keeps the input that led
// to it.
[[noreturn]] void broken(const char *what, const std::string &detail) {
    std::fprintf(stderr, "register-map reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Shifts in 64 bits, so a width of 32 gives 0xFFFFFFFF where a 32-bit shift would be undefined; a
// width of 3 gives 7. `bits` must stay below 64.
uint64_t widthMask(uint32_t bits) { return (uint64_t{1} << bits) - 1; }

void checkMap(const regmap::RegisterMap &map) {
    std::set<std::string> names;
    for (size_t i = 0; i < map.registers.size(); ++i) {
        const regmap::Register &r = map.registers[i];
        // Comparing neighbours strictly is enough to show the whole list sorted and free of
        // duplicate numbers.
        if (i > 0 && map.registers[i - 1].number >= r.number) broken("registers out of order or at one number", r.name);
        if (r.number > regmap::MAX_REGISTER_NUMBER) broken("register number out of range", r.name);
        if (r.size == 0 || r.size > regmap::MAX_REGISTER_BITS) broken("register size out of range", r.name);
        if (!names.insert(r.name).second) broken("two registers of one name", r.name);
        // Compares addresses: a lookup has to return the element inside `map`, not an equal one
        // elsewhere.
        if (regmap::findRegister(map, r.number) != &r || regmap::findRegister(map, r.name) != &r)
            broken("lookup misses", r.name);
        uint64_t used = 0;
        for (const regmap::Field &f : r.fields) {
            if (f.bitWidth == 0 || f.bitOffset + f.bitWidth > r.size) broken("field outside its register", f.name);
            // A field of width 3 at offset 4 covers 0x70; `used` gathers these masks, so a shared
            // bit shows up at the later field.
            const uint64_t bits = widthMask(f.bitWidth) << f.bitOffset;
            if (used & bits) broken("overlapping fields", f.name);
            used |= bits;
            for (const regmap::EnumValue &e : f.enumValues)
                if (e.value > widthMask(f.bitWidth)) broken("enumerated value wider than its field", e.name);
            // Every field value encodes into any old value and decodes back, the other bits kept.
            for (uint64_t v : {uint64_t{0}, widthMask(f.bitWidth)}) {
                // The old value mixes set and clear bits, so damage in either direction shows.
                // With the mask 0x70, encoding 0 must give 0x5A5A5A0A and encoding 7 must give
                // 0x5A5A5A7A.
                auto encoded = regmap::encodeField(r, f, v, 0x5A5A5A5Au);
                if (!encoded) broken("a value that fits is refused", encoded.error());
                if ((encoded.value() & ~uint32_t(bits)) != (0x5A5A5A5Au & ~uint32_t(bits)))
                    broken("encode changed bits outside its field", f.name);
                for (const regmap::FieldValue &d : regmap::decode(r, encoded.value()))
                    if (d.field == &f && d.value != v) broken("decode does not give what was encoded", f.name);
            }
            // The smallest value that no longer fits, such as 8 for a width of 3, must be refused.
            if (regmap::encodeField(r, f, widthMask(f.bitWidth) + 1, 0)) broken("a value too wide is taken", f.name);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    auto loaded = regmap::parseRegisterMap(content, "fuzz.xml");
    if (loaded) {
        checkMap(loaded.value());
        return 0;
    }
    const std::string &error = loaded.error();
    const std::string_view prefix = "fuzz.xml:";
    size_t digits = prefix.size();
    while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9') ++digits;
    // For "fuzz.xml:12: text" the digits run from index 9 to 11, where ": " must follow. The
    // prefix test comes first: on an error shorter than the prefix, compare at `digits` would
    // throw std::out_of_range.
    if (error.compare(0, prefix.size(), prefix) != 0 || digits == prefix.size() ||
        error.compare(digits, 2, ": ") != 0 || error.find('\n') != std::string::npos)
        broken("a refusal that is not one FILE:LINE: line", error);
    return 0;
}
