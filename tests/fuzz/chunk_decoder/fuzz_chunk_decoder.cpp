// The remote client's decoder of block chunks, fed what a server might send: any bytes, in
// slices cut where the input says, with a room the input names. It writes only within the room
// and within the message's own bytes, and reads what protobuf reads: with room for the whole
// message, a chunk protobuf parses it takes with the same data, last flag and Status.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "chunk_decoder.h"
#include "fuzz_input.h"
#include "proto/board_server.pb.h"

namespace {

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "chunk decoder: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t cuts = in.below(4);
    const uint64_t room = in.below(2) ? in.below(4096) : uint64_t(in.word()) << in.below(2);
    std::string message(size - std::min<size_t>(size, 6), '\0');
    in.bytes(message.data(), message.size());

    // The message in 1 + cuts slices, as gRPC may hand it over.
    std::vector<grpc::Slice> slices;
    size_t at = 0;
    for (uint32_t i = 0; i < cuts && at < message.size(); ++i) {
        const size_t n = (message.size() - at) / 2;
        slices.emplace_back(message.data() + at, n);
        at += n;
    }
    slices.emplace_back(message.data() + at, message.size() - at);
    grpc::ByteBuffer buffer(slices.data(), slices.size());

    // Only as large as anything could write: the room, and no more than the message holds.
    const size_t writable = size_t(std::min<uint64_t>(room, message.size()));
    std::vector<char> into(writable ? writable : 1);
    zam_remote::ChunkSummary chunk;
    const bool taken = zam_remote::takeChunk(buffer, into.data(), room, chunk);
    if (taken && chunk.bytes > room) broken("more bytes than the room");

    // With room for the whole message no data field can be too long, not even one given
    // earlier and replaced (which the decoder refuses when it does not fit).
    zam::remote::v1::BlockChunk parsed;
    if (room >= message.size() && parsed.ParseFromString(message)) {
        if (!taken) broken("a chunk protobuf parses was refused");
        if (chunk.bytes != parsed.data().size() || std::memcmp(into.data(), parsed.data().data(), chunk.bytes) != 0)
            broken("the data differs from protobuf's");
        if (chunk.last != parsed.last() || chunk.status != parsed.status()) broken("the closing fields differ");
    }
    return 0;
}
