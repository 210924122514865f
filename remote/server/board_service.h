// The BoardServer service over the server's own board shell: every board call goes
// through libzam.so's C interface, as any client's would.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "handle_registry.h"
#include "proto/board_server.grpc.pb.h"
#include "server_config.h"

namespace zamd {

namespace pb = zam::remote::v1;

// Who is calling: the subject of the client's certificate and what it may do.
struct Caller {
    std::string subject;
    Access access;
};

// ReadBlock is served by a reactor that writes each chunk's bytes straight from the board's
// piece, without a message to copy them into; the rest are plain synchronous handlers.
class BoardService final : public pb::BoardServer::WithRawCallbackMethod_ReadBlock<pb::BoardServer::Service> {
public:
    // `log` gets one line per new connection and per refused request.
    BoardService(const ServerConfig &config, std::FILE *log);

    // Releases every handle clients still hold; the shell itself is the caller's to clean up.
    void releaseAll();

    size_t liveHandles() const { return handles_.size(); }

    // The largest piece of a block either side holds at once.
    static constexpr uint32_t CHUNK_BYTES = 1u << 20;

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
    grpc::Status WriteBlock(Context *, grpc::ServerReader<pb::BlockChunk> *, pb::BlockReply *) override;
    grpc::Status Ping(Context *, const pb::PingRequest *, pb::PingReply *) override;

private:
    // Finds the caller among the admitted clients; refuses (and logs) anyone else.
    grpc::Status admit(grpc::ServerContextBase *context, const char *what, Caller &caller);
    void logLine(const std::string &line);

    ServerConfig config_;
    std::FILE *log_;
    HandleRegistry handles_;
    std::mutex logMutex_;
    std::set<std::string> peersSeen_;
};

} // namespace zamd
