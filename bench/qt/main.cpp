// pel_bench: brings Qt up and runs the "Testing Registers" dialog.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "pel_bench_app.h"
#include "qt_dialog_host.h"
#include "zam_api.h"

bench::Cpel_benchApp theApp;

namespace {

// --help and --version are answered before Qt starts, so they work without a display.
bool answeredInformation(int argc, char **argv) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("pel_bench " PEL_BENCH_VERSION "\n");
        return true;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf("Usage: pel_bench [--help] [--version]\n"
                    "Opens the \"Testing Registers\" dialog on the first board of the shell.\n"
                    "\n"
                    "Options:\n"
                    "  --help     print this help and exit\n"
                    "  --version  print the program's version and exit\n");
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (answeredInformation(argc, argv)) return 0;
    QApplication application(argc, argv);
    bench::qt::setApplicationIdentity();
    bench::LibZamApi shell;
    bench::qt::QtDialogHost host(shell);
    theApp.InitInstance(host);
    return 0;
}
