// A client process of the remote-board tests, through libzam.so only:
//   remote_shell_client grpc-loaded CONFIG      prints "grpc loaded" or "grpc not loaded" after ZAM_init
//   remote_shell_client registers CONFIG N ROUNDS
//       writes and reads back registers 0x200 + 16 N to 0x20F + 16 N of tetrad 0, ROUNDS times,
//       each value naming the client, the round and the register; exits 0 when every
//       read-back matched, 1 when one did not, 2 when the board could not be had.
//   remote_shell_client hold CONFIG
//       opens the first board, captures "REG0", prints "held" and waits for a line on standard
//       input: "release" releases, closes and cleans up, then exits 0 (1 when either failed);
//       "exit" calls exit(0) without a release or a cleanup, so only the shell's own
//       destructors give anything back; "vanish" (or the input's end) calls _exit(0), which
//       runs no destructors at all. 2 when the board could not be had.
//   remote_shell_client counter-blocks CONFIG SIZE COUNT
//       reads COUNT blocks of SIZE bytes (a multiple of 4) from the external source, tetrad 5,
//       of the first board; exits 0 when each was one run of its counter, 1 (with a line per
//       block that was not) otherwise, 2 when the board could not be had.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reg_commands.h"
#include "zam.h"

namespace {

constexpr uint32_t REGISTERS_PER_CLIENT = 16;

bool mapped(const char *name) {
    std::ifstream maps("/proc/self/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    return text.str().find(name) != std::string::npos;
}

int registers(uint32_t client, uint32_t rounds) {
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    ZAM_Handle service = board ? ZAM_capture(board, 0, &mode, "REG0", 10000) : 0;
    if (!service) {
        std::fprintf(stderr, "client %u: no REG0 on the remote board\n", client);
        return 2;
    }
    int wrong = 0;
    auto value = [client](uint32_t round, uint32_t k) { return (client << 12 | (round & 0xFF) << 4 | k) & 0xFFFF; };
    for (uint32_t round = 0; round < rounds; ++round) {
        for (uint32_t k = 0; k < REGISTERS_PER_CLIENT; ++k) {
            const uint32_t reg = 0x200 + client * REGISTERS_PER_CLIENT + k;
            RegValueRecord w{0, reg, value(round, k)};
            RegValueRecord r{0, reg, 0};
            const Status ws = ZAM_ctrl(service, 0, REG_CMD_WRITE_INDIRECT, &w);
            const Status rs = ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &r);
            if (ws != STATUS_SUCCESS || rs != STATUS_SUCCESS || (r.value & 0xFFFF) != value(round, k)) {
                std::fprintf(stderr, "client %u round %u reg 0x%X: wrote 0x%X (0x%08X), read 0x%X (0x%08X)\n", client,
                             round, reg, w.value, ws, r.value, rs);
                ++wrong;
            }
        }
    }
    ignoreStatus(ZAM_release(service, 0)); // the verdict is the registers' alone
    ignoreStatus(ZAM_close(board));
    return wrong ? 1 : 0;
}

int hold() {
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    ZAM_Handle service = board ? ZAM_capture(board, 0, &mode, "REG0", 10000) : 0;
    if (!service) {
        std::fprintf(stderr, "hold: no REG0 on the remote board\n");
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char line[64] = "";
    if (!std::fgets(line, sizeof line, stdin)) ::_exit(0);
    if (std::strcmp(line, "exit\n") == 0) std::exit(0);
    if (std::strcmp(line, "release\n") != 0) ::_exit(0);
    const Status released = ZAM_release(service, 0);
    const Status closed = ZAM_close(board);
    return released == STATUS_SUCCESS && closed == STATUS_SUCCESS ? 0 : 1;
}

int counterBlocks(uint32_t size, uint32_t count) {
    constexpr uint32_t COUNTER_SOURCE = 5;
    ZAM_Handle board = ZAM_open(0, 1, 0);
    uint32_t mode = ZAM_MODE_FULL;
    ZAM_Handle service = board ? ZAM_capture(board, 0, &mode, "REG0", 10000) : 0;
    if (!service || size % 4 || size == 0) {
        std::fprintf(stderr, "counter-blocks: no REG0 on the board, or a size of no whole words\n");
        return 2;
    }
    std::vector<uint32_t> words(size / 4);
    int broken = 0;
    for (uint32_t n = 0; n < count; ++n) {
        RegBufferRecord r{COUNTER_SOURCE, REG_DIRECT_FIFO_DATA, 0, words.data(), size};
        const Status status = ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &r);
        size_t at = 1;
        while (at < words.size() && words[at] == words[at - 1] + 1) ++at;
        if (status != STATUS_SUCCESS || at != words.size()) {
            std::fprintf(stderr, "counter-blocks: block %u of %u bytes: status 0x%08X, the run breaks at byte %zu\n", n,
                         size, status, at * 4);
            ++broken;
        }
    }
    ignoreStatus(ZAM_release(service, 0)); // the verdict is the blocks' alone
    ignoreStatus(ZAM_close(board));
    return broken ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    uint32_t count = 0;
    const Status init = ZAM_init(argv[2], &count);
    int result = 2;
    if (std::strcmp(argv[1], "grpc-loaded") == 0) {
        std::printf("%s\n", mapped("libgrpc") ? "grpc loaded" : "grpc not loaded");
        result = 0;
    } else if (std::strcmp(argv[1], "registers") == 0 && argc == 5) {
        result = statusFailed(init) ? 2 : registers(uint32_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])));
    } else if (std::strcmp(argv[1], "counter-blocks") == 0 && argc == 5) {
        result = statusFailed(init) ? 2 : counterBlocks(uint32_t(std::atol(argv[3])), uint32_t(std::atol(argv[4])));
    } else if (std::strcmp(argv[1], "hold") == 0) {
        result = statusFailed(init) ? 2 : hold();
    }
    ignoreStatus(ZAM_cleanup()); // cleanup always answers success
    return result;
}
