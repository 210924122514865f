// A zamd of the test's own, as a child process: certificates made by
// scripts/make-test-certs.sh, a configuration in a temporary folder, the boards' state and
// kernel objects in that folder too. No gRPC here, so shell-level tests can use it from a
// process that reaches the server only through libzam.so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "scoped_object_namespace.h"

namespace remote_test {

std::string readText(const std::string &path);
void writeText(const std::string &path, const std::string &text, unsigned mode = 0600);
// Whether `size` bytes are the external source's: a continuing 32-bit counter, from any byte
// of it on (a block of a size that is no whole number of words leaves the next part way into one).
bool continuingCounter(const void *block, size_t size);

class ZamdProcess {
public:
    // `clients` is the [client.*] part of the configuration; certificates are made in
    // `folder()` for alice, bob and carol by one CA, and for mallory by another (other/).
    // `descriptorLimit`, when not 0, is the server's soft and hard RLIMIT_NOFILE (ulimit -n).
    explicit ZamdProcess(const std::string &clients, const std::string &serverKeys = {}, unsigned descriptorLimit = 0);
    ~ZamdProcess();
    ZamdProcess(const ZamdProcess &) = delete;
    ZamdProcess &operator=(const ZamdProcess &) = delete;

    bool running() const { return port_ != 0 && pid_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &folder() const { return folder_; }
    std::string log() const { return readText(folder_ + "/zamd.log"); }
    // The log's lines that hold every one of `parts`.
    size_t logLinesWith(const std::vector<std::string> &parts) const;
    // Whether the log comes to hold such a line within `seconds`, looked at every 20 ms.
    bool awaitLogLine(const std::vector<std::string> &parts, int seconds = 10) const;

    // SIGTERM, then the exit status (or -1 when it did not stop in time and was killed).
    int stop();
    // SIGKILL, at once.
    void kill();
    // A fresh zamd on the same port (after stop or kill); false when it does not come up.
    bool restart();
    // SIGSTOP / SIGCONT: a server that holds its connections and never answers.
    void pause();
    void resume();

    // A client zam.ini in the folder naming the server as a remote board, for `client`'s
    // certificate; `extra` lines go into the board section; `viaPort`, when not 0, is a
    // relay's port on the loopback to reach the server through. Its path.
    std::string clientZamIni(const std::string &client, const std::string &extra = {}, int viaPort = 0) const;

private:
    bool start(const std::string &listen);
    // Fails the running test when the server's log holds a sanitizer's report: a report that
    // ends the server shows in its exit status, which only the tests that stop it look at.
    void expectNoSanitizerReport() const;

    test_support::ScopedObjectNamespace namespace_{"zamd"};
    std::string folder_;
    std::string clients_, serverKeys_;
    unsigned descriptorLimit_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
    bool paused_ = false;
};

} // namespace remote_test
