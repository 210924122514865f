// The BoardServer service over the server's own board shell: every board call goes
// through libzam.so's C interface, as any client's would.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "block_pieces.h"
#include "client_limits.h"
#include "handle_registry.h"
#include "proto/board_server.grpc.pb.h"
#include "server_config.h"
#include "striped_read.h"

namespace zamd {

namespace pb = zam::remote::v1;

// Who is calling: the subject of the client's certificate, what it may do, the session its
// call names (0: none), and its place among the client's calls in flight.
struct Caller {
    std::string subject;
    Access access;
    uint64_t session = 0;
    ClientLimits::Call call;
};

class SessionStream;
class BlockWriteReactor;

// Session is a callback reactor: it lasts as its client does, and would hold a thread per
// client. ReadBlock and ReadStripe are too, writing each chunk's bytes straight from the
// board's block without a message to copy them into, and so is WriteBlock, which waits on its
// client as long as the client takes. The rest are plain synchronous handlers.
class BoardService final
    : public pb::BoardServer::WithCallbackMethod_WriteBlock<
          pb::BoardServer::WithRawCallbackMethod_ReadStripe<pb::BoardServer::WithRawCallbackMethod_ReadBlock<
              pb::BoardServer::WithCallbackMethod_Session<pb::BoardServer::Service>>>> {
public:
    // `log` gets one line per new connection, per refused request and per session whose
    // end released handles.
    BoardService(const ServerConfig &config, std::FILE *log);
    ~BoardService() override;

    // The shutdown's first step: every session stream ends (and new ones are refused), and
    // their handles stay for releaseAll(), so that calls in flight may still finish.
    void endSessions();
    // Releases every handle clients still hold, services first, and logs how many there
    // were; the shell itself is the caller's to clean up.
    void releaseAll();

    size_t liveHandles() const { return handles_.size(); }
    size_t readsInFlight() const { return reads_.size(); }
    const ClientLimits &limits() const { return limits_; }

    // The largest piece of a block either side holds at once.
    static constexpr uint32_t CHUNK_BYTES = PIECE_BYTES;

    using Context = grpc::ServerContext;
    grpc::Status ListBoards(Context *, const pb::ListBoardsRequest *, pb::ListBoardsReply *) override;
    grpc::Status OpenBoard(Context *, const pb::OpenBoardRequest *, pb::HandleReply *) override;
    grpc::Status CloseBoard(Context *, const pb::HandleRequest *, pb::StatusReply *) override;
    grpc::Status ListServices(Context *, const pb::HandleRequest *, pb::ListServicesReply *) override;
    grpc::Status Capture(Context *, const pb::CaptureRequest *, pb::HandleReply *) override;
    grpc::Status Release(Context *, const pb::HandleRequest *, pb::StatusReply *) override;
    grpc::Status Command(Context *, const pb::CommandRequest *, pb::CommandReply *) override;
    grpc::ServerWriteReactor<grpc::ByteBuffer> *ReadBlock(grpc::CallbackServerContext *,
                                                          const grpc::ByteBuffer *request) override;
    grpc::ServerWriteReactor<grpc::ByteBuffer> *ReadStripe(grpc::CallbackServerContext *,
                                                           const grpc::ByteBuffer *request) override;
    grpc::ServerReadReactor<pb::BlockChunk> *WriteBlock(grpc::CallbackServerContext *, pb::BlockReply *) override;
    grpc::Status Ping(Context *, const pb::PingRequest *, pb::PingReply *) override;
    grpc::ServerBidiReactor<pb::SessionRequest, pb::SessionReply> *Session(grpc::CallbackServerContext *) override;

private:
    friend class SessionStream;
    friend class BlockWriteReactor;

    // Finds the caller among the admitted clients; refuses (and logs) anyone else, and a
    // client with as many calls in flight as it may have (RESOURCE_EXHAUSTED).
    grpc::Status admit(grpc::ServerContextBase *context, const char *what, Caller &caller);
    void logLine(const std::string &line);
    // One line for a command the board refused in the caller's access mode: who, what, where.
    void logDenied(const Caller &caller, const std::string &peer, const char *what, uint32_t command, uint32_t tetrad,
                   uint32_t reg);

    // A session stream's start and end: false when the server is stopping.
    bool track(const std::shared_ptr<SessionStream> &stream);
    void untrack(const SessionStream *stream);
    // The bytes a transfer of `caller`'s holds, or empty (and a line) when over a budget.
    ClientLimits::Bytes charge(const Caller &caller, const std::string &peer, const char *what, uint64_t bytes);
    // A line for a call turned away at a limit, at most one a second.
    void logBusy(const Caller &caller, const std::string &peer, const char *what, const std::string &why);
    std::string bytesBudgets() const;
    // Whether the caller may hold one more handle; a line when not.
    bool roomForHandle(const Caller &caller, const std::string &peer, const char *what);
    // Releases what the session still holds, unless the server is stopping (then releaseAll
    // does), with one line when there was anything.
    void sessionEnded(const SessionStream &stream, const char *reason);

    ServerConfig config_;
    std::FILE *log_;
    ClientLimits limits_;
    HandleRegistry handles_;
    StripedReads reads_;
    std::mutex logMutex_; // and the two below
    std::set<std::string> peersSeen_;
    std::chrono::steady_clock::time_point lastBusyLine_{};
    uint64_t busyUnlogged_ = 0;

    std::mutex sessionsMutex_; // the streams below and stopping_
    std::unordered_map<const SessionStream *, std::weak_ptr<SessionStream>> sessions_;
    bool stopping_ = false;
};

} // namespace zamd
