// Block reads striped over several connections (rpc ReadStripe): the board's block is read
// once, in one command, when every stripe's call has come, and each piece goes out on the
// call of the stripe it belongs to, so that the client decrypts the stripes on as many
// threads as it has connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <grpcpp/grpcpp.h>

#include "block_pieces.h"
#include "client_limits.h"
#include "proto/board_server.grpc.pb.h"
#include "proto/session_metadata.h"
#include "zam.h"

namespace zamd {

namespace pb = zam::remote::v1;

// The most stripes one read may have: as many connections as a client may open.
inline constexpr uint32_t MAX_STRIPES = zam_remote::STRIPES_MAX;
// How long a read waits for all its stripes' calls after the first: a client opens them at
// once, so one that has not come by then never will, and the read fails instead of holding
// its stripes' calls and its charge until their deadline.
inline constexpr auto STRIPES_ARRIVE_WITHIN = std::chrono::seconds(5);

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
// or, when it failed, until the stripes that came are gone: a stripe that comes meanwhile
// finds it ended, instead of starting a second read of the board. A thread of its own fails
// the reads whose stripes have not all come within STRIPES_ARRIVE_WITHIN.
class StripedReads {
public:
    // Every read's block is charged to its client in `limits`, from its first stripe's call
    // until the read is gone.
    explicit StripedReads(ClientLimits &limits);
    ~StripedReads();
    StripedReads(const StripedReads &) = delete;
    StripedReads &operator=(const StripedReads &) = delete;

    // The read `key` names, made for `service` and `block` when there is none (and nothing
    // is made when the one there is was made for another block or stripe count: null; nor
    // when its block is over its client's budget or all clients': null, `busy` set).
    std::shared_ptr<StripedRead> join(const ReadKey &key, ZAM_Handle service, const pb::BlockRequest &block,
                                      uint32_t stripes, bool &busy);
    // A stripe's call is done; the read goes once all of them are.
    void leave(const ReadKey &key, const std::shared_ptr<StripedRead> &read);

    size_t size() const;

private:
    // The thread that fails reads whose stripes are late.
    void watch();

    ClientLimits &limits_;
    mutable std::mutex mutex_; // reads_ and stopping_
    std::condition_variable wake_;
    std::map<ReadKey, std::shared_ptr<StripedRead>> reads_;
    bool stopping_ = false;
    std::thread watcher_; // last: it starts once the rest is made
};

// The reactor of one stripe's call of `read` (refused calls get none of these): it serves
// its pieces of the read, then the read's closing chunk, or an error when the read failed.
// `call` is the client's call it holds until it is done.
grpc::ServerWriteReactor<grpc::ByteBuffer> *serveStripe(StripedReads &reads, ReadKey key,
                                                        std::shared_ptr<StripedRead> read, uint32_t stripe,
                                                        ClientLimits::Call call);

} // namespace zamd
