// The dialog and pel_cli through the real libzam.so, liblarvon.so and the built-in board.
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_window.h"
#include "pel_bench_app.h"
#include "scoped_object_namespace.h"

namespace bench {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// No such file: the shell serves its built-in board.
constexpr const char *BUILT_IN_BOARD = "/nonexistent/zam.ini";

std::vector<uint8_t> fileBytes(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test has a board of its own and a folder for its files.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        objectNames.emplace("bench_e2e_" + name);
        char pattern[] = "/tmp/bench_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (dialog) dialog->OnDestroy();
        std::filesystem::remove_all(dir);
    }

    Cpel_benchDlg &open() {
        dialog = std::make_unique<Cpel_benchDlg>(window, zam, BUILT_IN_BOARD, [](unsigned) {});
        dialog->OnInitDialog();
        return *dialog;
    }
    void select(int tetrad) {
        window.setListSelection(IDC_TETRAD_LIST, tetrad);
        dialog->OnSelchangeTetrad();
    }
    void useFile(const std::string &name) {
        window.answerFileDialog(name);
        dialog->OnSelectFile();
    }

    struct Run {
        int status;
        std::string out, err;
    };
    // pel_cli in this test's folder, so the default zam.ini is nowhere to be found.
    Run cli(const std::string &arguments) {
        const std::string errFile = dir + "/stderr.txt";
        const std::string command = "cd '" + dir + "' && '" PEL_CLI_PATH "' " + arguments + " 2>'" + errFile + "'";
        Run run{};
        std::FILE *pipe = ::popen(command.c_str(), "r");
        if (!pipe) return {-1, {}, {}};
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
        int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::vector<uint8_t> err = fileBytes(errFile);
        run.err.assign(err.begin(), err.end());
        return run;
    }

    std::optional<test_support::ScopedObjectNamespace> objectNames; // goes after the dialog
    LibZamApi zam;
    MemoryWindow window;
    std::unique_ptr<Cpel_benchDlg> dialog;
    std::string dir;
};

TEST_F(EndToEndTest, DataPutIntoTheLoopedBackFifoComesBackIntoTheFile) {
    std::vector<uint8_t> data(32768);
    std::mt19937 random(42);
    for (uint8_t &byte : data) byte = static_cast<uint8_t>(random());
    {
        std::ofstream out(dir + "/out.bin", std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    open();
    EXPECT_EQ(window.text(IDC_BOARD_LINE),
              "Simulated board, DevID = 0x5a01, RevID = 0x1, PID = 1001, Bus = 0, Dev = 0.");

    select(1);
    EXPECT_EQ(window.text(IDC_FIFO_LINE), "FIFO: output, internal, size = 32 kBytes");
    EXPECT_EQ(window.text(IDC_TRANSFER_SIZE), "32768");
    useFile(dir + "/out.bin");
    window.setListSelection(IDC_PATTERN_LIST, 4);
    dialog->OnPutData();

    select(3);
    EXPECT_EQ(window.text(IDC_FIFO_LINE), "FIFO: input, internal, size = 32 kBytes");
    useFile(dir + "/in.bin");
    dialog->OnGetData();

    EXPECT_THAT(window.messages(), IsEmpty());
    EXPECT_EQ(fileBytes(dir + "/in.bin"), data);
}

TEST_F(EndToEndTest, TheBoardsFaultsShowInRegisterOperations) {
    open();
    select(6);
    window.setText(IDC_ADDRESS, "2F0");
    dialog->OnRead();
    EXPECT_THAT(window.messages(), ElementsAre("Error reading: Tetr = 0x0006, Reg = 0x02F0"));

    window.clearMessages();
    window.setText(IDC_ADDRESS, "2F1");
    window.setText(IDC_VALUE, "0");
    dialog->OnTest();
    ASSERT_EQ(window.messages().size(), 501u);
    EXPECT_EQ(window.messages().front(), "Error testing: write value = 0x0000, read value = 0x0008");
    EXPECT_EQ(window.messages().back(), "Testing result: Error counter = 500");

    window.clearMessages();
    window.setText(IDC_ADDRESS, "2F2");
    window.setText(IDC_VALUE, "ABCD");
    dialog->OnTest();
    EXPECT_THAT(window.messages(), ElementsAre("Testing result: Error counter = 0"));
}

TEST_F(EndToEndTest, TheApplicationRunsTheDialogOnItsHost) {
    struct Host : DialogHost {
        using DialogHost::DialogHost;
        std::unique_ptr<DialogWindow> CreateDialogWindow() override { return std::make_unique<MemoryWindow>(); }
        std::string ConfigFile() const override { return BUILT_IN_BOARD; }
        int DoModal(Cpel_benchDlg &dialog, DialogWindow &window) override {
            dialog.OnInitDialog();
            boardLine = window.text(IDC_BOARD_LINE);
            dialog.OnDestroy();
            return IDOK;
        }
        std::string boardLine;
    } host(zam);
    Cpel_benchApp application;
    EXPECT_EQ(application.InitInstance(host), 0);
    EXPECT_THAT(host.boardLine, HasSubstr("Simulated board"));
}

TEST_F(EndToEndTest, CliInfoListsEveryTetrad) {
    Run run = cli("info");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out,
                HasSubstr("board: Simulated board, DevID = 0x5a01, RevID = 0x1, PID = 1001, Bus = 0, Dev = 0.\n"
                          "tetrad 0: 0x 1 (MAIN)\n"
                          "tetrad 0 FIFO: none\n"));
    EXPECT_THAT(run.out, HasSubstr("tetrad 1 FIFO: output, internal, size = 32 kBytes\n"));
    EXPECT_THAT(run.out, HasSubstr("tetrad 5: 0x5A (Unknown)\ntetrad 5 FIFO: input, external, size = unknown\n"));
    EXPECT_THAT(run.out, HasSubstr("tetrad 7 status: 0x"));
}

// Each run is a process of its own and nothing else holds the board in between: the board
// keeps its registers and FIFO contents like powered hardware.
TEST_F(EndToEndTest, CliWritesAndReadsBackThroughTheSharedBoard) {
    Run write = cli("write 0 0x210 1234");
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(write.out, "0x0210 := 0x1234\n");
    Run read = cli("read 0 210");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "0x0210 = 0x1234\n");

    open();
    window.setListSelection(IDC_TETRAD_LIST, 0);
    window.setText(IDC_ADDRESS, "210");
    dialog->OnRead();
    EXPECT_EQ(window.text(IDC_VALUE), "1234");
}

TEST_F(EndToEndTest, CliTransfersAcrossProcesses) {
    Run put = cli("put 1 --pattern 32 --size 4096");
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_THAT(put.out, HasSubstr("4096 bytes in "));
    EXPECT_THAT(put.out, HasSubstr(" MiB/s\n"));
    Run get = cli("get 3 --size 4096 --file got.bin");
    EXPECT_EQ(get.status, 0) << get.err;
    std::vector<uint8_t> got = fileBytes(dir + "/got.bin");
    ASSERT_EQ(got.size(), 4096u);
    for (uint32_t k = 0; k < 1024; ++k) {
        uint32_t word;
        std::memcpy(&word, got.data() + 4 * k, 4);
        ASSERT_EQ(word, k);
    }
}

// reset starts a board a previous run left full afresh, but not while another process has it.
TEST_F(EndToEndTest, CliResetStartsTheBoardAfreshWhenNobodyElseHasIt) {
    ASSERT_EQ(cli("put 1 --size 32768").status, 0);
    ASSERT_EQ(cli("write 0 210 BEEF").status, 0);
    EXPECT_EQ(cli("put 1 --size 16").status, 1) << "the loopback is full";

    open(); // this process has the board now
    Run refused = cli("reset");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zam: board 'Simulated board' cannot start afresh: another process has it open (0xC0000449 "
                           "STATUS_BOARD_IN_USE)\nReset failed: board 0: status 0xC0000449 STATUS_BOARD_IN_USE\n");
    dialog->OnDestroy();
    dialog.reset();

    Run reset = cli("reset");
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "board 0 started afresh\n");
    EXPECT_EQ(reset.err, "");
    EXPECT_EQ(cli("read 0 210").out, "0x0210 = 0x0000\n");
    EXPECT_EQ(cli("put 1 --size 32768").status, 0);

    std::ofstream(dir + "/zam.ini") << "[board.r]\nname = Rack\nremote = 127.0.0.1:1\ninsecure_plaintext = yes\n";
    Run remote = cli("reset");
    EXPECT_EQ(remote.status, 1);
    EXPECT_THAT(remote.err, ::testing::EndsWith("zam: board 'Rack' is served by 127.0.0.1:1: only a simulated board "
                                                "of this machine starts afresh (0xC0000406 STATUS_UNSUPPORTED)\n"
                                                "Reset failed: board 0: status 0xC0000406 STATUS_UNSUPPORTED\n"));
}

// A "get" that asks more than the FIFO holds takes nothing: the next one that asks no more
// gets every byte "put" left there.
TEST_F(EndToEndTest, CliGetOfMoreThanTheFifoHoldsTakesNothing) {
    ASSERT_EQ(cli("put 1 --pattern 32 --size 4096").status, 0);
    Run tooMuch = cli("get 3 --size 8192 --file got.bin");
    EXPECT_EQ(tooMuch.status, 1);
    EXPECT_EQ(tooMuch.err, "Error reading data from FIFO: Tetr = 0x0003\nstatus 0xC0000444 STATUS_FIFO_UNDERFLOW\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/got.bin"));
    Run whole = cli("get 3 --size 4096 --file got.bin");
    EXPECT_EQ(whole.status, 0) << whole.err;
    std::vector<uint8_t> got = fileBytes(dir + "/got.bin");
    ASSERT_EQ(got.size(), 4096u);
    for (uint32_t k = 0; k < 1024; ++k) {
        uint32_t word;
        std::memcpy(&word, got.data() + 4 * k, 4);
        ASSERT_EQ(word, k);
    }
}

// "test" prints the dialog's own error counter and, with mismatches, fails.
TEST_F(EndToEndTest, CliTestPrintsTheErrorCounterOfTheSoakTest) {
    Run stuck = cli("test 6 2F1 0"); // bit 3 of 0x2F1 reads 1: every read-back differs
    EXPECT_EQ(stuck.status, 1);
    EXPECT_EQ(stuck.out, "errors: 500\n");
    EXPECT_THAT(stuck.err, HasSubstr("Testing result: Error counter = 500\n"));
}

// --passes and --pause shape the soak test; a message repeated in every pass is one line with
// its count, each status line right after the message it explains.
TEST_F(EndToEndTest, CliTestCollapsesRepeatedMessagesAndTakesItsPassesAndPause) {
    Run stuck = cli("test 6 2F1 0 --passes 20 --pause 0");
    EXPECT_EQ(stuck.status, 1);
    EXPECT_EQ(stuck.out, "errors: 20\n");
    EXPECT_EQ(stuck.err, "Error testing: write value = 0x0000, read value = 0x0008 (20 times)\n"
                         "Testing result: Error counter = 20\n");

    Run failing = cli("test 6 2F0 5 --passes 077 --pause 0"); // decimal, as every count is
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out, "errors: 77\n");
    EXPECT_EQ(failing.err, "Error writing: Tetr = 0x0006, Reg = 0x02F0\nstatus 0xC0000442 STATUS_REGISTER_FAULT\n"
                           "Error reading: Tetr = 0x0006, Reg = 0x02F0 (77 times)\n"
                           "status 0xC0000442 STATUS_REGISTER_FAULT\n"
                           "Error testing: write value = 0x0005, read value = 0x0000 (77 times)\n"
                           "Testing result: Error counter = 77\n");

    Run clean = cli("test 0 210 ABCD --passes 1");
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "errors: 0\n");
    EXPECT_EQ(clean.err, "Testing result: Error counter = 0\n");

    // The pause follows every pass: five of 100 ms cannot take less than half a second.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli("test 0 210 ABCD --passes 5 --pause 100").status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    for (const char *refused : {"--passes 0", "--passes -1", "--passes 0x10", "--passes 4294967296", "--pause -1",
                                "--pause 1.5", "--pause ''"}) {
        Run usage = cli(std::string("test 0 210 1 ") + refused);
        EXPECT_EQ(usage.status, 2) << refused;
        EXPECT_EQ(usage.out, "") << refused;
    }
}

TEST_F(EndToEndTest, CliFailuresExitWithOneAndUsageErrorsWithTwo) {
    Run failing = cli("read 6 2F0");
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out, "");
    EXPECT_EQ(failing.err, "Error reading: Tetr = 0x0006, Reg = 0x02F0\nstatus 0xC0000442 STATUS_REGISTER_FAULT\n");

    Run overflow = cli("put 1 --size 40000");
    EXPECT_EQ(overflow.status, 1);
    EXPECT_EQ(overflow.err, "Error writing data into FIFO: Tetr = 0x0001\nstatus 0xC0000443 STATUS_FIFO_OVERFLOW\n");

    Run missing = cli("write 0 9000 1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error writing: Tetr = 0x0000, Reg = 0x9000\nstatus 0xC0000441 STATUS_NO_SUCH_REGISTER\n");

    // A refused --file path moves nothing, least of all into the default data file.
    { std::ofstream(dir + "/tst_data.bin") << "kept"; }
    const std::string tooLong = dir + std::string(300, '/') + "x.bin";
    Run refused = cli("get 5 --size 16 --file '" + tooLong + "'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "The data file path is longer than 259 characters\n");
    EXPECT_THAT(fileBytes(dir + "/tst_data.bin"), ElementsAre('k', 'e', 'p', 't'));

    EXPECT_EQ(cli("read 8 0").status, 2);
    // A tetrad is decimal: no octal, no hexadecimal; leading zeros are still decimal.
    for (const char *tetrad : {"9", "077", "0x1", "-1", "one"}) {
        Run usage = cli(std::string("read ") + tetrad + " 0");
        EXPECT_EQ(usage.status, 2) << tetrad;
        EXPECT_THAT(usage.err, HasSubstr(std::string("tetrad ") + tetrad + " is not in 0 to 7")) << tetrad;
        EXPECT_EQ(usage.out, "") << tetrad;
    }
    Run leadingZero = cli("read 07 0x100");
    EXPECT_EQ(leadingZero.status, 0) << leadingZero.err;
    EXPECT_EQ(leadingZero.out, "0x0100 = 0x0002\n"); // tetrad 7 is a BASE_DAC
    EXPECT_EQ(cli("put 1 --size 12k").status, 2);
    EXPECT_EQ(cli("put 1 --pattern 12").status, 2);
    EXPECT_EQ(cli("frobnicate").status, 2);
    EXPECT_EQ(cli("").status, 2);
}

// Input the dialog would read only in part is refused before the board is touched; a number
// it reads whole keeps the meaning it has there.
TEST_F(EndToEndTest, CliRefusesInputItDoesNotUnderstand) {
    const char *const usage[] = {"read 0 zz",     "read 0 210zz", "read 0 0x",      "write 0 210 zz", "write 0 zz 1",
                                 "test 0 210 1x", "test 0 '' 1",  "put 1 --size 0", "get 3 --size 0"};
    for (const char *arguments : usage) {
        Run run = cli(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_THAT(run.err, ::testing::AnyOf(HasSubstr("is not a hexadecimal number"),
                                              HasSubstr("not a byte count from 1 to 4294967295")))
            << arguments;
    }
    Run saturated = cli("write 0 210 FFFFFFFF");
    EXPECT_EQ(saturated.status, 0) << saturated.err;
    EXPECT_EQ(saturated.out, "0x0210 := 0x7FFFFFFF\n");
    EXPECT_EQ(cli("read 0 ' 0x210'").out, "0x0210 = 0xFFFF\n");

    // A pattern file that cannot be opened moves nothing: the output FIFO stays empty.
    const std::string empty = cli("status 1").out;
    for (const char *arguments : {"put 1 --pattern file --file nosuch.bin", "put 1 --pattern file"}) {
        Run put = cli(arguments);
        EXPECT_EQ(put.status, 1) << arguments;
        EXPECT_EQ(put.out, "") << arguments;
        EXPECT_THAT(put.err, ::testing::MatchesRegex("Open file error\n[a-z_.]+: No such file or directory\n"))
            << arguments;
    }
    EXPECT_EQ(cli("status 1").out, empty);
}

TEST_F(EndToEndTest, CliRefusesADataFileThatIsASymbolicLinkAndSaysWhy) {
    { std::ofstream(dir + "/private.bin") << "mine"; }
    ASSERT_EQ(::symlink((dir + "/private.bin").c_str(), (dir + "/tst_data.bin").c_str()), 0);
    Run get = cli("get 5 --size 16");
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err,
              "Create file error\ntst_data.bin: is a symbolic link; a data file is never written through one\n");
    EXPECT_THAT(fileBytes(dir + "/private.bin"), ElementsAre('m', 'i', 'n', 'e'));
}

// On a board of two tetrads the tetrads 2 to 7 are past its last: one line says the board's
// shape, a command that works exits 0, and one that fails exits 1.
TEST_F(EndToEndTest, CliExitStatusFollowsTheCommandNotStartUp) {
    {
        std::ofstream ini(dir + "/zam.ini");
        ini << "[board.two]\nname = Two tetrads\ndrivers = larvon\n"
               "[board.two.tetrad.0]\ntype = 0x01\n"
               "[board.two.tetrad.1]\ntype = 0x02\nfifo = output\nwidth = 32\ndepth = 16\n";
    }
    const std::string shape = "board has 2 tetrads\n";

    Run read = cli("read 1 200");
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "0x0200 = 0x0000\n");
    EXPECT_EQ(read.err, shape);

    Run put = cli("put 1 --size 64");
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_THAT(put.out, HasSubstr("64 bytes in "));

    Run info = cli("info");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, shape);
    EXPECT_EQ(info.out, "board: Two tetrads, DevID = 0x0, RevID = 0x0, PID = 0, Bus = 0, Dev = 0.\n"
                        "tetrad 0: 0x 1 (MAIN)\ntetrad 0 FIFO: none\ntetrad 0 status: 0x0000 0000000000000000\n"
                        "tetrad 1: 0x 2 (BASE_DAC)\ntetrad 1 FIFO: output, internal, size = 0 kBytes\n"
                        "tetrad 1 status: 0x0006 0000000000000110\n");

    Run failing = cli("read 2 200");
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out, "");
    EXPECT_EQ(failing.err, shape + "Error reading: Tetr = 0x0002, Reg = 0x0200\n"
                                   "status 0xC0000440 STATUS_NO_SUCH_TETRAD\n");
}

// The window keeps the dialog's start-up on a board of four tetrads: eight list entries and a
// message for each tetrad past the last; pel_cli lists the same first four and says the shape.
TEST_F(EndToEndTest, TheWindowAndPelCliAgreeOnABoardOfFourTetrads) {
    const std::string zamIni = dir + "/zam.ini";
    std::ofstream(zamIni) << "[board.four]\nname = Four\ndrivers = larvon\n"
                             "[board.four.tetrad.0]\ntype = 0x01\n[board.four.tetrad.1]\ntype = 0x41\n"
                             "[board.four.tetrad.2]\ntype = 0x5A\n[board.four.tetrad.3]\ntype = 0x00\n";
    dialog = std::make_unique<Cpel_benchDlg>(window, zam, zamIni, [](unsigned) {});
    dialog->OnInitDialog();
    const std::vector<std::string> &entries = window.listEntries(IDC_TETRAD_LIST);
    ASSERT_EQ(entries.size(), 8u);
    std::vector<std::string> missing;
    for (unsigned tetrad = 4; tetrad < 8; ++tetrad)
        missing.push_back("Error operation: Tetr = 0x000" + std::to_string(tetrad) + ", Reg = 0x0100");
    EXPECT_EQ(window.messages(), missing);

    Run info = cli("info");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "board has 4 tetrads\n");
    std::string listed;
    for (unsigned tetrad = 0; tetrad < 4; ++tetrad)
        listed += "tetrad " + std::to_string(tetrad) + ": " + entries[tetrad] + "\n";
    std::string printed;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(": 0x") != std::string::npos && line.find("status") == std::string::npos) printed += line + "\n";
    EXPECT_EQ(printed, listed);
}

// A tetrad whose reads fail is listed only with what was read: no type, FIFO line or status
// that a failed read left to chance; the failures make info exit 1.
TEST_F(EndToEndTest, CliInfoPrintsOnlyWhatWasRead) {
    {
        std::ofstream ini(dir + "/zam.ini");
        ini << "[board.f]\nname = Faulty\ndrivers = larvon\n"
               "[board.f.tetrad.0]\ntype = 0x01\n"
               "[board.f.tetrad.1]\ntype = 0x02\nfail = 0x100\n" // its type cannot be read
               "[board.f.tetrad.2]\ntype = 0x03\nfifo = output\nlocation = external\nfail = 0x103\n"; // nor its FIFO
    }
    Run info = cli("info");
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, "board: Faulty, DevID = 0x0, RevID = 0x0, PID = 0, Bus = 0, Dev = 0.\n"
                        "tetrad 0: 0x 1 (MAIN)\ntetrad 0 FIFO: none\ntetrad 0 status: 0x0000 0000000000000000\n"
                        "tetrad 1 FIFO: none\ntetrad 1 status: 0x0000 0000000000000000\n"
                        "tetrad 2: 0x 3 (PIO_STD)\ntetrad 2 status: 0x0001 0000000000000001\n");
    EXPECT_EQ(info.err, "Error operation: Tetr = 0x0001, Reg = 0x0100\nstatus 0xC0000442 STATUS_REGISTER_FAULT\n"
                        "board has 3 tetrads\n"
                        "Error operation: Tetr = 0x0002, Reg = 0x0103\nstatus 0xC0000442 STATUS_REGISTER_FAULT\n");
}

// Only the default name may stand for the built-in board: a file named with --config that is
// not there, or that is refused, gives the shell's line and exit 2, and nothing is read.
TEST_F(EndToEndTest, CliConfigurationNamedByTheUserMustBeThere) {
    struct Case {
        const char *arguments;
        mode_t zamIniMode; // 0: no zam.ini in the folder
        int status;
        const char *err; // what stderr begins with when refused, else all it holds
    };
    const Case cases[] = {
        {"--config nosuch.ini info", 0, 2, "zam: nosuch.ini: no such file"},
        {"--config zam.ini info", 0, 2, "zam: zam.ini: no such file"},
        {"--config=/nonexistent/zam.ini status 0", 0, 2, "zam: /nonexistent/zam.ini: no such file"},
        {"--config zam.ini status 0", 0664, 2, "zam: zam.ini: refused: writable by group or others"},
        {"status 0", 0664, 2, "zam: zam.ini: refused: writable by group or others"},
        {"status 0", 0, 0, ""},
        {"--config zam.ini status 0", 0644, 0, "board has 1 tetrad\n"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(dir + "/zam.ini");
        if (c.zamIniMode != 0) {
            std::ofstream(dir + "/zam.ini") << "[board.a]\nname = A\ndrivers = larvon\n[board.a.tetrad.0]\ntype = 1\n";
            ASSERT_EQ(::chmod((dir + "/zam.ini").c_str(), c.zamIniMode), 0);
        }
        Run run = cli(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        if (c.status == 2) {
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.arguments << "\n" << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.arguments << "\n" << run.err;
            EXPECT_EQ(run.out, "") << c.arguments;
        } else {
            EXPECT_EQ(run.err, c.err) << c.arguments;
        }
    }
}

// When start-up cannot reach "REG0", one line names the step and its Status; nothing else
// is tried, and no result is printed.
TEST_F(EndToEndTest, CliStartUpThatCannotReachTheRegisterServiceSaysWhereOnce) {
    struct Case {
        const char *what;
        const char *zamIni;
        const char *lastLine;
        size_t shellLines; // "zam:" lines before it
    };
    const Case cases[] = {
        {"no board", "; no boards\n",
         "Start-up failed: ZAM_init(\"zam.ini\") found no board: status 0x00000000 STATUS_SUCCESS", 0},
        {"no driver", "[board.a]\nname = A\ndrivers = nosuchdriver\n",
         "Start-up failed: board 0 lists no service \"REG0\" (0 services); ZAM_init answered status 0xC0000431 "
         "STATUS_DRIVER_LOAD_FAILED",
         1},
        {"server down", "[board.r]\nname = Rack\nremote = 127.0.0.1:1\ninsecure_plaintext = yes\n",
         "Start-up failed: ZAM_open of board 0 gave no handle; ZAM_init answered status 0xC0000450 "
         "STATUS_REMOTE_UNAVAILABLE",
         1},
    };
    for (const Case &c : cases) {
        std::ofstream(dir + "/zam.ini") << c.zamIni;
        for (const char *command : {"info", "read 0 100", "test 0 200 1"}) {
            Run run = cli(command);
            EXPECT_EQ(run.status, 1) << c.what << ": " << command;
            EXPECT_EQ(run.out, "") << c.what << ": " << command;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.shellLines + 1)
                << c.what << ": " << command << "\n"
                << run.err;
            EXPECT_THAT(run.err, ::testing::EndsWith(std::string(c.lastLine) + "\n")) << c.what << ": " << command;
        }
    }
}

} // namespace
} // namespace bench
