/*
 * Starts one QApplication for the whole run through a gtest environment and wraps each test in its
 * own object namespace and temporary working folder. Modal dialogs block the test that opens them,
 * so the helpers answer them from timers, which still fire inside the dialog's own event loop. A
 * helper must therefore be set up before the code that opens the box. The timers need the
 * application the environment created, and they find open dialogs by scanning the top-level
 * widgets.
 */
#include "gui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include <memory>

namespace gui_test {

namespace {

QtMessageHandler previousHandler = nullptr;

// The offscreen platform notes every window feature it lacks; those notes are no finding.
void dropOffscreenPluginNotes(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
    previousHandler(type, context, message);
}

// Qt comes up when the tests run, not when CTest only lists them.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // QApplication keeps references to argc and argv, so these must be static and outlive this
        // function.
        static int argc = 1;
        static char name[] = "test_bench_qt";
        static char *argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        previousHandler = qInstallMessageHandler(dropOffscreenPluginNotes);
    }
    void TearDown() override { application_.reset(); }

private:
    std::unique_ptr<QApplication> application_;
};

} // namespace

void IsolatedGuiTest::SetUp() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    namespace_.emplace(std::string("gui_") + info->test_suite_name() + "_" + info->name());
    ASSERT_TRUE(folder_.isValid());
    previousFolder_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder_.path()));
}

void IsolatedGuiTest::TearDown() {
    // Leaves the folder first: folder_ deletes it when the fixture is destroyed, after this
    // method.
    QDir::setCurrent(previousFolder_);
    namespace_.reset();
}

MessageBoxAnswerer::MessageBoxAnswerer() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
    timer_.start();
}

void MessageBoxAnswerer::answer() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible()) continue;
        // Recorded before the click, which ends the box. The three vectors grow together, so one
        // index describes one box.
        texts.push_back(box->text().toStdString());
        reasons.push_back(box->informativeText().toStdString());
        hadIcon.push_back(box->icon() != QMessageBox::NoIcon);
        box->button(QMessageBox::Ok)->click();
    }
}

void answerNextFileDialog(std::function<void(QFileDialog &)> answer) {
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, answer] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            if (dialog && dialog->isVisible()) {
                // Stopped before the callback, which may spin an event loop and would otherwise be
                // entered again. Deletion is deferred because this lambda belongs to the timer.
                poll->stop();
                poll->deleteLater();
                answer(*dialog);
                return;
            }
        }
    });
    poll->start();
}

} // namespace gui_test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new gui_test::QtEnvironment);
    return RUN_ALL_TESTS();
}
