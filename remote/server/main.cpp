// zamd: serves this machine's boards, as its board shell sees them, to admitted clients on
// other machines, over gRPC with mutual TLS.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "board_service.h"
#include "server_config.h"
#include "unique_fd.h"
#include "zam.h"

namespace {

// SIGTERM and SIGINT only write a byte here; the main thread reads it. (gRPC starts
// threads of its own before main, so blocking the signals and waiting for them cannot work.)
int stopPipeWrite = -1;

extern "C" void onStopSignal(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(stopPipeWrite, &byte, 1);
}

bool readFile(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return static_cast<bool>(in) || in.eof();
}

// TLS with a client certificate that the configured CA signed, required of every client.
std::shared_ptr<grpc::ServerCredentials> credentialsFor(const zamd::ServerConfig &config, std::string &error) {
    if (config.certificate.empty()) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    const std::pair<const std::string *, std::string *> files[] = {{&config.certificate, &pair.cert_chain},
                                                                   {&config.key, &pair.private_key},
                                                                   {&config.clientCa, &options.pem_root_certs}};
    for (const auto &[path, text] : files) {
        if (!readFile(*path, *text)) {
            error = "cannot read " + *path;
            return nullptr;
        }
    }
    options.pem_key_cert_pairs.push_back(std::move(pair));
    return grpc::SslServerCredentials(options);
}

} // namespace

int main(int argc, char **argv) {
    std::string configPath;
    CLI::App app{"zamd: this machine's boards for clients on other machines, over gRPC with mutual TLS"};
    app.set_version_flag("--version", "zamd " PEL_BENCH_VERSION);
    app.add_option("--config", configPath, "The server's configuration file")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }

    zamd::ServerConfig config;
    std::string error;
    if (!zamd::readServerConfig(configPath, config, error)) {
        std::fprintf(stderr, "zamd: %s\n", error.c_str());
        return 2;
    }
    if (std::string problem = zamd::transportProblem(config); !problem.empty()) {
        std::fprintf(stderr, "zamd: %s: %s\n", configPath.c_str(), problem.c_str());
        return 2;
    }
    auto credentials = credentialsFor(config, error);
    if (!credentials) {
        std::fprintf(stderr, "zamd: %s\n", error.c_str());
        return 1;
    }

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        std::perror("zamd: pipe");
        return 1;
    }
    const kernel::UniqueFd stopRead(pipeEnds[0]), stopWrite(pipeEnds[1]);
    stopPipeWrite = stopWrite.get();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    uint32_t boardCount = 0;
    const Status initStatus = ZAM_init(config.zamIni.c_str(), &boardCount);
    std::fprintf(stderr, "zamd: %u board(s) from %s (ZAM_init 0x%08X)\n", boardCount, config.zamIni.c_str(),
                 initStatus);

    zamd::BoardService service(config, stderr);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(config.listen, credentials, &port);
    // A client machine that vanishes without a word (power, cable) leaves its connection
    // open: pings find it gone within 40 s, and its session's handles go back. Pings go on
    // while a session stream is all the connection carries.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // No connection carries more calls at once than one client may have: the streams beyond
    // wait in the client's transport, instead of queueing up here to be turned away one by one.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, int(config.limits.callsPerClient));
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "zamd: cannot listen on %s\n", config.listen.c_str());
        ignoreStatus(ZAM_cleanup()); // cleanup always answers success
        return 1;
    }
    // The port actually bound, for a configuration that asks for any free one (port 0).
    const std::string bound = config.listen.substr(0, config.listen.rfind(':') + 1) + std::to_string(port);
    std::fprintf(stderr, "zamd: listening on %s%s\n", bound.c_str(),
                 config.certificate.empty() ? " (plain text, loopback only)" : " (mutual TLS)");

    // The main thread waits for the stop byte itself, in poll(): the kernel hands a signal sent
    // to the process to the main thread first, and poll() returns on every signal, SA_RESTART
    // or not. ThreadSanitizer runs a handler only as its thread leaves a call it watches, which
    // a thread parked in gRPC's Server::Wait() or in a restarted read() never does.
    pollfd stopPoll{stopRead.get(), POLLIN, 0};
    while (::poll(&stopPoll, 1, -1) < 0 && errno == EINTR) {}
    unsigned char signal = 0;
    while (::read(stopRead.get(), &signal, 1) < 0 && errno == EINTR) {}
    std::fprintf(stderr, "zamd: stopping (%s)\n", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Session streams never finish on their own; their handles wait for releaseAll.
    service.endSessions();
    // Calls in flight get a moment to finish, then are cancelled.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
    service.releaseAll();
    ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    std::fprintf(stderr, "zamd: stopped\n");
    return 0;
}
