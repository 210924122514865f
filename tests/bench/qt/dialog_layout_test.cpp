// The window as template 102 builds it, before any board is asked: geometry, frame,
// initial contents, tab order, edits that stop at their box, the icon.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include "dialog_template.h"
#include "dialog_units.h"
#include "gui_test_support.h"
#include "minimised_icon.h"
#include "program_icon.h"
#include "qt_dialog_host.h"
#include "qt_dialog_window.h"

using namespace bench;
using namespace bench::qt;

namespace {

// One conversion: a rectangle in dialog units, the font's base units, and the pixels expected from
// them.
struct UnitCase {
    QRect units;
    DialogBaseUnits base;
    QRect pixels;
};

// Horizontal values are multiplied by base.x and divided by 4, vertical ones by base.y and divided
// by 8, dropping the fraction: 278 * 13 / 8 = 451.75 gives 451. Width is converted by itself and
// not as a difference of edges: x = 7 and width = 265 give 10 and 397, a right edge of 407, while
// converting 272 directly would give 408.
TEST(DialogUnits, EachCoordinateIsConvertedOnItsOwnAndTruncated) {
    const UnitCase cases[] = {
        {{114, 278, 50, 16}, {6, 13}, {171, 451, 75, 26}},
        {{7, 7, 265, 22}, {6, 13}, {10, 11, 397, 35}}, // 10.5, 11.375, 397.5, 35.75
        {{17, 73, 16, 8}, {7, 15}, {29, 136, 28, 15}}, // a wider font
        {{0, 0, 280, 300}, {6, 13}, {0, 0, 420, 487}},
        {{1, 1, 1, 1}, {3, 7}, {0, 0, 0, 0}}, // below one pixel
    };
    for (const UnitCase &c : cases)
        EXPECT_EQ(dialogUnitsToPixels(c.units, c.base), c.pixels) << c.units.x() << "," << c.units.y();
}

// Works on a bare window with no dialog object attached, so the contents seen here come from the
// template alone. The window is not shown until a test does so.
class DialogWindowTest : public gui_test::IsolatedGuiTest {
protected:
    QtDialogWindow window;

    template <class Widget>
    Widget *get(int id) const {
        auto *widget = qobject_cast<Widget *>(window.control(id));
        EXPECT_NE(widget, nullptr) << "control " << id;
        return widget;
    }
};

TEST_F(DialogWindowTest, DialogFontIsThe8PointDejaVuSans) {
    // QFontInfo describes the font really in use, not the one asked for, so a missing font that Qt
    // replaced is noticed here. The pixel sizes of the controls all depend on it.
    const QFontInfo resolved(window.font());
    EXPECT_EQ(resolved.family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(resolved.pointSize(), 8);
    // Horizontal: the 52 letters' average advance rounded to nearest; vertical: the height.
    const QFontMetrics metrics(window.font());
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const DialogBaseUnits base = window.baseUnits();
    // A total advance of 300, for example, is 5.77 for each of the 52 letters and gives a base
    // unit of 6. Cutting off instead of rounding would narrow the whole dialog.
    EXPECT_EQ(base.x, qRound(metrics.horizontalAdvance(letters) / 52.0));
    EXPECT_EQ(base.y, metrics.height());
}

// Widgets and template records are paired by position, so the window must create its controls in
// template order, without gaps.
TEST_F(DialogWindowTest, EveryControlSitsWhereTheTemplatePutsIt) {
    const auto &widgets = window.controlsInTemplateOrder();
    // Fatal, since the loop indexes both lists with the same counter.
    ASSERT_EQ(widgets.size(), DIALOG_102_CONTROLS.size());
    for (size_t i = 0; i < DIALOG_102_CONTROLS.size(); ++i) {
        const DialogControl &record = DIALOG_102_CONTROLS[i];
        const QRect box = dialogUnitsToPixels(QRect(record.x, record.y, record.cx, record.cy), window.baseUnits());
        QWidget *widget = widgets[i];
        SCOPED_TRACE(testing::Message() << "control #" << i + 1 << " id " << record.id);
        if (record.kind == ControlKind::DropDownList) {
            // The closed box keeps the list's own height; the template's height is the opened list's.
            auto *list = static_cast<DropDownList *>(widget);
            EXPECT_EQ(list->geometry().topLeft(), box.topLeft());
            EXPECT_EQ(list->width(), box.width());
            // The template's height covers box and opened list together, so it is compared with
            // droppedHeight, and the closed box has to be lower than that.
            EXPECT_EQ(list->droppedHeight(), box.height());
            EXPECT_LT(list->height(), box.height());
        } else {
            EXPECT_EQ(widget->geometry(), box);
        }
        // A control starts disabled exactly when its template style has the disabled bit.
        EXPECT_EQ(widget->isEnabled(), !(record.style & WS_DISABLED));
    }
}

// The size is the client area of 280 by 300 units, without the frame. Equal minimum and maximum
// sizes are what keep the user from resizing it.
TEST_F(DialogWindowTest, FrameIsAFixedCaptionedDialogWithoutMinimiseOrMaximise) {
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Testing Registers"));
    const QSize client = dialogUnitsToPixels(QRect(0, 0, 280, 300), window.baseUnits()).size();
    EXPECT_EQ(window.size(), client);
    EXPECT_EQ(window.minimumSize(), client);
    EXPECT_EQ(window.maximumSize(), client);
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
}

// These are the sample texts before a board is opened. Both lists start with their entries but
// without a selection, a state that OnInitDialog later replaces.
TEST_F(DialogWindowTest, StartsWithTheTemplateContents) {
    struct ListStart {
        int id;
        QStringList entries;
    };
    const ListStart lists[] = {
        {IDC_TETRAD_LIST, {"1 (MAIN)", "2 (BASE_DAC)", "3 (PIO_STD)"}},
        {IDC_PATTERN_LIST, {"8 bit counter", "16 bit counter", "32 bit counter"}},
    };
    for (const ListStart &start : lists) {
        QComboBox *list = get<QComboBox>(start.id);
        QStringList entries;
        for (int i = 0; i < list->count(); ++i) entries << list->itemText(i);
        EXPECT_EQ(entries, start.entries);
        EXPECT_EQ(window.listSelection(start.id), LIST_NO_SELECTION);
        EXPECT_EQ(list->view()->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    }
    for (int id : {IDC_BOARD_LINE, IDC_FIFO_LINE}) {
        QLabel *line = get<QLabel>(id);
        EXPECT_EQ(line->text(), QStringLiteral("TODO: Place dialog controls here."));
        EXPECT_EQ(line->alignment(), Qt::AlignCenter);
        EXPECT_EQ(line->frameShadow(), QFrame::Sunken);
    }
    EXPECT_TRUE(get<QPushButton>(IDOK)->isDefault());
    EXPECT_EQ(window.text(IDOK), "Exit");
    EXPECT_EQ(window.text(IDC_SELECT_FILE), "&...");
    EXPECT_EQ(window.text(IDC_TEST), "Test");
    QStringList groups;
    for (QGroupBox *group : window.findChildren<QGroupBox *>()) groups << group->title();
    // Sorted so that the check does not depend on the order in which the group boxes were created.
    groups.sort();
    EXPECT_EQ(groups, QStringList({"FIFO Operations", "Indirect Register Operations", "Status"}));
}

// The expected order is taken from the template: controls with the tab stop bit that are not
// disabled at the start, since Tab passes over a disabled control.
TEST_F(DialogWindowTest, FocusStartsOnExitAndTabFollowsTemplateOrder) {
    std::vector<int> expected;
    for (const DialogControl &record : DIALOG_102_CONTROLS)
        if ((record.style & WS_TABSTOP) && !(record.style & WS_DISABLED)) expected.push_back(record.id);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The dialog opens with the focus on the first control that takes it: "Exit".
    EXPECT_EQ(QApplication::focusWidget(), window.control(IDOK));
    std::vector<int> visited;
    // Notes the focused control before pressing Tab, so the first entry is the starting focus. As
    // many presses as there are stops bring the focus back to where it began.
    for (size_t i = 0; i < expected.size(); ++i) {
        QWidget *focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        // Control widgets are named "control_" plus their id; the prefix is cut off to get the
        // number. Another widget's name would not parse and would appear as 0.
        visited.push_back(focused->objectName().mid(QStringLiteral("control_").size()).toInt());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(QApplication::focusWidget(), window.control(IDOK)); // and round again
}

// A frame created later lies above earlier controls unless it is placed below them, and would then
// swallow their clicks.
TEST_F(DialogWindowTest, GroupFramesNeverTakeTheClickOfAControlInside) {
    // "Get" lies inside the "Status" frame, which comes after it in the template.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget *get = window.control(IDC_GET_STATUS);
    // childAt returns the topmost widget at that point, the one a real click would reach.
    EXPECT_EQ(window.childAt(get->geometry().center()), get);
}

// The limit is the width of the box and not a number of characters, so the test does not state how
// many fit; it checks that the kept text is the longest beginning that does.
TEST_F(DialogWindowTest, TypingStopsWhereTheEditEnds) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto *address = static_cast<BoxLimitedEdit *>(get<QLineEdit>(IDC_ADDRESS));
    address->setFocus();
    address->clear();
    const QString typed = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    QTest::keyClicks(address, typed);
    const QString kept = address->text();
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_LT(kept.size(), typed.size());
    EXPECT_TRUE(typed.startsWith(kept));
    EXPECT_TRUE(address->fitsBox(kept));
    // One more character of the typed text must no longer fit, otherwise typing would have stopped
    // too early.
    EXPECT_FALSE(address->fitsBox(kept + typed[kept.size()]));

    // Deleting is always possible, also from a text the program set wider than the box.
    window.setText(IDC_ADDRESS, typed.toStdString());
    address->setCursorPosition(typed.size());
    QTest::keyClick(address, Qt::Key_Backspace);
    EXPECT_EQ(address->text(), typed.chopped(1));
}

// Each selection is tried with a fresh popup, because the selected entry affects both where the
// list opens and how far it is scrolled.
TEST_F(DialogWindowTest, DroppedListIsNoHigherThanTheTemplateSaysAndOpensAtItsBox) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *list = static_cast<DropDownList *>(window.control(IDC_TETRAD_LIST));
    list->clear();
    for (int i = 0; i < 8; ++i) list->addItem(QStringLiteral("entry %1").arg(i));
    // The selected entry decides where the toolkit opens the list; cut to the template's
    // height, the list must still meet its box and show the selection.
    for (int selected : {0, 3, 7}) {
        SCOPED_TRACE(selected);
        list->setCurrentIndex(selected);
        list->showPopup();
        QWidget *popup = list->view()->window();
        ASSERT_TRUE(popup->isVisible());
        // Popup and closed box together must stay within the template's height.
        EXPECT_LE(popup->height() + list->height(), list->droppedHeight());
        // The popup is a window with screen coordinates, so the box is mapped to the screen before
        // the two are compared.
        const QRect box(list->mapToGlobal(QPoint(0, 0)), list->size());
        const QRect opened = popup->geometry();
        // QRect's bottom is the last row inside, so a box covering rows 100 to 119 and a list
        // starting at 120 touch without overlapping. The one-pixel allowance accepts that from
        // either side.
        EXPECT_TRUE(opened.top() <= box.bottom() + 1 && opened.bottom() >= box.top() - 1)
            << "list " << opened.top() << ".." << opened.bottom() << ", box " << box.top() << ".." << box.bottom();
        // Given in viewport coordinates: the selected entry must lie wholly between 0 and the
        // viewport's height, not partly scrolled away.
        const QRect item = list->view()->visualRect(list->view()->model()->index(selected, 0));
        EXPECT_TRUE(item.top() >= 0 && item.bottom() < list->view()->viewport()->height())
            << item.top() << ".." << item.bottom() << " of " << list->view()->viewport()->height();
        list->hidePopup();
    }
}

// The template's pattern list has three entries, so 2 is the last valid index and 3 is past the
// end. It clears the selection instead of keeping the old one.
TEST_F(DialogWindowTest, ListSelectionOutsideTheListMeansNone) {
    window.setListSelection(IDC_PATTERN_LIST, 2);
    EXPECT_EQ(window.listSelection(IDC_PATTERN_LIST), 2);
    window.setListSelection(IDC_PATTERN_LIST, 3);
    EXPECT_EQ(window.listSelection(IDC_PATTERN_LIST), LIST_NO_SELECTION);
    EXPECT_EQ(window.text(IDC_PATTERN_LIST), "");
}

// Client area and icon size with the top left corner expected for the icon.
struct OriginCase {
    QSize client;
    QSize icon;
    QPoint origin;
};

// Each axis is (client - icon + 1) / 2 in integer arithmetic: 37 and 32 give 6 / 2 = 3, while 36
// and 32 give 5 / 2 = 2. An icon larger than the area gets a negative origin and hangs over on
// both sides.
TEST(MinimisedIcon, OriginIsHalfTheSlackRoundedUpTruncatingTowardZero) {
    const OriginCase cases[] = {
        {{36, 36}, {32, 32}, {2, 2}},   {{37, 37}, {32, 32}, {3, 3}},
        {{32, 48}, {32, 32}, {0, 8}},   {{30, 29}, {32, 32}, {0, -1}}, // -1 / 2 is 0, -2 / 2 is -1: no flooring
        {{20, 20}, {32, 32}, {-5, -5}},                                // -11 / 2
    };
    for (const OriginCase &c : cases)
        EXPECT_EQ(minimisedIconOrigin(c.client, c.icon), c.origin) << c.client.width() << "x" << c.client.height();
}

TEST_F(DialogWindowTest, IconIsRenderedAt48_32And16Pixels) {
    // The window must carry the same set of sizes as the program icon, so both go through the same
    // checks.
    for (const QIcon &icon : {programIcon(), window.windowIcon()}) {
        QList<QSize> sizes = icon.availableSizes();
        // The order of availableSizes is not relied on.
        std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
        EXPECT_EQ(sizes, QList<QSize>({{16, 16}, {32, 32}, {48, 48}}));
        for (int extent : PROGRAM_ICON_SIZES) {
            const QImage image = icon.pixmap(extent, extent).toImage();
            EXPECT_LT(image.pixelColor(0, 0).alpha(), 128) << extent; // rounded corner
            EXPECT_EQ(image.pixelColor(extent / 2, extent / 2).alpha(), 255) << extent;
        }
    }
}

// Two pixels decide: the middle of the icon has to appear at the computed origin, and the window's
// corner has to keep the background colour. For a window of 420 by 487 and a 32 pixel icon the
// origin is (194, 228).
TEST_F(DialogWindowTest, MinimisedDialogDrawsItsIconCentred) {
    window.setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(window.isMinimized());
    const QImage drawn = window.grab().toImage();
    // Asked from the style, so the test follows the icon size of the style in use.
    const int extent = window.style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, &window);
    const QPoint origin = minimisedIconOrigin(window.size(), QSize(extent, extent));
    const QImage icon = window.icon().pixmap(extent, extent).toImage();
    const QPoint centre(extent / 2, extent / 2);
    EXPECT_EQ(drawn.pixelColor(origin + centre), icon.pixelColor(centre));
    EXPECT_EQ(drawn.pixelColor(0, 0), window.palette().window().color());
}

// Version and organisation are set on the application as a whole, so they stay set for tests that
// run later in the same process.
TEST(ApplicationIdentity, VersionAndSettingsOrganisation) {
    setApplicationIdentity();
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.1"));
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Local AppWizard-Generated Applications"));
}

// The input is a run of "label|pattern|" pairs closed by an extra bar. The label is kept as it is,
// brackets included, and the pattern is added in brackets of its own. "*.*" turns into "*",
// because in Qt it would leave out names without a dot.
TEST(FileDialogFilter, PairsBecomeNameFiltersAndStarDotStarMatchesEveryFile) {
    EXPECT_EQ(qtNameFilters("Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||"),
              QStringList({"Binary Files (*.bin) (*.bin)", "All Files (*.*) (*)"}));
    // Several patterns for one label are separated by semicolons in the input and by spaces in
    // Qt's form.
    EXPECT_EQ(qtNameFilters("Data|*.bin;*.dat||"), QStringList({"Data (*.bin *.dat)"}));
    EXPECT_TRUE(qtNameFilters("").isEmpty());
}

} // namespace
