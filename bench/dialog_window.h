// What the "Testing Registers" dialog needs of its window: controls by id, modal
// message boxes and the file-open dialog. The Qt dialog and the console implement it.
#pragma once

#include <optional>
#include <string>

namespace bench {

// Control ids of dialog template 102
constexpr int IDOK = 1;
constexpr int IDC_BOARD_LINE = 1000;
constexpr int IDC_FIFO_LINE = 1001;
constexpr int IDC_TETRAD_LIST = 1004;
constexpr int IDC_PATTERN_LIST = 1005;
constexpr int IDC_WRITE = 1006;
constexpr int IDC_PUT_DATA = 1007;
constexpr int IDC_READ = 1010;
constexpr int IDC_GET_STATUS = 1011;
constexpr int IDC_GET_DATA = 1012;
constexpr int IDC_TEST = 1013;
constexpr int IDC_ADDRESS = 2004;
constexpr int IDC_VALUE = 2005;
constexpr int IDC_STATUS_HEX = 2006;
constexpr int IDC_STATUS_BIN = 2007;
constexpr int IDC_SELECT_FILE = 2008;
constexpr int IDC_FILE_NAME = 2009;
constexpr int IDC_TRANSFER_SIZE = 2010;

constexpr int LIST_NO_SELECTION = -1;

// The file-open dialog's request; the window shows it as its toolkit can.
struct FileDialogRequest {
    std::string filter;           // description|pattern pairs, "||" at the end
    std::string defaultExtension; // ".bin"
    std::string title;
    std::string initialFolder; // ends in '/', or empty
    unsigned flags;            // OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR
};

class DialogWindow {
public:
    virtual ~DialogWindow() = default;

    // Static texts, edits and button captions
    virtual void setText(int controlId, const std::string &text) = 0;
    virtual std::string text(int controlId) const = 0;
    virtual void setEnabled(int controlId, bool enabled) = 0;

    // Drop-down lists
    virtual void clearList(int controlId) = 0;
    virtual void addListEntry(int controlId, const std::string &entry) = 0;
    virtual void setListSelection(int controlId, int index) = 0;
    virtual int listSelection(int controlId) const = 0; // LIST_NO_SELECTION when none

    // A modal message box with an OK button; returns when it is dismissed.
    virtual void messageBox(const std::string &text) = 0;
    // The same box for a failure whose reason goes beyond its text (the Status of a REG
    // command, why a file cannot be had): the text stays as it is, the reason goes
    // beside it where the window has room for one.
    virtual void messageBoxWithReason(const std::string &text, const std::string & /*reason*/) { messageBox(text); }

    // Reading a control back failed (the transfer size is not an unsigned number):
    // tell the engineer and put the focus on the control.
    virtual void rejectField(int controlId, const std::string &prompt) = 0;

    // The full path of the chosen file, or nothing when cancelled.
    virtual std::optional<std::string> chooseFile(const FileDialogRequest &request) = 0;

    // Called after each pass of the register soak test, before its pause.
    virtual void testProgress(unsigned /*pass*/, unsigned /*passes*/) {}

    // A handler holds the thread for long (the soak test, between its passes): draw what
    // is waiting to be drawn and run the window's timers, but take no input, which
    // waits until the handler is done.
    virtual void keepDrawn() {}
};

} // namespace bench
