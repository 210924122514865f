// Service commands through the module's routing: the command table and access modes,
// the REG commands' base-module calls, and the MAIN-tetrad search.
#include <vector>

#include "driver_fixture.h"

namespace {

// Sends service commands through the fixture and compares the status, the client's record and the
// calls logged by the fake base module. Each test prepares the fake's registers, answer or failing
// tetrad first, then sends, then reads base.calls, which grows until it is cleared. Case tables
// cross command codes with access modes, pair REG commands with their base-module subcommands, and
// lay out boards for the MAIN search. The search tests also open the shared area to compare its
// flag with the answer given to the client.
constexpr int32_t SERVICE_INDEX = 3; // distinct from every default, so the record shows it

class ServiceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The service name is part of the area name opened below, fm_REG3_5, so the two have to
        // change together.
        serve("REG3", SERVICE_INDEX);
    }
    // Mode 1 is the default because it admits reads and writes alike; of the modes 0 to 3 tested
    // here, only 2 refuses writes.
    Status send(uint32_t code, void *parameters, uint32_t accessMode = 1) {
        return command(sideCommandWord(SERVICE_INDEX, accessMode), code, parameters);
    }
};

struct DispatchCase {
    uint32_t code;
    uint32_t accessMode;
    Status expected;
    size_t baseCalls;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing case instead of
// raw bytes.
void PrintTo(const DispatchCase &c, std::ostream *out) {
    *out << std::hex << "code 0x" << c.code << " mode " << c.accessMode;
}

class DispatchTest : public ServiceTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, RunsWhatTheAccessModeAdmits) {
    const DispatchCase &c = GetParam();
    // MAIN at tetrad 0 ends the availability search after one probe, which is why that command
    // expects exactly one base call.
    base.registers[{0, REG_INDIRECT_TYPE_ID}] = TETRAD_TYPE_MAIN;
    uint32_t buffer[4] = {};
    // Large enough for every record; a value command reads its first three words.
    RegBufferRecord parameters{0, 0, 0, buffer, sizeof buffer};
    // Unknown codes get the same valid record, so their STATUS_NOT_FOUND cannot come from missing
    // parameters.
    EXPECT_EQ(send(c.code, &parameters, c.accessMode), c.expected);
    EXPECT_EQ(base.calls.size(), c.baseCalls);
}

std::vector<DispatchCase> dispatchCases() {
    std::vector<DispatchCase> cases;
    for (uint32_t mode = 0; mode < 4; ++mode) {
        cases.push_back({SRV_CMD_GET_AVAILABILITY, mode, STATUS_SUCCESS, 1}); // MAIN at tetrad 0
        cases.push_back({SRV_CMD_NOOP_2, mode, STATUS_SUCCESS, 0});
        cases.push_back({SRV_CMD_UNSUPPORTED_3, mode, STATUS_NOT_FOUND, 0});
        cases.push_back({SRV_CMD_UNSUPPORTED_4, mode, STATUS_NOT_FOUND, 0});
        // Relies on the read codes being consecutive, as the write loop below does for its own; a
        // code added between them joins the cases by itself.
        for (uint32_t code = REG_CMD_READ_DIRECT; code <= REG_CMD_READ_INDIRECT_BLOCK; ++code)
            cases.push_back({code, mode, STATUS_SUCCESS, 1});
        // In mode 2 a write must be refused before the board is touched, hence zero base calls and
        // not just an error status.
        for (uint32_t code = REG_CMD_WRITE_DIRECT; code <= REG_CMD_WRITE_INDIRECT_BLOCK; ++code)
            cases.push_back({code, mode, mode == 2 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, mode == 2 ? 0u : 1u});
        // Codes outside the table stay STATUS_NOT_FOUND in mode 2 too: access is denied only to
        // commands that exist.
        for (uint32_t code : {0u, 5u, 0x904u, 0x905u, 0x90Au, 0xFFFFFFFFu})
            cases.push_back({code, mode, STATUS_NOT_FOUND, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, DispatchTest, ::testing::ValuesIn(dispatchCases()), [](const auto &info) {
    char name[48];
    // Test names must be unique and hold only letters, digits and underscores, so code and mode
    // are both spelled out, as in code_905_mode_2.
    std::snprintf(name, sizeof name, "code_%X_mode_%u", info.param.code, info.param.accessMode);
    return std::string(name);
});

struct RegCase {
    uint32_t code;
    uint32_t subCommand;
    // Selects the record type sent: RegBufferRecord when true, RegValueRecord when false.
    bool block;
    bool read;
};

void PrintTo(const RegCase &c, std::ostream *out) { *out << std::hex << "code 0x" << c.code; }

class RegCommandTest : public ServiceTest, public ::testing::WithParamInterface<RegCase> {};

// Each REG command is one base-module call with the service's index and the client's words.
TEST_P(RegCommandTest, MakesOneBaseModuleCall) {
    const RegCase &c = GetParam();
    base.registers[{2, 0x21}] = 0xBEEF;
    uint32_t data[16] = {};
    // The size is far above the 64 bytes of data to show that it travels unchanged; cut to 16
    // bits, 65536 would arrive as 0.
    RegBufferRecord block{2, 0x21, 0xCCCCCCCC, data, 65536};
    RegValueRecord single{2, 0x21, 0x5A};
    // The cast gives both arms of the conditional a common type, void pointer.
    ASSERT_EQ(send(c.code, c.block ? static_cast<void *>(&block) : &single), STATUS_SUCCESS);
    // Fatal, because the next line indexes the first call.
    ASSERT_EQ(base.calls.size(), 1u);
    const BaseCall &call = base.calls[0];
    EXPECT_EQ(call.zero, 0u);
    EXPECT_EQ(call.subCommand, c.subCommand);
    EXPECT_EQ(call.record.index, SERVICE_INDEX);
    EXPECT_EQ(call.record.tetrad, 2u);
    EXPECT_EQ(call.record.reg, 0x21u);
    if (c.block) {
        // The same address, so the client's own buffer is handed on and not a copy.
        EXPECT_EQ(call.record.buffer, data);
        EXPECT_EQ(call.record.size, 65536u);
        EXPECT_EQ(block.reserved, 0xCCCCCCCCu);
        EXPECT_EQ(block.buffer, data);
    } else if (c.read) {
        // The record went in with 0x5A, so 0xBEEF can only have come from the register.
        EXPECT_EQ(single.value, 0xBEEFu);
    } else {
        EXPECT_EQ(call.record.value, 0x5Au);
        EXPECT_EQ(single.value, 0x5Au);
    }
}

// A failure at the board reaches the client, and a missing record reaches nothing.
TEST_P(RegCommandTest, PassesOnTheBoardsFailure) {
    const RegCase &c = GetParam();
    base.answer = STATUS_REGISTER_FAULT;
    // Stores a value although the call fails, to tell a value copied back regardless of status
    // from one dropped on failure.
    base.onCall = [](BaseRegRecord *record) { record->value = 0x1234; };
    uint32_t data[4] = {};
    RegBufferRecord block{2, 1, 0, data, sizeof data};
    RegValueRecord single{2, 1, 0};
    EXPECT_EQ(send(c.code, c.block ? static_cast<void *>(&block) : &single), STATUS_REGISTER_FAULT);
    if (!c.block && c.read) {
        EXPECT_EQ(single.value, 0x1234u); // the word still comes back
    }

    // Cleared so that the emptiness check covers only the send without a record.
    base.calls.clear();
    EXPECT_EQ(send(c.code, nullptr), STATUS_MISSING_RECORD);
    EXPECT_TRUE(base.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RegCommandTest,
    ::testing::Values(RegCase{REG_CMD_READ_DIRECT, REG_SUB_READ_DIRECT, false, true},
                      RegCase{REG_CMD_READ_DIRECT_BLOCK, REG_SUB_READ_DIRECT_BLOCK, true, true},
                      RegCase{REG_CMD_READ_INDIRECT, REG_SUB_READ_INDIRECT, false, true},
                      RegCase{REG_CMD_READ_INDIRECT_BLOCK, REG_SUB_READ_INDIRECT_BLOCK, true, true},
                      RegCase{REG_CMD_WRITE_DIRECT, REG_SUB_WRITE_DIRECT, false, false},
                      RegCase{REG_CMD_WRITE_DIRECT_BLOCK, REG_SUB_WRITE_DIRECT_BLOCK, true, false},
                      RegCase{REG_CMD_WRITE_INDIRECT, REG_SUB_WRITE_INDIRECT, false, false},
                      RegCase{REG_CMD_WRITE_INDIRECT_BLOCK, REG_SUB_WRITE_INDIRECT_BLOCK, true, false}),
    [](const auto &info) {
        char name[16];
        std::snprintf(name, sizeof name, "code_%X", info.param.code);
        return std::string(name);
    });

struct MainSearchCase {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> typeIds; // tetrad, type id
    // Signed and wider than a tetrad number, so -1 can mean that no probe fails.
    int64_t failAt;
    uint32_t available;
    uint32_t probes; // tetrads 0 .. probes-1, in order
};

void PrintTo(const MainSearchCase &c, std::ostream *out) { *out << c.name; }

class MainSearchTest : public ServiceTest, public ::testing::WithParamInterface<MainSearchCase> {};

TEST_P(MainSearchTest, ProbesTypeIdsInOrder) {
    const MainSearchCase &c = GetParam();
    for (auto [tetrad, type] : c.typeIds) base.registers[{tetrad, REG_INDIRECT_TYPE_ID}] = type;
    base.failAtTetrad = c.failAt;
    // Filled with junk so that both words must be written by the command.
    AvailabilityRecord record{0xAAAA, 0xBBBB};
    // Mode 2 refuses writes but admits this query. The status stays a success even when a probe
    // fails; the failure shows only as available being 0.
    EXPECT_EQ(send(SRV_CMD_GET_AVAILABILITY, &record, 2), STATUS_SUCCESS);
    EXPECT_EQ(record.available, c.available);
    EXPECT_EQ(record.attribute, 15u);
    // Fatal, as the loop below indexes that many calls.
    ASSERT_EQ(base.calls.size(), c.probes);
    for (uint32_t t = 0; t < c.probes; ++t) {
        EXPECT_EQ(base.calls[t].subCommand, REG_SUB_READ_INDIRECT);
        EXPECT_EQ(base.calls[t].record.index, SERVICE_INDEX);
        EXPECT_EQ(base.calls[t].record.tetrad, t);
        EXPECT_EQ(base.calls[t].record.reg, REG_INDIRECT_TYPE_ID);
    }
    auto area = openArea("fm_REG3_5");
    // The area starts with the flag at 0, so after a first query it equals the answer.
    EXPECT_EQ(static_cast<const RegSharedContent *>(area->data())->mainFound, c.available);
}

// The search covers tetrads 0 to 15 and stops at the first MAIN. In MainLast the one at 15 takes
// 16 probes; in NoMain the one at 16 is never asked. 0x10001 at tetrad 2 is compared whole, so the
// search goes on to tetrad 7, 8 probes in all. A failure at tetrad 3 ends it after 4 probes,
// before the MAIN at 5.
INSTANTIATE_TEST_SUITE_P(Boards, MainSearchTest,
                         ::testing::Values(MainSearchCase{"MainFirst", {{0, 1}, {1, 1}}, -1, 1, 1},
                                           MainSearchCase{"MainLast", {{15, 1}, {16, 1}}, -1, 1, 16},
                                           MainSearchCase{"NoMain", {{16, 1}}, -1, 0, 16},
                                           MainSearchCase{"HighBitsDoNotMatch", {{2, 0x10001}, {7, 1}}, -1, 1, 8},
                                           MainSearchCase{"ProbeFailureEndsSearch", {{5, 1}}, 3, 0, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, MainFoundStaysSetWhenALaterQueryFindsNone) {
    base.registers[{4, REG_INDIRECT_TYPE_ID}] = TETRAD_TYPE_MAIN;
    AvailabilityRecord record{};
    ASSERT_EQ(send(SRV_CMD_GET_AVAILABILITY, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.available, 1u);
    // With the registers gone the second search finds no MAIN, so the answer drops to 0 while the
    // shared flag is only ever raised.
    base.registers.clear();
    ASSERT_EQ(send(SRV_CMD_GET_AVAILABILITY, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.available, 0u);
    // The opened area is a temporary that lasts to the end of this statement, long enough for the
    // flag to be read.
    EXPECT_EQ(static_cast<const RegSharedContent *>(openArea("fm_REG3_5")->data())->mainFound, 1u);
}

TEST_F(ServiceTest, AvailabilityWithoutRecordSearchesNothing) {
    // The record is checked before the search, so a null one costs no base-module call.
    EXPECT_EQ(send(SRV_CMD_GET_AVAILABILITY, nullptr), STATUS_MISSING_RECORD);
    EXPECT_TRUE(base.calls.empty());
}

// Uses the plain fixture, since ServiceTest would already have served REG3. The answer comes from
// the probes and does not depend on the flag having a place to be stored.
TEST_F(DriverTest, AvailabilityWithoutSharedAreaStillAnswers) {
    serve("XYZ", 1);
    base.registers[{0, REG_INDIRECT_TYPE_ID}] = TETRAD_TYPE_MAIN;
    AvailabilityRecord record{};
    EXPECT_EQ(command(sideCommandWord(1, 1), SRV_CMD_GET_AVAILABILITY, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.available, 1u);
}

} // namespace
