// Construction, data exchange, start-up and tear-down of the dialog.
#include "pel_bench_dlg.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "dialog_rules.h"

namespace bench {

namespace {

// Edits bound to text members, in exchange order
struct TextBinding {
    int controlId;
    std::string Cpel_benchDlg::*member;
};

constexpr TextBinding TEXT_BINDINGS[] = {
    {IDC_ADDRESS, &Cpel_benchDlg::m_address},      {IDC_VALUE, &Cpel_benchDlg::m_value},
    {IDC_STATUS_HEX, &Cpel_benchDlg::m_statusHex}, {IDC_STATUS_BIN, &Cpel_benchDlg::m_statusBin},
    {IDC_FILE_NAME, &Cpel_benchDlg::m_fileName},
};

// What the dialog template puts into the two lists before start-up
constexpr const char *TEMPLATE_TETRAD_ENTRIES[] = {"1 (MAIN)", "2 (BASE_DAC)", "3 (PIO_STD)"};
constexpr const char *TEMPLATE_PATTERN_ENTRIES[] = {"8 bit counter", "16 bit counter", "32 bit counter"};

constexpr const char *TRANSFER_SIZE_PROMPT = "Enter the transfer size as a whole number of bytes from 0 to 4294967295.";

std::string runningProgramPath() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
    return std::string(path, static_cast<size_t>(length));
}

} // namespace

void sleepMilliseconds(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

Cpel_benchDlg::Cpel_benchDlg(DialogWindow &window, ZamApi &zam, std::string configFile, PauseFunction pause)
    : window_(window), zam_(zam), configFile_(std::move(configFile)), pause_(std::move(pause)),
      programPath_(runningProgramPath()) {
    if (!pause_) pause_ = sleepMilliseconds;
}

Cpel_benchDlg::~Cpel_benchDlg() = default;

bool Cpel_benchDlg::DoDataExchange(bool saveAndValidate) {
    if (!saveAndValidate) {
        for (const TextBinding &binding : TEXT_BINDINGS) window_.setText(binding.controlId, this->*binding.member);
        window_.setText(IDC_TRANSFER_SIZE, std::to_string(m_transferSize));
        return true;
    }
    for (const TextBinding &binding : TEXT_BINDINGS) this->*binding.member = window_.text(binding.controlId);
    std::optional<uint32_t> size = parseUnsignedDecimal(window_.text(IDC_TRANSFER_SIZE));
    if (!size) {
        window_.rejectField(IDC_TRANSFER_SIZE, TRANSFER_SIZE_PROMPT);
        return false;
    }
    m_transferSize = *size;
    return true;
}

bool Cpel_benchDlg::OnInitDialog() {
    // The platform's part: the template's list entries, no selection, then one push.
    window_.clearList(IDC_TETRAD_LIST);
    for (const char *entry : TEMPLATE_TETRAD_ENTRIES) window_.addListEntry(IDC_TETRAD_LIST, entry);
    window_.setListSelection(IDC_TETRAD_LIST, LIST_NO_SELECTION);
    window_.clearList(IDC_PATTERN_LIST);
    for (const char *entry : TEMPLATE_PATTERN_ENTRIES) window_.addListEntry(IDC_PATTERN_LIST, entry);
    window_.setListSelection(IDC_PATTERN_LIST, LIST_NO_SELECTION);
    DoDataExchange(false);

    ConnectBoard();
    return true;
}

bool Cpel_benchDlg::OnOK() { return DoDataExchange(true); }

void Cpel_benchDlg::OnDestroy() {
    // Every step runs whatever start-up obtained; handles that were never had are 0. Their
    // results are not examined: the dialog is going, and a handle of 0 answers an error.
    state_.transferBuffer.release();
    ignoreStatus(zam_.release(state_.serviceHandle, 0));
    ignoreStatus(zam_.close(state_.boardHandle));
    ignoreStatus(zam_.cleanup());
}

uint32_t Cpel_benchDlg::SelectedTetrad() const {
    // No selection travels as the list's error index, as the 32-bit pattern of -1.
    return static_cast<uint32_t>(window_.listSelection(IDC_TETRAD_LIST));
}

} // namespace bench
