/*
 * Checks the register map library from XML text to field values: reading maps, refusing faulty
 * ones, parsing numbers, and decoding and encoding fields. Most tests walk a table of cases and
 * name the current one with SCOPED_TRACE, so a failure points to its row. Well-formed maps come
 * mainly from files under MAPS, while faulty ones are built in memory by small helpers whose line
 * breaks are part of what is tested. Results are asked for ok() before their value is used, and
 * the registers, fields and enumerated values that lookups return are pointers into the loaded
 * map, which must therefore outlive them.
 */
#include "register_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using regmap::Access;

const std::string MAPS = REGMAP_TEST_MAPS;

// ---- Reading maps of both versions ----

struct ExpectedField {
    const char *name;
    // Bits count from the least significant: offset 4 and width 2 cover the mask 0x30.
    uint32_t bitOffset, bitWidth;
    Access access;
    // When this is false, the reset below is still compared and must read as 0.
    bool hasReset;
    uint32_t reset;
    // Name and number pairs in the order the library lists them, since they are compared by index.
    // Empty for a field without enumerated values.
    std::vector<std::pair<const char *, uint32_t>> values;
};

// Compared member by member with the register at the same index of the loaded map.
struct ExpectedRegister {
    const char *name;
    uint32_t number, size;
    Access access;
    bool hasReset;
    // resetMask has a 1 for each bit whose reset is known. In WAVE only SHAPE has a reset, 2 at
    // bit 8, which gives a reset of 0x200 and a mask of 0x700; the bits of KEY stay out of the
    // mask.
    uint32_t reset, resetMask;
    std::vector<ExpectedField> fields; // in bit order
};

// One map file and all that is expected of it. A register missing here fails the test as surely as
// one missing from the file, because the counts are compared.
struct MapCase {
    const char *file;
    regmap::Version version;
    const char *component;
    std::vector<ExpectedRegister> registers; // in number order
};

// The field resets must agree with the register's: in CONTROL, GAIN 1 at bit 2 gives 0x4 and MODE
// 2 at bit 4 gives 0x20, together 0x24. STATUS has a write-only field in a read-only register, so
// a field's access can differ from that of its register.
const MapCase MAP_CASES[] = {
    {"adc_2009.xml",
     regmap::Version::Ieee1685_2009,
     "adc_core",
     {
         // 16-bit addressable units: the number is the block base plus the offset.
         {"CONTROL",
          0x200,
          16,
          Access::ReadWrite,
          true,
          0x24,
          0xFFFF,
          {{"ENABLE", 0, 1, Access::ReadWrite, true, 0, {}},
           {"GAIN", 2, 2, Access::ReadWrite, true, 1, {}},
           {"MODE", 4, 2, Access::ReadWrite, true, 2, {{"SINGLE", 0}, {"CONTINUOUS", 2}}}}},
         {"STATUS",
          0x202,
          16,
          Access::ReadOnly,
          false,
          0,
          0,
          {{"COUNT", 0, 12, Access::ReadOnly, false, 0, {}}, {"CLEAR", 15, 1, Access::WriteOnly, false, 0, {}}}},
     }},
    {"dds_2014.xml",
     regmap::Version::Ieee1685_2014,
     "dds_core",
     {
         // Byte addresses: the offset divided by the register's bytes; resets come from the fields.
         {"WAVE",
          3,
          16,
          Access::ReadWriteOnce,
          true,
          0x200,
          0x700,
          {{"KEY", 0, 8, Access::WriteOnce, false, 0, {}},
           {"SHAPE", 8, 3, Access::ReadWriteOnce, true, 2, {{"SINE", 0}, {"SQUARE", 1}, {"SAW", 2}}}}},
         {"PHASE_STEP",
          4,
          32,
          Access::ReadWrite,
          true,
          0x100,
          0xFFFFFFFF,
          {{"STEP", 0, 32, Access::ReadWrite, true, 0x100, {}}}},
     }},
};

// Each row is compared in full, down to the enumerated values, so a new member of the expected
// structs needs its own comparison here.
TEST(RegisterMapRead, MapsOfBothVersionsReadAsWritten) {
    for (const MapCase &c : MAP_CASES) {
        SCOPED_TRACE(c.file);
        auto loaded = regmap::loadRegisterMap(MAPS + "/" + c.file);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        const regmap::RegisterMap &map = loaded.value();
        EXPECT_EQ(map.version, c.version);
        EXPECT_EQ(map.name, c.component);
        // An assertion, not an expectation, because the loop below indexes both lists by the same
        // number. The field and value counts further down are asserted for the same reason.
        ASSERT_EQ(map.registers.size(), c.registers.size());
        for (size_t i = 0; i < c.registers.size(); ++i) {
            const ExpectedRegister &e = c.registers[i];
            const regmap::Register &r = map.registers[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(r.name, e.name);
            EXPECT_EQ(r.number, e.number);
            EXPECT_EQ(r.size, e.size);
            EXPECT_EQ(r.access, e.access);
            EXPECT_EQ(r.hasReset, e.hasReset);
            EXPECT_EQ(r.reset, e.reset);
            EXPECT_EQ(r.resetMask, e.resetMask);
            // Comparing addresses shows that both lookups, by name and by number, give the map's
            // own element and not a copy or an equal neighbour.
            EXPECT_EQ(regmap::findRegister(map, e.name), &r);
            EXPECT_EQ(regmap::findRegister(map, e.number), &r);
            ASSERT_EQ(r.fields.size(), e.fields.size());
            for (size_t j = 0; j < e.fields.size(); ++j) {
                const ExpectedField &ef = e.fields[j];
                const regmap::Field &f = r.fields[j];
                SCOPED_TRACE(ef.name);
                EXPECT_EQ(f.name, ef.name);
                EXPECT_EQ(f.bitOffset, ef.bitOffset);
                EXPECT_EQ(f.bitWidth, ef.bitWidth);
                EXPECT_EQ(f.access, ef.access);
                EXPECT_EQ(f.hasReset, ef.hasReset);
                EXPECT_EQ(f.reset, ef.reset);
                EXPECT_EQ(regmap::findField(r, ef.name), &f);
                ASSERT_EQ(f.enumValues.size(), ef.values.size());
                for (size_t k = 0; k < ef.values.size(); ++k) {
                    EXPECT_EQ(f.enumValues[k].name, ef.values[k].first);
                    EXPECT_EQ(f.enumValues[k].value, ef.values[k].second);
                }
            }
        }
    }
}

// A lookup that finds nothing gives a null pointer, not an error, so callers have to check it.
TEST(RegisterMapRead, DescriptionsAndLookupsOfWhatIsNotThere) {
    auto loaded = regmap::loadRegisterMap(MAPS + "/adc_2009.xml");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const regmap::RegisterMap &map = loaded.value();
    const regmap::Register *control = regmap::findRegister(map, "CONTROL");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->description, "Start and mode of the converter");
    const regmap::Field *mode = regmap::findField(*control, "MODE");
    ASSERT_NE(mode, nullptr);
    // Index 1 is CONTINUOUS, the second of MODE's two values.
    EXPECT_EQ(mode->enumValues[1].description, "Converts until stopped");
    EXPECT_EQ(regmap::findRegister(map, "control"), nullptr); // names are exact
    // This number lies in the gap between CONTROL at 0x200 and STATUS at 0x202, so a lookup that
    // took the nearest register would be caught.
    EXPECT_EQ(regmap::findRegister(map, 0x201u), nullptr);
    // STATUS does exist, but as a register: the field lookup sees only the fields of the register
    // it is given.
    EXPECT_EQ(regmap::findField(*control, "STATUS"), nullptr);
    EXPECT_EQ(regmap::findEnumValue(*mode, "FAST"), nullptr);
}

// A map of one block around `body`, whose first line is line 6 of the file; prefix x: bound
// to the 1685-2014 namespace, or to `uri`.
std::string document(const std::string &body, unsigned addressUnitBits = 16,
                     const char *uri = "http://www.accellera.org/XMLSchema/IPXACT/1685-2014") {
    // The refusal tests rely on these line breaks: five lines come before the body, so a line
    // break added here shifts the line numbers they expect. With 16 address unit bits a 16-bit
    // register's offset is its number; with 8 the offset is in bytes and is divided by the
    // register's size in bytes.
    return std::string("<?xml version=\"1.0\"?>\n") + "<x:component xmlns:x=\"" + uri + "\">\n" +
           "<x:name>t</x:name>\n" + "<x:memoryMaps><x:memoryMap><x:name>m</x:name>\n" +
           "<x:addressBlock><x:name>b</x:name><x:baseAddress>0</x:baseAddress>\n" + body +
           "\n</x:addressBlock><x:addressUnitBits>" + std::to_string(addressUnitBits) +
           "</x:addressUnitBits></x:memoryMap></x:memoryMaps>\n</x:component>\n";
}

// The register element is left open so that the caller can add fields, a reset or an access, and
// must then close it. Offset and size are text, so that malformed numbers can be written too.
std::string reg(const char *name, const char *offset, const char *size = "16") {
    return std::string("<x:register><x:name>") + name + "</x:name><x:addressOffset>" + offset +
           "</x:addressOffset><x:size>" + size + "</x:size>";
}

// A complete element, unlike what reg gives. The extra XML goes in just before the closing tag,
// and line breaks in it move the elements after them to later lines.
std::string field(const char *name, const char *offset, const char *width, const std::string &more = "") {
    return std::string("<x:field><x:name>") + name + "</x:name><x:bitOffset>" + offset + "</x:bitOffset><x:bitWidth>" +
           width + "</x:bitWidth>" + more + "</x:field>";
}

// The version follows from the namespace address, not from the prefix: x: stands for the one
// standard in the first case and for the other in the second, and the third uses no prefix at all.
TEST(RegisterMapRead, NamespacePrefixIsTheOneTheFileBinds) {
    // All three cases must give number 4. Here offset 4 counts 16-bit units; the third case gives
    // no addressUnitBits, so its offset 8 is taken as bytes and divided by 2.
    const std::string body = reg("R", "0x4") + "</x:register>";
    struct Case {
        const char *what;
        std::string xml;
        regmap::Version version;
    } cases[] = {
        {"x: for 1685-2009", document(body, 16, "http://www.spiritconsortium.org/XMLSchema/SPIRIT/1685-2009"),
         regmap::Version::Ieee1685_2009},
        {"x: for 1685-2014", document(body), regmap::Version::Ieee1685_2014},
        {"default namespace",
         "<component xmlns=\"http://www.accellera.org/XMLSchema/IPXACT/1685-2014\"><memoryMaps><memoryMap>"
         "<addressBlock><baseAddress>0</baseAddress><register><name>R</name><addressOffset>8</addressOffset>"
         "<size>16</size></register></addressBlock></memoryMap></memoryMaps></component>",
         regmap::Version::Ieee1685_2014},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = regmap::parseRegisterMap(c.xml, "t.xml");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded.value().version, c.version);
        ASSERT_EQ(loaded.value().registers.size(), 1u);
        EXPECT_EQ(loaded.value().registers[0].number, 4u); // 8 bytes of 16-bit registers in the last case
    }
}

// The limit applies to the number, not to the offset: in byte addresses 0x1FFFE divided by 2 is
// 0xFFFF, which is still accepted. One register further, 0x10000 or byte address 0x20000, is among
// the refusals.
TEST(RegisterMapRead, HighestRegisterNumberIsAccepted) {
    for (auto [xml, number] : {std::pair{document(reg("R", "0xFFFF") + "</x:register>"), 0xFFFFu},
                               std::pair{document(reg("R", "0x1FFFE") + "</x:register>", 8), 0xFFFFu}}) {
        auto loaded = regmap::parseRegisterMap(xml, "t.xml");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded.value().registers.at(0).number, number);
    }
}

// ---- Refusals: FILE:LINE and what is wrong, and no map ----

struct RefusalCase {
    // Names the case in a failure's trace; it plays no part in the parsing.
    const char *what;
    std::string xml;
    // The whole message, compared exactly, so a change of wording or of line number in the library
    // has to be made here as well.
    const char *expected;
};

std::vector<RefusalCase> refusalCases() {
    const std::string end = "\n</x:register>";
    // Some rows need a sum to see the fault. Field A covers bits 0 to 3 and B bits 3 to 4, so they
    // share bit 3. Byte offset 16 of a 32-bit register and byte offset 8 of a 16-bit one both give
    // number 4. The value 4 needs three bits, one more than its field has, and 0x1FF needs nine
    // where its prefix allows eight.
    return {
        {"overlapping fields",
         document(reg("R", "0") + "\n" + field("A", "0", "4") + "\n" + field("B", "3", "2") + end),
         "t.xml:8: field R.B overlaps field A (line 7)"},
        {"field past the register's width", document(reg("R", "0") + "\n" + field("A", "12", "5") + end),
         "t.xml:7: field R.A (bits 12 to 16) is past its register's 16 bits"},
        {"field starting past the width", document(reg("R", "0", "8") + "\n" + field("A", "8", "1") + end),
         "t.xml:7: field R.A (bits 8 to 8) is past its register's 8 bits"},
        {"field of no bits", document(reg("R", "0") + "\n" + field("A", "0", "0") + end),
         "t.xml:7: field R.A has a bitWidth of 0"},
        {"two registers at one number", document(reg("A", "4") + "</x:register>\n" + reg("B", "4") + "</x:register>"),
         "t.xml:7: register B has number 0x4, as register A (line 6)"},
        {"two registers at one number, byte addresses",
         document(reg("A", "16", "32") + "</x:register>\n" + reg("B", "8", "16") + "</x:register>", 8),
         "t.xml:7: register B has number 0x4, as register A (line 6)"},
        {"enumerated value wider than its field",
         document(reg("R", "0") + "\n" +
                  field("A", "0", "2",
                        "\n<x:enumeratedValues><x:enumeratedValue><x:name>BIG</x:name>"
                        "<x:value>4</x:value></x:enumeratedValue></x:enumeratedValues>") +
                  end),
         "t.xml:8: field R.A value BIG (0x4) is wider than the field's 2 bits"},
        {"register number beyond the tetrad's", document(reg("R", "0x10000") + end),
         "t.xml:6: register R at number 0x10000 is beyond the tetrad's registers (0 to 0xFFFF)"},
        {"byte address beyond the tetrad's", document(reg("R", "0x20000") + end, 8),
         "t.xml:6: register R at number 0x10000 is beyond the tetrad's registers (0 to 0xFFFF)"},
        {"byte address not aligned to the register", document(reg("R", "2", "32") + end, 8),
         "t.xml:6: register R at byte address 0x2 is not aligned to its 4 bytes"},
        {"byte-addressed register of odd bits", document(reg("R", "2", "12") + end, 8),
         "t.xml:6: register R: a byte-addressed register of 12 bits"},
        {"register wider than the value word", document(reg("R", "0", "64") + end),
         "t.xml:6: register R has a size of 64 bits (1 to 32)"},
        {"register without a size",
         document("<x:register><x:name>R</x:name><x:addressOffset>0</x:addressOffset>" + end),
         "t.xml:6: register R has no size"},
        {"register without an offset", document("<x:register><x:name>R</x:name><x:size>8</x:size>" + end),
         "t.xml:6: register R has no addressOffset"},
        {"register without a name",
         document("<x:register><x:addressOffset>0</x:addressOffset><x:size>8</x:size>" + end),
         "t.xml:6: register has no name"},
        {"field without a width",
         document(reg("R", "0") + "\n<x:field><x:name>A</x:name><x:bitOffset>0</x:bitOffset></x:field>" + end),
         "t.xml:7: field R.A has no bitWidth"},
        {"enumerated value without a value",
         document(reg("R", "0") + "\n" +
                  field("A", "0", "2",
                        "<x:enumeratedValues>\n<x:enumeratedValue><x:name>ON</x:name>"
                        "</x:enumeratedValue></x:enumeratedValues>") +
                  end),
         "t.xml:8: field R.A value ON has no value"},
        {"block without a base address",
         "<x:component xmlns:x=\"http://www.accellera.org/XMLSchema/IPXACT/1685-2014\">\n<x:memoryMaps><x:memoryMap>\n"
         "<x:addressBlock><x:name>b</x:name></x:addressBlock></x:memoryMap></x:memoryMaps></x:component>",
         "t.xml:3: addressBlock b has no baseAddress"},
        {"component without memory maps",
         "<x:component "
         "xmlns:x=\"http://www.accellera.org/XMLSchema/IPXACT/1685-2014\">\n<x:name>c</x:name></x:component>",
         "t.xml:1: the component has no memoryMaps"},
        {"bad number", document(reg("R", "0", "sixteen") + end), "t.xml:6: register R size: bad number 'sixteen'"},
        {"Verilog number wider than its width", document(reg("R", "8'h1FF") + end),
         "t.xml:6: register R addressOffset: number '8'h1FF' is wider than its 8 bits"},
        {"reset wider than the register",
         document(reg("R", "0", "8") + "\n<x:reset><x:value>0x100</x:value></x:reset>" + end),
         "t.xml:7: register R: reset value 0x100 is wider than 8 bits"},
        {"field reset wider than the field",
         document(reg("R", "0") + "\n" +
                  field("A", "0", "2", "<x:resets><x:reset><x:value>7</x:value></x:reset></x:resets>") + end),
         "t.xml:7: field R.A: reset value 0x7 is wider than 2 bits"},
        {"unknown access", document(reg("R", "0") + "\n<x:access>read-sometimes</x:access>" + end),
         "t.xml:7: register R: unknown access 'read-sometimes'"},
        // What is quoted from the file never breaks the message's one line.
        {"unknown access across lines", document(reg("R", "0") + "\n<x:access>read-\n\tonly</x:access>" + end),
         "t.xml:7: register R: unknown access 'read-\\n\\tonly'"},
        {"bad number across lines", document(reg("R", "0", "1\r\n6") + end),
         "t.xml:6: register R size: bad number '1\\n6'"},
        {"two registers of one name", document(reg("A", "0") + "</x:register>\n" + reg("A", "1") + "</x:register>"),
         "t.xml:7: two registers named A (the other at line 6)"},
        {"two fields of one name",
         document(reg("R", "0") + "\n" + field("A", "0", "1") + "\n" + field("A", "1", "1") + end),
         "t.xml:8: register R has two fields named A"},
        {"two enumerated values of one name",
         document(reg("R", "0") + "\n" +
                  field("A", "0", "2",
                        "<x:enumeratedValues>\n"
                        "<x:enumeratedValue><x:name>ON</x:name><x:value>1</x:value></x:enumeratedValue>\n"
                        "<x:enumeratedValue><x:name>ON</x:name><x:value>2</x:value></x:enumeratedValue>\n"
                        "</x:enumeratedValues>") +
                  end),
         "t.xml:9: field R.A has two values named ON"},
        {"register array", document(reg("R", "0") + "\n<x:dim>4</x:dim>" + end),
         "t.xml:7: register R: dim is not supported"},
        {"register file", document("<x:registerFile><x:name>F</x:name></x:registerFile>"),
         "t.xml:6: addressBlock b: registerFile is not supported"},
        {"XML error", document(reg("R", "0") + "\n<x:field>" + end), "t.xml:8: XML error: Start-end tags mismatch"},
        {"not XML at all", "\n\nregister R = 4\n", "t.xml:3: XML error: No document element found"},
        {"no IP-XACT namespace", "<component xmlns:x=\"http://example.org/not-ipxact\">\n<memoryMaps/></component>",
         "t.xml:1: not an IP-XACT file: the root element binds neither the 1685-2009 nor the 1685-2014 namespace"},
        {"root is not a component", "\n<x:abstractor xmlns:x=\"http://www.accellera.org/XMLSchema/IPXACT/1685-2014\"/>",
         "t.xml:2: the root element is <x:abstractor>, not an IP-XACT component"},
    };
}

// Only the first fault found is reported, as one line. The cases go through parseRegisterMap,
// whose second argument is just the name to put in the message, so no file is needed.
TEST(RegisterMapRefusal, EachFaultIsNamedWithItsLineAndNoMapIsGiven) {
    for (const RefusalCase &c : refusalCases()) {
        SCOPED_TRACE(c.what);
        auto loaded = regmap::parseRegisterMap(c.xml, "t.xml");
        EXPECT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.expected);
    }
}

TEST(RegisterMapRefusal, FileThatCannotBeOpenedIsNamed) {
    const std::string path = MAPS + "/no-such-map.xml";
    auto loaded = regmap::loadRegisterMap(path);
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), path + ":1: cannot be opened");
}

// ---- Numbers ----

TEST(RegisterMapNumbers, FormsIpXactWrites) {
    // White space around a number is ignored, and so is the case of the prefix and digits. In the
    // forms with an apostrophe the width before it may be left out, and underscores may separate
    // digits: 'b1010_1010 is 0xAA. The last two rows are the largest value that 64 bits hold.
    const std::pair<const char *, uint64_t> good[] = {
        {"0", 0},
        {"42", 42},
        {" 0x2A\n", 0x2A},
        {"0X2a", 0x2A},
        {"'h2A", 0x2A},
        {"8'd42", 42},
        {"32'h0000_00FF", 0xFF},
        {"'b1010_1010", 0xAA},
        {"4'B1111", 15},
        {"'o17", 15},
        {"64'hFFFF_FFFF_FFFF_FFFF", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
    };
    for (auto [text, value] : good) {
        SCOPED_TRACE(text);
        auto n = regmap::parseNumber(text);
        ASSERT_TRUE(n.ok()) << n.error();
        EXPECT_EQ(n.value(), value);
    }
    // Refused are prefixes without digits, signs, an underscore before the first digit, an unknown
    // base, widths of 0 and 65, values too large for their stated width, such as 4'b10000 with
    // five bits, and values past 64 bits. 18446744073709551616 is one more than the largest
    // accepted above.
    const char *bad[] = {"",
                         "0x",
                         "12a",
                         "-1",
                         "0x_FF",
                         "'h",
                         "'h_FF",
                         "'x12",
                         "0'h0",
                         "65'h0",
                         "8'h1FF",
                         "4'b10000",
                         "18446744073709551616",
                         "0x1_0000_0000_0000_0000",
                         "2'd",
                         "1 2"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(regmap::parseNumber(text).ok());
    }
}

// ---- Decoding and encoding ----

TEST(RegisterMapValues, DecodeGivesEachFieldWithItsEnumeratedName) {
    // The result stays in a local variable for the whole test because control refers to a register
    // inside it.
    auto loaded = regmap::loadRegisterMap(MAPS + "/adc_2009.xml");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const regmap::Register &control = *regmap::findRegister(loaded.value(), "CONTROL");
    // For 0x0024, binary 10 0100, bit 0 gives ENABLE 0, bits 2 and 3 give GAIN 1, and bits 4 and 5
    // give MODE 2, which is CONTINUOUS.
    struct Case {
        uint32_t value;
        uint32_t enable, gain, mode;
        const char *modeName; // nullptr: no enumerated value has that number
    } cases[] = {
        {0x0024, 0, 1, 2, "CONTINUOUS"},
        {0x0000, 0, 0, 0, "SINGLE"},
        {0xFFFF, 1, 3, 3, nullptr},
        {0xFFC1, 1, 0, 0, "SINGLE"}, // bits outside every field are not decoded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The fields come in bit order, so the indexes below stand for ENABLE, GAIN and MODE.
        auto fields = regmap::decode(control, c.value);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0].field->name, "ENABLE");
        EXPECT_EQ(fields[0].value, c.enable);
        EXPECT_EQ(fields[1].value, c.gain);
        EXPECT_EQ(fields[2].value, c.mode);
        if (c.modeName) {
            ASSERT_NE(fields[2].enumValue, nullptr);
            EXPECT_EQ(fields[2].enumValue->name, c.modeName);
        } else {
            // MODE 3 fits its two bits but has no name. Decoding still gives the number, and the
            // missing name is a null pointer that callers must allow for.
            EXPECT_EQ(fields[2].enumValue, nullptr);
        }
    }
}

// Encoding is the middle step of a read-modify-write: the caller passes in the register's old
// value and gets back the value to write. Nothing is sent to a board here.
TEST(RegisterMapValues, EncodeChangesOnlyItsFieldOfTheOldValue) {
    auto loaded = regmap::loadRegisterMap(MAPS + "/adc_2009.xml");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const regmap::Register &control = *regmap::findRegister(loaded.value(), "CONTROL");
    const regmap::Field &mode = *regmap::findField(control, "MODE");
    const regmap::Field &enable = *regmap::findField(control, "ENABLE");
    // MODE covers the mask 0x30. SINGLE over 0xFF24 clears that mask and leaves 0xFF04; 2'b01 over
    // 0xFFFF clears it to 0xFFCF and then sets bit 4, giving 0xFFDF.
    struct Case {
        const regmap::Field *field;
        const char *value;
        uint32_t oldValue, expected;
    } cases[] = {
        {&mode, "SINGLE", 0xFF24, 0xFF04},    {&mode, "CONTINUOUS", 0x0000, 0x0020}, {&mode, " 3 ", 0x0000, 0x0030},
        {&mode, "2'b01", 0xFFFF, 0xFFDF},     {&enable, "1", 0x8000, 0x8001},        {&enable, "0x0", 0xFFFF, 0xFFFE},
        {&mode, "0", 0xFFFF0000, 0xFFFF0000}, // bits above the register stay as read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field->name) + "=" + c.value);
        // Passing a string_view selects the form that takes text, which may be an enumerated name
        // or a number in the forms that parseNumber reads. The round-trip test below passes plain
        // numbers instead.
        auto encoded = regmap::encodeField(control, *c.field, std::string_view(c.value), c.oldValue);
        ASSERT_TRUE(encoded.ok()) << encoded.error();
        EXPECT_EQ(encoded.value(), c.expected);
    }
    // 4 is a valid number but needs three bits, so it is refused rather than cut down to 0, which
    // would silently select SINGLE.
    auto tooWide = regmap::encodeField(control, mode, std::string_view("4"), 0);
    EXPECT_EQ(tooWide.error(), "value 0x4 does not fit field CONTROL.MODE (2 bits)");
    // The message lists the names that would have been accepted, in the map's order.
    auto unknown = regmap::encodeField(control, mode, std::string_view("FAST"), 0);
    EXPECT_EQ(unknown.error(),
              "field CONTROL.MODE has no value named 'FAST' (SINGLE, CONTINUOUS) and it is not a number");
    // ENABLE has no enumerated values, so the message leaves out the list and its parentheses.
    auto noNames = regmap::encodeField(control, enable, std::string_view("ON"), 0);
    EXPECT_EQ(noNames.error(), "field CONTROL.ENABLE has no value named 'ON' and it is not a number");
}

// Read-only fields such as COUNT are encoded here too and must succeed: encodeField does not look
// at access, so a caller has to check that on its own.
TEST(RegisterMapValues, EveryFieldRoundTripsThroughEncodeAndDecode) {
    for (const char *file : {"adc_2009.xml", "dds_2014.xml"}) {
        auto loaded = regmap::loadRegisterMap(MAPS + "/" + file);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        for (const regmap::Register &r : loaded.value().registers) {
            for (const regmap::Field &f : r.fields) {
                // The sum is done in 64 bits because STEP is 32 bits wide: shifting a 32-bit one
                // by 32 would be undefined, and max + 1 below must come out as 0x100000000 and not
                // wrap to 0.
                const uint64_t max = (uint64_t{1} << f.bitWidth) - 1;
                // For a one-bit field 1 is also the maximum, so that value is simply tried twice.
                for (uint64_t v : {uint64_t{0}, uint64_t{1}, max}) {
                    // All zeros shows bits set by mistake and all ones bits cleared by mistake;
                    // the mixed pattern gives neighbouring fields values other than their
                    // extremes.
                    for (uint32_t old : {0u, 0xFFFFFFFFu, 0xA5A5A5A5u}) {
                        SCOPED_TRACE(r.name + "." + f.name + "=" + std::to_string(v));
                        auto encoded = regmap::encodeField(r, f, v, old);
                        ASSERT_TRUE(encoded.ok()) << encoded.error();
                        // Both decodings are of the same register, so index i is the same field in
                        // each. The field pointer tells which one was encoded; it must hold v, and
                        // the others must be as before.
                        const auto before = regmap::decode(r, old);
                        const auto after = regmap::decode(r, encoded.value());
                        for (size_t i = 0; i < after.size(); ++i)
                            EXPECT_EQ(after[i].value, after[i].field == &f ? v : before[i].value);
                    }
                }
                // The smallest value that does not fit: 2 for a one-bit field, 0x100000000 for a
                // 32-bit one.
                EXPECT_FALSE(regmap::encodeField(r, f, max + 1, 0).ok());
            }
        }
    }
}

// The write-once kinds count as writable, because the table says whether a write is allowed at all
// and not how often. Code that must limit the number of writes cannot rely on this flag alone.
TEST(RegisterMapValues, AccessTableSaysWhatMayBeReadAndWritten) {
    struct Case {
        Access access;
        const char *name;
        bool readable, writable;
    } cases[] = {
        {Access::ReadWrite, "read-write", true, true},  {Access::ReadOnly, "read-only", true, false},
        {Access::WriteOnly, "write-only", false, true}, {Access::ReadWriteOnce, "read-writeOnce", true, true},
        {Access::WriteOnce, "writeOnce", false, true},
    };
    for (const Case &c : cases) {
        const regmap::AccessEntry &e = regmap::accessEntry(c.access);
        // The names are C strings, so their text is compared and not their addresses.
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.readable, c.readable) << c.name;
        EXPECT_EQ(e.writable, c.writable) << c.name;
    }
}

} // namespace
