// What one client may make zamd hold: handles, calls in flight and bytes of its transfers,
// its own and all clients' together. Over a limit a call answers STATUS_REMOTE_BUSY (or
// RESOURCE_EXHAUSTED where only gRPC's status can say it), and nobody else's call fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "client_limits.h"
#include "handle_registry.h"
#include "hostile_load.h"
#include "proto/session_metadata.h"
#include "reg_commands.h"
#include "server_config.h"
#include "striped_read.h"
#include "zam.h"

namespace remote_test {
namespace {

constexpr uint64_t MIB = 1u << 20;
constexpr uint32_t NO_CLOSING = 0xFFFFFFFF;

TEST(ZamdClientLimitsTest, ChargesCountAgainstTheClientAndAllAndGoBackWithTheirTicket) {
    zamd::ClientLimits limits({.handlesPerClient = 1, .callsPerClient = 2, .bytesPerClient = 10, .bytesInAll = 15});
    struct Case {
        const char *what;
        const char *client;
        uint64_t bytes;
        bool granted;
    };
    const Case cases[] = {
        {"within the client's budget", "a", 6, true},         {"one byte over the client's", "a", 5, false},
        {"up to the client's budget", "a", 4, true},          {"another client, within all", "b", 5, true},
        {"another client, one byte over all", "b", 1, false},
    };
    std::vector<zamd::ClientLimits::Bytes> held;
    for (const Case &c : cases) {
        held.push_back(limits.charge(c.client, c.bytes));
        EXPECT_EQ(bool(held.back()), c.granted) << c.what;
    }
    EXPECT_EQ(limits.bytesHeldBy("a"), 10u);
    EXPECT_EQ(limits.bytesHeld(), 15u);
    held.front().reset();
    EXPECT_EQ(limits.bytesHeld(), 9u);
    EXPECT_TRUE(limits.charge("b", 5)) << "what a client gave back is everyone's again";
    held.clear();
    EXPECT_EQ(limits.bytesHeld(), 0u);

    auto first = limits.enterCall("a");
    auto second = limits.enterCall("a");
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(limits.enterCall("a")) << "a third call of the same client";
    EXPECT_TRUE(limits.enterCall("b")) << "another client's call";
    zamd::ClientLimits::Call moved = std::move(second);
    EXPECT_EQ(limits.callsOf("a"), 2u);
    moved.reset();
    EXPECT_TRUE(limits.enterCall("a"));
}

TEST(ZamdClientLimitsTest, ARegistryHoldsNoMoreThanItsLimitPerOwnerAndClosesByIndex) {
    using zamd::HandleKind;
    zamd::HandleRegistry registry(3);
    const uint64_t mine = registry.openSession("CN=a");
    const uint64_t again = registry.openSession("CN=a");
    const uint64_t other = registry.openSession("CN=b");
    const uint64_t board = registry.add({"CN=a", mine, HandleKind::Board, 1, 0});
    const uint64_t service = registry.add({"CN=a", mine, HandleKind::Service, 2, board});
    const uint64_t second = registry.add({"CN=a", again, HandleKind::Board, 3, 0});
    ASSERT_TRUE(board && service && second);
    bool full = false;
    EXPECT_EQ(registry.add({"CN=a", again, HandleKind::Service, 4, second}, &full), 0u);
    EXPECT_TRUE(full) << "every session of an owner counts";
    EXPECT_FALSE(registry.roomFor("CN=a"));
    const uint64_t theirs = registry.add({"CN=b", other, HandleKind::Board, 5, 0}, &full);
    EXPECT_TRUE(theirs && !full) << "another owner's room is its own";

    // A board's close takes its services and nobody else's; the owner has room again.
    ASSERT_TRUE(registry.take(board, "CN=a", mine, HandleKind::Board));
    EXPECT_FALSE(registry.find(service, "CN=a", mine, HandleKind::Service));
    EXPECT_EQ(registry.sizeOf("CN=a"), 1u);
    EXPECT_TRUE(registry.roomFor("CN=a"));
    // A retired session's entries still go with its close, and only they.
    registry.retireSession(again);
    const auto taken = registry.closeSession(again);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].shellHandle, 3u);
    EXPECT_EQ(registry.sizeOf("CN=a"), 0u);
    EXPECT_EQ(registry.find(theirs, "CN=b", other, HandleKind::Board), std::optional<ZAM_Handle>(5));
    EXPECT_EQ(registry.size(), 1u);
}

TEST(ZamdClientLimitsTest, TheLimitKeysTakeWholeNumbersInTheirRange) {
    struct Case {
        const char *line;
        bool read;
        uint64_t zamd::Limits::*field;
        uint64_t value;
    };
    const Case cases[] = {
        {"handles_per_client = 7", true, &zamd::Limits::handlesPerClient, 7},
        {"calls_per_client = 65536", true, &zamd::Limits::callsPerClient, 65536},
        {"transfer_mib_per_client = 3", true, &zamd::Limits::bytesPerClient, 3 * MIB},
        {"transfer_mib_all = 2048", true, &zamd::Limits::bytesInAll, 2048 * MIB},
        {"handles_per_client = 0", false, nullptr, 0},
        {"calls_per_client = 65537", false, nullptr, 0},
        {"transfer_mib_all = 12k", false, nullptr, 0},
        {"transfer_mib_per_client = -1", false, nullptr, 0},
        {"handles_per_client = 99999999999999999999", false, nullptr, 0},
    };
    char pattern[] = "/tmp/zamd_limits.XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string path = folder + "/zamd.ini";
    for (const Case &c : cases) {
        writeText(path, std::string("[server]\n") + c.line + "\n");
        zamd::ServerConfig config;
        std::string error;
        EXPECT_EQ(zamd::readServerConfig(path, config, error), c.read) << c.line << ": " << error;
        if (c.read) {
            EXPECT_EQ(config.limits.*c.field, c.value) << c.line;
        } else {
            EXPECT_NE(error.find("bad value"), std::string::npos) << error;
        }
    }
    writeText(path, "[server]\n");
    zamd::ServerConfig defaults;
    std::string error;
    ASSERT_TRUE(zamd::readServerConfig(path, defaults, error)) << error;
    EXPECT_EQ(defaults.limits.handlesPerClient, 1024u);
    EXPECT_EQ(defaults.limits.callsPerClient, 256u);
    EXPECT_EQ(defaults.limits.bytesPerClient, 256 * MIB);
    EXPECT_EQ(defaults.limits.bytesInAll, 1024 * MIB);
    std::remove(path.c_str());
    ::rmdir(folder.c_str());
}

constexpr char CLIENTS[] = "[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n"
                           "[client.bob]\nsubject = CN=bob,O=Bench Lab\naccess = full\n";

std::string withLimits(const std::string &limits) {
    return "certificate = server.crt\nkey = server.key\nclient_ca = ca.crt\n" + limits;
}

pb::BlockRequest sourceRead(const ClientSession &s, uint32_t size) {
    pb::BlockRequest block;
    block.set_service(s.service());
    block.set_command(REG_CMD_READ_DIRECT_BLOCK);
    block.set_tetrad(SOURCE_TETRAD);
    block.set_reg(REG_DIRECT_FIFO_DATA);
    block.set_size(size);
    return block;
}

// A block read left open: its first chunk taken in, so that the server holds its next piece.
struct HeldRead {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<pb::BlockChunk>> reader;
    pb::BlockChunk first;
    HeldRead(ClientSession &s, uint32_t size) : context(s.context(30)) {
        reader = s.stub().ReadBlock(context.get(), sourceRead(s, size));
        reader->Read(&first);
    }
    ~HeldRead() {
        context->TryCancel();
        reader->Finish().ok(); // cancelled: nothing to learn
    }
};

// A block read taken in whole: its closing chunk's Status and the bytes before it.
uint32_t readWhole(ClientSession &s, uint32_t size, size_t *bytes = nullptr) {
    auto context = s.context(30);
    auto reader = s.stub().ReadBlock(context.get(), sourceRead(s, size));
    pb::BlockChunk chunk;
    uint32_t status = NO_CLOSING;
    size_t received = 0;
    while (reader->Read(&chunk)) {
        received += chunk.data().size();
        if (chunk.last()) status = chunk.status();
    }
    if (bytes) *bytes = received;
    return reader->Finish().ok() ? status : NO_CLOSING;
}

// Whether `done` comes true within `seconds`, tried every 50 ms.
template <typename Done>
bool within(int seconds, Done &&done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(ZamdLimitsTest, HandlesPerClientAnswerBusyNotNoSuchBoard) {
    Zamd zamd(CLIENTS, withLimits("handles_per_client = 5\n"));
    ASSERT_TRUE(zamd.running()) << zamd.log();
    // A board and REG0 in each of alice's sessions: both sessions count against her limit.
    ClientSession alice(zamd.channel("alice")), aliceAgain(zamd.channel("alice")), bob(zamd.channel("bob"));
    ASSERT_TRUE(alice.ready() && aliceAgain.ready() && bob.ready());
    uint64_t fifth = 0, over = 0;
    EXPECT_EQ(alice.openBoard(fifth), STATUS_SUCCESS);
    EXPECT_EQ(alice.openBoard(over), STATUS_REMOTE_BUSY);
    EXPECT_EQ(over, 0u);
    pb::CaptureRequest capture;
    capture.set_board(alice.board());
    capture.set_mode(ZAM_MODE_FULL);
    capture.set_service_name("REG0");
    pb::HandleReply captured;
    ASSERT_TRUE(alice.stub().Capture(alice.context().get(), capture, &captured).ok());
    EXPECT_EQ(captured.status(), STATUS_REMOTE_BUSY);
    EXPECT_EQ(captured.handle(), 0u);
    uint64_t bobs = 0;
    EXPECT_EQ(bob.openBoard(bobs), STATUS_SUCCESS) << "another client's room is its own";
    EXPECT_EQ(alice.closeBoard(fifth), STATUS_SUCCESS);
    EXPECT_EQ(alice.openBoard(fifth), STATUS_SUCCESS) << "a closed handle's room is the client's again";
    EXPECT_GE(zamd.logLinesWith({"busy: refused OpenBoard", "CN=alice", "handles_per_client"}), 1u) << zamd.log();
}

TEST(ZamdLimitsTest, CallsPerClientAreBoundedAndComeBack) {
    Zamd zamd(CLIENTS, withLimits("calls_per_client = 3\n"));
    ASSERT_TRUE(zamd.running()) << zamd.log();
    // Session streams are calls as long as they last: three of alice's take all she may have.
    std::vector<std::unique_ptr<ClientSession>> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(std::make_unique<ClientSession>(zamd.channel("alice")));
    auto stub = zamd.stub("alice");
    pb::ListBoardsReply boards;
    const grpc::Status over = stub->ListBoards(contextWithDeadline().get(), {}, &boards);
    EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.error_message();
    EXPECT_NE(over.error_message().find("calls_per_client"), std::string::npos) << over.error_message();
    ClientSession bob(zamd.channel("bob"));
    EXPECT_TRUE(bob.ready()) << "another client's calls are its own";
    EXPECT_EQ(bob.readRegister(), STATUS_SUCCESS);
    sessions.pop_back();
    EXPECT_TRUE(within(10, [&] { return stub->ListBoards(contextWithDeadline().get(), {}, &boards).ok(); }))
        << "an ended call's place is the client's again";
}

TEST(ZamdLimitsTest, BytesHeldForTransfersAreBoundedPerClientAndInAll) {
    Zamd zamd(CLIENTS, withLimits("transfer_mib_per_client = 64\ntransfer_mib_all = 96\n"));
    ASSERT_TRUE(zamd.running()) << zamd.log();
    ClientSession alice(zamd.channel("alice")), bob(zamd.channel("bob"));
    ASSERT_TRUE(alice.ready() && bob.ready());
    // Undrained reads hold their whole block, however long their client leaves them; blocks
    // larger than gRPC's windows and the loopback's buffers take in, so that their calls stay.
    constexpr uint32_t HELD = 32 * MIB;
    std::vector<std::unique_ptr<HeldRead>> alices, bobs;
    for (int i = 0; i < 2; ++i) alices.push_back(std::make_unique<HeldRead>(alice, HELD));
    for (const auto &held : alices) ASSERT_EQ(held->first.data().size(), MIB);
    size_t bytes = 1;
    EXPECT_EQ(readWhole(alice, 4 * MIB, &bytes), STATUS_REMOTE_BUSY) << "over alice's own";
    EXPECT_EQ(bytes, 0u);
    bobs.push_back(std::make_unique<HeldRead>(bob, HELD));
    for (const auto &held : bobs) ASSERT_EQ(held->first.data().size(), MIB) << "bob has room of his own";
    EXPECT_EQ(readWhole(bob, MIB), STATUS_REMOTE_BUSY) << "over all clients'";
    // A write needs its piece and the chunk coming in: turned away before its data comes.
    std::vector<uint8_t> data(2 * MIB, 0x5A);
    auto context = bob.context(30);
    pb::BlockReply reply;
    auto writer = bob.stub().WriteBlock(context.get(), &reply);
    pb::BlockChunk header;
    *header.mutable_header() = sourceRead(bob, uint32_t(data.size()));
    header.mutable_header()->set_command(REG_CMD_WRITE_DIRECT_BLOCK);
    header.mutable_header()->set_tetrad(0);
    writer->Write(header);
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(reply.status(), STATUS_REMOTE_BUSY);
    // Register reads need no bytes held: served whatever the budgets.
    EXPECT_EQ(alice.readRegister(), STATUS_SUCCESS);
    alices.clear();
    EXPECT_TRUE(within(10, [&] { return readWhole(bob, 2 * MIB) == STATUS_SUCCESS; }))
        << "what alice held is everyone's again";
    EXPECT_GE(zamd.logLinesWith({"busy: refused ReadBlock", "CN=alice", "transfer_mib_per_client"}), 1u) << zamd.log();
}

// One stripe's call of a read naming `stripes`, left to run.
struct StripeCall {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<pb::BlockChunk>> reader;
    StripeCall(ClientSession &s, uint32_t size, uint64_t read, uint32_t stripe, uint32_t stripes, int seconds)
        : context(s.context(seconds)) {
        pb::StripeRequest request;
        *request.mutable_block() = sourceRead(s, size);
        request.set_read(read);
        request.set_stripe(stripe);
        request.set_stripes(stripes);
        reader = s.stub().ReadStripe(context.get(), request);
    }
    // Takes in every chunk: the closing one's Status, or NO_CLOSING; the call's end in `end`.
    uint32_t finish(grpc::Status &end) {
        pb::BlockChunk chunk;
        uint32_t status = NO_CLOSING;
        while (reader->Read(&chunk))
            if (chunk.last()) status = chunk.status();
        end = reader->Finish();
        return status;
    }
};

// Where the external source's counter stands: the first word of a 4-byte block.
uint32_t counterNow(ClientSession &s) {
    auto context = s.context(30);
    auto reader = s.stub().ReadBlock(context.get(), sourceRead(s, 4));
    pb::BlockChunk chunk;
    uint32_t word = 0;
    while (reader->Read(&chunk))
        if (chunk.data().size() == 4) std::memcpy(&word, chunk.data().data(), 4);
    reader->Finish().ok(); // a failed read leaves the word 0, which the checks below catch
    return word;
}

// A read whose other stripes never call holds its block's bytes, within the client's budget,
// and only for a few seconds: then it fails and gives them back. It reads nothing of the
// board: the block is read once every stripe has come.
TEST(ZamdLimitsTest, AStripedReadWhoseStripesNeverComeIsBoundedAndEndsSoon) {
    Zamd zamd(CLIENTS, withLimits("transfer_mib_per_client = 64\n"));
    ASSERT_TRUE(zamd.running()) << zamd.log();
    ClientSession alice(zamd.channel("alice"));
    ASSERT_TRUE(alice.ready());
    const uint32_t before = counterNow(alice);
    const auto started = std::chrono::steady_clock::now();
    // 40 MiB of alice's 64: a second such read is over her budget at once.
    StripeCall lonely(alice, 40 * MIB, 1, 0, 16, 40);
    grpc::Status end;
    uint32_t closing = NO_CLOSING;
    std::thread taker([&] { closing = lonely.finish(end); });
    // The first stripe's call is under way before the second read asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StripeCall second(alice, 40 * MIB, 2, 0, 16, 40);
    grpc::Status secondEnd;
    EXPECT_EQ(second.finish(secondEnd), STATUS_REMOTE_BUSY);
    EXPECT_TRUE(secondEnd.ok()) << secondEnd.error_message();
    taker.join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(end.ok()) << "a read whose stripes never came answers an error";
    EXPECT_NE(closing, STATUS_SUCCESS);
    EXPECT_LT(took, std::chrono::seconds(20)) << "the lonely stripe waited for its call's deadline";
    // Only the 4-byte read's word.
    const uint64_t taken = uint64_t(counterNow(alice) - before - 1) * 4;
    EXPECT_EQ(taken, 0u) << "the board was read for a read whose stripes never all came";
    // Given back: a whole read in two stripes, and a block beside it.
    StripeCall a(alice, 8 * MIB, 3, 0, 2, 30), b(alice, 8 * MIB, 3, 1, 2, 30);
    grpc::Status aEnd, bEnd;
    uint32_t aStatus = NO_CLOSING;
    std::thread other([&] { aStatus = a.finish(aEnd); });
    EXPECT_EQ(b.finish(bEnd), STATUS_SUCCESS);
    other.join();
    EXPECT_EQ(aStatus, STATUS_SUCCESS);
    EXPECT_GE(zamd.logLinesWith({"busy: refused ReadStripe", "CN=alice", "transfer_mib_per_client"}), 1u) << zamd.log();
}

// A client that reads blocks of its whole budget one after the other is never busy: what a
// block held is given back before its client has its closing chunk, not some time after.
TEST(ZamdLimitsTest, BlocksOfTheWholeBudgetOneAfterAnotherAreNeverBusy) {
    constexpr uint32_t BLOCK = 8 * MIB, ROUNDS = 20;
    Zamd zamd(CLIENTS, withLimits("transfer_mib_per_client = 8\n"));
    ASSERT_TRUE(zamd.running()) << zamd.log();
    ClientSession alice(zamd.channel("alice"));
    ASSERT_TRUE(alice.ready());
    for (uint32_t round = 0; round < ROUNDS; ++round) {
        size_t bytes = 0;
        ASSERT_EQ(readWhole(alice, BLOCK, &bytes), STATUS_SUCCESS) << "block read, round " << round;
        EXPECT_EQ(bytes, BLOCK);
    }
    for (uint32_t round = 0; round < ROUNDS; ++round) {
        StripeCall a(alice, BLOCK, 100 + round, 0, 2, 30), b(alice, BLOCK, 100 + round, 1, 2, 30);
        grpc::Status aEnd, bEnd;
        uint32_t aStatus = NO_CLOSING;
        std::thread other([&] { aStatus = a.finish(aEnd); });
        const uint32_t bStatus = b.finish(bEnd);
        other.join();
        ASSERT_EQ(aStatus, STATUS_SUCCESS) << "striped read, round " << round;
        ASSERT_EQ(bStatus, STATUS_SUCCESS) << "striped read, round " << round;
    }
}

} // namespace
} // namespace remote_test
