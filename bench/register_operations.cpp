// "Read", "Write" and "Test" of one indirect register of the selected tetrad.
#include "dialog_rules.h"
#include "format_text.h"
#include "pel_bench_dlg.h"
#include "reg_commands.h"
#include "status_names.h"

namespace bench {

// Takes address and tetrad from the controls, lets ctrl fill in record.value, and writes the
// result back through m_value. A failure is reported, but the value field is still refreshed from
// the record.
void Cpel_benchDlg::OnRead() {
    DoDataExchange(true);
    RegValueRecord record{};
    record.reg = parseHex32(m_address);
    record.tetrad = SelectedTetrad();
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_INDIRECT, &record);
    if (statusFailedForClient(status))
        window_.messageBoxWithReason(
            formatText("Error reading: Tetr = 0x%04X, Reg = 0x%04X", record.tetrad, record.reg), statusText(status));
    // Only the low 16 bits are shown, padded to four digits: 0x0001002A appears as 002A.
    m_value = formatText("%04X", record.value & 0xFFFF);
    DoDataExchange(false);
}

// Sends the parsed value as it stands, without the 16-bit mask OnRead applies to what it shows.
// Nothing is written back to the controls.
void Cpel_benchDlg::OnWrite() {
    DoDataExchange(true);
    RegValueRecord record{};
    record.reg = parseHex32(m_address);
    record.value = parseHex32(m_value);
    record.tetrad = SelectedTetrad();
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_WRITE_INDIRECT, &record);
    if (statusFailedForClient(status))
        window_.messageBoxWithReason(
            formatText("Error writing: Tetr = 0x%04X, Reg = 0x%04X", record.tetrad, record.reg), statusText(status));
}

void Cpel_benchDlg::OnTest() {
    window_.setText(IDC_TEST, "Testing...");
    DoDataExchange(true);
    const uint32_t address = parseHex32(m_address);
    const uint32_t written = parseHex32(m_value);
    RegValueRecord record{};
    record.tetrad = SelectedTetrad();
    record.reg = address;
    record.value = written;
    Status status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_WRITE_INDIRECT, &record);
    if (statusFailedForClient(status))
        window_.messageBoxWithReason(
            formatText("Error writing: Tetr = 0x%04X, Reg = 0x%04X", record.tetrad, record.reg), statusText(status));

    // The same record is read back into: a failed read compares what it left there.
    int errorCounter = 0;
    for (unsigned done = 0; done < testPasses_; ++done) {
        const unsigned pass = done + 1;
        status = zam_.ctrl(state_.serviceHandle, 0, REG_CMD_READ_INDIRECT, &record);
        if (statusFailedForClient(status))
            window_.messageBoxWithReason(
                formatText("Error reading: Tetr = 0x%04X, Reg = 0x%04X", record.tetrad, record.reg),
                statusText(status));
        const uint32_t read = record.value & 0xFFFF;
        if (read != written) {
            window_.messageBox(formatText("Error testing: write value = 0x%04X, read value = 0x%04X", written, read));
            ++errorCounter;
        }
        window_.testProgress(pass, testPasses_);
        window_.keepDrawn();
        pause_(DEFAULT_TEST_PAUSE_MS);
    }
    testErrorCount_ = errorCounter;
    window_.messageBox(formatText("Testing result: Error counter = %d", errorCounter));
    window_.setText(IDC_TEST, "Test");
}

} // namespace bench
