// zamd: serves this machine's boards, as its board shell sees them, to admitted clients on
// other machines, over gRPC with mutual TLS.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "board_service.h"
#include "doorkeeper.h"
#include "log_line.h"
#include "server_config.h"
#include "status_name_table.h"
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

void say(const std::string &line) { zamd::writeLogLine(stderr, line); }

// gRPC's own lines go to zamd's log, stamped as the rest. A TLS handshake that failed says
// why (gRPC does not say whose: the peer's address is in no line it writes then).
extern "C" void onGrpcLogLine(gpr_log_func_args *args) {
    const std::string text = args->message ? args->message : "";
    constexpr std::string_view HANDSHAKE = "Handshake failed with fatal error ";
    if (const size_t at = text.find(HANDSHAKE); at != std::string::npos)
        say("TLS handshake refused: " + text.substr(at + HANDSHAKE.size()));
    else
        say(std::string("gRPC ") + gpr_log_severity_string(args->severity) + ": " + text + " (" +
            (args->file ? args->file : "?") + ":" + std::to_string(args->line) + ")");
}

// Descriptors kept for all but connections: gRPC's own, the board shell's, the log.
constexpr rlim_t DESCRIPTORS_KEPT = 64;
// Memory of closed connections goes back to the system at most this often.
constexpr auto TRIM_EVERY = std::chrono::seconds(2);

std::string statusText(Status status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    for (const StatusName &s : STATUS_NAMES)
        if (s.code == status) return std::string(text) + " " + s.name;
    return text;
}

// OpenSSL's first queued reason, for a file that does not say what it should.
std::string sslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no PEM data";
    if (code) ERR_error_string_n(code, text, sizeof text);
    return text;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio bioOf(const std::string &text) { return Bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free); }

// The TLS files as TLS will read them, judged now: a certificate chain, the key of its first
// certificate, a CA of at least one certificate. Empty, or what is wrong and with which file.
std::string tlsFilesProblem(const zamd::ServerConfig &config, const std::string &chain, const std::string &key,
                            const std::string &ca) {
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bioOf(chain).get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) return config.certificate + ": no certificate in it (" + sslReason() + ")";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
        PEM_read_bio_PrivateKey(bioOf(key).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!privateKey) return config.key + ": no private key in it (" + sslReason() + ")";
    if (X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
        ERR_clear_error();
        return config.key + ": not the key of the certificate in " + config.certificate;
    }
    const Bio caText = bioOf(ca);
    int certificates = 0;
    while (X509 *one = PEM_read_bio_X509(caText.get(), nullptr, nullptr, nullptr)) {
        X509_free(one);
        ++certificates;
    }
    const std::string reason = sslReason(); // the end of the file, or what stopped the read
    if (certificates == 0) return config.clientCa + ": no CA certificate in it (" + reason + ")";
    return {};
}

// TLS with a client certificate that the configured CA signed, required of every client.
std::shared_ptr<grpc::ServerCredentials> credentialsFor(const zamd::ServerConfig &config, std::string &error) {
    if (config.certificate.empty()) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    struct File {
        const std::string *path;
        zamd::ServerFile kind;
        std::string *text;
    };
    const File files[] = {{&config.certificate, zamd::ServerFile::Certificate, &pair.cert_chain},
                          {&config.key, zamd::ServerFile::PrivateKey, &pair.private_key},
                          {&config.clientCa, zamd::ServerFile::Certificate, &options.pem_root_certs}};
    for (const File &file : files)
        if (!zamd::readServerFile(*file.path, file.kind, *file.text, error)) return nullptr;
    error = tlsFilesProblem(config, pair.cert_chain, pair.private_key, options.pem_root_certs);
    if (!error.empty()) return nullptr;
    options.pem_key_cert_pairs.push_back(std::move(pair));
    return grpc::SslServerCredentials(options);
}

// The soft descriptor limit raised to the hard one; the connections it leaves room for.
uint32_t connectionRoom(uint32_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t room = limit.rlim_cur > 2 * DESCRIPTORS_KEPT ? limit.rlim_cur - DESCRIPTORS_KEPT : limit.rlim_cur / 2;
    if (room >= wanted) return wanted;
    say("max_connections " + std::to_string(wanted) + " lowered to " + std::to_string(room) + ": " +
        std::to_string(limit.rlim_cur) + " descriptors (ulimit -n)");
    return uint32_t(room);
}

// The boards: the named zam_ini's, which must be there and sound; unnamed, the zam.ini beside
// the configuration, or the built-in board when there is none. False when zamd cannot serve.
bool initBoards(const zamd::ServerConfig &config) {
    struct stat status {};
    const bool present = ::stat(config.zamIni.c_str(), &status) == 0;
    if (!present && config.zamIniNamed) {
        say("zam_ini " + config.zamIni + ": cannot be read: " + std::strerror(errno));
        return false;
    }
    uint32_t boardCount = 0;
    const Status status_ = ZAM_init(present ? config.zamIni.c_str() : "", &boardCount);
    if (statusFailed(status_)) {
        say("zam_ini " + config.zamIni + ": the board shell refused it (ZAM_init " + statusText(status_) + ")");
        return false;
    }
    if (present)
        say(std::to_string(boardCount) + " board(s) from " + config.zamIni);
    else
        say("the built-in board (no file " + config.zamIni + ")");
    return true;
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

    gpr_set_log_function(onGrpcLogLine);
    zamd::ServerConfig config;
    std::string error;
    if (!zamd::readServerConfig(configPath, config, error)) {
        say(error);
        return 2;
    }
    std::vector<zam_remote::ResolvedAddress> listenOn;
    if (std::string problem = zamd::transportProblem(config, listenOn); !problem.empty()) {
        say(configPath + ": " + problem);
        return 2;
    }
    auto credentials = credentialsFor(config, error);
    if (!credentials) {
        say(error);
        return 2;
    }

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        say(std::string("pipe: ") + std::strerror(errno));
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

    const zamd::ConnectionBounds bounds{connectionRoom(config.maxConnections), config.maxConnectionsPerPeer};
    if (!initBoards(config)) {
        ignoreStatus(ZAM_cleanup()); // cleanup always answers success
        return 2;
    }

    zamd::Doorkeeper door(bounds, say);
    if (!door.listen(listenOn, error)) {
        say("cannot listen on " + config.listen + ": " + error);
        ignoreStatus(ZAM_cleanup());
        return 1;
    }

    zamd::BoardService service(config, stderr);
    grpc::ServerBuilder builder;
    // zamd accepts every connection itself (doorkeeper.h) and hands gRPC those within bounds.
    const auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
    // A connection that has not finished its TLS handshake within this is closed.
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, int(config.handshakeTimeoutMs));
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
    if (!server) {
        say("cannot start the gRPC server for " + config.listen);
        ignoreStatus(ZAM_cleanup());
        return 1;
    }
    // The port actually bound, for a configuration that asks for any free one (port 0).
    const std::string bound = config.listen.substr(0, config.listen.rfind(':') + 1) + std::to_string(door.port());
    say("listening on " + bound + (config.certificate.empty() ? " (plain text, loopback only)" : " (mutual TLS)") +
        ": at most " + std::to_string(bounds.inAll) + " connections, " + std::to_string(bounds.perPeer) +
        " from one address, handshakes within " + std::to_string(config.handshakeTimeoutMs) + " ms");

    // The main thread accepts, and waits for the stop byte, in poll(): the kernel hands a
    // signal sent to the process to the main thread first, and poll() returns on every signal,
    // SA_RESTART or not. ThreadSanitizer runs a handler only as its thread leaves a call it
    // watches, which a thread parked in gRPC's Server::Wait() or in a restarted read() never does.
    auto lastTrim = std::chrono::steady_clock::now();
    bool closedSinceTrim = false;
    const auto handOver = [&](int listener, int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = listener;
        connection.fd = fd;
        acceptor->HandleNewConnection(&connection);
    };
    while (door.serve(stopRead.get(), std::chrono::seconds(1), handOver)) {
        // What gRPC's threads freed of connections gone (a wave of failed handshakes leaves
        // hundreds of MiB in their arenas) goes back to the system, at most every TRIM_EVERY.
        if (door.recount() > 0) closedSinceTrim = true;
        const auto now = std::chrono::steady_clock::now();
        if (closedSinceTrim && now - lastTrim >= TRIM_EVERY) {
            ::malloc_trim(0);
            lastTrim = now;
            closedSinceTrim = false;
        }
    }
    unsigned char signal = 0;
    while (::read(stopRead.get(), &signal, 1) < 0 && errno == EINTR) {}
    say(std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    // Session streams never finish on their own; their handles wait for releaseAll.
    service.endSessions();
    // Calls in flight get a moment to finish, then are cancelled.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
    service.releaseAll();
    ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    say("stopped");
    return 0;
}
