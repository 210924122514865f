/*
 * Keeps the state of a dialog's controls in maps keyed by control id, so the dialog logic can run
 * without a display. Reading an unknown control yields a default and adds nothing, while writing
 * creates it. Messages, rejections and file requests are recorded for the caller.
 */
#include "memory_window.h"

namespace bench {

namespace {

// Captions of the dialog template that the logic reads or replaces
struct InitialCaption {
    int controlId;
    const char *caption;
};

constexpr InitialCaption INITIAL_CAPTIONS[] = {
    {IDC_BOARD_LINE, "TODO: Place dialog controls here."},
    {IDC_FIFO_LINE, "TODO: Place dialog controls here."},
    {IDC_TEST, "Test"},
};

// listEntries returns a reference, so an absent list needs an empty one that outlives the call.
const std::vector<std::string> NO_ENTRIES;

} // namespace

MemoryWindow::MemoryWindow() {
    for (const InitialCaption &caption : INITIAL_CAPTIONS) texts_[caption.controlId] = caption.caption;
}

std::string MemoryWindow::text(int controlId) const {
    auto it = texts_.find(controlId);
    return it == texts_.end() ? std::string() : it->second;
}

void MemoryWindow::clearList(int controlId) {
    List &list = lists_[controlId];
    list.entries.clear();
    list.selection = LIST_NO_SELECTION;
}

void MemoryWindow::setListSelection(int controlId, int index) {
    List &list = lists_[controlId];
    // With 8 entries, 0 to 7 are kept, while 8 or -1 clears the selection. Fill a list before
    // selecting in it.
    list.selection = index >= 0 && static_cast<size_t>(index) < list.entries.size() ? index : LIST_NO_SELECTION;
}

int MemoryWindow::listSelection(int controlId) const {
    auto it = lists_.find(controlId);
    return it == lists_.end() ? LIST_NO_SELECTION : it->second.selection;
}

void MemoryWindow::messageBoxWithReason(const std::string &text, const std::string &reason) {
    // A virtual call: in ConsoleWindow it prints and counts the message before the reason follows.
    messageBox(text);
    reasons_.push_back({text, reason});
}

void MemoryWindow::rejectField(int controlId, const std::string &prompt) { rejections_.push_back({controlId, prompt}); }

std::optional<std::string> MemoryWindow::chooseFile(const FileDialogRequest &request) {
    lastRequest_ = request;
    // The answer is not used up; later calls get it again until it is changed.
    return fileAnswer_;
}

bool MemoryWindow::enabled(int controlId) const {
    auto it = enabled_.find(controlId);
    return it == enabled_.end() ? true : it->second;
}

const std::vector<std::string> &MemoryWindow::listEntries(int controlId) const {
    auto it = lists_.find(controlId);
    return it == lists_.end() ? NO_ENTRIES : it->second.entries;
}

} // namespace bench
