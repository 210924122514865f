// The application: runs the one modal dialog on whatever window system the host brings.
//
// A DialogHost is the platform under the application (the Qt program, pel_cli, a
// test), made with the shell that the program's main brings (libzam.so, or a fake in a
// test). InitInstance asks it for the window and the shell, builds Cpel_benchDlg on
// them and hands both to DoModal, which must
//   1. call dialog.OnInitDialog() once the window exists,
//   2. route the controls' events to the dialog's handlers until Exit (dialog.OnOK()
//      returned true) or Cancel (no read-back) ends it,
//   3. call dialog.OnDestroy() once, while the window still exists,
// and return the dialog's result, which the application does not use.
#pragma once

#include <memory>
#include <string>

#include "dialog_window.h"
#include "pel_bench_dlg.h"
#include "zam_api.h"

namespace bench {

class DialogHost {
public:
    explicit DialogHost(ZamApi &shell) : shell_(shell) {}
    virtual ~DialogHost() = default;

    virtual std::unique_ptr<DialogWindow> CreateDialogWindow() = 0;
    virtual int DoModal(Cpel_benchDlg &dialog, DialogWindow &window) = 0;

    // The shell the dialog talks to.
    ZamApi &Shell() const { return shell_; }
    virtual std::string ConfigFile() const { return "zam.ini"; }
    virtual PauseFunction Pause() const { return sleepMilliseconds; }
    // The program's own path (its folder is where the file dialog starts); empty: /proc/self/exe.
    virtual std::string ProgramPath() const { return {}; }

private:
    ZamApi &shell_;
};

class Cpel_benchApp {
public:
    Cpel_benchApp() = default;
    virtual ~Cpel_benchApp() = default;

    // Builds and runs the dialog on the host; returns 0 (FALSE): the program ends
    // when the dialog does.
    virtual int InitInstance(DialogHost &host);
};

} // namespace bench
