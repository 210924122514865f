// Remote boards: a zam.ini board that a board server (zamd) on another machine serves. The
// shell reaches it through libzam_remote.so, loaded from its driver folder the first time a
// zam.ini names a remote board, so a process with local boards only never loads gRPC.
//
// Ownership: a RemoteBoard (one per zam.ini section) holds the connection; a RemoteSession
// (one per ZAM_open) holds the server's board token and its RemoteBoard; a RemoteService (one
// per ZAM_capture) holds its service token and its session. Each gives its token back to the
// server when the last reference goes, which the shell arranges outside its locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "board_config.h"
#include "remote_api.h"
#include "zam.h"

namespace zam {

class RemoteSession;
class RemoteService;

class RemoteBoard : public std::enable_shared_from_this<RemoteBoard> {
public:
    // Loads the remote library when needed, connects and asks the server who the board is.
    // When any of that fails, a message says why, `status` gets the first failure, and the
    // board is made all the same (named after the zam.ini), so that a later open can connect.
    static std::shared_ptr<RemoteBoard> make(const board::BoardConfig &config, Status &status);
    ~RemoteBoard();

    // Identity and name as ZAM_getInfo gives them: the server's, once it has answered.
    void fillInfo(ZAM_BoardInfo &info) const;

    // ZAM_open: the server's board, opened; null (and a message) when the server cannot.
    std::shared_ptr<RemoteSession> open();

    const board::BoardConfig &config() const { return config_; }
    const ZamRemoteApi *api() const { return api_; }
    ZamRemoteConnection *connection() const { return connection_; }
    void message(const std::string &text) const;

private:
    explicit RemoteBoard(const board::BoardConfig &config) : config_(config) {}
    // Asks the server for its boards and picks ours; under mutex_.
    Status resolve();

    board::BoardConfig config_;
    const ZamRemoteApi *api_ = nullptr;
    ZamRemoteConnection *connection_ = nullptr;
    mutable std::mutex mutex_; // the identity below, which an open may learn late
    bool resolved_ = false;
    Status listFailureSaid_ = STATUS_SUCCESS; // the last failure of the board list that a message said
    ZamRemoteBoardInfo identity_{};
};

// One board opened on the server.
class RemoteSession : public std::enable_shared_from_this<RemoteSession> {
public:
    RemoteSession(std::shared_ptr<RemoteBoard> board, uint64_t token) : board_(std::move(board)), token_(token) {}
    ~RemoteSession();

    Status serviceList(ZAM_ServiceEntry *entries, uint32_t capacity, uint32_t *count) const;
    // The server's service, or null; `mode` becomes the mode the server granted.
    std::shared_ptr<RemoteService> capture(uint32_t &mode, const char *serviceName);

    // ZAM_close is under way: the server's close takes the board's services with it.
    void markClosing() { closing_ = true; }
    bool closing() const { return closing_; }
    RemoteBoard &board() const { return *board_; }

private:
    std::shared_ptr<RemoteBoard> board_;
    uint64_t token_;
    std::atomic<bool> closing_{false};
};

// One service captured on the server. Its sideEntry stands in for a driver's SIDE_entry in
// the shell's handle table, so ZAM_ctrl reaches the server on the same lock-free path.
class RemoteService {
public:
    RemoteService(std::shared_ptr<RemoteSession> session, uint64_t token)
        : session_(std::move(session)), token_(token) {}
    ~RemoteService();

    // SIDE_CMD_SERVICE_COMMAND with a SideServiceCommandRecord; `object` is the RemoteService.
    static uint32_t sideEntry(void *object, uint32_t, int32_t command, void *record);

private:
    std::shared_ptr<RemoteSession> session_;
    uint64_t token_;
};

} // namespace zam
