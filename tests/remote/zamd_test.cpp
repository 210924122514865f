// zamd on the built-in board, reached over mutual TLS by clients of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "board_service.h"
#include "doorkeeper.h"
#include "handle_registry.h"
#include "proto/session_metadata.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "server_config.h"
#include "striped_read.h"
#include "unique_fd.h"
#include "zamd_fixture.h"

namespace remote_test {
namespace {

// A TCP connection to `port` on 127.0.0.1; an empty descriptor when it cannot be made.
kernel::UniqueFd connectToLoopback(uint16_t port) {
    kernel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) fd.reset();
    return fd;
}

constexpr char CLIENTS[] = "[client.alice]\nsubject = CN=alice,O=Bench Lab\naccess = full\n"
                           "[client.bob]\nsubject = CN=bob,O=Bench Lab\naccess = read-only\n";

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A context naming `session`, as every call on a handle does.
std::unique_ptr<grpc::ClientContext> contextOf(uint64_t session) {
    auto context = contextWithDeadline();
    context->AddMetadata(zam_remote::SESSION_METADATA_KEY, zam_remote::sessionText(session));
    return context;
}

// One client's session stream, and in it the first board opened and "REG0" captured.
struct Session {
    std::unique_ptr<pb::BoardServer::Stub> stub;
    grpc::ClientContext streamContext;
    std::unique_ptr<grpc::ClientReaderWriter<pb::SessionRequest, pb::SessionReply>> stream;
    uint64_t id = 0;
    uint32_t protocol = 0;
    uint64_t board = 0;
    uint64_t service = 0;
    uint32_t mode = 0;

    Session(const Zamd &zamd, const std::string &client, uint32_t askedMode = ZAM_MODE_FULL) : stub(zamd.stub(client)) {
        streamContext.AddMetadata(zam_remote::PROTOCOL_METADATA_KEY, std::to_string(zam_remote::PROTOCOL_VERSION));
        stream = stub->Session(&streamContext);
        pb::SessionReply token;
        if (!stream->Read(&token)) return;
        id = token.session();
        protocol = token.protocol();
        pb::ListBoardsReply boards;
        if (!stub->ListBoards(contextWithDeadline().get(), {}, &boards).ok() || boards.boards_size() == 0) return;
        pb::OpenBoardRequest open;
        open.set_board_id(boards.boards(0).board_id());
        pb::HandleReply opened;
        stub->OpenBoard(context().get(), open, &opened);
        board = opened.handle();
        pb::CaptureRequest capture;
        capture.set_board(board);
        capture.set_mode(askedMode);
        capture.set_service_name("REG0");
        pb::HandleReply captured;
        stub->Capture(context().get(), capture, &captured);
        service = captured.handle();
        mode = captured.mode();
    }
    ~Session() { end(); }

    std::unique_ptr<grpc::ClientContext> context() const { return contextOf(id); }

    // The session's end from this side: its close, and the server's answer.
    grpc::Status end() {
        if (!stream) return grpc::Status::OK;
        stream->WritesDone();
        const grpc::Status status = stream->Finish();
        stream.reset();
        return status;
    }
    // The session's end as a lost connection looks to the server: the stream cancelled.
    void cancel() {
        streamContext.TryCancel();
        end();
    }

    pb::CommandReply command(uint32_t code, uint32_t tetrad, uint32_t reg, uint32_t value = 0, uint64_t on = 0) {
        pb::CommandRequest request;
        request.set_service(on ? on : service);
        request.set_command(code);
        request.set_tetrad(tetrad);
        request.set_reg(reg);
        request.set_value(value);
        pb::CommandReply reply;
        EXPECT_TRUE(stub->Command(context().get(), request, &reply).ok());
        return reply;
    }

    // A block read, gathered from its chunks; the status from the closing chunk.
    uint32_t readBlock(uint32_t code, uint32_t tetrad, uint32_t reg, uint32_t size, std::vector<uint8_t> &out,
                       uint64_t on = 0) {
        pb::BlockRequest request;
        request.set_service(on ? on : service);
        request.set_command(code);
        request.set_tetrad(tetrad);
        request.set_reg(reg);
        request.set_size(size);
        auto context = contextOf(id);
        context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto reader = stub->ReadBlock(context.get(), request);
        pb::BlockChunk chunk;
        uint32_t status = 0xFFFFFFFF;
        out.clear();
        while (reader->Read(&chunk)) {
            EXPECT_LE(chunk.data().size(), 1u << 20) << "a chunk larger than the server's bound";
            out.insert(out.end(), chunk.data().begin(), chunk.data().end());
            if (chunk.last()) status = chunk.status();
        }
        EXPECT_TRUE(reader->Finish().ok());
        return status;
    }

    uint32_t writeBlock(uint32_t code, uint32_t tetrad, uint32_t reg, const std::vector<uint8_t> &data,
                        size_t piece = 256 * 1024) {
        auto context = contextOf(id);
        context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        pb::BlockReply reply;
        auto writer = stub->WriteBlock(context.get(), &reply);
        pb::BlockChunk header;
        header.mutable_header()->set_service(service);
        header.mutable_header()->set_command(code);
        header.mutable_header()->set_tetrad(tetrad);
        header.mutable_header()->set_reg(reg);
        header.mutable_header()->set_size(uint32_t(data.size()));
        writer->Write(header);
        for (size_t at = 0; at < data.size(); at += piece) {
            pb::BlockChunk chunk;
            chunk.set_data(data.data() + at, std::min(piece, data.size() - at));
            writer->Write(chunk);
        }
        writer->WritesDone();
        EXPECT_TRUE(writer->Finish().ok());
        return reply.status();
    }
};

class ZamdTest : public ::testing::Test {
protected:
    Zamd zamd{CLIENTS};
    void SetUp() override { ASSERT_TRUE(zamd.running()) << zamd.log(); }
};

TEST_F(ZamdTest, ListsTheBuiltInBoardWithItsIdentity) {
    auto stub = zamd.stub("alice");
    pb::ListBoardsReply reply;
    ASSERT_TRUE(stub->ListBoards(contextWithDeadline().get(), {}, &reply).ok());
    EXPECT_EQ(reply.status(), STATUS_SUCCESS);
    ASSERT_EQ(reply.boards_size(), 1);
    EXPECT_FALSE(reply.boards(0).name().empty());
}

TEST_F(ZamdTest, RegisterWritesAndReadsGoToTheBoard) {
    Session alice(zamd, "alice");
    ASSERT_NE(alice.service, 0u);
    EXPECT_EQ(alice.mode, ZAM_MODE_FULL);
    EXPECT_EQ(alice.command(REG_CMD_WRITE_INDIRECT, 1, 0x200, 0xBEEF).status(), STATUS_SUCCESS);
    const pb::CommandReply read = alice.command(REG_CMD_READ_INDIRECT, 1, 0x200);
    EXPECT_EQ(read.status(), STATUS_SUCCESS);
    EXPECT_EQ(read.value() & 0xFFFF, 0xBEEFu);
    // A failing command carries the board's own Status back.
    EXPECT_EQ(alice.command(REG_CMD_READ_INDIRECT, 1, 0x9999).status(), STATUS_NO_SUCH_REGISTER);
    EXPECT_EQ(alice.command(0x955, 1, 0x200).status(), STATUS_UNSUPPORTED);
}

// The tetrads of the built-in board with the looped-back pair and the external source.
struct Tetrads {
    uint32_t loopOut = 0, loopIn = 0, source = 0;
    bool found = false;
};

Tetrads findTetrads(Session &s) {
    Tetrads t;
    bool out = false, in = false, src = false;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t flags = s.command(REG_CMD_READ_INDIRECT, i, 0x103).value();
        if ((flags & 0x220) == 0x20 && !out) out = true, t.loopOut = i;
        if ((flags & 0x210) == 0x10 && !in) in = true, t.loopIn = i;
        if ((flags & 0x210) == 0x210 && !src) src = true, t.source = i;
    }
    t.found = out && in && src;
    return t;
}

TEST_F(ZamdTest, BlocksStreamInBoundedChunksByteForByte) {
    Session alice(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    // Through the loopback pair: what goes into the output comes out of the input.
    const uint32_t fifoBytes = alice.command(REG_CMD_READ_INDIRECT, t.loopIn, 0x104).value() *
                               alice.command(REG_CMD_READ_INDIRECT, t.loopIn, 0x105).value() / 8;
    ASSERT_GT(fifoBytes, 0u);
    std::vector<uint8_t> sent(fifoBytes), got;
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + 3);
    EXPECT_EQ(alice.writeBlock(REG_CMD_WRITE_DIRECT_BLOCK, t.loopOut, 1, sent, 1000), STATUS_SUCCESS);
    EXPECT_EQ(alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, fifoBytes, got), STATUS_SUCCESS);
    EXPECT_EQ(got, sent);
    // Reading more than it holds: underflow, and zeros for the rest, as one local read gives.
    EXPECT_EQ(alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, 16, got), STATUS_FIFO_UNDERFLOW);
    EXPECT_EQ(got, std::vector<uint8_t>(16, 0));

    // The external source over several chunks: a continuing 32-bit counter.
    const uint32_t size = 3 * (1u << 20) + 12;
    ASSERT_EQ(alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.source, 1, size, got), STATUS_SUCCESS);
    ASSERT_EQ(got.size(), size);
    uint32_t first, last;
    std::memcpy(&first, got.data(), 4);
    std::memcpy(&last, got.data() + size - 4, 4);
    EXPECT_EQ(last - first, size / 4 - 1);

    // Indirect blocks are all or nothing, in one piece.
    std::vector<uint8_t> words = {1, 0, 2, 0, 3, 0};
    EXPECT_EQ(alice.writeBlock(REG_CMD_WRITE_INDIRECT_BLOCK, 0, 0x210, words), STATUS_SUCCESS);
    EXPECT_EQ(alice.readBlock(REG_CMD_READ_INDIRECT_BLOCK, 0, 0x210, 6, got), STATUS_SUCCESS);
    EXPECT_EQ(got, words);
}

TEST_F(ZamdTest, AFifoThatRunsDryGivesZerosInEveryLaterChunk) {
    Session alice(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    std::vector<uint8_t> got;
    // The counter first, so that the server's buffers have held other bytes than zeros.
    ASSERT_EQ(alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.source, 1, 4u << 20, got), STATUS_SUCCESS);
    // Whatever an earlier read left in the input goes next; then it is empty.
    alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, 1u << 16, got);
    const uint32_t size = 2 * (1u << 20) + 8;
    EXPECT_EQ(alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, size, got), STATUS_FIFO_UNDERFLOW);
    ASSERT_EQ(got.size(), size);
    EXPECT_EQ(size_t(std::count(got.begin(), got.end(), 0)), got.size()) << "bytes other than zeros";
}

// A block read the server cannot start answers in its closing chunk alone, with no data.
TEST_F(ZamdTest, ABlockReadThatCannotStartAnswersInItsClosingChunk) {
    Session alice(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    struct Case {
        const char *name;
        uint32_t command;
        uint32_t tetrad;
        uint32_t reg;
        uint32_t size;
        uint64_t on;
        uint32_t expected;
    };
    const Case cases[] = {
        {"a handle that is not the client's", REG_CMD_READ_DIRECT_BLOCK, t.source, 1, 64, alice.service + 1,
         STATUS_INVALID_HANDLE},
        {"a write command", REG_CMD_WRITE_DIRECT_BLOCK, t.source, 1, 64, 0, STATUS_UNSUPPORTED},
        {"an indirect block larger than a chunk", REG_CMD_READ_INDIRECT_BLOCK, 0, 0x200, (1u << 20) + 2, 0,
         STATUS_INVALID_PARAMETER},
        {"a block of no bytes", REG_CMD_READ_DIRECT_BLOCK, t.source, 1, 0, 0, STATUS_SUCCESS},
        {"a block larger than all the server holds", REG_CMD_READ_DIRECT_BLOCK, t.source, 1, 0xFFFFFFFC, 0,
         STATUS_REMOTE_BUSY},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> got(1, 0xAA);
        EXPECT_EQ(alice.readBlock(c.command, c.tetrad, c.reg, c.size, got, c.on), c.expected) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
    }
}

TEST_F(ZamdTest, ABlockThatComesShortMovesNoMore) {
    Session alice(zamd, "alice");
    auto context = alice.context();
    pb::BlockReply reply;
    auto writer = alice.stub->WriteBlock(context.get(), &reply);
    pb::BlockChunk header;
    header.mutable_header()->set_service(alice.service);
    header.mutable_header()->set_command(REG_CMD_WRITE_INDIRECT_BLOCK);
    header.mutable_header()->set_reg(0x220);
    header.mutable_header()->set_size(8);
    header.set_data(std::string("\x05\x00\x06\x00", 4));
    writer->Write(header);
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(reply.status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(alice.command(REG_CMD_READ_INDIRECT, 0, 0x220).value() & 0xFFFF, 0u);
}

// Refusals: each case is refused before any board call, and the refusal is logged.
TEST_F(ZamdTest, RefusesClientsItDoesNotAdmit) {
    struct Case {
        const char *name;
        std::shared_ptr<grpc::Channel> channel;
        grpc::StatusCode expected;
    };
    const Case cases[] = {
        {"no client certificate", zamd.channelWithoutCertificate(), grpc::StatusCode::UNAVAILABLE},
        {"a certificate of another CA", zamd.channel("mallory"), grpc::StatusCode::UNAVAILABLE},
        {"a subject not admitted", zamd.channel("carol"), grpc::StatusCode::PERMISSION_DENIED},
    };
    for (const Case &c : cases) {
        auto stub = pb::BoardServer::NewStub(c.channel);
        pb::ListBoardsReply reply;
        const grpc::Status status = stub->ListBoards(contextWithDeadline(5).get(), {}, &reply);
        EXPECT_EQ(status.error_code(), c.expected) << c.name << ": " << status.error_message();
        EXPECT_EQ(reply.boards_size(), 0) << c.name;
    }
    EXPECT_NE(zamd.log().find("refused ListBoards from"), std::string::npos) << zamd.log();
    // The handshakes refused, each with its reason, stamped as zamd's own lines.
    EXPECT_EQ(zamd.logLinesWith({"zamd: TLS handshake refused:", "peer did not return a certificate"}), 1u)
        << zamd.log();
    EXPECT_EQ(zamd.logLinesWith({"zamd: TLS handshake refused:", "certificate verify failed"}), 1u) << zamd.log();
    EXPECT_NE(zamd.log().find("CN=carol,O=Bench Lab"), std::string::npos) << zamd.log();
}

TEST_F(ZamdTest, AReadOnlyClientGetsReadOnlyCapturesWhateverItAsks) {
    Session bob(zamd, "bob", ZAM_MODE_FULL);
    ASSERT_NE(bob.service, 0u);
    EXPECT_EQ(bob.mode, ZAM_MODE_READ_ONLY);
    EXPECT_EQ(bob.command(REG_CMD_WRITE_INDIRECT, 1, 0x201, 0x1234).status(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(bob.command(REG_CMD_READ_INDIRECT, 1, 0x201).status(), STATUS_SUCCESS);
    std::vector<uint8_t> words = {1, 0};
    EXPECT_EQ(bob.writeBlock(REG_CMD_WRITE_INDIRECT_BLOCK, 1, 0x201, words), STATUS_ACCESS_DENIED);
    // One line for each command refused: who, which command, where.
    const std::vector<std::string> command = {"denied", "'CN=bob,O=Bench Lab'", "tetrad 1, register 0x201",
                                              "STATUS_ACCESS_DENIED"};
    EXPECT_EQ(zamd.logLinesWith(command), 2u) << zamd.log();
    EXPECT_EQ(zamd.logLinesWith({"denied Command 0x" + hex(REG_CMD_WRITE_INDIRECT)}), 1u) << zamd.log();
    EXPECT_EQ(zamd.logLinesWith({"denied WriteBlock 0x" + hex(REG_CMD_WRITE_INDIRECT_BLOCK)}), 1u) << zamd.log();
}

// Every call that names a handle, as `stub` sends it naming `session`: the Status it answers.
struct HandleCalls {
    uint32_t command, release, listServices, capture, close;
};

HandleCalls callsOn(pb::BoardServer::Stub &stub, uint64_t session, uint64_t board, uint64_t service) {
    HandleCalls answered{};
    pb::CommandRequest command;
    command.set_service(service);
    command.set_command(REG_CMD_READ_INDIRECT);
    command.set_reg(0x100);
    pb::CommandReply commanded;
    EXPECT_TRUE(stub.Command(contextOf(session).get(), command, &commanded).ok());
    answered.command = commanded.status();
    pb::HandleRequest handle;
    handle.set_handle(service);
    pb::StatusReply status;
    EXPECT_TRUE(stub.Release(contextOf(session).get(), handle, &status).ok());
    answered.release = status.status();
    handle.set_handle(board);
    pb::ListServicesReply services;
    EXPECT_TRUE(stub.ListServices(contextOf(session).get(), handle, &services).ok());
    answered.listServices = services.status();
    pb::CaptureRequest capture;
    capture.set_board(board);
    capture.set_mode(ZAM_MODE_FULL);
    capture.set_service_name("REG0");
    pb::HandleReply captured;
    EXPECT_TRUE(stub.Capture(contextOf(session).get(), capture, &captured).ok());
    answered.capture = captured.status();
    EXPECT_EQ(captured.handle(), 0u);
    EXPECT_TRUE(stub.CloseBoard(contextOf(session).get(), handle, &status).ok());
    answered.close = status.status();
    return answered;
}

void expectAllInvalid(const HandleCalls &answered) {
    for (uint32_t status :
         {answered.command, answered.release, answered.listServices, answered.capture, answered.close})
        EXPECT_EQ(status, STATUS_INVALID_HANDLE);
}

// One stripe's call of a striped read: the data of its chunks in order, and its end.
struct StripeCall {
    static constexpr uint32_t NO_CLOSING = 0xFFFFFFFF;
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<pb::BlockChunk>> reader;
    std::vector<std::string> pieces;
    uint32_t status = NO_CLOSING; // the closing chunk's
    grpc::Status end;

    StripeCall(pb::BoardServer::Stub &stub, uint64_t session, const pb::BlockRequest &block, uint64_t read,
               uint32_t stripe, uint32_t stripes)
        : context(contextOf(session)) {
        context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        pb::StripeRequest request;
        *request.mutable_block() = block;
        request.set_read(read);
        request.set_stripe(stripe);
        request.set_stripes(stripes);
        reader = stub.ReadStripe(context.get(), request);
    }
    // Takes in chunks up to the closing one, or until `limit` pieces have come.
    void take(size_t limit = SIZE_MAX) {
        pb::BlockChunk chunk;
        while (pieces.size() < limit && reader->Read(&chunk)) {
            if (chunk.last()) status = chunk.status();
            if (!chunk.data().empty()) pieces.push_back(chunk.data());
        }
    }
    void finish() {
        take();
        end = reader->Finish();
    }
};

pb::BlockRequest sourceBlock(const Session &s, uint32_t tetrad, uint32_t size) {
    pb::BlockRequest block;
    block.set_service(s.service);
    block.set_command(REG_CMD_READ_DIRECT_BLOCK);
    block.set_tetrad(tetrad);
    block.set_reg(1);
    block.set_size(size);
    return block;
}

// Every stripe's call taken in on a thread of its own, as the client does: a stripe's
// pieces wait for the others' to go out.
void finishAll(std::vector<std::unique_ptr<StripeCall>> &calls) {
    std::vector<std::thread> threads;
    for (auto &call : calls) threads.emplace_back([&call] { call->finish(); });
    for (auto &t : threads) t.join();
}

// The block from its stripes' pieces, stripe s holding pieces s, s + stripes, ...
std::vector<uint8_t> gather(const std::vector<std::unique_ptr<StripeCall>> &calls) {
    std::vector<uint8_t> block;
    for (size_t index = 0;; ++index) {
        const StripeCall &call = *calls[index % calls.size()];
        const size_t k = index / calls.size();
        if (k >= call.pieces.size()) return block;
        block.insert(block.end(), call.pieces[k].begin(), call.pieces[k].end());
    }
}

// A read whose every stripe closed with success, whose pieces make the block of `size` bytes
// of the external source.
void expectWhole(const std::vector<std::unique_ptr<StripeCall>> &calls, uint32_t size) {
    for (const auto &call : calls) EXPECT_EQ(call->status, STATUS_SUCCESS);
    const std::vector<uint8_t> block = gather(calls);
    EXPECT_EQ(block.size(), size);
    EXPECT_TRUE(continuingCounter(block.data(), block.size()));
}

std::vector<std::unique_ptr<StripeCall>> startRead(Session &s, const pb::BlockRequest &block, uint64_t read,
                                                   uint32_t stripes) {
    std::vector<std::unique_ptr<StripeCall>> calls;
    for (uint32_t i = 0; i < stripes; ++i)
        calls.push_back(std::make_unique<StripeCall>(*s.stub, s.id, block, read, i, stripes));
    return calls;
}

// The board is read once, in order: the stripes' pieces, laid side by side, are one counter.
TEST_F(ZamdTest, AStripedReadGivesEachStripeItsPiecesOfOneBoardRead) {
    Session alice(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    struct Case {
        const char *what;
        uint32_t stripes;
        uint32_t size;
    };
    const Case cases[] = {
        {"a last piece cut short", 3, 7 * (1u << 20) + 10},
        {"stripes with no piece at all", 5, 3u << 20},
        {"one stripe", 1, 2 * (1u << 20) + 3},
        {"as many stripes as the most", zamd::MAX_STRIPES, (17u << 20) + 1},
    };
    uint64_t read = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = startRead(alice, sourceBlock(alice, t.source, c.size), read++, c.stripes);
        finishAll(calls);
        for (const auto &call : calls) {
            EXPECT_TRUE(call->end.ok()) << call->end.error_message();
            for (const std::string &piece : call->pieces) EXPECT_LE(piece.size(), 1u << 20);
        }
        expectWhole(calls, c.size);
    }
    // A FIFO that runs dry half way: zeros from there on, and every stripe says so.
    std::vector<uint8_t> drained;
    alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, 1u << 16, drained);
    auto calls = startRead(alice, sourceBlock(alice, t.loopIn, 3u << 20), read++, 2);
    finishAll(calls);
    for (const auto &call : calls) EXPECT_EQ(call->status, STATUS_FIFO_UNDERFLOW);
    const std::vector<uint8_t> zeros = gather(calls);
    EXPECT_EQ(zeros.size(), 3u << 20);
    EXPECT_EQ(size_t(std::count(zeros.begin(), zeros.end(), 0)), zeros.size());
}

// A stripe whose call goes away fails the whole read, on every stripe, and the read after
// it is whole.
TEST_F(ZamdTest, AStripeThatGoesFailsItsReadAndTheNextReadIsWhole) {
    Session alice(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    const uint32_t size = 24u << 20;
    auto calls = startRead(alice, sourceBlock(alice, t.source, size), 1, 3);
    std::vector<std::thread> others;
    for (size_t i : {0, 2}) others.emplace_back([&calls, i] { calls[i]->finish(); });
    calls[1]->take(1);
    ASSERT_EQ(calls[1]->pieces.size(), 1u);
    calls[1]->context->TryCancel();
    calls[1]->finish();
    for (auto &t : others) t.join();
    for (const auto &call : calls) {
        EXPECT_FALSE(call->end.ok() && call->status == STATUS_SUCCESS) << "a stripe of a failed read answers success";
        EXPECT_LT(call->pieces.size(), size_t(8)) << "the read went on";
    }
    auto next = startRead(alice, sourceBlock(alice, t.source, size), 2, 3);
    finishAll(next);
    expectWhole(next, size);
}

// A read's stripes are its client's, in its session: a stripe asked for by anyone else, or
// for another block, or twice, is refused, and the read goes on whole.
TEST_F(ZamdTest, AStripeIsServedOnlyToItsReadsClientAndSession) {
    Session alice(zamd, "alice");
    Session bob(zamd, "bob");
    Session aliceAgain(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    const uint32_t size = 6u << 20;
    const pb::BlockRequest block = sourceBlock(alice, t.source, size);
    std::vector<std::unique_ptr<StripeCall>> calls;
    calls.push_back(std::make_unique<StripeCall>(*alice.stub, alice.id, block, 7, 0, 2));
    std::thread first([zero = calls[0].get()] { zero->finish(); });

    pb::BlockRequest larger = block;
    larger.set_size(size + 1);
    pb::BlockRequest indirect = block;
    indirect.set_command(REG_CMD_READ_INDIRECT_BLOCK);
    struct Case {
        const char *who;
        pb::BoardServer::Stub &stub;
        uint64_t session;
        pb::BlockRequest block;
        uint64_t read;
        uint32_t stripe, stripes;
        uint32_t expected; // the closing chunk's Status; NO_CLOSING: the call fails
    };
    const Case cases[] = {
        {"another client, naming the owner's session", *bob.stub, alice.id, block, 7, 1, 2, STATUS_INVALID_HANDLE},
        {"another client, in its own session", *bob.stub, bob.id, block, 7, 1, 2, STATUS_INVALID_HANDLE},
        {"the same certificate, in another session", *aliceAgain.stub, aliceAgain.id, block, 7, 1, 2,
         STATUS_INVALID_HANDLE},
        {"the same read, for a larger block", *alice.stub, alice.id, larger, 7, 1, 2, STATUS_INVALID_PARAMETER},
        {"the same read, in three stripes", *alice.stub, alice.id, block, 7, 1, 3, STATUS_INVALID_PARAMETER},
        {"a stripe out of the read's", *alice.stub, alice.id, block, 8, 2, 2, STATUS_INVALID_PARAMETER},
        {"more stripes than the most", *alice.stub, alice.id, block, 8, 0, zamd::MAX_STRIPES + 1,
         STATUS_INVALID_PARAMETER},
        {"no read token", *alice.stub, alice.id, block, 0, 0, 2, STATUS_INVALID_PARAMETER},
        {"an indirect block", *alice.stub, alice.id, indirect, 8, 0, 2, STATUS_INVALID_PARAMETER},
        {"the same stripe twice", *alice.stub, alice.id, block, 7, 0, 2, StripeCall::NO_CLOSING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        StripeCall call(c.stub, c.session, c.block, c.read, c.stripe, c.stripes);
        call.finish();
        EXPECT_TRUE(call.pieces.empty());
        EXPECT_EQ(call.status, c.expected);
        EXPECT_EQ(call.end.ok(), c.expected != StripeCall::NO_CLOSING);
    }
    calls.push_back(std::make_unique<StripeCall>(*alice.stub, alice.id, block, 7, 1, 2));
    calls[1]->finish();
    first.join();
    expectWhole(calls, size);
}

// A read-only client changes nothing on the board: what another client put into a FIFO stays
// there for it, and so do the status word's sticky bits, which a read of the word clears.
TEST_F(ZamdTest, AReadOnlyClientSendsOnlyTheCommandsThatChangeNothing) {
    Session alice(zamd, "alice");
    Session bob(zamd, "bob");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    std::vector<uint8_t> drained;
    alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, 1u << 16, drained);
    alice.command(REG_CMD_READ_DIRECT, t.loopOut, 0); // sticky bits of earlier tests cleared
    // The FIFO full, then one word more: the overflow bit set.
    const uint32_t fifoBytes = alice.command(REG_CMD_READ_INDIRECT, t.loopIn, 0x104).value() *
                               alice.command(REG_CMD_READ_INDIRECT, t.loopIn, 0x105).value() / 8;
    std::vector<uint8_t> put(fifoBytes);
    for (size_t i = 0; i < put.size(); ++i) put[i] = uint8_t(i * 13 + 1);
    ASSERT_EQ(alice.writeBlock(REG_CMD_WRITE_DIRECT_BLOCK, t.loopOut, 1, put), STATUS_SUCCESS);
    ASSERT_EQ(alice.command(REG_CMD_WRITE_DIRECT, t.loopOut, 1, 0x77).status(), STATUS_FIFO_OVERFLOW);

    struct Case {
        const char *what;
        uint32_t command;
        uint32_t tetrad, reg, size; // size: a block command's
        uint32_t expected;
    };
    const Case cases[] = {
        {"the status word (its sticky bits)", REG_CMD_READ_DIRECT, t.loopOut, 0, 0, STATUS_ACCESS_DENIED},
        {"one word of the FIFO", REG_CMD_READ_DIRECT, t.loopIn, 1, 0, STATUS_ACCESS_DENIED},
        {"a block of the FIFO", REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, 32768, STATUS_ACCESS_DENIED},
        {"a register write", REG_CMD_WRITE_INDIRECT, 0, 0x230, 0, STATUS_ACCESS_DENIED},
        {"a direct write", REG_CMD_WRITE_DIRECT, t.loopOut, 1, 0, STATUS_ACCESS_DENIED},
        {"a register", REG_CMD_READ_INDIRECT, t.loopIn, 0x104, 0, STATUS_SUCCESS},
        {"a block of registers", REG_CMD_READ_INDIRECT_BLOCK, t.loopIn, 0x103, 6, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool block = c.command == REG_CMD_READ_DIRECT_BLOCK || c.command == REG_CMD_READ_INDIRECT_BLOCK;
        std::vector<uint8_t> got;
        const uint32_t status = block ? bob.readBlock(c.command, c.tetrad, c.reg, c.size, got)
                                      : bob.command(c.command, c.tetrad, c.reg).status();
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(got.size(), c.expected == STATUS_SUCCESS ? c.size : 0u);
    }
    // Nor may it take a FIFO's block in stripes.
    pb::BlockRequest striped = sourceBlock(bob, t.loopIn, 2u << 20);
    StripeCall stripe(*bob.stub, bob.id, striped, 1, 0, 1);
    stripe.finish();
    EXPECT_EQ(stripe.status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(stripe.pieces.empty());

    EXPECT_NE(alice.command(REG_CMD_READ_DIRECT, t.loopOut, 0).value() & 0x8, 0u) << "the overflow bit was cleared";
    std::vector<uint8_t> got;
    EXPECT_EQ(alice.readBlock(REG_CMD_READ_DIRECT_BLOCK, t.loopIn, 1, fifoBytes, got), STATUS_SUCCESS);
    EXPECT_EQ(got, put) << "the FIFO lost what was put into it";
}

// A figure of zamd's /proc status, such as "Threads:"; 0 when there is none.
uint64_t statusFigure(pid_t pid, const char *field) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + std::strlen(field) + 1));
}

// Block writes whose client sends its header and then nothing: they hold no thread of zamd's,
// and once they are gone a write goes through.
TEST_F(ZamdTest, StalledBlockWritesHoldNoThreads) {
    // Fewer than the calls a client may have in flight (calls_per_client, 256 by default).
    constexpr int STALLED = 200;
    Session alice(zamd, "alice");
    const Tetrads t = findTetrads(alice);
    ASSERT_TRUE(t.found);
    std::vector<uint8_t> one(64, 1);
    ASSERT_EQ(alice.writeBlock(REG_CMD_WRITE_INDIRECT_BLOCK, 0, 0x240, one), STATUS_SUCCESS); // threads warmed
    const uint64_t before = statusFigure(zamd.pid(), "Threads:");
    ASSERT_GT(before, 0u);
    struct Stalled {
        std::unique_ptr<grpc::ClientContext> context;
        pb::BlockReply reply;
        std::unique_ptr<grpc::ClientWriter<pb::BlockChunk>> writer;
    };
    std::vector<Stalled> calls(STALLED);
    pb::BlockChunk header;
    header.mutable_header()->set_service(alice.service);
    header.mutable_header()->set_command(REG_CMD_WRITE_DIRECT_BLOCK);
    header.mutable_header()->set_tetrad(t.loopOut);
    header.mutable_header()->set_reg(1);
    header.mutable_header()->set_size(4096);
    for (Stalled &call : calls) {
        call.context = alice.context();
        call.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        call.writer = alice.stub->WriteBlock(call.context.get(), &call.reply);
        ASSERT_TRUE(call.writer->Write(header));
    }
    // Every call has come to zamd once a Ping sent after them all has come back.
    pb::PingReply pong;
    ASSERT_TRUE(alice.stub->Ping(contextWithDeadline().get(), {}, &pong).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t during = statusFigure(zamd.pid(), "Threads:");
    EXPECT_LT(during, before + STALLED / 10) << "before " << before;
    for (Stalled &call : calls) call.context->TryCancel();
    for (Stalled &call : calls) EXPECT_FALSE(call.writer->Finish().ok());
    EXPECT_EQ(alice.writeBlock(REG_CMD_WRITE_INDIRECT_BLOCK, 0, 0x240, one), STATUS_SUCCESS);
}

// An indirect block too large to be one is refused, and what its client goes on sending is
// dropped as it comes: zamd holds no more of it than a chunk.
TEST_F(ZamdTest, ARefusedBlockWriteHoldsNoMoreThanAChunkOfWhatFollows) {
    // Beside the chunk, gRPC's windows and each of its threads' malloc arena hold a few MiB.
    constexpr size_t SENT = 160u << 20, PIECE = 1u << 20, GROWTH_KIB = 80 * 1024;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow of every byte gRPC touches grows zamd's footprint by more than
    // the bound, and 160 MiB through its instrumented TLS take a minute.
    GTEST_SKIP() << "zamd's footprint under ThreadSanitizer is not its own";
#endif
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB: keep it to a
    // chunk, so that zamd's footprint is its own (no effect in other builds).
    const char *asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=1").c_str(), 1);
    ASSERT_TRUE(zamd.restart()) << zamd.log();
    Session alice(zamd, "alice");
    ASSERT_NE(alice.service, 0u);
    const uint64_t before = statusFigure(zamd.pid(), "VmRSS:");
    auto context = alice.context();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::BlockReply reply;
    auto writer = alice.stub->WriteBlock(context.get(), &reply);
    pb::BlockChunk chunk;
    chunk.mutable_header()->set_service(alice.service);
    chunk.mutable_header()->set_command(REG_CMD_WRITE_INDIRECT_BLOCK);
    chunk.mutable_header()->set_reg(0x200);
    chunk.mutable_header()->set_size(0xFFFFFFF0);
    chunk.set_data(std::string(PIECE, '\x5A'));
    for (size_t sent = 0; sent < SENT && writer->Write(chunk); sent += PIECE) chunk.clear_header();
    const uint64_t during = statusFigure(zamd.pid(), "VmRSS:");
    context->TryCancel();
    writer->Finish();
    EXPECT_LT(during, before + GROWTH_KIB) << "KiB before " << before;
}

// A handle is its client's and its session's: neither another client, nor the same client in
// another session (another process with the same certificate), uses, releases or closes it.
TEST_F(ZamdTest, HandlesAnswerOnlyInTheSessionOfTheClientThatGotThem) {
    Session alice(zamd, "alice");
    Session bob(zamd, "bob");
    Session aliceAgain(zamd, "alice");
    ASSERT_NE(alice.service, 0u);
    struct Case {
        const char *who;
        pb::BoardServer::Stub &stub;
        uint64_t session;
    };
    const Case cases[] = {
        {"another client, in its own session", *bob.stub, bob.id},
        {"another client, naming the owner's session", *bob.stub, alice.id},
        {"the same certificate, in another session", *aliceAgain.stub, aliceAgain.id},
        {"the same certificate, naming no session", *aliceAgain.stub, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        expectAllInvalid(callsOn(c.stub, c.session, alice.board, alice.service));
    }
    // Alice's handles still work, and closing her board takes its service with it.
    EXPECT_EQ(alice.command(REG_CMD_READ_INDIRECT, 0, 0x100).status(), STATUS_SUCCESS);
    pb::HandleRequest close;
    close.set_handle(alice.board);
    pb::StatusReply closed;
    ASSERT_TRUE(alice.stub->CloseBoard(alice.context().get(), close, &closed).ok());
    EXPECT_EQ(closed.status(), STATUS_SUCCESS);
    EXPECT_EQ(alice.command(REG_CMD_READ_INDIRECT, 0, 0x100).status(), STATUS_INVALID_HANDLE);
}

// A handle outside a live session of the caller's would outlive its client: OpenBoard
// answers an error then, never a board.
TEST_F(ZamdTest, ABoardOpensOnlyInALiveSessionOfTheCaller) {
    Session alice(zamd, "alice");
    Session bob(zamd, "bob");
    Session ended(zamd, "alice");
    ASSERT_TRUE(ended.end().ok());
    struct Case {
        const char *what;
        pb::BoardServer::Stub &stub;
        const char *metadata; // the session as sent; null: none at all
        bool opens;
    };
    pb::ListBoardsReply boards;
    ASSERT_TRUE(alice.stub->ListBoards(contextWithDeadline().get(), {}, &boards).ok());
    ASSERT_EQ(boards.boards_size(), 1);
    const uint32_t boardId = boards.boards(0).board_id();
    const std::string aliceSession = zam_remote::sessionText(alice.id);
    const std::string endedSession = zam_remote::sessionText(ended.id);
    const Case cases[] = {
        {"its own live session", *alice.stub, aliceSession.c_str(), true},
        {"no session", *alice.stub, nullptr, false},
        {"a session not in hex", *alice.stub, "not-a-session-id", false},
        {"another client's session", *bob.stub, aliceSession.c_str(), false},
        {"a session that has ended", *alice.stub, endedSession.c_str(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto context = contextWithDeadline();
        if (c.metadata) context->AddMetadata(zam_remote::SESSION_METADATA_KEY, c.metadata);
        pb::OpenBoardRequest open;
        pb::HandleReply opened;
        open.set_board_id(boardId);
        const grpc::Status rpc = c.stub.OpenBoard(context.get(), open, &opened);
        EXPECT_EQ(rpc.error_code(), c.opens ? grpc::StatusCode::OK : grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(opened.handle() != 0, c.opens);
    }
    EXPECT_EQ(zamd.logLinesWith({"refused OpenBoard from", "no live session"}), 4u) << zamd.log();
}

// Client and server speak one version of the protocol: a session that names another, or
// none (a client of before striped reads), is refused with the reason, and logged.
TEST_F(ZamdTest, ASessionOfAnotherProtocolIsRefused) {
    Session alice(zamd, "alice");
    EXPECT_EQ(alice.protocol, zam_remote::PROTOCOL_VERSION);
    const char *spoken[] = {nullptr, "1", "3"};
    for (const char *protocol : spoken) {
        SCOPED_TRACE(protocol ? protocol : "none");
        auto stub = zamd.stub("alice");
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        if (protocol) context.AddMetadata(zam_remote::PROTOCOL_METADATA_KEY, protocol);
        auto stream = stub->Session(&context);
        pb::SessionReply token;
        EXPECT_FALSE(stream->Read(&token));
        const grpc::Status end = stream->Finish();
        EXPECT_EQ(end.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_NE(end.error_message().find("protocol"), std::string::npos) << end.error_message();
    }
    EXPECT_EQ(zamd.logLinesWith({"refused Session from", "speaks protocol"}), 3u) << zamd.log();
}

// When a session's stream ends, its handles go back to the shell and answer no more, with
// one line saying whose, how many and why; another session's handles stay as they were.
TEST_F(ZamdTest, ASessionsEndReleasesItsHandles) {
    Session bob(zamd, "bob");
    ASSERT_NE(bob.service, 0u);
    struct Case {
        const char *how;
        bool cancelled;
        const char *reason;
    };
    const Case cases[] = {
        {"the client closes it", false, "session closed by the client"},
        {"the stream is cancelled, as a lost connection is", true, "connection closed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        Session alice(zamd, "alice");
        ASSERT_NE(alice.service, 0u);
        if (c.cancelled)
            alice.cancel();
        else
            EXPECT_TRUE(alice.end().ok());
        EXPECT_TRUE(zamd.awaitLogLine({"released 2 handle(s) of 'CN=alice,O=Bench Lab' from ", c.reason}))
            << zamd.log();
        expectAllInvalid(callsOn(*alice.stub, alice.id, alice.board, alice.service));
        pb::OpenBoardRequest open;
        pb::HandleReply opened;
        EXPECT_EQ(alice.stub->OpenBoard(alice.context().get(), open, &opened).error_code(),
                  grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(bob.command(REG_CMD_READ_INDIRECT, 0, 0x100).status(), STATUS_SUCCESS);
    }
    // The shutdown finds bob's two handles, and only those.
    EXPECT_EQ(zamd.stop(), 0);
    EXPECT_EQ(zamd.logLinesWith({"stopping: released 2 handle(s) still open"}), 1u) << zamd.log();
}

// The shutdown ends the session streams without releasing their handles itself: calls in
// flight may still finish, then everything goes back at once.
TEST_F(ZamdTest, StopsCleanlyOnSigterm) {
    Session alice(zamd, "alice");
    ASSERT_NE(alice.service, 0u);
    EXPECT_EQ(zamd.stop(), 0);
    EXPECT_EQ(alice.end().error_code(), grpc::StatusCode::UNAVAILABLE) << "the server ended the session";
    EXPECT_EQ(zamd.logLinesWith({"released", "handle(s) of"}), 0u) << zamd.log();
    EXPECT_EQ(zamd.logLinesWith({"stopping: released 2 handle(s) still open"}), 1u) << zamd.log();
    EXPECT_NE(zamd.log().find("zamd: stopped"), std::string::npos) << zamd.log();
}

// The registry's side of a session's end: what it takes and in which order, and that an
// ended session gets nothing more, so an open still under way as it ends gives its board back.
// The bytes of block reads held for every client together (transfer_mib_all): a board service of this process's
// own, on the built-in board, with a budget of 40 MiB, on a loopback port.
TEST(ZamdBlockBudgetTest, ABlockBeyondWhatIsHeldForAllIsBusyUntilAnotherHasGone) {
    // gRPC's windows and the loopback's socket buffers take up to some 16 MiB of a block its
    // client does not read; what they took zamd no longer holds.
    constexpr uint32_t BLOCK = 32u << 20, BUDGET = 40u << 20, COUNTER_SOURCE = 5;
    test_support::ScopedObjectNamespace names("zamd_budget");
    uint32_t boards = 0;
    ASSERT_EQ(ZAM_init("/nonexistent/zam.ini", &boards), STATUS_SUCCESS);
    {
        zamd::ServerConfig config;
        config.limits.bytesInAll = BUDGET;
        std::FILE *log = std::fopen("/dev/null", "w");
        ASSERT_NE(log, nullptr);
        zamd::BoardService service(config, log);
        int port = 0;
        std::unique_ptr<grpc::Server> server = [&] {
            grpc::ServerBuilder builder;
            builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
            builder.RegisterService(&service);
            return builder.BuildAndStart();
        }();
        ASSERT_TRUE(server && port);
        {
            auto stub = pb::BoardServer::NewStub(
                grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
            grpc::ClientContext streamContext;
            streamContext.AddMetadata(zam_remote::PROTOCOL_METADATA_KEY, std::to_string(zam_remote::PROTOCOL_VERSION));
            auto stream = stub->Session(&streamContext);
            pb::SessionReply token;
            ASSERT_TRUE(stream->Read(&token));
            pb::OpenBoardRequest open;
            pb::ListBoardsReply listed;
            ASSERT_TRUE(stub->ListBoards(contextWithDeadline().get(), {}, &listed).ok());
            ASSERT_GT(listed.boards_size(), 0);
            open.set_board_id(listed.boards(0).board_id());
            pb::HandleReply board, captured;
            ASSERT_TRUE(stub->OpenBoard(contextOf(token.session()).get(), open, &board).ok());
            pb::CaptureRequest capture;
            capture.set_board(board.handle());
            capture.set_mode(ZAM_MODE_FULL);
            capture.set_service_name("REG0");
            ASSERT_TRUE(stub->Capture(contextOf(token.session()).get(), capture, &captured).ok());
            pb::BlockRequest request;
            request.set_service(captured.handle());
            request.set_command(REG_CMD_READ_DIRECT_BLOCK);
            request.set_tetrad(COUNTER_SOURCE);
            request.set_reg(1);
            request.set_size(BLOCK);
            // A read's closing Status and its bytes, taken in whole.
            auto read = [&](uint32_t &bytes) {
                auto context = contextOf(token.session());
                auto reader = stub->ReadBlock(context.get(), request);
                pb::BlockChunk chunk;
                uint32_t status = 0xFFFFFFFF;
                bytes = 0;
                while (reader->Read(&chunk)) {
                    bytes += uint32_t(chunk.data().size());
                    if (chunk.last()) status = chunk.status();
                }
                EXPECT_TRUE(reader->Finish().ok());
                return status;
            };
            // One read that takes a chunk and then nothing: its block stays held.
            auto stalledContext = contextOf(token.session());
            auto stalled = stub->ReadBlock(stalledContext.get(), request);
            pb::BlockChunk first;
            ASSERT_TRUE(stalled->Read(&first));
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // gRPC has sent what it can
            ASSERT_GT(service.limits().bytesHeld(), BUDGET - BLOCK)
                << "the stalled read holds too little to fill the budget";
            uint32_t bytes = 0;
            EXPECT_EQ(read(bytes), STATUS_REMOTE_BUSY);
            EXPECT_EQ(bytes, 0u);
            stalledContext->TryCancel();
            stalled->Finish();
            // Its bytes go back once its call is over on the server's side too.
            auto heldOnceDone = [&] {
                for (int i = 0; i < 500 && service.limits().bytesHeld() != 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return service.limits().bytesHeld();
            };
            EXPECT_EQ(heldOnceDone(), 0u);
            EXPECT_EQ(read(bytes), STATUS_SUCCESS);
            EXPECT_EQ(bytes, BLOCK);
            EXPECT_EQ(heldOnceDone(), 0u) << "a block read whole and sent is still held";
            stream->WritesDone();
            stream->Finish();
        }
        service.endSessions();
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        server->Wait();
        service.releaseAll();
        std::fclose(log);
    }
    ignoreStatus(ZAM_cleanup()); // cleanup always answers success
}

TEST(ZamdRegistryTest, ASessionsEndTakesItsEntriesServicesFirstAndTheSessionTakesNoMore) {
    using zamd::HandleKind;
    zamd::HandleRegistry registry;
    const uint64_t mine = registry.openSession("CN=alice");
    const uint64_t other = registry.openSession("CN=alice");
    const uint64_t board = registry.add({"CN=alice", mine, HandleKind::Board, 11, 0});
    const uint64_t service = registry.add({"CN=alice", mine, HandleKind::Service, 12, board});
    const uint64_t kept = registry.add({"CN=alice", other, HandleKind::Board, 21, 0});
    ASSERT_TRUE(board && service && kept);
    EXPECT_EQ(registry.add({"CN=bob", mine, HandleKind::Board, 31, 0}), 0u) << "a session is its owner's alone";

    const std::vector<zamd::HandleEntry> taken = registry.closeSession(mine);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].shellHandle, 12u) << "the service before its board";
    EXPECT_EQ(taken[1].shellHandle, 11u);
    EXPECT_EQ(registry.add({"CN=alice", mine, HandleKind::Board, 13, 0}), 0u);
    EXPECT_FALSE(registry.sessionLive(mine, "CN=alice"));
    EXPECT_FALSE(registry.find(service, "CN=alice", mine, HandleKind::Service));
    EXPECT_TRUE(registry.closeSession(mine).empty()) << "a session ends once";
    EXPECT_EQ(registry.find(kept, "CN=alice", other, HandleKind::Board), std::optional<ZAM_Handle>(21));
    EXPECT_EQ(registry.size(), 1u);
}

// A failed accept never stops the listener: in a child whose descriptors run out while it
// holds its connections (as gRPC holds them), the connections past the limit are closed, and
// once it lets go of those it holds, the next connection is accepted and handed over.
TEST(ZamdDoorkeeperTest, DescriptorsRunningOutNeverStopTheListener) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        zamd::Doorkeeper door({1000, 1000},
                              [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        std::vector<zam_remote::ResolvedAddress> at;
        std::string why;
        if (!zam_remote::resolveHost("127.0.0.1", 0, at, why) || !door.listen(at, why)) ::_exit(3);
        // Room for a few connections more than it has open now.
        int open = 0;
        for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
        const rlimit limit{rlim_t(open + 8), rlim_t(open + 8)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
        const uint16_t port = door.port();
        if (::write(fromChild[1], &port, sizeof port) != sizeof port) ::_exit(5);
        std::vector<kernel::UniqueFd> held;
        const auto handOver = [&](int, int fd) {
            [[maybe_unused]] ssize_t n = ::write(fd, "A", 1); // "handed over"
            held.emplace_back(fd);
        };
        // A byte from the parent: let go of the connections held; the pipe's end: stop.
        for (int round = 0; round < 400; ++round) {
            pollfd control{toChild[0], POLLIN, 0};
            if (::poll(&control, 1, 0) == 1) {
                char byte = 0;
                if (::read(toChild[0], &byte, 1) != 1) ::_exit(0);
                held.clear();
            }
            door.serve(toChild[0], std::chrono::milliseconds(50), handOver);
        }
        ::_exit(6);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    const kernel::UniqueFd control(toChild[1]), report(fromChild[0]);
    uint16_t port = 0;
    ASSERT_EQ(::read(report.get(), &port, sizeof port), ssize_t(sizeof port));
    const auto connectOnce = [&] { return connectToLoopback(port); };
    // Whether the child handed the connection over ("A"), or closed it (nothing, at its end).
    const auto handedOver = [](const kernel::UniqueFd &fd) {
        pollfd readable{fd.get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&readable, 1, 5000) == 1 && ::recv(fd.get(), &byte, 1, 0) == 1 && byte == 'A';
    };
    std::vector<kernel::UniqueFd> flood;
    size_t accepted = 0, refused = 0;
    for (int i = 0; i < 24; ++i) {
        flood.push_back(connectOnce());
        ASSERT_TRUE(flood.back());
        (handedOver(flood.back()) ? accepted : refused) += 1;
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u) << "the child's descriptors never ran out";
    ASSERT_EQ(::write(control.get(), "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const kernel::UniqueFd after = connectOnce();
    EXPECT_TRUE(handedOver(after)) << "the listener stopped after a failed accept";
    flood.clear();
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// The spare descriptor is taken again whenever it was lost: here once, in a child whose
// soft limit first leaves no room even for it (as when another thread takes the slot it
// gave up), then leaves room for a few; each connection past the limit is then closed at
// once, none left waiting in the backlog.
TEST(ZamdDoorkeeperTest, TheSpareDescriptorIsTakenAgainAfterItWasLost) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const int firstFree = kernel::UniqueFd(::fcntl(0, F_DUPFD_CLOEXEC, 0)).get();
        zamd::Doorkeeper door({1000, 1000}, [](const std::string &) {});
        std::vector<zam_remote::ResolvedAddress> at;
        std::string why;
        if (!zam_remote::resolveHost("127.0.0.1", 0, at, why) || !door.listen(at, why)) ::_exit(3);
        // The spare is the first free descriptor; below the limit, nothing is free.
        limit.rlim_cur = rlim_t(firstFree);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
        const uint16_t port = door.port();
        if (::write(fromChild[1], &port, sizeof port) != sizeof port) ::_exit(5);
        std::vector<kernel::UniqueFd> held;
        const auto handOver = [&](int, int fd) {
            [[maybe_unused]] ssize_t n = ::write(fd, "A", 1);
            held.emplace_back(fd);
        };
        // A byte from the parent: room for a few connections more; the pipe's end: stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd control{toChild[0], POLLIN, 0};
            if (::poll(&control, 1, 0) == 1) {
                char byte = 0;
                if (::read(toChild[0], &byte, 1) != 1) ::_exit(0);
                limit.rlim_cur = rlim_t(firstFree + 8);
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
            }
            door.serve(toChild[0], std::chrono::milliseconds(20), handOver);
        }
        ::_exit(6);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    const kernel::UniqueFd control(toChild[1]), report(fromChild[0]);
    uint16_t port = 0;
    ASSERT_EQ(::read(report.get(), &port, sizeof port), ssize_t(sizeof port));
    const auto connectOnce = [&] { return connectToLoopback(port); };
    enum class Seen { HandedOver, Closed, Waiting };
    const auto seen = [](const kernel::UniqueFd &fd, int waitMs) {
        pollfd readable{fd.get(), POLLIN, 0};
        if (::poll(&readable, 1, waitMs) != 1) return Seen::Waiting;
        char byte = 0;
        return ::recv(fd.get(), &byte, 1, 0) == 1 && byte == 'A' ? Seen::HandedOver : Seen::Closed;
    };
    const kernel::UniqueFd first = connectOnce();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the spare given up, and not taken again
    ASSERT_EQ(::write(control.get(), "x", 1), 1);
    EXPECT_EQ(seen(first, 5000), Seen::HandedOver);
    std::vector<kernel::UniqueFd> flood;
    for (int i = 0; i < 24; ++i) {
        flood.push_back(connectOnce());
        ASSERT_TRUE(flood.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t counts[3] = {};
    for (const kernel::UniqueFd &fd : flood) ++counts[size_t(seen(fd, 0))];
    EXPECT_GT(counts[size_t(Seen::HandedOver)], 0u);
    EXPECT_GT(counts[size_t(Seen::Closed)], 0u) << "the child's descriptors never ran out";
    EXPECT_EQ(counts[size_t(Seen::Waiting)], 0u) << "connections past the limit left in the backlog: no spare";
    flood.clear();
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Out of descriptors, its spare too, with a connection waiting: the doorkeeper waits a
// moment before it tries again, rather than turning a core in accept failures.
TEST(ZamdDoorkeeperTest, OutOfDescriptorsItWaitsBeforeItTriesAgain) {
    int fromChild[2];
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const int firstFree = kernel::UniqueFd(::fcntl(0, F_DUPFD_CLOEXEC, 0)).get();
        zamd::Doorkeeper door({1000, 1000}, [](const std::string &) {});
        std::vector<zam_remote::ResolvedAddress> at;
        std::string why;
        if (!zam_remote::resolveHost("127.0.0.1", 0, at, why) || !door.listen(at, why)) ::_exit(3);
        limit.rlim_cur = rlim_t(firstFree); // no room, not even for the spare
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
        const uint16_t port = door.port();
        if (::write(fromChild[1], &port, sizeof port) != sizeof port) ::_exit(5);
        // Waits for the connection to be there, then counts the wakes of one second.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint32_t wakes = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end && wakes < 1000000) {
            door.serve(-1, std::chrono::milliseconds(20), [](int, int) {}); // poll passes over -1
            ++wakes;
        }
        if (::write(fromChild[1], &wakes, sizeof wakes) != sizeof wakes) ::_exit(5);
        ::_exit(0);
    }
    ::close(fromChild[1]);
    const kernel::UniqueFd report(fromChild[0]);
    uint16_t port = 0;
    ASSERT_EQ(::read(report.get(), &port, sizeof port), ssize_t(sizeof port));
    const kernel::UniqueFd waiting = connectToLoopback(port);
    ASSERT_TRUE(waiting);
    uint32_t wakes = 0;
    ASSERT_EQ(::read(report.get(), &wakes, sizeof wakes), ssize_t(sizeof wakes));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Idle, it wakes 50 times a second (every 20 ms); a few more from the connection.
    EXPECT_LT(wakes, 200u) << "accept tried again and again, at once";
}

// A resolver of the test's own: "127.lab.example" resolves to the loopback and to the
// network, "127.twice.example" to two loopback addresses; any other name as the system has it.
bool testResolver(const std::string &host, uint16_t port, std::vector<zam_remote::ResolvedAddress> &out,
                  std::string &why) {
    const auto numeric = [&](const char *text) {
        std::vector<zam_remote::ResolvedAddress> one;
        zam_remote::resolveHost(text, port, one, why);
        out.insert(out.end(), one.begin(), one.end());
    };
    out.clear();
    if (host == "127.lab.example") {
        numeric("127.0.0.1");
        numeric("192.0.2.7");
        return true;
    }
    if (host == "127.twice.example") {
        numeric("127.0.0.1");
        numeric("::1");
        return true;
    }
    return zam_remote::resolveHost(host, port, out, why);
}

TEST(ZamdConfigTest, PlainTextOnlyWhenAskedAndEveryAddressTheHostResolvesToIsOnTheLoopback) {
    struct Case {
        const char *listen;
        bool insecure;
        bool tls;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", false, false, true},
        {"127.0.0.1:5000", true, false, false},
        {"[::1]:5000", true, false, false},
        {"localhost:5000", true, false, false},
        {"127.1:5000", true, false, false},
        {"[::ffff:127.0.0.1]:5000", true, false, false},
        {"127.twice.example:5000", true, false, false},
        // A name is only a name: what counts is every address it resolves to.
        {"127.lab.example:5000", true, false, true},
        {"[::ffff:192.0.2.1]:5000", true, false, true},
        {"0.0.0.0:5000", true, false, true},
        {"192.0.2.1:5000", true, false, true},
        {"[::]:5000", true, false, true},
        {"0.0.0.0:5000", false, true, false},
    };
    for (const Case &c : cases) {
        zamd::ServerConfig config;
        std::string why;
        ASSERT_TRUE(zam_remote::splitHostPort(c.listen, config.listenAt, why)) << c.listen << ": " << why;
        config.listen = c.listen;
        config.insecurePlaintextOnLoopback = c.insecure;
        if (c.tls) config.certificate = config.key = config.clientCa = "x.pem";
        std::vector<zam_remote::ResolvedAddress> listenOn;
        const std::string problem = zamd::transportProblem(config, listenOn, testResolver);
        EXPECT_EQ(!problem.empty(), c.refused) << c.listen << " insecure " << c.insecure << ": " << problem;
        if (problem.empty()) {
            EXPECT_FALSE(listenOn.empty()) << c.listen << ": the addresses to listen on";
        }
    }
}

} // namespace
} // namespace remote_test
