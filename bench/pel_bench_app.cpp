/*
 * Runs one modal dialog on the host's window, which is declared first so that it outlives the
 * dialog holding a reference to it.
 */
#include "pel_bench_app.h"

namespace bench {

int Cpel_benchApp::InitInstance(DialogHost &host) {
    std::unique_ptr<DialogWindow> window = host.CreateDialogWindow();
    if (!window) return 0;
    Cpel_benchDlg dialog(*window, host.Shell(), host.ConfigFile(), host.Pause());
    if (std::string path = host.ProgramPath(); !path.empty()) dialog.SetProgramPath(std::move(path));
    host.DoModal(dialog, *window);
    return 0;
}

} // namespace bench
