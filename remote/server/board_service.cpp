#include "board_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <cxxabi.h>
#include <grpc/grpc_security_constants.h>

#include "block_pieces.h"
#include "c_boundary.h"
#include "log_line.h"
#include "proto/session_metadata.h"
#include "reactor_handover.h"
#include "reg_commands.h"

namespace zamd {
namespace {

constexpr const char *STATUS_NOT_ADMITTED = "not admitted";
constexpr const char *NO_LIVE_SESSION = "no live session of this client";
constexpr const char *CALLS_BUSY = "too many calls of this client in flight (calls_per_client)";
constexpr auto BUSY_LINE_EVERY = std::chrono::seconds(1);
// Why a session's handles were released.
constexpr const char *CONNECTION_CLOSED = "connection closed";
constexpr const char *SESSION_CLOSED = "session closed by the client";

// The REG commands a client may send, how their record travels, and whether a read-only
// client may send it. Read-only means nothing on the board changes: a direct register may
// change when read (the status word clears its sticky bits, the FIFO data port gives up its
// words to whoever reads them), so only the indirect reads are a read-only client's.
enum class Carriage { Value, BlockRead, BlockWrite };
struct RemoteCommand {
    uint32_t code;
    Carriage carriage;
    bool chunked;  // a FIFO block moves in pieces; an indirect block (all or nothing) in one
    bool readOnly; // a read-only client may send it
};
constexpr RemoteCommand REMOTE_COMMANDS[] = {
    {REG_CMD_READ_DIRECT, Carriage::Value, false, false},
    {REG_CMD_READ_DIRECT_BLOCK, Carriage::BlockRead, true, false},
    {REG_CMD_READ_INDIRECT, Carriage::Value, false, true},
    {REG_CMD_READ_INDIRECT_BLOCK, Carriage::BlockRead, false, true},
    {REG_CMD_WRITE_DIRECT, Carriage::Value, false, false},
    {REG_CMD_WRITE_DIRECT_BLOCK, Carriage::BlockWrite, true, false},
    {REG_CMD_WRITE_INDIRECT, Carriage::Value, false, false},
    {REG_CMD_WRITE_INDIRECT_BLOCK, Carriage::BlockWrite, false, false},
};

const RemoteCommand *findCommand(uint32_t code, Carriage carriage) {
    for (const RemoteCommand &c : REMOTE_COMMANDS)
        if (c.code == code && c.carriage == carriage) return &c;
    return nullptr;
}

// Why `caller` may not send `command` (a Status), or STATUS_SUCCESS; before any board call.
Status refusal(const RemoteCommand *command, Access access) {
    if (!command) return STATUS_UNSUPPORTED;
    if (access == Access::ReadOnly && !command->readOnly) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

std::string subjectOf(const grpc::ServerContextBase *context) {
    const auto auth = context->auth_context();
    if (!auth) return {};
    const auto values = auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME);
    return values.empty() ? std::string() : std::string(values.front().data(), values.front().size());
}

uint64_t sessionOf(const grpc::ServerContextBase *context) {
    const auto &metadata = context->client_metadata();
    const auto it = metadata.find(zam_remote::SESSION_METADATA_KEY);
    return it == metadata.end() ? 0
                                : zam_remote::sessionFromText(std::string_view(it->second.data(), it->second.size()));
}

// Nothing thrown leaves a handler: only memory can run out in here, and the call says so.
template <typename Body>
grpc::Status answered(Body &&body) {
    return guarded(std::forward<Body>(body),
                   grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the server ran out of memory"));
}

void giveBack(HandleKind kind, ZAM_Handle handle) {
    // A handle that no longer names anything (its board closed first) has nothing left to give back.
    if (kind == HandleKind::Service)
        ignoreStatus(ZAM_release(handle, 0));
    else
        ignoreStatus(ZAM_close(handle));
}

// A shell handle this call has just got: given back unless a token has come to stand for it.
class FreshHandle {
public:
    FreshHandle(HandleKind kind, ZAM_Handle handle) : kind_(kind), handle_(handle) {}
    ~FreshHandle() {
        if (handle_) giveBack(kind_, handle_);
    }
    FreshHandle(const FreshHandle &) = delete;
    FreshHandle &operator=(const FreshHandle &) = delete;
    ZAM_Handle get() const { return handle_; }
    void keep() { handle_ = 0; }

private:
    HandleKind kind_;
    ZAM_Handle handle_;
};

} // namespace

// One client's session stream. The client sends nothing but its close; the stream ends on
// that, on the connection's loss (OnCancel), or on the server's shutdown.
class SessionStream final : public grpc::ServerBidiReactor<pb::SessionRequest, pb::SessionReply> {
public:
    SessionStream(BoardService &service, Caller caller, std::string peer)
        : service_(service), caller_(std::move(caller)), peer_(std::move(peer)) {}

    // Opens the session and tells the client its token; refused when the server is stopping.
    void start(const std::shared_ptr<SessionStream> &self) {
        self_ = self;
        // Before the stream is tracked: the shutdown may finish it (and read session_) from then on.
        session_ = service_.handles_.openSession(caller_.subject);
        if (!service_.track(self)) {
            finish({grpc::StatusCode::UNAVAILABLE, "the server is stopping"});
            return;
        }
        reply_.set_session(session_);
        reply_.set_protocol(zam_remote::PROTOCOL_VERSION);
        zam_remote::handToGrpc(this);
        StartWrite(&reply_);
        zam_remote::handToGrpc(this);
        StartRead(&request_);
    }

    // Refuses the stream before it starts.
    void refuse(const std::shared_ptr<SessionStream> &self, grpc::Status why) {
        self_ = self;
        finish(std::move(why));
    }

    // Finish exactly once, whoever asks first. The session takes nothing new from here on:
    // the client may learn of the end, and open again, before OnDone has closed the session.
    void finish(grpc::Status status) {
        if (!finished_.exchange(true)) {
            if (session_) service_.handles_.retireSession(session_);
            zam_remote::handToGrpc(this);
            Finish(std::move(status));
        }
    }

    void OnReadDone(bool ok) override {
        const zam_remote::Reaction reaction(this);
        if (ok) {
            zam_remote::handToGrpc(this);
            StartRead(&request_); // a message it had no need to send: the session goes on
        } else {
            finish(grpc::Status::OK); // the client's close, or the connection's loss
        }
    }
    void OnWriteDone(bool) override { const zam_remote::Reaction reaction(this); }
    void OnCancel() override {
        const zam_remote::Reaction reaction(this);
        cancelled_ = true;
        finish(grpc::Status::CANCELLED);
    }
    // gRPC calls OnCancel, when the call was cancelled, before OnDone: the reason is known here.
    void OnDone() override {
        zam_remote::takeFromGrpc(this); // and never handed back: this may end here
        if (session_) service_.sessionEnded(*this, cancelled_ ? CONNECTION_CLOSED : SESSION_CLOSED);
        service_.untrack(this);
        std::shared_ptr<SessionStream> last = std::move(self_); // this goes at the end of OnDone
    }

    const Caller &caller() const { return caller_; }
    const std::string &peer() const { return peer_; }
    uint64_t session() const { return session_; }

private:
    BoardService &service_;
    const Caller caller_;
    const std::string peer_;
    std::shared_ptr<SessionStream> self_; // gRPC holds the reactor by pointer until OnDone
    uint64_t session_ = 0;
    pb::SessionRequest request_;
    pb::SessionReply reply_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
};

BoardService::BoardService(const ServerConfig &config, std::FILE *log)
    : config_(config), log_(log), limits_(config.limits), handles_(config.limits.handlesPerClient), reads_(limits_) {}

// The last streams were untracked by their OnDone on gRPC's threads, which the server's Wait()
// has outlived through gRPC's own locks, unseen by ThreadSanitizer: the lock shows it that order.
BoardService::~BoardService() {
    std::lock_guard lock(sessionsMutex_);
    sessions_.clear();
}

void BoardService::logLine(const std::string &line) { writeLogLine(log_, line); }

void BoardService::logDenied(const Caller &caller, const std::string &peer, const char *what, uint32_t command,
                             uint32_t tetrad, uint32_t reg) {
    char where[96];
    std::snprintf(where, sizeof where, " 0x%08X: tetrad %u, register 0x%X: 0x%08X STATUS_ACCESS_DENIED", command,
                  tetrad, reg, STATUS_ACCESS_DENIED);
    const std::string who = caller.subject.empty() ? std::string("a plain-text client") : "'" + caller.subject + "'";
    logLine("denied " + std::string(what) + where + " to " + who + " from " + peer);
}

grpc::Status BoardService::admit(grpc::ServerContextBase *context, const char *what, Caller &caller) {
    const std::string peer = context->peer();
    const bool plain = config_.certificate.empty();
    caller.subject = plain ? std::string() : subjectOf(context);
    caller.session = sessionOf(context);
    const AdmittedClient *admitted = nullptr;
    for (const AdmittedClient &client : config_.clients)
        if (!plain && client.subject == caller.subject) admitted = &client;
    if (!plain && !admitted) {
        logLine(std::string("refused ") + what + " from " + peer + " (subject '" + caller.subject +
                "'): " + STATUS_NOT_ADMITTED);
        return {grpc::StatusCode::PERMISSION_DENIED, "client certificate not admitted"};
    }
    // Plain text is only ever on the loopback, and only when the configuration asks for it.
    caller.access = plain ? Access::Full : admitted->access;
    caller.call = limits_.enterCall(caller.subject);
    if (!caller.call) {
        logBusy(caller, peer, what,
                std::to_string(limits_.limits().callsPerClient) + " calls in flight (calls_per_client)");
        return {grpc::StatusCode::RESOURCE_EXHAUSTED, CALLS_BUSY};
    }
    bool fresh = false;
    {
        std::lock_guard lock(logMutex_);
        // A peer address stands for one connection; forget them now and then so the set stays small.
        if (peersSeen_.size() > 4096) peersSeen_.clear();
        fresh = peersSeen_.insert(peer).second;
    }
    if (fresh)
        logLine("connection from " + peer + (plain ? " (plain text)" : " subject '" + caller.subject + "'") +
                (caller.access == Access::Full ? ", full access" : ", read-only"));
    return grpc::Status::OK;
}

void BoardService::logBusy(const Caller &caller, const std::string &peer, const char *what, const std::string &why) {
    // A flood is turned away call by call, but logged at most once a second, with the count.
    const auto now = std::chrono::steady_clock::now();
    uint64_t quiet = 0;
    {
        std::lock_guard lock(logMutex_);
        if (now - lastBusyLine_ < BUSY_LINE_EVERY) {
            ++busyUnlogged_;
            return;
        }
        lastBusyLine_ = now;
        quiet = std::exchange(busyUnlogged_, 0);
    }
    const std::string who = caller.subject.empty() ? std::string("plain text") : "subject '" + caller.subject + "'";
    logLine("busy: refused " + std::string(what) + " from " + peer + " (" + who + "): " + why +
            (quiet ? " (and " + std::to_string(quiet) + " more refused at a limit since the last such line)" : ""));
}

ClientLimits::Bytes BoardService::charge(const Caller &caller, const std::string &peer, const char *what,
                                         uint64_t bytes) {
    ClientLimits::Bytes held = limits_.charge(caller.subject, bytes);
    if (!held) logBusy(caller, peer, what, std::to_string(bytes) + " more bytes held would exceed " + bytesBudgets());
    return held;
}

std::string BoardService::bytesBudgets() const {
    return "transfer_mib_per_client " + std::to_string(limits_.limits().bytesPerClient >> 20) +
           " or transfer_mib_all " + std::to_string(limits_.limits().bytesInAll >> 20);
}

grpc::Status BoardService::ListBoards(Context *context, const pb::ListBoardsRequest *, pb::ListBoardsReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "ListBoards", caller); !refused.ok()) return refused;
        uint32_t count = 0;
        Status status = ZAM_lidList(nullptr, 0, &count);
        std::vector<uint32_t> ids(count);
        if (count) status = ZAM_lidList(ids.data(), count, &count);
        reply->set_status(status);
        if (statusFailed(status)) return grpc::Status::OK;
        for (uint32_t id : ids) {
            ZAM_BoardInfo info{};
            info.size = ZAM_BOARD_INFO_SIZE;
            if (statusFailed(ZAM_getInfo(id, &info))) continue;
            pb::BoardIdentity *board = reply->add_boards();
            board->set_board_id(id);
            board->set_name(std::string(info.name, strnlen(info.name, sizeof info.name)));
            board->set_identity(info.identity);
            board->set_pid(info.pid);
            board->set_bus(info.bus);
            board->set_dev(info.dev);
            board->set_number(info.reserved);
        }
        return grpc::Status::OK;
    });
}

grpc::Status BoardService::OpenBoard(Context *context, const pb::OpenBoardRequest *request, pb::HandleReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "OpenBoard", caller); !refused.ok()) return refused;
        // A handle lives in a session: without one it would outlive its client.
        if (!handles_.sessionLive(caller.session, caller.subject)) {
            logLine("refused OpenBoard from " + context->peer() + " (subject '" + caller.subject +
                    "'): " + NO_LIVE_SESSION);
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, NO_LIVE_SESSION);
        }
        if (!roomForHandle(caller, context->peer(), "OpenBoard")) {
            reply->set_status(STATUS_REMOTE_BUSY);
            return grpc::Status::OK;
        }
        FreshHandle board(HandleKind::Board, ZAM_open(request->board_id(), 1, 0));
        if (!board.get()) {
            reply->set_status(STATUS_NO_SUCH_BOARD);
            return grpc::Status::OK;
        }
        bool full = false;
        const uint64_t token = handles_.add({caller.subject, caller.session, HandleKind::Board, board.get(), 0}, &full);
        // Another call of the client's took the last room meanwhile: the board goes back.
        if (full) {
            reply->set_status(STATUS_REMOTE_BUSY);
            return grpc::Status::OK;
        }
        // The session ended while the board was being opened: the board goes back.
        if (!token) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, NO_LIVE_SESSION);
        board.keep();
        reply->set_status(STATUS_SUCCESS);
        reply->set_handle(token);
        return grpc::Status::OK;
    });
}

bool BoardService::roomForHandle(const Caller &caller, const std::string &peer, const char *what) {
    if (handles_.roomFor(caller.subject)) return true;
    logBusy(caller, peer, what,
            std::to_string(limits_.limits().handlesPerClient) + " handles open (handles_per_client)");
    return false;
}

grpc::Status BoardService::CloseBoard(Context *context, const pb::HandleRequest *request, pb::StatusReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "CloseBoard", caller); !refused.ok()) return refused;
        auto entry = handles_.take(request->handle(), caller.subject, caller.session, HandleKind::Board);
        reply->set_status(entry ? ZAM_close(entry->shellHandle) : STATUS_INVALID_HANDLE);
        return grpc::Status::OK;
    });
}

grpc::Status BoardService::ListServices(Context *context, const pb::HandleRequest *request,
                                        pb::ListServicesReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "ListServices", caller); !refused.ok()) return refused;
        auto board = handles_.find(request->handle(), caller.subject, caller.session, HandleKind::Board);
        if (!board) {
            reply->set_status(STATUS_INVALID_HANDLE);
            return grpc::Status::OK;
        }
        uint32_t count = 0;
        Status status = ZAM_serviceList(*board, 0, nullptr, 0, &count);
        std::vector<ZAM_ServiceEntry> entries(count);
        if (count) status = ZAM_serviceList(*board, 0, entries.data(), count, &count);
        reply->set_status(status);
        if (statusFailed(status)) return grpc::Status::OK;
        for (uint32_t i = 0; i < count && i < entries.size(); ++i) {
            pb::ServiceEntry *service = reply->add_services();
            service->set_name(std::string(entries[i].name, strnlen(entries[i].name, sizeof entries[i].name)));
            service->set_attribute(entries[i].attribute);
        }
        return grpc::Status::OK;
    });
}

grpc::Status BoardService::Capture(Context *context, const pb::CaptureRequest *request, pb::HandleReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "Capture", caller); !refused.ok()) return refused;
        auto board = handles_.find(request->board(), caller.subject, caller.session, HandleKind::Board);
        if (!board) {
            reply->set_status(STATUS_INVALID_HANDLE);
            return grpc::Status::OK;
        }
        if (!roomForHandle(caller, context->peer(), "Capture")) {
            reply->set_status(STATUS_REMOTE_BUSY);
            return grpc::Status::OK;
        }
        uint32_t mode = request->mode();
        // A read-only client never gets more, whatever it asks for.
        if (caller.access == Access::ReadOnly && mode == ZAM_MODE_FULL) mode = ZAM_MODE_READ_ONLY;
        FreshHandle service(HandleKind::Service, ZAM_capture(*board, 0, &mode, request->service_name().c_str(), 10000));
        if (!service.get()) {
            reply->set_status(STATUS_NOT_FOUND);
            return grpc::Status::OK;
        }
        bool full = false;
        const uint64_t token =
            handles_.add({caller.subject, caller.session, HandleKind::Service, service.get(), request->board()}, &full);
        // Over the limit after all (another call took the room), or the session ended meanwhile
        // and took the board with it: the service goes back.
        if (!token) {
            reply->set_status(full ? STATUS_REMOTE_BUSY : STATUS_INVALID_HANDLE);
            return grpc::Status::OK;
        }
        service.keep();
        reply->set_status(STATUS_SUCCESS);
        reply->set_mode(mode);
        reply->set_handle(token);
        return grpc::Status::OK;
    });
}

grpc::Status BoardService::Release(Context *context, const pb::HandleRequest *request, pb::StatusReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "Release", caller); !refused.ok()) return refused;
        auto entry = handles_.take(request->handle(), caller.subject, caller.session, HandleKind::Service);
        reply->set_status(entry ? ZAM_release(entry->shellHandle, 0) : STATUS_INVALID_HANDLE);
        return grpc::Status::OK;
    });
}

grpc::Status BoardService::Command(Context *context, const pb::CommandRequest *request, pb::CommandReply *reply) {
    return answered([&] {
        Caller caller;
        if (auto refused = admit(context, "Command", caller); !refused.ok()) return refused;
        auto service = handles_.find(request->service(), caller.subject, caller.session, HandleKind::Service);
        RegValueRecord record{request->tetrad(), request->reg(), request->value()};
        Status status = STATUS_INVALID_HANDLE;
        if (service) {
            status = refusal(findCommand(request->command(), Carriage::Value), caller.access);
            if (status == STATUS_SUCCESS) status = ZAM_ctrl(*service, 0, request->command(), &record);
        }
        if (status == STATUS_ACCESS_DENIED)
            logDenied(caller, context->peer(), "Command", request->command(), request->tetrad(), request->reg());
        reply->set_status(status);
        reply->set_tetrad(record.tetrad);
        reply->set_reg(record.reg);
        reply->set_value(record.value);
        return grpc::Status::OK;
    });
}

namespace {

// One block read: the block read from the board in one command, then a chunk per piece,
// each written once the one before has gone, then the closing chunk with the Status.
class BlockReadReactor final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
public:
    // Each constructor starts the first write (or the finish) before gRPC has bound the
    // reactor: grpcpp keeps it in the reactor itself until then, so the hand-over comes after.
    // It holds its client's call and the bytes charged for its whole block until it is done.
    BlockReadReactor(std::shared_ptr<BlockBytes> block, ClientLimits::Call call, ClientLimits::Bytes held)
        : block_(std::move(block)), status_(block_->status()), call_(std::move(call)), held_(std::move(held)) {
        next();
        zam_remote::handToGrpc(this);
    }
    // A call refused before it starts: no chunk at all.
    explicit BlockReadReactor(const grpc::Status &refused) {
        Finish(refused);
        zam_remote::handToGrpc(this);
    }
    // A block that cannot be read: only the closing chunk, with the reason.
    explicit BlockReadReactor(Status answer) : status_(answer) {
        close();
        zam_remote::handToGrpc(this);
    }

    void OnWriteDone(bool ok) override {
        const zam_remote::Reaction reaction(this);
        if (closing_) return;
        if (!ok) {
            zam_remote::handToGrpc(this);
            Finish({grpc::StatusCode::CANCELLED, "the client went away"});
            return;
        }
        next();
    }
    void OnDone() override {
        zam_remote::takeFromGrpc(this); // and never handed back: this ends here
        delete this;
    }

private:
    void next() {
        if (sent_ == block_->pieces()) {
            block_.reset(); // what gRPC has not sent yet its slices hold
            close();
            return;
        }
        out_ = block_->chunk(sent_++);
        zam_remote::handToGrpc(this);
        StartWrite(&out_);
    }

    void close() {
        closing_ = true;
        // Given back before the client can have its closing chunk, so that its next block finds
        // them free; what gRPC still holds of the last pieces its slices give back as they go.
        held_.reset();
        finishWithClosingChunk(*this, status_, out_);
    }

    std::shared_ptr<BlockBytes> block_;
    Status status_ = STATUS_SUCCESS;
    uint64_t sent_ = 0;
    bool closing_ = false;
    ClientLimits::Call call_;
    ClientLimits::Bytes held_;
    grpc::ByteBuffer out_; // the chunk being written
};

// A raw method's request; the parse reads from a copy, which shares the request's slices.
template <typename Request>
bool parseRequest(const grpc::ByteBuffer &bytes, Request &request) {
    grpc::ByteBuffer copy(bytes);
    return grpc::SerializationTraits<Request>::Deserialize(&copy, &request).ok();
}

} // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer> *BoardService::ReadBlock(grpc::CallbackServerContext *context,
                                                                    const grpc::ByteBuffer *requestBytes) {
    try {
        Caller caller;
        if (auto refused = admit(context, "ReadBlock", caller); !refused.ok()) return new BlockReadReactor(refused);
        pb::BlockRequest request;
        if (!parseRequest(*requestBytes, request))
            return new BlockReadReactor(grpc::Status(grpc::StatusCode::INTERNAL, "the request cannot be parsed"));
        auto service = handles_.find(request.service(), caller.subject, caller.session, HandleKind::Service);
        const RemoteCommand *command = findCommand(request.command(), Carriage::BlockRead);
        if (!service) return new BlockReadReactor(STATUS_INVALID_HANDLE);
        if (const Status refused = refusal(command, caller.access); refused != STATUS_SUCCESS) {
            if (refused == STATUS_ACCESS_DENIED)
                logDenied(caller, context->peer(), "ReadBlock", request.command(), request.tetrad(), request.reg());
            return new BlockReadReactor(refused);
        }
        if (!command->chunked && request.size() > CHUNK_BYTES) return new BlockReadReactor(STATUS_INVALID_PARAMETER);
        // The block is read whole, before the board is asked, and held until its last piece is sent.
        ClientLimits::Bytes held;
        if (request.size() && !(held = charge(caller, context->peer(), "ReadBlock", request.size())))
            return new BlockReadReactor(STATUS_REMOTE_BUSY);
        return new BlockReadReactor(
            BlockBytes::read(*service, request.command(), request.tetrad(), request.reg(), request.size()),
            std::move(caller.call), std::move(held));
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return nullptr; // gRPC itself finishes the call with an error status
    }
}

grpc::ServerWriteReactor<grpc::ByteBuffer> *BoardService::ReadStripe(grpc::CallbackServerContext *context,
                                                                     const grpc::ByteBuffer *requestBytes) {
    try {
        Caller caller;
        if (auto refused = admit(context, "ReadStripe", caller); !refused.ok()) return new BlockReadReactor(refused);
        pb::StripeRequest request;
        if (!parseRequest(*requestBytes, request))
            return new BlockReadReactor(grpc::Status(grpc::StatusCode::INTERNAL, "the request cannot be parsed"));
        const pb::BlockRequest &block = request.block();
        // A stripe is bound to its client's session and handle as any call on a handle is.
        auto service = handles_.sessionLive(caller.session, caller.subject)
                           ? handles_.find(block.service(), caller.subject, caller.session, HandleKind::Service)
                           : std::nullopt;
        const RemoteCommand *command = findCommand(block.command(), Carriage::BlockRead);
        if (!service) return new BlockReadReactor(STATUS_INVALID_HANDLE);
        if (const Status refused = refusal(command, caller.access); refused != STATUS_SUCCESS) {
            if (refused == STATUS_ACCESS_DENIED)
                logDenied(caller, context->peer(), "ReadStripe", block.command(), block.tetrad(), block.reg());
            return new BlockReadReactor(refused);
        }
        // Only a FIFO's block moves in pieces, and a read of no bytes has nothing to stripe.
        if (!command->chunked || block.size() == 0 || request.read() == 0 || request.stripes() == 0 ||
            request.stripes() > MAX_STRIPES || request.stripe() >= request.stripes())
            return new BlockReadReactor(STATUS_INVALID_PARAMETER);
        ReadKey key{caller.subject, caller.session, request.read()};
        bool busy = false;
        auto read = reads_.join(key, *service, block, request.stripes(), busy);
        if (busy) {
            logBusy(caller, context->peer(), "ReadStripe",
                    "a read of " + std::to_string(request.stripes()) + " stripes would exceed " + bytesBudgets());
            return new BlockReadReactor(STATUS_REMOTE_BUSY);
        }
        // The same read named for another block or stripe count: the read itself goes on.
        if (!read) return new BlockReadReactor(STATUS_INVALID_PARAMETER);
        return serveStripe(reads_, std::move(key), std::move(read), request.stripe(), std::move(caller.call));
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return nullptr; // gRPC itself finishes the call with an error status
    }
}

// One block write: the header chunk, then the data, gathered into pieces of at most a chunk
// (an indirect block, all or nothing, into one), each sent to the board once it is full; one
// chunk of the client's read at a time, so that a client that stalls holds a piece and no thread.
class BlockWriteReactor final : public grpc::ServerReadReactor<pb::BlockChunk> {
public:
    BlockWriteReactor(BoardService &service, grpc::CallbackServerContext *context, pb::BlockReply *reply, Caller caller)
        : service_(service), context_(context), reply_(reply), caller_(std::move(caller)) {
        zam_remote::handToGrpc(this);
        StartRead(&chunk_);
    }
    // A call refused before it starts.
    BlockWriteReactor(BoardService &service, const grpc::Status &refused) : service_(service), caller_() {
        zam_remote::handToGrpc(this);
        Finish(refused);
    }

    void OnReadDone(bool ok) override {
        const zam_remote::Reaction reaction(this);
        try {
            if (!ok) {
                end();
                return;
            }
            if (!started_) {
                if (!start()) return;
            } else {
                take(chunk_.data());
            }
            // A block that came long is not the block the client asked for: send none of the rest.
            if (received_ > header_.size()) {
                answer(statusFailedForClient(status_) ? status_ : STATUS_INVALID_PARAMETER);
                return;
            }
            zam_remote::handToGrpc(this);
            StartRead(&chunk_);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            zam_remote::handToGrpc(this);
            Finish({grpc::StatusCode::RESOURCE_EXHAUSTED, "the server ran out of memory"});
        }
    }
    void OnDone() override {
        zam_remote::takeFromGrpc(this); // and never handed back: this ends here
        delete this;
    }

private:
    // The header chunk: what the block is, and whether this client may write it.
    bool start() {
        started_ = true;
        if (!chunk_.has_header()) {
            answer(STATUS_INVALID_PARAMETER);
            return false;
        }
        header_ = chunk_.header();
        auto shell = service_.handles_.find(header_.service(), caller_.subject, caller_.session, HandleKind::Service);
        const RemoteCommand *command = findCommand(header_.command(), Carriage::BlockWrite);
        status_ = !shell ? STATUS_INVALID_HANDLE : refusal(command, caller_.access);
        if (status_ == STATUS_ACCESS_DENIED)
            service_.logDenied(caller_, context_->peer(), "WriteBlock", header_.command(), header_.tetrad(),
                               header_.reg());
        if (status_ == STATUS_SUCCESS && !command->chunked && header_.size() > BoardService::CHUNK_BYTES)
            status_ = STATUS_INVALID_PARAMETER;
        if (shell) shell_ = *shell;
        // Its piece and the chunk being taken in, each up to a chunk; turned away at once when
        // over a budget, before the client has sent the rest.
        if (!statusFailedForClient(status_) && header_.size() &&
            !(held_ = service_.charge(caller_, context_->peer(), "WriteBlock",
                                      2 * uint64_t(std::min(header_.size(), BoardService::CHUNK_BYTES))))) {
            answer(STATUS_REMOTE_BUSY);
            return false;
        }
        // An indirect block goes in one piece; one too large for it is refused, and what follows
        // is dropped a chunk at a time, never gathered.
        pieceLimit_ = command && !command->chunked ? std::min(header_.size(), BoardService::CHUNK_BYTES)
                                                   : BoardService::CHUNK_BYTES;
        piece_.reserve(std::min<uint32_t>(header_.size(), BoardService::CHUNK_BYTES));
        take(chunk_.data());
        return true;
    }
    void take(const std::string &data) {
        if (pieceLimit_ == 0) received_ += data.size(); // an empty block takes no bytes
        for (size_t at = 0; pieceLimit_ != 0 && at < data.size() && received_ <= header_.size();) {
            const size_t n = std::min<size_t>(data.size() - at, pieceLimit_ - piece_.size());
            piece_.insert(piece_.end(), data.data() + at, data.data() + at + n);
            at += n;
            received_ += n;
            if (piece_.size() == pieceLimit_) flush();
        }
    }
    // Sends what has gathered; after a failure the rest is taken in and dropped, as the FIFO would.
    void flush() {
        if (!statusFailedForClient(status_) && (!piece_.empty() || header_.size() == 0)) {
            RegBufferRecord record{header_.tetrad(), header_.reg(), 0, piece_.data(), uint32_t(piece_.size())};
            status_ = ZAM_ctrl(shell_, 0, header_.command(), &record);
        }
        piece_.clear();
    }
    // The client has sent all it will, or is gone.
    void end() {
        if (context_->IsCancelled()) {
            zam_remote::handToGrpc(this);
            Finish({grpc::StatusCode::CANCELLED, "the client went away"});
            return;
        }
        if (!started_) return answer(STATUS_INVALID_PARAMETER);
        // A block that came short is not the block the client asked for: send none of the rest.
        if (received_ != header_.size())
            return answer(statusFailedForClient(status_) ? status_ : STATUS_INVALID_PARAMETER);
        if (!piece_.empty() || header_.size() == 0) flush();
        answer(status_);
    }
    void answer(Status status) {
        held_.reset(); // before the client can have its reply, so that its next block finds them free
        reply_->set_status(status);
        zam_remote::handToGrpc(this);
        Finish(grpc::Status::OK);
    }

    BoardService &service_;
    grpc::CallbackServerContext *context_ = nullptr;
    pb::BlockReply *reply_ = nullptr;
    const Caller caller_;
    pb::BlockChunk chunk_; // the chunk being read
    bool started_ = false;
    pb::BlockRequest header_;
    ZAM_Handle shell_ = 0;
    Status status_ = STATUS_SUCCESS;
    uint32_t pieceLimit_ = 0;
    std::vector<char> piece_;
    uint64_t received_ = 0;
    ClientLimits::Bytes held_; // until it is done
};

grpc::ServerReadReactor<pb::BlockChunk> *BoardService::WriteBlock(grpc::CallbackServerContext *context,
                                                                  pb::BlockReply *reply) {
    try {
        Caller caller;
        if (auto refused = admit(context, "WriteBlock", caller); !refused.ok())
            return new BlockWriteReactor(*this, refused);
        return new BlockWriteReactor(*this, context, reply, std::move(caller));
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return nullptr; // gRPC itself finishes the call with an error status
    }
}

grpc::Status BoardService::Ping(Context *context, const pb::PingRequest *, pb::PingReply *) {
    return answered([&] {
        Caller caller;
        return admit(context, "Ping", caller);
    });
}

grpc::ServerBidiReactor<pb::SessionRequest, pb::SessionReply> *
BoardService::Session(grpc::CallbackServerContext *context) {
    try {
        Caller caller;
        grpc::Status refused = admit(context, "Session", caller);
        const auto &metadata = context->client_metadata();
        const auto spoken = metadata.find(zam_remote::PROTOCOL_METADATA_KEY);
        const std::string protocol =
            spoken == metadata.end() ? "none" : std::string(spoken->second.data(), spoken->second.size());
        if (refused.ok() && protocol != std::to_string(zam_remote::PROTOCOL_VERSION)) {
            const std::string why = "the client speaks protocol " + protocol + ", this zamd " +
                                    std::to_string(zam_remote::PROTOCOL_VERSION);
            logLine("refused Session from " + context->peer() + ": " + why);
            refused = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, why);
        }
        auto stream = std::make_shared<SessionStream>(*this, std::move(caller), context->peer());
        if (refused.ok())
            stream->start(stream);
        else
            stream->refuse(stream, std::move(refused));
        return stream.get();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // No reactor: gRPC itself finishes the call with an error status.
        return nullptr;
    }
}

bool BoardService::track(const std::shared_ptr<SessionStream> &stream) {
    std::lock_guard lock(sessionsMutex_);
    if (stopping_) return false;
    sessions_.emplace(stream.get(), stream);
    return true;
}

void BoardService::untrack(const SessionStream *stream) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(stream);
}

void BoardService::endSessions() {
    std::vector<std::shared_ptr<SessionStream>> streams;
    {
        std::lock_guard lock(sessionsMutex_);
        stopping_ = true;
        for (const auto &[key, stream] : sessions_)
            if (auto live = stream.lock()) streams.push_back(std::move(live));
    }
    // Outside the lock: a Finish may run the stream's OnDone at once, which untracks it.
    for (const auto &stream : streams) stream->finish({grpc::StatusCode::UNAVAILABLE, "the server is stopping"});
}

void BoardService::sessionEnded(const SessionStream &stream, const char *reason) {
    {
        std::lock_guard lock(sessionsMutex_);
        if (stopping_) return;
    }
    // A gRPC thread's reaction: nothing may be thrown out of it. Only memory can run out here:
    // before the session is closed it then stays for releaseAll(), after it only the line is lost.
    try {
        const std::vector<HandleEntry> entries = handles_.closeSession(stream.session());
        for (const HandleEntry &entry : entries) giveBack(entry.kind, entry.shellHandle);
        if (entries.empty()) return;
        const std::string who =
            stream.caller().subject.empty() ? std::string("a plain-text client") : "'" + stream.caller().subject + "'";
        logLine("released " + std::to_string(entries.size()) + " handle(s) of " + who + " from " + stream.peer() +
                ": " + reason);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return;
    }
}

void BoardService::releaseAll() {
    const std::vector<HandleEntry> entries = handles_.takeAll();
    for (const HandleEntry &entry : entries) giveBack(entry.kind, entry.shellHandle);
    logLine("stopping: released " + std::to_string(entries.size()) + " handle(s) still open");
}

} // namespace zamd
