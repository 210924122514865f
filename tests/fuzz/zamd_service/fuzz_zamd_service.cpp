// zamd's request handling: the board service on the built-in board, on a loopback port of
// this process, fed a client's calls decoded from the input (a session, then boards, captures,
// commands, block reads and writes, stripes, unparsable requests, with tokens it was given or
// made up). Every call must end within its deadline, and once the session has ended the
// server must hold no handle and no block bytes of it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "board_service.h"
#include "fuzz_input.h"
#include "proto/session_metadata.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "zam.h"

namespace {

namespace pb = zam::remote::v1;

constexpr size_t MAX_STEPS = 24;
constexpr uint32_t SMALL_BLOCK_BYTES = 1u << 16;
constexpr uint64_t BLOCK_BYTES_HELD = 4u << 20; // a block beyond it is refused: the fuzzer's memory stays small
constexpr auto CALL_DEADLINE = std::chrono::seconds(5);
constexpr auto STRIPE_DEADLINE = std::chrono::milliseconds(100); // a read whose other stripes never come

[[noreturn]] void broken(const std::string &what) {
    std::fprintf(stderr, "zamd service: %s\n", what.c_str());
    std::abort();
}

// The server's log, counted by line and otherwise dropped: a session's end has given its
// handles back to the shell once its "released" line is written.
std::atomic<uint64_t> logLines{0};

ssize_t countLines(void *, const char *text, size_t size) {
    logLines += uint64_t(std::count(text, text + size, '\n'));
    return ssize_t(size);
}

// Built once: gRPC servers are not made per input. Stopped as the process exits, so that
// gRPC's threads are joined before it ends.
struct Harness {
    std::unique_ptr<zamd::BoardService> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<pb::BoardServer::Stub> stub;
    std::shared_ptr<grpc::Channel> channel;
    ~Harness() {
        stub.reset();
        channel.reset();
        service->endSessions();
        server->Shutdown(std::chrono::system_clock::now());
        server->Wait();
        service->releaseAll();
        server.reset();
        service.reset();
        ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    }
};

Harness &harness() {
    static std::unique_ptr<Harness> made = [] {
        uint32_t boards = 0;
        // No such file: the built-in board.
        if (statusFailed(ZAM_init("/nonexistent/zam.ini", &boards)) || boards == 0) broken("no built-in board");
        zamd::ServerConfig config;
        config.limits.bytesPerClient = config.limits.bytesInAll = BLOCK_BYTES_HELD;
        static std::FILE *log = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, countLines, nullptr, nullptr});
        if (!log) broken("no log");
        auto h = std::make_unique<Harness>();
        h->service = std::make_unique<zamd::BoardService>(config, log);
        // A loopback port rather than gRPC's in-process channel: that transport holds a client
        // whose write the server never read until its deadline, as no socket does.
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(h->service.get());
        h->server = builder.BuildAndStart();
        if (!h->server || port == 0) broken("the server does not start");
        h->channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        h->stub = pb::BoardServer::NewStub(h->channel);
        return h;
    }();
    return *made;
}

// The REG commands, and a few codes that are none.
constexpr uint32_t COMMANDS[] = {REG_CMD_READ_DIRECT,
                                 REG_CMD_READ_DIRECT_BLOCK,
                                 REG_CMD_READ_INDIRECT,
                                 REG_CMD_READ_INDIRECT_BLOCK,
                                 REG_CMD_WRITE_DIRECT,
                                 REG_CMD_WRITE_DIRECT_BLOCK,
                                 REG_CMD_WRITE_INDIRECT,
                                 REG_CMD_WRITE_INDIRECT_BLOCK,
                                 0,
                                 0x904,
                                 0xFFFFFFFF};

class Client {
public:
    explicit Client(FuzzInput &in) : in_(in), h_(harness()) {}

    void run() {
        openSession();
        for (size_t step = 0; step < MAX_STEPS && !in_.empty(); ++step) {
            switch (in_.below(11)) {
            case 0:
                listBoards();
                break;
            case 1:
                openBoard();
                break;
            case 2:
                handleCall(&pb::BoardServer::Stub::CloseBoard, boards_);
                break;
            case 3:
                listServices();
                break;
            case 4:
                capture();
                break;
            case 5:
                handleCall(&pb::BoardServer::Stub::Release, services_);
                break;
            case 6:
                command();
                break;
            case 7:
                readBlock();
                break;
            case 8:
                readStripes();
                break;
            case 9:
                writeBlock();
                break;
            case 10:
                unparsable();
                break;
            }
        }
        endSession();
    }

private:
    std::unique_ptr<grpc::ClientContext> context(bool named = true) {
        auto c = std::make_unique<grpc::ClientContext>();
        c->set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
        if (named) c->AddMetadata(zam_remote::SESSION_METADATA_KEY, zam_remote::sessionText(sessionNamed()));
        return c;
    }
    // Mostly the session's own token; now and then none, or one made up.
    uint64_t sessionNamed() {
        const uint32_t pick = in_.below(16);
        return pick == 0 ? 0 : pick == 1 ? in_.word() : session_;
    }
    // A token the server gave, or one made up.
    uint64_t token(const std::vector<uint64_t> &given) {
        const uint32_t pick = in_.byte();
        if (!given.empty() && pick < 224) return given[pick % given.size()];
        return pick & 1 ? uint64_t(in_.word()) << 32 | in_.word() : pick;
    }
    uint32_t commandCode() {
        const uint32_t pick = in_.below(sizeof COMMANDS / sizeof COMMANDS[0] + 1);
        return pick < sizeof COMMANDS / sizeof COMMANDS[0] ? COMMANDS[pick] : in_.word();
    }
    uint32_t blockSize() {
        switch (in_.below(4)) {
        case 0:
            return 0;
        case 1:
            return in_.below(64) * 2;
        case 2:
            return in_.below(SMALL_BLOCK_BYTES);
        default:
            return in_.word();
        }
    }
    void expectAnswered(const grpc::Status &status, const char *call) {
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) broken(std::string(call) + " never answered");
    }

    void openSession() {
        sessionContext_.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
        const uint32_t speaks = in_.below(8);
        if (speaks != 0)
            sessionContext_.AddMetadata(zam_remote::PROTOCOL_METADATA_KEY,
                                        std::to_string(speaks == 1 ? in_.word() : zam_remote::PROTOCOL_VERSION));
        stream_ = h_.stub->Session(&sessionContext_);
        pb::SessionReply reply;
        if (stream_->Read(&reply)) session_ = reply.session();
    }
    void endSession() {
        // Every handle is this session's: the only one there is.
        const bool holding = h_.service->liveHandles() != 0;
        const uint64_t lines = logLines;
        stream_->WritesDone();
        expectAnswered(stream_->Finish(), "Session");
        // Its handles go back as the stream's end reaches the server (to the shell too once the
        // line saying so is written: the shell keeps its handles where no leak check looks),
        // and its blocks as their calls end.
        for (int i = 0; i < 400; ++i) {
            if (h_.service->liveHandles() == 0 && h_.service->limits().bytesHeld() == 0 &&
                (!holding || logLines > lines))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        broken("after the session's end the server still holds " + std::to_string(h_.service->liveHandles()) +
               " handle(s) and " + std::to_string(h_.service->limits().bytesHeld()) + " block bytes");
    }

    void listBoards() {
        pb::ListBoardsReply reply;
        const grpc::Status status = h_.stub->ListBoards(context(false).get(), {}, &reply);
        expectAnswered(status, "ListBoards");
        for (const pb::BoardIdentity &board : reply.boards()) boardIds_.push_back(board.board_id());
    }
    void openBoard() {
        pb::OpenBoardRequest request;
        const uint32_t pick = in_.byte();
        request.set_board_id(!boardIds_.empty() && pick < 200 ? boardIds_[pick % boardIds_.size()] : in_.word());
        pb::HandleReply reply;
        expectAnswered(h_.stub->OpenBoard(context().get(), request, &reply), "OpenBoard");
        if (reply.handle()) boards_.push_back(reply.handle());
    }
    template <typename Call>
    void handleCall(Call call, const std::vector<uint64_t> &given) {
        pb::HandleRequest request;
        request.set_handle(token(given));
        pb::StatusReply reply;
        expectAnswered((h_.stub.get()->*call)(context().get(), request, &reply), "a handle's call");
    }
    void listServices() {
        pb::HandleRequest request;
        request.set_handle(token(boards_));
        pb::ListServicesReply reply;
        expectAnswered(h_.stub->ListServices(context().get(), request, &reply), "ListServices");
    }
    void capture() {
        pb::CaptureRequest request;
        request.set_board(token(boards_));
        request.set_mode(in_.below(4));
        const uint32_t pick = in_.below(4);
        if (pick == 0) {
            std::string name(in_.below(24), '\0');
            in_.bytes(name.data(), name.size());
            request.set_service_name(name);
        } else {
            request.set_service_name(pick == 1 ? "REG1" : "REG0");
        }
        pb::HandleReply reply;
        expectAnswered(h_.stub->Capture(context().get(), request, &reply), "Capture");
        if (reply.handle()) services_.push_back(reply.handle());
    }
    void command() {
        pb::CommandRequest request;
        request.set_service(token(services_));
        request.set_command(commandCode());
        request.set_tetrad(in_.below(4) ? in_.below(10) : in_.word());
        request.set_reg(in_.below(2) ? in_.below(2) : 0x100 + in_.below(0x210));
        request.set_value(in_.word());
        pb::CommandReply reply;
        expectAnswered(h_.stub->Command(context().get(), request, &reply), "Command");
    }
    pb::BlockRequest block() {
        pb::BlockRequest request;
        request.set_service(token(services_));
        request.set_command(commandCode());
        request.set_tetrad(in_.below(4) ? in_.below(10) : in_.word());
        request.set_reg(in_.below(4) ? 1 : 0x200 + in_.below(0x100));
        request.set_size(blockSize());
        return request;
    }
    // Takes in a read's chunks, or only the first `limit` of them and then goes away.
    void drain(grpc::ClientReader<pb::BlockChunk> &reader, grpc::ClientContext &context, uint32_t limit,
               bool deadlineExpected) {
        pb::BlockChunk chunk;
        for (uint32_t n = 0; reader.Read(&chunk);)
            if (++n == limit) context.TryCancel();
        const grpc::Status status = reader.Finish();
        if (!deadlineExpected) expectAnswered(status, "a block read");
    }
    void readBlock() {
        auto c = context();
        const uint32_t limit = in_.below(4) == 0 ? 1 + in_.below(3) : 0;
        auto reader = h_.stub->ReadBlock(c.get(), block());
        drain(*reader, *c, limit, false);
    }
    // Some or all stripes of one read, each its own call; a read missing a stripe waits for
    // it until its deadline.
    void readStripes() {
        const pb::BlockRequest request = block();
        const uint32_t stripes = in_.below(zamd::MAX_STRIPES + 2);
        const uint64_t read = in_.below(4) ? ++lastRead_ : in_.word();
        const uint32_t skipped = in_.below(3) == 0 ? in_.below(stripes + 1) : UINT32_MAX;
        struct Stripe {
            std::unique_ptr<grpc::ClientContext> context;
            std::unique_ptr<grpc::ClientReader<pb::BlockChunk>> reader;
        };
        std::vector<Stripe> calls;
        for (uint32_t s = 0; s < stripes; ++s) {
            if (s == skipped) continue;
            pb::StripeRequest stripe;
            *stripe.mutable_block() = request;
            stripe.set_read(read);
            stripe.set_stripe(in_.below(8) ? s : in_.byte());
            stripe.set_stripes(stripes);
            Stripe call{context(), nullptr};
            if (skipped != UINT32_MAX) call.context->set_deadline(std::chrono::system_clock::now() + STRIPE_DEADLINE);
            call.reader = h_.stub->ReadStripe(call.context.get(), stripe);
            calls.push_back(std::move(call));
        }
        // Each stripe's chunks wait apart from the others': taking them in one after another
        // holds none up. A stripe given twice or out of range fails the read; so may a deadline.
        for (Stripe &call : calls) drain(*call.reader, *call.context, 0, true);
    }
    void writeBlock() {
        auto c = context();
        pb::BlockReply reply;
        auto writer = h_.stub->WriteBlock(c.get(), &reply);
        pb::BlockChunk chunk;
        if (in_.below(8)) *chunk.mutable_header() = block();
        const uint32_t size = chunk.has_header() ? chunk.header().size() : 0;
        uint32_t sent = 0;
        bool open = true;
        for (uint32_t pieces = in_.below(5); open && pieces > 0; --pieces) {
            uint32_t n = in_.below(4) ? std::min<uint32_t>(size - sent, in_.below(SMALL_BLOCK_BYTES)) : in_.below(64);
            n = std::min<uint32_t>(n, SMALL_BLOCK_BYTES);
            std::string data(n, char(in_.byte()));
            chunk.set_data(data);
            open = writer->Write(chunk); // false: the server has answered already
            chunk.clear_header();
            sent += n;
        }
        if (open && in_.below(8) == 0)
            c->TryCancel();
        else
            writer->WritesDone();
        expectAnswered(writer->Finish(), "WriteBlock");
    }
    // Bytes that may parse as no request at all, to the raw methods.
    void unparsable() {
        std::string bytes(in_.below(32), '\0');
        in_.bytes(bytes.data(), bytes.size());
        grpc::Slice slice(bytes.data(), bytes.size());
        const grpc::ByteBuffer request(&slice, 1);
        const bool stripe = in_.below(2);
        // Appended, not joined with +: GCC 12 at -O3 takes "/" + string for an overlapping copy.
        std::string method("/");
        method.append(pb::BoardServer::service_full_name()).append(stripe ? "/ReadStripe" : "/ReadBlock");
        auto c = context();
        if (stripe) c->set_deadline(std::chrono::system_clock::now() + STRIPE_DEADLINE);
        const grpc::internal::RpcMethod call(method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING, h_.channel);
        std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
            grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(h_.channel.get(), call, c.get(), request));
        grpc::ByteBuffer chunk;
        while (reader->Read(&chunk)) {}
        const grpc::Status status = reader->Finish();
        if (!stripe) expectAnswered(status, "an unparsable block read");
    }

    FuzzInput &in_;
    Harness &h_;
    grpc::ClientContext sessionContext_;
    std::unique_ptr<grpc::ClientReaderWriter<pb::SessionRequest, pb::SessionReply>> stream_;
    uint64_t session_ = 0;
    uint64_t lastRead_ = 0;
    std::vector<uint32_t> boardIds_;
    std::vector<uint64_t> boards_, services_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The board's named objects go to a namespace of this process, removed when it ends.
    static test_support::ScopedObjectNamespace names("fuzz_zamd_service");
    FuzzInput in(data, size);
    Client client(in);
    client.run();
    return 0;
}
