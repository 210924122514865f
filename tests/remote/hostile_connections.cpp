// zamd against peers that never authenticate: floods of idle TCP connections and of TLS
// handshakes stalled half way, from one address and from many, at a descriptor limit of
// 256. zamd holds no more of them than its bounds allow, closes each at its handshake
// timeout, serves a well-behaved client within 5 s of every flood's end, and gives the
// memory back after the last.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "proto/board_server.grpc.pb.h"
#include "unique_fd.h"
#include "zamd_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PEL_SANITIZED_BUILD 1
#endif

namespace remote_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned DESCRIPTORS = 256; // zamd's ulimit -n
constexpr int FLOOD = 1000;
constexpr uint32_t PER_PEER = 100;
constexpr int HANDSHAKE_MS = 3000;
constexpr auto SERVED_WITHIN = 5s;
// zamd keeps 64 descriptors for itself: the default of 512 connections comes down to this.
constexpr uint32_t IN_ALL = DESCRIPTORS - 64;
// What a connection in its handshake may cost zamd at most, and what may stay 10 s after.
constexpr long CONNECTION_KIB = 256;
constexpr long LEFT_AFTER_KIB = 8 * 1024;

const std::string CLIENTS = "[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n";
const std::string SERVER_KEYS = "certificate = server.crt\nkey = server.key\nclient_ca = ca.crt\n"
                                "max_connections_per_peer = " +
                                std::to_string(PER_PEER) + "\nhandshake_timeout_ms = " + std::to_string(HANDSHAKE_MS) +
                                "\n";

// The first bytes of a TLS ClientHello: a handshake record that promises 512 bytes and
// brings 6, so the server's TLS waits for the rest.
constexpr unsigned char HALF_HELLO[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};

long residentKib(pid_t pid) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Connections to zamd from `sources` loopback addresses (127.0.1.x), each left idle or
// stalled in its TLS handshake. The flood has ended when the constructor returns.
class Flood {
public:
    Flood(int port, int sources, bool halfHandshake) {
        for (int i = 0; i < FLOOD; ++i) {
            kernel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | uint32_t(1 + i % sources));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(uint16_t(port));
            if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) continue;
            if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
                continue;
            sockets_.push_back(std::move(fd));
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (kernel::UniqueFd &fd : sockets_) {
            pollfd writable{fd.get(), POLLOUT, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&writable, 1, int(std::max<int64_t>(0, left.count()))) != 1) continue;
            if (halfHandshake) [[maybe_unused]]
                ssize_t sent = ::send(fd.get(), HALF_HELLO, sizeof HALF_HELLO, MSG_NOSIGNAL);
        }
    }
    size_t size() const { return sockets_.size(); }
    // How many the server still holds open (neither closed nor reset).
    size_t open() const {
        size_t n = 0;
        for (const kernel::UniqueFd &fd : sockets_) {
            char byte;
            const ssize_t got = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++n;
        }
        return n;
    }
    // The count of open connections once it stops changing (two looks 200 ms apart).
    size_t settled() const {
        size_t before = open();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(200ms);
            const size_t now = open();
            if (now == before) return now;
            before = now;
        }
        return before;
    }

private:
    std::vector<kernel::UniqueFd> sockets_;
};

class HostileConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flood's own sockets need a descriptor each, in this process.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < FLOOD + 256) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, FLOOD + 256);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur < FLOOD + 256)
            GTEST_SKIP() << "this process may open " << limit.rlim_cur << " descriptors (ulimit -Hn), the flood needs "
                         << FLOOD + 256;
        zamd = std::make_unique<Zamd>(CLIENTS, SERVER_KEYS, DESCRIPTORS);
        ASSERT_TRUE(zamd->running()) << zamd->log();
    }

    // A well-behaved client's call, allowed up to SERVED_WITHIN: its channel reconnects
    // every 250 ms at most while zamd turns it away.
    grpc::Status wellBehavedPing() const {
        const std::string folder = zamd->folder() + "/";
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = readText(folder + "ca.crt");
        options.pem_private_key = readText(folder + "alice.key");
        options.pem_cert_chain = readText(folder + "alice.crt");
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
        arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
        arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 250);
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto stub = pb::BoardServer::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(zamd->port()),
                                                                       grpc::SslCredentials(options), arguments));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + SERVED_WITHIN);
        context.set_wait_for_ready(true);
        pb::PingReply reply;
        return stub->Ping(&context, {}, &reply);
    }

    std::unique_ptr<Zamd> zamd;
};

TEST_F(HostileConnectionsTest, FloodsHoldNoMoreThanTheBoundsAndAWellBehavedClientIsServedAfterEach) {
    EXPECT_EQ(zamd->logLinesWith({"max_connections 512 lowered to " + std::to_string(IN_ALL)}), 1u) << zamd->log();
    ASSERT_TRUE(wellBehavedPing().ok()) << zamd->log();
    const long baseline = residentKib(zamd->pid());
    struct Case {
        const char *name;
        int sources;
        bool halfHandshake;
        uint32_t held; // the bound that holds them
    };
    const Case cases[] = {
        {"idle TCP from one address", 1, false, PER_PEER},
        {"idle TCP from 250 addresses", 250, false, IN_ALL},
        {"TLS handshakes stalled half way, from one address", 1, true, PER_PEER},
        {"TLS handshakes stalled half way, from 250 addresses", 250, true, IN_ALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Flood flood(zamd->port(), c.sources, c.halfHandshake);
        ASSERT_GT(flood.size(), size_t(FLOOD) * 9 / 10) << "the flood could not open its connections";
        const auto end = std::chrono::steady_clock::now();
        const size_t held = flood.settled();
        EXPECT_LE(held, c.held) << "zamd holds more connections than its bound";
        const long peak = residentKib(zamd->pid());
        const grpc::Status served = wellBehavedPing();
        const auto waited = std::chrono::steady_clock::now() - end;
        EXPECT_TRUE(served.ok()) << served.error_message() << "\n" << zamd->log();
        EXPECT_LT(waited, SERVED_WITHIN + 1s);
#ifndef PEL_SANITIZED_BUILD // a sanitizer's allocator keeps freed memory, and shadow memory beside it
        EXPECT_LE(peak - baseline, long(c.held) * CONNECTION_KIB) << "KiB held in the flood, over its bound";
#endif
        std::printf(
            "%s: %zu held, RSS %ld KiB over the baseline of %ld KiB, well-behaved client served after %lld ms\n",
            c.name, held, peak - baseline, baseline,
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        // Every connection still held is closed at the handshake timeout.
        const auto deadline = end + std::chrono::milliseconds(HANDSHAKE_MS) + 5s;
        while (flood.open() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(flood.open(), 0u) << "handshakes that never finish outlive the handshake timeout";
    }
    EXPECT_GE(zamd->logLinesWith({"refused a connection from 127.0.1.1: " + std::to_string(PER_PEER) +
                                  " connections from that address"}),
              1u)
        << zamd->log();
    EXPECT_GE(zamd->logLinesWith({"refused a connection from", std::to_string(IN_ALL) + " connections held"}), 1u)
        << zamd->log();
    std::this_thread::sleep_for(10s);
    const long after = residentKib(zamd->pid());
    std::printf("10 s after the floods: RSS %ld KiB over the baseline\n", after - baseline);
#ifdef PEL_SANITIZED_BUILD
    std::printf("(not judged: the sanitizer's allocator keeps freed memory for itself)\n");
#else
    EXPECT_LE(after - baseline, LEFT_AFTER_KIB) << "memory of the floods not given back";
#endif
    ASSERT_TRUE(wellBehavedPing().ok()) << zamd->log();
}

} // namespace
} // namespace remote_test
