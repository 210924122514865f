#include "zamd_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace remote_test {

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {

void writeText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

} // namespace

Zamd::Zamd(const std::string &clients, const std::string &serverKeys) {
    char pattern[] = "/tmp/zamd_test.XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const std::string script = std::string(PEL_SOURCE_DIR) + "/scripts/make-test-certs.sh";
    if (!run(script + " " + folder_ + " alice bob carol >/dev/null") ||
        !run(script + " " + folder_ + "/other mallory >/dev/null"))
        return;
    // The boards' state and every kernel object stay in the test's own folder.
    ::mkdir((folder_ + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
    writeText(folder_ + "/zamd.ini", "[server]\nlisten = 127.0.0.1:0\nzam_ini = no-such-zam.ini\n" +
                                         (serverKeys.empty() ? std::string("certificate = server.crt\nkey = server.key\n"
                                                                           "client_ca = ca.crt\n")
                                                             : serverKeys) +
                                         "\n" + clients);
    const std::string log = folder_ + "/zamd.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        std::freopen(log.c_str(), "w", stderr);
        ::chdir(folder_.c_str());
        ::execl(ZAMD_PATH, "zamd", "--config", (folder_ + "/zamd.ini").c_str(), nullptr);
        ::_exit(127);
    }
    const std::regex listening("listening on [^ ]*:([0-9]+)");
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        std::smatch match;
        const std::string text = readText(log);
        if (std::regex_search(text, match, listening)) port_ = std::stoi(match[1]);
        else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        } else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int Zamd::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

Zamd::~Zamd() {
    stop();
    if (!folder_.empty()) run("rm -rf '" + folder_ + "'");
}

std::shared_ptr<grpc::Channel> Zamd::channel(const std::string &client) const {
    const std::string base = client == "mallory" ? folder_ + "/other/" : folder_ + "/";
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = readText(folder_ + "/ca.crt");
    options.pem_private_key = readText(base + client + ".key");
    options.pem_cert_chain = readText(base + client + ".crt");
    return grpc::CreateChannel("localhost:" + std::to_string(port_), grpc::SslCredentials(options));
}

std::shared_ptr<grpc::Channel> Zamd::channelWithoutCertificate() const {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = readText(folder_ + "/ca.crt");
    return grpc::CreateChannel("localhost:" + std::to_string(port_), grpc::SslCredentials(options));
}

std::unique_ptr<grpc::ClientContext> contextWithDeadline(int seconds) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    return context;
}

} // namespace remote_test
