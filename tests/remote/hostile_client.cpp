// A hostile client as a process of its own, for a benchmark whose process has the remote
// library loaded (and with it the protocol's descriptors, which one process holds once):
//   hostile_client <folder> <port> <client> <flood 1..n> <seconds>
// runs floods of 1 000 requests of FLOODS[flood - 1], one after another, each held open and
// then ended, for at most <seconds> and at most 10 000 floods, or until SIGTERM: then the flood
// under way is ended (its calls cancelled) before it exits, so the next one finds the
// client's calls gone.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "hostile_load.h"

namespace {

std::atomic<bool> stopAsked{false};

extern "C" void onTerm(int) { stopAsked = true; }

} // namespace

int main(int argc, char **argv) {
    constexpr size_t REQUESTS = 1000;
    constexpr int ROUNDS_MAX = 10000;
    if (argc != 6) {
        std::fprintf(stderr, "usage: hostile_client <folder> <port> <client> <flood> <seconds>\n");
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const long flood = std::atol(argv[4]), seconds = std::atol(argv[5]);
    if (port <= 0 || flood < 1 || flood > long(std::size(remote_test::FLOODS)) || seconds <= 0) {
        std::fprintf(stderr, "hostile_client: bad port, flood or seconds\n");
        return 2;
    }
    remote_test::HostileClient client(remote_test::channelTo(argv[1], port, argv[3]));
    if (!client.ready()) {
        std::fprintf(stderr, "hostile_client: no session with the server on port %d\n", port);
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    std::printf("flooding\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int round = 0; round < ROUNDS_MAX && !stopAsked && std::chrono::steady_clock::now() < end; ++round) {
        client.start(remote_test::FLOODS[flood - 1].flood, REQUESTS);
        client.end();
    }
    return 0;
}
