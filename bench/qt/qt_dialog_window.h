// The "Testing Registers" dialog as a Qt window: built from template 102, it shows what
// Cpel_benchDlg tells it and routes every control's event to the matching handler.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QLineEdit>

#include <map>
#include <vector>

#include "dialog_template.h"
#include "dialog_units.h"
#include "dialog_window.h"

namespace bench {
class Cpel_benchDlg;
}

namespace bench::qt {

// A drop-down list whose opened list, closed box included, is as high as the template says.
class DropDownList : public QComboBox {
public:
    DropDownList(int droppedHeight, QWidget *parent);
    int droppedHeight() const { return droppedHeight_; }
    void showPopup() override;

private:
    int droppedHeight_;
};

// An edit that does not scroll horizontally: typing stops where the box ends.
class BoxLimitedEdit : public QLineEdit {
public:
    explicit BoxLimitedEdit(QWidget *parent);
    bool fitsBox(const QString &text) const;
};

class QtDialogWindow : public QDialog, public DialogWindow {
public:
    explicit QtDialogWindow(QWidget *parent = nullptr);
    ~QtDialogWindow() override;

    // Routes the controls' events to this dialog's handlers; "Exit" then closes only
    // when the dialog's read-back succeeds.
    void attach(Cpel_benchDlg &dialog);

    // The widget of a control of the template, by id (nullptr for an unknown id)
    QWidget *control(int controlId) const;
    // Every control's widget, in template order
    const std::vector<QWidget *> &controlsInTemplateOrder() const { return templateOrder_; }
    DialogBaseUnits baseUnits() const { return baseUnits_; }
    const QIcon &icon() const { return icon_; }

    // DialogWindow
    void setText(int controlId, const std::string &text) override;
    std::string text(int controlId) const override;
    void setEnabled(int controlId, bool enabled) override;
    void clearList(int controlId) override;
    void addListEntry(int controlId, const std::string &entry) override;
    void setListSelection(int controlId, int index) override;
    int listSelection(int controlId) const override;
    void messageBox(const std::string &text) override;
    void messageBoxWithReason(const std::string &text, const std::string &reason) override;
    void rejectField(int controlId, const std::string &prompt) override;
    std::optional<std::string> chooseFile(const FileDialogRequest &request) override;
    void keepDrawn() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *createControl(const DialogControl &record);
    QComboBox *list(int controlId) const;
    void onExit();

    DialogBaseUnits baseUnits_;
    QIcon icon_;
    std::map<int, QWidget *> controls_;
    std::vector<QWidget *> templateOrder_;
    Cpel_benchDlg *dialog_ = nullptr;
};

// The file dialog's filter in Qt's form: "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||"
// becomes one name filter per pair, showing the description and matching its patterns
// ("*.*" matches every file, as it does for the engineer who wrote it).
QStringList qtNameFilters(const std::string &filter);

} // namespace bench::qt
