// "Put data", "Get data", the data file and its choice.
//
// Files are opened with POSIX calls; the Windows share modes of the data file have no
// POSIX counterpart, so others may open it as they like while it is in use. "Get data"
// writes through DataFileWriter: see data_file.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data_file.h"
#include "dialog_rules.h"
#include "format_text.h"
#include "pel_bench_dlg.h"
#include "reg_commands.h"
#include "status_names.h"
#include "unique_fd.h"

namespace bench {

namespace {

constexpr const char *DATA_FILE_FILTER = "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";
constexpr const char *DATA_FILE_EXTENSION = ".bin";
constexpr const char *DATA_FILE_TITLE = "Select data file";
constexpr unsigned OFN_OVERWRITEPROMPT = 0x2;
constexpr unsigned OFN_HIDEREADONLY = 0x4;
constexpr unsigned OFN_NOCHANGEDIR = 0x8;

} // namespace

bool Cpel_benchDlg::DataFilePathAcceptable() {
    if (pathCharacterCount(m_fileName) <= MAX_DATA_FILE_PATH) return true;
    window_.messageBox(formatText("The data file path is longer than %zu characters", MAX_DATA_FILE_PATH));
    return false;
}

void Cpel_benchDlg::OnPutData() {
    DoDataExchange(true);
    ReallocTransferBuffer();
    if (!state_.transferBuffer) return; // nothing to fill or send
    const uint32_t tetrad = SelectedTetrad();
    const int pattern = window_.listSelection(IDC_PATTERN_LIST);
    if (pattern == PATTERN_FROM_FILE)
        ReadDataFile();
    else
        fillCounterPattern(state_.transferBuffer.data(), m_transferSize, pattern);

    RegBufferRecord record{};
    record.tetrad = tetrad;
    record.reg = REG_DIRECT_FIFO_DATA;
    record.buffer = state_.transferBuffer.data();
    record.size = m_transferSize;
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_WRITE_DIRECT_BLOCK, &record);
    if (statusFailedForClient(status))
        window_.messageBoxWithReason(formatText("Error writing data into FIFO: Tetr = 0x%04X", record.tetrad),
                                     statusText(status));
}

void Cpel_benchDlg::OnGetData() {
    DoDataExchange(true);
    ReallocTransferBuffer();
    if (!state_.transferBuffer) return; // nothing to read into or store
    // The file must be writable before the block is read: a block read from the FIFO
    // is gone from it, and would be lost with nowhere to go.
    if (!DataFilePathAcceptable()) return;
    std::string reason;
    DataFileWriter file = DataFileWriter::prepare(m_fileName, reason);
    if (!file) {
        window_.messageBoxWithReason("Create file error", reason);
        return;
    }
    RegBufferRecord record{};
    record.tetrad = SelectedTetrad();
    record.reg = REG_DIRECT_FIFO_DATA;
    record.buffer = state_.transferBuffer.data();
    record.size = m_transferSize;
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_DIRECT_BLOCK, &record);
    if (statusFailedForClient(status)) {
        window_.messageBoxWithReason(formatText("Error reading data from FIFO: Tetr = 0x%04X", record.tetrad),
                                     statusText(status));
        return; // the name is left as it was
    }
    WriteDataFile(file);
}

void Cpel_benchDlg::WriteDataFile(DataFileWriter &file) {
    // A short write is a failure; either way the name shows all of the block or none of it.
    std::string reason;
    const size_t total = state_.transferBuffer ? m_transferSize : 0;
    if (!file.write(state_.transferBuffer.data(), total, reason) || !file.commit(reason))
        window_.messageBoxWithReason("Write file error", reason);
}

void Cpel_benchDlg::ReadDataFile() {
    if (!DataFilePathAcceptable()) return;
    kernel::UniqueFd file(::open(m_fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        window_.messageBoxWithReason("Open file error", formatText("%s: %s", m_fileName.c_str(), std::strerror(errno)));
        return;
    }
    // Until N bytes or the end of the file; the rest of the buffer keeps its zeros.
    auto *bytes = static_cast<char *>(state_.transferBuffer.data());
    const size_t total = state_.transferBuffer ? m_transferSize : 0;
    size_t done = 0;
    while (done < total) {
        ssize_t n = ::read(file.get(), bytes + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            window_.messageBoxWithReason("Read file error",
                                         formatText("%s: %s", m_fileName.c_str(), std::strerror(errno)));
            return;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
}

void Cpel_benchDlg::OnSelectFile() {
    FileDialogRequest request;
    request.filter = DATA_FILE_FILTER;
    request.defaultExtension = DATA_FILE_EXTENSION;
    request.title = DATA_FILE_TITLE;
    request.initialFolder = fileDialogFolder(programPath_);
    request.flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    std::optional<std::string> chosen = window_.chooseFile(request);
    if (!chosen) return;
    if (pathCharacterCount(*chosen) > MAX_DATA_FILE_PATH) {
        window_.messageBox(formatText("The data file path is longer than %zu characters", MAX_DATA_FILE_PATH));
        return;
    }
    m_fileName = *chosen;
    DoDataExchange(false);
}

} // namespace bench
