#include "block_pieces.h"

#include <new>

#include "proto/board_server.grpc.pb.h"
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace zamd {

namespace pb = zam::remote::v1;

char *PiecePool::take() {
    std::lock_guard lock(mutex_);
    kernel::PageBuffer piece;
    if (!free_.empty()) {
        piece = std::move(free_.back());
        free_.pop_back();
    } else {
        piece = kernel::PageBuffer::allocate(PIECE_BYTES);
        if (!piece) throw std::bad_alloc();
    }
    char *bytes = static_cast<char *>(piece.data());
    out_.emplace(bytes, std::move(piece)); // when this throws, the pages go with `piece`
    return bytes;
}

void PiecePool::give(char *piece) {
    if (!piece) return;
    std::lock_guard lock(mutex_);
    auto it = out_.find(piece);
    if (it == out_.end()) return;
    kernel::PageBuffer pages = std::move(it->second);
    out_.erase(it);
    // Kept: its pages stay committed for the next piece. Otherwise unmapped as this returns.
    if (free_.size() < KEPT) free_.push_back(std::move(pages));
}

PiecePool &PiecePool::instance() {
    static PiecePool *pool = new PiecePool;
    return *pool;
}

grpc::ByteBuffer dataChunk(char *piece, uint32_t n) {
    using google::protobuf::internal::WireFormatLite;
    using Coded = google::protobuf::io::CodedOutputStream;
    uint8_t prefix[16];
    uint8_t *end = Coded::WriteTagToArray(
        WireFormatLite::MakeTag(pb::BlockChunk::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), prefix);
    end = Coded::WriteVarint32ToArray(n, end);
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
