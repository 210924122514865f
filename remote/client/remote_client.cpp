// libzam_remote.so: the shell's client of board servers. Every call has a deadline; a
// server that is down, slow or gone half way answers an error Status, never a hang and
// never success.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cxxabi.h>
#include <grpcpp/grpcpp.h>

#include "c_boundary.h"
#include "chunk_decoder.h"
#include "net/host_address.h"
#include "proto/board_server.grpc.pb.h"
#include "proto/session_metadata.h"
#include "reg_commands.h"
#include "remote_api.h"
#include "status_name_table.h"

namespace {

namespace pb = zam::remote::v1;
using zam_remote::ChunkSummary;
using zam_remote::takeChunk;

constexpr uint32_t CHUNK_BYTES = 1u << 20;
// How far a server may send ahead of what this client has taken in: three chunks, about
// as fast as an unbounded window and still within the few chunks a client may hold.
constexpr uint32_t RECEIVE_WINDOW_BYTES = 3 * CHUNK_BYTES;
// The longest a channel waits before it tries its server again.
constexpr uint32_t RECONNECT_BACKOFF_MAX_MS = 1000;
// A block's deadline grows by a second for every 8 MiB it moves.
constexpr uint64_t BYTES_PER_EXTRA_SECOND = 8u << 20;
// Every connection a board may have carries a stripe of its large block reads.
static_assert(ZAM_REMOTE_CONNECTIONS_MAX == zam_remote::STRIPES_MAX);
// gRPC's name of a channel argument of ours, which tells the stripe channels apart so that
// gRPC gives each a connection of its own.
constexpr char STRIPE_CHANNEL_ARGUMENT[] = "zam.stripe";

enum class Carriage { Value, BlockRead, BlockWrite };
struct RemoteCommand {
    uint32_t code;
    Carriage carriage;
};
constexpr RemoteCommand REMOTE_COMMANDS[] = {
    {REG_CMD_READ_DIRECT, Carriage::Value},    {REG_CMD_READ_DIRECT_BLOCK, Carriage::BlockRead},
    {REG_CMD_READ_INDIRECT, Carriage::Value},  {REG_CMD_READ_INDIRECT_BLOCK, Carriage::BlockRead},
    {REG_CMD_WRITE_DIRECT, Carriage::Value},   {REG_CMD_WRITE_DIRECT_BLOCK, Carriage::BlockWrite},
    {REG_CMD_WRITE_INDIRECT, Carriage::Value}, {REG_CMD_WRITE_INDIRECT_BLOCK, Carriage::BlockWrite},
};

// How a failed call shows to the shell's clients.
struct TransportFailure {
    grpc::StatusCode code;
    Status status;
};
constexpr TransportFailure TRANSPORT_FAILURES[] = {
    {grpc::StatusCode::UNAVAILABLE, STATUS_REMOTE_UNAVAILABLE},
    {grpc::StatusCode::DEADLINE_EXCEEDED, STATUS_REMOTE_TIMEOUT},
    {grpc::StatusCode::PERMISSION_DENIED, STATUS_REMOTE_REFUSED},
    {grpc::StatusCode::UNAUTHENTICATED, STATUS_REMOTE_REFUSED},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, STATUS_REMOTE_BUSY},
};

Status statusOf(const grpc::Status &status) {
    for (const TransportFailure &f : TRANSPORT_FAILURES)
        if (f.code == status.error_code()) return f.status;
    return STATUS_REMOTE_BROKEN;
}

bool readFile(const char *path, std::string &text) {
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

// The client's session with the server: the server keeps the handles opened under it as long
// as this stream lasts, and releases them when it ends, whether this side closes it or the
// connection (or the whole process) is gone. An asynchronous call on a completion queue of
// its own, which only these members drain: no gRPC thread runs code of ours, and a block's
// chunks are still received by the thread that asked for them (with a callback call on the
// channel, gRPC's own threads took them in, each into a malloc arena of its own, and a
// client's memory grew by a few MiB per thread).
class SessionStream {
public:
    SessionStream(std::shared_ptr<grpc::Channel> channel, pb::BoardServer::Stub &stub)
        : channel_(std::move(channel)), stream_(prepare(stub)) {
        stream_->StartCall(tagOf(Step::Started));
    }
    // Only once ended (see close): then every step has come back and the queue drains at once.
    ~SessionStream() {
        queue_.Shutdown();
        void *tag;
        bool ok;
        while (queue_.Next(&tag, &ok)) {}
    }
    SessionStream(const SessionStream &) = delete;
    SessionStream &operator=(const SessionStream &) = delete;

    // Waits up to `timeout` for the server's token: STATUS_SUCCESS, or why there is none (the
    // stream then has ended, and may be destroyed).
    Status awaitToken(std::chrono::milliseconds timeout) {
        std::lock_guard lock(mutex_);
        const auto deadline = std::chrono::system_clock::now() + timeout;
        while (session_ == 0 && !done_)
            if (!step(deadline)) {
                context_.TryCancel();
                while (!done_) step(std::chrono::system_clock::time_point::max());
                return STATUS_REMOTE_TIMEOUT;
            }
        if (session_) return STATUS_SUCCESS;
        if (otherProtocol_ || end_.error_code() == grpc::StatusCode::FAILED_PRECONDITION) return STATUS_REMOTE_REFUSED;
        return end_.ok() ? STATUS_REMOTE_BROKEN : statusOf(end_);
    }

    // Ends the session from this side: the server releases what it still holds. Waits up to
    // `timeout` for the server to agree, then cancels; true once the stream has ended, so
    // that it may be destroyed.
    bool close(std::chrono::milliseconds timeout) {
        std::lock_guard lock(mutex_);
        if (!done_ && !broken_ && !closing_) {
            closing_ = true;
            stream_->WritesDone(tagOf(Step::WritesDone));
        }
        if (drainUntilDone(std::chrono::system_clock::now() + timeout)) return true;
        context_.TryCancel();
        return drainUntilDone(std::chrono::system_clock::now() + timeout);
    }

    uint64_t session() {
        std::lock_guard lock(mutex_);
        return session_;
    }
    // Whether the stream still stands, on `channel`: what has come back meanwhile is taken in
    // first, without waiting.
    bool liveOn(const std::shared_ptr<grpc::Channel> &channel) {
        std::lock_guard lock(mutex_);
        while (step(std::chrono::system_clock::now())) {}
        return session_ && !broken_ && channel == channel_;
    }

private:
    std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::SessionRequest, pb::SessionReply>>
    prepare(pb::BoardServer::Stub &stub) {
        context_.AddMetadata(zam_remote::PROTOCOL_METADATA_KEY, std::to_string(zam_remote::PROTOCOL_VERSION));
        return stub.PrepareAsyncSession(&context_, &queue_);
    }

    enum class Step : uintptr_t { Started = 1, ReadDone, WritesDone, Finished };
    static void *tagOf(Step step) { return reinterpret_cast<void *>(static_cast<uintptr_t>(step)); }

    // Takes in one step that came back by `deadline`; false when none did.
    bool step(std::chrono::system_clock::time_point deadline) {
        void *tag = nullptr;
        bool ok = false;
        if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
        const Step done = static_cast<Step>(reinterpret_cast<uintptr_t>(tag));
        switch (done) {
        case Step::Started:
        case Step::ReadDone:
            if (ok) {
                if (done == Step::ReadDone && session_ == 0) {
                    // A server of another protocol: no session with it, and the open says so.
                    if (reply_.protocol() != zam_remote::PROTOCOL_VERSION) {
                        otherProtocol_ = true;
                        context_.TryCancel();
                    } else {
                        session_ = reply_.session();
                    }
                }
                // The server sends nothing after the token: this read fails when the stream ends.
                stream_->Read(&reply_, tagOf(Step::ReadDone));
            } else {
                broken_ = true; // the server ended it, or the connection is gone
                stream_->Finish(&end_, tagOf(Step::Finished));
            }
            break;
        case Step::WritesDone:
            break;
        case Step::Finished:
            done_ = true;
            break;
        }
        return true;
    }
    bool drainUntilDone(std::chrono::system_clock::time_point deadline) {
        while (!done_)
            if (!step(deadline)) return false;
        return true;
    }

    std::shared_ptr<grpc::Channel> channel_;
    grpc::ClientContext context_;
    grpc::CompletionQueue queue_;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::SessionRequest, pb::SessionReply>> stream_;
    pb::SessionReply reply_;
    std::mutex mutex_;
    uint64_t session_ = 0;
    bool broken_ = false;
    bool otherProtocol_ = false;
    bool closing_ = false;
    bool done_ = false;
    grpc::Status end_;
};

} // namespace

struct ZamRemoteConnection {
    std::string address;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    uint32_t timeoutMs;
    uint32_t connections = 1;          // a striped read's, the board's own channel the first of them
    std::atomic<uint64_t> lastRead{0}; // a striped read's token, unique in the session
    std::mutex mutex;                  // guards the channels, which a reopen may replace, and the session
    std::shared_ptr<grpc::Channel> channel;
    // The channels of a striped read's stripes after the first, each its own connection:
    // opened at the first block large enough to stripe, not before (a process that reads no
    // large block never has their threads in a handshake), closed with the board.
    std::vector<std::shared_ptr<grpc::Channel>> stripeChannels;
    std::shared_ptr<pb::BoardServer::Stub> stub;
    std::unique_ptr<SessionStream> session;
    std::mutex sessionStart; // one session start at a time; taken before `mutex`

    ~ZamRemoteConnection() { endSession(std::move(session)); }

    // A stream that has not ended (a server that never answers a close or a cancel, or a
    // wait that failed) stays: gRPC may still call it. Nothing thrown gets out of here.
    void endSession(std::unique_ptr<SessionStream> old) const {
        if (!old) return;
        bool ended = false;
        try {
            ended = old->close(std::chrono::milliseconds(timeoutMs));
        } catch (abi::__forced_unwind &) {
            old.release();
            throw;
        } catch (...) {}
        if (!ended) old.release();
    }

    // A live session on the current channel, started when there is none (or `fresh` asks for a
    // new one): the first open starts it, and an open after it ended, as after a failure or a
    // server's restart, starts the next. The handles of an ended session are gone with it.
    Status ensureSession(bool fresh) {
        std::lock_guard start(sessionStart);
        const auto current = currentStub();
        std::unique_ptr<SessionStream> old;
        std::shared_ptr<grpc::Channel> on;
        {
            std::lock_guard lock(mutex);
            if (!fresh && session && session->liveOn(channel)) return STATUS_SUCCESS;
            old = std::move(session);
            on = channel;
        }
        endSession(std::move(old));
        auto stream = std::make_unique<SessionStream>(on, *current);
        const Status status = stream->awaitToken(std::chrono::milliseconds(timeoutMs));
        if (statusFailed(status)) return status;
        std::lock_guard lock(mutex);
        session = std::move(stream);
        return STATUS_SUCCESS;
    }

    grpc::ChannelArguments channelArguments() const {
        grpc::ChannelArguments arguments;
        // A restarted server is found again within a second, not after gRPC's long backoff.
        arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
        arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, int(RECONNECT_BACKOFF_MAX_MS));
        // gRPC takes this as the time a connection (TCP and TLS handshake) may take: a handshake
        // gets as long as a call, not 100 ms that a slow link would miss every time. (What kept
        // a channel failing after a restart was its walk over the name's addresses, each in its
        // own backoff: a failed channel is replaced instead, see currentStub.)
        arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, int(std::min<uint32_t>(timeoutMs, INT32_MAX)));
        // A channel of its own connections: a new one after a failure really connects anew,
        // instead of sharing the failed connection of the process-wide pool.
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        // A block's chunks may run ahead of us by a fixed window only: gRPC's bandwidth probe
        // would grow it until a server faster than this client fills our memory with chunks.
        arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, int(RECEIVE_WINDOW_BYTES));
        return arguments;
    }

    void newChannel() {
        channel = grpc::CreateCustomChannel(address, credentials, channelArguments());
        stub = pb::BoardServer::NewStub(channel);
    }

    // The channels of a read of `stripes` stripes: the board's own, then stripe channels,
    // opened when missing or when their connection has failed.
    std::vector<std::shared_ptr<grpc::Channel>> stripeLines(uint32_t stripes) {
        std::lock_guard lock(mutex);
        if (stripeChannels.size() < stripes - 1) stripeChannels.resize(stripes - 1);
        std::vector<std::shared_ptr<grpc::Channel>> lines{channel};
        for (uint32_t i = 0; i + 1 < stripes; ++i) {
            std::shared_ptr<grpc::Channel> &line = stripeChannels[i];
            const grpc_connectivity_state state = line ? line->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
            if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
                grpc::ChannelArguments arguments = channelArguments();
                arguments.SetInt(STRIPE_CHANNEL_ARGUMENT, int(i + 1));
                line = grpc::CreateCustomChannel(address, credentials, arguments);
            }
            lines.push_back(line);
        }
        return lines;
    }
    // After a failed striped read, or with the board: the next read opens them anew.
    void closeStripeChannels() {
        std::vector<std::shared_ptr<grpc::Channel>> closing;
        {
            std::lock_guard lock(mutex);
            closing.swap(stripeChannels);
        }
    }

    // The channel for the next call: a new one when the current one has failed. gRPC's own
    // channel, after a server's restart, went on failing for seconds, trying each address
    // of the name (::1 first) in turn, each after a backoff of its own.
    std::shared_ptr<pb::BoardServer::Stub> currentStub() {
        std::lock_guard lock(mutex);
        renewFailedChannel();
        return stub;
    }

    std::shared_ptr<grpc::Channel> currentChannel() {
        std::lock_guard lock(mutex);
        renewFailedChannel();
        return channel;
    }

    void renewFailedChannel() {
        const grpc_connectivity_state state = channel->GetState(false);
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) newChannel();
    }

    std::unique_ptr<grpc::ClientContext> context(uint64_t blockBytes = 0) const {
        auto c = std::make_unique<grpc::ClientContext>();
        const auto extra = std::chrono::seconds(blockBytes / BYTES_PER_EXTRA_SECOND);
        c->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs) + extra);
        return c;
    }

    // A call that opens or names a handle: it names the session too. One whose session has
    // ended names it all the same, and the server answers that its handle is gone.
    std::unique_ptr<grpc::ClientContext> sessionContext(uint64_t blockBytes = 0) {
        auto c = context(blockBytes);
        uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            id = session ? session->session() : 0;
        }
        c->AddMetadata(zam_remote::SESSION_METADATA_KEY, zam_remote::sessionText(id));
        return c;
    }
};

namespace {

// Nothing thrown gets out to the shell: only memory can run out in here.
template <typename F>
Status answered(F &&body) {
    return guarded(std::forward<F>(body), STATUS_NO_MEMORY);
}

// Plain text goes to the loopback only: every address the name resolves to must be on it, and
// the channel is given those very addresses ("ipv4:127.0.0.1:5000,..."), so that no later
// resolution of the name can lead it elsewhere.
bool loopbackTarget(const std::string &address, std::string &pinned, std::string &why) {
    zam_remote::HostPort at;
    std::vector<zam_remote::ResolvedAddress> resolved;
    if (!zam_remote::splitHostPort(address, at, why)) return false;
    why = zam_remote::loopbackProblem(at.host, at.port, resolved);
    if (!why.empty()) return false;
    const bool v4 =
        std::any_of(resolved.begin(), resolved.end(), [](const auto &r) { return r.address.ss_family == AF_INET; });
    pinned = v4 ? "ipv4:" : "ipv6:";
    const char *comma = "";
    for (const zam_remote::ResolvedAddress &r : resolved) {
        if ((r.address.ss_family == AF_INET) != v4) continue;
        pinned += comma + zam_remote::numericHost(r) + ":" + std::to_string(at.port);
        comma = ",";
    }
    return true;
}

ZamRemoteConnection *connect(const ZamRemoteTarget *target, char *error, uint32_t errorSize) {
    auto fail = [&](const std::string &why) -> ZamRemoteConnection * {
        if (error && errorSize) std::snprintf(error, errorSize, "%s", why.c_str());
        return nullptr;
    };
    try {
        if (!target || !target->address || !*target->address) return fail("no server address");
        auto connection = std::make_unique<ZamRemoteConnection>();
        connection->address = target->address;
        connection->timeoutMs = target->timeoutMs ? target->timeoutMs : 5000;
        connection->connections = std::clamp<uint32_t>(
            target->connections ? target->connections : ZAM_REMOTE_CONNECTIONS_DEFAULT, 1, ZAM_REMOTE_CONNECTIONS_MAX);
        if (target->insecurePlaintext) {
            std::string pinned, why;
            if (!loopbackTarget(target->address, pinned, why))
                return fail("plain text is allowed on the loopback only: " + why);
            connection->address = pinned;
            connection->credentials = grpc::InsecureChannelCredentials();
        } else {
            grpc::SslCredentialsOptions options;
            const std::pair<const char *, std::string *> files[] = {{target->caFile, &options.pem_root_certs},
                                                                    {target->certificateFile, &options.pem_cert_chain},
                                                                    {target->keyFile, &options.pem_private_key}};
            for (const auto &[path, text] : files)
                if (!readFile(path, *text))
                    return fail(std::string("cannot read ") + (path ? path : "(no file named)"));
            connection->credentials = grpc::SslCredentials(options);
        }
        connection->newChannel();
        return connection.release();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}

void disconnect(ZamRemoteConnection *connection) { delete connection; }

Status listBoards(ZamRemoteConnection *c, ZamRemoteBoardInfo *boards, uint32_t capacity, uint32_t *count) {
    return answered([&]() -> Status {
        pb::ListBoardsReply reply;
        const grpc::Status rpc = c->currentStub()->ListBoards(c->context().get(), {}, &reply);
        if (!rpc.ok()) return statusOf(rpc);
        if (statusFailed(reply.status())) return reply.status();
        *count = uint32_t(reply.boards_size());
        if (capacity < *count) return STATUS_TOO_SMALL;
        for (uint32_t i = 0; i < *count; ++i) {
            const pb::BoardIdentity &b = reply.boards(int(i));
            boards[i] = ZamRemoteBoardInfo{b.board_id(), b.identity(), b.pid(), b.bus(), b.dev(), b.number(), {}};
            std::snprintf(boards[i].name, sizeof boards[i].name, "%s", b.name().c_str());
        }
        return STATUS_SUCCESS;
    });
}

Status open(ZamRemoteConnection *c, uint32_t boardId, uint64_t *board) {
    return answered([&]() -> Status {
        pb::OpenBoardRequest request;
        request.set_board_id(boardId);
        // A server that no longer knows our session (it restarted, or saw the connection go
        // before we did) gets a new one, once.
        for (bool fresh : {false, true}) {
            if (Status session = c->ensureSession(fresh); statusFailed(session)) return session;
            pb::HandleReply reply;
            const grpc::Status rpc = c->currentStub()->OpenBoard(c->sessionContext().get(), request, &reply);
            if (rpc.error_code() == grpc::StatusCode::FAILED_PRECONDITION && !fresh) continue;
            if (!rpc.ok()) return statusOf(rpc);
            *board = reply.handle();
            return reply.status();
        }
        return STATUS_REMOTE_BROKEN;
    });
}

Status close(ZamRemoteConnection *c, uint64_t board) {
    return answered([&]() -> Status {
        pb::HandleRequest request;
        request.set_handle(board);
        pb::StatusReply reply;
        c->closeStripeChannels();
        const grpc::Status rpc = c->currentStub()->CloseBoard(c->sessionContext().get(), request, &reply);
        return rpc.ok() ? reply.status() : statusOf(rpc);
    });
}

Status serviceList(ZamRemoteConnection *c, uint64_t board, ZAM_ServiceEntry *entries, uint32_t capacity,
                   uint32_t *count) {
    return answered([&]() -> Status {
        pb::HandleRequest request;
        request.set_handle(board);
        pb::ListServicesReply reply;
        const grpc::Status rpc = c->currentStub()->ListServices(c->sessionContext().get(), request, &reply);
        if (!rpc.ok()) return statusOf(rpc);
        if (statusFailed(reply.status())) return reply.status();
        *count = uint32_t(reply.services_size());
        if (capacity < *count) return STATUS_TOO_SMALL;
        for (uint32_t i = 0; i < *count; ++i) {
            entries[i] = ZAM_ServiceEntry{};
            std::snprintf(entries[i].name, sizeof entries[i].name, "%s", reply.services(int(i)).name().c_str());
            entries[i].attribute = reply.services(int(i)).attribute();
        }
        return STATUS_SUCCESS;
    });
}

Status capture(ZamRemoteConnection *c, uint64_t board, uint32_t *mode, const char *serviceName, uint64_t *service) {
    return answered([&]() -> Status {
        pb::CaptureRequest request;
        request.set_board(board);
        request.set_mode(*mode);
        request.set_service_name(serviceName);
        pb::HandleReply reply;
        const grpc::Status rpc = c->currentStub()->Capture(c->sessionContext().get(), request, &reply);
        if (!rpc.ok()) return statusOf(rpc);
        *service = reply.handle();
        if (!statusFailed(reply.status())) *mode = reply.mode();
        return reply.status();
    });
}

Status release(ZamRemoteConnection *c, uint64_t service) {
    return answered([&]() -> Status {
        pb::HandleRequest request;
        request.set_handle(service);
        pb::StatusReply reply;
        const grpc::Status rpc = c->currentStub()->Release(c->sessionContext().get(), request, &reply);
        return rpc.ok() ? reply.status() : statusOf(rpc);
    });
}

Status valueCommand(ZamRemoteConnection *c, uint64_t service, uint32_t command, RegValueRecord &record) {
    pb::CommandRequest request;
    request.set_service(service);
    request.set_command(command);
    request.set_tetrad(record.tetrad);
    request.set_reg(record.reg);
    request.set_value(record.value);
    pb::CommandReply reply;
    const grpc::Status rpc = c->currentStub()->Command(c->sessionContext().get(), request, &reply);
    if (!rpc.ok()) return statusOf(rpc);
    record.value = reply.value();
    return reply.status();
}

pb::BlockRequest blockRequest(uint64_t service, uint32_t command, const RegBufferRecord &record) {
    pb::BlockRequest request;
    request.set_service(service);
    request.set_command(command);
    request.set_tetrad(record.tetrad);
    request.set_reg(record.reg);
    request.set_size(record.size);
    return request;
}

// Where a read's next chunk lands: its data must fit `room` bytes at `at`, and fill them
// when `exact` (a stripe's pieces are whole but its last).
struct Landing {
    char *at;
    uint64_t room;
    bool exact;
};

// Why a read's stream gave no whole answer: gRPC's end of the call, or what was wrong with
// what came (empty when the closing chunk came and its Status is the answer).
struct StreamEnd {
    grpc::Status rpc;
    const char *fault = "";
};

// Takes in one read's chunks up to its closing chunk, the data of each where `place(index,
// received)` says; only the closing chunk says the block is whole. The bytes received in
// `received`, how the stream ended in `end`.
template <typename Place>
Status receiveChunks(grpc::ClientReader<grpc::ByteBuffer> &reader, grpc::ClientContext &context, Place &&place,
                     uint64_t &received, StreamEnd &end) {
    bool closed = false;
    Status status = STATUS_REMOTE_BROKEN;
    grpc::ByteBuffer message;
    ChunkSummary chunk;
    received = 0;
    for (uint64_t index = 0; reader.Read(&message); ++index) {
        const Landing landing = place(index, received);
        if (closed || !takeChunk(message, landing.at, landing.room, chunk) ||
            (landing.exact && !chunk.last && chunk.bytes != landing.room)) {
            end.fault = closed ? "a chunk after the closing one" : "a chunk that does not fit its place";
            context.TryCancel();
            break;
        }
        received += chunk.bytes;
        if (chunk.last) {
            closed = true;
            status = chunk.status;
        }
    }
    end.rpc = reader.Finish();
    if (!end.rpc.ok()) return statusOf(end.rpc);
    if (!closed && !*end.fault) end.fault = "no closing chunk";
    return closed ? status : STATUS_REMOTE_BROKEN;
}

// The chunks of a read as bytes: the generated stub's reader, for messages we decode ourselves.
const std::string READ_BLOCK = "/" + std::string(pb::BoardServer::service_full_name()) + "/ReadBlock";
const std::string READ_STRIPE = "/" + std::string(pb::BoardServer::service_full_name()) + "/ReadStripe";

template <typename Request>
std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>
chunkReader(const std::string &method, const std::shared_ptr<grpc::Channel> &channel, grpc::ClientContext &context,
            const Request &request) {
    const grpc::internal::RpcMethod call(method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING, channel);
    return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), call, &context, request));
}

// The block lands in the caller's buffer chunk by chunk, on one connection.
Status readBlock(ZamRemoteConnection *c, uint64_t service, uint32_t command, const RegBufferRecord &record) {
    auto context = c->sessionContext(record.size);
    const std::shared_ptr<grpc::Channel> channel = c->currentChannel();
    auto reader = chunkReader(READ_BLOCK, channel, *context, blockRequest(service, command, record));
    auto *into = static_cast<char *>(record.buffer);
    uint64_t received = 0;
    StreamEnd end;
    const Status status = receiveChunks(
        *reader, *context,
        [&](uint64_t, uint64_t at) {
            return Landing{into + at, record.size - at, false};
        },
        received, end);
    // A block the server calls whole must have come whole.
    if (!statusFailedForClient(status) && received != record.size) return STATUS_REMOTE_BROKEN;
    return status;
}

// One line on standard error for a striped block that failed: which stripe and why, since
// the Status alone cannot say which of its connections it was.
void blockFailed(const ZamRemoteConnection &c, uint32_t size, Status status, const std::string &why) {
    std::fprintf(stderr, "zam_remote: striped block of %u bytes from %s failed: %s; status 0x%08X %s\n", size,
                 c.address.c_str(), why.c_str(), status, statusName(status));
}

// A block striped over `stripes` connections, each taken in on a thread of its own straight
// into the caller's buffer: stripe s holds chunks s, s + stripes, ... Every thread is joined
// before this returns. When one stripe fails the others are cancelled, and the block fails.
Status readStriped(ZamRemoteConnection *c, uint64_t service, uint32_t command, const RegBufferRecord &record,
                   uint32_t stripes) {
    const std::vector<std::shared_ptr<grpc::Channel>> lines = c->stripeLines(stripes);
    pb::StripeRequest request;
    *request.mutable_block() = blockRequest(service, command, record);
    request.set_read(++c->lastRead);
    request.set_stripes(stripes);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    for (uint32_t s = 0; s < stripes; ++s) contexts.push_back(c->sessionContext(record.size));
    auto *into = static_cast<char *>(record.buffer);

    std::mutex failureMutex; // the first stripe that failed, whose Status the block answers
    std::optional<Status> failure;
    std::string why; // which stripe that was, and why
    std::vector<Status> closing(stripes, STATUS_REMOTE_BROKEN);
    auto cancelAll = [&] {
        for (const auto &context : contexts) context->TryCancel();
    };
    auto fail = [&](Status status, std::string reason) {
        {
            std::lock_guard lock(failureMutex);
            if (!failure) {
                failure = status;
                why = std::move(reason);
            }
        }
        cancelAll();
    };
    auto stripe = [&](uint32_t s) {
        StreamEnd end;
        uint64_t received = 0, expected = 0;
        const Status status = guarded(
            [&]() -> Status {
                pb::StripeRequest mine = request;
                mine.set_stripe(s);
                auto reader = chunkReader(READ_STRIPE, lines[s], *contexts[s], mine);
                for (uint64_t at = uint64_t(s) * CHUNK_BYTES; at < record.size; at += uint64_t(stripes) * CHUNK_BYTES)
                    expected += std::min<uint64_t>(CHUNK_BYTES, record.size - at);
                const Status answer = receiveChunks(
                    *reader, *contexts[s],
                    [&](uint64_t index, uint64_t) {
                        const uint64_t at = (s + index * stripes) * uint64_t(CHUNK_BYTES);
                        if (at >= record.size) return Landing{nullptr, 0, true};
                        return Landing{into + at, std::min<uint64_t>(CHUNK_BYTES, record.size - at), true};
                    },
                    received, end);
                if (!statusFailedForClient(answer) && received != expected) {
                    end.fault = "fewer bytes than its pieces";
                    return STATUS_REMOTE_BROKEN;
                }
                return answer;
            },
            STATUS_NO_MEMORY);
        closing[s] = status;
        // A FIFO that ran dry still gives every stripe whole; any other failure ends the others
        // too, and the first one is the block's answer.
        if (statusFailedForClient(status) && status != STATUS_FIFO_UNDERFLOW)
            fail(status, "stripe " + std::to_string(s) + " of " + std::to_string(stripes) + ": " +
                             (*end.fault      ? std::string(end.fault)
                              : !end.rpc.ok() ? "gRPC status " + std::to_string(int(end.rpc.error_code())) + " '" +
                                                    end.rpc.error_message() + "'"
                                              : std::string("the server's closing chunk")) +
                             ", " + std::to_string(received) + " of " + std::to_string(expected) + " bytes");
    };
    {
        std::vector<std::jthread> threads; // joined as this block ends, whatever ends it
        try {
            for (uint32_t s = 1; s < stripes; ++s) threads.emplace_back(stripe, s);
        } catch (...) {
            fail(STATUS_NO_MEMORY,
                 "no thread for a stripe"); // the stripes started give up: none waits for one never asked
            throw;
        }
        stripe(0);
    }
    if (failure) {
        c->closeStripeChannels();
        blockFailed(*c, record.size, *failure, why);
        return *failure;
    }
    for (uint32_t s = 0; s < stripes; ++s)
        if (closing[s] != closing[0]) {
            blockFailed(*c, record.size, STATUS_REMOTE_BROKEN,
                        "stripe " + std::to_string(s) + " closed with another Status than stripe 0's");
            return STATUS_REMOTE_BROKEN;
        }
    return closing[0];
}

Status writeBlock(ZamRemoteConnection *c, uint64_t service, uint32_t command, const RegBufferRecord &record) {
    auto context = c->sessionContext(record.size);
    pb::BlockReply reply;
    auto writer = c->currentStub()->WriteBlock(context.get(), &reply);
    pb::BlockChunk chunk;
    *chunk.mutable_header() = blockRequest(service, command, record);
    const auto *from = static_cast<const char *>(record.buffer);
    bool sending = true;
    for (uint32_t at = 0; sending && (at < record.size || at == 0);) {
        const uint32_t n = std::min(record.size - at, CHUNK_BYTES);
        chunk.set_data(from + at, n);
        sending = writer->Write(chunk);
        chunk.clear_header();
        at += n;
        if (record.size == 0) break;
    }
    if (sending) writer->WritesDone();
    const grpc::Status rpc = writer->Finish();
    return rpc.ok() ? reply.status() : statusOf(rpc);
}

Status ctrl(ZamRemoteConnection *c, uint64_t service, uint32_t command, void *parameters) {
    return answered([&]() -> Status {
        if (!parameters) return STATUS_MISSING_RECORD;
        for (const RemoteCommand &remote : REMOTE_COMMANDS) {
            if (remote.code != command) continue;
            switch (remote.carriage) {
            case Carriage::Value:
                return valueCommand(c, service, command, *static_cast<RegValueRecord *>(parameters));
            case Carriage::BlockRead:
            case Carriage::BlockWrite: {
                const auto &record = *static_cast<const RegBufferRecord *>(parameters);
                if (!record.buffer && record.size) return STATUS_MISSING_RECORD;
                if (remote.carriage == Carriage::BlockWrite) return writeBlock(c, service, command, record);
                // Only a FIFO's block (direct) comes in pieces; an indirect block is one piece.
                const uint32_t chunks = uint32_t((uint64_t(record.size) + CHUNK_BYTES - 1) / CHUNK_BYTES);
                const uint32_t stripes = std::min(c->connections, chunks);
                if (command == REG_CMD_READ_DIRECT_BLOCK && record.size >= ZAM_REMOTE_STRIPE_FROM_BYTES && stripes > 1)
                    return readStriped(c, service, command, record, stripes);
                return readBlock(c, service, command, record);
            }
            }
        }
        return STATUS_UNSUPPORTED;
    });
}

Status ping(ZamRemoteConnection *c) {
    return answered([&]() -> Status {
        pb::PingReply reply;
        const grpc::Status rpc = c->currentStub()->Ping(c->context().get(), {}, &reply);
        return rpc.ok() ? STATUS_SUCCESS : statusOf(rpc);
    });
}

constexpr ZamRemoteApi API = {
    ZAM_REMOTE_API_VERSION, connect, disconnect, listBoards, open, close, serviceList, capture, release, ctrl, ping,
};

} // namespace

extern "C" ZAM_EXPORT const ZamRemoteApi *zam_remote_api(void) { return &API; }
