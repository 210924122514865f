/*
 * Reads a block into one page buffer and wraps stretches of it as ready-encoded protobuf messages,
 * so the data reaches gRPC without being copied. read() must come first, as it sets how many
 * pieces chunk() may be asked for. Each chunk shares ownership of the block, and pieceSent() drops
 * that share and the piece's pages when gRPC frees the slice.
 */
#include "block_pieces.h"

#include "proto/board_server.grpc.pb.h"
#include "reg_commands.h"
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace zamd {

namespace pb = zam::remote::v1;

namespace {

// What a piece's slice holds until gRPC lets go of it.
struct PieceHold {
    std::shared_ptr<BlockBytes> block;
    uint64_t index;
};

} // namespace

std::shared_ptr<BlockBytes> BlockBytes::read(ZAM_Handle service, uint32_t command, uint32_t tetrad, uint32_t reg,
                                             uint32_t size) {
    std::shared_ptr<BlockBytes> block(new BlockBytes(size));
    // A block of no bytes still asks the board, with no buffer, as ZAM_ctrl would be asked.
    if (size) block->buffer_ = kernel::PageBuffer::allocate(size);
    if (size && !block->buffer_) {
        block->status_ = STATUS_NO_MEMORY;
        return block;
    }
    RegBufferRecord record{tetrad, reg, 0, block->buffer_.data(), size};
    block->status_ = ZAM_ctrl(service, 0, command, &record);
    // Rounds up in 64 bits, since a size near 4 GiB would wrap in 32: 2.5 MiB gives 3 pieces, 0
    // bytes give none.
    if (!statusFailedForClient(block->status_) || block->status_ == STATUS_FIFO_UNDERFLOW)
        block->pieces_ = (uint64_t(size) + PIECE_BYTES - 1) / PIECE_BYTES;
    return block;
}

uint32_t BlockBytes::pieceSize(uint64_t index) const {
    // The index must be below pieces(), or the subtraction wraps; of 2.5 MiB, piece 2 gets the
    // last 512 KiB.
    return uint32_t(std::min<uint64_t>(PIECE_BYTES, size_ - index * PIECE_BYTES));
}

void BlockBytes::pieceSent(void *hold) {
    // Frees the hold on return, after the discard; this may be the block's last owner.
    std::unique_ptr<PieceHold> piece(static_cast<PieceHold *>(hold));
    BlockBytes &block = *piece->block;
    const uint32_t n = block.pieceSize(piece->index);
    block.buffer_.discard(piece->index * PIECE_BYTES, n);
}

grpc::ByteBuffer BlockBytes::chunk(uint64_t index) {
    using google::protobuf::internal::WireFormatLite;
    using Coded = google::protobuf::io::CodedOutputStream;
    const uint32_t n = pieceSize(index);
    uint8_t prefix[16];
    uint8_t *end = Coded::WriteTagToArray(
        WireFormatLite::MakeTag(pb::BlockChunk::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), prefix);
    end = Coded::WriteVarint32ToArray(n, end);
    char *bytes = static_cast<char *>(buffer_.data()) + index * PIECE_BYTES;
    auto hold = std::make_unique<PieceHold>(PieceHold{shared_from_this(), index});
    // The prefix is copied into its slice, being on the stack; the piece is only pointed to.
    grpc::Slice slices[] = {grpc::Slice(prefix, size_t(end - prefix)), grpc::Slice(bytes, n, pieceSent, hold.get())};
    hold.release(); // the slice's now
    return grpc::ByteBuffer(slices, 2);
}

bool closingChunk(Status status, grpc::ByteBuffer &out) {
    pb::BlockChunk last;
    last.set_last(true);
    last.set_status(status);
    bool own = false;
    return grpc::SerializationTraits<pb::BlockChunk>::Serialize(last, &out, &own).ok();
}

} // namespace zamd
