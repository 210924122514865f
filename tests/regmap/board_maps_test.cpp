// The simulated board's maps against the board itself, through the shell and the real driver:
// every register a map names answers, the map's read-only ones refuse a write, and the board
// answers no register that its map leaves out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reg_commands.h"
#include "register_map.h"
#include "status.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

const std::string BOARD_MAPS = REGMAP_BOARD_MAPS;

// Each test gets its own shell session: SetUp initialises the shell, opens a board and captures
// its REG0 service, and the helpers send register commands through service_. The assertions stop
// SetUp at the first failed step, so a test body never runs with a zero handle.
class BoardMapsTest : public ::testing::Test {
protected:
    void SetUp() override {
        uint32_t count = 0;
        ASSERT_EQ(ZAM_init("zam.ini", &count), STATUS_SUCCESS);
        board_ = ZAM_open(0, 1, 0);
        ASSERT_NE(board_, 0u);
        uint32_t mode = ZAM_MODE_FULL;
        service_ = ZAM_capture(board_, 0, &mode, "REG0", 10000);
        ASSERT_NE(service_, 0u);
    }
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // tear-down only

    // The value is copied out whatever the status, so callers must check the status before they
    // use it.
    Status read(uint32_t tetrad, uint32_t reg, uint32_t &value) {
        RegValueRecord r{tetrad, reg, 0};
        Status s = ZAM_ctrl(service_, 0, REG_CMD_READ_INDIRECT, &r);
        value = r.value;
        return s;
    }
    Status write(uint32_t tetrad, uint32_t reg, uint32_t value) {
        RegValueRecord r{tetrad, reg, value};
        return ZAM_ctrl(service_, 0, REG_CMD_WRITE_INDIRECT, &r);
    }

    // At least two upper-case hex digits, so type 0x5 gives /0x05.xml. The buffer just holds the
    // longest name: 3 characters, 8 digits, 4 for the extension and the terminator make 16.
    static std::string mapPath(uint32_t typeId) {
        char name[16];
        std::snprintf(name, sizeof name, "/0x%02X.xml", typeId);
        return BOARD_MAPS + name;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the shell starts and
    // cleans up inside the scratch folder and its namespace.
    zamtest::ScratchFolder folder_;
    ZAM_Handle board_ = 0;
    ZAM_Handle service_ = 0;
};

TEST_F(BoardMapsTest, EveryRegisterOfEachTetradsMapAnswers) {
    uint32_t tetrads = 0;
    // The board is not asked for its size: the first tetrad number it refuses ends the loop, and
    // any other failure fails the test.
    for (uint32_t tetrad = 0;; ++tetrad) {
        uint32_t typeId = 0;
        Status s = read(tetrad, REG_INDIRECT_TYPE_ID, typeId);
        if (s == STATUS_NO_SUCH_TETRAD) break;
        ASSERT_EQ(s, STATUS_SUCCESS) << "tetrad " << tetrad;
        ++tetrads;
        SCOPED_TRACE("tetrad " + std::to_string(tetrad) + ", " + mapPath(typeId));
        auto loaded = regmap::loadRegisterMap(mapPath(typeId));
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        const regmap::RegisterMap &map = loaded.value();
        for (const regmap::Register &r : map.registers) {
            uint32_t value = 0;
            Status status = read(tetrad, r.number, value);
            // A register with a configured fault answers STATUS_REGISTER_FAULT: it exists.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_REGISTER_FAULT)
                << r.name << " (0x" << std::hex << r.number << ") answers 0x" << status;
            // Only a value that was really read is written back, so a register that wrongly took
            // the write would get its own value again.
            if (!regmap::accessEntry(r.access).writable && status == STATUS_SUCCESS) {
                EXPECT_EQ(write(tetrad, r.number, value), STATUS_REGISTER_READ_ONLY) << r.name;
            }
        }
        const regmap::Register *type = regmap::findRegister(map, REG_INDIRECT_TYPE_ID);
        ASSERT_NE(type, nullptr);
        auto fields = regmap::decode(*type, typeId);
        ASSERT_EQ(fields.size(), 1u);
        ASSERT_NE(fields[0].enumValue, nullptr) << "the type id has its name";
        EXPECT_EQ(fields[0].value, typeId);
        EXPECT_EQ(type->reset, typeId);
    }
    // Without this count, a board that refused tetrad 0 would pass with nothing checked.
    EXPECT_EQ(tetrads, 8u) << "the built-in board's tetrads";
}

TEST_F(BoardMapsTest, BoardAnswersNoRegisterItsMapLeavesOut) {
    uint32_t typeId = 0;
    ASSERT_EQ(read(0, REG_INDIRECT_TYPE_ID, typeId), STATUS_SUCCESS);
    auto loaded = regmap::loadRegisterMap(mapPath(typeId));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    uint32_t answered = 0;
    // The whole number range is tried, the highest included, but on tetrad 0 alone.
    for (uint32_t reg = 0; reg <= regmap::MAX_REGISTER_NUMBER; ++reg) {
        uint32_t value = 0;
        Status status = read(0, reg, value);
        if (status == STATUS_NO_SUCH_REGISTER) continue;
        ++answered;
        EXPECT_NE(regmap::findRegister(loaded.value(), reg), nullptr) << "register 0x" << std::hex << reg;
    }
    // With the lookup above, equal counts also show that no register of the map stayed silent. A
    // register that answers with a fault counts as answered.
    EXPECT_EQ(answered, loaded.value().registers.size());
}

} // namespace
