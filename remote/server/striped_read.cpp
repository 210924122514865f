// The lock of a striped read (StripedRead::mutex_) guards every stripe's state: its reactor
// (null before its call came and after its OnDone), its queue of pieces read ahead, whether
// it has an operation of gRPC's outstanding (busy) and whether it has been finished; and the
// read's own: the next piece to read, whether a thread is reading the board (pumping), the
// board's Status, and whether the read failed.
// - Whoever changes anything (a stripe's call arriving, a write done, a cancel) calls serve()
//   after it, which starts the next operation of every stripe that is neither busy nor
//   finished, and reads the board ahead while the next piece's stripe has room. The
//   operations are decided under the lock and started outside it; a stripe is marked busy (or
//   finished) before, so no two threads start one on the same reactor.
// - One thread at a time reads the board (pumping, outside the lock); the others go on
//   starting writes. It reads a piece only for a stripe whose call has come (its arrival
//   serves the read again). The pumper looks for room again under the lock before it stops, and
//   every piece taken from a queue is followed by a serve(), so room is never left unused.
// - A stripe whose connection fails or is cancelled fails the whole read: every queued piece
//   goes back, and every stripe finishes with an error as soon as it is not busy. A reactor
//   is never called after it was finished: its OnDone takes it out under the lock, and an
//   operation being started holds it until the start has returned.
// - StripedReads' lock is taken before a read's, never the other way round; a read's fail()
//   and serve() are called with neither held (a reactor's Finish may run its OnDone at once,
//   which takes StripedReads' lock).
#include "striped_read.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "block_pieces.h"
#include "reactor_handover.h"
#include "reg_commands.h"

namespace zamd {

namespace {

constexpr const char *STRIPE_LOST = "another stripe of this read failed or went away";

struct Piece {
    char *bytes = nullptr;
    uint32_t size = 0;
};

class StripeReactor;

} // namespace

class StripedRead {
public:
    // `held` is what it may hold at its most, charged to its client until it is gone.
    StripedRead(ZAM_Handle service, const pb::BlockRequest &block, uint32_t stripes, ClientLimits::Bytes held)
        : service_(service), block_(block), stripes_(stripes),
          arriveBy_(std::chrono::steady_clock::now() + STRIPES_ARRIVE_WITHIN),
          pieces_((uint64_t(block.size()) + PIECE_BYTES - 1) / PIECE_BYTES), held_(std::move(held)), lanes_(stripes) {}
    ~StripedRead() {
        for (Lane &lane : lanes_)
            for (const Piece &piece : lane.queue) PiecePool::instance().give(piece.bytes);
    }
    StripedRead(const StripedRead &) = delete;
    StripedRead &operator=(const StripedRead &) = delete;

    bool madeFor(const pb::BlockRequest &block, uint32_t stripes) const {
        return stripes == stripes_ && block.service() == block_.service() && block.command() == block_.command() &&
               block.tetrad() == block_.tetrad() && block.reg() == block_.reg() && block.size() == block_.size();
    }

    // False when the stripe has had its call already, or the read has failed.
    bool attach(uint32_t stripe, const std::shared_ptr<StripeReactor> &reactor) {
        std::lock_guard lock(mutex_);
        Lane &lane = lanes_.at(stripe);
        if (lane.came || failed_) return false;
        lane.came = true;
        lane.reactor = reactor;
        return true;
    }
    // The stripe's OnDone: true once the read may go (see over).
    bool detach(uint32_t stripe) {
        std::lock_guard lock(mutex_);
        lanes_.at(stripe).reactor.reset();
        ++gone_;
        return overLocked();
    }
    // Whether the read may go from the registry: all its stripes are gone, or it failed and
    // those that came are gone (the others will not be served).
    bool over() const {
        std::lock_guard lock(mutex_);
        return overLocked();
    }
    // When its late stripes fail it: time_point::max() once every stripe has come, or it failed.
    std::chrono::steady_clock::time_point lateAfter() const {
        std::lock_guard lock(mutex_);
        const bool allCame = std::all_of(lanes_.begin(), lanes_.end(), [](const Lane &lane) { return lane.came; });
        return allCame || failed_ ? std::chrono::steady_clock::time_point::max() : arriveBy_;
    }

    // A stripe's write has come back; `ok` false: its connection is gone.
    void written(uint32_t stripe, bool ok) {
        {
            std::lock_guard lock(mutex_);
            lanes_.at(stripe).busy = false;
            if (!ok) failLocked();
        }
        serve();
    }
    void fail() {
        {
            std::lock_guard lock(mutex_);
            failLocked();
        }
        serve();
    }

    void serve();

private:
    struct Lane {
        std::shared_ptr<StripeReactor> reactor;
        std::deque<Piece> queue;
        bool came = false;
        bool busy = false;
        bool finished = false;
    };
    enum class Act { Write, Close, Fail };
    struct Action {
        std::shared_ptr<StripeReactor> reactor; // kept until its operation has started
        Act act;
        Piece piece;
    };

    bool boardDone() const { return next_ == pieces_ || boardFailed_; }
    bool overLocked() const {
        if (gone_ == stripes_) return true;
        return failed_ &&
               std::none_of(lanes_.begin(), lanes_.end(), [](const Lane &lane) { return bool(lane.reactor); });
    }
    void failLocked() {
        failed_ = true;
        for (Lane &lane : lanes_) {
            for (const Piece &piece : lane.queue) PiecePool::instance().give(piece.bytes);
            lane.queue.clear();
        }
    }
    // The next operation of every stripe free to start one.
    void decide(std::vector<Action> &actions) {
        for (Lane &lane : lanes_) {
            if (!lane.reactor || lane.busy || lane.finished) continue;
            if (failed_) {
                lane.finished = true;
                actions.push_back({lane.reactor, Act::Fail, {}});
            } else if (!lane.queue.empty() && !boardFailed_) {
                lane.busy = true;
                actions.push_back({lane.reactor, Act::Write, lane.queue.front()});
                lane.queue.pop_front();
            } else if (boardDone()) {
                lane.finished = lane.busy = true;
                actions.push_back({lane.reactor, Act::Close, {}});
            }
        }
    }
    void act(const std::vector<Action> &actions);
    // Reads piece `index` of the block: the board's Status for it, given the Status so far.
    Status readPiece(uint64_t index, Piece &piece, Status sofar) const {
        piece.size = uint32_t(std::min<uint64_t>(PIECE_BYTES, block_.size() - index * PIECE_BYTES));
        piece.bytes = PiecePool::instance().take();
        // A FIFO that ran dry gives zeros for the rest, as one whole read would.
        if (statusFailedForClient(sofar)) {
            std::memset(piece.bytes, 0, piece.size);
            return sofar;
        }
        RegBufferRecord record{block_.tetrad(), block_.reg(), 0, piece.bytes, piece.size};
        return ZAM_ctrl(service_, 0, block_.command(), &record);
    }

    const ZAM_Handle service_;
    const pb::BlockRequest block_;
    const uint32_t stripes_;
    const std::chrono::steady_clock::time_point arriveBy_;
    const uint64_t pieces_;
    const ClientLimits::Bytes held_;

    mutable std::mutex mutex_;
    std::vector<Lane> lanes_;
    uint64_t next_ = 0;
    bool pumping_ = false;
    Status status_ = STATUS_SUCCESS;
    bool boardFailed_ = false;
    bool failed_ = false;
    uint32_t gone_ = 0;
};

namespace {

// Owned by gRPC until OnDone (self_), by its stripe's lane until then too, and by a thread
// that starts an operation on it until that call has returned: the last of them frees it, so
// no thread frees it while another is still inside a call on it.
class StripeReactor final : public grpc::ServerWriteReactor<grpc::ByteBuffer>,
                            public std::enable_shared_from_this<StripeReactor> {
public:
    StripeReactor(StripedReads &reads, ReadKey key, std::shared_ptr<StripedRead> read, uint32_t stripe,
                  ClientLimits::Call call)
        : reads_(reads), key_(std::move(key)), read_(std::move(read)), stripe_(stripe), call_(std::move(call)) {
        // Sent as the stream is bound, on the thread that binds it: its first piece may be
        // written by another stripe's thread, which then has no metadata of this call to read.
        StartSendInitialMetadata();
    }

    // Outside the read's lock, by the thread that decided it (see the top of this file).
    void write(const Piece &piece) {
        out_ = dataChunk(piece.bytes, piece.size);
        zam_remote::handToGrpc(this);
        StartWrite(&out_);
    }
    void close(Status status) { finishWithClosingChunk(*this, status, out_); }
    void fail() {
        zam_remote::handToGrpc(this);
        Finish({grpc::StatusCode::ABORTED, STRIPE_LOST});
    }

    // False: the stripe had its call already, or the read has failed; this call only fails.
    bool attach() {
        self_ = shared_from_this();
        return attached_ = read_->attach(stripe_, self_);
    }

    void OnWriteDone(bool ok) override {
        const zam_remote::Reaction reaction(this);
        read_->written(stripe_, ok);
    }
    void OnCancel() override {
        const zam_remote::Reaction reaction(this);
        read_->fail();
    }
    void OnDone() override {
        zam_remote::takeFromGrpc(this); // and never handed back: this ends here
        if (attached_ && read_->detach(stripe_)) reads_.leave(key_, read_);
        std::shared_ptr<StripeReactor> last = std::move(self_); // this may go at the end of OnDone
    }

private:
    StripedReads &reads_;
    const ReadKey key_;
    const std::shared_ptr<StripedRead> read_;
    const uint32_t stripe_;
    const ClientLimits::Call call_;
    bool attached_ = false;
    std::shared_ptr<StripeReactor> self_;
    grpc::ByteBuffer out_; // the chunk being written
};

} // namespace

void StripedRead::act(const std::vector<Action> &actions) {
    Status status;
    {
        std::lock_guard lock(mutex_);
        status = status_;
    }
    for (const Action &a : actions) switch (a.act) {
        case Act::Write:
            a.reactor->write(a.piece);
            break;
        case Act::Close:
            a.reactor->close(status);
            break;
        case Act::Fail:
            a.reactor->fail();
            break;
        }
}

void StripedRead::serve() {
    std::vector<Action> actions;
    std::unique_lock lock(mutex_);
    for (;;) {
        actions.clear();
        decide(actions);
        // Nothing is read ahead for a stripe whose call has not come: a read whose other stripes
        // never call takes no more of the board than the stripes that came can carry.
        const Lane &nextLane = lanes_[next_ % stripes_];
        const bool pump =
            !pumping_ && !failed_ && !boardDone() && nextLane.came && nextLane.queue.size() < PIECES_AHEAD;
        if (pump) pumping_ = true;
        const uint64_t index = next_;
        const Status sofar = status_;
        lock.unlock();
        act(actions);
        if (!pump) return;
        Piece piece;
        const Status status = readPiece(index, piece, sofar);
        lock.lock();
        pumping_ = false;
        status_ = status;
        if (failed_ || (statusFailedForClient(status) && status != STATUS_FIFO_UNDERFLOW)) {
            PiecePool::instance().give(piece.bytes);
            if (!failed_) boardFailed_ = true;
            continue;
        }
        lanes_[next_ % stripes_].queue.push_back(piece);
        ++next_;
    }
}

StripedReads::StripedReads(ClientLimits &limits) : limits_(limits), watcher_([this] { watch(); }) {}

StripedReads::~StripedReads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void StripedReads::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<std::shared_ptr<StripedRead>> late;
        for (const auto &[key, read] : reads_) {
            const auto by = read->lateAfter();
            if (by <= now)
                late.push_back(read);
            else
                next = std::min(next, by);
        }
        if (late.empty()) {
            if (next == std::chrono::steady_clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, next);
            continue;
        }
        lock.unlock();
        for (const auto &read : late) read->fail();
        late.clear(); // a read may go with its last stripe's OnDone, which takes the lock
        lock.lock();
        std::erase_if(reads_, [](const auto &entry) { return entry.second->over(); });
    }
}

std::shared_ptr<StripedRead> StripedReads::join(const ReadKey &key, ZAM_Handle service, const pb::BlockRequest &block,
                                                uint32_t stripes, bool &busy) {
    busy = false;
    std::lock_guard lock(mutex_);
    std::erase_if(reads_, [](const auto &entry) { return entry.second->over(); });
    auto found = reads_.find(key);
    if (found == reads_.end()) {
        ClientLimits::Bytes held = limits_.charge(key.owner, stripedReadHolds(block.size(), stripes));
        if (!held) {
            busy = true;
            return nullptr;
        }
        auto made = std::make_shared<StripedRead>(service, block, stripes, std::move(held));
        reads_.emplace(key, made);
        wake_.notify_all(); // its stripes' time to come starts now
        return made;
    }
    if (!found->second->madeFor(block, stripes)) return nullptr;
    return found->second;
}

void StripedReads::leave(const ReadKey &key, const std::shared_ptr<StripedRead> &read) {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(key);
    if (it != reads_.end() && it->second == read) reads_.erase(it);
}

size_t StripedReads::size() const {
    std::lock_guard lock(mutex_);
    return reads_.size();
}

grpc::ServerWriteReactor<grpc::ByteBuffer> *serveStripe(StripedReads &reads, ReadKey key,
                                                        std::shared_ptr<StripedRead> read, uint32_t stripe,
                                                        ClientLimits::Call call) {
    auto reactor = std::make_shared<StripeReactor>(reads, std::move(key), read, stripe, std::move(call));
    if (reactor->attach())
        read->serve();
    else
        reactor->fail();
    zam_remote::handToGrpc(reactor.get());
    return reactor.get();
}

} // namespace zamd
