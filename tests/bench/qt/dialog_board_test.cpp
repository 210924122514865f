// The real dialog on the built-in simulated board, through the real shell and driver,
// driven by clicking and typing into its widgets.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <set>

#include "gui_test_support.h"
#include "pel_bench_app.h"
#include "pel_bench_dlg.h"
#include "qt_dialog_host.h"
#include "qt_dialog_window.h"
#include "zam_api.h"

using namespace bench;
using namespace bench::qt;

namespace {

// The board's 8 tetrads as the built-in board lists them
const QStringList BUILT_IN_TETRADS = {"0x 1 (MAIN)",    "0x 2 (BASE_DAC)", "0x 3 (PIO_STD)", "0x41 (BASE_DDS)",
                                      "0x 0 (Nothing)", "0x5A (Unknown)",  "0x 3 (PIO_STD)", "0x 2 (BASE_DAC)"};
// Expected pattern entries in list order once OnInitDialog has run. Tests pick patterns by index
// into this list, so the order counts as much as the texts: index 0 is the 8 bit counter used by
// the loopback test.
const QStringList PATTERNS = {"8 bit counter", "16 bit counter", "32 bit counter", "64 bit counter", "from file"};
// These constants are positions in the tetrad list, not the numbers shown in its texts. Index 1
// reads "0x 2 (BASE_DAC)" and index 3 reads "0x41 (BASE_DDS)"; what is put into the first comes
// back out of the second.
constexpr int LOOPBACK_OUTPUT_TETRAD = 1;
constexpr int LOOPBACK_INPUT_TETRAD = 3;
// Index 2 shows the same text, "0x 3 (PIO_STD)", so this tetrad can be told apart by its position
// and not by its entry.
constexpr int FAULTY_TETRAD = 6; // register 0x2F1 has bit 3 stuck high

// Keeps duplicates and list order, so comparing the result checks count, texts and order in one
// step.
QStringList entries(QComboBox *list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) texts << list->itemText(i);
    return texts;
}

// Picks an entry the way the engineer does: open the list, click the entry.
void clickListEntry(QComboBox *list, int index) {
    // The popup has to be open first: the click goes to the view's viewport, and item positions
    // are known once the view is laid out.
    list->showPopup();
    QAbstractItemView *view = list->view();
    const QModelIndex item = view->model()->index(index, 0);
    // An entry scrolled out of sight has a rectangle outside the viewport, and a click there would
    // miss it.
    view->scrollTo(item);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(item).center());
    // A list that is still open means the click chose nothing. The assertion leaves this helper
    // and marks the test failed, but the calling test carries on with its next line.
    ASSERT_FALSE(view->isVisible());
}

// Replaces the field's content through key events rather than setText, so the edit's own handling
// of typed input takes part. With an empty text the field is simply left empty.
void typeInto(QLineEdit *edit, const QString &text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Fixture that drives a dialog without a modal loop: it calls OnInitDialog and OnDestroy itself,
// so the test body can click and check in a straight line. A click returns when its handler has
// finished, which is why results are checked right after it.
class BoardDialogTest : public gui_test::IsolatedGuiTest {
protected:
    // The order matters: the dialog is built on a reference to the window, and the window must
    // know the dialog before OnInitDialog fills the controls and before the first click can
    // arrive.
    void SetUp() override {
        gui_test::IsolatedGuiTest::SetUp();
        window = std::make_unique<QtDialogWindow>();
        // The pause callback drops its argument and does not wait, so the soak test's 500 pauses
        // cost almost no time. It calls the virtual onPause, which lets a derived fixture look at
        // the window in the middle of a test run.
        dialog = std::make_unique<Cpel_benchDlg>(*window, zam, "zam.ini", [this](unsigned) { onPause(); });
        window->attach(*dialog);
        dialog->OnInitDialog();
        window->show();
        // Focus and typing depend on an active window. If activation times out, the fatal failure
        // here keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Undoes SetUp in reverse. OnDestroy runs while window and shell still exist, and the dialog
    // goes before the window it refers to.
    void TearDown() override {
        dialog->OnDestroy();
        dialog.reset();
        window.reset();
        gui_test::IsolatedGuiTest::TearDown();
    }

    // Finds a control by its id and checks its type. An unknown id or a wrong type is reported
    // with the id, and null is returned.
    template <class Widget>
    Widget *get(int id) const {
        auto *widget = qobject_cast<Widget *>(window->control(id));
        EXPECT_NE(widget, nullptr) << "control " << id;
        return widget;
    }
    QString shown(int id) const { return QString::fromStdString(window->text(id)); }
    // A disabled button does not react to the click, so tests that depend on the click's effect
    // first assert that the button is enabled.
    void click(int id) { QTest::mouseClick(window->control(id), Qt::LeftButton); }

    // Called once for each pause of the soak test, from inside the click that started it.
    // Overrides must keep counting, because tests compare the count with the 500 passes.
    virtual void onPause() { ++pauses; }

    // Collects the message boxes raised during a test; index i of texts, reasons and hadIcon
    // belongs to the same box. Empty texts at the end of a test show that no box came up.
    gui_test::MessageBoxAnswerer answers;
    LibZamApi zam;
    std::unique_ptr<QtDialogWindow> window;
    std::unique_ptr<Cpel_benchDlg> dialog;
    unsigned pauses = 0;
};

// Compares the whole window after OnInitDialog, before any user input. Both lists now hold the
// entries filled in at start-up instead of the template's samples, with the first entry of each
// selected.
TEST_F(BoardDialogTest, StartUpShowsTheBoardItsTetradsAndPatterns) {
    EXPECT_EQ(shown(IDC_BOARD_LINE),
              QStringLiteral("Simulated board, DevID = 0x5a01, RevID = 0x1, PID = 1001, Bus = 0, Dev = 0."));
    EXPECT_EQ(entries(get<QComboBox>(IDC_TETRAD_LIST)), BUILT_IN_TETRADS);
    EXPECT_EQ(entries(get<QComboBox>(IDC_PATTERN_LIST)), PATTERNS);
    EXPECT_EQ(window->listSelection(IDC_TETRAD_LIST), 0);
    EXPECT_EQ(window->listSelection(IDC_PATTERN_LIST), 0);
    // Tetrad 0, MAIN, has no FIFO; the transfer size stays at its start value.
    EXPECT_EQ(shown(IDC_FIFO_LINE), QStringLiteral("FIFO: none"));
    EXPECT_FALSE(window->control(IDC_GET_DATA)->isEnabled());
    EXPECT_FALSE(window->control(IDC_PUT_DATA)->isEnabled());
    EXPECT_EQ(shown(IDC_TRANSFER_SIZE), QStringLiteral("65536"));
    EXPECT_EQ(shown(IDC_STATUS_HEX), QStringLiteral("0000"));
    EXPECT_EQ(shown(IDC_STATUS_BIN), QStringLiteral("0000000000000000"));
    EXPECT_EQ(shown(IDC_ADDRESS), QStringLiteral("0000"));
    EXPECT_EQ(shown(IDC_FILE_NAME), QStringLiteral("tst_data.bin"));
    EXPECT_TRUE(answers.texts.empty());

    // The folder is created first because saving an image does not create missing directories.
    QDir().mkpath(QStringLiteral(PEL_SCREENSHOT_DIR));
    EXPECT_TRUE(window->grab().save(QStringLiteral(PEL_SCREENSHOT_DIR "/pel_bench.png")));
}

// Walks one dialog through five tetrads in a fixed order, since the transfer size carries over.
// Index 1 has 32 kBytes and sets 32768; index 4 has no FIFO and keeps that 32768; index 5 has an
// unknown size and gets 65536; index 6 has 4 kBytes and sets 4096. Changing the row order changes
// the sizes to expect. An input FIFO enables "get", an output FIFO enables "put", and no FIFO
// disables both.
TEST_F(BoardDialogTest, TetradChangeDescribesItsFifoAndStatus) {
    struct TetradView {
        int tetrad;
        const char *fifoLine;
        bool getData, putData;
        const char *transferSize;
        const char *statusHex;
    };
    // In list order: each size follows from the tetrad before when there is no FIFO.
    const TetradView views[] = {
        {LOOPBACK_OUTPUT_TETRAD, "FIFO: output, internal, size = 32 kBytes", false, true, "32768", "0001"},
        {4, "FIFO: none", false, false, "32768", "0000"},
        {5, "FIFO: input, external, size = unknown", true, false, "65536", "0000"},
        {FAULTY_TETRAD, "FIFO: input, internal, size = 4 kBytes", true, false, "4096", "0001"},
        {2, "FIFO: output, external, size = unknown", false, true, "65536", "0001"},
    };
    for (const TetradView &view : views) {
        // Adds the tetrad index to failure messages, as the checks below are the same lines for
        // each row.
        SCOPED_TRACE(view.tetrad);
        clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), view.tetrad);
        EXPECT_EQ(window->listSelection(IDC_TETRAD_LIST), view.tetrad);
        EXPECT_EQ(shown(IDC_FIFO_LINE), QString::fromLatin1(view.fifoLine));
        EXPECT_EQ(window->control(IDC_GET_DATA)->isEnabled(), view.getData);
        EXPECT_EQ(window->control(IDC_PUT_DATA)->isEnabled(), view.putData);
        EXPECT_EQ(shown(IDC_TRANSFER_SIZE), QString::fromLatin1(view.transferSize));
        EXPECT_EQ(shown(IDC_STATUS_HEX), QString::fromLatin1(view.statusHex));
        // The binary line is derived from the expected hex text, so the two cannot disagree in the
        // table: "0001" becomes the number 1, then "1", then fifteen zeros and a one.
        EXPECT_EQ(shown(IDC_STATUS_BIN), QString::number(QString::fromLatin1(view.statusHex).toUInt(nullptr, 16), 2)
                                             .rightJustified(16, QLatin1Char('0')));
    }
    EXPECT_TRUE(answers.texts.empty());
}

// Hex input is accepted in lower case and comes back in upper case.
TEST_F(BoardDialogTest, WriteThenReadAGeneralPurposeRegister) {
    clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), LOOPBACK_INPUT_TETRAD);
    typeInto(get<QLineEdit>(IDC_ADDRESS), QStringLiteral("2a0"));
    typeInto(get<QLineEdit>(IDC_VALUE), QStringLiteral("beef"));
    click(IDC_WRITE);
    // Overwrites the field before reading, so that BEEF can only come from the register and not
    // from the text typed earlier.
    typeInto(get<QLineEdit>(IDC_VALUE), QStringLiteral("0"));
    click(IDC_READ);
    EXPECT_EQ(shown(IDC_VALUE), QStringLiteral("BEEF"));

    // Only 16 bits are held: a wider value reads back as its low half.
    typeInto(get<QLineEdit>(IDC_VALUE), QStringLiteral("12345"));
    // 0x12345 loses its upper part and leaves 0x2345. The field needs no clearing in between,
    // because the expected text already differs from the typed one.
    click(IDC_WRITE);
    click(IDC_READ);
    EXPECT_EQ(shown(IDC_VALUE), QStringLiteral("2345"));
    EXPECT_TRUE(answers.texts.empty());
}

// A failed read is reported in a box that names tetrad and register, with the driver's status kept
// apart as the reason.
TEST_F(BoardDialogTest, ReadOfARegisterThatFailsShowsAMessageBox) {
    clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), FAULTY_TETRAD);
    typeInto(get<QLineEdit>(IDC_ADDRESS), QStringLiteral("2F0"));
    click(IDC_READ);
    // Fatal, because the next lines index the first box.
    ASSERT_EQ(answers.texts.size(), 1u);
    // The number in the message is the position in the list, 6, and not the 0x 3 that the entry's
    // text shows.
    EXPECT_EQ(answers.texts[0], "Error reading: Tetr = 0x0006, Reg = 0x02F0");
    EXPECT_EQ(answers.reasons[0], "status 0xC0000442 STATUS_REGISTER_FAULT");
    EXPECT_FALSE(answers.hadIcon[0]);
}

// Adds a view of the test button to the dialog fixture: which caption it carries at each pause,
// and which one had really been painted by then.
class SoakTestTest : public BoardDialogTest {
protected:
    void SetUp() override {
        BoardDialogTest::SetUp();
        // The button exists once the base SetUp has built the window, so it is looked up here, and
        // the paint filter is installed after the pointer is set.
        button = get<QPushButton>(IDC_TEST);
        button->installEventFilter(&paints);
    }
    void onPause() override {
        ++pauses;
        // A set folds 500 equal captions into one entry; a second entry would show that the
        // caption changed during the run.
        captions.insert(button->text());
        // Latched once, at the first pause that finds a painted caption. Paints that come later,
        // such as the one restoring "Test", cannot alter it.
        if (paints.paintedText.isEmpty()) paints.paintedText = paints.lastPainted;
    }

    struct PaintWatch : QObject {
        // Points to the fixture's pointer, not to the button, because this object is constructed
        // while that pointer is still null.
        QPushButton **button;
        QString lastPainted, paintedText;
        explicit PaintWatch(QPushButton **b) : button(b) {}
        bool eventFilter(QObject *, QEvent *event) override {
            // The filter sees the event before the button handles it, so the text read here is the
            // one about to be drawn. Returning false lets the painting go ahead.
            if (event->type() == QEvent::Paint) lastPainted = (*button)->text();
            return false;
        }
    };

    QPushButton *button = nullptr;
    PaintWatch paints{&button};
    std::set<QString> captions;
};

// Runs on tetrad 0, selected at start-up. Each pass pauses once, so 500 pauses mean that no pass
// was skipped, and the single message box is the final result.
TEST_F(SoakTestTest, HoldingRegisterPassesAndShowsTestingWhileItRuns) {
    typeInto(get<QLineEdit>(IDC_ADDRESS), QStringLiteral("200"));
    typeInto(get<QLineEdit>(IDC_VALUE), QStringLiteral("ABCD"));
    click(IDC_TEST);
    EXPECT_EQ(pauses, 500u);
    // The caption is set before the first pause and stays until after the last one.
    EXPECT_EQ(captions, std::set<QString>{QStringLiteral("Testing...")});
    // The caption was on screen while the thread was held, not only after.
    EXPECT_EQ(paints.paintedText, QStringLiteral("Testing..."));
    EXPECT_EQ(answers.texts, std::vector<std::string>{"Testing result: Error counter = 0"});
    EXPECT_EQ(button->text(), QStringLiteral("Test"));
}

// Writing 0x0000 to a register whose bit 3 is stuck high reads back 0x0008, so each of the 500
// passes raises a mismatch box. With the closing result that makes 501 boxes.
TEST_F(SoakTestTest, StuckBitMismatchesOnEveryPass) {
    clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), FAULTY_TETRAD);
    typeInto(get<QLineEdit>(IDC_ADDRESS), QStringLiteral("2F1"));
    typeInto(get<QLineEdit>(IDC_VALUE), QStringLiteral("0"));
    click(IDC_TEST);
    // Fatal, because front and back need at least one entry.
    ASSERT_EQ(answers.texts.size(), 501u);
    EXPECT_EQ(answers.texts.front(), "Error testing: write value = 0x0000, read value = 0x0008");
    EXPECT_EQ(answers.texts.back(), "Testing result: Error counter = 500");
    EXPECT_EQ(button->text(), QStringLiteral("Test"));
}

} // namespace

// Qt's platform interface, through which a platform plug-in queues the input it reads;
// its header is not installed, so the one entry the next test needs is declared here.
class QWindowSystemInterface {
public:
    // Tag type that selects queued delivery. Class name, nesting and signature have to match the
    // library's own, since the call is resolved by the linker; that is also why the class stands
    // outside the unnamed namespace.
    struct AsynchronousDelivery {};
    template <typename Delivery>
    static bool handleKeyEvent(QWindow *window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers,
                               const QString &text, bool autorepeat, ushort count);
};

namespace {

// Between the soak test's passes the window paints and runs its timers, while a key
// press queued by the platform is not handled until the test is done.
class SoakTestDrawingTest : public BoardDialogTest {
protected:
    // The watcher counts this key alone, so the characters typed into the edits do not end up in
    // its record.
    static constexpr int QUEUED_KEY = Qt::Key_F13; // does nothing in the dialog

    void SetUp() override {
        BoardDialogTest::SetUp();
        // A filter on the application sees events for objects throughout the window. The label
        // gets the filter too, so one paint of it may be recorded twice; the test therefore looks
        // at the first entry and not at the number of entries.
        qApp->installEventFilter(&watch);
        window->control(IDC_BOARD_LINE)->installEventFilter(&watch);
    }
    void TearDown() override {
        // The application outlives this fixture, so the filter is taken off before the window and
        // the fixture go away.
        qApp->removeEventFilter(&watch);
        BoardDialogTest::TearDown();
    }
    // Puts the key press into Qt's queue of platform input and returns; nothing is delivered until
    // events are processed. Sending it with QTest would deliver it at once and prove nothing about
    // queued input.
    void queueKeyPress() {
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window->windowHandle(), QEvent::KeyPress, QUEUED_KEY, Qt::NoModifier, QString(), false, 1);
    }
    void onPause() override {
        ++pauses;
        // Work is queued in the first pause alone. Repeating it would blur at which pause each
        // piece was handled.
        if (pauses != 1) return;
        // Work for the window, queued in the first pause; the second shows what was done.
        window->control(IDC_BOARD_LINE)->update();
        // The timer stores the pause count at the moment it fires: 1 if it ran before the second
        // pause began, 500 if it had to wait for the end of the test.
        QTimer::singleShot(0, [this] { watch.timerAt.push_back(pauses); });
        queueKeyPress();
    }

    // What arrived at which pause
    struct Watch : QObject {
        // Set by the test body, not by SetUp. Until then the null label matches no object and the
        // watched key has not been sent, so the filter does not follow this null pointer.
        const unsigned *pauses = nullptr;
        QObject *label = nullptr;
        std::vector<unsigned> paintAt, keyAt, timerAt;
        bool eventFilter(QObject *object, QEvent *event) override {
            if (object == label && event->type() == QEvent::Paint) paintAt.push_back(*pauses);
            // The same press is also delivered to the QWindow, which is not a widget; the type
            // check leaves that delivery out.
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == QUEUED_KEY &&
                object->isWidgetType())
                keyAt.push_back(*pauses);
            return false;
        }
    } watch;
};

// Checks first that a queued key can arrive at all, then that it does not arrive between the
// passes. Without the first half, an empty key record later on would prove nothing.
TEST_F(SoakTestDrawingTest, PaintsAndRunsTimersBetweenPassesButLeavesInputQueued) {
    watch.pauses = &pauses;
    watch.label = window->control(IDC_BOARD_LINE);
    // The queued key press does reach the window when events are handled in full.
    queueKeyPress();
    QCoreApplication::processEvents();
    ASSERT_FALSE(watch.keyAt.empty());
    // Forgets the trial run, so that what is recorded from here on belongs to the soak test.
    watch.keyAt.clear();
    watch.paintAt.clear();

    typeInto(get<QLineEdit>(IDC_ADDRESS), QStringLiteral("200"));
    typeInto(get<QLineEdit>(IDC_VALUE), QStringLiteral("1"));
    click(IDC_TEST);
    ASSERT_EQ(pauses, 500u);
    EXPECT_EQ(watch.timerAt, std::vector<unsigned>{1});
    ASSERT_FALSE(watch.paintAt.empty());
    // A first entry of 1 means the label was repainted after the first pause and before the
    // second, and not while the fields were being typed into.
    EXPECT_EQ(watch.paintAt.front(), 1u);
    // Not before the last pass: input waits for the result message, where the modal
    // box has it.
    for (unsigned at : watch.keyAt) EXPECT_EQ(at, 500u);
    EXPECT_EQ(answers.texts, std::vector<std::string>{"Testing result: Error counter = 0"});
}

// Fills the loopback with one whole FIFO of the counter pattern, then empties it into the file.
// Neither step types a size: choosing the tetrad sets it to the FIFO's 32 kBytes.
TEST_F(BoardDialogTest, PutDataThroughTheLoopbackThenGetDataWritesTheFile) {
    clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), LOOPBACK_OUTPUT_TETRAD);
    clickListEntry(get<QComboBox>(IDC_PATTERN_LIST), 0); // 8 bit counter
    // A click on a disabled button would pass unnoticed and surface later as a confusing failure
    // of the file checks.
    ASSERT_TRUE(window->control(IDC_PUT_DATA)->isEnabled());
    click(IDC_PUT_DATA);

    clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), LOOPBACK_INPUT_TETRAD);
    EXPECT_EQ(shown(IDC_STATUS_HEX), QStringLiteral("0006")); // full, and so half full
    ASSERT_TRUE(window->control(IDC_GET_DATA)->isEnabled());
    click(IDC_GET_DATA);
    EXPECT_TRUE(answers.texts.empty());

    // The file name shown at start-up has no folder, and the file is expected in the test's work
    // folder.
    QFile data(QDir(workFolder()).filePath(QStringLiteral("tst_data.bin")));
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    const QByteArray bytes = data.readAll();
    ASSERT_EQ(bytes.size(), 32768);
    // An 8 bit counter wraps after 255, so byte 300 must be 44. The cast is needed because a
    // signed char would turn byte 200 into -56.
    for (int k = 0; k < bytes.size(); ++k) ASSERT_EQ(static_cast<unsigned char>(bytes[k]), k % 256) << "byte " << k;
}

// Covers the file choice from dialog to disk: how the file dialog is set up, which fields it
// changes, and that the next transfer goes to the chosen file and not to the default one.
TEST_F(BoardDialogTest, ChosenDataFileReceivesTheNextGetData) {
    clickListEntry(get<QComboBox>(IDC_TETRAD_LIST), 5); // the counter source
    typeInto(get<QLineEdit>(IDC_TRANSFER_SIZE), QStringLiteral("16"));
    const QString folderBefore = QDir::currentPath();
    QString title, suffix, folder;
    QStringList filterNames;
    // Prepared before the click, because the click does not return until the file dialog has been
    // closed. The values are copied out here and compared afterwards.
    gui_test::answerNextFileDialog([&](QFileDialog &fileDialog) {
        title = fileDialog.windowTitle();
        suffix = fileDialog.defaultSuffix();
        folder = fileDialog.directory().absolutePath();
        // Looked up by the object names that Qt's own file dialog gives its children, which a
        // native dialog would not offer.
        if (auto *types = fileDialog.findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
            filterNames = entries(types);
        // Moves to the work folder before the name is typed, so that the bare name is resolved
        // there.
        fileDialog.setDirectory(workFolder());
        auto *name = fileDialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        // Typed without an ending, so that the dialog's default suffix has to supply ".bin".
        QTest::keyClicks(name, QStringLiteral("capture"));
        QTest::keyClick(name, Qt::Key_Return);
    });
    click(IDC_SELECT_FILE);
    EXPECT_EQ(title, QStringLiteral("Select data file"));
    EXPECT_EQ(suffix, QStringLiteral("bin"));
    EXPECT_EQ(folder, QCoreApplication::applicationDirPath());
    EXPECT_EQ(filterNames, QStringList({"Binary Files (*.bin)", "All Files (*.*)"}));
    // Browsing to another folder must not move the process, or relative file names would start to
    // point elsewhere.
    EXPECT_EQ(QDir::currentPath(), folderBefore);
    const QString chosen = QDir(workFolder()).filePath(QStringLiteral("capture.bin"));
    EXPECT_EQ(shown(IDC_FILE_NAME), chosen);
    // Choosing shows every field again: the typed size was not taken.
    EXPECT_EQ(shown(IDC_TRANSFER_SIZE), QStringLiteral("65536"));

    // Typed again because the choice above put 65536 back. The 16 bytes in the file then show that
    // this field is read when the transfer starts.
    typeInto(get<QLineEdit>(IDC_TRANSFER_SIZE), QStringLiteral("16"));
    click(IDC_GET_DATA);
    QFile data(chosen);
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    EXPECT_EQ(data.size(), 16);
    EXPECT_FALSE(QFile::exists(QDir(workFolder()).filePath(QStringLiteral("tst_data.bin"))));
}

// Rejecting leaves the file name, the current folder and the count of message boxes as they were.
TEST_F(BoardDialogTest, CancelledFileDialogChangesNothing) {
    gui_test::answerNextFileDialog([](QFileDialog &fileDialog) { fileDialog.reject(); });
    const QString folderBefore = QDir::currentPath();
    click(IDC_SELECT_FILE);
    EXPECT_EQ(shown(IDC_FILE_NAME), QStringLiteral("tst_data.bin"));
    EXPECT_EQ(QDir::currentPath(), folderBefore);
    EXPECT_TRUE(answers.texts.empty());
}

// The whole program's way: Cpel_benchApp runs the dialog modally on the Qt host.
class ModalRun : public gui_test::IsolatedGuiTest {
protected:
    // Passes each call on to the built-in board and notes the three closing calls, so that a test
    // can check their order while the program works on real answers.
    struct RecordingShell : ZamApi {
        LibZamApi real;
        std::vector<std::string> calls;
        uint32_t displayMode(uint32_t mode) override { return real.displayMode(mode); }
        uint32_t init(const char *ini, uint32_t *count) override { return real.init(ini, count); }
        uint32_t lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) override {
            return real.lidList(ids, capacity, count);
        }
        uint32_t getInfo(uint32_t id, ZAM_BoardInfo *info) override { return real.getInfo(id, info); }
        ZAM_Handle open(uint32_t id, uint32_t flag, uint32_t reserved) override {
            return real.open(id, flag, reserved);
        }
        uint32_t serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                             uint32_t *count) override {
            return real.serviceList(board, item, entries, capacity, count);
        }
        ZAM_Handle capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *name,
                           uint32_t timeout) override {
            return real.capture(board, item, mode, name, timeout);
        }
        uint32_t ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) override {
            return real.ctrl(service, item, command, parameters);
        }
        uint32_t release(ZAM_Handle service, uint32_t item) override {
            // Noted before the call is passed on, so the order is recorded whatever the call
            // returns.
            calls.push_back("release");
            return real.release(service, item);
        }
        uint32_t close(ZAM_Handle board) override {
            calls.push_back("close");
            return real.close(board);
        }
        uint32_t cleanup() override {
            calls.push_back("cleanup");
            return real.cleanup();
        }
    };

    // Host that lets a test act inside the modal loop and keeps what is needed after the dialog
    // has ended.
    struct TestHost : QtDialogHost {
        TestHost() : QtDialogHost(shell) {} // the host keeps only a reference to it
        RecordingShell shell;
        std::function<void(QtDialogWindow &)> drive;
        // Differs from both Accepted (1) and Rejected (0), so a run that never reached DoModal
        // shows up as a wrong result.
        int result = -1;
        bool visibleAtTearDown = false;
        std::string addressAfter;
        uint32_t transferSizeAfter = 0;
        PauseFunction Pause() const override {
            return [](unsigned) {};
        }
        int DoModal(Cpel_benchDlg &dialog, DialogWindow &window) override {
            auto &qtWindow = dynamic_cast<QtDialogWindow &>(window);
            // DoModal blocks, so the test's actions are queued beforehand and run as soon as the
            // modal loop handles timers. The drive function must end the dialog, otherwise run()
            // does not return.
            QTimer::singleShot(0, &qtWindow, [this, &qtWindow] {
                EXPECT_TRUE(QTest::qWaitForWindowActive(&qtWindow));
                drive(qtWindow);
            });
            result = QtDialogHost::DoModal(dialog, window);
            // Copied while the dialog object is at hand; the tests look at these values after the
            // application has finished with it.
            addressAfter = dialog.m_address;
            transferSizeAfter = dialog.m_transferSize;
            return result;
        }
    };

    // InitInstance returns 0 whether the dialog was accepted or cancelled, so the tests tell the
    // two apart by the host's result.
    void run() {
        Cpel_benchApp application;
        EXPECT_EQ(application.InitInstance(host), 0);
    }

    void cancelAfterTyping(bool byCloseBox);

    // Static, so that the drive functions can call it without capturing the fixture.
    static void retype(QtDialogWindow &window, int id, const QString &text) {
        typeInto(static_cast<QLineEdit *>(window.control(id)), text);
    }

    gui_test::MessageBoxAnswerer answers;
    TestHost host;
    // Expected closing order, from the inside out: the captured service, then its board, then the
    // library. The comparison also fails on a missing or repeated call.
    const std::vector<std::string> tearDown{"release", "close", "cleanup"};
};

// Enter goes to the edit, which passes it to the default button, "Exit". The dialog then reads its
// controls into its members before it ends.
TEST_F(ModalRun, EnterInAnEditActsAsExitAndReadsBack) {
    host.drive = [](QtDialogWindow &window) {
        retype(window, IDC_ADDRESS, QStringLiteral("2B0"));
        retype(window, IDC_TRANSFER_SIZE, QStringLiteral("1024"));
        QTest::keyClick(window.control(IDC_TRANSFER_SIZE), Qt::Key_Return);
    };
    run();
    EXPECT_EQ(host.result, QDialog::Accepted);
    EXPECT_EQ(host.addressAfter, "2B0");
    EXPECT_EQ(host.transferSizeAfter, 1024u);
    EXPECT_EQ(host.shell.calls, tearDown);
    EXPECT_TRUE(answers.texts.empty());
}

// Cancel ends the dialog without taking a single field from the controls.
void ModalRun::cancelAfterTyping(bool byCloseBox) {
    host.drive = [byCloseBox](QtDialogWindow &window) {
        retype(window, IDC_ADDRESS, QStringLiteral("2B0"));
        // Not a number on purpose: had the fields been read, this would have raised a prompt. No
        // box and the start values 0000 and 65536 together show that reading was skipped.
        retype(window, IDC_TRANSFER_SIZE, QStringLiteral("oops"));
        if (byCloseBox)
            window.close();
        else
            QTest::keyClick(window.control(IDC_ADDRESS), Qt::Key_Escape);
    };
    run();
    EXPECT_EQ(host.result, QDialog::Rejected);
    EXPECT_EQ(host.addressAfter, "0000");
    EXPECT_EQ(host.transferSizeAfter, 65536u);
    EXPECT_EQ(host.shell.calls, tearDown);
    EXPECT_TRUE(answers.texts.empty());
}

TEST_F(ModalRun, EscapeCancelsWithoutReadingBack) { cancelAfterTyping(false); }

TEST_F(ModalRun, CloseBoxCancelsWithoutReadingBack) { cancelAfterTyping(true); }

// A size that does not parse stops "Exit" before the dialog ends, and a corrected one lets it
// through.
TEST_F(ModalRun, BadTransferSizeKeepsTheDialogOpenWithAPromptOnThatField) {
    bool stayedOpen = false, focusedOnSize = false;
    host.drive = [&](QtDialogWindow &window) {
        retype(window, IDC_TRANSFER_SIZE, QStringLiteral("12x"));
        QTest::mouseClick(window.control(IDOK), Qt::LeftButton);
        // Noted right after the click, which returns once the prompt has been answered; after
        // run() the window can no longer be asked.
        stayedOpen = window.isVisible();
        focusedOnSize = window.focusWidget() == window.control(IDC_TRANSFER_SIZE);
        auto *size = static_cast<QLineEdit *>(window.control(IDC_TRANSFER_SIZE));
        // The rejected text is selected in full, so that typing replaces it.
        EXPECT_EQ(size->selectedText(), QStringLiteral("12x"));
        retype(window, IDC_TRANSFER_SIZE, QStringLiteral("12"));
        QTest::mouseClick(window.control(IDOK), Qt::LeftButton);
    };
    run();
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(focusedOnSize);
    // Exactly one prompt: the second "Exit", with 12 in the field, goes through without another.
    ASSERT_EQ(answers.texts.size(), 1u);
    EXPECT_NE(answers.texts[0].find("transfer size"), std::string::npos) << answers.texts[0];
    // This prompt carries an icon, unlike the box for a failed register read.
    EXPECT_TRUE(answers.hadIcon[0]);
    EXPECT_EQ(host.result, QDialog::Accepted);
    EXPECT_EQ(host.transferSizeAfter, 12u);
    EXPECT_EQ(host.shell.calls, tearDown);
}

} // namespace
