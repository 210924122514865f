// Admitted clients that try to make zamd hold more than its limits allow: each flood of
// 1 000 requests is held open while a well-behaved client must still be served within 5 s,
// zamd's memory must stay within its configured bounds, and must come back to its baseline
// within 10 s of the load's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "hostile_load.h"
#include "reg_commands.h"
#include "zam.h"

namespace remote_test {
namespace {

constexpr size_t FLOOD_REQUESTS = 1000;
constexpr uint64_t MIB = 1u << 20;
// The limits this zamd runs with: small enough that a flood meets them at once.
constexpr uint64_t BYTES_PER_CLIENT_MIB = 64, BYTES_IN_ALL_MIB = 96;
constexpr uint64_t HANDLES_PER_CLIENT = 256, CALLS_PER_CLIENT = 128;
// Beside what its transfers hold: the pieces zamd keeps for reuse (32 of 1 MiB), and gRPC's
// own memory for the calls in flight.
constexpr uint64_t KEPT_AND_GRPC_BYTES = 64 * MIB;
// What may stay after the load: the kept pieces and some slack for the allocator.
constexpr uint64_t AFTER_LOAD_BYTES = 48 * MIB;
// Threads beyond the calls a client may have in flight: gRPC's pollers and executors.
constexpr uint64_t SPARE_THREADS = 32;
constexpr auto SERVED_WITHIN = std::chrono::seconds(5);
constexpr auto BACK_WITHIN = std::chrono::seconds(10);
constexpr auto FLOODS_BACK_TO_BACK = std::chrono::seconds(2);
constexpr size_t ROUNDS_MAX = 100;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and its quarantine of freed blocks say nothing of zamd's own.
constexpr bool MEMORY_MEASURED = false;
#else
constexpr bool MEMORY_MEASURED = true;
#endif

std::string serverKeys() {
    return "certificate = server.crt\nkey = server.key\nclient_ca = ca.crt\n"
           "transfer_mib_per_client = " +
           std::to_string(BYTES_PER_CLIENT_MIB) + "\ntransfer_mib_all = " + std::to_string(BYTES_IN_ALL_MIB) +
           "\nhandles_per_client = " + std::to_string(HANDLES_PER_CLIENT) +
           "\ncalls_per_client = " + std::to_string(CALLS_PER_CLIENT) + "\n";
}

constexpr char CLIENTS[] = "[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n"
                           "[client.bob]\nsubject = CN=bob,O=Bench Lab\naccess = full\n"
                           "[client.carol]\nsubject = CN=carol,O=Bench Lab\naccess = read-only\n";

// A block read of bob's, drained: its closing chunk's Status.
uint32_t drainedRead(ClientSession &s, uint32_t size) {
    pb::BlockRequest request;
    request.set_service(s.service());
    request.set_command(REG_CMD_READ_DIRECT_BLOCK);
    request.set_tetrad(SOURCE_TETRAD);
    request.set_reg(REG_DIRECT_FIFO_DATA);
    request.set_size(size);
    auto context = s.context(30);
    auto reader = s.stub().ReadBlock(context.get(), request);
    pb::BlockChunk chunk;
    uint32_t status = 0xFFFFFFFF;
    while (reader->Read(&chunk))
        if (chunk.last()) status = chunk.status();
    return reader->Finish().ok() ? status : 0xFFFFFFFF;
}

// Whether `served` comes true within SERVED_WITHIN, tried every 50 ms.
template <typename Served>
bool servedInTime(Served &&served) {
    const auto deadline = std::chrono::steady_clock::now() + SERVED_WITHIN;
    while (!served()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class HostileRequestsTest : public ::testing::TestWithParam<FloodCase> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "not under ThreadSanitizer: Debian's gRPC is not built with it, and under a flood of "
                        "calls it loses the stacks of gRPC's hand-overs and reports grpcpp's own state as races";
#endif
        server = std::make_unique<Zamd>(CLIENTS, serverKeys());
        ASSERT_TRUE(server->running()) << server->log();
    }
    std::unique_ptr<Zamd> server;
};

TEST_P(HostileRequestsTest, AFloodIsBoundedAndAnotherClientIsServed) {
    const FloodCase c = GetParam();
    Zamd &zamd = *server;
    ClientSession bob(zamd.channel("bob"));
    ASSERT_TRUE(bob.ready()) << zamd.log();
    // A first block, so that the pieces zamd keeps for reuse are in its baseline.
    ASSERT_EQ(drainedRead(bob, 4 * MIB), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t baseline = residentBytes(zamd.pid());
    const uint64_t baseThreads = threadCount(zamd.pid());

    // Handles are a read-only client's flood; the others a full client's.
    HostileClient hostile(zamd.channel(c.flood == Flood::Handles ? "carol" : "alice"));
    ASSERT_TRUE(hostile.ready()) << zamd.log();
    hostile.start(c.flood, FLOOD_REQUESTS);

    // zamd may still be taking the flood in as it was sent: its memory is looked at again below.
    uint64_t loaded = residentBytes(zamd.pid());

    // The well-behaved client: its registers, a board of its own and a block of its own.
    EXPECT_TRUE(servedInTime([&] { return bob.readRegister() == STATUS_SUCCESS; })) << zamd.log();
    uint64_t board = 0;
    EXPECT_TRUE(servedInTime([&] { return bob.openBoard(board) == STATUS_SUCCESS; })) << zamd.log();
    EXPECT_EQ(bob.closeBoard(board), STATUS_SUCCESS);
    EXPECT_TRUE(servedInTime([&] { return drainedRead(bob, 2 * MIB) == STATUS_SUCCESS; })) << zamd.log();

    if (c.flood == Flood::Handles) {
        // Its own board and REG0 count too; the rest of the flood was told why.
        EXPECT_EQ(hostile.opened() + 2, HANDLES_PER_CLIENT);
        EXPECT_EQ(hostile.opened() + hostile.turnedAway(), FLOOD_REQUESTS);
    }
    EXPECT_GE(zamd.logLinesWith({"busy: refused", "CN="}), 1u) << zamd.log();
    loaded = std::max(loaded, residentBytes(zamd.pid()));
    std::printf("%s: RSS %8.1f MiB before, %8.1f MiB under the flood\n", c.name, double(baseline) / MIB,
                double(loaded) / MIB);
    if (MEMORY_MEASURED) {
        EXPECT_LE(loaded, baseline + BYTES_IN_ALL_MIB * MIB + KEPT_AND_GRPC_BYTES) << "over the configured bound";
    }
    // The calls held open each may hold a thread; those that served the refusals have gone by now.
    const uint64_t loadedThreads = threadCount(zamd.pid());
    std::printf("%s: threads %3llu before, %3llu under the flood\n", c.name, (unsigned long long)baseThreads,
                (unsigned long long)loadedThreads);
    EXPECT_LE(loadedThreads, baseThreads + CALLS_PER_CLIENT + SPARE_THREADS);

    hostile.end();
    EXPECT_TRUE(servedInTime([&] { return bob.readRegister() == STATUS_SUCCESS; })) << zamd.log();
    // Floods back to back: none is left queued in zamd once its client has ended it, so the
    // client itself is served again soon after.
    const std::string who = c.flood == Flood::Handles ? "carol" : "alice";
    const auto floodsEnd = std::chrono::steady_clock::now() + FLOODS_BACK_TO_BACK;
    for (size_t round = 0; round < ROUNDS_MAX && std::chrono::steady_clock::now() < floodsEnd; ++round) {
        hostile.start(c.flood, FLOOD_REQUESTS);
        hostile.end();
    }
    EXPECT_TRUE(servedInTime([&] { return ClientSession(zamd.channel(who)).ready(); })) << zamd.log();
    if (!MEMORY_MEASURED) {
        std::printf("%s: memory not compared: a sanitizer's shadow memory and quarantine are no measure of zamd's\n",
                    c.name);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + BACK_WITHIN;
    uint64_t after = residentBytes(zamd.pid());
    while (after > baseline + AFTER_LOAD_BYTES && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = residentBytes(zamd.pid());
    }
    std::printf("%s: RSS %8.1f MiB after the load\n", c.name, double(after) / MIB);
    EXPECT_LE(after, baseline + AFTER_LOAD_BYTES) << "memory left behind by the flood";
}

INSTANTIATE_TEST_SUITE_P(Floods, HostileRequestsTest, ::testing::ValuesIn(FLOODS),
                         [](const ::testing::TestParamInfo<FloodCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

} // namespace
} // namespace remote_test
