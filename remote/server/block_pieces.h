// A block read's bytes as they travel: read from the board in one command, so that the block
// is one contiguous part of the FIFO's stream whoever else reads the FIFO, locally or remotely;
// then sent in pieces, each handed to gRPC inside a chunk's slice and given back to the system
// as soon as it has been sent. Its caller charges the block's bytes to its client before the
// board is asked (ClientLimits), and keeps the charge until its call is done.
#pragma once

#include <cstdint>
#include <memory>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "page_buffer.h"
#include "reactor_handover.h"
#include "zam.h"

namespace zamd {

// The largest piece of a block either side holds at once.
inline constexpr uint32_t PIECE_BYTES = 1u << 20;

class BlockBytes : public std::enable_shared_from_this<BlockBytes> {
public:
    // The block `command` reads from `tetrad`'s `reg`, of `size` bytes, in one board command.
    static std::shared_ptr<BlockBytes> read(ZAM_Handle service, uint32_t command, uint32_t tetrad, uint32_t reg,
                                            uint32_t size);
    ~BlockBytes() = default;
    BlockBytes(const BlockBytes &) = delete;
    BlockBytes &operator=(const BlockBytes &) = delete;

    Status status() const { return status_; }
    // The pieces to send: none when the read failed; a FIFO that ran dry gives them all,
    // with zeros for the rest, as one local read does.
    uint64_t pieces() const { return pieces_; }
    // A chunk that carries piece `index`, encoded as BlockChunk encodes its data field; the
    // chunk's slice holds the piece until gRPC has sent it.
    grpc::ByteBuffer chunk(uint64_t index);

private:
    explicit BlockBytes(uint32_t size) : size_(size) {}
    static void pieceSent(void *hold);
    uint32_t pieceSize(uint64_t index) const;

    const uint32_t size_;
    kernel::PageBuffer buffer_;
    Status status_ = STATUS_SUCCESS;
    uint64_t pieces_ = 0;
};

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
