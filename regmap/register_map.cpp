#include "register_map.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <unordered_map>

namespace regmap {

namespace {

struct NamespaceEntry {
    const char *uri;
    Version version;
};

constexpr NamespaceEntry NAMESPACES[] = {
    {"http://www.spiritconsortium.org/XMLSchema/SPIRIT/1685-2009", Version::Ieee1685_2009},
    {"http://www.accellera.org/XMLSchema/IPXACT/1685-2014", Version::Ieee1685_2014},
};

struct RadixEntry {
    char letter; // after the apostrophe, either case
    uint32_t radix;
};

constexpr RadixEntry VERILOG_RADIXES[] = {{'h', 16}, {'d', 10}, {'b', 2}, {'o', 8}};

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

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
        if (c == '_' && underscores && any) continue;
        int d = digitValue(c);
        if (d >= int(radix)) return false;
        if (value > (UINT64_MAX - uint64_t(d)) / radix) return false;
        value = value * radix + uint64_t(d);
        any = true;
    }
    out = value;
    return any;
}

uint32_t widthMask(uint32_t bits) { return bits >= 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1; }

class Reader {
public:
    Reader(std::string_view content, const std::string &path) : content_(content), path_(path) {}

    Result<RegisterMap> read();

private:
    bool fail(pugi::xml_node at, const std::string &what) { return failAt(at.offset_debug(), what); }
    bool failAt(ptrdiff_t offset, const std::string &what) {
        error_ = path_ + ":" + std::to_string(lineOf(offset)) + ": " + printable(what);
        return false;
    }
    uint32_t lineOf(ptrdiff_t offset) const {
        if (offset < 0) return 1; // pugixml knows no offset for a converted (non-UTF-8) file
        size_t end = std::min(size_t(offset), content_.size());
        if (end == content_.size() && end > 0 && content_[end - 1] == '\n') --end; // the end is on the last line
        return uint32_t(1 + std::count(content_.begin(), content_.begin() + ptrdiff_t(end), '\n'));
    }

    // Element names are matched as the prefix the file binds to the namespace plus the local name.
    bool is(pugi::xml_node node, std::string_view local) const {
        std::string_view name = node.name();
        return name.size() == prefix_.size() + local.size() && name.substr(0, prefix_.size()) == prefix_ &&
               name.substr(prefix_.size()) == local;
    }
    pugi::xml_node child(pugi::xml_node parent, std::string_view local) const {
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && is(c, local)) return c;
        return {};
    }
    std::string text(pugi::xml_node parent, std::string_view local) const {
        return std::string(trim(child(parent, local).child_value()));
    }

    bool number(pugi::xml_node node, const std::string &what, uint64_t &out);
    bool requiredNumber(pugi::xml_node parent, std::string_view local, const std::string &owner, uint64_t &out);
    bool requiredName(pugi::xml_node node, const std::string &kind, std::string &out);
    bool access(pugi::xml_node parent, Access inherited, const std::string &owner, Access &out);
    bool refuseUnsupported(pugi::xml_node parent, const std::string &owner);
    bool readBlock(pugi::xml_node block, uint64_t addressUnitBits);
    bool readRegister(pugi::xml_node node, uint64_t base, uint64_t addressUnitBits, Access inherited);
    bool readField(pugi::xml_node node, const Register &reg, Field &field);
    bool readReset(pugi::xml_node reset, const std::string &owner, uint32_t bits, uint32_t &value, uint32_t &mask);

    std::string_view content_;
    const std::string &path_;
    std::string prefix_;
    std::string error_;
    RegisterMap map_;
    std::unordered_map<std::string, uint32_t> registerLines_; // name -> line
    std::unordered_map<uint32_t, size_t> registerNumbers_;    // number -> index in map_.registers
};

bool Reader::number(pugi::xml_node node, const std::string &what, uint64_t &out) {
    Result<uint64_t> n = parseNumber(node.child_value());
    if (!n) return fail(node, what + ": " + n.error());
    out = n.value();
    return true;
}

bool Reader::requiredNumber(pugi::xml_node parent, std::string_view local, const std::string &owner, uint64_t &out) {
    pugi::xml_node node = child(parent, local);
    if (!node) return fail(parent, owner + " has no " + std::string(local));
    return number(node, owner + " " + std::string(local), out);
}

bool Reader::requiredName(pugi::xml_node node, const std::string &kind, std::string &out) {
    out = text(node, "name");
    if (out.empty()) return fail(node, kind + " has no name");
    return true;
}

bool Reader::access(pugi::xml_node parent, Access inherited, const std::string &owner, Access &out) {
    pugi::xml_node node = child(parent, "access");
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
    return fail(node, owner + ": unknown access '" + std::string(name) + "'");
}

// Elements that would change which registers exist: ignoring them would use half a map.
bool Reader::refuseUnsupported(pugi::xml_node parent, const std::string &owner) {
    for (const char *local : {"dim", "registerFile", "bank"})
        if (pugi::xml_node n = child(parent, local)) return fail(n, owner + ": " + local + " is not supported");
    return true;
}

bool Reader::readReset(pugi::xml_node reset, const std::string &owner, uint32_t bits, uint32_t &value, uint32_t &mask) {
    uint64_t v = 0, m = widthMask(bits);
    if (!requiredNumber(reset, "value", owner + " reset", v)) return false;
    if (pugi::xml_node maskNode = child(reset, "mask"); maskNode && !number(maskNode, owner + " reset mask", m))
        return false;
    if (v > widthMask(bits))
        return fail(reset, owner + ": reset value " + hex(v) + " is wider than " + std::to_string(bits) + " bits");
    if (m > widthMask(bits))
        return fail(reset, owner + ": reset mask " + hex(m) + " is wider than " + std::to_string(bits) + " bits");
    value = uint32_t(v & m);
    mask = uint32_t(m);
    return true;
}

bool Reader::readField(pugi::xml_node node, const Register &reg, Field &field) {
    field.line = lineOf(node.offset_debug());
    if (!requiredName(node, "field of register " + reg.name, field.name)) return false;
    const std::string owner = "field " + reg.name + "." + field.name;
    field.description = text(node, "description");
    uint64_t offset = 0, width = 0;
    if (!requiredNumber(node, "bitOffset", owner, offset) || !requiredNumber(node, "bitWidth", owner, width))
        return false;
    if (width == 0) return fail(node, owner + " has a bitWidth of 0");
    if (offset >= reg.size || width > reg.size - offset)
        return fail(node, owner + " (bits " + std::to_string(offset) + " to " + std::to_string(offset + width - 1) +
                              ") is past its register's " + std::to_string(reg.size) + " bits");
    field.bitOffset = uint32_t(offset);
    field.bitWidth = uint32_t(width);
    if (!access(node, reg.access, owner, field.access)) return false;

    // 1685-2014 keeps resets in <resets><reset>; the one without a resetTypeRef is the power-on reset.
    pugi::xml_node reset;
    if (pugi::xml_node resets = child(node, "resets")) {
        for (pugi::xml_node r = resets.first_child(); r; r = r.next_sibling())
            if (r.type() == pugi::node_element && is(r, "reset") && !r.attribute("resetTypeRef")) {
                reset = r;
                break;
            }
    } else {
        reset = child(node, "reset");
    }
    if (reset) {
        uint32_t value = 0, mask = 0;
        if (!readReset(reset, owner, field.bitWidth, value, mask)) return false;
        field.hasReset = mask == widthMask(field.bitWidth);
        field.reset = value;
    } else if (reg.hasReset &&
               ((reg.resetMask >> field.bitOffset) & widthMask(field.bitWidth)) == widthMask(field.bitWidth)) {
        field.hasReset = true;
        field.reset = (reg.reset >> field.bitOffset) & widthMask(field.bitWidth);
    }

    if (pugi::xml_node values = child(node, "enumeratedValues")) {
        for (pugi::xml_node e = values.first_child(); e; e = e.next_sibling()) {
            if (e.type() != pugi::node_element || !is(e, "enumeratedValue")) continue;
            EnumValue ev;
            if (!requiredName(e, "enumerated value of " + owner, ev.name)) return false;
            const std::string what = owner + " value " + ev.name;
            uint64_t v = 0;
            if (!requiredNumber(e, "value", what, v)) return false;
            if (v > widthMask(field.bitWidth))
                return fail(e, what + " (" + hex(v) + ") is wider than the field's " + std::to_string(field.bitWidth) +
                                   " bits");
            if (findEnumValue(field, ev.name)) return fail(e, owner + " has two values named " + ev.name);
            ev.value = uint32_t(v);
            ev.description = text(e, "description");
            field.enumValues.push_back(std::move(ev));
        }
    }
    return true;
}

bool Reader::readRegister(pugi::xml_node node, uint64_t base, uint64_t addressUnitBits, Access inherited) {
    Register reg;
    reg.line = lineOf(node.offset_debug());
    if (!requiredName(node, "register", reg.name)) return false;
    const std::string owner = "register " + reg.name;
    if (auto [it, added] = registerLines_.emplace(reg.name, reg.line); !added)
        return fail(node,
                    "two registers named " + reg.name + " (the other at line " + std::to_string(it->second) + ")");
    if (!refuseUnsupported(node, owner)) return false;
    reg.description = text(node, "description");
    uint64_t offset = 0, size = 0;
    if (!requiredNumber(node, "addressOffset", owner, offset) || !requiredNumber(node, "size", owner, size))
        return false;
    if (size == 0 || size > MAX_REGISTER_BITS)
        return fail(node, owner + " has a size of " + std::to_string(size) + " bits (1 to " +
                              std::to_string(MAX_REGISTER_BITS) + ")");
    reg.size = uint32_t(size);
    if (offset > UINT64_MAX - base) return fail(node, owner + ": address past 64 bits");
    reg.offset = base + offset;
    uint64_t number = reg.offset;
    if (addressUnitBits == 8) {
        if (size % 8 != 0)
            return fail(node, owner + ": a byte-addressed register of " + std::to_string(size) + " bits");
        if (reg.offset % (size / 8) != 0)
            return fail(node, owner + " at byte address " + hex(reg.offset) + " is not aligned to its " +
                                  std::to_string(size / 8) + " bytes");
        number = reg.offset / (size / 8);
    }
    if (number > MAX_REGISTER_NUMBER)
        return fail(node, owner + " at number " + hex(number) + " is beyond the tetrad's registers (0 to " +
                              hex(MAX_REGISTER_NUMBER) + ")");
    reg.number = uint32_t(number);
    if (!access(node, inherited, owner, reg.access)) return false;
    if (pugi::xml_node reset = child(node, "reset")) {
        if (!readReset(reset, owner, reg.size, reg.reset, reg.resetMask)) return false;
        reg.hasReset = true;
    }

    uint64_t used = 0;
    for (pugi::xml_node f = node.first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element || !is(f, "field")) continue;
        Field field;
        if (!readField(f, reg, field)) return false;
        if (findField(reg, field.name)) return fail(f, owner + " has two fields named " + field.name);
        const uint64_t bits = uint64_t(widthMask(field.bitWidth)) << field.bitOffset;
        if (used & bits) {
            for (const Field &other : reg.fields)
                if ((uint64_t(widthMask(other.bitWidth)) << other.bitOffset) & bits)
                    return fail(f, "field " + reg.name + "." + field.name + " overlaps field " + other.name +
                                       " (line " + std::to_string(other.line) + ")");
        }
        used |= bits;
        reg.fields.push_back(std::move(field));
    }
    std::sort(reg.fields.begin(), reg.fields.end(),
              [](const Field &a, const Field &b) { return a.bitOffset < b.bitOffset; });
    // A map that resets its fields (1685-2014) resets the register with them.
    if (!reg.hasReset) {
        for (const Field &f : reg.fields)
            if (f.hasReset) {
                reg.hasReset = true;
                reg.reset |= f.reset << f.bitOffset;
                reg.resetMask |= widthMask(f.bitWidth) << f.bitOffset;
            }
    }

    if (auto [it, added] = registerNumbers_.emplace(reg.number, map_.registers.size()); !added) {
        const Register &other = map_.registers[it->second];
        return fail(node, owner + " has number " + hex(reg.number) + ", as register " + other.name + " (line " +
                              std::to_string(other.line) + ")");
    }
    map_.registers.push_back(std::move(reg));
    return true;
}

bool Reader::readBlock(pugi::xml_node block, uint64_t addressUnitBits) {
    std::string name = text(block, "name");
    const std::string owner = "addressBlock " + (name.empty() ? std::string("(no name)") : name);
    uint64_t base = 0;
    if (!requiredNumber(block, "baseAddress", owner, base)) return false;
    if (!refuseUnsupported(block, owner)) return false;
    Access blockAccess = Access::ReadWrite;
    if (!access(block, Access::ReadWrite, owner, blockAccess)) return false;
    for (pugi::xml_node r = block.first_child(); r; r = r.next_sibling())
        if (r.type() == pugi::node_element && is(r, "register") && !readRegister(r, base, addressUnitBits, blockAccess))
            return false;
    return true;
}

Result<RegisterMap> Reader::read() {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(content_.data(), content_.size(), pugi::parse_default);
    if (!parsed) {
        failAt(parsed.offset, std::string("XML error: ") + parsed.description());
        return Result<RegisterMap>::failure(error_);
    }
    pugi::xml_node root = doc.document_element();
    bool bound = false;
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
    if (!bound) {
        fail(root, "not an IP-XACT file: the root element binds neither the 1685-2009 nor the 1685-2014 namespace");
        return Result<RegisterMap>::failure(error_);
    }
    if (!is(root, "component")) {
        fail(root, "the root element is <" + std::string(root.name()) + ">, not an IP-XACT component");
        return Result<RegisterMap>::failure(error_);
    }
    map_.path = path_;
    map_.name = text(root, "name");
    pugi::xml_node maps = child(root, "memoryMaps");
    if (!maps) {
        fail(root, "the component has no memoryMaps");
        return Result<RegisterMap>::failure(error_);
    }
    for (pugi::xml_node m = maps.first_child(); m; m = m.next_sibling()) {
        if (m.type() != pugi::node_element || !is(m, "memoryMap")) continue;
        std::string name = text(m, "name");
        const std::string owner = "memoryMap " + (name.empty() ? std::string("(no name)") : name);
        uint64_t addressUnitBits = 8; // the IP-XACT default: byte addresses
        if (pugi::xml_node aub = child(m, "addressUnitBits")) {
            if (!number(aub, owner + " addressUnitBits", addressUnitBits)) return Result<RegisterMap>::failure(error_);
            if (addressUnitBits == 0) {
                fail(aub, owner + " has an addressUnitBits of 0");
                return Result<RegisterMap>::failure(error_);
            }
        }
        if (!refuseUnsupported(m, owner)) return Result<RegisterMap>::failure(error_);
        for (pugi::xml_node b = m.first_child(); b; b = b.next_sibling())
            if (b.type() == pugi::node_element && is(b, "addressBlock") && !readBlock(b, addressUnitBits))
                return Result<RegisterMap>::failure(error_);
    }
    std::sort(map_.registers.begin(), map_.registers.end(),
              [](const Register &a, const Register &b) { return a.number < b.number; });
    return Result<RegisterMap>::success(std::move(map_));
}

} // namespace

const AccessEntry &accessEntry(Access access) {
    for (const AccessEntry &e : ACCESS_TABLE)
        if (e.access == access) return e;
    return ACCESS_TABLE[0];
}

Result<uint64_t> parseNumber(std::string_view text) {
    std::string_view t = trim(text);
    auto bad = [&] { return Result<uint64_t>::failure("bad number '" + printable(t) + "'"); };
    uint64_t value = 0;
    if (size_t quote = t.find('\''); quote != std::string_view::npos) {
        if (quote + 1 >= t.size()) return bad();
        uint64_t width = 0;
        const bool sized = quote > 0;
        if (sized && (!parseDigits(t.substr(0, quote), 10, false, width) || width == 0 || width > 64)) return bad();
        const char letter = char(t[quote + 1] | 0x20);
        const RadixEntry *radix = nullptr;
        for (const RadixEntry &r : VERILOG_RADIXES)
            if (r.letter == letter) radix = &r;
        if (!radix || !parseDigits(t.substr(quote + 2), radix->radix, true, value)) return bad();
        if (sized && width < 64 && value >> width)
            return Result<uint64_t>::failure("number '" + printable(t) + "' is wider than its " +
                                             std::to_string(width) + " bits");
        return Result<uint64_t>::success(value);
    }
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        if (!parseDigits(t.substr(2), 16, false, value)) return bad();
        return Result<uint64_t>::success(value);
    }
    if (!parseDigits(t, 10, false, value)) return bad();
    return Result<uint64_t>::success(value);
}

Result<RegisterMap> parseRegisterMap(std::string_view content, const std::string &path) {
    try {
        return Reader(content, path).read();
    } catch (const std::bad_alloc &) {
        return Result<RegisterMap>::failure(path + ":1: out of memory");
    }
}

Result<RegisterMap> loadRegisterMap(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Result<RegisterMap>::failure(path + ":1: cannot be opened");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return Result<RegisterMap>::failure(path + ":1: cannot be read");
    return parseRegisterMap(content, path);
}

const Register *findRegister(const RegisterMap &map, std::string_view name) {
    for (const Register &r : map.registers)
        if (r.name == name) return &r;
    return nullptr;
}

const Register *findRegister(const RegisterMap &map, uint32_t number) {
    auto it = std::lower_bound(map.registers.begin(), map.registers.end(), number,
                               [](const Register &r, uint32_t n) { return r.number < n; });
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

std::vector<FieldValue> decode(const Register &reg, uint32_t value) {
    std::vector<FieldValue> out;
    out.reserve(reg.fields.size());
    for (const Field &f : reg.fields) {
        const uint32_t v = (value >> f.bitOffset) & widthMask(f.bitWidth);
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
    if (value > widthMask(field.bitWidth))
        return Result<uint32_t>::failure(printable("value " + hex(value) + " does not fit field " + reg.name + "." +
                                                   field.name + " (" + std::to_string(field.bitWidth) + " bits)"));
    const uint32_t mask = widthMask(field.bitWidth) << field.bitOffset;
    return Result<uint32_t>::success((oldValue & ~mask) | (uint32_t(value) << field.bitOffset));
}

Result<uint32_t> encodeField(const Register &reg, const Field &field, std::string_view value, uint32_t oldValue) {
    const std::string_view t = trim(value);
    if (const EnumValue *named = findEnumValue(field, t)) return encodeField(reg, field, named->value, oldValue);
    Result<uint64_t> n = parseNumber(t);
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
