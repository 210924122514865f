/*
 * Runs zamd as a child process for tests, in a temporary folder with its certificates,
 * configuration and log. The constructor makes the folder and certificates, then start() writes
 * zamd.ini, forks and watches the log for the port; a failed setup leaves port_ at 0. The log is
 * the channel back from the child: the port, the line searches and the sanitizer check all read
 * it. A pid_ above 0 is a child not yet reaped, which stop(), kill() and the destructor rely on.
 */
#include "zamd_process.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace remote_test {

// A file that cannot be opened reads as an empty string, so a log not yet made counts as having no
// lines.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of its statement, so the text is written out before the
// mode changes; chmod, unlike creation, ignores the umask.
void writeText(const std::string &path, const std::string &text, unsigned mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

bool continuingCounter(const void *block, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(block);
    auto counterByte = [](uint32_t word, size_t byte) { return uint8_t(word >> (8 * byte)); };
    for (size_t phase = 0; phase < 4; ++phase) {
        // The base needs four whole bytes at this phase, so a block shorter than 4 bytes gives
        // false.
        if (size < phase + 4) continue;
        uint32_t base = 0;
        std::memcpy(&base, bytes + phase, 4);
        // Byte i is byte (i - phase) mod 4 of word base + (i - phase) / 4, counting from the word at `phase`.
        bool matches = true;
        for (size_t i = 0; i < size && matches; ++i) {
            const int64_t k = int64_t(i) - int64_t(phase);
            // Division truncates towards zero, so -1 / 4 would give word 0; the up to three bytes
            // before the phase belong to word -1. For bytes 00 06 00 00 00 07, phase 1 gives base
            // 6, and byte 0 has k = -1: byte 3 of word 5, which is 0.
            const int64_t word = k >= 0 ? k / 4 : -1;
            // Unsigned addition wraps, so a counter passing from 0xFFFFFFFF to 0 still continues.
            matches = bytes[i] == counterByte(base + uint32_t(word), size_t(k - word * 4));
        }
        if (matches) return true;
    }
    return false;
}

namespace {

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

} // namespace

ZamdProcess::ZamdProcess(const std::string &clients, const std::string &serverKeys, unsigned descriptorLimit)
    : clients_(clients), serverKeys_(serverKeys), descriptorLimit_(descriptorLimit) {
    char pattern[] = "/tmp/zamd_test.XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const std::string script = std::string(PEL_SOURCE_DIR) + "/scripts/make-test-certs.sh";
    if (!run(script + " " + folder_ + " alice bob carol >/dev/null") ||
        !run(script + " " + folder_ + "/other mallory >/dev/null"))
        return;
    // The boards' state and every kernel object stay in the test's own folder.
    ::mkdir((folder_ + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
    // Port 0 lets the system choose a free port. The environment is set first because the forked
    // child inherits it.
    start("127.0.0.1:0");
}

bool ZamdProcess::start(const std::string &listen) {
    // The client sections go last, since keys written after their headers would no longer belong
    // to [server].
    writeText(folder_ + "/zamd.ini",
              "[server]\nlisten = " + listen + "\n" +
                  (serverKeys_.empty() ? std::string("certificate = server.crt\nkey = server.key\n"
                                                     "client_ca = ca.crt\n")
                                       : serverKeys_) +
                  "\n" + clients_);
    const std::string log = folder_ + "/zamd.log";
    // Must run before the log is emptied below, or the previous server's report would be lost.
    expectNoSanitizerReport(); // of the server this one follows on
    writeText(log, "", 0644);
    // Taken before fork(), so the child can tell if its parent died before the death signal was
    // armed.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies (a failed sanitizer check aborts it) takes its server along.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        if (!std::freopen(log.c_str(), "w", stderr) || ::chdir(folder_.c_str()) != 0) ::_exit(126);
        const rlimit limit{descriptorLimit_, descriptorLimit_};
        if (descriptorLimit_ && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(124);
        ::execl(ZAMD_PATH, "zamd", "--config", (folder_ + "/zamd.ini").c_str(), nullptr);
        ::_exit(127);
    }
    port_ = 0;
    // The greedy part runs to the last colon before digits, so [::1]:5000 gives 5000.
    const std::regex listening("listening on [^ ]*:([0-9]+)");
    // Waits about 20 seconds (400 times 50 ms). On a timeout pid_ is kept, so stop() can still end
    // the child.
    for (int i = 0; i < 400 && port_ == 0; ++i) {
        std::smatch match;
        const std::string text = readText(log);
        if (std::regex_search(text, match, listening))
            port_ = std::stoi(match[1]);
        else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        } else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return port_ != 0;
}

int ZamdProcess::stop() {
    if (pid_ <= 0) return -1;
    // A stopped process would leave SIGTERM pending and run into the 10 second limit below.
    resume();
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill();
    return -1;
}

void ZamdProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    paused_ = false;
}

bool ZamdProcess::restart() {
    if (pid_ > 0) stop();
    // Saved first because start() sets port_ to 0 before it looks for the new one.
    const int port = port_;
    return start("127.0.0.1:" + std::to_string(port)) && port_ == port;
}

void ZamdProcess::pause() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
    paused_ = true;
    // The signal is only sent by kill(): wait until the process is seen stopped ("T").
    for (int i = 0; i < 2000; ++i) {
        const std::string stat = readText("/proc/" + std::to_string(pid_) + "/stat");
        // The command name sits in parentheses and may itself hold spaces or a ')', so the state
        // letter is found two characters after the last one.
        const size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ZamdProcess::resume() {
    if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
}

size_t ZamdProcess::logLinesWith(const std::vector<std::string> &parts) const {
    std::istringstream lines(log());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string &part : parts) all = all && line.find(part) != std::string::npos;
        if (all) ++count;
    }
    return count;
}

bool ZamdProcess::awaitLogLine(const std::vector<std::string> &parts, int seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (logLinesWith(parts) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ZamdProcess::clientZamIni(const std::string &client, const std::string &extra, int viaPort) const {
    // Only mallory's own certificate and key come from other/; the CA stays the one that signed
    // the server's.
    const std::string base = client == "mallory" ? "other/" : "";
    const std::string path = folder_ + "/zam-" + client + ".ini";
    writeText(path, "[board.lab]\nremote = localhost:" + std::to_string(viaPort ? viaPort : port_) +
                        "\nca = ca.crt\ncertificate = " + base + client + ".crt\nkey = " + base + client + ".key\n" +
                        extra);
    return path;
}

void ZamdProcess::expectNoSanitizerReport() const {
    const std::string text = log();
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "zamd's log holds a sanitizer's report:\n" << text;
}

ZamdProcess::~ZamdProcess() {
    // Stopping first lets reports written at exit reach the log, which must be read before the
    // folder goes.
    stop();
    expectNoSanitizerReport();
    if (!folder_.empty()) run("rm -rf '" + folder_ + "'");
}

} // namespace remote_test
