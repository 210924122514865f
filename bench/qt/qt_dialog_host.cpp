#include "qt_dialog_host.h"

#include <QCoreApplication>

#include "qt_dialog_window.h"

namespace bench::qt {

void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PEL_BENCH_VERSION));
}

std::unique_ptr<DialogWindow> QtDialogHost::CreateDialogWindow() { return std::make_unique<QtDialogWindow>(); }

int QtDialogHost::DoModal(Cpel_benchDlg &dialog, DialogWindow &window) {
    auto *qtWindow = dynamic_cast<QtDialogWindow *>(&window);
    if (!qtWindow) return QDialog::Rejected;
    qtWindow->attach(dialog);
    dialog.OnInitDialog();
    if (refuseAfterStartUp_ && refuseAfterStartUp_()) {
        refused_ = true;
        dialog.OnDestroy();
        return QDialog::Rejected;
    }
    const int result = qtWindow->exec();
    dialog.OnDestroy();
    return result;
}

} // namespace bench::qt
