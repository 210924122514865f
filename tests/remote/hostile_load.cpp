#include "hostile_load.h"

#include <fstream>
#include <sstream>

#include "proto/session_metadata.h"
#include "reg_commands.h"
#include "zam.h"

namespace remote_test {
namespace {

constexpr uint32_t FLOOD_BLOCK_BYTES = 256u << 20;
constexpr uint32_t FLOOD_STRIPES = 16;
// A flood's calls stay open at most this long, whatever happens to the test.
constexpr int FLOOD_CALL_SECONDS = 60;
constexpr uint32_t FAILED_CALL = 0xFFFFFFFF;

pb::BlockRequest sourceBlock(uint64_t service, uint32_t command, uint32_t tetrad, uint32_t size) {
    pb::BlockRequest block;
    block.set_service(service);
    block.set_command(command);
    block.set_tetrad(tetrad);
    block.set_reg(REG_DIRECT_FIFO_DATA);
    block.set_size(size);
    return block;
}

// A number from a "Key:   value kB" line of /proc/<pid>/status.
uint64_t statusField(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream value(line.substr(key.size() + 1));
        uint64_t n = 0;
        value >> n;
        return n;
    }
    return 0;
}

} // namespace

ClientSession::ClientSession(const std::shared_ptr<grpc::Channel> &channel) : stub_(pb::BoardServer::NewStub(channel)) {
    streamContext_.AddMetadata(zam_remote::PROTOCOL_METADATA_KEY, std::to_string(zam_remote::PROTOCOL_VERSION));
    streamContext_.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    stream_ = stub_->Session(&streamContext_);
    pb::SessionReply token;
    if (!stream_->Read(&token)) return;
    id_ = token.session();
    pb::ListBoardsReply boards;
    if (!stub_->ListBoards(contextWithDeadline().get(), {}, &boards).ok() || boards.boards_size() == 0) return;
    boardId_ = boards.boards(0).board_id();
    if (openBoard(board_) != STATUS_SUCCESS) return;
    pb::CaptureRequest capture;
    capture.set_board(board_);
    capture.set_mode(ZAM_MODE_FULL);
    capture.set_service_name("REG0");
    pb::HandleReply captured;
    if (stub_->Capture(context().get(), capture, &captured).ok()) service_ = captured.handle();
}

ClientSession::~ClientSession() {
    if (!stream_) return;
    stream_->WritesDone();
    stream_->Finish().ok(); // a server that ended it first has nothing more to say
}

std::unique_ptr<grpc::ClientContext> ClientSession::context(int seconds) const {
    auto context = contextWithDeadline(seconds);
    context->AddMetadata(zam_remote::SESSION_METADATA_KEY, zam_remote::sessionText(id_));
    return context;
}

uint32_t ClientSession::readRegister() {
    pb::CommandRequest request;
    request.set_service(service_);
    request.set_command(REG_CMD_READ_INDIRECT);
    request.set_reg(0x100);
    pb::CommandReply reply;
    return stub_->Command(context().get(), request, &reply).ok() ? reply.status() : FAILED_CALL;
}

uint32_t ClientSession::openBoard(uint64_t &handle) {
    pb::OpenBoardRequest open;
    open.set_board_id(boardId_);
    pb::HandleReply opened;
    handle = 0;
    if (!stub_->OpenBoard(context().get(), open, &opened).ok()) return FAILED_CALL;
    handle = opened.handle();
    return opened.status();
}

uint32_t ClientSession::closeBoard(uint64_t handle) {
    pb::HandleRequest close;
    close.set_handle(handle);
    pb::StatusReply closed;
    return stub_->CloseBoard(context().get(), close, &closed).ok() ? closed.status() : FAILED_CALL;
}

// One call of a flood, held open until end().
struct HostileClient::Open {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<pb::BlockChunk>> reader;
    std::unique_ptr<grpc::ClientWriter<pb::BlockChunk>> writer;
    pb::BlockReply reply;
};

HostileClient::HostileClient(const std::shared_ptr<grpc::Channel> &channel) : session_(channel) {}

HostileClient::~HostileClient() { end(); }

void HostileClient::start(Flood flood, size_t requests) {
    for (size_t i = 0; i < requests; ++i) {
        if (flood == Flood::Handles) {
            uint64_t handle = 0;
            const uint32_t status = session_.openBoard(handle);
            if (status == STATUS_SUCCESS) ++opened_, handles_.push_back(handle);
            if (status == STATUS_REMOTE_BUSY) ++turnedAway_;
            continue;
        }
        auto open = std::make_unique<Open>();
        open->context = session_.context(FLOOD_CALL_SECONDS);
        switch (flood) {
        case Flood::StripesThatNeverCome: {
            pb::StripeRequest request;
            *request.mutable_block() =
                sourceBlock(session_.service(), REG_CMD_READ_DIRECT_BLOCK, SOURCE_TETRAD, FLOOD_BLOCK_BYTES);
            request.set_read(i + 1);
            request.set_stripe(0);
            request.set_stripes(FLOOD_STRIPES);
            open->reader = session_.stub().ReadStripe(open->context.get(), request);
            break;
        }
        case Flood::UndrainedBlockReads:
            open->reader = session_.stub().ReadBlock(
                open->context.get(),
                sourceBlock(session_.service(), REG_CMD_READ_DIRECT_BLOCK, SOURCE_TETRAD, FLOOD_BLOCK_BYTES));
            break;
        case Flood::StalledWrites: {
            open->writer = session_.stub().WriteBlock(open->context.get(), &open->reply);
            pb::BlockChunk header;
            *header.mutable_header() =
                sourceBlock(session_.service(), REG_CMD_WRITE_DIRECT_BLOCK, 0, FLOOD_BLOCK_BYTES);
            open->writer->Write(header);
            break;
        }
        case Flood::Handles:
            break;
        }
        open_.push_back(std::move(open));
    }
}

void HostileClient::end() {
    for (auto &open : open_) open->context->TryCancel();
    for (auto &open : open_) {
        if (open->reader) open->reader->Finish().ok(); // cancelled: nothing to learn
        if (open->writer) open->writer->Finish().ok();
    }
    open_.clear();
    for (uint64_t handle : handles_) session_.closeBoard(handle);
    handles_.clear();
}

uint64_t residentBytes(pid_t pid) { return statusField(pid, "VmRSS") * 1024; }

uint64_t threadCount(pid_t pid) { return statusField(pid, "Threads"); }

} // namespace remote_test
