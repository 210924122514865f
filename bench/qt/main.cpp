// pel_bench: brings Qt up and runs the "Testing Registers" dialog.
#include <QApplication>

#include "pel_bench_app.h"
#include "qt_dialog_host.h"

bench::Cpel_benchApp theApp;

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    bench::qt::setApplicationIdentity();
    bench::qt::QtDialogHost host;
    theApp.InitInstance(host);
    return 0;
}
