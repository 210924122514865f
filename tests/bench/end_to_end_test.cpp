// The dialog and pel_cli through the real libzam.so, liblarvon.so and the built-in board.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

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

// On a board of two tetrads start-up cannot read tetrads 2 to 7: its messages are shown,
// but a command that works exits 0, and one that fails exits 1.
TEST_F(EndToEndTest, CliExitStatusFollowsTheCommandNotStartUp) {
    {
        std::ofstream ini(dir + "/zam.ini");
        ini << "[board.two]\nname = Two tetrads\ndrivers = larvon\n"
               "[board.two.tetrad.0]\ntype = 0x01\n"
               "[board.two.tetrad.1]\ntype = 0x02\nfifo = output\nwidth = 32\ndepth = 16\n";
    }
    std::string startUpMessages;
    for (unsigned tetrad = 2; tetrad < 8; ++tetrad)
        startUpMessages += "Error operation: Tetr = 0x000" + std::to_string(tetrad) +
                           ", Reg = 0x0100\nstatus 0xC0000440 STATUS_NO_SUCH_TETRAD\n";

    Run read = cli("read 1 200");
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "0x0200 = 0x0000\n");
    EXPECT_EQ(read.err, startUpMessages);

    Run put = cli("put 1 --size 64");
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_THAT(put.out, HasSubstr("64 bytes in "));

    Run failing = cli("read 2 200");
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out, "");
    EXPECT_EQ(failing.err, startUpMessages + "Error reading: Tetr = 0x0002, Reg = 0x0200\n"
                                             "status 0xC0000440 STATUS_NO_SUCH_TETRAD\n");
}

} // namespace
} // namespace bench
