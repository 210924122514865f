/*
 * Walks one serialized BlockChunk tag by tag, copying its data straight to the caller's memory and
 * noting length, last flag and status in the summary, by which receiveChunks advances and ends a
 * read.
 */
#include "chunk_decoder.h"

#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "proto/board_server.pb.h"

namespace zam_remote {

namespace pb = zam::remote::v1;

// On false, `into` and `chunk` may already be partly written.
bool takeChunk(grpc::ByteBuffer &message, char *into, uint64_t room, ChunkSummary &chunk) {
    using google::protobuf::internal::WireFormatLite;
    grpc::ProtoBufferReader stream(&message);
    if (!stream.status().ok()) return false;
    google::protobuf::io::CodedInputStream in(&stream);
    // receiveChunks reuses one summary for a whole stream, and protobuf omits zero fields: without
    // this reset an earlier chunk's values would carry over.
    chunk = {};
    while (const uint32_t tag = in.ReadTag()) {
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        const WireFormatLite::WireType type = WireFormatLite::GetTagWireType(tag);
        uint32_t length = 0, value = 0;
        if (field == pb::BlockChunk::kDataFieldNumber && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            // A field given twice counts once, the last time, as in a parsed message. ReadRaw
            // takes an int: a length past INT_MAX would be a negative size to it.
            if (!in.ReadVarint32(&length) || length > room || length > uint32_t(INT_MAX) ||
                !in.ReadRaw(into, int(length)))
                return false;
            chunk.bytes = length;
        } else if (field == pb::BlockChunk::kLastFieldNumber && type == WireFormatLite::WIRETYPE_VARINT) {
            // ReadVarint32 would drop the upper bits, so a flag of 1 << 32 would read as false.
            uint64_t flag = 0;
            if (!in.ReadVarint64(&flag)) return false;
            chunk.last = flag != 0;
        } else if (field == pb::BlockChunk::kStatusFieldNumber && type == WireFormatLite::WIRETYPE_VARINT) {
            if (!in.ReadVarint32(&value)) return false;
            chunk.status = value;
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return false;
        }
    }
    // ReadTag returns 0 at the end and at a malformed tag alike; only the former passes here.
    return in.ConsumedEntireMessage();
}

} // namespace zam_remote
