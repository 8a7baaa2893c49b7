// What the windows give assistive tools and the keyboard beyond the Tab order,
// and the port list that follows the device folder, offscreen. The offscreen
// platform has no accessibility bridge, so Qt sends no accessibility events
// here: what a screen reader is told as things change is checked on the real
// bus (tests/gui/atspi_check.py); here, what it finds when it asks.
#include "fIncome.h"
#include "gui_testing.h"
#include "mainunit.h"
#include "pty_pair.h"
#include "save_dialog.h"
#include "startup.h"
#include "status_text.h"
#include "temp_directory.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Alt and a letter, as a keyboard with a Russian layout sends it (QTest's own
// key clicks take Latin keys only).
void PressAlt(QWindow* window, char16_t letter) {
    const QChar character(letter);
    const int key = character.toUpper().unicode();
    const QString text(character.toLower());
    if (!qt_sendShortcutOverrideEvent(window, 0, key, Qt::AltModifier, text, false))
        qt_handleKeyEvent(window, QEvent::KeyPress, key, Qt::AltModifier, text);
    qt_handleKeyEvent(window, QEvent::KeyRelease, key, Qt::AltModifier, text);
    QApplication::processEvents();
}

QAccessibleInterface* Accessible(QObject* object) {
    return QAccessible::queryAccessibleInterface(object);
}

// The main window, shown and active, on a device folder of the test's own.
class MainWindowTest : public ::testing::Test {
protected:
    void Show() {
        ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }
    void Plug(const std::string& name, const PtyPair& port) {
        ASSERT_EQ(::symlink(port.SlavePath().c_str(), (devices / name).c_str()), 0);
    }
    QStringList Listed() const {
        QStringList entries;
        for (int i = 0; i < form.CBComs->count(); ++i)
            entries << form.CBComs->itemText(i);
        return entries;
    }
    QString Path(const std::string& name) const { return Text(devices / name); }

    TempDirectory devices, locks;
    TMainForm form;
};

TEST_F(MainWindowTest, IsAFrameNamedByItsTitle) {
    QAccessibleInterface* window = Accessible(&form);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name), Text("ЗК-7 «Тальвена»"));
    // The reception window and the message boxes are dialogs as before.
    TF_Income reception;
    EXPECT_EQ(Accessible(&reception)->role(), QAccessible::Dialog);
}

// The entry a list shows is its description, read when the list gets the
// focus, and it follows the entry as the keyboard changes it.
TEST_F(MainWindowTest, ChosenEntryIsTheListsDescription) {
    PtyPair first, second;
    Plug("ttyUSB0", first);
    Plug("ttyUSB1", second);
    ASSERT_NO_FATAL_FAILURE(Show());
    ASSERT_EQ(form.CBComs->count(), 2);
    EXPECT_EQ(Accessible(form.CBSpeeds)->text(QAccessible::Description), Text("115200"));
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Description), form.CBComs->itemText(0));

    ASSERT_EQ(QApplication::focusWidget(), form.CBSpeeds);
    QTest::keyClick(form.windowHandle(), Qt::Key_Down);
    EXPECT_EQ(Accessible(form.CBSpeeds)->text(QAccessible::Description), Text("230400"));
    PressAlt(form.windowHandle(), u'п');
    ASSERT_EQ(QApplication::focusWidget(), form.CBComs);
    QTest::keyClick(form.windowHandle(), Qt::Key_Down);
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Description), form.CBComs->itemText(1));
    // A refresh chooses the first port again, and says so.
    form.ButtonRefresh->click();
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Description), form.CBComs->itemText(0));
}

// With no port the list shows its text whole in the list's own colour and
// size, and assistive tools read it as the list's name and description.
TEST_F(MainWindowTest, NoPortTextIsReadAndDrawnWholeInADarkSchemeAtALargeFont) {
    const QFont oldFont = QApplication::font();
    const QPalette oldPalette = QApplication::palette();
    const auto restore = qScopeGuard([&] {
        QApplication::setFont(oldFont);
        QApplication::setPalette(oldPalette);
    });
    QFont large = oldFont;
    large.setPointSize(24);
    QApplication::setFont(large);
    // A dark high-contrast scheme whose faded text colour is its background.
    QPalette dark;
    for (const QPalette::ColorRole role :
         {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::PlaceholderText})
        dark.setColor(role, Qt::black);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, Qt::yellow);
    QApplication::setPalette(dark);

    ASSERT_NO_FATAL_FAILURE(Show());
    ASSERT_EQ(form.CBComs->count(), 0);
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Name), NoPortText());
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Description), NoPortText());

    EXPECT_EQ(QFontInfo(form.CBComs->font()).pixelSize(), QFontInfo(large).pixelSize())
        << "the text is not shrunk";
    QStyleOptionComboBox option;
    option.initFrom(form.CBComs);
    option.frame = true;
    const QRect field = form.CBComs->style()->subControlRect(
        QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, form.CBComs);
    EXPECT_LE(form.CBComs->fontMetrics().horizontalAdvance(NoPortText()), field.width())
        << "the text is cut";
    // Drawn: the field holds pixels of the text colour.
    const QImage drawn = form.CBComs->grab().toImage().copy(field);
    int yellow = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const QColor pixel = drawn.pixelColor(x, y);
            if (pixel.red() > 160 && pixel.green() > 160 && pixel.blue() < 96)
                ++yellow;
        }
    EXPECT_GT(yellow, 20) << "the no-port text is not drawn in the text colour";

    // Once a port is listed the list is named by its entry again.
    PtyPair port;
    Plug("ttyUSB0", port);
    form.ButtonRefresh->click();
    ASSERT_EQ(form.CBComs->count(), 1);
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Name), Path("ttyUSB0"));
}

// Alt and the underlined letter: «Порт:» and «Скорость:» move to their lists,
// «Загрузить данные» presses the button; the texts read as before.
TEST_F(MainWindowTest, AltAndTheUnderlinedLetterReachTheControls) {
    ASSERT_NO_FATAL_FAILURE(Show());
    EXPECT_EQ(Accessible(form.Label1)->text(QAccessible::Name), Text("Порт:"));
    EXPECT_EQ(Accessible(form.Label2)->text(QAccessible::Name), Text("Скорость:"));
    EXPECT_EQ(Accessible(form.ButtonLoad)->text(QAccessible::Name), Text("Загрузить данные"));
    const struct {
        const char* name;
        char16_t letter;
        QWidget* focus;
    } rows[] = {
        {"Порт", u'п', form.CBComs},
        {"Скорость", u'с', form.CBSpeeds},
        {"Порт again", u'п', form.CBComs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PressAlt(form.windowHandle(), row.letter);
        EXPECT_EQ(QApplication::focusWidget(), row.focus);
    }
    int presses = 0;
    QObject::connect(form.ButtonLoad, &QPushButton::clicked, [&] { ++presses; });
    ModalAnswerer answerer;
    PressAlt(form.windowHandle(), u'з');
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Log().empty(); }, 5000));
    EXPECT_EQ(presses, 1);
    EXPECT_TRUE(answerer.Log()[0].text.startsWith(Text("Выберите COM порт!")));
}

// At a large font the refresh button's arrows grow with the text.
TEST_F(MainWindowTest, RefreshIconGrowsWithTheFont) {
    const QFont oldFont = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(oldFont); });
    const int defaultIcon = form.ButtonRefresh->iconSize().height();
    QFont large = oldFont;
    large.setPointSize(24);
    QApplication::setFont(large);
    // The windows hear of the new font from a posted event.
    QApplication::processEvents();
    const int pixels = QFontInfo(large).pixelSize();
    ASSERT_GT(pixels, 16);
    EXPECT_EQ(defaultIcon, 16);
    EXPECT_EQ(form.ButtonRefresh->iconSize(), QSize(pixels, pixels));
    EXPECT_LE(form.ButtonRefresh->iconSize().width(), form.ButtonRefresh->width());
}

// The save dialog at 24 pt on a small screen: on the screen, with the filter's
// text whole and the file names and sizes in view; at the default font Qt's
// own layout stays.
TEST(SaveDialogAtALargeFont, FitsTheScreenWithTheFilterWhole) {
    const QFont oldFont = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(oldFont); });
    for (const int points : {0, 24}) {
        SCOPED_TRACE(points);
        if (points > 0) {
            QFont large = oldFont;
            large.setPointSize(points);
            QApplication::setFont(large);
        }
        TMainForm form;
        SaveDialog& dialog = *form.SaveDialog1;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        QRect shown, available;
        int filterWidth = 0, filterText = 0, nameColumn = 0, sizeColumnEnd = 0, filesWidth = 0;
        Qt::Orientation buttons = Qt::Vertical;
        QTimer::singleShot(300, &dialog, [&] {
            shown = dialog.frameGeometry();
            available = dialog.screen()->availableGeometry();
            auto* filter = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            auto* files = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
            auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (filter != nullptr && files != nullptr && box != nullptr) {
                filterWidth = filter->width();
                filterText = filter->fontMetrics().horizontalAdvance(filter->currentText());
                nameColumn = files->header()->sectionSize(0);
                sizeColumnEnd = nameColumn + files->header()->sectionSize(1);
                filesWidth = files->viewport()->width();
                buttons = box->orientation();
            }
            dialog.reject();
        });
        dialog.Execute();
        ASSERT_GT(filterWidth, 0) << "the dialog's parts were not found";
        if (points == 0) {
            EXPECT_EQ(buttons, Qt::Vertical) << "Qt's own layout at the default font";
            continue;
        }
        EXPECT_TRUE(available.contains(shown)) << shown.width() << "x" << shown.height() << " on "
                                               << available.width() << "x" << available.height();
        EXPECT_GT(filterWidth, filterText) << "the filter's text is cut";
        EXPECT_LE(sizeColumnEnd, filesWidth) << "the sizes are out of view";
    }
}

// A port plugged in or pulled out while the window is open: the list follows
// within about a second, by itself, and keeps the entry the operator chose.
TEST_F(MainWindowTest, PortListFollowsTheDeviceFolder) {
    PtyPair first;
    Plug("ttyUSB0", first);
    ASSERT_NO_FATAL_FAILURE(Show());
    ASSERT_EQ(Listed(), QStringList{Path("ttyUSB0")});

    const auto within = [](const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 1500);
    };
    PtyPair second, third;
    Plug("ttyUSB1", second);
    ASSERT_TRUE(within([&] { return form.CBComs->count() == 2; }))
        << Listed().join(' ').toStdString();
    EXPECT_EQ(Listed(), (QStringList{Path("ttyUSB0"), Path("ttyUSB1")}));
    EXPECT_TRUE(std::filesystem::is_empty(locks.Path())) << "the probe's lock file is gone";

    form.CBComs->setCurrentIndex(1);
    Plug("ttyACM0", third);
    ASSERT_TRUE(within([&] { return form.CBComs->count() == 3; }));
    EXPECT_EQ(form.CBComs->currentText(), Path("ttyUSB1")) << "the operator's choice stays";

    // Pulled out: the first and then the chosen one.
    ::unlink((devices / "ttyUSB0").c_str());
    ASSERT_TRUE(within([&] { return form.CBComs->count() == 2; }));
    EXPECT_EQ(form.CBComs->currentText(), Path("ttyUSB1"));
    ::unlink((devices / "ttyUSB1").c_str());
    ASSERT_TRUE(within([&] { return form.CBComs->count() == 1; }));
    EXPECT_EQ(form.CBComs->currentText(), Path("ttyACM0"));

    // What is no port by name, or not a port at all, is not listed; the second
    // says why in the list's tooltip, as after a refresh.
    Plug("tty7", second);
    WriteFile(devices / "ttyS9", "not a terminal");
    ASSERT_TRUE(within([&] { return !form.CBComs->toolTip().isEmpty(); }));
    EXPECT_EQ(Listed(), QStringList{Path("ttyACM0")});
    EXPECT_TRUE(form.CBComs->toolTip().contains(Path("ttyS9")));

    // The last port gone: the no-port text, read by assistive tools.
    ::unlink((devices / "ttyACM0").c_str());
    ASSERT_TRUE(within([&] { return form.CBComs->count() == 0; }));
    EXPECT_EQ(Accessible(form.CBComs)->text(QAccessible::Name), NoPortText());
    // F5 still refreshes.
    Plug("ttyUSB2", first);
    QTest::keyClick(form.windowHandle(), Qt::Key_F5);
    EXPECT_EQ(Listed(), QStringList{Path("ttyUSB2")});
}

// A node the user may not open yet becomes listed once it is given to the user
// (the device manager sets its mode a moment after it appears). Root opens any
// node: the test runs only as another user.
TEST_F(MainWindowTest, PortGivenToTheUserLaterIsListedThen) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may open any node; the case is for an ordinary user";
    PtyPair port;
    ASSERT_NO_FATAL_FAILURE(Show());
    ASSERT_EQ(::chmod(port.SlavePath().c_str(), 0), 0);
    const auto restore = qScopeGuard([&] { ::chmod(port.SlavePath().c_str(), 0620); });
    // The folder's entry is a link to the node; the change of the node's mode is
    // then told the folder by a change of the link's own owner.
    Plug("ttyUSB0", port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.CBComs->toolTip().isEmpty(); }, 1500));
    EXPECT_EQ(form.CBComs->count(), 0);
    ASSERT_EQ(::chmod(port.SlavePath().c_str(), 0620), 0);
    ASSERT_EQ(::lchown((devices / "ttyUSB0").c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.CBComs->count() == 1; }, 1500));
}

// The status line is a status bar with the window's focus: every few seconds
// its name takes the status and its value the seconds, which a screen reader
// reads out; not on every tick, so that each reading is heard to its end.
TEST(ReceptionWindow, StatusReachesAssistiveToolsEveryFewSeconds) {
    TF_Income form;
    QAccessibleInterface* status = Accessible(form.LabelStatus);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(form.focusProxy(), form.LabelStatus);
    EXPECT_EQ(form.LabelStatus->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    ASSERT_NE(status->valueInterface(), nullptr);
    EXPECT_EQ(status->text(QAccessible::Name), form.Label1->text()) << "before the first tick";

    double now = 0;
    form.ElapsedClock = [&] { return now / 86400.0; };
    form.StartTime = 0;
    QStringList shown, named;
    QList<int> values;
    for (int second = 1; second <= 12; ++second) {
        now = second + 0.01;
        form.Timer1Timer();
        shown << form.LabelStatus->text();
        named << status->text(QAccessible::Name);
        values << status->valueInterface()->currentValue().toInt();
    }
    EXPECT_EQ(shown[0], Text(FormatStatusText(1.01 / 86400.0, form.Worker->GetSizeText())))
        << "the visible line changes every second as before";
    for (int tick = 0; tick < 12; ++tick) {
        SCOPED_TRACE(tick + 1);
        // Seconds 1 to 5: as before the first tick; 6 to 10: the status of the
        // sixth; 11 and 12: that of the eleventh.
        const int at = tick < 5 ? -1 : tick < 10 ? 5 : 10;
        EXPECT_EQ(named[tick], at < 0 ? form.Label1->text() : shown[at]);
        EXPECT_EQ(values[tick], at < 0 ? 0 : at + 1);
    }
}

} // namespace
