/*
 * Passes calls through to the wrapped shell and keeps the answers that explain a failed start-up.
 * The start-up methods overwrite fields of one StartUp record, so the latest call of each kind
 * counts, while ctrl appends to a growing list. startUpFailure later walks that record in start-up
 * order and stops at the first step that did not succeed. boardTetradCount works on a list of kept
 * commands instead.
 */
#include "recording_zam.h"

#include "format_text.h"
#include "status_names.h"

namespace bench {

uint32_t RecordingZam::init(const char *iniFile, uint32_t *boardCount) {
    const Status status = shell_.init(iniFile, boardCount);
    // Every init starts a new record, so handles and counts of an earlier start-up cannot hide a
    // failure of this one. The kept commands are not cleared.
    startUp_ = StartUp{};
    startUp_.init = status;
    startUp_.boardCount = boardCount ? *boardCount : 0;
    return status;
}

uint32_t RecordingZam::lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) {
    const Status status = shell_.lidList(ids, capacity, count);
    if (ids && count) { // the call that lists, not the one that counts
        startUp_.idCount = *count;
        // Provisional: open replaces it with the board really asked for.
        if (*count > 0 && capacity > 0) startUp_.boardId = ids[0];
    }
    return status;
}

ZAM_Handle RecordingZam::open(uint32_t boardId, uint32_t flag, uint32_t reserved) {
    const ZAM_Handle handle = shell_.open(boardId, flag, reserved);
    startUp_.boardId = boardId;
    startUp_.board = handle;
    return handle;
}

uint32_t RecordingZam::serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                                   uint32_t *count) {
    const Status status = shell_.serviceList(board, item, entries, capacity, count);
    // The counting call answers STATUS_TOO_SMALL with the count, as asked; the last call decides.
    startUp_.serviceList = capacity == 0 && status == STATUS_TOO_SMALL ? STATUS_SUCCESS : status;
    startUp_.serviceCount = count ? *count : 0;
    return status;
}

ZAM_Handle RecordingZam::capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                                 uint32_t timeoutMs) {
    const ZAM_Handle handle = shell_.capture(board, item, mode, serviceName, timeoutMs);
    // A 0 handle is stored too: startUpFailure tells a capture that gave no handle (0) from one
    // never made (empty).
    startUp_.service = handle;
    return handle;
}

uint32_t RecordingZam::ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) {
    const Status status = shell_.ctrl(service, item, command, parameters);
    // Every REG record begins with its tetrad and register words.
    const auto *words = static_cast<const uint32_t *>(parameters);
    // The words are read after the call, so they show what the shell left in the record. A null
    // record is kept as tetrad 0, register 0; any other must hold at least two words while
    // recording is on.
    if (recording_) commands_.push_back({command, words ? words[0] : 0, words ? words[1] : 0, status});
    return status;
}

std::optional<std::string> startUpFailure(const RecordingZam::StartUp &s, const std::string &configFile) {
    // The shell's first failure is often the cause of a later step's: it goes with the line.
    const std::string initCause =
        s.init && statusFailedForClient(*s.init) ? "; ZAM_init answered " + statusText(*s.init) : std::string();
    // Must stay first: the board count branch below dereferences the init status.
    if (!s.init) return "Start-up failed: ZAM_init was not called";
    if (s.boardCount == 0)
        return formatText("Start-up failed: ZAM_init(\"%s\") found no board: ", configFile.c_str()) +
               statusText(*s.init);
    if (!s.idCount || *s.idCount == 0)
        return formatText("Start-up failed: ZAM_lidList listed no board of the %u ZAM_init counted", s.boardCount) +
               initCause;
    if (!s.board || *s.board == 0)
        return formatText("Start-up failed: ZAM_open of board %u gave no handle", s.boardId) + initCause;
    if (s.serviceList && statusFailedForClient(*s.serviceList))
        return formatText("Start-up failed: ZAM_serviceList of board %u answered ", s.boardId) +
               statusText(*s.serviceList) + initCause;
    if (!s.service)
        return formatText("Start-up failed: board %u lists no service \"REG0\" (%u services)", s.boardId,
                          s.serviceCount) +
               initCause;
    if (*s.service == 0)
        return formatText("Start-up failed: ZAM_capture of \"REG0\" on board %u gave no handle", s.boardId) + initCause;
    return std::nullopt;
}

// Only the unbroken run at the end is dropped: reads answering success, no such tetrad, success,
// no such tetrad give 3. Any other failure still counts as a tetrad.
unsigned boardTetradCount(const std::vector<RecordingZam::Command> &typeReads) {
    unsigned count = static_cast<unsigned>(typeReads.size());
    while (count > 0 && typeReads[count - 1].status == STATUS_NO_SUCH_TETRAD) --count;
    return count;
}

} // namespace bench
