// The lock of a striped read (StripedRead::mutex_) guards every stripe's state: its reactor
// (null before its call came and after its OnDone), the next piece it sends, whether it has an
// operation of gRPC's outstanding (busy) and whether it has been finished; and the read's own:
// whether a thread is reading the board (reading), the block once read, and whether the read
// failed.
// - Whoever changes anything (a stripe's call arriving, a write done, a cancel) calls serve()
//   after it, which starts the next operation of every stripe that is neither busy nor
//   finished. The operations are decided under the lock and started outside it; a stripe is
//   marked busy (or finished) before, so no two threads start one on the same reactor.
// - The board is read once every stripe's call has come (a read some of whose stripes never
//   come holds no block), by the one thread that finds it so, outside the lock; it then serves
//   again, under the lock, so that every stripe waiting for the block gets its first piece.
// - A stripe whose connection fails or is cancelled fails the whole read: the block goes (its
//   pieces in flight hold their own part), and every stripe finishes with an error as soon as
//   it is not busy. A reactor is never called after it was finished: its OnDone takes it out
//   under the lock, and an operation being started holds it until the start has returned.
// - StripedReads' lock is taken before a read's, never the other way round; a read's fail()
//   and serve() are called with neither held (a reactor's Finish may run its OnDone at once,
//   which takes StripedReads' lock).
// - A read's charge is given back under its lock (ClientLimits' lock is taken under it, and
//   nothing under that one).
#include "striped_read.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <cxxabi.h>

#include "block_pieces.h"
#include "reactor_handover.h"
#include "reg_commands.h"

namespace zamd {

namespace {

constexpr const char *STRIPE_LOST = "another stripe of this read failed or went away";

class StripeReactor;

} // namespace

class StripedRead {
public:
    // `held` is its block's bytes, charged to its client until it fails or its last stripe
    // closes (before the client can have the block, so that its next one finds them free).
    StripedRead(ZAM_Handle service, const pb::BlockRequest &block, uint32_t stripes, ClientLimits::Bytes held)
        : service_(service), block_(block), stripes_(stripes),
          arriveBy_(std::chrono::steady_clock::now() + STRIPES_ARRIVE_WITHIN), held_(std::move(held)), lanes_(stripes) {
        for (uint32_t s = 0; s < stripes; ++s) lanes_[s].next = s;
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
        ++came_;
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
        return came_ == stripes_ || failed_ ? std::chrono::steady_clock::time_point::max() : arriveBy_;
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
        uint64_t next = 0; // the next piece it sends
        bool came = false;
        bool busy = false;
        bool finished = false;
    };
    enum class Act { Write, Close, Fail };
    struct Action {
        std::shared_ptr<StripeReactor> reactor; // kept until its operation has started
        Act act;
        uint64_t piece;
    };

    bool overLocked() const {
        if (gone_ == stripes_) return true;
        return failed_ &&
               std::none_of(lanes_.begin(), lanes_.end(), [](const Lane &lane) { return bool(lane.reactor); });
    }
    void failLocked() {
        failed_ = true;
        bytes_.reset();
        held_.reset();
    }
    // The next operation of every stripe free to start one.
    void decide(std::vector<Action> &actions) {
        for (Lane &lane : lanes_) {
            if (!lane.reactor || lane.busy || lane.finished) continue;
            if (failed_) {
                lane.finished = true;
                actions.push_back({lane.reactor, Act::Fail, 0});
            } else if (!bytes_) {
                continue; // the block is not read yet
            } else if (lane.next < bytes_->pieces()) {
                lane.busy = true;
                actions.push_back({lane.reactor, Act::Write, lane.next});
                lane.next += stripes_;
            } else {
                lane.finished = lane.busy = true;
                actions.push_back({lane.reactor, Act::Close, 0});
                if (++closed_ == stripes_) held_.reset();
            }
        }
    }
    void act(const std::vector<Action> &actions, const std::shared_ptr<BlockBytes> &block);

    const ZAM_Handle service_;
    const pb::BlockRequest block_;
    const uint32_t stripes_;
    const std::chrono::steady_clock::time_point arriveBy_;
    ClientLimits::Bytes held_;
    uint32_t closed_ = 0;

    mutable std::mutex mutex_;
    std::vector<Lane> lanes_;
    uint32_t came_ = 0;
    bool reading_ = false;
    bool read_ = false;
    std::shared_ptr<BlockBytes> bytes_; // once read, until the read fails or goes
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
    void write(BlockBytes &block, uint64_t piece) {
        out_ = block.chunk(piece);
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

void StripedRead::act(const std::vector<Action> &actions, const std::shared_ptr<BlockBytes> &block) {
    for (const Action &a : actions) switch (a.act) {
        case Act::Write:
            a.reactor->write(*block, a.piece);
            break;
        case Act::Close:
            a.reactor->close(block->status());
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
        const bool read = !read_ && !reading_ && !failed_ && came_ == stripes_;
        if (read) reading_ = true;
        const std::shared_ptr<BlockBytes> block = bytes_; // what the actions' chunks hold
        lock.unlock();
        act(actions, block);
        if (!read) return;
        std::shared_ptr<BlockBytes> fresh;
        try {
            fresh = BlockBytes::read(service_, block_.command(), block_.tetrad(), block_.reg(), block_.size());
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {} // no memory for the read: it fails
        lock.lock();
        reading_ = false;
        read_ = true;
        if (!fresh) failLocked();
        if (!failed_) bytes_ = std::move(fresh);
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
        // The block is read whole once every stripe has come, and held until it has all gone.
        ClientLimits::Bytes held = limits_.charge(key.owner, block.size());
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
