// A window without a display: controls held in memory, message boxes collected.
// The console front-end builds on it; so do the tests and the benchmark.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dialog_window.h"

namespace bench {

class MemoryWindow : public DialogWindow {
public:
    MemoryWindow();

    void setText(int controlId, const std::string &text) override { texts_[controlId] = text; }
    std::string text(int controlId) const override;
    void setEnabled(int controlId, bool enabled) override { enabled_[controlId] = enabled; }
    void clearList(int controlId) override;
    void addListEntry(int controlId, const std::string &entry) override { lists_[controlId].entries.push_back(entry); }
    // An index outside the list clears the selection, as a drop-down list does.
    void setListSelection(int controlId, int index) override;
    int listSelection(int controlId) const override;
    void messageBox(const std::string &text) override { messages_.push_back(text); }
    void messageBoxWithReason(const std::string &text, const std::string &reason) override;
    void rejectField(int controlId, const std::string &prompt) override;
    std::optional<std::string> chooseFile(const FileDialogRequest &request) override;

    bool enabled(int controlId) const; // controls start enabled
    const std::vector<std::string> &listEntries(int controlId) const;
    const std::vector<std::string> &messages() const { return messages_; }
    // The reason given with each message that had one, in order
    struct Reason {
        std::string message;
        std::string reason;
    };
    const std::vector<Reason> &reasons() const { return reasons_; }
    void clearMessages() {
        messages_.clear();
        reasons_.clear();
    }

    // What the file dialog answers: a path, or nothing for Cancel.
    void answerFileDialog(std::optional<std::string> path) { fileAnswer_ = std::move(path); }
    const std::optional<FileDialogRequest> &lastFileDialog() const { return lastRequest_; }

    struct Rejection {
        int controlId;
        std::string prompt;
    };
    const std::vector<Rejection> &rejections() const { return rejections_; }

private:
    struct List {
        std::vector<std::string> entries;
        int selection = LIST_NO_SELECTION;
    };
    std::map<int, std::string> texts_;
    std::map<int, bool> enabled_;
    std::map<int, List> lists_;
    std::vector<std::string> messages_;
    std::vector<Reason> reasons_;
    std::vector<Rejection> rejections_;
    std::optional<std::string> fileAnswer_;
    std::optional<FileDialogRequest> lastRequest_;
};

} // namespace bench
