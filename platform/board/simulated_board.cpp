#include "simulated_board.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace board {

namespace {

constexpr char BASE_MODULE_SIGNATURE[16] = "SIMULATED BOARD";

uint32_t nameHash(const std::string &name) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string objectName(const char *prefix, const BoardConfig &config) {
    char text[64];
    std::snprintf(text, sizeof text, "%s_%u_%08x", prefix, config.number, nameHash(config.name));
    return text;
}

} // namespace

std::string SimulatedBoard::areaName(const BoardConfig &config) { return objectName("board", config); }
std::string SimulatedBoard::mutexName(const BoardConfig &config) { return objectName("boardlock", config); }
std::string SimulatedBoard::tetradMutexName(const BoardConfig &config, uint32_t tetrad) {
    return objectName("boardlock", config) + "_t" + std::to_string(tetrad);
}

SimulatedBoard::SimulatedBoard(const BoardConfig &config) : config_(config) {
    std::memcpy(object_.signature, BASE_MODULE_SIGNATURE, sizeof object_.signature);
    object_.board = this;
    object_.boardNumber = config.number;
}

std::unique_ptr<SimulatedBoard> SimulatedBoard::open(const BoardConfig &config, std::string &problem) {
    std::unique_ptr<SimulatedBoard> board(new SimulatedBoard(config));
    // The mutex first: a creator initialises the area under it, so an opener never sees half a board.
    std::string why;
    auto mutex = kernel::NamedMutex::open(mutexName(config), &why);
    if (!mutex) {
        problem = "cannot open the board's named mutex " + mutexName(config) + " (" + why + ")";
        return board;
    }
    kernel::NamedMutexLock lock(mutex.get());
    size_t size = BoardModel::requiredSize(config);
    // Like a powered board, the state outlives the processes that use it: it is there for
    // the next one until someone removes it.
    auto area = kernel::SharedArea::open(
        areaName(config), size, [&config](void *data, size_t bytes) { BoardModel::initialise(data, bytes, config); },
        kernel::SharedArea::Lifetime::UntilRemoved, &why);
    // Every process that has the board open holds its mutex too: a mutex created here means
    // that nobody else has the board.
    const bool alone = mutex->created();
    if (!area) {
        problem = alone ? "cannot map the board's shared state " + areaName(config) + " (" + why + ")"
                        : "another process holds this board with a different tetrad layout (its shared state " +
                              areaName(config) + " cannot be mapped for this one)";
        return board;
    }
    std::vector<std::unique_ptr<kernel::NamedMutex>> tetradMutexes(config.tetrads.size());
    std::vector<kernel::NamedMutex *> guards(config.tetrads.size());
    for (uint32_t i = 0; i < config.tetrads.size(); ++i) {
        if (guardingTetrad(config, i) != i) continue;
        tetradMutexes[i] = kernel::NamedMutex::open(tetradMutexName(config, i));
        if (!tetradMutexes[i]) {
            problem = "cannot open the named mutex " + tetradMutexName(config, i) + " of tetrad " + std::to_string(i);
            return board;
        }
    }
    for (uint32_t i = 0; i < config.tetrads.size(); ++i) guards[i] = tetradMutexes[guardingTetrad(config, i)].get();
    if (!area->created()) {
        if (BoardModel::matches(area->data(), area->size(), config)) {
            // Others may be running commands on it: each tetrad is mended under its own lock.
            BoardModel::recoverHeader(area->data(), config);
            for (uint32_t i = 0; i < config.tetrads.size(); ++i) {
                kernel::NamedMutexLock tetradLock(guards[i]);
                BoardModel::recoverTetrad(area->data(), config, i);
            }
        } else if (alone) {
            // Kept by a board of another layout, or by a build that laid the state out
            // otherwise: nobody relies on it any more.
            BoardModel::initialise(area->data(), area->size(), config);
        } else {
            problem = "another process holds this board with a different tetrad layout";
            return board;
        }
    }
    board->area_ = std::move(area);
    board->mutex_ = std::move(mutex);
    board->tetradMutexes_ = std::move(tetradMutexes);
    board->guards_ = std::move(guards);
    return board;
}

Status SimulatedBoard::execute(uint32_t subCommand, BaseRegRecord &record) {
    if (!available()) return STATUS_BOARD_UNAVAILABLE;
    // A tetrad the board lacks is answered by the model from the layout fields alone.
    kernel::NamedMutexLock lock(record.tetrad < guards_.size() ? guards_[record.tetrad] : nullptr);
    return BoardModel(area_->data()).execute(subCommand, record);
}

Status SimulatedBoard::restart(std::string &problem) {
    if (!available()) {
        problem = "its shared state cannot be had";
        return STATUS_BOARD_UNAVAILABLE;
    }
    // Under the board mutex no other process opens the board, so none can start holding it.
    kernel::NamedMutexLock lock(mutex_.get());
    const std::optional<bool> elsewhere = area_->heldElsewhere();
    if (!elsewhere) {
        problem = "whether another process has it open cannot be told (" + area_->path() + ")";
        return STATUS_BOARD_UNAVAILABLE;
    }
    if (*elsewhere) {
        problem = "another process has it open";
        return STATUS_BOARD_IN_USE;
    }
    // Every tetrad's lock, in tetrad order, for commands of this process still under way.
    std::vector<std::unique_ptr<kernel::NamedMutexLock>> tetradLocks;
    for (const auto &mutex : tetradMutexes_)
        if (mutex) tetradLocks.push_back(std::make_unique<kernel::NamedMutexLock>(mutex.get()));
    std::memset(area_->data(), 0, area_->size());
    BoardModel::initialise(area_->data(), area_->size(), config_);
    return STATUS_SUCCESS;
}

uint32_t SimulatedBoard::baseModuleEntry(void *context, uint32_t, uint32_t subCommand, void *record) {
    auto *object = static_cast<BaseModuleObject *>(context);
    if (!object || !record || std::memcmp(object->signature, BASE_MODULE_SIGNATURE, sizeof object->signature) != 0)
        return STATUS_INVALID_PARAMETER;
    try {
        return object->board->execute(subCommand, *static_cast<BaseRegRecord *>(record));
    } catch (...) {
        return STATUS_BOARD_UNAVAILABLE;
    }
}

} // namespace board
