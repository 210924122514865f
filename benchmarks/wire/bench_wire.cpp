// What one small round trip costs on the loopback, layer by layer, in one run: 64 bytes over a
// plain TCP socket pair, over TLS 1.3 with both sides' certificates (OpenSSL), as an empty-ish
// unary gRPC call with mutual TLS, as one message each way on a long-lived gRPC stream, and a
// remote register read through ZAM_ctrl and zamd. Each is the median of interleaved
// repetitions on the wall clock; the ratios to the TLS round trip say how near the wire a
// remote register read is, and how near a stream could bring it.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench_report.h"
#include "loopback_pair.h"
#include "reg_commands.h"
#include "unique_fd.h"
#include "wire_echo.grpc.pb.h"
#include "zam.h"
#include "zamd_process.h"

namespace {

// The payload of the TCP, TLS and gRPC cases alike; TLS records and gRPC framing come on top of
// it, and that extra is part of what the ratios show.
constexpr size_t MESSAGE_BYTES = 64;

// A connected pair of TCP sockets on the loopback, Nagle off on both as gRPC has it.
bool tcpPair(kernel::UniqueFd &client, kernel::UniqueFd &server) {
    if (!bench_report::tcpLoopbackPair(client, server)) return false;
    const int on = 1;
    for (int fd : {client.get(), server.get()}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

// Reads or writes exactly `size` bytes through `step`; false when the peer is gone.
template <typename Step>
bool whole(Step step, size_t size) {
    // `step` gets the offset reached so far, since a stream socket may hand over less than asked:
    // if recv gives 40 of 64 bytes, the next step starts at 40 and asks for 24.
    for (size_t done = 0; done < size;) {
        const long n = step(done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void BM_TcpPingPong(benchmark::State &state) {
    kernel::UniqueFd client, server;
    if (!tcpPair(client, server)) return state.SkipWithError("no loopback socket pair");
    // The thread borrows the raw descriptor, which `server` goes on owning, so it must be joined
    // before this function returns and closes the socket.
    std::thread echo([fd = server.get()] {
        char buffer[MESSAGE_BYTES];
        while (
            whole([&](size_t d) { return ::recv(fd, buffer + d, MESSAGE_BYTES - d, 0); }, MESSAGE_BYTES) &&
            whole([&](size_t d) { return ::send(fd, buffer + d, MESSAGE_BYTES - d, MSG_NOSIGNAL); }, MESSAGE_BYTES)) {}
    });
    char message[MESSAGE_BYTES] = {1};
    for (auto _ : state) {
        // One iteration is a full round trip: the next message leaves after the whole echo of the
        // last is back, so one message is in flight at a time.
        if (!whole([&](size_t d) { return ::send(client.get(), message + d, MESSAGE_BYTES - d, MSG_NOSIGNAL); },
                   MESSAGE_BYTES) ||
            !whole([&](size_t d) { return ::recv(client.get(), message + d, MESSAGE_BYTES - d, 0); }, MESSAGE_BYTES))
            state.SkipWithError("the echo broke off");
    }
    ::shutdown(client.get(), SHUT_RDWR);
    // The shutdown above makes the echo's recv return 0, which ends its loop; without it the
    // thread would stay blocked in recv and the join would never return.
    echo.join();
}
// Much of a round trip is spent waiting for the other thread, which this thread's CPU time would
// leave out. UseRealTime also appends "/real_time" to the run's name, and main looks the results
// up under that name.
BENCHMARK(BM_TcpPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(bench_report::withSpread);

// Set by main once zamd is running; tlsContext and startEcho read it, so neither may be called
// earlier.
std::string certificates; // the folder of the test CA's certificates

struct SslContextFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// TLS 1.3 only, with `name`'s certificate and key, verifying the peer's against the test CA.
SslContext tlsContext(bool server, const std::string &name) {
    SslContext context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    const std::string crt = certificates + "/" + name + ".crt", key = certificates + "/" + name + ".key",
                      ca = certificates + "/ca.crt";
    // The first step that fails ends the chain and the answer is null; the unique_ptr frees a
    // half-configured context on the way out.
    if (!context || !SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) ||
        SSL_CTX_use_certificate_file(context.get(), crt.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context.get(), ca.c_str(), nullptr) != 1)
        return nullptr;
    // SSL_VERIFY_PEER alone would let a server accept a client that sends no certificate; the
    // extra flag turns that into a failed handshake, which makes the authentication mutual.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    return context;
}

void BM_TlsPingPong(benchmark::State &state) {
    kernel::UniqueFd client, server;
    SslContext serverContext = tlsContext(true, "server"), clientContext = tlsContext(false, "alice");
    if (!serverContext || !clientContext || !tcpPair(client, server))
        return state.SkipWithError("no TLS context or socket pair");
    // Declared after the sockets and contexts, so both sessions are freed before them. SSL_set_fd
    // leaves the descriptors' ownership with the UniqueFds.
    Ssl serverSide(SSL_new(serverContext.get())), clientSide(SSL_new(clientContext.get()));
    SSL_set_fd(serverSide.get(), server.get());
    SSL_set_fd(clientSide.get(), client.get());
    // The handshake needs both sides at work at once: SSL_accept runs in this thread while
    // SSL_connect blocks in the benchmark's. If the accept fails, the thread ends without echoing.
    std::thread echo([s = serverSide.get()] {
        if (SSL_accept(s) != 1) return;
        char buffer[MESSAGE_BYTES];
        while (whole([&](size_t d) { return SSL_read(s, buffer + d, int(MESSAGE_BYTES - d)); }, MESSAGE_BYTES) &&
               whole([&](size_t d) { return SSL_write(s, buffer + d, int(MESSAGE_BYTES - d)); }, MESSAGE_BYTES)) {}
    });
    // A failed handshake skips the loop instead of returning, because the echo thread still has to
    // be woken by the shutdown and joined below.
    if (SSL_connect(clientSide.get()) != 1) {
        state.SkipWithError("the TLS handshake failed");
    } else {
        char message[MESSAGE_BYTES] = {1};
        for (auto _ : state) {
            if (!whole([&](size_t d) { return SSL_write(clientSide.get(), message + d, int(MESSAGE_BYTES - d)); },
                       MESSAGE_BYTES) ||
                !whole([&](size_t d) { return SSL_read(clientSide.get(), message + d, int(MESSAGE_BYTES - d)); },
                       MESSAGE_BYTES))
                state.SkipWithError("the echo broke off");
        }
    }
    ::shutdown(client.get(), SHUT_RDWR);
    // The socket is shut down beneath TLS, with no closing alert sent; the echo's SSL_read then
    // returns zero or less and its loop ends.
    echo.join();
}
BENCHMARK(BM_TlsPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(bench_report::withSpread);

// The blocking form of the server: a stream keeps one thread of the server's pool inside Stream
// for as long as it is open.
class EchoService final : public wire_bench::Echo::Service {
    grpc::Status Unary(grpc::ServerContext *, const wire_bench::Payload *in, wire_bench::Payload *out) override {
        *out = *in;
        return grpc::Status::OK;
    }
    grpc::Status Stream(grpc::ServerContext *,
                        grpc::ServerReaderWriter<wire_bench::Payload, wire_bench::Payload> *stream) override {
        wire_bench::Payload message;
        // Read answers false once the client has called WritesDone or the call is broken, so a
        // normal end of the stream also leaves through here.
        while (stream->Read(&message))
            if (!stream->Write(message)) break;
        return grpc::Status::OK;
    }
};

// The same echo in gRPC's callback form, as zamd serves: no thread of the server's pool waits
// on a stream; each read's end starts the write, each write's end the next read.
class CallbackEchoService final : public wire_bench::Echo::CallbackService {
    grpc::ServerUnaryReactor *Unary(grpc::CallbackServerContext *context, const wire_bench::Payload *in,
                                    wire_bench::Payload *out) override {
        *out = *in;
        // The default reactor belongs to the call's context, so nothing is deleted here. `out` is
        // filled before Finish, which sends it with the status.
        grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
    grpc::ServerBidiReactor<wire_bench::Payload, wire_bench::Payload> *Stream(grpc::CallbackServerContext *) override {
        // One reactor lives for one stream. Reads and writes strictly alternate, so a single
        // message can serve both: it is not read into again until its write has ended.
        class Echo final : public grpc::ServerBidiReactor<wire_bench::Payload, wire_bench::Payload> {
        public:
            // Starts the chain of callbacks. gRPC allows an operation to be started before the
            // reactor is returned from the handler and holds it until the call is bound.
            Echo() { StartRead(&message_); }
            // `ok` is false when no further message comes, as after the client's WritesDone;
            // Finish then closes the stream in place of another write.
            void OnReadDone(bool ok) override {
                if (ok)
                    StartWrite(&message_);
                else
                    Finish(grpc::Status::OK);
            }
            void OnWriteDone(bool ok) override {
                if (ok)
                    StartRead(&message_);
                else
                    Finish(grpc::Status::OK);
            }
            // The last callback gRPC makes on a reactor, so the object made with new in Stream can
            // free itself here; deleting it after Finish would be too early.
            void OnDone() override { delete this; }

        private:
            wire_bench::Payload message_;
        };
        return new Echo;
    }
};

std::unique_ptr<grpc::Server> echoServer, callbackServer;
std::unique_ptr<wire_bench::Echo::Stub> echoStub, callbackStub;
EchoService echoService;
CallbackEchoService callbackEchoService;

std::string readFile(const std::string &path) { return remote_test::readText(path); }

// A server of `service` with mutual TLS on the loopback, and a stub on a channel of its own.
bool startEcho(grpc::Service &service, std::unique_ptr<grpc::Server> &server,
               std::unique_ptr<wire_bench::Echo::Stub> &stub) {
    // Clients must present a certificate that verifies against the test CA, matching what
    // tlsContext asks for, so the gRPC and TLS cases authenticate both sides alike.
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = readFile(certificates + "/ca.crt");
    options.pem_key_cert_pairs.push_back(
        {readFile(certificates + "/server.key"), readFile(certificates + "/server.crt")});
    // The builder keeps this address and BuildAndStart writes the bound port through it, so `port`
    // means nothing before that call; it stays 0 when the bind fails.
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (!server || port == 0) return false;
    grpc::SslCredentialsOptions client;
    client.pem_root_certs = options.pem_root_certs;
    client.pem_private_key = readFile(certificates + "/alice.key");
    client.pem_cert_chain = readFile(certificates + "/alice.crt");
    auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(client));
    stub = wire_bench::Echo::NewStub(channel);
    // Waits up to ten seconds for the connection, so that the TCP and TLS handshakes are over
    // before a timed call uses the channel.
    return channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

wire_bench::Payload payload() {
    wire_bench::Payload p;
    p.set_data(std::string(MESSAGE_BYTES, '\1'));
    return p;
}

// Every call or message from the benchmark's thread with a blocking stub: the client side the
// shell's remote library has, against the server in its thread-pool (0) or callback (1) form.
wire_bench::Echo::Stub &stubOf(const benchmark::State &state) { return state.range(0) ? *callbackStub : *echoStub; }

void BM_GrpcUnary(benchmark::State &state) {
    wire_bench::Echo::Stub &stub = stubOf(state);
    const wire_bench::Payload request = payload();
    wire_bench::Payload reply;
    for (auto _ : state) {
        // A ClientContext serves one call and cannot be reused, so building it is part of each
        // timed call; the connection itself is shared by all iterations.
        grpc::ClientContext context;
        if (!stub.Unary(&context, request, &reply).ok()) state.SkipWithError("the call failed");
    }
}
// Runs twice, with the argument at 0 and 1; the names become "BM_GrpcUnary/callback:0/real_time"
// and the same with 1, which main puts together again to find the figures.
BENCHMARK(BM_GrpcUnary)
    ->ArgName("callback")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_report::withSpread);

void BM_GrpcStream(benchmark::State &state) {
    grpc::ClientContext context;
    // The stream is opened once, outside the loop, so the iterations time messages on a call that
    // already exists, not the cost of starting one.
    auto stream = stubOf(state).Stream(&context);
    wire_bench::Payload message = payload(), reply;
    uint64_t id = 0;
    for (auto _ : state) {
        // The id ties a reply to its message: the third iteration sends 3 and accepts only 3, so a
        // late or repeated echo counts as an error.
        message.set_id(++id);
        if (!stream->Write(message) || !stream->Read(&reply) || reply.id() != id)
            state.SkipWithError("the stream broke off");
    }
    // WritesDone has to come before Finish: it ends the server's reading, which lets it send the
    // final status that Finish waits for. An error already recorded by the loop is kept.
    stream->WritesDone();
    if (!stream->Finish().ok() && !state.error_occurred()) state.SkipWithError("the stream ended badly");
}
BENCHMARK(BM_GrpcStream)
    ->ArgName("callback")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_report::withSpread);

// Captured in main before the benchmarks run; main gives up on 0, so the benchmark needs no check
// of its own.
ZAM_Handle remoteService = 0;

void BM_RemoteRegisterRead(benchmark::State &state) {
    RegValueRecord r{0, REG_INDIRECT_TYPE_ID, 0};
    for (auto _ : state) {
        if (ZAM_ctrl(remoteService, 0, REG_CMD_READ_INDIRECT, &r) != STATUS_SUCCESS)
            state.SkipWithError("ZAM_ctrl failed");
        // Keeps the value that was read in use, so the compiler cannot drop it as a dead result.
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_RemoteRegisterRead)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(bench_report::withSpread);

} // namespace

int main(int argc, char **argv) {
    // Must come first and live until main ends: its folder supplies the certificates, and the
    // remote board is reached through it. The section grants access to the subject alice, whose
    // client settings ZAM_init loads below.
    remote_test::ZamdProcess zamd("[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n");
    if (!zamd.running()) {
        std::fprintf(stderr, "bench_wire: zamd did not start:\n%s", zamd.log().c_str());
        return 1;
    }
    certificates = zamd.folder();
    uint32_t count = 0;
    // A failed init is not reported by itself: it shows as a zero handle from ZAM_open or
    // ZAM_capture, and the check below then ends the program.
    ignoreStatus(ZAM_init(zamd.clientZamIni("alice").c_str(), &count)); // a missing board shows below
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    remoteService = board ? ZAM_capture(board, 0, &mode, "REG0", 10000) : 0;
    if (!remoteService || !startEcho(echoService, echoServer, echoStub) ||
        !startEcho(callbackEchoService, callbackServer, callbackStub)) {
        std::fprintf(stderr, "bench_wire: the remote board or the echo server is not available\n");
        return 1;
    }
    // Five repetitions are a default that goes in front of the user's flags, so a count given on
    // the command line wins; "--quick" cuts it to three.
    if (!bench_report::start(argc, argv, 5)) return 1;
    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    // Adds the suffix UseRealTime gave the name. A case that a filter left out yields a spread
    // that is not valid, which printComparison copes with.
    const auto perCall = [&](const char *run) { return reporter.seconds(std::string(run) + "/real_time"); };
    const auto tls = perCall("BM_TlsPingPong");
    // The reporter holds seconds per iteration, so 1e6 turns them into microseconds: 0.00005 s
    // prints as 50 us. The ratio is the first side over the second, here TLS over TCP.
    bench_report::printComparison("TLS 1.3 round trip of 64 bytes / the same over TCP", "TLS", tls, "TCP",
                                  perCall("BM_TcpPingPong"), "us", 1e6);
    // The strings are the benchmark argument as it appears in the run names; "1" is the callback
    // server, as in stubOf.
    for (const char *form : {"0", "1"}) {
        const std::string server = *form == '1' ? "callback server" : "thread-pool server";
        bench_report::printComparison("unary gRPC call with mutual TLS, " + server + " / TLS round trip", "unary",
                                      perCall(("BM_GrpcUnary/callback:" + std::string(form)).c_str()), "TLS", tls, "us",
                                      1e6);
        bench_report::printComparison("one message each way on a gRPC stream, " + server + " / TLS round trip",
                                      "stream", perCall(("BM_GrpcStream/callback:" + std::string(form)).c_str()), "TLS",
                                      tls, "us", 1e6);
    }
    bench_report::printComparison("remote register read through ZAM_ctrl / TLS round trip", "ZAM_ctrl",
                                  perCall("BM_RemoteRegisterRead"), "TLS", tls, "us", 1e6);
    // The lines above are comparisons without a goal, so they add nothing to the counts of met and
    // missed.
    bench_report::printGoalSummary();
    benchmark::Shutdown();
    // The service objects are declared after the servers and so are destroyed before them at exit;
    // shutting the servers down here ends their use of the services first.
    echoServer->Shutdown();
    callbackServer->Shutdown();
    ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    return 0;
}
