/*
 * Carries the shell's calls on a remote board to its server, through a table of C functions
 * fetched once per process from a shared library. A board is made, connected and matched to one of
 * the server's boards; opening it yields a session with a server token, and capturing on the
 * session yields a service with a token of its own. Commands then go from the service's static
 * entry straight to the table. Each object keeps the one above it alive, so tokens go back in the
 * order service, session, connection. Only the matched identity is under the board's mutex.
 */
#include "remote_board.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "driver_library.h"
#include "side_commands.h"
#include "status_name_table.h"

namespace zam {

namespace {

constexpr const char *REMOTE_LIBRARY = "libzam_remote.so";

// Without a name the format has one conversion and the extra argument is ignored, which C allows.
std::string statusText(Status status) {
    char text[80];
    const char *name = statusName(status);
    std::snprintf(text, sizeof text, name ? "status 0x%08X %s" : "status 0x%08X", status, name);
    return text;
}

// The remote library, once loaded: never unloaded (loadRemoteApi).
DriverLibrary *remoteLibrary = nullptr;

// The remote library's table, loaded once from the driver folder and never unloaded: gRPC's
// own threads outlive any channel, so its code must stay mapped until the process ends.
// A refusal of the file is `refused`, its line the same as for a refused side driver.
const ZamRemoteApi *loadRemoteApi(std::string &error, bool &refused) {
    static std::mutex mutex;
    static const ZamRemoteApi *api = nullptr;
    std::lock_guard lock(mutex);
    // Set only on success, so a failed load is tried again by the next board that needs it.
    if (api) return api;
    const std::string path = driverDirectory() + "/" + REMOTE_LIBRARY;
    DriverLibrary::Failure failure;
    auto loaded = DriverLibrary::load(path, failure, RTLD_NODELETE);
    if (!loaded) {
        refused = failure.refused;
        error = failure.refused ? failure.text : path + " cannot be loaded: " + failure.text;
        return nullptr;
    }
    auto entry = reinterpret_cast<ZamRemoteApiFn>(loaded->symbol("zam_remote_api"));
    const ZamRemoteApi *table = entry ? entry() : nullptr;
    // The version is the table's first field and is checked before any function pointer is used.
    if (!table || table->version != ZAM_REMOTE_API_VERSION) {
        error = path + ": no zam_remote_api of version " + std::to_string(ZAM_REMOTE_API_VERSION);
        return nullptr; // RTLD_NODELETE: it stays mapped, harmlessly
    }
    remoteLibrary = loaded.release();
    return api = table;
}

// The caller passes one status through all its boards: a load failure on the first stays the
// answer even if the second fails to connect.
void keepFirst(Status &first, Status failure) {
    if (!statusFailed(first)) first = failure;
}

} // namespace

void RemoteBoard::message(const std::string &text) const {
    std::fprintf(stderr, "zam: board '%s' on %s: %s\n", config_.name.c_str(), config_.remote.address.c_str(),
                 text.c_str());
}

std::shared_ptr<RemoteBoard> RemoteBoard::make(const board::BoardConfig &config, Status &status) {
    // The constructor is private, so make_shared cannot be used; the shared_ptr must exist before
    // open() calls shared_from_this().
    std::shared_ptr<RemoteBoard> board(new RemoteBoard(config));
    std::string error;
    bool refused = false;
    board->api_ = loadRemoteApi(error, refused);
    if (!board->api_) {
        if (refused)
            std::fprintf(stderr, "zam: %s\n", error.c_str());
        else
            board->message(error);
        keepFirst(status, STATUS_DRIVER_LOAD_FAILED);
        return board;
    }
    const board::RemoteBoardConfig &r = config.remote;
    // The target borrows its strings from `config` and lives on this stack: it is valid only until
    // make() returns.
    const ZamRemoteTarget target{r.address.c_str(), r.caFile.c_str(), r.certificateFile.c_str(),
                                 r.keyFile.c_str(), r.timeoutMs,      r.insecurePlaintext ? 1u : 0u,
                                 r.connections};
    char why[256] = "";
    board->connection_ = board->api_->connect(&target, why, sizeof why);
    if (!board->connection_) {
        board->message(std::string("cannot connect: ") + why);
        keepFirst(status, STATUS_CONFIG_ERROR);
        return board;
    }
    std::lock_guard lock(board->mutex_);
    if (Status found = board->resolve(); statusFailed(found)) keepFirst(status, found);
    return board;
}

RemoteBoard::~RemoteBoard() {
    if (api_ && connection_) api_->disconnect(connection_);
}

Status RemoteBoard::resolve() {
    uint32_t count = 0;
    Status status = api_->listBoards(connection_, nullptr, 0, &count);
    std::unique_ptr<ZamRemoteBoardInfo[]> boards;
    // The list can grow between two calls: with room for 2 and a third board added, the server
    // answers too small again and the loop retries with 3. An empty list succeeds at once and
    // allocates nothing.
    while (status == STATUS_TOO_SMALL) {
        boards.reset(new ZamRemoteBoardInfo[count]);
        status = api_->listBoards(connection_, boards.get(), count, &count);
    }
    if (statusFailed(status)) {
        // An open tries again; the same failure a second time is no news.
        if (status != listFailureSaid_)
            message("cannot list the server's boards: " + statusText(status) + "; listed as '" + config_.name +
                    "' until an open reaches the server");
        listFailureSaid_ = status;
        return status;
    }
    const board::RemoteBoardConfig &r = config_.remote;
    for (uint32_t i = 0; i < count; ++i) {
        // With no id configured the first board listed wins. If the server lists 3 and 7, an id of
        // 7 skips the first entry, and no id takes 3.
        if (r.boardIdGiven && boards[i].boardId != r.boardId) continue;
        identity_ = boards[i];
        resolved_ = true;
        return STATUS_SUCCESS;
    }
    message(r.boardIdGiven ? "the server has no board " + std::to_string(r.boardId) : "the server has no board");
    return STATUS_NO_SUCH_BOARD;
}

void RemoteBoard::fillInfo(ZAM_BoardInfo &info) const {
    // May wait for the network, since resolve() asks the server under this mutex; callers should
    // hold no shell lock here.
    std::lock_guard lock(mutex_);
    if (!resolved_) {
        std::snprintf(info.name, sizeof info.name, "%s", config_.name.c_str());
        return;
    }
    info.identity = identity_.identity;
    std::snprintf(info.name, sizeof info.name, "%s", identity_.name);
    info.pid = identity_.pid;
    info.bus = identity_.bus;
    info.dev = identity_.dev;
}

std::shared_ptr<RemoteSession> RemoteBoard::open() {
    if (!connection_) return nullptr;
    uint32_t boardId = 0;
    {
        // Simultaneous first opens queue here, and the later ones find the board resolved. The id
        // is copied out so that the server's open runs without the mutex.
        std::lock_guard lock(mutex_);
        if (!resolved_ && statusFailed(resolve())) return nullptr;
        boardId = identity_.boardId;
    }
    uint64_t token = 0;
    const Status status = api_->open(connection_, boardId, &token);
    // Zero is never a valid token, so it counts as a failure even with a good status.
    if (statusFailed(status) || token == 0) {
        message("cannot open the server's board " + std::to_string(boardId) + ": " + statusText(status));
        return nullptr;
    }
    return std::make_shared<RemoteSession>(shared_from_this(), token);
}

RemoteSession::~RemoteSession() {
    const Status status = board_->api()->close(board_->connection(), token_);
    if (statusFailed(status)) board_->message("closing the server's board answered " + statusText(status));
}

Status RemoteSession::serviceList(ZAM_ServiceEntry *entries, uint32_t capacity, uint32_t *count) const {
    return board_->api()->serviceList(board_->connection(), token_, entries, capacity, count);
}

std::shared_ptr<RemoteService> RemoteSession::capture(uint32_t &mode, const char *serviceName) {
    uint64_t token = 0;
    // A copy, so that the caller's mode is untouched when the capture fails.
    uint32_t granted = mode;
    const Status status = board_->api()->capture(board_->connection(), token_, &granted, serviceName, &token);
    if (statusFailed(status) || token == 0) {
        if (status != STATUS_NOT_FOUND)
            board_->message(std::string("cannot capture '") + serviceName + "': " + statusText(status));
        return nullptr;
    }
    mode = granted;
    return std::make_shared<RemoteService>(shared_from_this(), token);
}

RemoteService::~RemoteService() {
    // The shell marks the session before it retires the service handles, so no release is sent for
    // each one. The session's close follows once the last service has dropped its reference.
    if (session_->closing()) return;
    RemoteBoard &board = session_->board();
    const Status status = board.api()->release(board.connection(), token_);
    if (statusFailed(status)) board.message("releasing a service on the server answered " + statusText(status));
}

uint32_t RemoteService::sideEntry(void *object, uint32_t, int32_t command, void *record) {
    if (command != SIDE_CMD_SERVICE_COMMAND || !record) return STATUS_UNSUPPORTED;
    auto *self = static_cast<RemoteService *>(object);
    auto *service = static_cast<SideServiceCommandRecord *>(record);
    RemoteBoard &board = self->session_->board();
    // The record's command word is not forwarded: the token alone names the service, and its mode
    // was settled at capture.
    return board.api()->ctrl(board.connection(), self->token_, service->code, service->parameters);
}

} // namespace zam
