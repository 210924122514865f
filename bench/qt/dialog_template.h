// Dialog template 102, "Testing Registers": the dialog's frame and its 26 controls in
// template order, which is also the tab order. Positions and sizes are dialog units.
#pragma once

#include <array>
#include <string_view>

#include "dialog_window.h"

namespace bench::qt {

constexpr int IDC_STATIC = -1; // labels and group boxes have no id of their own

enum class ControlKind { PushButton, DropDownList, StaticText, GroupBox, Edit };

// Style flags, named after the template's own styles
enum ControlStyle : unsigned {
    STYLE_NONE = 0,
    BS_DEFPUSHBUTTON = 1u << 0, // the dialog's default button
    WS_DISABLED = 1u << 1,
    WS_TABSTOP = 1u << 2,
    WS_VSCROLL = 1u << 3,       // drop-down lists: scroll bar in the opened list
    SS_CENTER_SUNKEN = 1u << 4, // text centred both ways in a sunken frame
    SS_LEFTNOWORDWRAP = 1u << 5,
    ES_NOAUTOHSCROLL_LIMIT = 1u << 6, // edit without horizontal scrolling: text limited to the box
};

struct DialogControl {
    int id;
    ControlKind kind;
    const char *caption; // nullptr: none
    int x, y, cx, cy;    // for a drop-down list, cy is the height of the opened list
    unsigned style;
};

using K = ControlKind;
constexpr unsigned BUTTON = WS_TABSTOP;
constexpr unsigned LIST = WS_TABSTOP | WS_VSCROLL;
constexpr unsigned EDIT = WS_TABSTOP | ES_NOAUTOHSCROLL_LIMIT;

// clang-format off: one row per control, in the template's own columns
constexpr std::array<DialogControl, 26> DIALOG_102_CONTROLS{{
    {IDOK, K::PushButton, "Exit", 114, 278, 50, 16, BUTTON | BS_DEFPUSHBUTTON},
    {IDC_TETRAD_LIST, K::DropDownList, nullptr, 112, 38, 86, 83, LIST},
    {IDC_BOARD_LINE, K::StaticText, "TODO: Place dialog controls here.", 7, 7, 265, 22, SS_CENTER_SUNKEN},
    {IDC_STATIC, K::StaticText, "Tetrad:", 81, 41, 25, 8, STYLE_NONE},
    {IDC_STATIC, K::StaticText, "Address (hex):", 17, 230, 49, 8, SS_LEFTNOWORDWRAP},
    {IDC_STATIC, K::GroupBox, "Indirect Register Operations", 7, 215, 265, 54, STYLE_NONE},
    {IDC_STATIC, K::StaticText, "Value (hex):", 26, 249, 40, 8, SS_LEFTNOWORDWRAP},
    {IDC_ADDRESS, K::Edit, nullptr, 67, 228, 37, 14, EDIT},
    {IDC_VALUE, K::Edit, nullptr, 67, 247, 37, 14, EDIT},
    {IDC_WRITE, K::PushButton, "Write", 125, 246, 50, 16, BUTTON},
    {IDC_READ, K::PushButton, "Read", 125, 225, 50, 16, BUTTON},
    {IDC_FIFO_LINE, K::StaticText, "TODO: Place dialog controls here.", 7, 103, 265, 22, SS_CENTER_SUNKEN},
    {IDC_STATIC, K::StaticText, "Hex:", 17, 73, 16, 8, SS_LEFTNOWORDWRAP},
    {IDC_STATUS_HEX, K::Edit, nullptr, 35, 71, 37, 14, EDIT | WS_DISABLED},
    {IDC_GET_STATUS, K::PushButton, "Get", 207, 69, 50, 16, BUTTON},
    {IDC_STATIC, K::GroupBox, "Status", 7, 57, 266, 36, STYLE_NONE},
    {IDC_STATUS_BIN, K::Edit, nullptr, 104, 71, 80, 14, EDIT | WS_DISABLED},
    {IDC_STATIC, K::StaticText, "Bin:", 88, 73, 13, 8, SS_LEFTNOWORDWRAP},
    {IDC_STATIC, K::GroupBox, "FIFO Operations", 7, 135, 265, 69, STYLE_NONE},
    {IDC_PUT_DATA, K::PushButton, "Put data", 141, 151, 50, 16, BUTTON},
    {IDC_GET_DATA, K::PushButton, "Get data", 17, 151, 50, 16, BUTTON},
    {IDC_PATTERN_LIST, K::DropDownList, nullptr, 197, 152, 66, 83, LIST},
    {IDC_SELECT_FILE, K::PushButton, "&...", 19, 180, 16, 14, BUTTON},
    {IDC_FILE_NAME, K::Edit, nullptr, 43, 180, 220, 14, EDIT | WS_DISABLED},
    {IDC_TRANSFER_SIZE, K::Edit, nullptr, 78, 152, 51, 14, EDIT},
    {IDC_TEST, K::PushButton, "Test", 187, 234, 50, 16, BUTTON},
}};
// clang-format on

struct DialogFrame {
    const char *caption;
    int cx, cy; // client area, dialog units
    const char *fontFamily;
    int fontPointSize;
};

constexpr DialogFrame DIALOG_102_FRAME{"Testing Registers", 280, 300, "DejaVu Sans", 8};

// The template's initialisation data: list entries present before the board is asked.
struct InitialListEntries {
    int id;
    std::array<const char *, 3> entries;
};

constexpr std::array<InitialListEntries, 2> DIALOG_102_LIST_ENTRIES{{
    {IDC_TETRAD_LIST, {"1 (MAIN)", "2 (BASE_DAC)", "3 (PIO_STD)"}},
    {IDC_PATTERN_LIST, {"8 bit counter", "16 bit counter", "32 bit counter"}},
}};

// The record of the control with this id, or nullptr (labels and group boxes have none).
constexpr const DialogControl *findControl(int id) {
    if (id == IDC_STATIC) return nullptr;
    for (const DialogControl &c : DIALOG_102_CONTROLS)
        if (c.id == id) return &c;
    return nullptr;
}

} // namespace bench::qt
