// pel_bench: brings Qt up and runs the "Testing Registers" dialog.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "pel_bench_app.h"
#include "qt_dialog_host.h"
#include "zam_api.h"

bench::Cpel_benchApp theApp;

namespace {

constexpr const char *USAGE = "Usage: pel_bench [--help] [--version] [--config FILE]\n";
constexpr const char *CONFIG_OPTION = "--config";

// What the command line asks; read before Qt starts, so that every answer but the dialog
// itself works without a display.
struct Arguments {
    enum class Ask { Dialog, Help, Version, Usage } ask = Ask::Dialog;
    std::string configFile = "zam.ini";
    bool configNamed = false; // given with --config: it must be there, no built-in board instead
    std::string problem;
};

Arguments readArguments(int argc, char **argv) {
    Arguments arguments;
    const auto refuse = [&](std::string problem) {
        arguments.ask = Arguments::Ask::Usage;
        arguments.problem = std::move(problem);
        return arguments;
    };
    for (int k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (argument == "--help" || argument == "--version") {
            if (argc != 2) return refuse(argument + " is given alone");
            arguments.ask = argument == "--help" ? Arguments::Ask::Help : Arguments::Ask::Version;
        } else if (argument == CONFIG_OPTION || argument.rfind(std::string(CONFIG_OPTION) + "=", 0) == 0) {
            if (arguments.configNamed) return refuse("--config is given more than once");
            const bool joined = argument != CONFIG_OPTION;
            if (!joined && k + 1 == argc) return refuse("--config needs a file name");
            arguments.configFile = joined ? argument.substr(std::strlen(CONFIG_OPTION) + 1) : argv[++k];
            if (arguments.configFile.empty()) return refuse("--config needs a file name");
            arguments.configNamed = true;
        } else {
            return refuse("unknown argument: " + argument);
        }
    }
    return arguments;
}

} // namespace

int main(int argc, char **argv) {
    const Arguments arguments = readArguments(argc, argv);
    switch (arguments.ask) {
    case Arguments::Ask::Version:
        std::printf("pel_bench " PEL_BENCH_VERSION "\n");
        return 0;
    case Arguments::Ask::Help:
        std::printf("%s"
                    "Opens the \"Testing Registers\" dialog on the first board of the shell.\n"
                    "\n"
                    "Options:\n"
                    "  --help         print this help and exit\n"
                    "  --version      print the program's version and exit\n"
                    "  --config FILE  the shell's configuration file instead of zam.ini; it must be there\n"
                    "                 (without this option a missing zam.ini means the built-in board)\n",
                    USAGE);
        return 0;
    case Arguments::Ask::Usage:
        std::fprintf(stderr, "pel_bench: %s\n%sRun with --help for more information.\n", arguments.problem.c_str(),
                     USAGE);
        return 2;
    case Arguments::Ask::Dialog:
        break;
    }
    int qtArgc = 1; // every argument was pel_bench's own
    QApplication application(qtArgc, argv);
    bench::qt::setApplicationIdentity();
    bench::LibZamApi shell(arguments.configNamed);
    // A file the user named that the shell cannot serve: its line on standard error, no window.
    bench::qt::QtDialogHost host(shell, arguments.configFile, [&] {
        return arguments.configNamed && shell.lastInitStatus() == STATUS_CONFIG_ERROR;
    });
    theApp.InitInstance(host);
    return host.refused() ? 2 : 0;
}
