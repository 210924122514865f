// Register maps: the registers and bit fields of a tetrad by name, read from the IP-XACT
// component file (IEEE 1685-2009 or 1685-2014) that FPGA tools write for an IP core.
// Records are plain structs; nothing here throws: every call that can fail returns a Result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace regmap {

// Indirect register numbers are 16 bits on the board (its model keeps them as uint16_t).
constexpr uint32_t MAX_REGISTER_NUMBER = 0xFFFF;
// A register travels in the 32-bit value word.
constexpr uint32_t MAX_REGISTER_BITS = 32;

enum class Access : uint8_t { ReadWrite, ReadOnly, WriteOnly, ReadWriteOnce, WriteOnce };

struct AccessEntry {
    Access access;
    const char *name; // as IP-XACT writes it
    bool readable;
    bool writable;
};

constexpr AccessEntry ACCESS_TABLE[] = {
    {Access::ReadWrite, "read-write", true, true},  {Access::ReadOnly, "read-only", true, false},
    {Access::WriteOnly, "write-only", false, true}, {Access::ReadWriteOnce, "read-writeOnce", true, true},
    {Access::WriteOnce, "writeOnce", false, true},
};

const AccessEntry &accessEntry(Access access);

enum class Version : uint8_t { Ieee1685_2009, Ieee1685_2014 };

struct EnumValue {
    std::string name;
    uint32_t value = 0;
    std::string description;
};

struct Field {
    std::string name;
    std::string description;
    uint32_t bitOffset = 0;
    uint32_t bitWidth = 0;
    Access access = Access::ReadWrite;
    bool hasReset = false;
    uint32_t reset = 0; // the field's own value, not shifted
    std::vector<EnumValue> enumValues;
    uint32_t line = 0; // of its <field> element
};

struct Register {
    std::string name;
    std::string description;
    uint32_t number = 0; // the tetrad's indirect register number
    uint64_t offset = 0; // block base plus addressOffset, in the map's addressable units
    uint32_t size = 0;   // bits
    Access access = Access::ReadWrite;
    bool hasReset = false;
    uint32_t reset = 0;
    uint32_t resetMask = 0;    // bits whose reset value is known
    std::vector<Field> fields; // in bit order
    uint32_t line = 0;
};

struct RegisterMap {
    std::string path;
    Version version = Version::Ieee1685_2009;
    std::string name;                // the component's name
    std::vector<Register> registers; // in number order
};

template <class T>
class Result {
public:
    static Result success(T value) {
        Result r;
        r.value_ = std::move(value);
        return r;
    }
    static Result failure(std::string error) {
        Result r;
        r.error_ = std::move(error);
        return r;
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *value_; }
    T &value() & { return *value_; }
    T &&value() && { return std::move(*value_); }
    const std::string &error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

// Reads the file; an error is "FILE:LINE: what is wrong", and no map is given.
Result<RegisterMap> loadRegisterMap(const std::string &path);
// The same from a file's content; `path` only names it in messages and in the map.
Result<RegisterMap> parseRegisterMap(std::string_view content, const std::string &path);

// nullptr when there is none.
const Register *findRegister(const RegisterMap &map, std::string_view name);
const Register *findRegister(const RegisterMap &map, uint32_t number);
const Field *findField(const Register &reg, std::string_view name);
const EnumValue *findEnumValue(const Field &field, std::string_view name);

// A number as IP-XACT writes it: decimal, 0x hex, or Verilog style ('h1F, 8'd255,
// 32'h0000_00FF, 'b1010, 'o17); blanks around it are allowed.
Result<uint64_t> parseNumber(std::string_view text);

struct FieldValue {
    const Field *field;
    uint32_t value;
    const EnumValue *enumValue; // nullptr when no enumerated value has this number
};

// Every field of the register in a value, in bit order.
std::vector<FieldValue> decode(const Register &reg, uint32_t value);

// The register's value with `field` set to `value` and every other bit as in `oldValue`
// (read, modify, write); refused when the value does not fit the field.
Result<uint32_t> encodeField(const Register &reg, const Field &field, uint64_t value, uint32_t oldValue);
// The same with the value as text: an enumerated value's name or a number (parseNumber).
Result<uint32_t> encodeField(const Register &reg, const Field &field, std::string_view value, uint32_t oldValue);

} // namespace regmap
