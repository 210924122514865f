// The pel_bench program's own arguments: what it accepts, and what it refuses before any window.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct ProgramRun {
    int status;
    std::string out, err;
};

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// pel_bench in a folder of its own, so the default zam.ini is nowhere to be found; a dialog
// that opened after all is closed after 30 s.
ProgramRun runProgram(const std::string &folder, const std::string &arguments) {
    const std::string errFile = folder + "/stderr.txt";
    const std::string command =
        "cd '" + folder + "' && timeout 30 '" PEL_BENCH_PATH "' " + arguments + " 2>'" + errFile + "'";
    ProgramRun run{-1, {}, {}};
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = fileText(errFile);
    return run;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pel_bench_program_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string folder;
};

TEST_F(ProgramTest, ArgumentsItDoesNotKnowAreRefusedWithTheUsage) {
    const char *const refused[] = {"--frobnicate", "-platform offscreen",           "extra",           "--config",
                                   "--config=",    "--config a.ini --config b.ini", "--help --version"};
    for (const char *arguments : refused) {
        ProgramRun run = runProgram(folder, arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_NE(run.err.find("Usage: pel_bench [--help] [--version] [--config FILE]\n"), std::string::npos)
            << arguments << "\n"
            << run.err;
    }
    ProgramRun help = runProgram(folder, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--config FILE"), std::string::npos) << help.out;
}

// A file named with --config that is not there, or that is refused, closes the program with
// the shell's line and exit 2 before the dialog is shown.
TEST_F(ProgramTest, AConfigurationNamedByTheUserMustBeThere) {
    std::ofstream(folder + "/open.ini") << "[board.a]\nname = A\n";
    ASSERT_EQ(::chmod((folder + "/open.ini").c_str(), 0666), 0);
    const struct {
        const char *arguments;
        const char *line;
    } cases[] = {
        {"--config nosuch.ini", "zam: nosuch.ini: no such file"},
        {"--config=open.ini", "zam: open.ini: refused: writable by group or others"},
    };
    for (const auto &c : cases) {
        ProgramRun run = runProgram(folder, c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.err.find("zam:"), run.err.rfind("zam:")) << c.arguments << ": one line\n" << run.err;
    }
}

} // namespace
