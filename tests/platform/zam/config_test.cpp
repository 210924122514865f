// zam.ini through ZAM_init: the boards it describes, and what a broken file gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "board_config.h"
#include "reg_commands.h"
#include "zam.h"
#include "zam_config.h"
#include "zam_test_support.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tests write their file into folder_ and then pass ZAM_init a bare name such as "zam.ini", which
// is looked up in the current folder. TearDown runs before folder_ is destroyed, so ZAM_cleanup
// always comes while the scratch files still exist.
class ConfigTest : public ::testing::Test {
protected:
    // Runs after failed initialisations too, since many tests here expect ZAM_init to be refused.
    // The status of the cleanup therefore says nothing about the test and is dropped.
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // tear-down only

    // Opens the board and captures one of its services, giving 0 when either step fails, so a
    // caller needs just one check. The board handle is not handed back, so nothing can close it
    // before ZAM_cleanup in TearDown. The mode is a local variable because ZAM_capture takes its
    // address.
    ZAM_Handle capture(uint32_t boardId, const char *service) {
        ZAM_Handle board = ZAM_open(boardId, 1, 0);
        uint32_t mode = ZAM_MODE_FULL;
        return board ? ZAM_capture(board, 0, &mode, service, 10000) : 0;
    }

    // Uses EXPECT because a function that returns a value cannot hold an ASSERT. If the read
    // fails, the value may still be the 0 set here, so a comparison with 0 could pass, but the
    // failed status has already marked the test as failed.
    uint32_t readIndirect(ZAM_Handle service, uint32_t tetrad, uint32_t reg) {
        RegValueRecord r{tetrad, reg, 0};
        EXPECT_EQ(ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r), STATUS_SUCCESS) << tetrad << " " << reg;
        return r.value;
    }

    zamtest::ScratchFolder folder_;
};

// Mixes key spellings (DevID, revid), indentation and inline comments on purpose, as all of these
// must be accepted. Tetrad 1 is an output FIFO looped back to tetrad 2, an input FIFO of the same
// width and depth. Tetrad 3 is external and gives neither width nor depth, so its width shows the
// default. The numbers 5 and 9 are what the API later uses as board ids.
constexpr char TWO_BOARDS[] = R"(; two boards, the second without drivers
[board.bench]
name = Bench board   ; inline comment
DevID = 0x1234
revid = 7
pid = 4000000000
bus = -1
dev = 12
number = 5
drivers = larvon

[board.bench.tetrad.0]
type = 1
[board.bench.tetrad.1]
type = 0x02
    fifo = output
    width = 32
depth = 256
loopback = 2
[board.bench.tetrad.2]
type = 0x41
fifo = input
width = 32
depth = 256
fail = 0x210, 0x211
stuck_low = 0x212:0
[board.bench.tetrad.3]
type = 0x5A
fifo = input
location = external

[board.quiet]
name = Quiet board
number = 9
)";

TEST_F(ConfigTest, BoardsComeFromTheFileWithTheirIdentityAndTetrads) {
    folder_.write("zam.ini", TWO_BOARDS);
    uint32_t count = 0;
    ASSERT_EQ(ZAM_init("zam.ini", &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    uint32_t ids[2] = {};
    ASSERT_EQ(ZAM_lidList(ids, 2, &count), STATUS_SUCCESS);
    EXPECT_EQ(ids[0], 5u);
    EXPECT_EQ(ids[1], 9u);

    ZAM_BoardInfo info{};
    info.size = ZAM_BOARD_INFO_SIZE;
    ASSERT_EQ(ZAM_getInfo(5, &info), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Bench board");
    // The identity holds DevID in the upper 16 bits and revid in the lower ones: 0x1234 and 7 give
    // 0x12340007.
    EXPECT_EQ(info.identity, 0x12340007u);
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so this fails if the pid is
    // ever parsed or kept as a signed int.
    EXPECT_EQ(info.pid, 4000000000u);
    // The reserved field carries the board's number, 5 in the file.
    EXPECT_EQ(info.reserved, 5u);
    EXPECT_EQ(info.bus, -1);
    EXPECT_EQ(info.dev, 12);

    ZAM_Handle s = capture(5, "REG0");
    ASSERT_NE(s, 0u);
    EXPECT_EQ(readIndirect(s, 2, REG_INDIRECT_TYPE_ID), 0x41u);
    EXPECT_EQ(readIndirect(s, 1, REG_INDIRECT_FIFO_DEPTH), 256u);
    EXPECT_EQ(readIndirect(s, 3, REG_INDIRECT_FIFO_FLAGS), FIFO_FLAG_INPUT | FIFO_FLAG_EXTERNAL);
    EXPECT_EQ(readIndirect(s, 3, REG_INDIRECT_FIFO_WIDTH), 32u) << "an external FIFO is 32 bits wide unless told";
    // 0x211 is in the "fail" list of tetrad 2, so this read must fail although the type of the
    // same tetrad was read without trouble above.
    RegValueRecord r{2, 0x211, 0};
    EXPECT_TRUE(statusFailedForClient(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r)));
    r = {4, REG_INDIRECT_TYPE_ID, 0};
    EXPECT_TRUE(statusFailedForClient(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r))) << "only tetrads 0 to 3 exist";

    // 1024 bytes are 256 words of 32 bits, the depth and width the file gives both FIFOs.
    // Neighbouring bytes of the pattern differ by 7 modulo 256, so a shifted or swapped byte shows
    // up in the comparison.
    uint8_t out[1024], in[1024];
    for (size_t i = 0; i < sizeof out; ++i) out[i] = uint8_t(i * 7);
    // The block is written to tetrad 1 and read from tetrad 2. It can arrive there only through
    // "loopback = 2", so the order matters: the read needs the data that the write left in the
    // FIFO.
    RegBufferRecord put{1, REG_DIRECT_FIFO_DATA, 0, out, sizeof out};
    RegBufferRecord get{2, REG_DIRECT_FIFO_DATA, 0, in, sizeof in};
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_WRITE_DIRECT_BLOCK, &put), STATUS_SUCCESS);
    ASSERT_EQ(ZAM_ctrl(s, 0, REG_CMD_READ_DIRECT_BLOCK, &get), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(out, in, sizeof out), 0);

    // A board without drivers is listed with no services.
    ZAM_Handle quiet = ZAM_open(9, 1, 0);
    ASSERT_NE(quiet, 0u);
    // Starts at a value that cannot be right, so the 0 expected below must have been written by
    // the call.
    uint32_t services = 99;
    EXPECT_EQ(ZAM_serviceList(quiet, 0, nullptr, 0, &services), STATUS_SUCCESS);
    EXPECT_EQ(services, 0u);
}

TEST_F(ConfigTest, AnAbsolutePathIsUsedAsIs) {
    folder_.write("other.ini", "[board.a]\nname = Absolute\nnumber = 2\n");
    uint32_t count = 0;
    ASSERT_EQ(ZAM_init((folder_.path() + "/other.ini").c_str(), &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    ZAM_BoardInfo info{};
    info.size = ZAM_BOARD_INFO_SIZE;
    ASSERT_EQ(ZAM_getInfo(2, &info), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Absolute");
}

// ZAM_init treats a missing file as no configuration and brings up the built-in board under number
// 0. ZAM_initFile, tested next, refuses the same name.
TEST_F(ConfigTest, NoFileServesTheBuiltInBoard) {
    uint32_t count = 0;
    ASSERT_EQ(ZAM_init("missing.ini", &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    ZAM_BoardInfo info{};
    info.size = ZAM_BOARD_INFO_SIZE;
    ASSERT_EQ(ZAM_getInfo(0, &info), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Simulated board");
}

// The file a user named: no built-in board in place of one that is not there.
TEST_F(ConfigTest, InitFileServesOnlyAFileThatIsThere) {
    folder_.write("named.ini", "[board.a]\nname = Named\nnumber = 4\n");
    struct Case {
        std::string name;
        Status status;
        uint32_t boards;
        std::string message; // the one line on standard error, or none
    };
    // The first two cases name one file, once relative to the current folder and once by its full
    // path. "zam.ini" is not written in this test, so the last case shows that this name gets no
    // fallback either.
    const Case cases[] = {
        {"named.ini", STATUS_SUCCESS, 1, ""},
        {folder_.path() + "/named.ini", STATUS_SUCCESS, 1, ""},
        {"missing.ini", STATUS_CONFIG_ERROR, 0,
         "zam: missing.ini: no such file (looked for in the current folder, then beside the running program); no "
         "built-in board in its place\n"},
        {"zam.ini", STATUS_CONFIG_ERROR, 0,
         "zam: zam.ini: no such file (looked for in the current folder, then beside the running program); no "
         "built-in board in its place\n"},
    };
    // No ZAM_cleanup runs between the cases, so each call follows directly on the one before. The
    // named board has number 4, which leaves id 0 free: a board found under 0 could only be the
    // built-in one, after a success as well as after a refusal.
    for (const Case &c : cases) {
        uint32_t count = 77;
        CaptureStderr();
        EXPECT_EQ(ZAM_initFile(c.name.c_str(), &count), c.status) << c.name;
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.name;
        EXPECT_EQ(count, c.boards) << c.name;
        ZAM_BoardInfo info{};
        info.size = ZAM_BOARD_INFO_SIZE;
        EXPECT_EQ(ZAM_getInfo(0, &info), STATUS_NO_SUCH_BOARD) << c.name << ": never the built-in board";
    }
    uint32_t count = 0;
    EXPECT_EQ(ZAM_initFile(nullptr, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZAM_initFile("named.ini", nullptr), STATUS_INVALID_PARAMETER);
}

// The missing driver stands before larvon in the list, so the test also shows that loading goes on
// after a failure. The board gives no number and is therefore opened as 0.
TEST_F(ConfigTest, ADriverThatCannotBeLoadedLeavesTheBoardWithoutServices) {
    folder_.write("zam.ini", "[board.b]\nname = Lonely\ndrivers = nosuchdriver larvon\n");
    // A library of that name in the current folder must not be picked up.
    folder_.write("libnosuchdriver.so", "not a library");
    uint32_t count = 0;
    CaptureStderr();
    Status status = ZAM_init("zam.ini", &count);
    std::string err = GetCapturedStderr();
    // The failure is reported in the status, yet the board is still counted and usable. Callers
    // cannot take every status other than success to mean that there are no boards.
    EXPECT_EQ(status, STATUS_DRIVER_LOAD_FAILED);
    ASSERT_EQ(count, 1u);
    EXPECT_NE(err.find("/libnosuchdriver.so cannot be loaded: "), std::string::npos) << err;
    // The decoy library lies in the scratch folder. If that folder's path turned up in the
    // message, the loader would have tried the decoy.
    EXPECT_EQ(err.find(folder_.path()), std::string::npos) << "looked outside the shell's folder: " << err;
    EXPECT_NE(err.find("side drivers are loaded from "), std::string::npos) << err;
    // The driver that loads still serves the board.
    EXPECT_NE(capture(0, "REG0"), 0u);
}

// Lines longer than the parser's line buffer.
const std::string LONG_COMMENT = "; " + std::string(300, '-') + "\n";
// The pid line has 306 characters, 6 for "pid = " and 300 digits, against a limit of 199. Unlike
// an overlong comment, an overlong entry must be refused, not cut short or split.
const std::string LONG_VALUE_FILE = "[board.a]\nname = A\npid = " + std::string(300, '1') + "\n";
const std::string ERROR_AFTER_LONG_COMMENT = LONG_COMMENT + "[board.a]\nname = A\ncolour = red\n";

TEST_F(ConfigTest, LongCommentsAndSectionsWithoutKeysAreOrdinaryParts) {
    // Tetrad 1 and the last tetrad keep every default; a long comment is only a comment.
    folder_.write("zam.ini", LONG_COMMENT + "[board.a]\nname = A\ndrivers = larvon\n" + LONG_COMMENT +
                                 "[board.a.tetrad.0]\ntype = 1\n[board.a.tetrad.1]\n[board.a.tetrad.2]\ntype = 3\n"
                                 "[board.a.tetrad.3]\n");
    uint32_t count = 0;
    CaptureStderr();
    Status status = ZAM_init("zam.ini", &count);
    std::string err = GetCapturedStderr();
    ASSERT_EQ(status, STATUS_SUCCESS) << err;
    ASSERT_EQ(count, 1u);
    ZAM_Handle s = capture(0, "REG0");
    ASSERT_NE(s, 0u);
    struct Expected {
        uint32_t tetrad, type;
    };
    // Tetrads 1 and 3 have a section header and no keys, and must still exist with type 0 and no
    // FIFO flags. Tetrad 3 also ends the file, so no later line makes the parser finish it.
    for (const Expected &e : {Expected{0, 1}, Expected{1, 0}, Expected{2, 3}, Expected{3, 0}}) {
        EXPECT_EQ(readIndirect(s, e.tetrad, REG_INDIRECT_TYPE_ID), e.type) << e.tetrad;
        EXPECT_EQ(readIndirect(s, e.tetrad, REG_INDIRECT_FIFO_FLAGS), 0u) << e.tetrad;
    }
    RegValueRecord r{4, REG_INDIRECT_TYPE_ID, 0};
    EXPECT_TRUE(statusFailedForClient(ZAM_ctrl(s, 0, REG_CMD_READ_INDIRECT, &r))) << "tetrads 0 to 3 exist";
}

// A board label that makes a tetrad's section name one character too long for the parser.
const std::string LONG_LABEL(34, 'L');
const std::string LONG_SECTION_FILE = "[board." + LONG_LABEL + "]\nname = A\n[board." + LONG_LABEL +
                                      ".tetrad.0]\n[board." + LONG_LABEL + ".tetrad.10]\ntype = 1\n";

struct BrokenFile {
    const char *what;
    // A view with its own length, because some texts contain NUL bytes. Those entries need the sv
    // suffix: from a plain literal the view would end at the first NUL and the case would test a
    // shorter, different file.
    std::string_view text;
    const char *message; // expected after "zam.ini:"
};

const BrokenFile BROKEN_FILES[] = {
    {"syntax", "[board.a]\nname = A\nthis line has no equals sign\n", "3: cannot be parsed"},
    {"open section", "[board.a\nname = A\n", "1: cannot be parsed"},
    {"key outside a section", "name = A\n", "1: key 'name' outside a section"},
    {"unknown section", "[boards.a]\nname = A\n", "2: unknown section [boards.a]"},
    {"unknown board key", "[board.a]\nname = A\ncolour = red\n", "3: unknown key 'colour' in [board.a]"},
    {"unknown tetrad key", "[board.a]\nname = A\n[board.a.tetrad.0]\ntype = 1\nspeed = 9\n",
     "5: unknown key 'speed' in [board.a.tetrad.0]"},
    {"key twice", "[board.a]\nname = A\nname = B\n", "3: key 'name' given twice"},
    {"bad number", "[board.a]\nname = A\ndevid = 12z\n", "3: bad value '12z' for 'devid'"},
    {"number too big", "[board.a]\nname = A\ndevid = 0x10000\n", "3: bad value '0x10000' for 'devid'"},
    {"negative pid", "[board.a]\nname = A\npid = -1\n", "3: bad value '-1' for 'pid'"},
    {"driver path", "[board.a]\nname = A\ndrivers = ../evil\n", "3: bad value '../evil' for 'drivers'"},
    {"driver absolute", "[board.a]\nname = A\ndrivers = /tmp/libx.so\n", "3: bad value '/tmp/libx.so' for 'drivers'"},
    {"missing name", "[board.a]\nnumber = 1\n", "2: board 'a': the key 'name' is missing"},
    {"same number", "[board.a]\nname = A\n[board.b]\nname = B\n", "4: board 'b': board number 0 is used twice"},
    {"tetrad first", "[board.a.tetrad.0]\ntype = 1\n", "2: section [board.a.tetrad.0] comes before its [board.a]"},
    {"tetrad 16", "[board.a]\nname = A\n[board.a.tetrad.16]\ntype = 1\n",
     "4: section [board.a.tetrad.16]: tetrads are numbered 0 to 15"},
    {"tetrad gap", "[board.a]\nname = A\n[board.a.tetrad.0]\ntype = 1\n[board.a.tetrad.2]\ntype = 1\n",
     "6: board 'a': tetrad 1 is missing"},
    {"bad fifo", "[board.a]\nname = A\n[board.a.tetrad.0]\nfifo = sideways\n", "4: bad value 'sideways' for 'fifo'"},
    {"bad width", "[board.a]\nname = A\n[board.a.tetrad.0]\nfifo = input\nwidth = 12\ndepth = 4\n",
     "4: board 'a': tetrad 0: an internal FIFO is 8, 16, 32 or 64 bits wide"},
    {"bad loopback", "[board.a]\nname = A\n[board.a.tetrad.0]\nfifo = output\nwidth = 8\ndepth = 4\nloopback = 0\n",
     "4: board 'a': tetrad 0: loopback to tetrad 0, which has no internal input FIFO"},
    {"stuck without bit", "[board.a]\nname = A\n[board.a.tetrad.0]\nstuck_high = 0x200\n",
     "4: bad value '0x200' for 'stuck_high'"},
    {"stuck bit 16", "[board.a]\nname = A\n[board.a.tetrad.0]\nstuck_low = 0x200:16\n",
     "4: bad value '0x200:16' for 'stuck_low'"},
    {"board without keys", "[board.a]\nname = A\n[board.b]\n", "3: board 'b': the key 'name' is missing"},
    {"long entry", LONG_VALUE_FILE.c_str(), "3: line longer than 199 characters"},
    {"error after a long comment", ERROR_AFTER_LONG_COMMENT.c_str(), "4: unknown key 'colour' in [board.a]"},
    {"fault nowhere", "[board.a]\nname = A\n[board.a.tetrad.0]\nfail = 0x300\n",
     "4: board 'a': tetrad 0: fault on register 0x300, which does not exist"},
    {"section name too long", LONG_SECTION_FILE, "4: section name longer than 49 characters"},
    {"NUL in a value", "[board.a]\nname = A\0B\nnumber = 1\n"sv, "2: NUL byte in the line"},
    {"NUL before the next line", "[board.a]\nname = A\0\ncolour = red\n"sv, "2: NUL byte in the line"},
    {"NUL in a comment", "[board.a]\n; note\0\nname = A\n"sv, "2: NUL byte in the line"},
    {"text after the section", "[board.a] x\nname = A\n", "1: text after ']' of the section name"},
    {"second bracket", "[board.a]]\nname = A\n", "1: text after ']' of the section name"},
    {"colon separator", "[board.a]\nname : A\n", "2: ':' is not a separator"},
    {"colon before equals", "[board.a]\nname = A\nnumber:1 = 2\n", "3: ':' is not a separator"},
    // Remote boards: a board server's host:port and the client's TLS files.
    {"remote without port", "[board.r]\nremote = lab1\n", "2: bad value 'lab1' for 'remote'"},
    {"remote port 0", "[board.r]\nremote = lab1:0\n", "2: bad value 'lab1:0' for 'remote'"},
    {"remote port too big", "[board.r]\nremote = lab1:65536\n", "2: bad value 'lab1:65536' for 'remote'"},
    {"remote with a path", "[board.r]\nremote = lab/1:5000\n", "2: bad value 'lab/1:5000' for 'remote'"},
    {"remote without TLS files", "[board.r]\nremote = lab1:5000\nca = ca.crt\n",
     "2: board 'r': a remote board needs 'ca', 'certificate' and 'key'"},
    {"plain text off the loopback", "[board.r]\nremote = lab1:5000\ninsecure_plaintext = yes\n",
     "2: board 'r': insecure_plaintext is allowed on the loopback only"},
    {"bad plain-text flag", "[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = maybe\n",
     "3: bad value 'maybe' for 'insecure_plaintext'"},
    {"timeout 0", "[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = yes\ntimeout_ms = 0\n",
     "4: bad value '0' for 'timeout_ms'"},
    {"no connections", "[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = yes\nconnections = 0\n",
     "4: bad value '0' for 'connections'"},
    {"more connections than a read may stripe",
     "[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = yes\nconnections = 17\n",
     "4: bad value '17' for 'connections'"},
    {"TLS file without remote", "[board.a]\nname = A\nca = ca.crt\n", "3: board 'a': key 'ca' needs 'remote'"},
    {"remote board with drivers", "[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = yes\ndrivers = larvon\n",
     "4: board 'r': key 'drivers' is the server's matter on a remote board"},
    {"remote board with tetrads",
     "[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = yes\n[board.r.tetrad.0]\ntype = 1\n",
     "5: board 'r': a remote board has no tetrad sections"},
    {"remote board of a used number",
     "[board.a]\nname = A\n[board.r]\nremote = 127.0.0.1:5000\ninsecure_plaintext = yes\n",
     "4: board 'r': board number 0 is used twice"},
};

// GoogleTest finds this by argument-dependent lookup and prints the short description for a failed
// case. Without it the parameter would be shown as raw bytes.
void PrintTo(const BrokenFile &file, std::ostream *out) { *out << file.what; }

class BrokenConfigTest : public ConfigTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenConfigTest, GivesOneMessageNoBoardsAndAnErrorStatus) {
    const BrokenFile &c = GetParam();
    // Built from the view with its full length, so embedded NUL bytes reach the file.
    folder_.write("zam.ini", std::string(c.text));
    uint32_t count = 77;
    CaptureStderr();
    Status status = ZAM_init("zam.ini", &count);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(status, STATUS_CONFIG_ERROR);
    EXPECT_EQ(count, 0u);
    // Looks for the position and message anywhere in the output, so text may follow. The newline
    // count below then makes sure that the first error ends the parsing and no second message
    // appears.
    EXPECT_NE(err.find(std::string("zam.ini:") + c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // A refused file must leave nothing behind: the list is empty and board 0, which a missing
    // file would have provided, cannot be opened.
    uint32_t listed = 77;
    EXPECT_EQ(ZAM_lidList(nullptr, 0, &listed), STATUS_SUCCESS);
    EXPECT_EQ(listed, 0u) << "not even the built-in board";
    EXPECT_EQ(ZAM_open(0, 1, 0), 0u);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "tetrad 16" becomes
// "tetrad_16". The names must stay unique after the replacement: descriptions that differ only in
// punctuation would clash. The cast is needed because isalnum is undefined for negative char
// values.
INSTANTIATE_TEST_SUITE_P(Table, BrokenConfigTest, ::testing::ValuesIn(BROKEN_FILES), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Lines close to the refused ones that are fine.
const std::string LONGEST_SECTION_FILE = "[board." + std::string(42, 'L') + "]\nname = A\n";

struct FineFile {
    const char *what;
    std::string_view text;
};

// Each text is a near neighbour of a refused one: a comment may follow the bracket where other
// text may not, and a colon is allowed inside a value or comment but not as a separator. Each must
// describe exactly one board whose name begins with A, as the test checks both.
const FineFile FINE_FILES[] = {
    {"comment after the section", "[board.a] ; the bench\nname = A\n"},
    {"comment right after the section", "[board.a];the bench\nname = A\n"},
    {"colon in a value", "[board.a]\nname = A:B\n[board.a.tetrad.0]\nstuck_high = 0x200:3\n"},
    {"colon in a comment", "[board.a]\nname = A ; time: now\n; a: b\n"},
    {"longest section name", LONGEST_SECTION_FILE},
    {"byte-order mark", "\xEF\xBB\xBF[board.a]\nname = A\n"},
};

void PrintTo(const FineFile &file, std::ostream *out) { *out << file.what; }

class FineConfigTest : public ConfigTest, public ::testing::WithParamInterface<FineFile> {};

// Calls the parser directly instead of ZAM_init, so only the reading of the text is tested and no
// board is brought up.
TEST_P(FineConfigTest, GivesItsBoard) {
    std::vector<board::BoardConfig> boards;
    std::string error;
    ASSERT_TRUE(zam::readConfigText("zam.ini", GetParam().text, boards, error)) << error;
    ASSERT_EQ(boards.size(), 1u);
    // Compares the first letter only, because one text names its board "A:B" and the others "A".
    EXPECT_EQ(boards[0].name.substr(0, 1), "A");
}

INSTANTIATE_TEST_SUITE_P(Table, FineConfigTest, ::testing::ValuesIn(FINE_FILES), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The path given to readConfigText serves as the base for relative names and nothing is read from
// it. The certificate and key files need not exist either, as parsing only stores their names.
TEST(RemoteConfigTest, ARemoteBoardKeepsItsServerTlsFilesAndDefaults) {
    std::vector<board::BoardConfig> boards;
    std::string error;
    ASSERT_TRUE(zam::readConfigText("/etc/lab/zam.ini",
                                    "[board.rack1]\nremote = lab1.example.org:50551\nca = certs/ca.crt\n"
                                    "certificate = /keys/me.crt\nkey = ../me.key\nnumber = 4\n"
                                    "[board.rack2]\nname = Rack two\nremote = [::1]:7\ninsecure_plaintext = yes\n"
                                    "remote_board = 3\ntimeout_ms = 250\nconnections = 16\nnumber = 5\n",
                                    boards, error))
        << error;
    ASSERT_EQ(boards.size(), 2u);
    const board::RemoteBoardConfig &one = boards[0].remote;
    EXPECT_TRUE(boards[0].isRemote());
    EXPECT_EQ(boards[0].name, "rack1") << "named after its label until the server answers";
    EXPECT_EQ(boards[0].number, 4u);
    EXPECT_EQ(one.address, "lab1.example.org:50551");
    // Names are joined to /etc/lab and then normalised: "certs/ca.crt" gives /etc/lab/certs/ca.crt
    // and "../me.key" gives /etc/me.key, while the absolute certificate path stays as written.
    EXPECT_EQ(one.caFile, "/etc/lab/certs/ca.crt") << "relative names from the file's folder";
    EXPECT_EQ(one.certificateFile, "/keys/me.crt");
    EXPECT_EQ(one.keyFile, "/etc/me.key");
    // Tells a board id that was left out from one that was given, which the id's value alone could
    // not do.
    EXPECT_FALSE(one.boardIdGiven);
    EXPECT_EQ(one.timeoutMs, 5000u);
    EXPECT_EQ(one.connections, 12u);
    EXPECT_FALSE(one.insecurePlaintext);
    const board::RemoteBoardConfig &two = boards[1].remote;
    EXPECT_EQ(boards[1].name, "Rack two");
    // Accepted because [::1] is the loopback address. The same flag with another host is among the
    // refused files above.
    EXPECT_TRUE(two.insecurePlaintext);
    EXPECT_TRUE(two.boardIdGiven);
    EXPECT_EQ(two.boardId, 3u);
    EXPECT_EQ(two.timeoutMs, 250u);
    // 16 is the highest number of connections accepted, as 17 is refused in the table above. The
    // first board gives none and gets 12.
    EXPECT_EQ(two.connections, 16u);
    EXPECT_TRUE(boards[1].tetrads.empty());
}

// A zam.ini another user could have planted or changed, or that is no file to read.
struct UntrustedFile {
    const char *what;
    void (*prepare)(const std::string &folder); // makes "zam.ini" in the folder
    const char *name;                           // given to ZAM_init
    const char *message;                        // expected after "zam: "
    bool asRootOnly;                            // chown needs root
};

// Valid content, so a refusal in the cases below can only come from the file's owner, mode, kind
// or size.
constexpr char ONE_BOARD[] = "[board.a]\nname = A\n";

// The mode is set by chmod after writing, because the umask would clear bits such as group write
// at creation. A failed ASSERT only leaves this function, so the test wraps the preparation in
// ASSERT_NO_FATAL_FAILURE.
void writeWithMode(const std::string &folder, mode_t mode) {
    std::ofstream(folder + "/zam.ini") << ONE_BOARD;
    ASSERT_EQ(::chmod((folder + "/zam.ini").c_str(), mode), 0);
}

const UntrustedFile UNTRUSTED_FILES[] = {
    {"group writable", [](const std::string &f) { writeWithMode(f, 0664); }, "zam.ini",
     "zam.ini: refused: writable by group or others (mode 0664)", false},
    {"others writable", [](const std::string &f) { writeWithMode(f, 0646); }, "zam.ini",
     "zam.ini: refused: writable by group or others (mode 0646)", false},
    {"link to a writable file",
     [](const std::string &f) {
         std::ofstream(f + "/real.ini") << ONE_BOARD;
         // The expected message quotes 0666, the mode of the target, so the check has to follow
         // the link and judge the file it leads to.
         ASSERT_EQ(::chmod((f + "/real.ini").c_str(), 0666), 0);
         std::filesystem::create_symlink(f + "/real.ini", f + "/zam.ini");
     },
     "zam.ini", "zam.ini: refused: writable by group or others (mode 0666)", false},
    {"another user's",
     [](const std::string &f) {
         // With mode 0644 the permissions are in order, which leaves the owner as the only ground
         // for refusal.
         writeWithMode(f, 0644);
         ASSERT_EQ(::chown((f + "/zam.ini").c_str(), 12345, 12345), 0);
     },
     "zam.ini", "zam.ini: refused: owned by user 12345, not by you", true},
    {"named pipe", [](const std::string &f) { ASSERT_EQ(::mkfifo((f + "/zam.ini").c_str(), 0600), 0); }, "zam.ini",
     "zam.ini: cannot be read: not a regular file", false},
    {"device", [](const std::string &) {}, "/dev/zero", "/dev/zero: cannot be read: not a regular file", false},
    {"link to a device", [](const std::string &f) { std::filesystem::create_symlink("/dev/zero", f + "/zam.ini"); },
     "zam.ini", "zam.ini: cannot be read: not a regular file", false},
    {"over 1 MiB",
     [](const std::string &f) {
         std::string text = ONE_BOARD;
         // Fills the file to exactly one byte over the limit. The 3 stands for "; " and the
         // newline: 19 bytes of board text, 2 + 1048555 + 1 bytes of comment, 1048577 in all.
         text += "; " + std::string(zam::CONFIG_FILE_MAX_BYTES + 1 - text.size() - 3, '-') + "\n";
         std::ofstream(f + "/zam.ini") << text;
     },
     "zam.ini", "zam.ini: refused: larger than 1048576 bytes", false},
};

void PrintTo(const UntrustedFile &file, std::ostream *out) { *out << file.what; }

class UntrustedConfigTest : public ConfigTest, public ::testing::WithParamInterface<UntrustedFile> {};

TEST_P(UntrustedConfigTest, IsRefusedWithOneMessageAndNoBoards) {
    const UntrustedFile &c = GetParam();
    if (c.asRootOnly && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // The pipe has no writer and /dev/zero has no end, so for those cases the call below must
    // notice the kind of file before it reads, or the test would hang.
    ASSERT_NO_FATAL_FAILURE(c.prepare(folder_.path()));
    uint32_t count = 77;
    CaptureStderr();
    Status status = ZAM_init(c.name, &count);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(status, STATUS_CONFIG_ERROR);
    EXPECT_EQ(count, 0u);
    // rfind with position 0 matches only at the start, so the message must open the output.
    EXPECT_EQ(err.rfind(std::string("zam: ") + c.message, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ZAM_open(0, 1, 0), 0u) << "not even the built-in board";
}

INSTANTIATE_TEST_SUITE_P(Table, UntrustedConfigTest, ::testing::ValuesIn(UNTRUSTED_FILES), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// What stays accepted: a root-owned or own file, a link to one, and a file of exactly the size limit.
TEST_F(ConfigTest, AnOwnFileOfTheSizeLimitAndALinkToAnOwnFileAreRead) {
    std::string text = ONE_BOARD;
    // One dash fewer than in the refused file, so the text ends at exactly 1048576 bytes. The
    // limit itself is still allowed.
    text += "; " + std::string(zam::CONFIG_FILE_MAX_BYTES - text.size() - 3, '-') + "\n";
    ASSERT_EQ(text.size(), zam::CONFIG_FILE_MAX_BYTES);
    folder_.write("real.ini", text);
    // Set explicitly so that the result does not depend on the umask of whoever runs the tests; a
    // group-writable file would be refused.
    ASSERT_EQ(::chmod((folder_.path() + "/real.ini").c_str(), 0644), 0);
    std::filesystem::create_symlink(folder_.path() + "/real.ini", folder_.path() + "/zam.ini");
    uint32_t count = 0;
    CaptureStderr();
    Status status = ZAM_init("zam.ini", &count);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(status, STATUS_SUCCESS) << err;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(err, "");
}

TEST_F(ConfigTest, AFileThatCannotBeReadIsAConfigError) {
    // A directory takes the file's place. It exists, so this must not count as a missing file and
    // bring up the built-in board.
    std::filesystem::create_directory(folder_.path() + "/zam.ini");
    uint32_t count = 77;
    CaptureStderr();
    EXPECT_EQ(ZAM_init("zam.ini", &count), STATUS_CONFIG_ERROR);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(count, 0u);
    EXPECT_NE(err.find("zam.ini: cannot be read"), std::string::npos) << err;
}

} // namespace

namespace {

// The example in the repository describes exactly the built-in board, so a copy of it
// behaves like no file at all.
TEST(ExampleConfigTest, DescribesTheBuiltInBoard) {
    std::vector<board::BoardConfig> boards;
    std::string error;
    // PEL_SOURCE_DIR has to be a string literal, since it is joined to the file name at compile
    // time. The example is read from the source tree, so the test needs that tree at run time.
    ASSERT_TRUE(zam::readConfigFile(PEL_SOURCE_DIR "/zam.example.ini", boards, error)) << error;
    ASSERT_EQ(boards.size(), 1u);
    board::BoardConfig builtIn = board::builtInBoardConfig();
    const board::BoardConfig &example = boards[0];
    EXPECT_EQ(example.name, builtIn.name);
    EXPECT_EQ(example.devId, builtIn.devId);
    EXPECT_EQ(example.revId, builtIn.revId);
    EXPECT_EQ(example.pid, builtIn.pid);
    EXPECT_EQ(example.bus, builtIn.bus);
    EXPECT_EQ(example.dev, builtIn.dev);
    EXPECT_EQ(example.number, builtIn.number);
    EXPECT_EQ(example.drivers, builtIn.drivers);
    // The tetrads are not compared one by one; beyond the fields above, the test asks only that
    // both layout hashes agree. A change to the built-in board therefore has to be made in the
    // example file too.
    EXPECT_EQ(board::layoutHash(example), board::layoutHash(builtIn));
}

} // namespace
