// pel_cli: the "Testing Registers" dialog driven from the command line. Each
// subcommand fills the fields and presses the button that the dialog would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
#include "recording_zam.h"
#include "reg_commands.h"
#include "status_names.h"
#include "unique_fd.h"
#include "zam_api.h"

namespace {

using namespace bench;

enum class Action { Info, Status, Read, Write, Test, Put, Get, Reset };

struct Request {
    Action action = Action::Info;
    std::string configFile = "zam.ini";
    bool configNamed = false; // given with --config: it must be there, no built-in board instead
    std::string tetradText;
    unsigned tetrad = 0;
    std::string address;
    std::string value;
    std::string pattern = "8";
    std::optional<std::string> size;
    std::optional<std::string> file;
    unsigned passes = DEFAULT_TEST_PASSES;
    unsigned pauseMs = DEFAULT_TEST_PAUSE_MS;
    // Read as text, as the tetrad is: CLI11 would take 077 for octal.
    std::string passesText = std::to_string(DEFAULT_TEST_PASSES);
    std::string pauseText = std::to_string(DEFAULT_TEST_PAUSE_MS);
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

class CliHost : public DialogHost {
public:
    CliHost(const Request &request, RecordingZam &shell) : DialogHost(shell), request_(request), shell_(shell) {}

    std::unique_ptr<DialogWindow> CreateDialogWindow() override {
        auto window = std::make_unique<ConsoleWindow>(stderr, ::isatty(STDERR_FILENO) == 1);
        window_ = window.get();
        return window;
    }
    std::string ConfigFile() const override { return request_.configFile; }
    PauseFunction Pause() const override {
        return [milliseconds = request_.pauseMs](unsigned) { sleepMilliseconds(milliseconds); };
    }

    int DoModal(Cpel_benchDlg &dialog, DialogWindow &) override {
        window_->hold();
        dialog.OnInitDialog();
        if (StartUpReachedTheBoard()) {
            // Start-up's messages are shown, but only the command's own decide the exit status.
            const unsigned startUpFailures = window_->failures();
            Run(dialog);
            failed_ = failed_ || window_->failures() != startUpFailures;
        }
        dialog.OnDestroy();
        window_ = nullptr; // the window goes with the dialog
        return IDOK;
    }

    int exitStatus() const { return configRefused_ ? 2 : failed_ ? 1 : 0; }

private:
    bool StartUpReachedTheBoard();
    void Run(Cpel_benchDlg &dialog);
    void Info(Cpel_benchDlg &dialog);
    void Transfer(Cpel_benchDlg &dialog, bool put);
    void Select(Cpel_benchDlg &dialog, bool describe) {
        window_->setListSelection(IDC_TETRAD_LIST, static_cast<int>(request_.tetrad));
        if (describe) dialog.OnSelchangeTetrad();
    }
    // Results are printed only when the handler showed no failure.
    bool Clean(unsigned failuresBefore) const { return window_->failures() == failuresBefore; }

    const Request &request_;
    RecordingZam &shell_;
    ConsoleWindow *window_ = nullptr;
    std::vector<RecordingZam::Command> typeReads_; // start-up's, tetrads 0 to 7
    unsigned boardTetrads_ = TETRAD_COUNT;
    bool failed_ = false;
    bool configRefused_ = false;
};

// Start-up's messages were held back: when it never reached "REG0", every one of them
// follows from that, so one line names the step instead; the tetrads past the board's last
// are its shape, said once.
bool CliHost::StartUpReachedTheBoard() {
    std::vector<ConsoleWindow::Message> held = window_->release();
    const RecordingZam::StartUp &startUp = shell_.startUp();
    if (startUp.init == STATUS_CONFIG_ERROR && startUp.boardCount == 0) {
        configRefused_ = true; // the shell's own line names the file and why
        return false;
    }
    if (std::optional<std::string> failure = startUpFailure(startUp, request_.configFile)) {
        window_->print({*failure, {}});
        failed_ = true;
        return false;
    }
    for (const RecordingZam::Command &command : shell_.commands())
        if (command.code == REG_CMD_READ_INDIRECT && command.reg == REG_INDIRECT_TYPE_ID &&
            typeReads_.size() < TETRAD_COUNT)
            typeReads_.push_back(command);
    boardTetrads_ = boardTetradCount(typeReads_);
    shell_.record(request_.action == Action::Info); // info reads what each description was answered
    bool shapeSaid = boardTetrads_ == TETRAD_COUNT;
    for (const ConsoleWindow::Message &message : held) {
        bool pastTheLast = false;
        for (uint32_t tetrad = boardTetrads_; tetrad < TETRAD_COUNT && !pastTheLast; ++tetrad)
            pastTheLast = message.text == formatText("Error operation: Tetr = 0x%04X, Reg = 0x%04X", tetrad,
                                                     REG_INDIRECT_TYPE_ID) &&
                          message.reason == statusText(STATUS_NO_SUCH_TETRAD);
        if (!pastTheLast) {
            window_->print(message);
        } else if (!shapeSaid) {
            window_->print({formatText("board has %u tetrad%s", boardTetrads_, boardTetrads_ == 1 ? "" : "s"), {}});
            shapeSaid = true;
        }
    }
    return true;
}

// Each line is printed only for what its read answered.
void CliHost::Info(Cpel_benchDlg &dialog) {
    std::printf("board: %s\n", window_->text(IDC_BOARD_LINE).c_str());
    const std::vector<std::string> entries = window_->listEntries(IDC_TETRAD_LIST);
    for (uint32_t tetrad = 0; tetrad < boardTetrads_ && tetrad < entries.size(); ++tetrad) {
        if (!statusFailedForClient(typeReads_[tetrad].status))
            std::printf("tetrad %u: %s\n", tetrad, entries[tetrad].c_str());
        else
            failed_ = true; // its start-up message said why
        window_->setListSelection(IDC_TETRAD_LIST, static_cast<int>(tetrad));
        const size_t mark = shell_.commands().size();
        dialog.OnSelchangeTetrad();
        bool fifoRead = true, statusRead = false;
        for (size_t k = mark; k < shell_.commands().size(); ++k) {
            const RecordingZam::Command &command = shell_.commands()[k];
            const bool ok = !statusFailedForClient(command.status);
            if (command.code == REG_CMD_READ_DIRECT && command.reg == REG_DIRECT_STATUS)
                statusRead = ok;
            else
                fifoRead = fifoRead && ok;
        }
        if (fifoRead) std::printf("tetrad %u %s\n", tetrad, window_->text(IDC_FIFO_LINE).c_str());
        if (statusRead)
            std::printf("tetrad %u status: 0x%s %s\n", tetrad, window_->text(IDC_STATUS_HEX).c_str(),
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
        dialog.SetTestPasses(request_.passes);
        // A message of every pass would bury the rest: each different one once, with its count.
        window_->hold(true);
        dialog.OnTest();
        for (const ConsoleWindow::Message &message : window_->release()) window_->print(message);
        std::printf("errors: %d\n", dialog.TestErrorCount());
        break;
    }
    case Action::Put:
        Transfer(dialog, true);
        break;
    case Action::Get:
        Transfer(dialog, false);
        break;
    case Action::Reset: // made without the dialog
        break;
    }
}

// reset: the first board started afresh through the shell, without the dialog.
int resetBoard(const Request &request) {
    LibZamApi shell(request.configNamed);
    uint32_t boardCount = 0;
    const Status init = shell.init(request.configFile.c_str(), &boardCount);
    if (init == STATUS_CONFIG_ERROR && boardCount == 0) return 2; // the shell's line says why
    uint32_t ids[1] = {};
    uint32_t idCount = 0;
    const Status listed = boardCount == 0 ? init : shell.lidList(ids, 1, &idCount);
    int exitStatus = 0;
    if (idCount == 0 || (statusFailedForClient(listed) && listed != STATUS_TOO_SMALL)) {
        std::fprintf(stderr, "Reset failed: ZAM_init(\"%s\") found no board: %s\n", request.configFile.c_str(),
                     statusText(listed).c_str());
        exitStatus = 1;
    } else if (const Status status = ::ZAM_reset(ids[0]); statusFailedForClient(status)) {
        std::fprintf(stderr, "Reset failed: board %u: %s\n", ids[0], statusText(status).c_str());
        exitStatus = 1;
    } else {
        std::printf("board %u started afresh\n", ids[0]);
    }
    ignoreStatus(shell.cleanup()); // cleanup always answers success
    return exitStatus;
}

} // namespace

int main(int argc, char **argv) {
    Request request;
    CLI::App app{"The \"Testing Registers\" dialog from the command line"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "pel_cli " PEL_BENCH_VERSION);
    CLI::Option *config =
        app.add_option("--config", request.configFile,
                       "The shell's configuration file; without this option a missing zam.ini means the built-in board")
            ->capture_default_str();

    // Read as text: CLI11 would take 077 for octal and 0x7 for hexadecimal.
    auto tetradCheck = CLI::Validator(
        [](std::string &text) { return parseTetradArgument(text) ? std::string() : tetradArgumentProblem(text); },
        "0-7");
    auto tetradOption = [&](CLI::App *command) {
        command->add_option("T", request.tetradText, "Tetrad number (decimal)")->required()->check(tetradCheck);
    };
    // What the dialog's reading would not take whole is refused, not read as its prefix.
    auto hexCheck = CLI::Validator(
        [](std::string &text) { return hexArgumentWhole(text) ? std::string() : hexArgumentProblem(text); }, "HEX");
    // A transfer of no bytes has no buffer: the dialog would refuse it only after the board calls.
    auto sizeCheck = CLI::Validator(
        [](std::string &text) {
            std::optional<uint32_t> size = parseUnsignedDecimal(text);
            return size && *size > 0 ? std::string() : "not a byte count from 1 to 4294967295";
        },
        "BYTES");
    auto transferOptions = [&](CLI::App *command) {
        tetradOption(command);
        command->add_option("--size", request.size, "Transfer size in bytes (default: the FIFO size)")
            ->check(sizeCheck);
        command->add_option("--file", request.file, "Data file (default: tst_data.bin)");
    };

    CLI::App *info = app.add_subcommand("info", "Board line, tetrad list, each tetrad's FIFO line and status");
    info->callback([&] { request.action = Action::Info; });

    CLI::App *status = app.add_subcommand("status", "Status word of a tetrad");
    tetradOption(status);
    status->callback([&] { request.action = Action::Status; });

    CLI::App *read = app.add_subcommand("read", "Read an indirect register");
    tetradOption(read);
    read->add_option("ADDR", request.address, "Register address (hex)")->required()->check(hexCheck);
    read->callback([&] { request.action = Action::Read; });

    CLI::App *write = app.add_subcommand("write", "Write an indirect register");
    tetradOption(write);
    write->add_option("ADDR", request.address, "Register address (hex)")->required()->check(hexCheck);
    write->add_option("VALUE", request.value, "Value (hex)")->required()->check(hexCheck);
    write->callback([&] { request.action = Action::Write; });

    CLI::App *test = app.add_subcommand("test", "Write a register once and read it back, 500 times by default");
    tetradOption(test);
    test->add_option("--passes", request.passesText, "Read-backs, 1 to 4294967295")
        ->check(CLI::Validator(
            [](std::string &text) {
                std::optional<uint32_t> n = parseUnsignedDecimal(text);
                return n && *n > 0 ? std::string() : "not a number of passes from 1 to 4294967295";
            },
            "N"))
        ->capture_default_str();
    test->add_option("--pause", request.pauseText, "Pause after each read-back, in milliseconds")
        ->check(CLI::Validator(
            [](std::string &text) {
                return parseUnsignedDecimal(text) ? std::string() : "not a pause from 0 to 4294967295 ms";
            },
            "MS"))
        ->capture_default_str();
    test->add_option("ADDR", request.address, "Register address (hex)")->required()->check(hexCheck);
    test->add_option("VALUE", request.value, "Value (hex)")->required()->check(hexCheck);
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

    CLI::App *reset = app.add_subcommand(
        "reset", "Start the simulated board afresh (refused for a remote board or one another process has open)");
    reset->callback([&] { request.action = Action::Reset; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    request.configNamed = config->count() > 0;
    request.passes = *parseUnsignedDecimal(request.passesText); // both checked by their options
    request.pauseMs = *parseUnsignedDecimal(request.pauseText);
    if (!request.tetradText.empty()) request.tetrad = *parseTetradArgument(request.tetradText);

    if (request.action == Action::Put && patternIndex(request.pattern) == PATTERN_FROM_FILE) {
        // The dialog would send a zero-filled buffer after its message; a script means the file.
        const std::string path = request.file.value_or(Cpel_benchDlg::DEFAULT_DATA_FILE);
        kernel::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            std::fprintf(stderr, "Open file error\n%s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    try {
        if (request.action == Action::Reset) return resetBoard(request);
        LibZamApi libzam(request.configNamed);
        RecordingZam shell(libzam);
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
