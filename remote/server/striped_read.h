// Block reads striped over several connections (rpc ReadStripe): the board's block is read
// once, in one command, when every stripe's call has come, and each piece goes out on the
// call of the stripe it belongs to, so that the client decrypts the stripes on as many
// threads as it has connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <grpcpp/grpcpp.h>

#include "block_pieces.h"
#include "proto/board_server.grpc.pb.h"
#include "proto/session_metadata.h"
#include "zam.h"

namespace zamd {

namespace pb = zam::remote::v1;

// The most stripes one read may have: as many connections as a client may open.
inline constexpr uint32_t MAX_STRIPES = zam_remote::STRIPES_MAX;

class StripedRead;

// One read's name: its client (certificate subject), that client's session and its token.
struct ReadKey {
    std::string owner;
    uint64_t session = 0;
    uint64_t read = 0;
    bool operator<(const ReadKey &other) const {
        return std::tie(owner, session, read) < std::tie(other.owner, other.session, other.read);
    }
};

// The reads in flight. A read stays here until every one of its stripes has come and gone,
// or, when some never came, until its deadline has passed: a stripe that comes late finds it
// ended, instead of starting a second read of the board.
class StripedReads {
public:
    // Every read's block is held against `budget`.
    explicit StripedReads(std::shared_ptr<BlockBudget> budget) : budget_(std::move(budget)) {}

    // The read `key` names, made for `service` and `block` when there is none (and nothing
    // is made when the one there is was made for another block or stripe count: null).
    std::shared_ptr<StripedRead> join(const ReadKey &key, ZAM_Handle service, const pb::BlockRequest &block,
                                      uint32_t stripes, std::chrono::system_clock::time_point deadline);
    // A stripe's call is done; the read goes once all of them are.
    void leave(const ReadKey &key, const std::shared_ptr<StripedRead> &read);

    size_t size() const;

private:
    const std::shared_ptr<BlockBudget> budget_;
    mutable std::mutex mutex_;
    std::map<ReadKey, std::shared_ptr<StripedRead>> reads_;
};

// The reactor of one stripe's call of `read` (refused calls get none of these): it serves
// its pieces of the read, then the read's closing chunk, or an error when the read failed.
grpc::ServerWriteReactor<grpc::ByteBuffer> *serveStripe(StripedReads &reads, ReadKey key,
                                                        std::shared_ptr<StripedRead> read, uint32_t stripe);

} // namespace zamd
