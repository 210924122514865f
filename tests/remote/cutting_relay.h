// A TCP relay on the loopback between the test's clients and zamd, which cuts one of the
// connections it carries part way through: a link that fails under one connection of many.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace remote_test {

class CuttingRelay {
public:
    // Relays every connection to `port` on 127.0.0.1; `port()` is 0 when it cannot listen.
    explicit CuttingRelay(int targetPort);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay &) = delete;
    CuttingRelay &operator=(const CuttingRelay &) = delete;

    int port() const { return port_; }
    // Cuts the connection accepted `index`-th (from 0) once it has carried `bytes` to its
    // client: both its sockets shut down at once, as a reset link does.
    void cutAfter(size_t index, uint64_t bytes) {
        cutBytes_ = bytes;
        cutIndex_ = index;
    }
    bool cut() const { return cut_; }
    size_t accepted() const { return accepted_; }

private:
    void acceptLoop();
    void relay(size_t index, int client, int server);

    kernel::UniqueFd listener_;
    int targetPort_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> cutIndex_{SIZE_MAX};
    std::atomic<uint64_t> cutBytes_{0};
    std::atomic<bool> cut_{false};
    std::mutex mutex_; // the sockets below, which the destructor shuts down
    std::vector<kernel::UniqueFd> sockets_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

} // namespace remote_test
