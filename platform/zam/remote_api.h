// What the shell asks of its remote-board client, libzam_remote.so: a table of C functions,
// so that a process whose zam.ini names no remote board never loads gRPC at all.
#pragma once

#include <cstdint>

#include "zam.h"

extern "C" {

// Where a remote board is and how to prove who we are to it. Paths are PEM files.
struct ZamRemoteTarget {
    const char *address;         // host:port of the board server
    const char *caFile;          // the CA that signed the server's certificate
    const char *certificateFile; // this client's certificate ...
    const char *keyFile;         // ... and its key
    uint32_t timeoutMs;          // every call's deadline; block transfers add to it by size
    uint32_t insecurePlaintext;  // nonzero: no TLS (a server on the loopback that allows it)
    uint32_t connections;        // how many connections a large block read is spread over, 1 to 16
};

struct ZamRemoteBoardInfo {
    uint32_t boardId; // the server's own id of the board
    uint32_t identity;
    uint32_t pid;
    int32_t bus;
    int32_t dev;
    uint32_t number;
    char name[128];
};

typedef struct ZamRemoteConnection ZamRemoteConnection;

struct ZamRemoteApi {
    uint32_t version; // ZAM_REMOTE_API_VERSION
    // A connection object (no network traffic yet), or null with a reason in `error`.
    ZamRemoteConnection *(*connect)(const ZamRemoteTarget *target, char *error, uint32_t errorSize);
    void (*disconnect)(ZamRemoteConnection *connection);
    Status (*listBoards)(ZamRemoteConnection *, ZamRemoteBoardInfo *boards, uint32_t capacity, uint32_t *count);
    Status (*open)(ZamRemoteConnection *, uint32_t boardId, uint64_t *board);
    Status (*close)(ZamRemoteConnection *, uint64_t board);
    Status (*serviceList)(ZamRemoteConnection *, uint64_t board, ZAM_ServiceEntry *entries, uint32_t capacity,
                          uint32_t *count);
    Status (*capture)(ZamRemoteConnection *, uint64_t board, uint32_t *mode, const char *serviceName,
                      uint64_t *service);
    Status (*release)(ZamRemoteConnection *, uint64_t service);
    // One service command; its record is the REG command's own (value or buffer record).
    Status (*ctrl)(ZamRemoteConnection *, uint64_t service, uint32_t command, void *parameters);
    // An empty call: the round trip of the connection itself.
    Status (*ping)(ZamRemoteConnection *);
};

// 2: the target's connections, and block reads striped with rpc ReadStripe.
constexpr uint32_t ZAM_REMOTE_API_VERSION = 2;
constexpr uint32_t ZAM_REMOTE_CONNECTIONS_MAX = 16;
constexpr uint32_t ZAM_REMOTE_CONNECTIONS_DEFAULT = 12;
// A FIFO's block read of this size or more is striped over the connections, a chunk (1 MiB)
// each in turn, so that their TLS runs on as many threads; a smaller one is not worth the
// threads and goes as one stream.
constexpr uint32_t ZAM_REMOTE_STRIPE_FROM_BYTES = 4u << 20;

// The one export of libzam_remote.so.
typedef const ZamRemoteApi *(*ZamRemoteApiFn)(void);
}
