// The dialog driven through a window held in memory against a recording fake shell.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog_rules.h"
#include "fake_zam.h"
#include "memory_window.h"
#include "pel_bench_dlg.h"

namespace bench::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Stands for any failing answer where a test cares that the command fails but not why. Tests that
// check the reason text name their own Status instead.
constexpr Status FAILURE = STATUS_REGISTER_FAULT;

// The tetrads of the fake board: 0 MAIN without FIFO, 1 internal output 64 x 4096,
// 2 external output, 3 internal input 32 x 1024, 4 to 7 without FIFO.
void describeBoard(FakeZam &zam) {
    // The arguments are tetrad number, type id, FIFO flags and, for an internal FIFO, width in
    // bits and depth in words. The sizes many tests expect follow from them: tetrad 1 holds 64 / 8
    // * 4096 = 32768 bytes, tetrad 3 holds 32 / 8 * 1024 = 4096.
    zam.describeTetrad(0, 1, 0);
    zam.describeTetrad(1, 2, FIFO_FLAG_OUTPUT, 64, 4096);
    zam.describeTetrad(2, 3, FIFO_FLAG_OUTPUT | FIFO_FLAG_EXTERNAL);
    zam.describeTetrad(3, 0x41, FIFO_FLAG_INPUT, 32, 1024);
    zam.describeTetrad(4, 0, 0);
    // 0x5A has no name in the type table, so this tetrad must be listed as "Unknown", unlike id 0,
    // which is listed as "Nothing".
    zam.describeTetrad(5, 0x5A, FIFO_FLAG_INPUT | FIFO_FLAG_EXTERNAL);
    zam.describeTetrad(6, 3, 0);
    zam.describeTetrad(7, 2, 0);
    // A non-zero word lets the start-up test tell a status that was really read from a blank
    // readout; the other tetrads' status reads as 0000.
    zam.status[0] = 0x0001;
}

// Common ground of the dialog tests. A test arranges the fake shell, starts the dialog, types into
// the memory window and calls a handler as a button press would; then it compares the calls the
// shell recorded with the texts, messages and reasons the window holds. Faults and board changes
// that start-up should meet must be set before start() or startOn().
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { describeBoard(zam); }

    // Builds a fresh dialog and runs its start-up. The pause callback notes the requested time and
    // returns at once, so a soak of 500 pauses costs no waiting and can be checked afterwards.
    Cpel_benchDlg &start() {
        dialog = std::make_unique<Cpel_benchDlg>(window, zam, "zam.ini", [this](unsigned ms) { pauses.push_back(ms); });
        dialog->OnInitDialog();
        return *dialog;
    }
    // Start-up, then the engineer picks a tetrad.
    Cpel_benchDlg &startOn(int tetrad) {
        // The selection and its handler run before the records are emptied, so a test's expected
        // calls and messages begin with its own first action. A message raised by start-up or by
        // the selection is dropped here; a test about those has to use start() or make a second
        // selection.
        start();
        window.setListSelection(IDC_TETRAD_LIST, tetrad);
        dialog->OnSelchangeTetrad();
        window.clearMessages();
        zam.calls.clear();
        return *dialog;
    }

    // The dialog works on zam and window by reference and its pause callback reaches pauses
    // through this. It is declared last so that it is destroyed first, while all three still
    // exist.
    FakeZam zam;
    MemoryWindow window;
    std::vector<unsigned> pauses;
    std::unique_ptr<Cpel_benchDlg> dialog;
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

TEST_F(DialogTest, StartUpCallsTheShellInOrderAndTearDownLetsGo) {
    start();
    // Both list queries run twice, first with null to learn the count and then with room for that
    // many entries. The type id at 0x100 is then read for tetrads 0 to 7, and only after that does
    // the selected tetrad 0 get its flag read (0x103) and its status read (0x900). Its flags are
    // 0, so no width or depth read appears between the two.
    EXPECT_THAT(zam.calls,
                ElementsAre("displayMode(15)", "init(zam.ini)", "lidList(null, 0)", "lidList(ids, 1)",
                            "getInfo(7, size 280)", "open(7, 1, 0)", "serviceList(0x11, 0, null, 0)",
                            "serviceList(0x11, 0, entries, 1)", "capture(0x11, 0, mode 1, REG0, 10000)",
                            "ctrl(0x22, 0, 0x902, t 0, r 0x100, v 0x0)", "ctrl(0x22, 0, 0x902, t 1, r 0x100, v 0x0)",
                            "ctrl(0x22, 0, 0x902, t 2, r 0x100, v 0x0)", "ctrl(0x22, 0, 0x902, t 3, r 0x100, v 0x0)",
                            "ctrl(0x22, 0, 0x902, t 4, r 0x100, v 0x0)", "ctrl(0x22, 0, 0x902, t 5, r 0x100, v 0x0)",
                            "ctrl(0x22, 0, 0x902, t 6, r 0x100, v 0x0)", "ctrl(0x22, 0, 0x902, t 7, r 0x100, v 0x0)",
                            "ctrl(0x22, 0, 0x902, t 0, r 0x103, v 0x0)", "ctrl(0x22, 0, 0x900, t 0, r 0x0, v 0x0)"));
    EXPECT_EQ(window.text(IDC_BOARD_LINE), "Bench board, DevID = 0x5a01, RevID = 0x1, PID = 1001, Bus = -1, Dev = 3.");
    // The id is padded with a blank to two places, so 1 becomes "0x 1" while 0x41 fills the field.
    // The order is the tetrad number, which lets the list selection serve as the tetrad number.
    EXPECT_THAT(window.listEntries(IDC_TETRAD_LIST),
                ElementsAre("0x 1 (MAIN)", "0x 2 (BASE_DAC)", "0x 3 (PIO_STD)", "0x41 (BASE_DDS)", "0x 0 (Nothing)",
                            "0x5A (Unknown)", "0x 3 (PIO_STD)", "0x 2 (BASE_DAC)"));
    EXPECT_EQ(window.listSelection(IDC_TETRAD_LIST), 0);
    EXPECT_THAT(window.listEntries(IDC_PATTERN_LIST),
                ElementsAre("8 bit counter", "16 bit counter", "32 bit counter", "64 bit counter", "from file"));
    EXPECT_EQ(window.listSelection(IDC_PATTERN_LIST), 0);
    EXPECT_THAT(dialog->state().tetradIds, ElementsAre(1, 2, 3, 0x41, 0, 0x5A, 3, 2));
    EXPECT_EQ(dialog->state().serviceHandle, 0x22u);
    EXPECT_EQ(dialog->state().boardHandle, 0x11u);
    EXPECT_EQ(window.text(IDC_FIFO_LINE), "FIFO: none");
    // Tetrad 0 has no FIFO: the transfer size is the start value, the status is shown.
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), "65536");
    EXPECT_EQ(window.text(IDC_STATUS_HEX), "0001");
    EXPECT_EQ(window.text(IDC_STATUS_BIN), "0000000000000001");
    EXPECT_THAT(window.messages(), IsEmpty());

    zam.calls.clear();
    dialog->OnDestroy();
    // Tear-down runs against the order of start-up: the captured service 0x22 goes first, then the
    // board 0x11 it was captured on, then the shell itself.
    EXPECT_THAT(zam.calls, ElementsAre("release(0x22, 0)", "close(0x11)", "cleanup()"));
    EXPECT_FALSE(dialog->state().transferBuffer);
}

// With no board, start-up ends after init: no lists are filled, no selection is made and nothing
// is pushed to the controls. The window therefore still shows the texts, list entries and enabled
// buttons of its template.
TEST_F(DialogTest, NoBoardLeavesTheTemplateAndTearDownStillCallsTheShell) {
    zam.boardCount = 0;
    start();
    EXPECT_THAT(zam.calls, ElementsAre("displayMode(15)", "init(zam.ini)"));
    EXPECT_EQ(window.text(IDC_BOARD_LINE), "Devices not found!");
    EXPECT_EQ(window.text(IDC_FIFO_LINE), "TODO: Place dialog controls here.");
    EXPECT_THAT(window.listEntries(IDC_TETRAD_LIST), ElementsAre("1 (MAIN)", "2 (BASE_DAC)", "3 (PIO_STD)"));
    EXPECT_THAT(window.listEntries(IDC_PATTERN_LIST), ElementsAre("8 bit counter", "16 bit counter", "32 bit counter"));
    EXPECT_EQ(window.listSelection(IDC_TETRAD_LIST), LIST_NO_SELECTION);
    EXPECT_EQ(window.listSelection(IDC_PATTERN_LIST), LIST_NO_SELECTION);
    EXPECT_TRUE(window.enabled(IDC_PUT_DATA));
    EXPECT_TRUE(window.enabled(IDC_GET_DATA));
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), "0");
    // The member already has its start value of 65536 while the edit above still reads "0",
    // because the values were not pushed to the window.
    EXPECT_EQ(dialog->state().fifoSize, 65536u);
    EXPECT_THAT(window.messages(), IsEmpty());

    zam.calls.clear();
    dialog->OnDestroy();
    // Release and close are called even though nothing was captured or opened; both get handle 0.
    EXPECT_THAT(zam.calls, ElementsAre("release(0x0, 0)", "close(0x0)", "cleanup()"));
}

TEST_F(DialogTest, TheConfigurationFileNameGoesToTheShell) {
    // Built directly because start() passes a fixed "zam.ini". Entry 1 is the init call, since
    // displayMode is recorded before it.
    Cpel_benchDlg named(window, zam, "lab.ini", [](unsigned) {});
    named.OnInitDialog();
    EXPECT_EQ(zam.calls.at(1), "init(lab.ini)");
}

TEST_F(DialogTest, OnlyTheFirstServiceNamedExactlyReg0IsCaptured) {
    // The first three names come close without matching: wrong case, one character too many, one
    // too few. The second "REG0" shows that the search stops at the first hit instead of capturing
    // twice.
    zam.services = {"reg0", "REG01", "REG", "REG0", "REG0"};
    start();
    EXPECT_EQ(std::count_if(zam.calls.begin(), zam.calls.end(),
                            [](const std::string &call) { return call.rfind("capture", 0) == 0; }),
              1);
}

TEST_F(DialogTest, WithoutReg0TheScanStillListsEveryTetrad) {
    // With no service called REG0 nothing is captured and the service handle stays 0. The type
    // reads for tetrads 0 to 7 are still attempted and fail one by one, yet the list keeps eight
    // entries, so a list position goes on meaning a tetrad number.
    zam.services = {"REG1", "DAC0"};
    start();
    for (const std::string &call : zam.calls) EXPECT_NE(call.rfind("capture", 0), 0u) << call;
    EXPECT_EQ(dialog->state().serviceHandle, 0u);
    EXPECT_EQ(window.listEntries(IDC_TETRAD_LIST).size(), 8u);
    EXPECT_EQ(window.messages().at(0), "Error operation: Tetr = 0x0000, Reg = 0x0100");
    EXPECT_EQ(window.messages().at(7), "Error operation: Tetr = 0x0007, Reg = 0x0100");
}

TEST_F(DialogTest, AFailedTypeReadListsNothingRatherThanThePreviousId) {
    // Tetrad 2, scanned just before, has id 3. A value carried over from that read would list
    // tetrad 3 as "0x 3 (PIO_STD)"; the expected "0x 0 (Nothing)" shows that a failed read counts
    // as id 0.
    zam.answers[{REG_CMD_READ_INDIRECT, 3, REG_INDIRECT_TYPE_ID}] = FAILURE;
    start();
    EXPECT_EQ(window.messages().at(0), "Error operation: Tetr = 0x0003, Reg = 0x0100");
    EXPECT_EQ(window.listEntries(IDC_TETRAD_LIST).at(3), "0x 0 (Nothing)");
    EXPECT_EQ(dialog->state().tetradIds[3], 0u);
}

TEST_F(DialogTest, AFailedStatusAtStartUpLeavesTheControlsUnpushed) {
    // Both settings must come before start(), because start-up itself reads tetrad 0. The new FIFO
    // holds 16 / 8 * 64 = 128 bytes, so the member becomes 128; the edit keeps "0", as the push to
    // the controls depends on a successful status read.
    zam.answers[{REG_CMD_READ_DIRECT, 0, REG_DIRECT_STATUS}] = FAILURE;
    zam.describeTetrad(0, 1, FIFO_FLAG_OUTPUT, 16, 64);
    start();
    EXPECT_THAT(window.messages(), ElementsAre("Error getting status: Tetr = 0x0000"));
    EXPECT_EQ(dialog->m_transferSize, 128u);
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), "0");
}

TEST(TetradListEntry, FormatsTheIdInAFieldOfTwo) {
    struct Case {
        uint32_t typeId;
        const char *entry;
    };
    // 4, 0x40 and 0x42 sit right beside named ids. 0x123 is wider than the field and must be shown
    // whole, and 0x10001 has 1 in its low half, so it would pass for MAIN if the upper bits were
    // dropped before the lookup.
    const Case cases[] = {
        {0, "0x 0 (Nothing)"},          {1, "0x 1 (MAIN)"},        {2, "0x 2 (BASE_DAC)"},
        {3, "0x 3 (PIO_STD)"},          {0x41, "0x41 (BASE_DDS)"}, {4, "0x 4 (Unknown)"},
        {0x40, "0x40 (Unknown)"},       {0x42, "0x42 (Unknown)"},  {0x123, "0x123 (Unknown)"},
        {0x10001, "0x10001 (Unknown)"},
    };
    for (const Case &c : cases) EXPECT_EQ(tetradListEntry(c.typeId), c.entry) << c.typeId;
}

// ---------------------------------------------------------------------------
// FIFO description and status

struct FifoCase {
    const char *name;
    uint32_t flags, width, depth;
    const char *line;
    bool getEnabled, putEnabled;
    // Bytes expected after the tetrad is selected; 0 means that no buffer can be had, which also
    // changes the expected message.
    uint32_t transferSize;
    // Whether the registers 0x105 and 0x104 should be read, which happens just for an internal
    // FIFO with a direction bit.
    bool readsGeometry;
};

// Each case runs as a test of its own with a new fixture, so a size kept from one case cannot
// reach the next.
class FifoDescription : public DialogTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoDescription, DescribesTheLineTheButtonsAndTheSize) {
    const FifoCase &c = GetParam();
    // Tetrad 1 describes an internal FIFO of 32768 bytes first, so "keeps the size" shows.
    zam.describeTetrad(4, 0, c.flags, c.width, c.depth);
    // Tetrad 4 was described anew above, before start-up; selecting tetrad 1 first leaves 32768 as
    // the previous size.
    startOn(1);
    window.setListSelection(IDC_TETRAD_LIST, 4);
    dialog->OnSelchangeTetrad();
    EXPECT_EQ(window.text(IDC_FIFO_LINE), c.line);
    EXPECT_EQ(window.enabled(IDC_GET_DATA), c.getEnabled);
    EXPECT_EQ(window.enabled(IDC_PUT_DATA), c.putEnabled);
    EXPECT_EQ(dialog->m_transferSize, c.transferSize);
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), std::to_string(c.transferSize));
    // The flags are read first because they decide the rest: geometry follows for an internal
    // FIFO, and the status read comes last in either case. The comparison is exact, so an extra or
    // reordered register access fails the test.
    std::vector<std::string> expected = {"ctrl(0x22, 0, 0x902, t 4, r 0x103, v 0x0)"};
    if (c.readsGeometry) {
        expected.push_back("ctrl(0x22, 0, 0x902, t 4, r 0x105, v 0x0)");
        expected.push_back("ctrl(0x22, 0, 0x902, t 4, r 0x104, v 0x0)");
    }
    expected.push_back("ctrl(0x22, 0, 0x900, t 4, r 0x0, v 0x0)");
    EXPECT_THAT(zam.calls, ElementsAreArray(expected));
    // A size of 0 cannot be allocated. That is reported once, and the description line, the
    // buttons and the size are still updated, as the checks above show.
    if (c.transferSize == 0) {
        EXPECT_THAT(window.messages(), ElementsAre("VirtualAlloc() is error!!!"));
    } else {
        EXPECT_THAT(window.messages(), IsEmpty());
    }
    EXPECT_EQ(static_cast<bool>(dialog->state().transferBuffer), c.transferSize != 0);
}

// The size is width / 8 in whole bytes times depth, held in 32 bits. Width 7 gives 0 bytes per
// word and so 0 in total; 0x800 / 8 * 0x1000000 is 0x100000000, which wraps to 0. The shown
// kilobytes divide by 1024 and round down: 1500 shows 1, 1000 shows 0. An external FIFO ignores
// the geometry and takes 65536, and no direction bit means no FIFO, whatever the external bit
// says.
INSTANTIATE_TEST_SUITE_P(
    Flags, FifoDescription,
    ::testing::Values(
        FifoCase{"NoFifoKeepsTheLastSize", 0, 64, 64, "FIFO: none", false, false, 32768, false},
        FifoCase{"ExternalBitAloneIsNone", 0x200, 64, 64, "FIFO: none", false, false, 32768, false},
        FifoCase{"InternalInput", 0x10, 64, 4096, "FIFO: input, internal, size = 32 kBytes", true, false, 32768, true},
        FifoCase{"BothDirectionsCountAsInput", 0x30, 32, 1024, "FIFO: input, internal, size = 4 kBytes", true, false,
                 4096, true},
        FifoCase{"InternalOutput", 0x20, 16, 2048, "FIFO: output, internal, size = 4 kBytes", false, true, 4096, true},
        FifoCase{"ExternalOutputNeedsNoGeometry", 0x220, 64, 64, "FIFO: output, external, size = unknown", false, true,
                 65536, false},
        FifoCase{"ExternalInput", 0x210, 0, 0, "FIFO: input, external, size = unknown", true, false, 65536, false},
        FifoCase{"PartKilobyteRoundsDown", 0x10, 8, 1500, "FIFO: input, internal, size = 1 kBytes", true, false, 1500,
                 true},
        FifoCase{"BelowOneKilobyteShowsZero", 0x10, 8, 1000, "FIFO: input, internal, size = 0 kBytes", true, false,
                 1000, true},
        FifoCase{"NarrowWidthGivesNoBuffer", 0x10, 7, 4096, "FIFO: input, internal, size = 0 kBytes", true, false, 0,
                 true},
        FifoCase{"ProductWrapsAt32Bits", 0x20, 0x800, 0x1000000, "FIFO: output, internal, size = 0 kBytes", false, true,
                 0, true}),
    [](const ::testing::TestParamInfo<FifoCase> &info) { return std::string(info.param.name); });

TEST_F(DialogTest, AFailedFlagReadIsReportedAndDescribesNoFifo) {
    // Both tetrad 1, selected before, and tetrad 2 itself describe an output. "FIFO: none" with
    // "Put data" disabled therefore shows that a failed read counts as flags 0 and not as the
    // flags read last or the real ones.
    zam.answers[{REG_CMD_READ_INDIRECT, 2, REG_INDIRECT_FIFO_FLAGS}] = FAILURE;
    startOn(1);
    window.setListSelection(IDC_TETRAD_LIST, 2);
    dialog->OnSelchangeTetrad();
    EXPECT_THAT(window.messages(), ElementsAre("Error operation: Tetr = 0x0002, Reg = 0x0103"));
    EXPECT_EQ(window.text(IDC_FIFO_LINE), "FIFO: none");
    EXPECT_FALSE(window.enabled(IDC_PUT_DATA));
}

TEST_F(DialogTest, StatusShowsFourDigitsAndSixteenBits) {
    struct Case {
        uint32_t word;
        const char *hex, *bin;
    };
    // Only the low half of the word is shown: 0xFFFF0000 gives all zeros and 0x12345 gives 2345.
    // Leading zeros are kept, so the two readouts stay at 4 and 16 characters.
    const Case cases[] = {{0xA5C3, "A5C3", "1010010111000011"},
                          {0x0001, "0001", "0000000000000001"},
                          {0xFFFF0000, "0000", "0000000000000000"},
                          {0x12345, "2345", "0010001101000101"}};
    startOn(0);
    for (const Case &c : cases) {
        // The word changes behind the dialog's back; the new value can appear only if OnGetStatus
        // reads the register again.
        zam.status[0] = c.word;
        dialog->OnGetStatus();
        EXPECT_EQ(window.text(IDC_STATUS_HEX), c.hex);
        EXPECT_EQ(window.text(IDC_STATUS_BIN), c.bin);
    }
}

TEST_F(DialogTest, AFailedStatusChangesNothing) {
    startOn(1);
    // Set after startOn(1), whose own status read must succeed so that there are earlier readouts
    // to keep. The fault then hits the selection of tetrad 4, the status is not redrawn and the
    // edits are not pushed, so the typed address survives.
    zam.answers[{REG_CMD_READ_DIRECT, 4, REG_DIRECT_STATUS}] = FAILURE;
    window.setText(IDC_ADDRESS, "typed");
    window.setListSelection(IDC_TETRAD_LIST, 4);
    dialog->OnSelchangeTetrad();
    EXPECT_THAT(window.messages(), ElementsAre("Error getting status: Tetr = 0x0004"));
    EXPECT_EQ(window.text(IDC_STATUS_HEX), "0000");
    EXPECT_EQ(window.text(IDC_ADDRESS), "typed");
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), "32768");
}

TEST_F(DialogTest, TetradChangeDiscardsTypedTextButGetStatusKeepsIt) {
    startOn(0);
    window.setText(IDC_ADDRESS, "0123");
    // Selecting a tetrad pushes the members into the edits without first reading the edits back.
    // "0123" never reached the member and is overwritten by the old "0000".
    window.setListSelection(IDC_TETRAD_LIST, 6);
    dialog->OnSelchangeTetrad();
    EXPECT_EQ(window.text(IDC_ADDRESS), "0000");

    window.setText(IDC_ADDRESS, "0123");
    window.setText(IDC_TRANSFER_SIZE, "77");
    zam.calls.clear();
    dialog->OnGetStatus();
    EXPECT_EQ(window.text(IDC_ADDRESS), "0123");
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), "77");
    // The status alone: no FIFO description, no new buffer.
    EXPECT_THAT(zam.calls, ElementsAre("ctrl(0x22, 0, 0x900, t 6, r 0x0, v 0x0)"));
}

// ---------------------------------------------------------------------------
// Data exchange and the number rules

TEST(ParseHex32, ReadsAs32BitStrtolInBase16) {
    struct Case {
        const char *text;
        uint32_t value;
    };
    // Reading stops at the first character that is no hex digit, and text without a digit gives 0;
    // "0xg" still yields the 0 before the x. The result is clamped to the signed 32-bit range
    // before it is taken as unsigned: "80000000" becomes 0x7FFFFFFF, "-80000001" becomes
    // 0x80000000, and "-1" lies in range and becomes 0xFFFFFFFF. A plain strtol with a 64-bit long
    // would not clamp there.
    const Case cases[] = {
        {"103", 0x103},
        {"0x10", 0x10},
        {"10", 0x10},
        {"10g", 0x10},
        {"10 20", 0x10},
        {"", 0},
        {"xyz", 0},
        {"  \t+1f", 0x1F},
        {"0X1a", 0x1A},
        {"0x", 0},
        {"0xg", 0},
        {"-", 0},
        {"-1", 0xFFFFFFFF},
        {" -0x10", 0xFFFFFFF0},
        {"abcd", 0xABCD},
        {"7FFFFFFF", 0x7FFFFFFF},
        {"80000000", 0x7FFFFFFF},
        {"FFFFFFFF", 0x7FFFFFFF},
        {"123456789ABCDEF0", 0x7FFFFFFF},
        {"-80000000", 0x80000000},
        {"-80000001", 0x80000000},
        {"-FFFFFFFFFFFF", 0x80000000},
    };
    for (const Case &c : cases) EXPECT_EQ(parseHex32(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseUnsignedDecimal, AcceptsDigitsWithinThirtyTwoBitsOnly) {
    struct Case {
        const char *text;
        std::optional<uint32_t> value;
    };
    // Stricter than parseHex32: the whole text must be one number, with blanks allowed around it
    // but not inside. A sign, a prefix, trailing letters or an empty text give no value, and so
    // does anything above 4294967295; nothing is clamped or cut off.
    const Case cases[] = {
        {"0", 0u},   {"32768", 32768u},  {"  42 \t", 42u},    {"4294967295", 4294967295u},
        {"007", 7u}, {"4294967296", {}}, {"99999999999", {}}, {"-1", {}},
        {"+1", {}},  {"12a", {}},        {"0x10", {}},        {"", {}},
        {"   ", {}}, {"1 2", {}},        {"1.5", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(parseUnsignedDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(DialogTest, ReadingBackStopsAtTheTransferSize) {
    start();
    window.setText(IDC_ADDRESS, "12");
    window.setText(IDC_FILE_NAME, "other.bin");
    window.setText(IDC_TRANSFER_SIZE, "12k");
    // With true the controls are read into the members in order. The address and file name have
    // already been stored when "12k" is refused, so both changes stay while m_transferSize keeps
    // 65536. The refusal is recorded for the control at fault, and OnOK returns false because it
    // runs the same exchange.
    EXPECT_FALSE(dialog->DoDataExchange(true));
    EXPECT_EQ(dialog->m_address, "12");
    EXPECT_EQ(dialog->m_fileName, "other.bin");
    EXPECT_EQ(dialog->m_transferSize, 65536u);
    ASSERT_EQ(window.rejections().size(), 1u);
    EXPECT_EQ(window.rejections()[0].controlId, IDC_TRANSFER_SIZE);
    EXPECT_FALSE(window.rejections()[0].prompt.empty());
    EXPECT_FALSE(dialog->OnOK());

    window.setText(IDC_TRANSFER_SIZE, " 100 ");
    EXPECT_TRUE(dialog->OnOK());
    EXPECT_EQ(dialog->m_transferSize, 100u);
}

// ---------------------------------------------------------------------------
// Read, write and test

TEST_F(DialogTest, ReadShowsTheLowSixteenBits) {
    startOn(1);
    // The register holds more than 16 bits: 0x1ABCD is shown as ABCD, with the leading 1 dropped.
    zam.indirect[{1, 0x210}] = 0x1ABCD;
    window.setText(IDC_ADDRESS, "0x210");
    dialog->OnRead();
    EXPECT_EQ(window.text(IDC_VALUE), "ABCD");
    EXPECT_THAT(zam.calls, ElementsAre("ctrl(0x22, 0, 0x902, t 1, r 0x210, v 0x0)"));
    EXPECT_THAT(window.messages(), IsEmpty());
}

TEST_F(DialogTest, AFailedReadIsReportedAndShowsADefinedValue) {
    startOn(6);
    zam.answers[{REG_CMD_READ_INDIRECT, 6, 0x2F0}] = FAILURE;
    window.setText(IDC_ADDRESS, "2F0");
    // An old value in the edit shows that a failed read replaces it with 0000; otherwise 1234
    // could be taken for what the register returned.
    window.setText(IDC_VALUE, "1234");
    dialog->OnRead();
    EXPECT_THAT(window.messages(), ElementsAre("Error reading: Tetr = 0x0006, Reg = 0x02F0"));
    EXPECT_EQ(window.text(IDC_VALUE), "0000");
}

TEST_F(DialogTest, WriteSendsTheParsedWords) {
    struct Case {
        const char *address, *value;
        const char *call;
    };
    // Address and value both go through the parseHex32 rules: an empty value is sent as 0, "10x"
    // as 0x10, and "FFFFFFFF" is clamped to 0x7FFFFFFF, whereas "-1" does send all 32 bits set.
    const Case cases[] = {
        {"103", "", "ctrl(0x22, 0, 0x908, t 1, r 0x103, v 0x0)"},
        {"10x", "5A", "ctrl(0x22, 0, 0x908, t 1, r 0x10, v 0x5A)"},
        {"0x10", "FFFFFFFF", "ctrl(0x22, 0, 0x908, t 1, r 0x10, v 0x7FFFFFFF)"},
        {"10", "-1", "ctrl(0x22, 0, 0x908, t 1, r 0x10, v 0xFFFFFFFF)"},
    };
    startOn(1);
    for (const Case &c : cases) {
        zam.calls.clear();
        window.setText(IDC_ADDRESS, c.address);
        window.setText(IDC_VALUE, c.value);
        dialog->OnWrite();
        EXPECT_THAT(zam.calls, ElementsAre(c.call));
        // A write refreshes nothing: the typed text stays.
        EXPECT_EQ(window.text(IDC_VALUE), c.value);
    }
    EXPECT_THAT(window.messages(), IsEmpty());
}

TEST_F(DialogTest, AFailedWriteIsReported) {
    startOn(2);
    // The key is command, tetrad and register as parsed. The address has five digits and the
    // message prints all of them, so the four digits seen elsewhere are a minimum width.
    zam.answers[{REG_CMD_WRITE_INDIRECT, 2, 0x12345}] = FAILURE;
    window.setText(IDC_ADDRESS, "12345");
    dialog->OnWrite();
    EXPECT_THAT(window.messages(), ElementsAre("Error writing: Tetr = 0x0002, Reg = 0x12345"));
}

// Each message a failed REG command causes carries that command's Status as its reason;
// a message no command caused (a mismatch, the result) carries none.
TEST_F(DialogTest, AFailedRegCommandGivesItsStatusAsTheReason) {
    // One failing command, the action that runs into it, and the messages with reasons expected
    // from it.
    struct Case {
        const char *what;
        std::tuple<uint32_t, uint32_t, uint32_t> command; // the one that fails
        Status status;
        // Brings the dialog up as well as pressing the button, because two of the faults strike
        // during start-up and so must be in place before the dialog exists.
        std::function<void()> press;
        // The message and reason pairs expected in the window. A status without a known name, such
        // as 0xC0001234, is given as its number alone.
        std::vector<MemoryWindow::Reason> reasons;
    };
    auto startOnly = [this] { start(); };
    // Wraps a press so that start-up and the choice of tetrad come first. The inner lambda copies
    // tetrad and press, since it runs from the loop below, long after this call's parameters are
    // gone.
    auto on = [this](int tetrad, std::function<void()> press) {
        return [this, tetrad, press] {
            startOn(tetrad);
            press();
        };
    };
    const Case cases[] = {
        {"type scan",
         {REG_CMD_READ_INDIRECT, 3, REG_INDIRECT_TYPE_ID},
         STATUS_NO_SUCH_TETRAD,
         startOnly,
         {{"Error operation: Tetr = 0x0003, Reg = 0x0100", "status 0xC0000440 STATUS_NO_SUCH_TETRAD"}}},
        {"status at start-up",
         {REG_CMD_READ_DIRECT, 0, REG_DIRECT_STATUS},
         STATUS_INVALID_HANDLE,
         startOnly,
         {{"Error getting status: Tetr = 0x0000", "status 0xC0000008 STATUS_INVALID_HANDLE"}}},
        {"FIFO flags",
         {REG_CMD_READ_INDIRECT, 2, REG_INDIRECT_FIFO_FLAGS},
         STATUS_REGISTER_FAULT,
         on(1,
            [this] {
                // The case starts on tetrad 1, whose flags read normally; the failing read for
                // tetrad 2 happens inside this selection, after the records were emptied.
                window.setListSelection(IDC_TETRAD_LIST, 2);
                dialog->OnSelchangeTetrad();
            }),
         {{"Error operation: Tetr = 0x0002, Reg = 0x0103", "status 0xC0000442 STATUS_REGISTER_FAULT"}}},
        {"Read",
         {REG_CMD_READ_INDIRECT, 6, 0x2F0},
         STATUS_NO_SUCH_REGISTER,
         on(6,
            [this] {
                window.setText(IDC_ADDRESS, "2F0");
                dialog->OnRead();
            }),
         {{"Error reading: Tetr = 0x0006, Reg = 0x02F0", "status 0xC0000441 STATUS_NO_SUCH_REGISTER"}}},
        {"Write",
         {REG_CMD_WRITE_INDIRECT, 2, 0x103},
         STATUS_REGISTER_READ_ONLY,
         on(2,
            [this] {
                window.setText(IDC_ADDRESS, "103");
                dialog->OnWrite();
            }),
         {{"Error writing: Tetr = 0x0002, Reg = 0x0103", "status 0xC0000447 STATUS_REGISTER_READ_ONLY"}}},
        {"Test's write",
         {REG_CMD_WRITE_INDIRECT, 1, 0x230},
         STATUS_ACCESS_DENIED,
         on(1,
            [this] {
                // The register already holds the value to be written, so the read-backs agree
                // although the write fails, and the write's failure is the one thing the run has
                // to report.
                zam.indirect[{1, 0x230}] = 0x5;
                window.setText(IDC_ADDRESS, "230");
                window.setText(IDC_VALUE, "5");
                dialog->OnTest();
            }),
         {{"Error writing: Tetr = 0x0001, Reg = 0x0230", "status 0xC000010A STATUS_ACCESS_DENIED"}}},
        {"Put data",
         {REG_CMD_WRITE_DIRECT_BLOCK, 1, 1},
         STATUS_FIFO_OVERFLOW,
         on(1, [this] { dialog->OnPutData(); }),
         {{"Error writing data into FIFO: Tetr = 0x0001", "status 0xC0000443 STATUS_FIFO_OVERFLOW"}}},
        {"Get data",
         {REG_CMD_READ_DIRECT_BLOCK, 3, 1},
         0xC0001234,
         on(3, [this] { dialog->OnGetData(); }),
         {{"Error reading data from FIFO: Tetr = 0x0003", "status 0xC0001234"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The old dialog goes first, while the shell and window it works on are intact. The two
        // are then reset in place, which also drops the previous case's fault, and the board must
        // be described again because a new FakeZam knows none of it.
        dialog.reset();
        zam = FakeZam();
        describeBoard(zam);
        window = MemoryWindow();
        zam.answers[c.command] = c.status;
        c.press();
        // Fatal on purpose: the loop below indexes reasons() by the expected count.
        ASSERT_EQ(window.reasons().size(), c.reasons.size());
        for (size_t i = 0; i < c.reasons.size(); ++i) {
            EXPECT_EQ(window.reasons()[i].message, c.reasons[i].message);
            EXPECT_EQ(window.reasons()[i].reason, c.reasons[i].reason);
        }
    }
}

TEST_F(DialogTest, ATestsFailedReadBackGivesItsStatusButAMismatchNone) {
    startOn(1);
    zam.answers[{REG_CMD_READ_INDIRECT, 1, 0x230}] = STATUS_REGISTER_FAULT;
    window.setText(IDC_ADDRESS, "230");
    // Traced through: the first read-back fails and the record still holds the written 8, so it
    // matches. Read-backs 2 to 500 succeed and return 7, which makes 499 mismatches. Those are
    // reported without a reason, so one reason remains in all.
    window.setText(IDC_VALUE, "8"); // the record keeps 8 after the failed read: no mismatch
    int passes = 0;
    zam.onCtrl = [&](uint32_t command) {
        // From the second read-back on, the reads succeed and find 7.
        if (command != REG_CMD_READ_INDIRECT) return;
        // The hook runs before the shell looks up its answer, so clearing the fault in the second
        // pass already lets that read succeed. The write is not counted, thanks to the return
        // above.
        if (++passes == 2) zam.answers.clear();
        zam.indirect[{1, 0x230}] = 0x7;
    };
    dialog->OnTest();
    ASSERT_EQ(window.reasons().size(), 1u);
    EXPECT_EQ(window.reasons()[0].message, "Error reading: Tetr = 0x0001, Reg = 0x0230");
    EXPECT_EQ(window.reasons()[0].reason, "status 0xC0000442 STATUS_REGISTER_FAULT");
    EXPECT_EQ(window.messages().back(), "Testing result: Error counter = 499");
}

TEST_F(DialogTest, DriverFieldStatusCountsAsSuccess) {
    startOn(1);
    // This status also stands for success, so the dialog must accept it without a message instead
    // of comparing with a single success value.
    zam.answers[{REG_CMD_WRITE_INDIRECT, 1, 0x200}] = STATUS_SUCCESS_DRIVER;
    window.setText(IDC_ADDRESS, "200");
    dialog->OnWrite();
    EXPECT_THAT(window.messages(), IsEmpty());
}

// One value for the "Test" button and the outcome of the run.
struct SoakCase {
    const char *name;
    const char *value;
    bool writeFails;
    // Expected mismatches among the 500 read-backs; a failed write adds a message but does not add
    // to this count.
    int errors;
    const char *firstMessage; // or null
};

// The soak cases, each with its own fixture and therefore its own list of pauses.
class SoakTest : public DialogTest, public ::testing::WithParamInterface<SoakCase> {};

TEST_P(SoakTest, WritesOnceReadsBackFiveHundredTimesAndCountsMismatches) {
    const SoakCase &c = GetParam();
    startOn(1);
    if (c.writeFails) zam.answers[{REG_CMD_WRITE_INDIRECT, 1, 0x220}] = FAILURE;
    std::vector<std::string> captions;
    // The caption changes back before OnTest returns, so it has to be sampled during the run; the
    // hook does so at each register command.
    zam.onCtrl = [&](uint32_t) { captions.push_back(window.text(IDC_TEST)); };
    window.setText(IDC_ADDRESS, "220");
    window.setText(IDC_VALUE, c.value);
    // A register at 0 is what a failed write leaves to be read back, which turns all 500
    // comparisons with ABCD into mismatches.
    zam.indirect[{1, 0x220}] = 0;
    dialog->OnTest();

    std::vector<std::string> ctrl = zam.ctrlCalls();
    // One write and 500 read-backs. The count is checked fatally because ctrl[0] is used next.
    ASSERT_EQ(ctrl.size(), 501u);
    // The first 34 characters run up to the comma after the register and leave out the value,
    // which differs from case to case.
    EXPECT_EQ(ctrl[0].substr(0, 34), "ctrl(0x22, 0, 0x908, t 1, r 0x220,");
    for (size_t i = 1; i < ctrl.size(); ++i) EXPECT_EQ(ctrl[i].substr(0, 34), "ctrl(0x22, 0, 0x902, t 1, r 0x220,");
    // One recorded pause of 10 for each read-back.
    EXPECT_EQ(pauses, std::vector<unsigned>(500, 10));
    for (const std::string &caption : captions) EXPECT_EQ(caption, "Testing...");
    EXPECT_EQ(window.text(IDC_TEST), "Test");

    // A message for each mismatch, one for a failed write, and the closing result. The failed
    // write case gives 500 + 1 + 1 = 502, the held value just 1.
    const size_t expectedMessages = static_cast<size_t>(c.errors) + (c.writeFails ? 1 : 0) + 1;
    ASSERT_EQ(window.messages().size(), expectedMessages);
    if (c.firstMessage) {
        EXPECT_EQ(window.messages().front(), c.firstMessage);
    }
    EXPECT_EQ(window.messages().back(), "Testing result: Error counter = " + std::to_string(c.errors));
    EXPECT_EQ(dialog->TestErrorCount(), c.errors);
}

// The written value is compared with all its 32 bits but the read value has 16. So 0x10000 is read
// as 0x0000 and -1 as 0xFFFF, and any value above 0xFFFF must mismatch in all 500 passes.
INSTANTIATE_TEST_SUITE_P(Values, SoakTest,
                         ::testing::Values(SoakCase{"HeldValue", "ABCD", false, 0, nullptr},
                                           SoakCase{"AboveSixteenBits", "10000", false, 500,
                                                    "Error testing: write value = 0x10000, read value = 0x0000"},
                                           SoakCase{"MinusOne", "-1", false, 500,
                                                    "Error testing: write value = 0xFFFFFFFF, read value = 0xFFFF"},
                                           SoakCase{"FailedWriteStillReadsBack", "ABCD", true, 500,
                                                    "Error writing: Tetr = 0x0001, Reg = 0x0220"}),
                         [](const ::testing::TestParamInfo<SoakCase> &info) { return std::string(info.param.name); });

TEST_F(DialogTest, AFailedReadBackComparesWhatTheRecordHolds) {
    startOn(1);
    window.setText(IDC_ADDRESS, "230");
    window.setText(IDC_VALUE, "77");
    // Every read-back fails without touching the record: it still holds the written value.
    zam.answers[{REG_CMD_READ_INDIRECT, 1, 0x230}] = FAILURE;
    dialog->OnTest();
    EXPECT_EQ(window.messages().size(), 501u);
    EXPECT_EQ(window.messages().front(), "Error reading: Tetr = 0x0001, Reg = 0x0230");
    EXPECT_EQ(window.messages().back(), "Testing result: Error counter = 0");
}

// ---------------------------------------------------------------------------
// Transfers and data files

class TransferTest : public DialogTest {
protected:
    void SetUp() override {
        // This override hides the base version, so the board has to be described by calling it
        // here.
        DialogTest::SetUp();
        // mkdtemp writes the final name over the six X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/bench_dialog_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }
    // A file that cannot be opened gives an empty vector, the same as an empty file. Tests that
    // care about the difference ask for the file's existence separately.
    static std::vector<uint8_t> fileBytes(const std::string &name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Creates the file or replaces its whole content; binary mode keeps the bytes as given.
    static void writeFile(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Sets the two controls a transfer depends on and presses "Put data". The size is text, so it
    // passes through the same parsing as typed input, and LIST_NO_SELECTION as the pattern leaves
    // none chosen.
    void put(int pattern, const std::string &size) {
        window.setListSelection(IDC_PATTERN_LIST, pattern);
        window.setText(IDC_TRANSFER_SIZE, size);
        dialog->OnPutData();
    }
    // Queues the answer before the handler asks for it. A successful choice pushes all members to
    // the edits, so a typed transfer size or address has to be set after this call or it is lost.
    void useFile(const std::string &name) {
        window.answerFileDialog(name);
        dialog->OnSelectFile();
    }

    std::string dir;
};

// A transfer and the bytes it should send at either end; the ends are enough to show the byte
// order, the wrap and the unfilled rest.
struct PatternCase {
    int pattern;
    uint32_t size;
    std::vector<uint8_t> head; // the first bytes
    std::vector<uint8_t> tail; // the last bytes
};

TEST_F(TransferTest, CounterPatternsFillTheBlock) {
    // Counters start at 0 and are stored low byte first; a rest too short for a whole counter
    // stays zero. In the 300-byte case the last byte is 299 mod 256 = 43. The last 32-bit counter
    // of the long case is 69999 = 0x1116F, sent as 6F 11 01 00 and followed by three zero bytes.
    // With no pattern chosen the block is all zeros.
    const PatternCase cases[] = {
        {PATTERN_COUNTER_8, 300, {0, 1, 2}, {41, 42, 43}},
        {PATTERN_COUNTER_16, 5, {0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}},
        {PATTERN_COUNTER_32, 10, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
        {PATTERN_COUNTER_64, 16, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
        // The 16-bit counter wraps after 65536 words; the odd byte at the end stays zero.
        {PATTERN_COUNTER_16, 2 * 65536 + 5, {0, 0, 1, 0}, {0xFF, 0xFF, 0, 0, 1, 0, 0}},
        {PATTERN_COUNTER_32, 4 * 70000 + 3, {0, 0, 0, 0, 1, 0}, {0x6F, 0x11, 0x01, 0x00, 0, 0, 0}},
        {LIST_NO_SELECTION, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0}},
    };
    startOn(1);
    for (const PatternCase &c : cases) {
        put(c.pattern, std::to_string(c.size));
        const std::vector<uint8_t> &sent = zam.lastBlockWritten;
        // Must hold before the comparisons below, which walk sent by the length of the expected
        // ends.
        ASSERT_EQ(sent.size(), c.size) << c.pattern;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), sent.begin())) << c.pattern << " " << c.size;
        // Reverse iterators line both sequences up at their last byte, so the tail needs no
        // offset.
        EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), sent.rbegin())) << c.pattern << " " << c.size;
    }
    EXPECT_THAT(window.messages(), IsEmpty());
}

// The buffer may be kept from one press to the next, but every press starts from zeros:
// what one pattern, file or block left behind never shows in the next transfer.
TEST_F(TransferTest, EachTransferStartsFromAZeroBufferWhateverCameBefore) {
    writeFile(path("short.bin"), {0xAA, 0xBB, 0xCC});
    struct Press {
        int pattern;
        const char *size;
        std::vector<uint8_t> sent;
    };
    // The order matters: an 8-bit counter leaves non-zero bytes nearly everywhere, and the next
    // entry expects zeros where its own pattern writes nothing. The 64-bit counter fits once into
    // 13 bytes and its first value is 0, so the whole block is zero. Going from 13 to 5 and back
    // to 13 also covers a changed size.
    const Press presses[] = {
        {PATTERN_COUNTER_8, "13", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {PATTERN_COUNTER_64, "13", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {PATTERN_COUNTER_8, "13", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {PATTERN_COUNTER_32, "13", {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
        {PATTERN_FROM_FILE, "13", {0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {LIST_NO_SELECTION, "13", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {PATTERN_COUNTER_8, "5", {0, 1, 2, 3, 4}},
        {PATTERN_COUNTER_16, "5", {0, 0, 1, 0, 0}},
        {PATTERN_COUNTER_8, "13", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    startOn(1);
    useFile(path("short.bin"));
    for (const Press &press : presses) {
        put(press.pattern, press.size);
        EXPECT_EQ(zam.lastBlockWritten, press.sent) << press.pattern << " " << press.size;
    }

    // A block that fills only the front of the buffer stores zeros behind it, not the
    // counter the last "Put data" left there.
    zam.blockToRead = {7, 7};
    useFile(path("got.bin"));
    window.setText(IDC_TRANSFER_SIZE, "13");
    dialog->OnGetData();
    EXPECT_THAT(fileBytes(path("got.bin")), ElementsAre(7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(window.messages(), IsEmpty());

    // A change of tetrad gives a zero buffer too.
    put(PATTERN_COUNTER_8, "32768");
    window.setListSelection(IDC_TETRAD_LIST, 1);
    dialog->OnSelchangeTetrad();
    // Taken after the selection, since that may replace the buffer and leave an earlier pointer
    // dangling.
    const auto *kept = static_cast<const uint8_t *>(dialog->state().transferBuffer.data());
    ASSERT_EQ(dialog->state().transferBuffer.size(), 32768u);
    EXPECT_EQ(std::count(kept, kept + 32768, 0), 32768);
}

TEST(CounterPattern, EveryByteFollowsItsCounter) {
    // Whole buffers, not just their ends: the 8- and 16-bit patterns are built by repetition.
    const size_t size = 3 * 131072 + 7;
    // Storage of 64-bit words gives the buffer the alignment of the widest counter; size / 8 + 1
    // words cover the uneven size.
    std::vector<uint64_t> storage(size / 8 + 1);
    auto *bytes = reinterpret_cast<uint8_t *>(storage.data());
    fillCounterPattern(bytes, size, PATTERN_COUNTER_8);
    for (size_t k = 0; k < size; ++k) ASSERT_EQ(bytes[k], k % 256) << k;
    // Without this the last byte would still hold 6 from the 8-bit pattern, and the check for an
    // untouched odd byte would fail.
    std::fill(storage.begin(), storage.end(), 0);
    fillCounterPattern(bytes, size, PATTERN_COUNTER_16);
    for (size_t k = 0; k < size / 2; ++k) ASSERT_EQ(bytes[2 * k] | bytes[2 * k + 1] << 8, k % 65536) << k;
    EXPECT_EQ(bytes[size - 1], 0);
}

TEST_F(TransferTest, PutSendsOneBlockOfTheTransferSizeThroughRegisterOne) {
    startOn(1);
    put(PATTERN_COUNTER_8, "1000");
    // The whole transfer is one block command with the size in bytes; no status or flag read goes
    // with it.
    EXPECT_THAT(zam.calls, ElementsAre("ctrl(0x22, 0, 0x907, t 1, r 0x1, size 1000)"));
}

TEST_F(TransferTest, AFailedBlockWriteIsReported) {
    startOn(1);
    // Register 1 is the data register of the block commands, hence the last part of the key.
    zam.answers[{REG_CMD_WRITE_DIRECT_BLOCK, 1, 1}] = STATUS_FIFO_OVERFLOW;
    put(PATTERN_COUNTER_8, "1000");
    EXPECT_THAT(window.messages(), ElementsAre("Error writing data into FIFO: Tetr = 0x0001"));
}

TEST_F(TransferTest, FromFileSendsTheFileAndZerosBehindIt) {
    writeFile(path("short.bin"), {0xAA, 0xBB, 0xCC});
    // Both transfers read the file afresh from its start: 3 of 8 bytes come from it the first
    // time, and 2 of its 3 bytes the second.
    startOn(1);
    useFile(path("short.bin"));
    put(PATTERN_FROM_FILE, "8");
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0));

    // Of a longer file only the first N bytes are taken.
    put(PATTERN_FROM_FILE, "2");
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(0xAA, 0xBB));
    EXPECT_THAT(window.messages(), IsEmpty());
}

TEST_F(TransferTest, AMissingFileSendsZeros) {
    startOn(1);
    useFile(path("missing.bin"));
    put(PATTERN_FROM_FILE, "4");
    // The failure is reported but does not stop the transfer: a block of the requested size still
    // goes out, filled with zeros.
    EXPECT_THAT(window.messages(), ElementsAre("Open file error"));
    ASSERT_EQ(window.reasons().size(), 1u);
    EXPECT_EQ(window.reasons()[0].reason, path("missing.bin") + ": " + std::strerror(ENOENT));
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(0, 0, 0, 0));
}

TEST_F(TransferTest, AnUnreadableFileIsReportedAndZerosAreSent) {
    startOn(1);
    useFile(dir); // a folder opens but cannot be read
    // Opening succeeds and the read fails with EISDIR, so this reaches a different message from
    // that of a missing file. As there, zeros are sent.
    put(PATTERN_FROM_FILE, "4");
    EXPECT_THAT(window.messages(), ElementsAre("Read file error"));
    ASSERT_EQ(window.reasons().size(), 1u);
    EXPECT_EQ(window.reasons()[0].reason, dir + ": " + std::strerror(EISDIR));
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(0, 0, 0, 0));
}

TEST_F(TransferTest, GetStoresExactlyTheBlock) {
    // The old file is ten times longer than the block, so a leftover tail would show up in the
    // comparison.
    writeFile(path("data.bin"), std::vector<uint8_t>(100, 0x55));
    zam.blockToRead = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    startOn(3);
    useFile(path("data.bin"));
    window.setText(IDC_TRANSFER_SIZE, "10");
    dialog->OnGetData();
    EXPECT_THAT(zam.calls, ElementsAre("ctrl(0x22, 0, 0x901, t 3, r 0x1, size 10)"));
    EXPECT_EQ(fileBytes(path("data.bin")), zam.blockToRead);
    EXPECT_THAT(window.messages(), IsEmpty());
}

TEST_F(TransferTest, AFailedBlockReadWritesNoFile) {
    writeFile(path("kept.bin"), {9, 9});
    startOn(3);
    // Set after startOn and hit by both presses. One name exists and the other does not: the first
    // must keep its content, and the second must not appear at all.
    zam.answers[{REG_CMD_READ_DIRECT_BLOCK, 3, 1}] = STATUS_FIFO_UNDERFLOW;
    useFile(path("kept.bin"));
    dialog->OnGetData();
    useFile(path("new.bin"));
    dialog->OnGetData();
    EXPECT_THAT(window.messages(), ElementsAre("Error reading data from FIFO: Tetr = 0x0003",
                                               "Error reading data from FIFO: Tetr = 0x0003"));
    EXPECT_THAT(fileBytes(path("kept.bin")), ElementsAre(9, 9));
    EXPECT_FALSE(std::filesystem::exists(path("new.bin")));
}

// The folder holds the data file and nothing else after any "Get data", good or bad.
std::vector<std::string> folderEntries(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be had is found out before the block is read: the FIFO keeps its data.
TEST_F(TransferTest, AFileThatCannotBeCreatedIsReportedAndTheFifoIsNotRead) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {path("no/such/folder.bin"),
         path("no/such/folder.bin") + ": cannot create a file beside it: " + std::strerror(ENOENT)},
        {dir, dir + ": cannot be opened for writing: " + std::strerror(EISDIR)},
        {"", "The data file has no name"},
    };
    startOn(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window.clearMessages();
        zam.calls.clear();
        // Typed straight into the edit, since the file dialog is not what is tested and one of the
        // names is empty.
        window.setText(IDC_FILE_NAME, c.name);
        dialog->OnGetData();
        EXPECT_THAT(window.messages(), ElementsAre("Create file error"));
        ASSERT_EQ(window.reasons().size(), 1u);
        EXPECT_EQ(window.reasons()[0].reason, c.reason);
        // Reading a FIFO consumes its data. An empty call list shows that the name was refused
        // before the block was requested.
        EXPECT_THAT(zam.calls, IsEmpty());
    }
    EXPECT_THAT(folderEntries(dir), IsEmpty());
}

TEST_F(TransferTest, ASymbolicLinkIsNeverWrittenThrough) {
    writeFile(path("private.bin"), {1, 2, 3});
    ASSERT_EQ(::chmod(path("private.bin").c_str(), 0600), 0);
    // One link leads to an existing file and the other to a name that does not exist. Writing
    // through the first would change private.bin, and through the second would create nowhere.bin;
    // both are checked at the end.
    const std::string links[] = {path("tst_data.bin"), path("dangling.bin")};
    ASSERT_EQ(::symlink(path("private.bin").c_str(), links[0].c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere.bin").c_str(), links[1].c_str()), 0);
    zam.blockToRead = {9, 9, 9, 9};
    startOn(3);
    for (const std::string &link : links) {
        SCOPED_TRACE(link);
        window.clearMessages();
        zam.calls.clear();
        useFile(link);
        window.setText(IDC_TRANSFER_SIZE, "4");
        dialog->OnGetData();
        EXPECT_THAT(window.messages(), ElementsAre("Create file error"));
        ASSERT_EQ(window.reasons().size(), 1u);
        EXPECT_EQ(window.reasons()[0].reason, link + ": is a symbolic link; a data file is never written through one");
        EXPECT_THAT(zam.calls, IsEmpty());
        // The link itself must survive too; replacing it with a regular file would also leave the
        // target unchanged.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    EXPECT_THAT(fileBytes(path("private.bin")), ElementsAre(1, 2, 3));
    EXPECT_FALSE(std::filesystem::exists(path("nowhere.bin")));
}

TEST_F(TransferTest, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    writeFile(path("data.bin"), {5, 5, 5});
    zam.blockToRead = std::vector<uint8_t>(100, 7);
    startOn(3);
    useFile(path("data.bin"));
    window.setText(IDC_TRANSFER_SIZE, "100");
    {
        // A file size limit of 10 bytes makes the write stop part-way.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit limited = before;
        // Lowering the soft limit alone lets the process raise it again without privileges.
        limited.rlim_cur = 10;
        // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
        // the write fails with EFBIG instead, and that is the reason expected below. Limit and
        // signal handling hold for the whole process, so both are put back right after the one
        // press.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        dialog->OnGetData();
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
    }
    EXPECT_THAT(window.messages(), ElementsAre("Write file error"));
    ASSERT_EQ(window.reasons().size(), 1u);
    EXPECT_EQ(window.reasons()[0].reason, path("data.bin") + ": cannot be written: " + std::strerror(EFBIG));
    // The old three bytes are complete and no other name is in the folder, so the new content is
    // not written over the old file before it is whole.
    EXPECT_THAT(fileBytes(path("data.bin")), ElementsAre(5, 5, 5));
    EXPECT_THAT(folderEntries(dir), ElementsAre("data.bin"));

    // A failed block read, too, leaves nothing behind.
    window.clearMessages();
    zam.answers[{REG_CMD_READ_DIRECT_BLOCK, 3, 1}] = STATUS_FIFO_UNDERFLOW;
    dialog->OnGetData();
    EXPECT_THAT(window.messages(), ElementsAre("Error reading data from FIFO: Tetr = 0x0003"));
    EXPECT_THAT(folderEntries(dir), ElementsAre("data.bin"));
}

TEST_F(TransferTest, AReplacedFileKeepsItsPermissionsAndANewOneGetsAFreshFilesMode) {
    writeFile(path("private.bin"), {5});
    ASSERT_EQ(::chmod(path("private.bin").c_str(), 0600), 0);
    zam.blockToRead = {1, 2};
    startOn(3);
    // Fixes the mode of a new file independently of the caller's setting: 0666 without 022 is
    // 0644. The mask belongs to the process and is restored after the loop.
    const mode_t previousMask = ::umask(022);
    for (const char *name : {"private.bin", "new.bin"}) {
        useFile(path(name));
        window.setText(IDC_TRANSFER_SIZE, "2");
        dialog->OnGetData();
        EXPECT_THAT(fileBytes(path(name)), ElementsAre(1, 2)) << name;
    }
    ::umask(previousMask);
    EXPECT_THAT(window.messages(), IsEmpty());
    struct stat info {};
    ASSERT_EQ(::stat(path("private.bin").c_str(), &info), 0);
    // The mask 07777 strips the file type from st_mode and leaves the permission bits with the
    // set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path("new.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_THAT(folderEntries(dir), ElementsAre("new.bin", "private.bin"));
}

// Nothing changes owner: another user's file that the caller may write is written in place,
// as an open for writing would, and keeps its owner, mode and inode.
TEST_F(TransferTest, AnotherUsersWritableFileIsWrittenInPlaceKeepingOwnerAndMode) {
    // Only a privileged process may give a file away with chown, so the test is skipped for
    // ordinary users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    constexpr uid_t NOBODY = 65534;
    writeFile(path("theirs.bin"), {5, 5, 5, 5});
    ASSERT_EQ(::chmod(path("theirs.bin").c_str(), 0646), 0);
    ASSERT_EQ(::chown(path("theirs.bin").c_str(), NOBODY, NOBODY), 0);
    // Kept for its inode number. A file replaced by renaming a new one over it would have another
    // inode even if owner and mode were copied.
    struct stat before {};
    ASSERT_EQ(::stat(path("theirs.bin").c_str(), &before), 0);
    zam.blockToRead = {1, 2};
    startOn(3);
    useFile(path("theirs.bin"));
    window.setText(IDC_TRANSFER_SIZE, "2");
    dialog->OnGetData();
    EXPECT_THAT(window.messages(), IsEmpty());
    // The file held four bytes, so writing in place must also cut it down to the length of the
    // block.
    EXPECT_THAT(fileBytes(path("theirs.bin")), ElementsAre(1, 2));
    struct stat info {};
    ASSERT_EQ(::stat(path("theirs.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, NOBODY);
    EXPECT_EQ(info.st_gid, NOBODY);
    EXPECT_EQ(info.st_mode & 07777, 0646u);
    EXPECT_EQ(info.st_ino, before.st_ino);
    EXPECT_THAT(folderEntries(dir), ElementsAre("theirs.bin"));
}

// A read-only file of the caller's own is refused as an open for writing would refuse it,
// before the block is read. Root may write any file, so as root the caller becomes nobody.
TEST_F(TransferTest, AFileTheCallerMayNotWriteIsRefusedAndTheFifoIsNotRead) {
    constexpr uid_t NOBODY = 65534;
    const std::string name = path("readonly.bin");
    writeFile(name, {5, 5, 5});
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    const bool asRoot = ::geteuid() == 0;
    // mkdtemp creates the folder for its owner alone. It and the file are handed to NOBODY so
    // that, after the change of user, the folder can be entered and written and the file is the
    // caller's own; what remains in the way is the file's mode 0444.
    if (asRoot) {
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chown(name.c_str(), NOBODY, NOBODY), 0);
    }
    zam.blockToRead = {1, 2, 3};
    startOn(3);
    useFile(name);
    window.setText(IDC_TRANSFER_SIZE, "3");
    zam.calls.clear();
    // The change of user cannot be undone within a process, so the press happens in a child. The
    // child works on copies of the dialog, window and shell, and the parent sees none of their
    // changes; the checks are therefore made in the child and returned as its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups are given up before the user id, because without root the process may no longer
        // change them. Setting the real, effective and saved ids leaves no way back. Exit code 100
        // means that the change itself failed. The child leaves through _exit, so it runs none of
        // the parent's exit handlers and flushes none of its buffered output.
        if (asRoot && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                       ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
            ::_exit(100);
        dialog->OnGetData();
        if (window.messages() != std::vector<std::string>{"Create file error"}) ::_exit(1);
        if (window.reasons().size() != 1 ||
            window.reasons()[0].reason != name + ": cannot be opened for writing: " + std::strerror(EACCES))
            ::_exit(2);
        ::_exit(zam.calls.empty() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the one message, 2: not its reason, 3: the FIFO was read";
    EXPECT_THAT(fileBytes(name), ElementsAre(5, 5, 5));
    EXPECT_THAT(folderEntries(dir), ElementsAre("readonly.bin"));
}

TEST_F(TransferTest, AFullDeviceIsAWriteError) {
    // Writes to /dev/full fail for lack of space, although opening it for writing works. The
    // failure thus comes after the block has been read, which makes it a write error and not a
    // create error.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    startOn(3);
    useFile("/dev/full");
    dialog->OnGetData();
    EXPECT_THAT(window.messages(), ElementsAre("Write file error"));
}

TEST_F(TransferTest, AnAllocationFailureStopsTheTransfer) {
    writeFile(path("kept.bin"), {9, 9});
    startOn(3);
    useFile(path("kept.bin"));
    // A transfer of 0 bytes gets no buffer. Both directions stop there: one message each, no block
    // command, and the data file as it was.
    window.setText(IDC_TRANSFER_SIZE, "0");
    dialog->OnGetData();
    put(PATTERN_COUNTER_8, "0");
    EXPECT_THAT(window.messages(), ElementsAre("VirtualAlloc() is error!!!", "VirtualAlloc() is error!!!"));
    EXPECT_THAT(zam.calls, IsEmpty());
    EXPECT_THAT(fileBytes(path("kept.bin")), ElementsAre(9, 9));
}

TEST_F(TransferTest, ADataFilePathAbove259CharactersIsRefused) {
    startOn(1);
    // Repeated slashes make paths of any length to a file that exists.
    writeFile(path("f.bin"), {1, 2, 3});
    // Fills the gap between folder and name with slashes, which the system treats as one. The
    // length must exceed dir plus "f.bin" by at least one, or the separator is missing or the
    // subtraction wraps; here dir has 29 characters, so 259 leaves 225 slashes.
    auto pathOfLength = [&](size_t length) {
        std::string p = dir;
        p.append(length - dir.size() - std::string("f.bin").size(), '/');
        return p + "f.bin";
    };
    const std::string longest = pathOfLength(259), tooLong = pathOfLength(260);

    useFile(tooLong);
    EXPECT_THAT(window.messages(), ElementsAre("The data file path is longer than 259 characters"));
    // A refused choice leaves the previous name, here the default one, in place.
    EXPECT_EQ(dialog->m_fileName, "tst_data.bin");

    useFile(longest);
    put(PATTERN_FROM_FILE, "3");
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(1, 2, 3));

    // A longer path typed into the edit is refused when the file would be opened.
    window.clearMessages();
    window.setText(IDC_FILE_NAME, tooLong);
    put(PATTERN_FROM_FILE, "3");
    EXPECT_THAT(window.messages(), ElementsAre("The data file path is longer than 259 characters"));
    // As with a missing file, the transfer goes on with zeros.
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(0, 0, 0));

    window.clearMessages();
    zam.blockToRead = {7, 7, 7};
    window.setListSelection(IDC_TETRAD_LIST, 3);
    window.setText(IDC_FILE_NAME, tooLong);
    window.setText(IDC_TRANSFER_SIZE, "3");
    dialog->OnGetData();
    EXPECT_THAT(window.messages(), ElementsAre("The data file path is longer than 259 characters"));
    // The long path leads to f.bin as well, so bytes 7, 7, 7 here would mean that the refused path
    // had been written to.
    EXPECT_THAT(fileBytes(path("f.bin")), ElementsAre(1, 2, 3));
}

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(PathCharacterCount, CountsCodePointsAndEachStrayByteAsOne) {
    struct Case {
        std::string path;
        size_t characters;
        bool accepted; // at most MAX_DATA_FILE_PATH characters
    };
    // A well-formed UTF-8 sequence counts as one character whatever its length, so 259 four-byte
    // characters pass at 1036 bytes. A malformed sequence falls apart into its bytes: the overlong
    // form counts 2, the surrogate 3, and E2 82 followed by z counts 3.
    const Case cases[] = {
        {repeated("a", 259), 259, true},
        {repeated("a", 260), 260, false},
        {repeated("\u0436", 150), 150, true}, // Cyrillic, 2 bytes each
        {repeated("\u0436", 259), 259, true},
        {repeated("\u0436", 260), 260, false},
        {repeated("\u20AC", 259), 259, true},     // 3 bytes each
        {repeated("\U0001F600", 259), 259, true}, // 4 bytes each
        {repeated("\U0001F600", 260), 260, false},
        // Bytes outside any well-formed sequence: one character each.
        {repeated("\xFF", 259), 259, true},
        {repeated("\xFF", 260), 260, false},
        {"\xC0\x80", 2, true},         // an overlong NUL
        {"\xED\xA0\x80", 3, true},     // a surrogate
        {"\xF4\x90\x80\x80", 4, true}, // above U+10FFFF
        {"a\xD0", 2, true},            // a sequence cut short at the end
        {"\xE2\x82z", 3, true},        // ... and in the middle
        {"", 0, true},
    };
    for (const Case &c : cases) {
        // The message gives the length in bytes, as some of these paths are not valid text and
        // would not print well.
        EXPECT_EQ(pathCharacterCount(c.path), c.characters) << c.path.size() << " bytes";
        EXPECT_EQ(pathCharacterCount(c.path) <= MAX_DATA_FILE_PATH, c.accepted) << c.path.size() << " bytes";
    }
}

TEST_F(TransferTest, ACyrillicDataFilePathCountsItsLettersNotItsBytes) {
    // 150 letters in two folders (a name holds at most 255 bytes): 300 bytes, 150 characters.
    const std::string folder = path(repeated("\u0436", 100));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string name = folder + "/" + repeated("\u0444", 50);
    // Makes sure that the path really is too long when counted in bytes; otherwise the test would
    // pass under either way of counting.
    ASSERT_GT(name.size(), MAX_DATA_FILE_PATH);
    writeFile(name, {4, 5, 6});
    startOn(1);
    useFile(name);
    EXPECT_EQ(dialog->m_fileName, name);
    put(PATTERN_FROM_FILE, "3");
    EXPECT_THAT(zam.lastBlockWritten, ElementsAre(4, 5, 6));
    EXPECT_THAT(window.messages(), IsEmpty());
}

TEST_F(TransferTest, SelectFileAsksForABinaryFileBesideTheProgram) {
    start();
    // Names a program in the test's own folder, which exists and can be written, so the folder
    // offered by the dialog is known in advance.
    dialog->SetProgramPath(path("pel_bench"));
    window.setText(IDC_ADDRESS, "typed");
    useFile(path("chosen.bin"));
    ASSERT_TRUE(window.lastFileDialog());
    const FileDialogRequest &request = *window.lastFileDialog();
    EXPECT_EQ(request.filter, "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||");
    EXPECT_EQ(request.defaultExtension, ".bin");
    EXPECT_EQ(request.title, "Select data file");
    EXPECT_EQ(request.initialFolder, folderOf(path("pel_bench")));
    EXPECT_EQ(request.flags, 0xEu);
    EXPECT_EQ(dialog->m_fileName, path("chosen.bin"));
    EXPECT_EQ(window.text(IDC_FILE_NAME), path("chosen.bin"));
    EXPECT_EQ(window.text(IDC_ADDRESS), "0000"); // every field is pushed

    // A program path without a slash has no folder part, so the request leaves the starting folder
    // empty.
    dialog->SetProgramPath("pel_bench");
    // No name is the answer of a dialog closed without a choice; the file name from before must
    // then stay.
    window.answerFileDialog(std::nullopt);
    dialog->OnSelectFile();
    EXPECT_EQ(window.lastFileDialog()->initialFolder, "");
    EXPECT_EQ(dialog->m_fileName, path("chosen.bin"));
}

// Installed, the program's folder is not the user's to write: "Get data" must not default there.
TEST_F(TransferTest, TheFileDialogStartsInTheCurrentFolderWhereTheProgramsCannotBeWritten) {
    start();
    char current[4096];
    ASSERT_NE(::getcwd(current, sizeof current), nullptr);
    // Folder names carry a trailing slash in these comparisons, whereas getcwd returns none.
    const std::string here = std::string(current) + "/";
    const std::string locked = path("locked/");
    // Mode 0555 allows the folder to be entered and listed but not written, like the folder of an
    // installed program.
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    struct Case {
        std::string program;
        std::string folder;
    };
    std::vector<Case> cases = {
        {path("pel_bench"), folderOf(path("pel_bench"))}, // writable: kept, as in the build tree
        {path("gone/pel_bench"), here},                   // no such folder
    };
    // Permission bits bind everyone but root.
    if (::geteuid() != 0) cases.push_back({locked + "pel_bench", here});
    for (const Case &c : cases) {
        dialog->SetProgramPath(c.program);
        // The answer is empty because just the request matters here: the starting folder is
        // recorded before any choice is made.
        window.answerFileDialog(std::nullopt);
        dialog->OnSelectFile();
        EXPECT_EQ(window.lastFileDialog()->initialFolder, c.folder) << c.program;
    }
    ::rmdir(locked.c_str());
}

TEST_F(TransferTest, TheFileDialogStartsInTheRunningProgramsFolder) {
    start();
    useFile("x.bin");
    // SetProgramPath is not called, so the dialog has to find the program by itself; on Linux this
    // link names the running executable. The part up to and including the last slash is the
    // folder, which must be writable for the dialog to offer it.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(window.lastFileDialog()->initialFolder, self.substr(0, self.rfind('/') + 1));
}

} // namespace
} // namespace bench::testing
