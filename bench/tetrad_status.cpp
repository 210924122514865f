// The selected tetrad: its FIFO line, the FIFO buttons, the transfer size and buffer,
// and its status word.
#include <cstring>

#include "format_text.h"
#include "pel_bench_dlg.h"
#include "reg_commands.h"
#include "status_names.h"

namespace bench {

// Reads the FIFO flags of the tetrad, builds the text line from them, and enables at most one of
// the two data buttons. It also sets state_.fifoSize, which RefreshTetrad uses for the transfer
// size. A failed flags read is reported and the flags are then taken from the record as it stands.
void Cpel_benchDlg::DescribeFifo(uint32_t tetrad) {
    std::string line = "FIFO: ";
    RegValueRecord record{};
    record.tetrad = tetrad;
    record.reg = REG_INDIRECT_FIFO_FLAGS;
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_INDIRECT, &record);
    if (statusFailedForClient(status))
        window_.messageBoxWithReason(
            formatText("Error operation: Tetr = 0x%04X, Reg = 0x%04X", record.tetrad, record.reg), statusText(status));
    const uint32_t flags = record.value;

    // With neither direction flag both buttons go off and state_.fifoSize keeps its earlier value.
    if ((flags & (FIFO_FLAG_INPUT | FIFO_FLAG_OUTPUT)) == 0) {
        line += "none";
        window_.setEnabled(IDC_GET_DATA, false);
        window_.setEnabled(IDC_PUT_DATA, false);
    } else {
        // Input wins if both flags are set. An input FIFO can only be read from (Get data), an
        // output FIFO only written to (Put data).
        const bool input = (flags & FIFO_FLAG_INPUT) != 0;
        line += input ? "input, " : "output, ";
        window_.setEnabled(IDC_GET_DATA, input);
        window_.setEnabled(IDC_PUT_DATA, !input);
        if (flags & FIFO_FLAG_EXTERNAL) {
            line += "external, size = unknown";
            state_.fifoSize = INITIAL_FIFO_SIZE;
        } else {
            // Width and depth results are not examined; a failed read counts as 0.
            record.reg = REG_INDIRECT_FIFO_WIDTH;
            // The record still holds the previous result, so it is cleared before each read;
            // otherwise a failed read could pass the flags off as a width.
            record.value = 0;
            ignoreStatus(zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_INDIRECT, &record));
            const uint32_t widthBits = record.value;
            record.reg = REG_INDIRECT_FIFO_DEPTH;
            record.value = 0;
            ignoreStatus(zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_INDIRECT, &record));
            const uint32_t depthWords = record.value;
            // Bits become bytes before multiplying: 64 bits and 8192 words give 8 * 8192 = 65536
            // bytes, shown as 64 kBytes. A width below 8 bits gives 0.
            state_.fifoSize = (widthBits >> 3) * depthWords;
            line += formatText("internal, size = %d kBytes", static_cast<int>(state_.fifoSize >> 10));
        }
    }
    window_.setText(IDC_FIFO_LINE, line);
}

// Returns false after reporting a failed read, and then leaves the status texts and the controls
// as they were.
bool Cpel_benchDlg::ShowStatus(uint32_t tetrad) {
    RegValueRecord record{};
    record.tetrad = tetrad;
    record.reg = REG_DIRECT_STATUS;
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_DIRECT, &record);
    if (statusFailedForClient(status)) {
        window_.messageBoxWithReason(formatText("Error getting status: Tetr = 0x%04X", record.tetrad),
                                     statusText(status));
        return false;
    }
    const uint32_t word = record.value & 0xFFFF;
    m_statusHex = formatText("%04X", word);
    m_statusBin.clear();
    // Highest bit first, always 16 digits: 0x8001 becomes 1000000000000001, in the same order as
    // the hex text.
    for (int bit = 15; bit >= 0; --bit) m_statusBin += (word >> bit) & 1 ? '1' : '0';
    DoDataExchange(false);
    return true;
}

void Cpel_benchDlg::ReallocTransferBuffer() {
    // A buffer of the size asked for is kept and zeroed, which is what a fresh one holds:
    // mapping hundreds of MiB afresh on every press costs several times the zeroing.
    if (state_.transferBuffer && state_.transferBuffer.size() == m_transferSize) {
        std::memset(state_.transferBuffer.data(), 0, m_transferSize);
        return;
    }
    // The old buffer goes first, so the two are not held at the same time. If the allocation
    // fails, the buffer stays empty and tests as false.
    state_.transferBuffer.release();
    state_.transferBuffer = kernel::PageBuffer::allocate(m_transferSize);
    if (!state_.transferBuffer) window_.messageBox("VirtualAlloc() is error!!!");
}

// The order matters: DescribeFifo settles fifoSize, the transfer size is copied from it, and the
// buffer is then made to that size.
void Cpel_benchDlg::RefreshTetrad(uint32_t tetrad) {
    DescribeFifo(tetrad);
    m_transferSize = state_.fifoSize;
    ReallocTransferBuffer();
    ShowStatus(tetrad);
}

void Cpel_benchDlg::OnSelchangeTetrad() { RefreshTetrad(SelectedTetrad()); }

void Cpel_benchDlg::OnGetStatus() {
    // Reads the controls in first, because ShowStatus writes the members back and would otherwise
    // replace text typed since the last exchange.
    DoDataExchange(true);
    ShowStatus(SelectedTetrad());
}

} // namespace bench
