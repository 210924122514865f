// The Qt platform under Cpel_benchApp: makes the window and runs the dialog modally.
#pragma once

#include "pel_bench_app.h"

namespace bench::qt {

// The application's identity as Qt keeps it: the organisation of its settings (which
// the program never reads or writes) and its version.
void setApplicationIdentity();

class QtDialogHost : public DialogHost {
public:
    explicit QtDialogHost(ZamApi &shell) : DialogHost(shell) {}
    std::unique_ptr<DialogWindow> CreateDialogWindow() override;
    // attach, OnInitDialog, the modal loop, then OnDestroy while the window still exists
    int DoModal(Cpel_benchDlg &dialog, DialogWindow &window) override;
};

} // namespace bench::qt
