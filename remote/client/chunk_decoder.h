// The client's decoder of a block read's chunks: one BlockChunk as protobuf encodes it, its
// data written straight into the caller's buffer (a message to parse into first would cost a
// copy and an allocation of each chunk). Whatever a server sends, it writes only within the
// room it is given.
#pragma once

#include <cstdint>

#include <grpcpp/support/byte_buffer.h>

namespace zam_remote {

// What a block read's chunk says besides its data.
struct ChunkSummary {
    uint32_t bytes = 0;
    bool last = false;
    uint32_t status = 0;
};

// Decodes `message` into `chunk`, its data to `into`; false when it is no BlockChunk or brings
// more than `room` bytes.
bool takeChunk(grpc::ByteBuffer &message, char *into, uint64_t room, ChunkSummary &chunk);

} // namespace zam_remote
