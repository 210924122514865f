// Clients of a zamd's (zamd_fixture.h) that try to make it hold more than it should, and a
// well-behaved one beside them, for the hostile-client tests and for bench_remote.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zamd_fixture.h"

namespace remote_test {

// The built-in board's external source: a FIFO that never runs dry.
inline constexpr uint32_t SOURCE_TETRAD = 5;

// One client's session stream, and in it the first board opened and "REG0" captured.
class ClientSession {
public:
    // On `channel` (Zamd::channel, or channelTo): the client its certificate names.
    explicit ClientSession(const std::shared_ptr<grpc::Channel> &channel);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    bool ready() const { return service_ != 0; }
    uint64_t id() const { return id_; }
    uint64_t board() const { return board_; }
    uint64_t service() const { return service_; }
    pb::BoardServer::Stub &stub() { return *stub_; }
    // A context that names the session, with a deadline of `seconds`.
    std::unique_ptr<grpc::ClientContext> context(int seconds = 10) const;

    // One register read (REG_CMD_READ_INDIRECT of the type id of tetrad 0): its Status, or
    // 0xFFFFFFFF when the call itself failed.
    uint32_t readRegister();
    // OpenBoard on the first board: the reply's Status, the handle in `handle`.
    uint32_t openBoard(uint64_t &handle);
    uint32_t closeBoard(uint64_t handle);

private:
    std::unique_ptr<pb::BoardServer::Stub> stub_;
    grpc::ClientContext streamContext_;
    std::unique_ptr<grpc::ClientReaderWriter<pb::SessionRequest, pb::SessionReply>> stream_;
    uint32_t boardId_ = 0;
    uint64_t id_ = 0, board_ = 0, service_ = 0;
};

// What a hostile client does, each request held open (never drained) until end().
enum class Flood {
    // ReadStripe naming 16 stripes of a 256 MiB block, of which only the first ever calls.
    StripesThatNeverCome,
    // ReadBlock of 256 MiB, none of its chunks taken in, all on one connection.
    UndrainedBlockReads,
    // OpenBoard over and over (the handles are kept), then every one closed.
    Handles,
    // WriteBlock of 256 MiB whose header comes and nothing after it.
    StalledWrites,
};

struct FloodCase {
    Flood flood;
    const char *name;
};
inline constexpr FloodCase FLOODS[] = {
    {Flood::StripesThatNeverCome, "stripes that never come"},
    {Flood::UndrainedBlockReads, "undrained block reads"},
    {Flood::Handles, "handles opened and closed"},
    {Flood::StalledWrites, "stalled block writes"},
};

class HostileClient {
public:
    explicit HostileClient(const std::shared_ptr<grpc::Channel> &channel);
    ~HostileClient();
    HostileClient(const HostileClient &) = delete;
    HostileClient &operator=(const HostileClient &) = delete;

    bool ready() const { return session_.ready(); }
    // Sends `requests` of `flood`, each call left open; returns once all are sent.
    void start(Flood flood, size_t requests);
    // Cancels every call still open (and closes the handles of Flood::Handles).
    void end();
    // Flood::Handles: how many opens answered success and how many STATUS_REMOTE_BUSY.
    size_t opened() const { return opened_; }
    size_t turnedAway() const { return turnedAway_; }

private:
    struct Open;
    ClientSession session_;
    std::vector<std::unique_ptr<Open>> open_;
    std::vector<uint64_t> handles_;
    size_t opened_ = 0, turnedAway_ = 0;
};

// zamd's resident memory (VmRSS) and threads, from /proc; 0 when it cannot be read.
uint64_t residentBytes(pid_t pid);
uint64_t threadCount(pid_t pid);

} // namespace remote_test
