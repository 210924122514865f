// The board shell's C interface: boards from zam.ini (or the built-in board), their side
// drivers, the services those offer, and the handles clients reach them through.
//
// Locks: initMutex orders ZAM_init and ZAM_cleanup; tableMutex orders every change to the
// boards and the handles (open, capture, release, close). ZAM_ctrl takes neither: it holds
// its handle through the lock-free handle table (handle_table.h), so a command keeps its
// module alive until it returns, and modules are destroyed outside both locks.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "board_config.h"
#include "c_boundary.h"
#include "driver_library.h"
#include "handle_table.h"
#include "immortal.h"
#include "reg_commands.h"
#include "remote_board.h"
#include "side_commands.h"
#include "simulated_board.h"
#include "status_name_table.h"
#include "zam.h"
#include "zam_config.h"

namespace {

using board::BoardConfig;
using board::SimulatedBoard;

constexpr int32_t REG_SERVICE_LAST_INDEX = 31;    // REG services take indices 0 to 31 ...
constexpr int32_t OTHER_SERVICE_FIRST_INDEX = 32; // ... any other service 32 to 63
constexpr int32_t SERVICE_INDEX_LAST = int32_t(SIDE_SERVICE_INDEX_MASK);

void shellMessage(const std::string &text) { std::fprintf(stderr, "zam: %s\n", text.c_str()); }

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// "0xC0000406 STATUS_UNSUPPORTED", or the value alone for a code without a name.
std::string statusText(Status status) {
    const char *name = statusName(status);
    return name ? hex(status) + " " + name : hex(status);
}

// One module of a side driver, made for one board. Destroying it destroys the module in the
// driver (SIDE_CMD_CLEANUP), then unloads the driver; whoever holds the last reference does
// it, so a command still running keeps its module alive until it returns.
struct DriverModule {
    std::shared_ptr<SimulatedBoard> board; // the base-module context outlives the module
    std::unique_ptr<zam::DriverLibrary> library;
    SIDE_entryFn entry = nullptr;
    void *module = nullptr;

    ~DriverModule() {
        if (module && entry) entry(module, 0, SIDE_CMD_CLEANUP, nullptr);
    }
};

struct ServiceRoute {
    ZAM_ServiceEntry entry;
    int32_t index;
    std::shared_ptr<DriverModule> module;
};

struct Board {
    BoardConfig config;
    std::shared_ptr<SimulatedBoard> simulated;
    std::vector<std::shared_ptr<DriverModule>> modules;
    std::vector<ServiceRoute> services;
    std::shared_ptr<zam::RemoteBoard> remote; // a board of a board server: no simulated board, no drivers
};

// What a handle names: a board opened with ZAM_open, or a service captured through one.
struct HandleEntry {
    enum class Kind { Board, Service } kind;
    // A board handle: the board, and the service handles captured through it (writers' side only).
    std::shared_ptr<Board> board;
    std::vector<ZAM_Handle> services;
    // A service handle: the board handle it came through, its module and command word, and
    // the module's entry and object at hand for ZAM_ctrl.
    ZAM_Handle boardHandle = 0;
    std::shared_ptr<DriverModule> module;
    uint32_t commandWord = 0;
    SIDE_entryFn sideEntry = nullptr;
    void *moduleObject = nullptr;
    // A remote board's: the server's board, or the server's service behind sideEntry.
    std::shared_ptr<zam::RemoteSession> remoteSession;
    std::shared_ptr<zam::RemoteService> remoteService;
};

using HandleTable = zam::HandleTable<HandleEntry>;
using Retired = std::vector<std::unique_ptr<HandleEntry>>; // destroyed once the table lock is let go

constexpr unsigned HANDLE_TABLE_BITS = 20; // up to 2^20 handles open at once

struct ShellState {
    bool ready = false;
    std::vector<std::shared_ptr<Board>> boards;
    std::unordered_set<ZAM_Handle> boardHandles; // every open board handle; its services hang off it
};

// Nothing below is destroyed at exit (immortal.h): a thread still inside a call when the
// process ends keeps its driver and its handle. The mutexes and the word have no destructor.
static_assert(std::is_trivially_destructible_v<std::mutex> && std::is_trivially_destructible_v<std::atomic<uint32_t>>);
std::mutex initMutex; // ZAM_init and ZAM_cleanup, one at a time
// The state below and every change to the handles; ZAM_ctrl never takes it, and no driver
// runs a service command under it.
std::mutex tableMutex;
zam::Immortal<ShellState> state;
zam::Immortal<HandleTable> handles(HANDLE_TABLE_BITS);
static_assert(std::is_trivially_destructible_v<zam::Immortal<ShellState>>);
std::atomic<uint32_t> displayMode{0};

std::shared_ptr<Board> findBoard(uint32_t boardId) {
    for (auto &b : state->boards)
        if (b->config.number == boardId) return b;
    return nullptr;
}

// A driver of a version the shell does not know may not mean its records as the shell does:
// it is used all the same, but one line says so.
void checkDriverVersion(const std::string &where, SIDE_entryFn entry, void *module) {
    SideVersionRecord version{};
    SideVersionRecord *address = &version;
    Status status = entry(module, 0, SIDE_CMD_GET_VERSION, &address);
    if (statusFailed(status)) {
        shellMessage(where + " does not say its version: SIDE_CMD_GET_VERSION answered " + statusText(status) +
                     "; the shell knows version " + hex(SIDE_DRIVER_VERSION) + " and uses the driver all the same");
    } else if (version.version != SIDE_DRIVER_VERSION) {
        shellMessage(where + " is of version " + hex(version.version) + ", the shell knows version " +
                     hex(SIDE_DRIVER_VERSION) + "; it uses the driver all the same");
    }
}

// Loads one side driver for a board, creates, initialises and lists its module.
std::shared_ptr<DriverModule> loadModule(const std::shared_ptr<SimulatedBoard> &simulated, const BoardConfig &config,
                                         const std::string &driver, const std::string &directory,
                                         std::vector<SideServiceEntry> &services) {
    std::string path = directory + "/lib" + driver + ".so";
    std::string where = "board '" + config.name + "': side driver " + path;
    zam::DriverLibrary::Failure failure;
    auto library = zam::DriverLibrary::load(path, failure);
    if (!library) {
        // A refusal is the same line as a refused zam.ini's: path, "refused", why.
        shellMessage(failure.refused ? failure.text
                                     : where + " cannot be loaded: " + failure.text +
                                           " (side drivers are loaded from " + directory + " only)");
        return nullptr;
    }
    auto initData = reinterpret_cast<SIDE_initDataFn>(library->symbol("SIDE_initData"));
    auto entry = reinterpret_cast<SIDE_entryFn>(library->symbol("SIDE_entry"));
    if (!initData || !entry) {
        shellMessage(where + " cannot be loaded: it does not export SIDE_initData and SIDE_entry");
        return nullptr;
    }
    auto module = std::make_shared<DriverModule>();
    module->board = simulated;
    module->library = std::move(library);
    void *created = nullptr;
    Status status = initData(&created, 0, 0, 0);
    if (statusFailed(status) || !created) {
        shellMessage(where + ": SIDE_initData answered " + hex(status));
        return nullptr;
    }
    module->entry = entry;
    module->module = created;
    checkDriverVersion(where, entry, created);

    SideInitRecord init{};
    init.context = simulated->baseModuleContext();
    init.callback = &SimulatedBoard::baseModuleEntry;
    std::snprintf(init.text, sizeof init.text, "%s", config.name.c_str());
    status = entry(created, 0, SIDE_CMD_INIT, &init);
    if (statusFailed(status)) {
        shellMessage(where + ": SIDE_CMD_INIT answered " + hex(status));
        return nullptr;
    }

    uint32_t count = 0;
    SideServiceListRecord list{0, 0, nullptr};
    entry(created, 0, SIDE_CMD_GET_SERVICE_LIST, &list);
    count = list.count;
    services.assign(count, SideServiceEntry{});
    list = SideServiceListRecord{count, 0, services.data()};
    status = entry(created, 0, SIDE_CMD_GET_SERVICE_LIST, &list);
    if (statusFailed(status)) {
        shellMessage(where + ": SIDE_CMD_GET_SERVICE_LIST answered " + hex(status));
        return nullptr;
    }
    services.resize(std::min(count, list.count));
    return module;
}

// ZAM_init answers the first failure of all its boards; every failure has its own message.
void keepFirstFailure(Status &first, Status failure) {
    if (!statusFailed(first)) first = failure;
}

// Builds one board: its shared state, its drivers' modules, its numbered services.
std::shared_ptr<Board> buildBoard(const BoardConfig &config, const std::string &directory, Status &status) {
    auto result = std::make_shared<Board>();
    result->config = config;
    std::string problem;
    result->simulated = SimulatedBoard::open(config, problem);
    if (!result->simulated->available()) {
        shellMessage("board '" + config.name + "': " + problem + "; its registers answer " +
                     hex(STATUS_BOARD_UNAVAILABLE));
        keepFirstFailure(status, STATUS_BOARD_UNAVAILABLE);
    }
    int32_t regCount = 0;
    int32_t otherIndex = OTHER_SERVICE_FIRST_INDEX;
    for (const std::string &driver : config.drivers) {
        std::vector<SideServiceEntry> services;
        auto module = loadModule(result->simulated, config, driver, directory, services);
        if (!module) {
            keepFirstFailure(status, STATUS_DRIVER_LOAD_FAILED);
            continue;
        }
        // The n-th REG service of the board becomes "REGn" with index n.
        for (SideServiceEntry &s : services) {
            s.name[sizeof s.name - 1] = '\0';
            const bool regService = std::strstr(s.name, REG_SERVICE_NAME_MARK) != nullptr;
            if (regService && regCount <= REG_SERVICE_LAST_INDEX) {
                std::snprintf(s.name, sizeof s.name, "%s%d", REG_SERVICE_NAME_MARK, regCount);
                s.index = regCount++;
            } else if (!regService && otherIndex <= SERVICE_INDEX_LAST) {
                s.index = otherIndex++;
            } else {
                s.index = -1; // no command word can reach it; it is not listed
            }
        }
        SideServiceListRecord list{uint32_t(services.size()), 0, services.data()};
        Status set = module->entry(module->module, 0, SIDE_CMD_SET_SERVICE_LIST, &list);
        if (statusFailed(set)) {
            shellMessage("board '" + config.name + "': side driver " + driver +
                         ": SIDE_CMD_SET_SERVICE_LIST answered " + hex(set));
            keepFirstFailure(status, STATUS_DRIVER_LOAD_FAILED);
            continue;
        }
        list = SideServiceListRecord{uint32_t(services.size()), 0, services.data()};
        module->entry(module->module, 0, SIDE_CMD_GET_SERVICE_LIST, &list);
        for (const SideServiceEntry &s : services) {
            if (s.index < 0) continue;
            ServiceRoute route{};
            std::memcpy(route.entry.name, s.name, sizeof route.entry.name);
            route.entry.attribute = s.attribute;
            route.index = s.index;
            route.module = module;
            result->services.push_back(route);
        }
        result->modules.push_back(std::move(module));
    }
    return result;
}

std::shared_ptr<Board> buildRemoteBoard(const BoardConfig &config, Status &status) {
    auto result = std::make_shared<Board>();
    result->config = config;
    result->remote = zam::RemoteBoard::make(config, status);
    return result;
}

// Makes one handle name nothing; an entry no call holds any more joins `retired`.
bool retireHandle(ZAM_Handle h, Retired &retired) {
    std::unique_ptr<HandleEntry> entry;
    if (!handles->retire(h, entry)) return false;
    if (entry) retired.push_back(std::move(entry));
    return true;
}

// A board handle and the services captured through it: as many steps as that board holds.
// Under tableMutex.
bool retireBoardHandle(ZAM_Handle board, Retired &retired) {
    std::vector<ZAM_Handle> services;
    {
        auto ref = handles->acquire(board);
        if (!ref || ref->kind != HandleEntry::Kind::Board) return false;
        services = std::move(ref->services);
        if (ref->remoteSession) ref->remoteSession->markClosing();
    }
    for (ZAM_Handle s : services) retireHandle(s, retired);
    state->boardHandles.erase(board);
    return retireHandle(board, retired);
}

// Takes the whole state out under the lock, with every handle retired, so that modules are
// destroyed outside it (or by the last call still running on them).
ShellState takeState(Retired &retired) {
    std::lock_guard lock(tableMutex);
    std::vector<ZAM_Handle> open(state->boardHandles.begin(), state->boardHandles.end());
    for (ZAM_Handle board : open) retireBoardHandle(board, retired);
    ShellState old = std::move(*state);
    *state = ShellState{};
    return old;
}

} // namespace

extern "C" uint32_t ZAM_displayMode(uint32_t mode) {
    return guarded(
        [&]() -> uint32_t {
            displayMode = mode;
            return STATUS_SUCCESS;
        },
        STATUS_SUCCESS);
}

// ZAM_init and ZAM_initFile: a name that leads to no file serves the built-in board, or,
// when the caller named the file and needs it, no board at all.
static uint32_t initShell(const char *iniFile, uint32_t *boardCount, bool fileRequired) {
    if (!iniFile || !boardCount) return STATUS_INVALID_PARAMETER;
    return guarded(
        [&]() -> uint32_t {
            std::lock_guard init(initMutex);
            {
                Retired retired;
                ShellState previous = takeState(retired); // a second ZAM_init starts afresh
            }

            std::vector<BoardConfig> configs;
            std::string path = zam::locateConfigFile(iniFile);
            if (path.empty() && fileRequired) {
                shellMessage(std::string(iniFile) + ": no such file (looked for in the current folder, then beside " +
                             "the running program); no built-in board in its place");
                std::lock_guard lock(tableMutex);
                state->ready = true;
                *boardCount = 0;
                return STATUS_CONFIG_ERROR;
            }
            if (path.empty()) {
                configs.push_back(board::builtInBoardConfig());
            } else {
                std::string error;
                if (!zam::readConfigFile(path, configs, error)) {
                    shellMessage(error);
                    // A broken file serves no board at all, not the built-in one.
                    std::lock_guard lock(tableMutex);
                    state->ready = true;
                    *boardCount = 0;
                    return STATUS_CONFIG_ERROR;
                }
            }
            Status status = STATUS_SUCCESS;
            std::string directory = zam::driverDirectory();
            ShellState fresh;
            for (const BoardConfig &config : configs)
                fresh.boards.push_back(config.isRemote() ? buildRemoteBoard(config, status)
                                                         : buildBoard(config, directory, status));
            fresh.ready = true;
            uint32_t count = uint32_t(fresh.boards.size());
            {
                std::lock_guard lock(tableMutex);
                *state = std::move(fresh);
            }
            *boardCount = count;
            return status;
        },
        STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_init(const char *iniFile, uint32_t *boardCount) {
    return initShell(iniFile, boardCount, false);
}

extern "C" uint32_t ZAM_initFile(const char *iniFile, uint32_t *boardCount) {
    return initShell(iniFile, boardCount, true);
}

static uint32_t lidListUnguarded(uint32_t *ids, uint32_t capacity, uint32_t *count) {
    if (!count || (!ids && capacity > 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(tableMutex);
    if (!state->ready) return STATUS_NOT_READY;
    uint32_t n = uint32_t(state->boards.size());
    *count = n;
    if (capacity < n) return STATUS_TOO_SMALL;
    for (uint32_t i = 0; i < n; ++i) ids[i] = state->boards[i]->config.number;
    return STATUS_SUCCESS;
}

static uint32_t getInfoUnguarded(uint32_t boardId, ZAM_BoardInfo *info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    if (info->size < ZAM_BOARD_INFO_SIZE) return STATUS_TOO_SMALL;
    std::unique_lock lock(tableMutex);
    if (!state->ready) return STATUS_NOT_READY;
    auto b = findBoard(boardId);
    if (!b) return STATUS_NO_SUCH_BOARD;
    if (b->remote) {
        lock.unlock(); // its identity may wait for the server
        auto *bytes = reinterpret_cast<uint8_t *>(info);
        std::memset(bytes + 8, 0, ZAM_BOARD_INFO_SIZE - 8);
        b->remote->fillInfo(*info);
        info->reserved = b->config.number;
        return STATUS_SUCCESS;
    }
    auto *bytes = reinterpret_cast<uint8_t *>(info);
    std::memset(bytes + 8, 0, ZAM_BOARD_INFO_SIZE - 8);
    const BoardConfig &c = b->config;
    info->identity = uint32_t(c.devId) << 16 | c.revId;
    std::snprintf(info->name, sizeof info->name, "%s", c.name.c_str());
    info->pid = c.pid;
    info->reserved = c.number;
    info->bus = c.bus;
    info->dev = c.dev;
    return STATUS_SUCCESS;
}

extern "C" ZAM_Handle ZAM_open(uint32_t boardId, uint32_t, uint32_t) {
    return guarded(
        [&]() -> uint32_t {
            std::shared_ptr<zam::RemoteSession> session; // let go after the lock, when unused
            std::unique_lock lock(tableMutex);
            auto b = state->ready ? findBoard(boardId) : nullptr;
            if (!b) return 0;
            if (b->remote) {
                // The server is asked outside the lock; the board must still be ours after it.
                lock.unlock();
                session = b->remote->open();
                lock.lock();
                if (!session || !state->ready || findBoard(boardId) != b) return 0;
            }
            auto entry = std::make_unique<HandleEntry>();
            entry->kind = HandleEntry::Kind::Board;
            entry->remoteSession = session;
            entry->board = std::move(b);
            state->boardHandles.reserve(state->boardHandles.size() + 1); // nothing throws once the id is out
            ZAM_Handle h = handles->insert(std::move(entry));
            if (h) state->boardHandles.insert(h);
            return h;
        },
        0);
}

static uint32_t serviceListUnguarded(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                                     uint32_t *count) {
    if (!count || (!entries && capacity > 0) || item != 0) return STATUS_INVALID_PARAMETER;
    if (auto ref = handles->acquire(board); ref && ref->kind == HandleEntry::Kind::Board && ref->remoteSession)
        return ref->remoteSession->serviceList(entries, capacity, count);
    std::lock_guard lock(tableMutex);
    auto ref = handles->acquire(board);
    if (!ref || ref->kind != HandleEntry::Kind::Board) return STATUS_INVALID_HANDLE;
    const auto &services = ref->board->services;
    uint32_t n = uint32_t(services.size());
    *count = n;
    if (capacity < n) return STATUS_TOO_SMALL;
    for (uint32_t i = 0; i < n; ++i) entries[i] = services[i].entry;
    return STATUS_SUCCESS;
}

extern "C" ZAM_Handle ZAM_capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName, uint32_t) {
    if (!mode || !serviceName || item != 0) return 0;
    if (*mode != ZAM_MODE_FULL && *mode != ZAM_MODE_READ_ONLY) return 0;
    return guarded(
        [&]() -> uint32_t {
            std::shared_ptr<zam::RemoteService> remote; // let go after the lock, when unused
            if (auto ref = handles->acquire(board); ref && ref->kind == HandleEntry::Kind::Board && ref->remoteSession)
                if (!(remote = ref->remoteSession->capture(*mode, serviceName))) return 0;
            std::lock_guard lock(tableMutex);
            auto ref = handles->acquire(board);
            if (!ref || ref->kind != HandleEntry::Kind::Board) return 0;
            if (remote) {
                // The server's service behind the shell's handle: ZAM_ctrl calls it as a driver entry.
                auto entry = std::make_unique<HandleEntry>();
                entry->kind = HandleEntry::Kind::Service;
                entry->boardHandle = board;
                entry->sideEntry = &zam::RemoteService::sideEntry;
                entry->moduleObject = remote.get();
                entry->remoteService = remote;
                ref->services.reserve(ref->services.size() + 1);
                ZAM_Handle h = handles->insert(std::move(entry));
                if (h) ref->services.push_back(h);
                return h;
            }
            for (const ServiceRoute &route : ref->board->services) {
                if (std::strncmp(route.entry.name, serviceName, sizeof route.entry.name) != 0 ||
                    std::strlen(serviceName) >= sizeof route.entry.name)
                    continue;
                auto entry = std::make_unique<HandleEntry>();
                entry->kind = HandleEntry::Kind::Service;
                entry->boardHandle = board;
                entry->module = route.module;
                entry->sideEntry = route.module->entry;
                entry->moduleObject = route.module->module;
                entry->commandWord = sideCommandWord(uint32_t(route.index), *mode);
                ref->services.reserve(ref->services.size() + 1); // nothing throws once the id is out
                ZAM_Handle h = handles->insert(std::move(entry));
                if (h) ref->services.push_back(h);
                return h;
            }
            return 0;
        },
        0);
}

static uint32_t ctrlUnguarded(ZAM_Handle service, uint32_t, uint32_t command, void *parameters) {
    // No lock: the hold keeps the handle's module alive until the driver returns, even when
    // another thread closes the handle meanwhile.
    auto ref = handles->acquire(service);
    if (!ref || ref->kind != HandleEntry::Kind::Service) return STATUS_INVALID_HANDLE;
    SideServiceCommandRecord record{ref->commandWord, 0, command, parameters};
    return ref->sideEntry(ref->moduleObject, 0, SIDE_CMD_SERVICE_COMMAND, &record);
}

static uint32_t releaseUnguarded(ZAM_Handle service, uint32_t) {
    Retired retired;
    std::lock_guard lock(tableMutex);
    ZAM_Handle board = 0;
    {
        auto ref = handles->acquire(service);
        if (!ref || ref->kind != HandleEntry::Kind::Service) return STATUS_INVALID_HANDLE;
        board = ref->boardHandle;
    }
    retireHandle(service, retired);
    if (auto ref = handles->acquire(board)) {
        auto &services = ref->services;
        auto it = std::find(services.begin(), services.end(), service);
        if (it != services.end()) {
            *it = services.back();
            services.pop_back();
        }
    }
    return STATUS_SUCCESS;
}

static uint32_t closeUnguarded(ZAM_Handle board) {
    Retired retired;
    std::lock_guard lock(tableMutex);
    return retireBoardHandle(board, retired) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

extern "C" uint32_t ZAM_cleanup(void) {
    return guarded(
        []() -> uint32_t {
            std::lock_guard init(initMutex);
            Retired retired;
            ShellState old = takeState(retired);
            return STATUS_SUCCESS; // `old` and `retired` go here: modules cleaned up, drivers unloaded
        },
        STATUS_SUCCESS);
}

static uint32_t resetUnguarded(uint32_t boardId) {
    std::lock_guard init(initMutex); // no init or cleanup takes the board away meanwhile
    std::shared_ptr<SimulatedBoard> simulated;
    {
        std::lock_guard lock(tableMutex);
        if (!state->ready) return STATUS_NOT_READY;
        auto b = findBoard(boardId);
        if (!b) return STATUS_NO_SUCH_BOARD;
        if (b->remote) {
            // The server's board is the server's to start afresh.
            shellMessage("board '" + b->config.name + "' is served by " + b->config.remote.address +
                         ": only a simulated board of this machine starts afresh (" + statusText(STATUS_UNSUPPORTED) +
                         ")");
            return STATUS_UNSUPPORTED;
        }
        for (ZAM_Handle h : state->boardHandles)
            if (auto ref = handles->acquire(h); ref && ref->board == b) return STATUS_BOARD_IN_USE;
        simulated = b->simulated;
    }
    std::string problem;
    const Status status = simulated->restart(problem);
    if (statusFailed(status))
        shellMessage("board '" + simulated->config().name + "' cannot start afresh: " + problem + " (" +
                     statusText(status) + ")");
    return status;
}

// The exported forms.
extern "C" uint32_t ZAM_lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) {
    return guarded([&] { return lidListUnguarded(ids, capacity, count); }, STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_getInfo(uint32_t boardId, ZAM_BoardInfo *info) {
    return guarded([&] { return getInfoUnguarded(boardId, info); }, STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                                    uint32_t *count) {
    return guarded([&] { return serviceListUnguarded(board, item, entries, capacity, count); }, STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) {
    return guarded([&] { return ctrlUnguarded(service, item, command, parameters); }, STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_release(ZAM_Handle service, uint32_t item) {
    return guarded([&] { return releaseUnguarded(service, item); }, STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_close(ZAM_Handle board) {
    return guarded([&] { return closeUnguarded(board); }, STATUS_NO_MEMORY);
}

extern "C" uint32_t ZAM_reset(uint32_t boardId) {
    return guarded([&] { return resetUnguarded(boardId); }, STATUS_NO_MEMORY);
}
