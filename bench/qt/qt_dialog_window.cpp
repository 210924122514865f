#include "qt_dialog_window.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QValidator>

#include "minimised_icon.h"
#include "pel_bench_dlg.h"
#include "program_icon.h"

namespace bench::qt {

namespace {

enum class Notification { Clicked, SelectionChange };

struct MessageMapEntry {
    Notification event;
    int id;
    void (*handler)(Cpel_benchDlg &);
};

// "Exit" has no entry: it is the OK command, handled by the window itself.
// Plain functions rather than member pointers: the vptr check GCC 12 emits around a call
// through a member pointer reads a wrong stack slot, which AddressSanitizer reports.
constexpr MessageMapEntry PEL_BENCH_MESSAGE_MAP[] = {
    {Notification::SelectionChange, IDC_TETRAD_LIST, [](Cpel_benchDlg &d) { d.OnSelchangeTetrad(); }},
    {Notification::Clicked, IDC_READ, [](Cpel_benchDlg &d) { d.OnRead(); }},
    {Notification::Clicked, IDC_WRITE, [](Cpel_benchDlg &d) { d.OnWrite(); }},
    {Notification::Clicked, IDC_GET_STATUS, [](Cpel_benchDlg &d) { d.OnGetStatus(); }},
    {Notification::Clicked, IDC_SELECT_FILE, [](Cpel_benchDlg &d) { d.OnSelectFile(); }},
    {Notification::Clicked, IDC_PUT_DATA, [](Cpel_benchDlg &d) { d.OnPutData(); }},
    {Notification::Clicked, IDC_GET_DATA, [](Cpel_benchDlg &d) { d.OnGetData(); }},
    {Notification::Clicked, IDC_TEST, [](Cpel_benchDlg &d) { d.OnTest(); }},
};

constexpr Qt::WindowFlags DIALOG_FRAME_FLAGS =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// Refuses any change that would make the text wider than its box.
class FitsBoxValidator : public QValidator {
public:
    explicit FitsBoxValidator(BoxLimitedEdit *edit) : QValidator(edit), edit_(edit) {}
    State validate(QString &input, int &) const override { return edit_->fitsBox(input) ? Acceptable : Invalid; }

private:
    BoxLimitedEdit *edit_;
};

QString qText(const std::string &text) { return QString::fromStdString(text); }

} // namespace

DropDownList::DropDownList(int droppedHeight, QWidget *parent) : QComboBox(parent), droppedHeight_(droppedHeight) {}

void DropDownList::showPopup() {
    QComboBox::showPopup();
    // The template's height covers the closed box and the opened list together.
    QWidget *popup = view()->window();
    const int listHeight = droppedHeight_ - height();
    if (popup == this || listHeight <= 0 || popup->height() <= listHeight) return;
    // The toolkit placed the full list by where its selected entry sits (over the box, for
    // some styles): cut it, and keep that entry where it was, or the list leaves its box.
    const QModelIndex selected = view()->currentIndex();
    const auto entryTop = [&] { return view()->viewport()->mapToGlobal(view()->visualRect(selected).topLeft()).y(); };
    const int placedTop = entryTop();
    popup->resize(popup->width(), listHeight);
    view()->scrollTo(selected);
    QRect cut = popup->geometry();
    if (selected.isValid()) cut.translate(0, placedTop - entryTop());
    if (const QScreen *screen = this->screen()) {
        const QRect room = screen->availableGeometry();
        cut.moveBottom(qMin(cut.bottom(), room.bottom()));
        cut.moveTop(qMax(cut.top(), room.top()));
    }
    popup->move(cut.topLeft());
}

BoxLimitedEdit::BoxLimitedEdit(QWidget *parent) : QLineEdit(parent) { setValidator(new FitsBoxValidator(this)); }

bool BoxLimitedEdit::fitsBox(const QString &text) const {
    // The width QLineEdit draws its text in: contents, less text margins and its own
    // 2-pixel margin each side, less the cursor's pixel.
    constexpr int lineEditMargin = 2;
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect contents =
        style()->subElementRect(QStyle::SE_LineEditContents, &panel, this).marginsRemoved(textMargins());
    return fontMetrics().horizontalAdvance(text) + 1 <= contents.width() - 2 * lineEditMargin;
}

QtDialogWindow::QtDialogWindow(QWidget *parent) : QDialog(parent, DIALOG_FRAME_FLAGS) {
    setFont(dialogFont());
    baseUnits_ = dialogBaseUnits(font());
    setWindowTitle(QString::fromLatin1(DIALOG_102_FRAME.caption));
    icon_ = programIcon();
    setWindowIcon(icon_);
    setFixedSize(dialogUnitsToPixels(QRect(0, 0, DIALOG_102_FRAME.cx, DIALOG_102_FRAME.cy), baseUnits_).size());
    setSizeGripEnabled(false);

    QWidget *previousTabStop = nullptr;
    std::vector<QWidget *> groupFrames;
    for (const DialogControl &record : DIALOG_102_CONTROLS) {
        QWidget *widget = createControl(record);
        templateOrder_.push_back(widget);
        if (record.id != IDC_STATIC) controls_[record.id] = widget;
        if (record.kind == ControlKind::GroupBox) groupFrames.push_back(widget);
        if (record.style & WS_TABSTOP) {
            if (previousTabStop) setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        }
    }
    // Group frames are drawn behind the controls they enclose and never take a click.
    for (QWidget *frame : groupFrames) frame->lower();

    for (const InitialListEntries &initial : DIALOG_102_LIST_ENTRIES) {
        for (const char *entry : initial.entries) addListEntry(initial.id, entry);
        setListSelection(initial.id, LIST_NO_SELECTION);
    }

    auto *exit = static_cast<QPushButton *>(control(IDOK));
    connect(exit, &QPushButton::clicked, this, [this] { onExit(); });
}

QtDialogWindow::~QtDialogWindow() = default;

QWidget *QtDialogWindow::createControl(const DialogControl &record) {
    const QRect box = dialogUnitsToPixels(QRect(record.x, record.y, record.cx, record.cy), baseUnits_);
    const QString caption = record.caption ? QString::fromLatin1(record.caption) : QString();
    QWidget *widget = nullptr;
    switch (record.kind) {
    case ControlKind::PushButton: {
        auto *button = new QPushButton(caption, this);
        button->setDefault(record.style & BS_DEFPUSHBUTTON);
        button->setGeometry(box);
        widget = button;
        break;
    }
    case ControlKind::DropDownList: {
        auto *list = new DropDownList(box.height(), this);
        list->view()->setVerticalScrollBarPolicy((record.style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                                             : Qt::ScrollBarAlwaysOff);
        list->setGeometry(box.x(), box.y(), box.width(), list->sizeHint().height());
        widget = list;
        break;
    }
    case ControlKind::StaticText: {
        auto *label = new QLabel(caption, this);
        label->setTextFormat(Qt::PlainText); // board names are shown, never interpreted
        if (record.style & SS_CENTER_SUNKEN) {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setAlignment(Qt::AlignCenter);
            label->setWordWrap(true);
        } else {
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setWordWrap(!(record.style & SS_LEFTNOWORDWRAP));
        }
        label->setGeometry(box);
        widget = label;
        break;
    }
    case ControlKind::GroupBox: {
        auto *frame = new QGroupBox(caption, this);
        frame->setAttribute(Qt::WA_TransparentForMouseEvents);
        frame->setFocusPolicy(Qt::NoFocus);
        frame->setGeometry(box);
        widget = frame;
        break;
    }
    case ControlKind::Edit: {
        auto *edit = new BoxLimitedEdit(this);
        edit->setAlignment(Qt::AlignLeft);
        edit->setFrame(true);
        edit->setGeometry(box);
        widget = edit;
        break;
    }
    }
    widget->setObjectName(record.id == IDC_STATIC ? QString() : QStringLiteral("control_%1").arg(record.id));
    if (record.style & WS_TABSTOP) widget->setFocusPolicy(Qt::StrongFocus);
    widget->setEnabled(!(record.style & WS_DISABLED));
    return widget;
}

void QtDialogWindow::attach(Cpel_benchDlg &dialog) {
    dialog_ = &dialog;
    for (const MessageMapEntry &entry : PEL_BENCH_MESSAGE_MAP) {
        QWidget *widget = control(entry.id);
        auto call = [this, handler = entry.handler] { handler(*dialog_); };
        if (entry.event == Notification::Clicked)
            connect(static_cast<QPushButton *>(widget), &QPushButton::clicked, this, call);
        else
            connect(static_cast<QComboBox *>(widget), &QComboBox::activated, this, call);
    }
}

void QtDialogWindow::onExit() {
    // The OK command: read every control back, and close only when that succeeds.
    if (!dialog_ || dialog_->OnOK()) accept();
}

QWidget *QtDialogWindow::control(int controlId) const {
    auto found = controls_.find(controlId);
    return found == controls_.end() ? nullptr : found->second;
}

QComboBox *QtDialogWindow::list(int controlId) const { return qobject_cast<QComboBox *>(control(controlId)); }

void QtDialogWindow::setText(int controlId, const std::string &text) {
    QWidget *widget = control(controlId);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        button->setText(qText(text));
    } else if (auto *label = qobject_cast<QLabel *>(widget)) {
        label->setText(qText(text));
    } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        edit->setText(qText(text));
        edit->setCursorPosition(0); // a text wider than the box shows its start
    } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        combo->setCurrentIndex(combo->findText(qText(text)));
    } else {
        return;
    }
    // A handler may hold the thread for seconds (the soak test): show the new text now.
    widget->repaint();
}

std::string QtDialogWindow::text(int controlId) const {
    QWidget *widget = control(controlId);
    if (auto *button = qobject_cast<QPushButton *>(widget)) return button->text().toStdString();
    if (auto *label = qobject_cast<QLabel *>(widget)) return label->text().toStdString();
    if (auto *edit = qobject_cast<QLineEdit *>(widget)) return edit->text().toStdString();
    if (auto *combo = qobject_cast<QComboBox *>(widget)) return combo->currentText().toStdString();
    return {};
}

void QtDialogWindow::setEnabled(int controlId, bool enabled) {
    if (QWidget *widget = control(controlId)) widget->setEnabled(enabled);
}

void QtDialogWindow::clearList(int controlId) {
    if (QComboBox *combo = list(controlId)) combo->clear();
}

void QtDialogWindow::addListEntry(int controlId, const std::string &entry) {
    if (QComboBox *combo = list(controlId)) combo->addItem(qText(entry));
}

void QtDialogWindow::setListSelection(int controlId, int index) {
    // An index outside the list clears the selection, as the list control does.
    if (QComboBox *combo = list(controlId)) combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
}

int QtDialogWindow::listSelection(int controlId) const {
    QComboBox *combo = list(controlId);
    return combo && combo->currentIndex() >= 0 ? combo->currentIndex() : LIST_NO_SELECTION;
}

void QtDialogWindow::messageBox(const std::string &text) { messageBoxWithReason(text, {}); }

void QtDialogWindow::messageBoxWithReason(const std::string &text, const std::string &reason) {
    QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), qText(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    // The text stays the dialog's own; the reason is the smaller line below it.
    if (!reason.empty()) {
        box.setInformativeText(qText(reason));
        if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText); // a path is shown as it is, never as markup
    }
    box.exec();
}

void QtDialogWindow::rejectField(int controlId, const std::string &prompt) {
    QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), qText(prompt), QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    if (QWidget *widget = control(controlId)) {
        widget->setFocus(Qt::OtherFocusReason);
        if (auto *edit = qobject_cast<QLineEdit *>(widget)) edit->selectAll();
    }
}

QStringList qtNameFilters(const std::string &filter) {
    QStringList filters;
    const QStringList parts = qText(filter).split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size() && !parts[i].isEmpty(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns)
            if (pattern.trimmed() == QLatin1String("*.*")) pattern = QStringLiteral("*");
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(QLatin1Char(' ')));
    }
    return filters;
}

std::optional<std::string> QtDialogWindow::chooseFile(const FileDialogRequest &request) {
    // Qt's own dialog on every desktop: a native one may refuse a file that does not
    // exist yet, and "Get data" writes to a new file.
    QFileDialog dialog(this, qText(request.title), qText(request.initialFolder));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList filters = qtNameFilters(request.filter);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    QString suffix = qText(request.defaultExtension);
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst().toStdString();
}

void QtDialogWindow::keepDrawn() {
    // Paint, expose and timer events only: a click or key press now would run another
    // handler inside the one that holds the thread, so input stays queued until it ends.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtDialogWindow::paintEvent(QPaintEvent *event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int iconExtent = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    const QSize iconSize(iconExtent, iconExtent);
    painter.drawPixmap(minimisedIconOrigin(rect().size(), iconSize), icon_.pixmap(iconSize));
}

} // namespace bench::qt
