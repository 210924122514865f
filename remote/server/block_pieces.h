// A block read's pieces as they travel: memory for one piece of the board's buffer, handed
// to gRPC inside a chunk's slice and given back when it has been sent, and the chunks that
// carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "page_buffer.h"
#include "reactor_handover.h"
#include "zam.h"

namespace zamd {

// The largest piece of a block either side holds at once.
inline constexpr uint32_t PIECE_BYTES = 1u << 20;

// Pieces handed back by gRPC once it has sent their bytes and kept for the next chunk: fresh
// pages for every MiB cost more in page faults than the copy they carry. It keeps as many as
// a striped read over every connection has in flight, and frees the rest. Pieces are pages
// of their own (not the allocator's), so that those freed go back to the system at once: a
// flood's worth of pieces left in malloc's arenas stays resident long after it.
class PiecePool {
public:
    static constexpr size_t KEPT = 32;
    // Room for every piece it keeps, so that giving one back (gRPC's callback) never allocates.
    PiecePool() { free_.reserve(KEPT); }

    char *take();
    void give(char *piece);
    // gRPC's end of a chunk's slice.
    static void giveBack(void *piece) { instance().give(static_cast<char *>(piece)); }
    // Never destroyed: gRPC's threads may hand a piece back while the process exits.
    static PiecePool &instance();

private:
    std::mutex mutex_;
    std::vector<kernel::PageBuffer> free_;
    std::unordered_map<char *, kernel::PageBuffer> out_; // taken, by address
};

// A chunk that carries `n` bytes of `piece`, encoded as BlockChunk encodes its data field;
// the chunk's slice owns the piece from here on.
grpc::ByteBuffer dataChunk(char *piece, uint32_t n);

// A read's closing chunk with its Status; false only when it cannot be serialised at all.
bool closingChunk(Status status, grpc::ByteBuffer &out);

// Ends a block read's stream with its closing chunk, carrying `status`, written from `out`
// (a chunk that cannot be serialised at all ends it with INTERNAL instead). The chunk is
// made before the reactor is handed to gRPC, which then reads it on its own thread.
template <typename Reactor>
void finishWithClosingChunk(Reactor &reactor, Status status, grpc::ByteBuffer &out) {
    const bool serialised = closingChunk(status, out);
    zam_remote::handToGrpc(&reactor);
    if (serialised)
        reactor.StartWriteAndFinish(&out, {}, grpc::Status::OK);
    else
        reactor.Finish({grpc::StatusCode::INTERNAL, "the closing chunk cannot be serialised"});
}

} // namespace zamd
