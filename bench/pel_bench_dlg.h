// The "Testing Registers" dialog: its data members, the data exchange with the
// controls, start-up and tear-down, and every button handler. It reaches its window
// only through bench::DialogWindow and the board only through bench::ZamApi, so the
// Qt dialog, the console front-end and the tests all drive the same logic.
//
// Driving it: construct, call OnInitDialog() once the window exists, call the On*
// handlers as the controls fire (OnSelchangeTetrad after the tetrad list selection
// changed), OnOK() for "Exit" (closes only when it returns true), and OnDestroy()
// once while the window is being destroyed, after Exit or Cancel alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bench_state.h"
#include "dialog_window.h"
#include "zam_api.h"

namespace bench {

class DataFileWriter;

constexpr unsigned DEFAULT_TEST_PASSES = 500;
constexpr unsigned DEFAULT_TEST_PAUSE_MS = 10; // between read-backs

// The soak test's pause between passes; the real one sleeps.
using PauseFunction = std::function<void(unsigned milliseconds)>;
void sleepMilliseconds(unsigned milliseconds);

class Cpel_benchDlg {
public:
    Cpel_benchDlg(DialogWindow &window, ZamApi &zam, std::string configFile = "zam.ini",
                  PauseFunction pause = sleepMilliseconds);
    virtual ~Cpel_benchDlg();
    Cpel_benchDlg(const Cpel_benchDlg &) = delete;
    Cpel_benchDlg &operator=(const Cpel_benchDlg &) = delete;

    // saveAndValidate false pushes every member into its control and returns true;
    // true reads the controls back, stopping at the first that fails (only the transfer
    // size can: rejectField is called and false returned).
    virtual bool DoDataExchange(bool saveAndValidate);

    // Fills both lists from the template, pushes the members, then connects to the
    // first board and describes tetrad 0. Always returns true.
    virtual bool OnInitDialog();
    // "Exit": reads the controls back; true when the dialog may close.
    bool OnOK();
    // Frees the transfer buffer, releases the service, closes the board, cleans up.
    void OnDestroy();

    void OnSelchangeTetrad();
    void OnGetStatus();
    void OnRead();
    void OnWrite();
    void OnTest();
    void OnPutData();
    void OnGetData();
    void OnSelectFile();

    void DescribeFifo(uint32_t tetrad);
    bool ShowStatus(uint32_t tetrad); // false when the status read failed
    void ReallocTransferBuffer();
    void RefreshTetrad(uint32_t tetrad);
    void ReadDataFile();
    void WriteDataFile(DataFileWriter &file); // the prepared file of "Get data"

    // The path whose folder the file dialog starts in; /proc/self/exe by default.
    void SetProgramPath(std::string path) { programPath_ = std::move(path); }

    const BenchState &state() const { return state_; }
    // How many read-backs "Test" makes; the dialog's are 500.
    void SetTestPasses(unsigned passes) { testPasses_ = passes; }
    // The error counter of the last "Test", as its result message shows it; 0 before any.
    int TestErrorCount() const { return testErrorCount_; }

    // Data members, bound to the edits by DoDataExchange
    std::string m_address = "0000"; // edit 2004
    std::string m_value = "0000";   // edit 2005
    std::string m_statusHex;        // edit 2006
    std::string m_statusBin;        // edit 2007
    static constexpr const char *DEFAULT_DATA_FILE = "tst_data.bin";
    std::string m_fileName = DEFAULT_DATA_FILE; // edit 2009
    uint32_t m_transferSize = 0;                // edit 2010

private:
    void ConnectBoard();
    uint32_t SelectedTetrad() const;
    bool DataFilePathAcceptable();

    DialogWindow &window_;
    ZamApi &zam_;
    std::string configFile_;
    PauseFunction pause_;
    std::string programPath_;
    BenchState state_;
    int testErrorCount_ = 0;
    unsigned testPasses_ = DEFAULT_TEST_PASSES;
};

} // namespace bench
