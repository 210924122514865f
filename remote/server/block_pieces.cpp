/*
 * Encodes a block read's data chunks by hand around pooled memory, so the piece's bytes are not
 * copied again; the small closing chunk goes through protobuf's own serialisation.
 */
#include "block_pieces.h"

#include "proto/board_server.grpc.pb.h"
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace zamd {

namespace pb = zam::remote::v1;

// The bytes are stale or uninitialised: the caller must fill all it sends.
char *PiecePool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            char *piece = free_.back().release();
            free_.pop_back();
            return piece;
        }
    }
    return new char[PIECE_BYTES];
}

void PiecePool::give(char *piece) {
    // Declared before the lock, so a surplus piece is freed after the mutex is released.
    std::unique_ptr<char[]> owned(piece);
    std::lock_guard lock(mutex_);
    if (free_.size() < KEPT) free_.push_back(std::move(owned));
}

PiecePool &PiecePool::instance() {
    static PiecePool *pool = new PiecePool;
    return *pool;
}

grpc::ByteBuffer dataChunk(char *piece, uint32_t n) {
    using google::protobuf::internal::WireFormatLite;
    using Coded = google::protobuf::io::CodedOutputStream;
    // Tag and length are varints of at most 5 bytes each; a length of 1048576 takes three, 80 80
    // 40.
    uint8_t prefix[16];
    uint8_t *end = Coded::WriteTagToArray(
        WireFormatLite::MakeTag(pb::BlockChunk::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), prefix);
    end = Coded::WriteVarint32ToArray(n, end);
    // The prefix is copied, as it lives on this stack; the piece is only referenced.
    grpc::Slice slices[] = {grpc::Slice(prefix, size_t(end - prefix)),
                            grpc::Slice(piece, n, PiecePool::giveBack, piece)};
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
