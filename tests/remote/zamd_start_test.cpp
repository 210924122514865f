// zamd's start: what it refuses to start with, each named in one line that says why, and what
// it says when it starts. Each case a zamd of its own, on the test CA's certificates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "zamd_process.h"

namespace remote_test {
namespace {

namespace fs = std::filesystem;

// Relative names of files that SetUp() copies into each case's folder.
constexpr char TLS_KEYS[] = "certificate = server.crt\nkey = server.key\nclient_ca = ca.crt\n";
constexpr char CLIENT[] = "[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n";
// The expected messages below spell this number out as "user 12345", so the two change together.
constexpr uid_t SOMEONE_ELSE = 12345;

struct Outcome {
    // It stays -1 for a zamd that a signal ended, that never said it listens, or that did not stop
    // with status 0.
    int exit = -1; // 0 for a zamd that started (it is stopped at once)
    std::string log;
};

// A folder with the test CA's certificates (made once), where each case writes its files.
class ZamdStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/zamd_start.XXXXXX";
        certificates = ::mkdtemp(pattern);
        const std::string script = std::string(PEL_SOURCE_DIR) + "/scripts/make-test-certs.sh";
        ASSERT_EQ(std::system((script + " " + certificates + " alice >/dev/null").c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + certificates + "'").c_str()); }

    // Gives each case fresh copies, so a mode, owner or content changed by one case cannot reach
    // the next. The table tests also call it by hand between cases.
    void SetUp() override {
        char pattern[] = "/tmp/zamd_case.XXXXXX";
        folder = ::mkdtemp(pattern);
        for (const char *name : {"ca.crt", "server.crt", "server.key", "alice.crt", "alice.key"})
            fs::copy_file(certificates + "/" + name, folder + "/" + name);
        ::mkdir((folder + "/run").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (folder + "/run").c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    // zamd with `config` as its zamd.ini (empty: the one the case made), from the folder `cwd`
    // (the case's folder when empty), JOURNAL_STREAM set to `journal` ("": its log's) when
    // given: its exit status, or 0 once it says it listens (then it is stopped).
    Outcome start(const std::string &config, const std::string &cwd = {}, const char *journal = nullptr) {
        const std::string ini = folder + "/zamd.ini", log = folder + "/zamd.log";
        // An empty config leaves zamd.ini untouched, which keeps the mode, owner or link that a
        // case gave it.
        if (!config.empty()) writeText(ini, config, 0600);
        // The log has to exist before the stat below. The child's freopen() truncates this same
        // file and keeps its inode, so the device and inode taken here still name the child's
        // standard error.
        writeText(log, "", 0644);
        struct stat logStatus {};
        ::stat(log.c_str(), &logStatus);
        // JOURNAL_STREAM holds "device:inode" in decimal, the form systemd gives it.
        const std::string stream = std::to_string(logStatus.st_dev) + ":" + std::to_string(logStatus.st_ino);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!std::freopen(log.c_str(), "w", stderr) || ::chdir((cwd.empty() ? folder : cwd).c_str()) != 0)
                ::_exit(126);
            // Null leaves the variable as inherited, an empty string puts in the log's own device
            // and inode, and other text is passed on as it is.
            if (journal) ::setenv("JOURNAL_STREAM", *journal ? journal : stream.c_str(), 1);
            ::execl(ZAMD_PATH, "zamd", "--config", ini.c_str(), nullptr);
            ::_exit(127);
        }
        Outcome run;
        int status = 0;
        // Up to about 20 seconds (400 times 50 ms) for one of two ends: zamd exits by itself,
        // which is how a refusal shows, or it says it listens and is then stopped.
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                run.log = readText(log);
                return run;
            }
            if (readText(log).find("listening on") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        // Status 0 alone is not enough: a zamd that never listened within the wait but stopped
        // properly on SIGTERM gives -1.
        run.exit =
            WIFEXITED(status) && WEXITSTATUS(status) == 0 && readText(log).find("listening on") != std::string::npos
                ? 0
                : -1;
        // Read again after the child is reaped, so that lines written while stopping are included.
        run.log = readText(log);
        return run;
    }

    static std::string certificates;
    std::string folder;
};
std::string ZamdStartTest::certificates;

// CLIENT comes after the keys because its header ends the [server] section. Port 0 lets the cases
// run without a fixed port being free.
std::string server(const std::string &keys) { return "[server]\nlisten = 127.0.0.1:0\n" + keys + CLIENT; }

TEST_F(ZamdStartTest, RefusesFilesOthersMayChangeOrReadAndNamesTheFileAndWhy) {
    struct Case {
        const char *name;
        std::function<void(const std::string &folder)> setUp;
        // Text the log must hold; empty marks the case in which zamd is to start.
        const char *said;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a key others may read", [](const std::string &f) { ::chmod((f + "/server.key").c_str(), 0644); },
         "server.key: refused: a private key open to group or others (mode 0644", false},
        {"a key others may write", [](const std::string &f) { ::chmod((f + "/server.key").c_str(), 0666); },
         "server.key: refused: writable by group or others (mode 0666)", false},
        {"a key of another user",
         [](const std::string &f) { [[maybe_unused]] int r = ::chown((f + "/server.key").c_str(), SOMEONE_ELSE, 0); },
         "server.key: refused: owned by user 12345", true},
        {"a world-writable zamd.ini",
         [](const std::string &f) {
             // The case writes the file itself, because start() would write a given config with
             // mode 0600 and so undo the change that follows.
             writeText(f + "/zamd.ini", server(TLS_KEYS), 0600);
             ::chmod((f + "/zamd.ini").c_str(), 0666);
         },
         "zamd.ini: refused: writable by group or others (mode 0666)", false},
        {"a zamd.ini of another user",
         [](const std::string &f) {
             writeText(f + "/zamd.ini", server(TLS_KEYS), 0600);
             // Ownership changes last, once the content and mode are in place. The result is bound
             // only to quiet the unused-result warning.
             [[maybe_unused]] int r = ::chown((f + "/zamd.ini").c_str(), SOMEONE_ELSE, 0);
         },
         "zamd.ini: refused: owned by user 12345", true},
        {"a zamd.ini that is a symbolic link",
         [](const std::string &f) {
             // The target has the mode 0600 that a plain zamd.ini would have, so only the link can
             // be the cause of the refusal.
             writeText(f + "/real.ini", server(TLS_KEYS), 0600);
             fs::create_symlink(f + "/real.ini", f + "/zamd.ini");
         },
         "zamd.ini: refused: a symbolic link", false},
        // The same files, each as it should be: the server starts.
        {"a key only its owner may read, a zamd.ini only its owner may write", [](const std::string &) {}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without root the chown in setUp would fail and the file would stay acceptable, so the
        // case is skipped rather than failed.
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped '%s': only root can give a file to another user\n", c.name);
            continue;
        }
        // The fixture has already run SetUp() once, so its folder is removed before a new one is
        // made. The last folder is left for the fixture's own TearDown().
        TearDown();
        SetUp();
        c.setUp(folder);
        // A zamd.ini the case made stays as it is.
        const bool made = fs::exists(folder + "/zamd.ini") || fs::is_symlink(folder + "/zamd.ini");
        // The check for a link beside exists() matters because exists() follows links and would
        // miss a dangling one.
        const Outcome run = start(made ? std::string() : server(TLS_KEYS));
        // A refusal is exit status 2, which also tells it from 126 and 127, the child's own
        // failures before zamd runs.
        EXPECT_EQ(run.exit, *c.said ? 2 : 0) << run.log;
        // Searching for an empty text finds it at position 0, so this holds trivially for the case
        // that starts.
        EXPECT_NE(run.log.find(c.said), std::string::npos) << run.log;
    }
}

// Each fault at start names itself, not "cannot listen", and stops zamd before it serves.
TEST_F(ZamdStartTest, AConfigurationThatCannotServeIsAnErrorAtStartNamingTheRealProblem) {
    struct Case {
        const char *name;
        std::string config;
        std::function<void(const std::string &folder)> setUp;
        const char *said;
    };
    const std::string tls = TLS_KEYS;
    const auto none = [](const std::string &) {};
    // The first two cases write out the whole [server] section because server() fixes the listen
    // address they need to vary. In the third, alice.key is a valid key, only of another
    // certificate.
    const Case cases[] = {
        {"a port past 65535", "[server]\nlisten = 127.0.0.1:99999\n" + tls + CLIENT, none,
         "bad value '127.0.0.1:99999' for 'listen' (host:port, port 0 to 65535): port '99999' is not 0 to 65535"},
        {"no port", "[server]\nlisten = 127.0.0.1\n" + tls + CLIENT, none,
         "bad value '127.0.0.1' for 'listen' (host:port, port 0 to 65535): no port"},
        {"a key that is not the certificate's",
         server("certificate = server.crt\nkey = alice.key\nclient_ca = ca.crt\n"), none,
         "alice.key: not the key of the certificate in"},
        {"a CA file of no certificate", server(tls),
         [](const std::string &f) { writeText(f + "/ca.crt", "not a certificate at all\n", 0644); },
         "ca.crt: no CA certificate in it"},
        {"a named zam_ini that is not there", server(tls + "zam_ini = missing.ini\n"), none,
         "zam_ini FOLDER/missing.ini: cannot be read: No such file or directory"},
        {"a named zam_ini with errors", server(tls + "zam_ini = broken.ini\n"),
         [](const std::string &f) { writeText(f + "/broken.ini", "[board.x]\nno_such_key = 1\n", 0600); },
         "broken.ini: the board shell refused it (ZAM_init 0x"},
        {"a connection bound of none", server(tls + "max_connections = 0\n"), none,
         "bad value '0' for 'max_connections' (1 to 65536)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setUp(folder);
        const Outcome run = start(c.config);
        EXPECT_EQ(run.exit, 2) << run.log;
        std::string said = c.said;
        // The temporary folder's name is known only at run time, so the table holds the six-letter
        // placeholder FOLDER, replaced here. Texts without it are searched for as they stand.
        if (const size_t at = said.find("FOLDER"); at != said.npos) said.replace(at, 6, folder);
        EXPECT_NE(run.log.find(said), std::string::npos) << run.log;
        // The right message is not enough: zamd must also not have begun to listen before it gave
        // up.
        EXPECT_EQ(run.log.find("listening on"), std::string::npos) << run.log;
    }
}

// Without zam_ini, the boards are those of the zam.ini beside zamd.ini, wherever zamd was
// started from; without one there, the built-in board, and the log says which.
TEST_F(ZamdStartTest, WithoutAZamIniKeyTheBoardsAreThoseOfTheZamIniBesideTheConfiguration) {
    // This folder's zam.ini has two boards, so reading it by mistake would show neither the
    // built-in board nor the one board expected later.
    const std::string elsewhere = folder + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0755);
    // One board in the current folder, which must not be the one read.
    writeText(elsewhere + "/zam.ini",
              "[board.a]\n[board.a.tetrad.0]\ntype = 1\nfifo = none\n"
              "[board.b]\n[board.b.tetrad.0]\ntype = 1\nfifo = none\n",
              0600);
    Outcome run = start(server(TLS_KEYS), elsewhere);
    EXPECT_EQ(run.exit, 0) << run.log;
    EXPECT_NE(run.log.find("zamd: the built-in board (no file " + folder + "/zam.ini)"), std::string::npos) << run.log;

    // The same start from the same current folder, now with a zam.ini beside zamd.ini: only that
    // file can change the outcome.
    writeText(folder + "/zam.ini", readText(std::string(PEL_SOURCE_DIR) + "/zam.example.ini"), 0600);
    run = start(server(TLS_KEYS), elsewhere);
    EXPECT_EQ(run.exit, 0) << run.log;
    EXPECT_NE(run.log.find("zamd: 1 board(s) from " + folder + "/zam.ini"), std::string::npos) << run.log;
}

// Every line carries the time, unless standard error is the journal, which adds its own.
TEST_F(ZamdStartTest, LogLinesCarryTheTimeExceptOnTheJournal) {
    // Both patterns are anchored at the line's start, so the plain one fails on a stamped line as
    // well as the other way round.
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z zamd: listening on )");
    const std::regex plain(R"(^zamd: listening on )");
    struct Case {
        const char *name;
        const char *journal;
        bool stampedLines;
    };
    // The variable alone must not turn the stamps off: "1:2" is set but names a stream other than
    // the log, so the time is still expected. The empty string becomes the log's own stream in
    // start().
    const Case cases[] = {{"no journal", nullptr, true}, {"the journal", "", false}, {"another stream", "1:2", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = start(server(TLS_KEYS), {}, c.journal);
        // An exit of 0 also means that the log holds a "listening on" line, so the loop below has
        // at least one line to check.
        ASSERT_EQ(run.exit, 0) << run.log;
        std::istringstream lines(run.log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("listening on") == std::string::npos) continue;
            EXPECT_TRUE(std::regex_search(line, c.stampedLines ? stamped : plain)) << line;
        }
    }
}

} // namespace
} // namespace remote_test
