// pel_cli: the "Testing Registers" dialog driven from the command line. Each
// subcommand fills the fields and presses the button that the dialog would.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_arguments.h"
#include "console_window.h"
#include "dialog_rules.h"
#include "format_text.h"
#include "pel_bench_app.h"
#include "zam_api.h"

namespace {

using namespace bench;

enum class Action { Info, Status, Read, Write, Test, Put, Get };

// The options of one command line. CLI11 writes into these fields while it parses and CliHost
// keeps a reference, so the one object in main has to outlive both.
struct Request {
    Action action = Action::Info;
    std::string configFile = "zam.ini";
    // Kept as typed and turned into tetrad once parsing is over; it stays empty for info, which
    // takes no tetrad.
    std::string tetradText;
    unsigned tetrad = 0;
    std::string address;
    std::string value;
    std::string pattern = "8";
    // Unset differs from "0": without the option Transfer leaves the dialog's size field as it
    // stands.
    std::optional<std::string> size;
    std::optional<std::string> file;
};

// Pattern option values and their places in the pattern list
struct PatternChoice {
    const char *name;
    int listIndex;
};
constexpr PatternChoice PATTERN_CHOICES[] = {
    {"8", PATTERN_COUNTER_8},   {"16", PATTERN_COUNTER_16},  {"32", PATTERN_COUNTER_32},
    {"64", PATTERN_COUNTER_64}, {"file", PATTERN_FROM_FILE},
};

// Gives LIST_NO_SELECTION for a name outside the table. The --pattern check takes its names from
// the same table, so a parsed request does not get that far.
int patternIndex(const std::string &name) {
    for (const PatternChoice &choice : PATTERN_CHOICES)
        if (name == choice.name) return choice.listIndex;
    return LIST_NO_SELECTION;
}

std::vector<std::string> patternNames() {
    std::vector<std::string> names;
    for (const PatternChoice &choice : PATTERN_CHOICES) names.emplace_back(choice.name);
    return names;
}

// Stands in for the user: it supplies the window, then runs one command between the dialog's
// start-up and tear-down. CreateDialogWindow has to come before DoModal, which works through
// window_.
class CliHost : public DialogHost {
public:
    CliHost(const Request &request, ZamApi &shell) : DialogHost(shell), request_(request) {}

    std::unique_ptr<DialogWindow> CreateDialogWindow() override {
        // Ownership goes to the caller, while window_ keeps a plain pointer of the concrete type,
        // whose failure count and stored controls are needed later. The progress line is redrawn
        // with carriage returns, so it is switched on only when standard error is a terminal.
        auto window = std::make_unique<ConsoleWindow>(stderr, ::isatty(STDERR_FILENO) == 1);
        window_ = window.get();
        return window;
    }
    std::string ConfigFile() const override { return request_.configFile; }

    // Blocks for the whole life of the dialog, as a modal dialog would: initialise, run the
    // command, tear down. Results have to be read from the window before this returns.
    int DoModal(Cpel_benchDlg &dialog, DialogWindow &) override {
        dialog.OnInitDialog();
        // Start-up's messages are shown, but only the command's own decide the exit status.
        const unsigned startUpFailures = window_->failures();
        Run(dialog);
        // Compares counts instead of asking failed(), which would include start-up. With 2
        // failures after start-up and still 2 after the command the exit status is 0; with 3 it is
        // 1.
        failed_ = window_->failures() != startUpFailures;
        dialog.OnDestroy();
        window_ = nullptr; // the window goes with the dialog
        return IDOK;
    }

    int exitStatus() const { return failed_ ? 1 : 0; }

private:
    void Run(Cpel_benchDlg &dialog);
    void Info(Cpel_benchDlg &dialog);
    void Transfer(Cpel_benchDlg &dialog, bool put);
    // Setting the selection in memory only stores the index and notifies nobody, so the dialog's
    // change handler is called by hand when describe asks for it.
    void Select(Cpel_benchDlg &dialog, bool describe) {
        window_->setListSelection(IDC_TETRAD_LIST, static_cast<int>(request_.tetrad));
        if (describe) dialog.OnSelchangeTetrad();
    }
    // Results are printed only when the handler showed no failure.
    bool Clean(unsigned failuresBefore) const { return window_->failures() == failuresBefore; }

    const Request &request_;
    ConsoleWindow *window_ = nullptr;
    bool failed_ = false;
};

// With no entries in the tetrad list, as when ConnectBoard finds no board, only the board line is
// printed.
void CliHost::Info(Cpel_benchDlg &dialog) {
    std::printf("board: %s\n", window_->text(IDC_BOARD_LINE).c_str());
    const std::vector<std::string> entries = window_->listEntries(IDC_TETRAD_LIST);
    for (size_t tetrad = 0; tetrad < entries.size(); ++tetrad) {
        std::printf("tetrad %zu: %s\n", tetrad, entries[tetrad].c_str());
        window_->setListSelection(IDC_TETRAD_LIST, static_cast<int>(tetrad));
        unsigned before = window_->failures();
        // Emptied so that the previous tetrad's status cannot be printed as this one's. Text found
        // here after the handler is therefore new, and is shown even if the handler also reported
        // a failure.
        window_->setText(IDC_STATUS_HEX, "");
        dialog.OnSelchangeTetrad();
        std::printf("tetrad %zu %s\n", tetrad, window_->text(IDC_FIFO_LINE).c_str());
        if (Clean(before) || !window_->text(IDC_STATUS_HEX).empty())
            std::printf("tetrad %zu status: 0x%s %s\n", tetrad, window_->text(IDC_STATUS_HEX).c_str(),
                        window_->text(IDC_STATUS_BIN).c_str());
    }
}

// Follows the order a user would: choose the tetrad, the file, the size and the pattern, then
// press the button. Each step can stop the transfer before data moves.
void CliHost::Transfer(Cpel_benchDlg &dialog, bool put) {
    Select(dialog, true);
    const int button = put ? IDC_PUT_DATA : IDC_GET_DATA;
    // Calling a handler directly bypasses the disabled state that would keep a user from pressing
    // the button, so it is checked here. The message box counts as a failure and makes the exit
    // status 1.
    if (!window_->enabled(button)) {
        window_->messageBox(formatText("%s is not available on tetrad %u: %s", put ? "Put data" : "Get data",
                                       request_.tetrad, window_->text(IDC_FIFO_LINE).c_str()));
        return;
    }
    if (request_.file) {
        unsigned before = window_->failures();
        // The answer has to be stored first, because chooseFile returns at once with whatever is
        // stored.
        window_->answerFileDialog(*request_.file);
        dialog.OnSelectFile();
        // A refused path leaves the dialog's earlier file: never move data to or from that one.
        if (!Clean(before)) return;
    }
    // Set after the selection handler has run, so that nothing the handler puts in this field
    // replaces the size asked for.
    if (request_.size) window_->setText(IDC_TRANSFER_SIZE, *request_.size);
    if (put) window_->setListSelection(IDC_PATTERN_LIST, patternIndex(request_.pattern));

    unsigned before = window_->failures();
    // A steady clock is not moved by changes to the system time. The interval spans the whole
    // handler, including any file work it does.
    auto start = std::chrono::steady_clock::now();
    put ? dialog.OnPutData() : dialog.OnGetData();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!Clean(before)) return;
    const double bytes = dialog.m_transferSize;
    // An interval of zero ticks would divide by zero, so it counts as one nanosecond.
    const double seconds = elapsed.count() > 0 ? elapsed.count() : 1e-9;
    // The rate is in units of 1048576 bytes: 65536 bytes in 0.001 s print as 62.5 MiB/s.
    std::printf("%u bytes in %.6f s, %.1f MiB/s\n", dialog.m_transferSize, seconds, bytes / seconds / (1 << 20));
}

// The failure count is taken before the handler runs, so Clean judges this command alone and a
// result field is not printed after a failure.
void CliHost::Run(Cpel_benchDlg &dialog) {
    unsigned before = window_->failures();
    switch (request_.action) {
    case Action::Info:
        Info(dialog);
        break;
    case Action::Status:
        Select(dialog, false);
        dialog.OnGetStatus();
        if (Clean(before))
            std::printf("0x%s %s\n", window_->text(IDC_STATUS_HEX).c_str(), window_->text(IDC_STATUS_BIN).c_str());
        break;
    case Action::Read:
        Select(dialog, false);
        window_->setText(IDC_ADDRESS, request_.address);
        dialog.OnRead();
        // The address is echoed as parseHex32 reads it, not as typed: 1G prints as 0x0001.
        if (Clean(before))
            std::printf("0x%04X = 0x%s\n", parseHex32(request_.address), window_->text(IDC_VALUE).c_str());
        break;
    case Action::Write:
        Select(dialog, false);
        window_->setText(IDC_ADDRESS, request_.address);
        window_->setText(IDC_VALUE, request_.value);
        dialog.OnWrite();
        if (Clean(before)) std::printf("0x%04X := 0x%04X\n", parseHex32(request_.address), parseHex32(request_.value));
        break;
    case Action::Test: {
        Select(dialog, false);
        window_->setText(IDC_ADDRESS, request_.address);
        window_->setText(IDC_VALUE, request_.value);
        dialog.OnTest();
        // Printed without asking Clean, because an error count is a result in itself.
        // ConsoleWindow counts any message but the zero-error one as a failure, so the exit status
        // still tells the two apart.
        std::printf("errors: %d\n", dialog.TestErrorCount());
        break;
    }
    case Action::Put:
        Transfer(dialog, true);
        break;
    case Action::Get:
        Transfer(dialog, false);
        break;
    }
}

} // namespace

int main(int argc, char **argv) {
    Request request;
    CLI::App app{"The \"Testing Registers\" dialog from the command line"};
    // Exactly one subcommand must be given, so one of the callbacks below sets the action.
    app.require_subcommand(1);
    app.set_version_flag("--version", "pel_cli " PEL_BENCH_VERSION);
    app.add_option("--config", request.configFile, "The shell's configuration file")->capture_default_str();

    // Read as text: CLI11 would take 077 for octal and 0x7 for hexadecimal.
    auto tetradCheck = CLI::Validator(
        [](std::string &text) { return parseTetradArgument(text) ? std::string() : tetradArgumentProblem(text); },
        "0-7");
    auto tetradOption = [&](CLI::App *command) {
        command->add_option("T", request.tetradText, "Tetrad number (decimal)")->required()->check(tetradCheck);
    };
    auto sizeCheck = CLI::Validator(
        [](std::string &text) {
            // To CLI11 an empty string means accepted and any other text is the error to show. The
            // text itself is passed on unchanged.
            return parseUnsignedDecimal(text) ? std::string() : "not a byte count from 0 to 4294967295";
        },
        "BYTES");
    auto transferOptions = [&](CLI::App *command) {
        tetradOption(command);
        command->add_option("--size", request.size, "Transfer size in bytes (default: the FIFO size)")
            ->check(sizeCheck);
        command->add_option("--file", request.file, "Data file (default: tst_data.bin)");
    };

    CLI::App *info = app.add_subcommand("info", "Board line, tetrad list, each tetrad's FIFO line and status");
    // Callbacks run inside app.parse, and only for the subcommand given.
    info->callback([&] { request.action = Action::Info; });

    CLI::App *status = app.add_subcommand("status", "Status word of a tetrad");
    tetradOption(status);
    status->callback([&] { request.action = Action::Status; });

    CLI::App *read = app.add_subcommand("read", "Read an indirect register");
    tetradOption(read);
    read->add_option("ADDR", request.address, "Register address (hex)")->required();
    read->callback([&] { request.action = Action::Read; });

    CLI::App *write = app.add_subcommand("write", "Write an indirect register");
    tetradOption(write);
    write->add_option("ADDR", request.address, "Register address (hex)")->required();
    write->add_option("VALUE", request.value, "Value (hex)")->required();
    write->callback([&] { request.action = Action::Write; });

    CLI::App *test = app.add_subcommand("test", "Write a register once and read it back 500 times");
    tetradOption(test);
    test->add_option("ADDR", request.address, "Register address (hex)")->required();
    test->add_option("VALUE", request.value, "Value (hex)")->required();
    test->callback([&] { request.action = Action::Test; });

    CLI::App *put = app.add_subcommand("put", "Put data into a tetrad's FIFO");
    transferOptions(put);
    put->add_option("--pattern", request.pattern, "Counter width or file")
        ->check(CLI::IsMember(patternNames()))
        ->capture_default_str();
    put->callback([&] { request.action = Action::Put; });

    CLI::App *get = app.add_subcommand("get", "Get data from a tetrad's FIFO into the data file");
    transferOptions(get);
    get->callback([&] { request.action = Action::Get; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // Help and version requests also arrive as exceptions, with code 0. Other parse errors
        // become 2, which keeps 1 for a command that ran and failed.
        int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    // The check has already accepted this text with the same parser, so the optional holds a
    // value.
    if (!request.tetradText.empty()) request.tetrad = *parseTetradArgument(request.tetradText);

    try {
        // Declared before the host, which refers to it, so it is destroyed after the host.
        LibZamApi shell;
        CliHost host(request, shell);
        Cpel_benchApp application;
        application.InitInstance(host);
        return host.exitStatus();
    } catch (const std::exception &error) {
        // Only memory can run out here (a shell reporting absurd counts, say).
        std::fprintf(stderr, "pel_cli: %s\n", error.what());
        return 1;
    }
}
