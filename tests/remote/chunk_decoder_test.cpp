// The client's decoder of block chunks, on the bytes a server may send: it writes only within
// the room it is given, and reads a chunk as protobuf would.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chunk_decoder.h"

namespace {

using zam_remote::ChunkSummary;
using zam_remote::takeChunk;

grpc::ByteBuffer bufferOf(const std::string &bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

// BlockChunk's fields: 2 data (bytes), 3 last (bool), 4 status (uint32).
const std::string DATA_TAG = "\x12", LAST_TAG = "\x18", STATUS_TAG = "\x20";

TEST(ChunkDecoderTest, DecodesAsProtobufAndWritesOnlyWithinItsRoom) {
    struct Case {
        const char *what;
        std::string bytes;
        uint64_t room;
        bool accepted;
        ChunkSummary expected;
        std::string data;
    };
    const Case cases[] = {
        {"data", DATA_TAG + "\003abc", 8, true, {3, false, 0}, "abc"},
        {"data filling the room exactly", DATA_TAG + "\003abc", 3, true, {3, false, 0}, "abc"},
        {"data beyond the room", DATA_TAG + "\003abc", 2, false, {}, ""},
        {"the closing chunk",
         LAST_TAG + "\x01" + STATUS_TAG + "\x84\x80\x80\x80\x0C",
         0,
         true,
         {0, true, 0xC0000004},
         ""},
        {"data given twice: the last counts", DATA_TAG + "\002ab" + DATA_TAG + "\001z", 8, true, {1, false, 0}, "z"},
        {"an unknown field", std::string("\052\002xy", 4) + DATA_TAG + "\001q", 8, true, {1, false, 0}, "q"},
        {"data cut short", DATA_TAG + "\005ab", 8, false, {}, ""},
        // A length past INT_MAX with room for it: a negative size to the stream's raw read.
        {"a length past INT_MAX", DATA_TAG + "\x80\x80\x80\x80\010abc", uint64_t(4) << 30, false, {}, ""},
        {"a length of 4 GiB - 1", DATA_TAG + "\xFF\xFF\xFF\xFF\017abc", uint64_t(4) << 30, false, {}, ""},
        {"a field number 0", std::string("\x00\x01", 2), 8, false, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> into(16, '#');
        grpc::ByteBuffer message = bufferOf(c.bytes);
        ChunkSummary chunk;
        ASSERT_EQ(takeChunk(message, into.data(), c.room, chunk), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(chunk.bytes, c.expected.bytes);
            EXPECT_EQ(chunk.last, c.expected.last);
            EXPECT_EQ(chunk.status, c.expected.status);
            EXPECT_EQ(std::string(into.data(), chunk.bytes), c.data);
        }
        // Nothing beyond the room, nor beyond what the message itself holds.
        const size_t untouched = std::min<uint64_t>(c.room, c.bytes.size());
        for (size_t i = untouched; i < into.size(); ++i) ASSERT_EQ(into[i], '#') << "a byte written at " << i;
    }
}

} // namespace
