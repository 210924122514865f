/*
 * Turns an IP-XACT file into a register map sorted by register number, and looks up, decodes and
 * encodes values with it. loadRegisterMap and parseRegisterMap each fill a private buffer, which
 * Reader parses in place and walks from memory map to address block, register and field. Access
 * modes are handed down this path; resets pass from register to field or, where the register has
 * none, from its fields up to it. The first error ends the reading with a "path:line: message" and
 * no partial map. The functions at the end work on a finished map and return pointers into it.
 */
#include "register_map.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace regmap {

namespace {

struct NamespaceEntry {
    const char *uri;
    Version version;
};

// The URI of a declaration has to equal one of these exactly; read() takes the version from the
// entry that matches.
constexpr NamespaceEntry NAMESPACES[] = {
    {"http://www.spiritconsortium.org/XMLSchema/SPIRIT/1685-2009", Version::Ieee1685_2009},
    {"http://www.accellera.org/XMLSchema/IPXACT/1685-2014", Version::Ieee1685_2014},
};

struct RadixEntry {
    char letter; // after the apostrophe, either case
    uint32_t radix;
};

// The letters are in lower case because parseNumber folds the letter it reads before comparing.
constexpr RadixEntry VERILOG_RADIXES[] = {{'h', 16}, {'d', 10}, {'b', 2}, {'o', 8}};

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the buffer cannot
// cut a value short.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The result is a view into the argument's characters and lives no longer than they do. Text made
// only of blanks gives an empty view; past that check a non-blank character exists, so the search
// from the end finds one too.
std::string_view trim(std::string_view text) {
    const char *blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Text of the file in a message: its control characters escaped, so a message stays one line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Compared as unsigned, bytes from 0x80 up are not below 0x20, so UTF-8 text passes
        // unchanged even where char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Gives 99 for a character that is no digit. That is above every radix in use, so the caller's one
// comparison with the radix refuses both a stray character and a digit too large, such as '8' in
// octal.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Digits of one radix; underscores (Verilog's separators) only where `underscores`.
bool parseDigits(std::string_view digits, uint32_t radix, bool underscores, uint64_t &out) {
    uint64_t value = 0;
    bool any = false;
    for (char c : digits) {
        // An underscore before the first digit is not skipped: it falls through to digitValue and
        // is refused. Between or after digits it is ignored, so "FF_00" reads as 0xFF00.
        if (c == '_' && underscores && any) continue;
        int d = digitValue(c);
        if (d >= int(radix)) return false;
        // Tests for overflow before multiplying, since the wrapped product would look valid. In
        // radix 10 with 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX
        // and passes, while a 6 is refused.
        if (value > (UINT64_MAX - uint64_t(d)) / radix) return false;
        value = value * radix + uint64_t(d);
        any = true;
    }
    out = value;
    // False when there was no digit at all, so an empty text is not taken for 0.
    return any;
}

// The lowest `bits` bits set: 4 gives 0xF. Widths from 32 up are handled apart because shifting a
// 32-bit value by 32 is undefined.
uint32_t widthMask(uint32_t bits) { return bits >= 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1; }

// Who a message is about, put into words only when there is a message.
struct Owner {
    const char *kind;                    // "register", "field", ...
    const std::string *name;             // the register's, block's, map's
    const std::string *member = nullptr; // the field's
    const std::string *value = nullptr;  // the enumerated value's
    const char *suffix = nullptr;        // "reset"

    // Builds texts such as "field CTRL.EN value ON" or "register CTRL reset". For a field, `name`
    // is its register's name and `member` its own. The pointers are borrowed, so the strings have
    // to outlive the Owner.
    std::string str() const {
        std::string s = kind;
        s += ' ';
        s += name->empty() ? std::string("(no name)") : *name;
        if (member) s += "." + *member;
        if (value) s += " value " + *value;
        if (suffix) s += std::string(" ") + suffix;
        return s;
    }
};

// Reads one file and is used for one read() only: the map is moved out at the end, and the tables
// for lines, names and numbers keep their contents. Its bool methods share one convention: false
// means that error_ already holds the full message, so callers just pass the false on up to
// read().
class Reader {
public:
    // Parses the buffer in place; it must outlive the reader.
    Reader(char *data, size_t size, const std::string &path) : data_(data), content_(data, size), path_(path) {}

    Result<RegisterMap> read();

private:
    // Places the message at the line of `at`. For something absent, callers pass the parent
    // element, since an empty node has no position.
    bool fail(pugi::xml_node at, const std::string &what) { return failAt(at.offset_debug(), what); }
    // Always returns false, so that a caller can report and leave in one statement. Only `what` is
    // escaped; the path goes in as given.
    bool failAt(ptrdiff_t offset, const std::string &what) {
        error_ = path_ + ":" + std::to_string(lineOf(offset)) + ": " + printable(what);
        return false;
    }
    // Parsing in place overwrites some characters of the file, so where its lines end is
    // taken before.
    void findLineEnds() {
        for (size_t at = content_.find('\n'); at != std::string::npos; at = content_.find('\n', at + 1))
            lineEnds_.push_back(uint32_t(at));
    }
    // Elements are met in document order: the search goes on from the line last asked.
    uint32_t lineOf(ptrdiff_t offset) {
        if (offset < 0) return 1; // pugixml knows no offset for a converted (non-UTF-8) file
        // Only the size of content_ is used here, which stays right after the parse has written
        // into the characters.
        size_t at = std::min(size_t(offset), content_.size());
        if (at == content_.size() && !lineEnds_.empty() && lineEnds_.back() + size_t{1} == at)
            --at; // the end is on the last line
        // The cursor only moves forward, which makes a run of growing offsets cheap. An offset
        // before the line last asked, as when an error names a parent element, starts the search
        // again from the first line.
        if (lineCursor_ > 0 && lineEnds_[lineCursor_ - 1] >= at) lineCursor_ = 0;
        while (lineCursor_ < lineEnds_.size() && lineEnds_[lineCursor_] < at) ++lineCursor_;
        return uint32_t(1 + lineCursor_);
    }

    // Element names are matched as the prefix the file binds to the namespace plus the local
    // name: the local name of an element in that namespace, else nullptr. C strings, as pugixml
    // keeps them, so that no name is measured first.
    const char *localName(pugi::xml_node node) const {
        // Text nodes have an empty name, and comments and processing instructions are not
        // parsed, so the name alone tells an element.
        const char *name = node.name();
        // A name shorter than the prefix stops the loop at its own terminator, which differs from
        // the prefix character there, so nothing is read past its end.
        for (const char *p = prefix_.c_str(); *p; ++p, ++name)
            if (*name != *p) return nullptr;
        // With an empty prefix a text node arrives here too and gives an empty string rather than
        // nullptr, which is why children() also tests for an empty name.
        return name;
    }
    static bool same(const char *a, const char *b) {
        while (*a && *a == *b) ++a, ++b;
        // Equal only if both strings ended together: "dim" against "dimension" stops at a
        // terminator against 'e' and differs.
        return *a == *b;
    }
    bool is(pugi::xml_node node, const char *local) const {
        const char *name = localName(node);
        return name && same(name, local);
    }
    // The first child element of each local name asked, in one pass over the children; and
    // every one named `repeatedLocal`, in order, into `repeated`.
    template <size_t N>
    std::array<pugi::xml_node, N> children(pugi::xml_node parent, const std::array<const char *, N> &locals,
                                           const char *repeatedLocal = nullptr,
                                           std::vector<pugi::xml_node> *repeated = nullptr) const {
        // A local name that does not occur leaves an empty node in its place, which tests false.
        // The order of the result is that of `locals`, so the structured bindings of the callers
        // must list their names in the same order.
        std::array<pugi::xml_node, N> found{};
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            const char *local = localName(c);
            if (!local || !*local) continue;
            if (repeatedLocal && same(local, repeatedLocal)) {
                repeated->push_back(c);
                continue;
            }
            for (size_t i = 0; i < N; ++i)
                if (same(local, locals[i])) {
                    // Later elements of the same name are ignored, not reported.
                    if (!found[i]) found[i] = c;
                    break;
                }
        }
        return found;
    }
    // An absent element and an empty one both give an empty string, so the callers' test for an
    // empty name covers both.
    static std::string text(pugi::xml_node node) { return std::string(trim(node.child_value())); }

    bool number(pugi::xml_node node, const Owner &owner, const char *local, uint64_t &out);
    bool requiredNumber(pugi::xml_node node, pugi::xml_node parent, const Owner &owner, const char *local,
                        uint64_t &out);
    bool access(pugi::xml_node node, Access inherited, const Owner &owner, Access &out);
    bool refuseUnsupported(const pugi::xml_node (&nodes)[3], const Owner &owner);
    bool readBlock(pugi::xml_node block, uint64_t addressUnitBits);
    bool readRegister(pugi::xml_node node, uint64_t base, uint64_t addressUnitBits, Access inherited);
    bool readField(pugi::xml_node node, const Register &reg, Field &field);
    bool readReset(pugi::xml_node reset, const Owner &owner, uint32_t bits, uint32_t &value, uint32_t &mask);

    char *data_;
    std::string_view content_;               // as read, until the parse writes into it
    std::vector<uint32_t> lineEnds_;         // offsets of the file's '\n'
    size_t lineCursor_ = 0;                  // line ends before the offset last asked
    std::vector<pugi::xml_node> fieldNodes_; // of the register being read
    // A reference to the caller's string, which has to outlive the reader.
    const std::string &path_;
    std::string prefix_;
    std::string error_;
    RegisterMap map_;
    std::unordered_map<std::string_view, uint32_t> registerLines_; // name (in the parsed buffer) -> line
    std::unordered_map<uint32_t, size_t> registerNumbers_;         // number -> index in map_.registers
};

// The order has to match the {dim, registerFile, bank} arrays given to refuseUnsupported, which
// takes the name for its message by index.
constexpr const char *UNSUPPORTED[] = {"dim", "registerFile", "bank"};

bool Reader::number(pugi::xml_node node, const Owner &owner, const char *local, uint64_t &out) {
    Result<uint64_t> n = parseNumber(node.child_value());
    if (!n) return fail(node, owner.str() + " " + local + ": " + n.error());
    out = n.value();
    return true;
}

// Separates an absent element, reported at its parent's line, from one with a bad number, reported
// at its own line by number().
bool Reader::requiredNumber(pugi::xml_node node, pugi::xml_node parent, const Owner &owner, const char *local,
                            uint64_t &out) {
    if (!node) return fail(parent, owner.str() + " has no " + local);
    return number(node, owner, local, out);
}

// Without an access element the mode of the level above holds: a block starts from read-write, a
// register takes its block's mode and a field its register's. An element that is present must
// match a name of the table exactly, apart from blanks around it.
bool Reader::access(pugi::xml_node node, Access inherited, const Owner &owner, Access &out) {
    if (!node) {
        out = inherited;
        return true;
    }
    std::string_view name = trim(node.child_value());
    for (const AccessEntry &e : ACCESS_TABLE)
        if (name == e.name) {
            out = e.access;
            return true;
        }
    return fail(node, owner.str() + ": unknown access '" + std::string(name) + "'");
}

// Elements that would change which registers exist: ignoring them would use half a map.
bool Reader::refuseUnsupported(const pugi::xml_node (&nodes)[3], const Owner &owner) {
    for (size_t i = 0; i < 3; ++i)
        if (nodes[i]) return fail(nodes[i], owner.str() + ": " + UNSUPPORTED[i] + " is not supported");
    return true;
}

// Used for registers and fields alike, with `bits` the width of the one or the other. A mask is
// optional and defaults to all the bits; the value is required.
bool Reader::readReset(pugi::xml_node reset, const Owner &owner, uint32_t bits, uint32_t &value, uint32_t &mask) {
    Owner of = owner;
    of.suffix = "reset";
    const auto [valueNode, maskNode] = children(reset, std::array<const char *, 2>{"value", "mask"});
    uint64_t v = 0, m = widthMask(bits);
    if (!requiredNumber(valueNode, reset, of, "value", v)) return false;
    if (maskNode && !number(maskNode, of, "mask", m)) return false;
    // Both are checked while still 64 bits wide, because the casts below would silently drop the
    // high bits.
    if (v > widthMask(bits))
        return fail(reset,
                    owner.str() + ": reset value " + hex(v) + " is wider than " + std::to_string(bits) + " bits");
    if (m > widthMask(bits))
        return fail(reset, owner.str() + ": reset mask " + hex(m) + " is wider than " + std::to_string(bits) + " bits");
    // Bits outside the mask have no known reset value and are kept as 0: value 0xFF with mask 0x0F
    // gives 0x0F.
    value = uint32_t(v & m);
    mask = uint32_t(m);
    return true;
}

// Relies on the size, access and reset of `reg` being set already, since the field is checked
// against the first and can inherit the other two.
bool Reader::readField(pugi::xml_node node, const Register &reg, Field &field) {
    field.line = lineOf(node.offset_debug());
    const auto [nameNode, descriptionNode, offsetNode, widthNode, accessNode, resetsNode, resetNode, valuesNode] =
        children(node, std::array<const char *, 8>{"name", "description", "bitOffset", "bitWidth", "access", "resets",
                                                   "reset", "enumeratedValues"});
    field.name = text(nameNode);
    if (field.name.empty()) return fail(node, "field of register " + reg.name + " has no name");
    const Owner owner{"field", &reg.name, &field.name};
    field.description = text(descriptionNode);
    uint64_t offset = 0, width = 0;
    if (!requiredNumber(offsetNode, node, owner, "bitOffset", offset) ||
        !requiredNumber(widthNode, node, owner, "bitWidth", width))
        return false;
    if (width == 0) return fail(node, owner.str() + " has a bitWidth of 0");
    // Written as a subtraction so that a huge offset and width cannot wrap round and pass. In a
    // 32-bit register, offset 28 leaves 4 bits: a width of 4 fits and 5 is refused.
    if (offset >= reg.size || width > reg.size - offset)
        return fail(node, owner.str() + " (bits " + std::to_string(offset) + " to " +
                              std::to_string(offset + width - 1) + ") is past its register's " +
                              std::to_string(reg.size) + " bits");
    field.bitOffset = uint32_t(offset);
    field.bitWidth = uint32_t(width);
    if (!access(accessNode, reg.access, owner, field.access)) return false;

    // 1685-2014 keeps resets in <resets><reset>; the one without a resetTypeRef is the power-on reset.
    pugi::xml_node reset;
    // If <resets> is present, a <reset> directly under the field is not looked at. If each reset
    // in it has a resetTypeRef, the node stays empty and the register's reset is tried below.
    if (resetsNode) {
        for (pugi::xml_node r = resetsNode.first_child(); r; r = r.next_sibling())
            if (is(r, "reset") && !r.attribute("resetTypeRef")) {
                reset = r;
                break;
            }
    } else {
        reset = resetNode;
    }
    if (reset) {
        uint32_t value = 0, mask = 0;
        if (!readReset(reset, owner, field.bitWidth, value, mask)) return false;
        // A reset that covers only some of the field's bits does not count as a reset of the
        // field. It also keeps the register's from being used, as that is only tried when the
        // field has none of its own.
        field.hasReset = mask == widthMask(field.bitWidth);
        // The register's reset is inherited only if its mask covers the whole field. With a mask
        // of 0x0F, a field at bits 0 to 3 gets a reset, while one at bits 2 to 5 sees 0x3 of the
        // 0xF needed and gets none.
        field.reset = value;
    } else if (reg.hasReset &&
               ((reg.resetMask >> field.bitOffset) & widthMask(field.bitWidth)) == widthMask(field.bitWidth)) {
        field.hasReset = true;
        field.reset = (reg.reset >> field.bitOffset) & widthMask(field.bitWidth);
    }

    if (valuesNode) {
        for (pugi::xml_node e = valuesNode.first_child(); e; e = e.next_sibling()) {
            if (!is(e, "enumeratedValue")) continue;
            const auto [evName, evValue, evDescription] =
                children(e, std::array<const char *, 3>{"name", "value", "description"});
            EnumValue ev;
            ev.name = text(evName);
            if (ev.name.empty()) return fail(e, "enumerated value of " + owner.str() + " has no name");
            Owner what = owner;
            what.value = &ev.name;
            uint64_t v = 0;
            if (!requiredNumber(evValue, e, what, "value", v)) return false;
            if (v > widthMask(field.bitWidth))
                return fail(e, what.str() + " (" + hex(v) + ") is wider than the field's " +
                                   std::to_string(field.bitWidth) + " bits");
            // Only names have to be unique: two names may stand for the same value, and decode()
            // then picks the one that comes first in the file.
            if (findEnumValue(field, ev.name)) return fail(e, owner.str() + " has two values named " + ev.name);
            ev.value = uint32_t(v);
            ev.description = text(evDescription);
            field.enumValues.push_back(std::move(ev));
        }
    }
    return true;
}

// The order of steps matters: size, access and reset are settled before the fields are read,
// because readField uses them, and the register enters the map only after everything about it has
// passed.
bool Reader::readRegister(pugi::xml_node node, uint64_t base, uint64_t addressUnitBits, Access inherited) {
    Register reg;
    reg.line = lineOf(node.offset_debug());
    // The vector is shared by all registers to reuse its memory, so the nodes of the register
    // before have to go first.
    fieldNodes_.clear();
    const auto [nameNode, descriptionNode, offsetNode, sizeNode, accessNode, resetNode, dim, registerFile, bank] =
        children(node,
                 std::array<const char *, 9>{"name", "description", "addressOffset", "size", "access", "reset", "dim",
                                             "registerFile", "bank"},
                 "field", &fieldNodes_);
    reg.name = text(nameNode);
    if (reg.name.empty()) return fail(node, "register has no name");
    const Owner owner{"register", &reg.name};
    // Names are unique over the whole file, not just within a block. The key is a view into the
    // parsed text and not into reg.name, because `reg` is local and is moved away at the end.
    if (auto [it, added] = registerLines_.emplace(trim(nameNode.child_value()), reg.line); !added)
        return fail(node,
                    "two registers named " + reg.name + " (the other at line " + std::to_string(it->second) + ")");
    if (!refuseUnsupported({dim, registerFile, bank}, owner)) return false;
    reg.description = text(descriptionNode);
    uint64_t offset = 0, size = 0;
    if (!requiredNumber(offsetNode, node, owner, "addressOffset", offset) ||
        !requiredNumber(sizeNode, node, owner, "size", size))
        return false;
    if (size == 0 || size > MAX_REGISTER_BITS)
        return fail(node, owner.str() + " has a size of " + std::to_string(size) + " bits (1 to " +
                              std::to_string(MAX_REGISTER_BITS) + ")");
    reg.size = uint32_t(size);
    // Checked before the sum, which would otherwise wrap to a small, plausible address.
    if (offset > UINT64_MAX - base) return fail(node, owner.str() + ": address past 64 bits");
    reg.offset = base + offset;
    uint64_t number = reg.offset;
    // With 8-bit address units the offset is a byte address, and the number is that address
    // divided by the register's size: a 32-bit register at 0x10 has number 4. With another unit
    // the offset is taken as the number itself.
    if (addressUnitBits == 8) {
        if (size % 8 != 0)
            return fail(node, owner.str() + ": a byte-addressed register of " + std::to_string(size) + " bits");
        // The test above left a size of at least 8 bits, so the divisor is not 0. Without this
        // test the division below would round an odd address down onto another register's number.
        if (reg.offset % (size / 8) != 0)
            return fail(node, owner.str() + " at byte address " + hex(reg.offset) + " is not aligned to its " +
                                  std::to_string(size / 8) + " bytes");
        number = reg.offset / (size / 8);
    }
    // Compared as 64 bits, before the cast that would cut a large number down to one in range.
    if (number > MAX_REGISTER_NUMBER)
        return fail(node, owner.str() + " at number " + hex(number) + " is beyond the tetrad's registers (0 to " +
                              hex(MAX_REGISTER_NUMBER) + ")");
    reg.number = uint32_t(number);
    if (!access(accessNode, inherited, owner, reg.access)) return false;
    if (resetNode) {
        if (!readReset(resetNode, owner, reg.size, reg.reset, reg.resetMask)) return false;
        reg.hasReset = true;
    }

    // The bits taken by the fields so far. A field that meets none of them skips the overlap test
    // against each earlier field; that test serves to find which one to name in the message.
    uint64_t used = 0;
    reg.fields.reserve(fieldNodes_.size());
    for (pugi::xml_node f : fieldNodes_) {
        // Read in place: the room was reserved, so `reg` and the fields before stay where they are.
        Field &field = reg.fields.emplace_back();
        if (!readField(f, reg, field)) return false;
        const uint64_t bits = uint64_t(widthMask(field.bitWidth)) << field.bitOffset;
        for (size_t i = 0; i + 1 < reg.fields.size(); ++i) {
            const Field &other = reg.fields[i];
            if (other.name == field.name) return fail(f, owner.str() + " has two fields named " + field.name);
            if ((used & bits) && ((uint64_t(widthMask(other.bitWidth)) << other.bitOffset) & bits))
                return fail(f, "field " + reg.name + "." + field.name + " overlaps field " + other.name + " (line " +
                                   std::to_string(other.line) + ")");
        }
        used |= bits;
    }
    const auto byBit = [](const Field &a, const Field &b) { return a.bitOffset < b.bitOffset; };
    if (!std::is_sorted(reg.fields.begin(), reg.fields.end(), byBit))
        std::sort(reg.fields.begin(), reg.fields.end(), byBit);
    // A map that resets its fields (1685-2014) resets the register with them.
    if (!reg.hasReset) {
        for (const Field &f : reg.fields)
            if (f.hasReset) {
                reg.hasReset = true;
                reg.reset |= f.reset << f.bitOffset;
                reg.resetMask |= widthMask(f.bitWidth) << f.bitOffset;
            }
    }

    // Records the index the register gets from the push_back below, so nothing may be added in
    // between. The key is the number, not the address: a 16-bit register at byte 2 and a 32-bit
    // one at byte 4 both have number 1 and are refused together.
    if (auto [it, added] = registerNumbers_.emplace(reg.number, map_.registers.size()); !added) {
        const Register &other = map_.registers[it->second];
        return fail(node, owner.str() + " has number " + hex(reg.number) + ", as register " + other.name + " (line " +
                              std::to_string(other.line) + ")");
    }
    map_.registers.push_back(std::move(reg));
    return true;
}

// The base address is added to the offset of each register in the block.
bool Reader::readBlock(pugi::xml_node block, uint64_t addressUnitBits) {
    const auto [nameNode, baseNode, accessNode, dim, registerFile, bank] =
        children(block, std::array<const char *, 6>{"name", "baseAddress", "access", "dim", "registerFile", "bank"});
    const std::string name = text(nameNode);
    const Owner owner{"addressBlock", &name};
    uint64_t base = 0;
    if (!requiredNumber(baseNode, block, owner, "baseAddress", base)) return false;
    if (!refuseUnsupported({dim, registerFile, bank}, owner)) return false;
    Access blockAccess = Access::ReadWrite;
    if (!access(accessNode, Access::ReadWrite, owner, blockAccess)) return false;
    // Other child elements are passed over. The first bad register ends the whole read, not just
    // this block.
    for (pugi::xml_node r = block.first_child(); r; r = r.next_sibling())
        if (is(r, "register") && !readRegister(r, base, addressUnitBits, blockAccess)) return false;
    return true;
}

// Has to record the line ends first, then parse, then find the prefix: until prefix_ is set, no
// element can be matched by its local name.
Result<RegisterMap> Reader::read() {
    findLineEnds();
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer_inplace(data_, content_.size(), pugi::parse_default);
    if (!parsed) {
        failAt(parsed.offset, std::string("XML error: ") + parsed.description());
        return Result<RegisterMap>::failure(error_);
    }
    pugi::xml_node root = doc.document_element();
    bool bound = false;
    // The first attribute of the root that binds a known namespace decides both prefix and
    // version. For example, xmlns:ipxact gives the prefix "ipxact:", colon included, and a plain
    // xmlns gives an empty one. Declarations on inner elements are not looked at.
    for (pugi::xml_attribute a = root.first_attribute(); a && !bound; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (name != "xmlns" && name.substr(0, 6) != "xmlns:") continue;
        for (const NamespaceEntry &ns : NAMESPACES)
            if (std::string_view(a.value()) == ns.uri) {
                prefix_ = name == "xmlns" ? std::string() : std::string(name.substr(6)) + ":";
                map_.version = ns.version;
                bound = true;
                break;
            }
    }
    // Turns the message left in error_ into the result, so it may only be called after something
    // has failed.
    auto refused = [&] { return Result<RegisterMap>::failure(error_); };
    if (!bound) {
        fail(root, "not an IP-XACT file: the root element binds neither the 1685-2009 nor the 1685-2014 namespace");
        return refused();
    }
    if (!is(root, "component")) {
        fail(root, "the root element is <" + std::string(root.name()) + ">, not an IP-XACT component");
        return refused();
    }
    map_.path = path_;
    const auto [nameNode, maps] = children(root, std::array<const char *, 2>{"name", "memoryMaps"});
    map_.name = text(nameNode);
    if (!maps) {
        fail(root, "the component has no memoryMaps");
        return refused();
    }
    // The registers of all memory maps go into one list, so names and numbers must be unique
    // across them as well.
    for (pugi::xml_node m = maps.first_child(); m; m = m.next_sibling()) {
        if (!is(m, "memoryMap")) continue;
        const auto [mapName, aub, dim, registerFile, bank] =
            children(m, std::array<const char *, 5>{"name", "addressUnitBits", "dim", "registerFile", "bank"});
        const std::string name = text(mapName);
        const Owner owner{"memoryMap", &name};
        uint64_t addressUnitBits = 8; // the IP-XACT default: byte addresses
        if (aub) {
            if (!number(aub, owner, "addressUnitBits", addressUnitBits)) return refused();
            // Any other value than 8 makes readRegister take the offsets as register numbers.
            if (addressUnitBits == 0) {
                fail(aub, owner.str() + " has an addressUnitBits of 0");
                return refused();
            }
        }
        if (!refuseUnsupported({dim, registerFile, bank}, owner)) return refused();
        for (pugi::xml_node b = m.first_child(); b; b = b.next_sibling())
            if (is(b, "addressBlock") && !readBlock(b, addressUnitBits)) return refused();
    }
    // findRegister by number searches by halves and needs this order. It has to come after the
    // last register is read, because registerNumbers_ holds positions in the unsorted list.
    // Numbers are unique by then, so the order is fully determined.
    const auto byNumber = [](const Register &a, const Register &b) { return a.number < b.number; };
    if (!std::is_sorted(map_.registers.begin(), map_.registers.end(), byNumber))
        std::sort(map_.registers.begin(), map_.registers.end(), byNumber);
    return Result<RegisterMap>::success(std::move(map_));
}

} // namespace

// Falls back on the first entry for a mode that is not in the table, so that there is always an
// entry to refer to.
const AccessEntry &accessEntry(Access access) {
    for (const AccessEntry &e : ACCESS_TABLE)
        if (e.access == access) return e;
    return ACCESS_TABLE[0];
}

// Accepts decimal ("12"), hexadecimal ("0x1F") and Verilog literals with or without a width
// ("8'hFF", "'b1010"), with blanks around them. There are no signs and no octal by leading zero:
// "010" is ten.
Result<uint64_t> parseNumber(std::string_view text) {
    std::string_view t = trim(text);
    auto bad = [&] { return Result<uint64_t>::failure("bad number '" + printable(t) + "'"); };
    uint64_t value = 0;
    // Looked for first, as the part before the apostrophe is a width and not the number. That
    // width is plain decimal, 1 to 64, without underscores.
    if (size_t quote = t.find('\''); quote != std::string_view::npos) {
        if (quote + 1 >= t.size()) return bad();
        uint64_t width = 0;
        const bool sized = quote > 0;
        if (sized && (!parseDigits(t.substr(0, quote), 10, false, width) || width == 0 || width > 64)) return bad();
        // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'H' and 'h'
        // find the same entry.
        const char letter = char(t[quote + 1] | 0x20);
        const RadixEntry *radix = nullptr;
        for (const RadixEntry &r : VERILOG_RADIXES)
            if (r.letter == letter) radix = &r;
        if (!radix || !parseDigits(t.substr(quote + 2), radix->radix, true, value)) return bad();
        // "8'hFF" passes, since 255 >> 8 is 0; "4'h1F" is refused, since 31 >> 4 is 1. A width of
        // 64 is left out because shifting by 64 is undefined, and no value can exceed it anyway.
        if (sized && width < 64 && value >> width)
            return Result<uint64_t>::failure("number '" + printable(t) + "' is wider than its " +
                                             std::to_string(width) + " bits");
        return Result<uint64_t>::success(value);
    }
    // A bare "0x" is too short for this branch and fails below, where 'x' is not a decimal digit.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        if (!parseDigits(t.substr(2), 16, false, value)) return bad();
        return Result<uint64_t>::success(value);
    }
    if (!parseDigits(t, 10, false, value)) return bad();
    return Result<uint64_t>::success(value);
}

namespace {

// Offsets are kept in 32 bits; no register map comes near 4 GiB.
constexpr size_t MAX_FILE_BYTES = UINT32_MAX;

// Does not take over the buffer: the caller keeps it until this returns. Running out of memory
// while reading becomes an ordinary failure instead of an exception.
Result<RegisterMap> parseOwned(char *data, size_t size, const std::string &path) {
    try {
        return Reader(data, size, path).read();
    } catch (const std::bad_alloc &) {
        return Result<RegisterMap>::failure(path + ":1: out of memory");
    }
}

// A buffer for the file, not filled first: it is read or copied into at once.
std::unique_ptr<char[]> bufferOf(size_t size) {
    // Gives null instead of throwing when there is no memory, so both callers have to test the
    // result. The size is never 0, even for an empty file.
    return std::unique_ptr<char[]>(new (std::nothrow) char[size ? size : 1]);
}

} // namespace

Result<RegisterMap> parseRegisterMap(std::string_view content, const std::string &path) {
    if (content.size() > MAX_FILE_BYTES) return Result<RegisterMap>::failure(path + ":1: larger than 4 GiB");
    std::unique_ptr<char[]> buffer = bufferOf(content.size());
    if (!buffer) return Result<RegisterMap>::failure(path + ":1: out of memory");
    // The parse writes into its input, and `content` is the caller's and read-only, hence the
    // copy.
    std::copy(content.begin(), content.end(), buffer.get());
    return parseOwned(buffer.get(), content.size(), path);
}

Result<RegisterMap> loadRegisterMap(const std::string &path) {
    // Opened at its end, so that tellg gives the size; the seekg(0) below is then needed before
    // reading.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return Result<RegisterMap>::failure(path + ":1: cannot be opened");
    const std::streamoff size = file.tellg();
    // tellg gives -1 on failure, so the sign is tested before the cast to unsigned, and the limit
    // before the size is used for the buffer.
    if (size < 0 || uint64_t(size) > MAX_FILE_BYTES)
        return Result<RegisterMap>::failure(path + ":1: cannot be read as a file of at most 4 GiB");
    std::unique_ptr<char[]> buffer = bufferOf(size_t(size));
    if (!buffer) return Result<RegisterMap>::failure(path + ":1: out of memory");
    file.seekg(0);
    if (!file.read(buffer.get(), size)) return Result<RegisterMap>::failure(path + ":1: cannot be read");
    return parseOwned(buffer.get(), size_t(size), path);
}

// A linear search, as the list is ordered by number and not by name. The match is exact, including
// case. The pointer is into `map` and holds only as long as its register list is unchanged.
const Register *findRegister(const RegisterMap &map, std::string_view name) {
    for (const Register &r : map.registers)
        if (r.name == name) return &r;
    return nullptr;
}

// Needs the registers in rising order of number, as read() leaves them; a map put together or
// changed elsewhere has to keep that order.
const Register *findRegister(const RegisterMap &map, uint32_t number) {
    auto it = std::lower_bound(map.registers.begin(), map.registers.end(), number,
                               [](const Register &r, uint32_t n) { return r.number < n; });
    // lower_bound stops at the first number not below the one asked, which may be a larger one, so
    // equality is still to be tested.
    return it != map.registers.end() && it->number == number ? &*it : nullptr;
}

const Field *findField(const Register &reg, std::string_view name) {
    for (const Field &f : reg.fields)
        if (f.name == name) return &f;
    return nullptr;
}

const EnumValue *findEnumValue(const Field &field, std::string_view name) {
    for (const EnumValue &e : field.enumValues)
        if (e.name == name) return &e;
    return nullptr;
}

// Gives one entry per field, in the order of reg.fields. The entries point into `reg`, which
// therefore has to outlive them. Bits that belong to no field do not appear.
std::vector<FieldValue> decode(const Register &reg, uint32_t value) {
    std::vector<FieldValue> out;
    out.reserve(reg.fields.size());
    for (const Field &f : reg.fields) {
        // For a field of 4 bits at bit 4, the value 0xA5 gives 0xA.
        const uint32_t v = (value >> f.bitOffset) & widthMask(f.bitWidth);
        // Stays null when no enumerated value matches, and the caller then has just the number.
        const EnumValue *named = nullptr;
        for (const EnumValue &e : f.enumValues)
            if (e.value == v) {
                named = &e;
                break;
            }
        out.push_back({&f, v, named});
    }
    return out;
}

Result<uint32_t> encodeField(const Register &reg, const Field &field, uint64_t value, uint32_t oldValue) {
    // Has to come before the cast to 32 bits, which would turn 0x100000001 into 1. Only the width
    // is checked: a number without an enumerated name is accepted.
    if (value > widthMask(field.bitWidth))
        return Result<uint32_t>::failure(printable("value " + hex(value) + " does not fit field " + reg.name + "." +
                                                   field.name + " (" + std::to_string(field.bitWidth) + " bits)"));
    const uint32_t mask = widthMask(field.bitWidth) << field.bitOffset;
    // Replaces only the field's bits and keeps the rest of oldValue. Writing 1 to a 2-bit field at
    // bit 4 of 0xFF clears 0x30, leaving 0xCF, and sets 0x10, giving 0xDF.
    return Result<uint32_t>::success((oldValue & ~mask) | (uint32_t(value) << field.bitOffset));
}

Result<uint32_t> encodeField(const Register &reg, const Field &field, std::string_view value, uint32_t oldValue) {
    const std::string_view t = trim(value);
    // Names are tried before numbers, so an enumerated value that is named "1" wins over the
    // number 1.
    if (const EnumValue *named = findEnumValue(field, t)) return encodeField(reg, field, named->value, oldValue);
    Result<uint64_t> n = parseNumber(t);
    // The message lists the names the field does have, and leaves the list out when there are
    // none.
    if (!n) {
        std::string names;
        for (const EnumValue &e : field.enumValues) names += (names.empty() ? "" : ", ") + e.name;
        return Result<uint32_t>::failure(printable("field " + reg.name + "." + field.name + " has no value named '" +
                                                   std::string(t) + "'" + (names.empty() ? "" : " (" + names + ")") +
                                                   " and it is not a number"));
    }
    return encodeField(reg, field, n.value(), oldValue);
}

} // namespace regmap
