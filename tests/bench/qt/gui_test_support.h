// What the dialog tests share: Qt on the offscreen platform, a private namespace and
// working folder per test, and answers to the modal boxes the dialog opens.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scoped_object_namespace.h"

class QFileDialog;

// Failures show Qt texts as text
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace gui_test {

// Runs each test in a fresh temporary folder (no zam.ini: the shell serves its built-in
// board) with PEL_OBJECT_NAMESPACE unique to the test, so parallel tests never meet; the
// board goes with the namespace when the test is done.
class IsolatedGuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    QString workFolder() const { return folder_.path(); }

private:
    QTemporaryDir folder_;
    QString previousFolder_;
    std::optional<test_support::ScopedObjectNamespace> namespace_;
};

// Presses OK on every message box as soon as it is shown, keeping its text.
class MessageBoxAnswerer {
public:
    MessageBoxAnswerer();
    std::vector<std::string> texts;
    std::vector<std::string> reasons; // the informative line below each text
    std::vector<bool> hadIcon;

private:
    void answer();
    QTimer timer_;
};

// Answers the next file dialog: the callback sees it and accepts or rejects it.
void answerNextFileDialog(std::function<void(QFileDialog &)> answer);

} // namespace gui_test
