// The Qt platform under Cpel_benchApp: makes the window and runs the dialog modally.
#pragma once

#include <functional>
#include <string>

#include "pel_bench_app.h"

namespace bench::qt {

// The application's identity as Qt keeps it: the organisation of its settings (which
// the program never reads or writes) and its version.
void setApplicationIdentity();

class QtDialogHost : public DialogHost {
public:
    // `refuseAfterStartUp`, asked once start-up is done: true closes the dialog unshown.
    explicit QtDialogHost(ZamApi &shell, std::string configFile = "zam.ini",
                          std::function<bool()> refuseAfterStartUp = {})
        : DialogHost(shell), configFile_(std::move(configFile)), refuseAfterStartUp_(std::move(refuseAfterStartUp)) {}
    std::unique_ptr<DialogWindow> CreateDialogWindow() override;
    std::string ConfigFile() const override { return configFile_; }
    // attach, OnInitDialog, the modal loop, then OnDestroy while the window still exists
    int DoModal(Cpel_benchDlg &dialog, DialogWindow &window) override;
    bool refused() const { return refused_; }

private:
    std::string configFile_;
    std::function<bool()> refuseAfterStartUp_;
    bool refused_ = false;
};

} // namespace bench::qt
