// The windows as built from their layouts, and the small conversions behind
// the main window's handlers.
#include "child_process.h"
#include "fIncome.h"
#include "gui_testing.h"
#include "key_guard.h"
#include "mainunit.h"
#include "operator_messages.h"
#include "operator_texts.h"
#include "other_users.h"
#include "port_discovery.h"
#include "pty_pair.h"
#include "save_dialog.h"
#include "startup.h"
#include "status_text.h"
#include "status_text_internal.h"
#include "system_error_text.h"
#include "temp_directory.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs one test of this program again as the user nobody, from a copy of the
// program in shared, a folder of temp's (nobody may pass through temp without
// reading it: the build tree itself may be under /root, out of nobody's reach),
// with the offscreen platform and whatever else environment gives, and expects
// it to pass.
void RunAgainAsNobody(const TempDirectory& temp, const std::filesystem::path& shared,
                      const std::string& test, std::vector<std::string> environment = {}) {
    const std::filesystem::path copy = shared / "test_gui_windows";
    std::filesystem::copy_file("/proc/self/exe", copy);
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    ChildSetup nobody;
    nobody.asNobody = true;
    nobody.environment = {"QT_QPA_PLATFORM=offscreen", "HOME=/tmp"};
    nobody.environment.insert(nobody.environment.end(), environment.begin(), environment.end());
    ChildProcess self({copy.string(), "--gtest_filter=" + test}, nobody);
    const int status = self.Wait(std::chrono::seconds(25));
    EXPECT_EQ(status, 0) << self.Output() << self.Error();
    EXPECT_NE(self.Output().find("[  PASSED  ] 1 test"), std::string::npos) << self.Output();
}

// Every property that the layout fixes, one row each.
struct PropertyRow {
    // Printed in front of both values when a row fails, so it has to tell the rows of one table
    // apart.
    std::string name;
    // QVariant lets one table mix strings, sizes, numbers and flags. Enum values are cast to int
    // on both sides, so that like is compared with like.
    QVariant actual;
    QVariant expected;
};

// The name a screen reader announces.
QString AccessibleName(QWidget* widget) {
    // A widget without an accessible interface gives an empty name, so its row fails with a
    // readable message instead of a crash on a null pointer.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

// The label that a screen reader reads out with a control (on Linux a list's
// name is the entry it shows; its label comes through this relation).
QObject* LabelOf(QWidget* widget) {
    // The same null case as above: the caller compares the result with a label, so null simply
    // fails the row.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (accessible == nullptr)
        return nullptr;
    // The loop returns in its first pass: the first related object is the answer, and null means
    // that no label is tied to the control.
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
        return other->object();
    return nullptr;
}

// The rows are checked with EXPECT, not ASSERT, so one run reports every wrong property rather
// than stopping at the first.
void ExpectRows(const std::vector<PropertyRow>& rows) {
    // QDebug can print whatever type a variant holds. The temporary ends with its statement, so
    // the text is complete in out before it is converted.
    const auto text = [](const QVariant& value) {
        QString out;
        QDebug(&out) << value;
        return out.toStdString();
    };
    for (const PropertyRow& row : rows)
        EXPECT_TRUE(row.actual == row.expected)
            << row.name << ": " << text(row.actual) << ", expected " << text(row.expected);
}

TEST(MainWindow, PropertiesAsTheLayoutSetsThem) {
    TMainForm form;
    const Qt::WindowFlags flags = form.windowFlags();
    QStringList speeds;
    for (int i = 0; i < form.CBSpeeds->count(); ++i)
        speeds << form.CBSpeeds->itemText(i);
    const QFileDialog& dialog = *form.SaveDialog1;
    std::vector<PropertyRow> rows = {
        {"objectName", form.objectName(), "MainForm"},
        {"windowTitle", form.windowTitle(), Text("ЗК-7 «Тальвена»")},
        {"size", form.size(), QSize(287, 135)},
        {"minimumSize", form.minimumSize(), QSize(287, 135)},
        {"maximumSize", form.maximumSize(), QSize(287, 135)},
        // Only a close button in the title bar.
        {"isWindow", form.isWindow(), true},
        {"CustomizeWindowHint", bool(flags & Qt::CustomizeWindowHint), true},
        {"WindowTitleHint", bool(flags & Qt::WindowTitleHint), true},
        {"WindowCloseButtonHint", bool(flags & Qt::WindowCloseButtonHint), true},
        {"WindowMinimizeButtonHint", bool(flags & Qt::WindowMinimizeButtonHint), false},
        {"WindowMaximizeButtonHint", bool(flags & Qt::WindowMaximizeButtonHint), false},
        {"Label1.text", form.Label1->text(), Text("&Порт:")},
        {"Label2.text", form.Label2->text(), Text("&Скорость:")},
        {"ButtonLoad.text", form.ButtonLoad->text(), Text("&Загрузить данные")},
        {"ButtonRefresh.text", form.ButtonRefresh->text(), QString()},
        {"Label1.pixelSize", form.Label1->font().pixelSize(), 16},
        {"Label2.pixelSize", form.Label2->font().pixelSize(), 16},
        {"ButtonLoad.pixelSize", form.ButtonLoad->font().pixelSize(), 16},
        // The refresh button: a flat icon button.
        {"ButtonRefresh.autoRaise", form.ButtonRefresh->autoRaise(), true},
        {"ButtonRefresh.hasIcon", !form.ButtonRefresh->icon().isNull(), true},
        // Reached with Tab as well, after the port list.
        {"ButtonRefresh.focusPolicy", int(form.ButtonRefresh->focusPolicy()), int(Qt::TabFocus)},
        {"CBSpeeds.items", speeds,
         QStringList({"9600", "19200", "38400", "57600", "62500", "115200", "230400", "460800"})},
        {"CBSpeeds.currentText", form.CBSpeeds->currentText(), "115200"},
        {"CBSpeeds.editable", form.CBSpeeds->isEditable(), false},
        {"CBComs.editable", form.CBComs->isEditable(), false},
        // Before discovery, the port list holds one empty entry, unselected.
        {"CBComs.count", form.CBComs->count(), 1},
        {"CBComs.item0", form.CBComs->itemText(0), QString()},
        {"CBComs.currentIndex", form.CBComs->currentIndex(), -1},
        {"SaveDialog1.parentIsTheForm", dialog.parent() == &form, true},
        {"SaveDialog1.windowTitle", dialog.windowTitle(), Text("Сохранение файла")},
        {"SaveDialog1.acceptMode", int(dialog.acceptMode()), int(QFileDialog::AcceptSave)},
        {"SaveDialog1.nameFilters", dialog.nameFilters(),
         QStringList{Text("Файл прибора \"Тальвена ЗК-7\" (*.tlv)")}},
        {"SaveDialog1.defaultSuffix", dialog.defaultSuffix(), "tlv"},
        {"SaveDialog1.viewMode", int(dialog.viewMode()), int(QFileDialog::Detail)},
        {"SaveDialog1.confirmsOverwrite", !dialog.testOption(QFileDialog::DontConfirmOverwrite),
         true},
        {"SaveDialog1.qtsOwn", dialog.testOption(QFileDialog::DontUseNativeDialog), true},
        // For the mouse and for a screen reader.
        {"ButtonRefresh.toolTip", form.ButtonRefresh->toolTip(),
         Text("Обновить список портов (F5)")},
        {"ButtonRefresh.accessibleName", AccessibleName(form.ButtonRefresh),
         Text("Обновить список портов")},
        {"Label1.buddy", form.Label1->buddy() == form.CBComs, true},
        {"Label2.buddy", form.Label2->buddy() == form.CBSpeeds, true},
        {"CBComs.labelledBy", LabelOf(form.CBComs) == form.Label1, true},
        {"CBSpeeds.labelledBy", LabelOf(form.CBSpeeds) == form.Label2, true},
        {"windowIcon", !form.windowIcon().pixmap(16).isNull(), true},
        {"SaveDialog1.windowIcon", !dialog.windowIcon().pixmap(16).isNull(), true},
    };
    const struct {
        const char* name;
        QRect geometry;
    } places[] = {
        {"Label1", {8, 8, 90, 23}},          {"CBComs", {104, 8, 132, 23}},
        {"ButtonRefresh", {256, 8, 23, 21}}, {"Label2", {8, 40, 90, 23}},
        {"CBSpeeds", {104, 40, 132, 23}},    {"ButtonLoad", {8, 88, 272, 39}},
    };
    for (const auto& place : places) {
        const auto* control = form.findChild<QWidget*>(place.name);
        ASSERT_NE(control, nullptr) << place.name;
        rows.push_back(
            {std::string(place.name) + ".geometry", control->geometry(), place.geometry});
        rows.push_back({std::string(place.name) + ".insideTheWindow",
                        form.rect().contains(control->geometry()), true});
    }
    ExpectRows(rows);
}

TEST(MainWindow, TabOrderIsSpeedsLoadPortsRefresh) {
    TMainForm form;
    std::vector<QString> chain;
    QWidget* widget = form.CBSpeeds;
    do {
        if (widget->focusPolicy() & Qt::TabFocus)
            chain.push_back(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != form.CBSpeeds);
    EXPECT_EQ(chain, (std::vector<QString>{"CBSpeeds", "ButtonLoad", "CBComs", "ButtonRefresh"}));
}

TEST(MainWindow, KeyboardStartsInTheSpeedListAndReturnPressesTheFocusedButton) {
    TempDirectory devices, locks;
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(QApplication::focusWidget(), form.CBSpeeds);

    // With no port listed, each press of the load button says so once.
    struct KeyRow {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const KeyRow keys[] = {{"Return", Qt::Key_Return, Qt::NoModifier},
                           {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
                           {"Space", Qt::Key_Space, Qt::NoModifier}};
    QTest::keyClick(form.windowHandle(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form.ButtonLoad);
    for (const KeyRow& row : keys) {
        SCOPED_TRACE(row.name);
        ModalAnswerer answerer;
        QTest::keyClick(form.windowHandle(), row.key, row.modifiers);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Log().empty(); }, 5000));
        EXPECT_EQ(answerer.Log()[0].text.section(QLatin1Char('\n'), 0, 0), Text(ChooseAPortText));
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }));
        EXPECT_EQ(answerer.Log().size(), 1u);
    }
}

// The save dialog run by hand: answer() runs inside its modal loop.
bool RunSaveDialog(SaveDialog& dialog, const std::function<void(QLineEdit& name)>& answer) {
    // A zero timer fires once the event loop runs, which here is the one inside Execute().
    // Capturing by reference works because Execute() blocks until the dialog closes, so answer is
    // still alive when the timer fires.
    QTimer::singleShot(0, &dialog, [&] {
        // The name of the edit field inside Qt's own file dialog. A native dialog has no such
        // child, so these tests depend on the DontUseNativeDialog option that the properties test
        // checks.
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        answer(*name);
    });
    return dialog.Execute();
}

TEST(MainWindow, SaveDialogReopensOnTheLastSavedFilesFolderAndName) {
    TempDirectory files;
    std::filesystem::create_directory(files / "a.b");
    std::filesystem::create_directory(files / "failed");
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    dialog.setDirectory(QString::fromStdString(files.Path()));

    // The operator types a whole path, without the extension; the download saves
    // the file.
    ASSERT_TRUE(RunSaveDialog(dialog, [&](QLineEdit& name) {
        name.setText(QString::fromStdString(files / "a.b/data"));
        static_cast<QDialog&>(dialog).accept();
    }));
    EXPECT_EQ(dialog.FileName, QString::fromStdString(files / "a.b/data.tlv"));
    dialog.SavedAs(dialog.FileName);

    // Then browses elsewhere, types something else and cancels.
    EXPECT_FALSE(RunSaveDialog(dialog, [&](QLineEdit& name) {
        dialog.setDirectory(QString::fromStdString(files.Path()));
        name.setText(QStringLiteral("other"));
        dialog.reject();
    }));
    EXPECT_EQ(dialog.FileName, QString::fromStdString(files / "a.b/data.tlv"));

    // Then chooses a file in another folder, and that download saves nothing (a
    // full disk, a cancel).
    ASSERT_TRUE(RunSaveDialog(dialog, [&](QLineEdit& name) {
        name.setText(QString::fromStdString(files / "failed/lost.tlv"));
        static_cast<QDialog&>(dialog).accept();
    }));
    EXPECT_EQ(dialog.FileName, QString::fromStdString(files / "failed/lost.tlv"));

    // Every run starts from the last file saved: its folder, its name with
    // ".tlv"; not from the folder that just failed.
    QString folder, shownName;
    EXPECT_FALSE(RunSaveDialog(dialog, [&](QLineEdit& name) {
        folder = dialog.directory().absolutePath();
        shownName = name.text();
        dialog.reject();
    }));
    EXPECT_EQ(folder, QString::fromStdString(files / "a.b"));
    EXPECT_EQ(shownName, "data.tlv");
}

TEST(MainWindow, SaveDialogShowsItsColumnsUncut) {
    TempDirectory files;
    // The long name tests the first column. 1023 bytes is one short of 1 KiB, so the size is still
    // given in bytes and needs four digits.
    WriteFile(files / "Замер от 28.12.2000.tlv", std::string(1023, 'x'));
    std::filesystem::create_directory(files / "folder");
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    dialog.setDirectory(QString::fromStdString(files.Path()));
    dialog.show();
    // The tree view behind Qt's Detail mode, again found by the name that Qt gives it.
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    // Qt's file system model reads a folder in the background, so the two entries, the file and
    // the folder, appear some time after show().
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) == 2; }, 5000));

    const QHeaderView* header = view->header();
    const QFontMetrics metrics = view->fontMetrics();
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 4; ++column) {
            // The index is taken under the view's root, since the model holds the whole file
            // system and not just this folder.
            const QModelIndex cell = model->index(row, column, root);
            const QString text = cell.data().toString();
            SCOPED_TRACE(text.toStdString());
            // Column 0 also holds the icon.
            const int needed =
                metrics.horizontalAdvance(text) + (column == 0 ? view->iconSize().width() + 8 : 0);
            // Strictly less, as a text exactly as wide as its section would leave no room for the
            // cell's margins.
            EXPECT_LT(needed, header->sectionSize(column));
        }
    // All four side by side, with no scrolling sideways.
    EXPECT_LE(header->length(), view->viewport()->width());
    dialog.hide();
}

// The first run of a session starts in the documents folder the desktop names,
// else in ~/Документы, else in ~/Documents, else in the home folder; never
// where the program was started from.
TEST(MainWindow, SaveDialogStartsInDocumentsElseHome) {
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        if (oldConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    struct Case {
        const char* name;
        std::vector<std::string> folders; // made below the home folder
        const char* userDirs;             // user-dirs.dirs, or null for none
        bool inConfigHome;                // the file in $XDG_CONFIG_HOME, not ~/.config
        const char* expected;             // below the home folder; "" is home
    };
    const Case cases[] = {
        {"no folder at all", {}, nullptr, false, ""},
        {"English default", {"Documents"}, nullptr, false, "Documents"},
        {"Russian name before English", {"Documents", "Документы"}, nullptr, false, "Документы"},
        {"named by the desktop",
         {"Documents", "Документы", "Мои документы"},
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Мои документы\"\n",
         false,
         "Мои документы"},
        {"named in XDG_CONFIG_HOME, ~/.config ignored",
         {"Документы", "Бумаги", ".config"},
         "XDG_DOCUMENTS_DIR=\"$HOME/Бумаги\"\n",
         true,
         "Бумаги"},
        {"named with an absolute path, last assignment counts",
         {"Документы", "a/Отчёты", "other"},
         "#XDG_DOCUMENTS_DIR=\"$HOME/other\"\nXDG_DOCUMENTS_DIR=\"$HOME/other\"\n"
         "XDG_DOCUMENTS_DIR=\"HOMEPATH/a/Отчёты\"\n",
         false,
         "a/Отчёты"},
        {"named folder missing",
         {"Documents"},
         "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n",
         false,
         "Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory home;
        TempDirectory configHome;
        for (const std::string& folder : c.folders)
            std::filesystem::create_directories(home / folder);
        if (c.userDirs != nullptr) {
            const std::string folder = c.inConfigHome ? configHome.Path() : home / ".config";
            std::filesystem::create_directories(folder);
            std::string text = c.userDirs;
            if (const auto at = text.find("HOMEPATH"); at != std::string::npos)
                text.replace(at, 8, home.Path());
            std::ofstream(folder + "/user-dirs.dirs") << text;
            // A ~/.config file that XDG_CONFIG_HOME overrides names another folder.
            if (c.inConfigHome)
                std::ofstream(home / ".config/user-dirs.dirs")
                    << "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n";
        }
        qputenv("HOME", QByteArray::fromStdString(home.Path()));
        if (c.inConfigHome)
            qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(configHome.Path()));
        else
            qunsetenv("XDG_CONFIG_HOME");
        const QString expected =
            Text(*c.expected == 0 ? home.Path() : home / std::string(c.expected));
        EXPECT_EQ(SaveDialog::StartFolder(), expected);
        // And the main window's dialog opens there.
        TMainForm form;
        EXPECT_EQ(form.SaveDialog1->directory().absolutePath(), expected);
    }
}

// With a large font on a small screen the dialog still has its buttons on the
// screen.
TEST(MainWindow, SaveDialogFitsTheScreenAtALargeFont) {
    // The font belongs to the whole application, so later tests would inherit the large one if the
    // guard below did not put this back, also when a check fails.
    const QFont oldFont = QApplication::font();
    QFont large = oldFont;
    large.setPointSize(16);
    // Set before the form is built, so that the dialog is created and laid out with the large
    // font.
    QApplication::setFont(large);
    const auto restore = qScopeGuard([&] { QApplication::setFont(oldFont); });
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    // The available area leaves out panels and docks, where the dialog's buttons could not be
    // reached either.
    const QRect available = dialog.screen()->availableGeometry();
    QRect shown;
    QTimer::singleShot(0, &dialog, [&] {
        // Taken while the dialog is open, and with the window frame, since the title bar has to
        // fit as well.
        shown = dialog.frameGeometry();
        dialog.reject();
    });
    dialog.Execute();
    EXPECT_TRUE(available.contains(shown))
        << "dialog " << shown.width() << "x" << shown.height() << " at " << shown.x() << ","
        << shown.y() << " on " << available.width() << "x" << available.height();
}

// A name that the download could not be saved under is refused in the dialog
// with the save message, and the dialog stays open on its folder. Root may write
// anywhere: run as root, the test runs itself as the user nobody, from a copy in a
// folder that nobody can enter (the build tree may be under /root).
TEST(MainWindow, SaveDialogRefusesWhatCannotBeSaved) {
    if (::geteuid() == 0) {
        if (const std::string why = CannotLeaveRoot(); !why.empty())
            GTEST_SKIP() << why;
        const TempDirectory temp;
        const std::filesystem::path shared = std::filesystem::path(temp.Path()) / "shared";
        std::filesystem::create_directories(shared);
        RunAgainAsNobody(temp, shared, "MainWindow.SaveDialogRefusesWhatCannotBeSaved");
        return;
    }
    TempDirectory files;
    std::filesystem::create_directory(files / "read-only");
    ASSERT_EQ(::chmod((files / "read-only").c_str(), 0555), 0);
    WriteFile(files / "protected.tlv", "keep\n");
    ASSERT_EQ(::chmod((files / "protected.tlv").c_str(), 0444), 0);
    const struct {
        const char* name;
        std::string path;
        int error;
    } rows[] = {
        {"read-only folder", files / "read-only/data.tlv", EACCES},
        {"missing folder", files / "missing/data.tlv", ENOENT},
        {"read-only file", files / "protected.tlv", EACCES},
    };
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    QStringList messages;
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            messages << box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    boxes.start(20);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        messages.clear();
        // As after a download saved there.
        dialog.SavedAs(QString::fromStdString(files / "saved.tlv"));
        bool stayedOpen = false;
        QString folder;
        EXPECT_FALSE(RunSaveDialog(dialog, [&](QLineEdit& name) {
            name.setText(QString::fromStdString(row.path));
            static_cast<QDialog&>(dialog).accept();
            stayedOpen = dialog.isVisible();
            folder = dialog.directory().absolutePath();
            dialog.reject();
        }));
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(folder, Text(files.Path()));
        EXPECT_EQ(messages,
                  QStringList{Text(SaveFailedText(row.path, SystemErrorText(row.error)))});
        EXPECT_TRUE(dialog.FileName.isEmpty());
    }
    EXPECT_EQ(ReadFile(files / "protected.tlv"), "keep\n");
}

// An empty port list says so, and its tooltip says why each candidate was left
// out; with nothing left out there is no tooltip.
TEST(MainWindow, PortListSaysWhyNoPortIsListed) {
    TempDirectory devices, locks;
    // A regular file with a serial port's name counts as a candidate and is reported. tty0 below
    // is not a candidate by name, so the tooltip counts 1 and not 2.
    WriteFile(devices / "ttyS3", "a file named like a port");
    WriteFile(devices / "tty0", "");
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    EXPECT_EQ(form.CBComs->count(), 0);
    EXPECT_EQ(form.CBComs->placeholderText(), Text("Порты не найдены"));
    EXPECT_EQ(form.CBComs->toolTip(),
              Text("Не в списке: 1\n" + (devices / "ttyS3") + ": не последовательный порт"));

    PtyPair port;
    ::unlink((devices / "ttyS3").c_str());
    // A pseudo-terminal behaves like a terminal, and the link gives it a name that discovery
    // accepts. tty0 is still there, yet the tooltip ends up empty.
    ASSERT_EQ(::symlink(port.SlavePath().c_str(), (devices / "ttyUSB0").c_str()), 0);
    // The new list is checked straight after the click, so the refresh has to finish within the
    // handler.
    form.ButtonRefresh->click();
    EXPECT_EQ(form.CBComs->count(), 1);
    EXPECT_EQ(form.CBComs->currentText(), Text(devices / "ttyUSB0"));
    EXPECT_EQ(form.CBComs->toolTip(), QString());
}

// A device named with control characters and a comma is one entry that shows
// the name escaped; the download gets the path as the folder holds it.
TEST(MainWindow, PortNamedWithControlCharactersIsOneEscapedEntry) {
    TempDirectory devices, locks;
    PtyPair port;
    const std::string name = "ttyUSB\x1b[31m,1\n";
    ASSERT_EQ(::symlink(port.SlavePath().c_str(), (devices / name).c_str()), 0);
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    ASSERT_EQ(form.CBComs->count(), 1);
    EXPECT_EQ(form.CBComs->itemText(0), Text(devices / "ttyUSB\\x1b[31m,1\\n"));
    EXPECT_EQ(form.CBComs->currentData().toByteArray().toStdString(), devices / name);
}

TEST(MainWindow, NoPortMeansChooseAPortAndNoDialog) {
    TempDirectory devices, locks;
    // A terminal that is no serial port by name: discovery leaves it alone.
    WriteFile(devices / "tty0", "");
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    EXPECT_EQ(form.CBComs->count(), 0);
    EXPECT_EQ(form.CBComs->currentIndex(), -1);

    ModalAnswerer answerer;
    answerer.SaveAs = QString::fromStdString(devices / "never.tlv");
    form.ButtonLoad->click();

    ASSERT_EQ(answerer.Log().size(), 1u);
    EXPECT_EQ(answerer.Log()[0].kind, "message");
    // «Выберите COM порт!» as ever, then why and what to do: here nothing looks like a port.
    EXPECT_EQ(answerer.Log()[0].text,
              Text(ChooseAPortText + "\n\nПоследовательных портов не найдено.\n"
                                     "Если прибор подключён через адаптер, подключите адаптер и "
                                     "нажмите ↻ (F5)."));
    // Titled with the program's name as its menu entry gives it.
    EXPECT_EQ(answerer.Log()[0].title, Text("Загрузка данных Тальвена ЗК-7"));
    EXPECT_EQ(answerer.Log()[0].icon, QMessageBox::NoIcon);
    EXPECT_FALSE(FileExists(devices / "never.tlv"));
}

TEST(MainWindow, CancelledSaveDialogEndsTheDownloadSilently) {
    TempDirectory devices, locks;
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    // A listed port is all the load button checks before the dialog.
    form.CBComs->addItem(QString::fromStdString(devices / "ttyUSB0"));
    form.CBComs->setCurrentIndex(0);

    ModalAnswerer answerer; // SaveAs empty: cancel
    form.ButtonLoad->click();

    // The dialog is the only entry, so cancelling brings up no message of any kind.
    ASSERT_EQ(answerer.Log().size(), 1u);
    EXPECT_EQ(answerer.Log()[0].kind, "save-dialog");
    EXPECT_EQ(answerer.Log()[0].title, Text("Сохранение файла"));
}

TEST(ReceptionWindow, PropertiesAsTheLayoutSetsThem) {
    TF_Income form;
    form.layout()->activate();
    const Qt::WindowFlags flags = form.windowFlags();
    const QList<QKeySequence> keys = form.Action1->shortcuts();
    ASSERT_NE(form.Worker, nullptr);
    ExpectRows({
        {"objectName", form.objectName(), "F_Income"},
        {"size", form.size(), QSize(320, 88)},
        {"minimumSize", form.minimumSize(), QSize(320, 88)},
        {"maximumSize", form.maximumSize(), QSize(320, 88)},
        // The three controls docked from the top.
        {"Label1.geometry", form.Label1->geometry(), QRect(0, 0, 320, 27)},
        {"LabelStatus.geometry", form.LabelStatus->geometry(), QRect(0, 27, 320, 41)},
        {"ProgressBar1.geometry", form.ProgressBar1->geometry(), QRect(0, 68, 320, 20)},
        {"windowTitle", form.windowTitle(), QString()},
        {"Label1.text", form.Label1->text(), Text("Идёт приём данных...")},
        // The heading is centred across the top; only the status line is centred
        // both ways.
        {"Label1.alignment", int(form.Label1->alignment()), int(Qt::AlignHCenter | Qt::AlignTop)},
        {"Label1.bold", form.Label1->font().bold(), true},
        {"Label1.pixelSize", form.Label1->font().pixelSize(), 19},
        {"LabelStatus.text", form.LabelStatus->text(), QString()},
        {"LabelStatus.alignment", int(form.LabelStatus->alignment()), int(Qt::AlignCenter)},
        {"LabelStatus.family", form.LabelStatus->font().family(), "Sans"},
        {"LabelStatus.pixelSize", form.LabelStatus->font().pixelSize(), 15},
        // A range of 0..0 is Qt's busy indicator.
        {"ProgressBar1.minimum", form.ProgressBar1->minimum(), 0},
        {"ProgressBar1.maximum", form.ProgressBar1->maximum(), 0},
        // No title bar buttons.
        {"CustomizeWindowHint", bool(flags & Qt::CustomizeWindowHint), true},
        {"WindowTitleHint", bool(flags & Qt::WindowTitleHint), true},
        {"WindowCloseButtonHint", bool(flags & Qt::WindowCloseButtonHint), false},
        {"WindowMinimizeButtonHint", bool(flags & Qt::WindowMinimizeButtonHint), false},
        {"WindowMaximizeButtonHint", bool(flags & Qt::WindowMaximizeButtonHint), false},
        {"WindowContextHelpButtonHint", bool(flags & Qt::WindowContextHelpButtonHint), false},
        // Created with a suspended worker and the timer off.
        {"Worker.started", form.Worker->Started(), false},
        {"Succeeded", bool(form.Result.Succeeded), false},
        {"Timer1.active", form.Timer1->isActive(), false},
        {"Timer1.interval", form.Timer1->interval(), 1000},
        {"Timer1.objectName", form.Timer1->objectName(), "Timer1"},
        // Enter on either keyboard is the only command.
        {"Action1.text", form.Action1->text(), Text("Отмена")},
        {"Action1.inTheWindow", form.actions().contains(form.Action1), true},
        {"Action1.shortcutContext", int(form.Action1->shortcutContext()), int(Qt::WindowShortcut)},
        {"Action1.Return", keys.contains(QKeySequence(Qt::Key_Return)), true},
        {"Action1.Enter", keys.contains(QKeySequence(Qt::Key_Enter)), true},
        // A held key is no second command.
        {"Action1.autoRepeat", form.Action1->autoRepeat(), false},
        {"ProgressBar1.accessibleName", AccessibleName(form.ProgressBar1),
         Text("Ход приёма данных")},
        {"windowIcon", !form.windowIcon().pixmap(16).isNull(), true},
    });
}

// --- the keyboard, the fonts and the name, the same for every window ---

// A key as the system delivers it, through the shortcuts first, as QTest does;
// with autoRepeat, as the repeats of a key held down.
void DeliverKey(QWindow* window, QEvent::Type type, Qt::Key key, bool autoRepeat) {
    const QString text = key == Qt::Key_Return || key == Qt::Key_Enter ? QStringLiteral("\r")
                         : key == Qt::Key_Space                        ? QStringLiteral(" ")
                         : key == Qt::Key_Escape                       ? QStringLiteral("\x1b")
                                                                       : QString();
    if (type == QEvent::KeyPress &&
        qt_sendShortcutOverrideEvent(window, 0, key, Qt::NoModifier, text, autoRepeat))
        return;
    qt_handleKeyEvent(window, type, key, Qt::NoModifier, text, autoRepeat);
}

// A held key is one press: its repeats, and a release whose press went to
// another window, close no box and press no button; a fresh press does.
TEST(Keyboard, OnlyAFreshPressInTheWindowActs) {
    const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space};
    for (const Qt::Key key : keys) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        QMessageBox box(QMessageBox::NoIcon, Text(ProgramDisplayName), QStringLiteral("text"),
                        QMessageBox::Ok);
        box.show();
        box.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
        QWindow* window = box.windowHandle();

        // The repeats of a key that went down before the box was there.
        for (int repeat = 0; repeat < 3; ++repeat) {
            DeliverKey(window, QEvent::KeyRelease, key, true);
            DeliverKey(window, QEvent::KeyPress, key, true);
        }
        DeliverKey(window, QEvent::KeyRelease, key, false);
        QApplication::processEvents();
        EXPECT_TRUE(box.isVisible()) << "the repeats of a held key closed the box";

        // A repeat that Qt took for a release and a fresh press (its press was
        // not in yet when Qt looked): the two carry the same time stamp.
        for (const QEvent::Type type : {QEvent::KeyRelease, QEvent::KeyPress}) {
            QKeyEvent event(type, key, Qt::NoModifier, QKeySequence(key).toString());
            event.setTimestamp(1'000'000);
            QCoreApplication::sendEvent(window, &event);
        }
        QApplication::processEvents();
        EXPECT_TRUE(box.isVisible()) << "a repeat with a release's time stamp closed the box";

        // A real press comes milliseconds after the release before it.
        QTest::qWait(10);
        DeliverKey(window, QEvent::KeyPress, key, false);
        DeliverKey(window, QEvent::KeyRelease, key, false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box.isVisible(); }, 2000))
            << "a fresh press did not close the box";
    }
    EXPECT_TRUE(KeyGuard::Watches(Qt::Key_F5));
    EXPECT_FALSE(KeyGuard::Watches(Qt::Key_Backspace)) << "a held Backspace must still delete";
}

// The load button with the focus, pressed by a held key: only its first press.
TEST(Keyboard, AHeldKeyPressesTheLoadButtonOnce) {
    TempDirectory devices, locks;
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.ButtonLoad->setFocus();
    int clicks = 0;
    QObject::connect(form.ButtonLoad, &QPushButton::pressed, [&] { ++clicks; });
    // Return's repeats, then Space's (a button acts on its release).
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        for (int repeat = 0; repeat < 5; ++repeat)
            DeliverKey(form.windowHandle(), QEvent::KeyPress, key, true);
        DeliverKey(form.windowHandle(), QEvent::KeyRelease, key, false);
    }
    QApplication::processEvents();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// F5 refreshes the port list wherever the focus is in the main window, and Tab
// reaches the refresh button.
TEST(Keyboard, F5AndTheRefreshButtonFindAPortPluggedInLater) {
    TempDirectory devices, locks;
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ASSERT_EQ(form.CBComs->count(), 0);

    PtyPair first;
    ASSERT_EQ(::symlink(first.SlavePath().c_str(), (devices / "ttyUSB0").c_str()), 0);
    ASSERT_EQ(QApplication::focusWidget(), form.CBSpeeds);
    QTest::keyClick(form.windowHandle(), Qt::Key_F5);
    EXPECT_EQ(form.CBComs->count(), 1);

    PtyPair second;
    ASSERT_EQ(::symlink(second.SlavePath().c_str(), (devices / "ttyUSB1").c_str()), 0);
    // Speeds, load button, ports, refresh button.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(form.windowHandle(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form.ButtonRefresh);
    QTest::keyClick(form.windowHandle(), Qt::Key_Space);
    EXPECT_EQ(form.CBComs->count(), 2);
}

// How far a list's text may run before the style cuts it.
int EditFieldWidth(QComboBox* list) {
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.frame = true;
    return list->style()
        ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list)
        .width();
}

// With a 16 pt user font the windows grow with it: labels, button and the
// reception window's texts in that size, every port name whole, every control
// inside its window and the rows apart.
TEST(Fonts, TheWindowsGrowWithALargeUserFont) {
    const QFont oldFont = QApplication::font();
    QFont large = oldFont;
    large.setPointSize(16);
    QApplication::setFont(large);
    const auto restore = qScopeGuard([&] { QApplication::setFont(oldFont); });
    const int userPixels = QFontInfo(large).pixelSize();
    ASSERT_GT(userPixels, 16);

    TempDirectory devices, locks;
    PtyPair first, second;
    ASSERT_EQ(::symlink(first.SlavePath().c_str(), (devices / "ttyUSB0").c_str()), 0);
    ASSERT_EQ(::symlink(second.SlavePath().c_str(), (devices / "ttyUSB1").c_str()), 0);
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    ASSERT_EQ(form.CBComs->count(), 2);

    for (QWidget* text : {static_cast<QWidget*>(form.Label1), static_cast<QWidget*>(form.Label2),
                          static_cast<QWidget*>(form.ButtonLoad)}) {
        SCOPED_TRACE(text->objectName().toStdString());
        EXPECT_EQ(text->font().pixelSize(), userPixels);
    }
    for (QComboBox* list : {form.CBComs, form.CBSpeeds})
        for (int i = 0; i < list->count(); ++i) {
            SCOPED_TRACE(list->itemText(i).toStdString());
            EXPECT_LE(list->fontMetrics().horizontalAdvance(list->itemText(i)),
                      EditFieldWidth(list))
                << "the entry is cut";
        }
    EXPECT_GT(form.width(), 287);
    EXPECT_GT(form.height(), 135);
    const QWidget* controls[] = {form.Label1, form.CBComs,   form.ButtonRefresh,
                                 form.Label2, form.CBSpeeds, form.ButtonLoad};
    for (const QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(form.rect().contains(control->geometry()));
        EXPECT_GE(control->height(), control->sizeHint().height() - 2);
    }
    EXPECT_LE(form.CBComs->geometry().bottom(), form.CBSpeeds->geometry().top());
    EXPECT_LE(form.CBSpeeds->geometry().bottom(), form.ButtonLoad->geometry().top());
    EXPECT_LE(form.CBComs->geometry().right(), form.ButtonRefresh->geometry().left());
    EXPECT_GE(form.Label1->width(), form.Label1->sizeHint().width());

    TF_Income reception;
    reception.layout()->activate();
    EXPECT_GT(reception.Label1->font().pixelSize(), 19);
    EXPECT_GT(reception.LabelStatus->font().pixelSize(), 15);
    EXPECT_GE(reception.Label1->width(),
              reception.Label1->fontMetrics().horizontalAdvance(reception.Label1->text()));
    EXPECT_GE(reception.Label1->height(), reception.Label1->fontMetrics().height());
    EXPECT_GE(reception.LabelStatus->height(), reception.LabelStatus->fontMetrics().height());
    const QString status = Text(FormatStatusText(0.5, "1023.9 KB"));
    EXPECT_LT(reception.LabelStatus->fontMetrics().horizontalAdvance(status),
              reception.LabelStatus->width());
}

// The port list is as wide as its longest entry needs, and narrows again when
// that entry goes: the window follows it both ways.
TEST(MainWindow, FollowsTheLongestPortNameBothWays) {
    TempDirectory devices, locks;
    PtyPair shortPort, longPort;
    const std::string longName = "ttyUSB_behind_a_hub_on_the_second_bus_0";
    ASSERT_EQ(::symlink(shortPort.SlavePath().c_str(), (devices / "ttyUSB0").c_str()), 0);
    ASSERT_EQ(::symlink(longPort.SlavePath().c_str(), (devices / longName).c_str()), 0);
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(form, devices.Path(), locks.Path()));
    ASSERT_EQ(form.CBComs->count(), 2);
    for (int i = 0; i < form.CBComs->count(); ++i) {
        SCOPED_TRACE(form.CBComs->itemText(i).toStdString());
        EXPECT_LE(form.CBComs->fontMetrics().horizontalAdvance(form.CBComs->itemText(i)),
                  EditFieldWidth(form.CBComs))
            << "the entry is cut";
    }
    const int wide = form.width();
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the window is resizable";

    ::unlink((devices / longName).c_str());
    form.ButtonRefresh->click();
    ASSERT_EQ(form.CBComs->count(), 1);
    EXPECT_LT(form.width(), wide);
    // As wide as a window that never listed the long name.
    TMainForm fresh;
    ASSERT_NO_FATAL_FAILURE(ShowMainWindow(fresh, devices.Path(), locks.Path()));
    ASSERT_EQ(fresh.CBComs->count(), 1);
    EXPECT_EQ(form.size(), fresh.size());
    EXPECT_EQ(form.CBComs->geometry(), fresh.CBComs->geometry());
    EXPECT_EQ(form.ButtonRefresh->geometry(), fresh.ButtonRefresh->geometry());
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
}

// The boxes' title is the program's name as its menu entry gives it.
TEST(ProgramName, IsTheDesktopEntrysRussianName) {
    std::ifstream entry(TLV_DESKTOP_FILE);
    ASSERT_TRUE(entry) << TLV_DESKTOP_FILE;
    std::string line, name;
    while (std::getline(entry, line))
        if (line.rfind("Name[ru]=", 0) == 0)
            name = line.substr(9);
    EXPECT_EQ(name, ProgramDisplayName);
}

// The reception window says how to cancel, for a screen reader.
TEST(ReceptionWindow, SaysHowToCancel) {
    TF_Income form;
    const QString description = form.accessibleDescription();
    for (const char* way : {"Enter", "Esc", "закройте окно"})
        EXPECT_TRUE(description.contains(Text(way))) << way << " in " << description.toStdString();
    EXPECT_TRUE(form.Action1->shortcuts().contains(QKeySequence(Qt::Key_Escape)));
}

// What the operator reads after «Выберите COM порт!» when no port is listed:
// each port left out, and what to do.
TEST(DescribeNoPort, NamesThePortsLeftOutAndWhatToDo) {
    // A node the user may not open: its group, whether its mode lets the group
    // in, and whether the user is in that group now or only on record.
    enum class Member { No, OnRecordOnly, Now };
    const auto candidate = [](PortVerdict verdict, std::string group = {}, bool groupMayUse = true,
                              Member member = Member::No) {
        PortCandidate c;
        c.path = "/dev/ttyUSB0";
        c.verdict = verdict;
        c.error = verdict == PortVerdict::NoAccess ? EACCES : EBUSY;
        c.access.known = verdict == PortVerdict::NoAccess;
        c.access.mode = groupMayUse ? 0660 : 0600;
        c.access.group = std::move(group);
        c.access.groupMayUse = groupMayUse;
        c.access.inGroupNow = member == Member::Now;
        c.access.inGroupOnRecord = member != Member::No;
        return c;
    };
    const std::string adapter =
        "Если прибор подключён через адаптер, подключите адаптер и нажмите ↻ (F5).";
    const struct {
        const char* name;
        std::vector<PortCandidate> candidates;
        std::vector<std::string> mustHave;
        std::vector<std::string> mustNotHave;
    } rows[] = {
        {"nothing that looks like a port",
         {},
         {"Последовательных портов не найдено.", adapter},
         {"группу"}},
        {"no access, the node's group named",
         {candidate(PortVerdict::NoAccess, "dialout")},
         {"Порты, которые не подошли:",
          DescribeVerdict(candidate(PortVerdict::NoAccess, "dialout")),
          "добавьте пользователя в группу «dialout» и войдите в систему заново", adapter},
         {"Последовательных портов не найдено."}},
        {"no access, the group unknown",
         {candidate(PortVerdict::NoAccess)},
         {"добавьте пользователя в группу «dialout»"},
         {}},
        // Already in the group: joining it again would not help.
        {"no access, a mode that shuts the user's own group out",
         {candidate(PortVerdict::NoAccess, "dialout", false, Member::Now)},
         {"попросите администратора исправить права порта"},
         {"добавьте пользователя"}},
        {"no access, added to the group but not logged in since",
         {candidate(PortVerdict::NoAccess, "dialout", true, Member::OnRecordOnly)},
         {"Пользователь уже добавлен в группу «dialout»: выйдите из системы и войдите заново."},
         {"добавьте пользователя"}},
        // The owner's bits decide for the node's owner: no group would help.
        {"no access, the user's own node whose mode shuts its owner out",
         {[&] {
             PortCandidate own = candidate(PortVerdict::NoAccess, "dialout");
             own.access.ownerIsUser = true;
             own.access.mode = 0060;
             return own;
         }()},
         {"нет доступа: права узла (0060) не дают доступа его владельцу, этому пользователю"},
         {"добавьте пользователя", "выйдите из системы", "исправить права порта"}},
        {"held by another program",
         {candidate(PortVerdict::Busy)},
         {DescribeVerdict(candidate(PortVerdict::Busy)),
          "Закройте программу, которая занимает порт"},
         {"группу"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PortSurvey survey;
        survey.candidates = row.candidates;
        const QString text = DescribeNoPort(survey);
        for (const std::string& part : row.mustHave)
            EXPECT_TRUE(text.contains(Text(part))) << part << "\n in: " << text.toStdString();
        for (const std::string& part : row.mustNotHave)
            EXPECT_FALSE(text.contains(Text(part))) << part << "\n in: " << text.toStdString();
    }
}

// An operator not in the port's group: the list is empty, and the load button's
// message says which port was left out and how to get access, without hovering.
// Run as root, the test runs itself as the user nobody on a port root:dialout
// 0660 made here.
TEST(MainWindow, NoAccessToThePortIsExplainedInTheMessage) {
    const char* devicesFromParent = std::getenv("TLV_TEST_NO_ACCESS_DEVICES");
    if (devicesFromParent == nullptr) {
        if (const std::string why = CannotActAsOtherUsers(); !why.empty())
            GTEST_SKIP() << why << " (to make a port that the test's user may not open)";
        const group* dialout = ::getgrnam("dialout");
        if (dialout == nullptr)
            GTEST_SKIP() << "no group dialout on this system";
        const TempDirectory temp;
        const std::filesystem::path shared = std::filesystem::path(temp.Path()) / "shared";
        std::filesystem::create_directories(shared / "dev");
        std::filesystem::create_directories(shared / "lock");
        ASSERT_EQ(::chmod((shared / "dev").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((shared / "lock").c_str(), 0777), 0);
        PtyPair port;
        ASSERT_EQ(::chown(port.SlavePath().c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(::chmod(port.SlavePath().c_str(), 0660), 0);
        ASSERT_EQ(::symlink(port.SlavePath().c_str(), (shared / "dev/ttyUSB0").c_str()), 0);
        RunAgainAsNobody(temp, shared, "MainWindow.NoAccessToThePortIsExplainedInTheMessage",
                         {"TLV_TEST_NO_ACCESS_DEVICES=" + (shared / "dev").string()});
        return;
    }
    const std::filesystem::path devices(devicesFromParent);
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(
        ShowMainWindow(form, devices.string(), (devices.parent_path() / "lock").string()));
    EXPECT_EQ(form.CBComs->count(), 0);
    ModalAnswerer answerer;
    form.ButtonLoad->click();
    ASSERT_EQ(answerer.Log().size(), 1u);
    const QString text = answerer.Log()[0].text;
    EXPECT_TRUE(text.startsWith(Text(ChooseAPortText + "\n\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(Text((devices / "ttyUSB0").string() + ": нет доступа")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(Text("добавьте пользователя в группу «dialout» и войдите в систему заново")))
        << text.toStdString();
}

// --- the save dialog's file types ---

// Types and icons come from the names alone: a file that says nothing by its
// name is not opened to find out (Qt's own provider reads the first bytes, on
// the main thread when a watched folder changes; a FIFO there would stop the
// program in that open).
TEST(SaveDialog, TellsFileTypesByNameOnly) {
    TempDirectory files;
    // Named as the dialog's filter shows it, with contents of another kind.
    WriteFile(files / "report.tlv", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    WriteFile(files / "measurement.tlv", "1;2;3\n");
    ASSERT_EQ(::mkfifo((files / "pipe.tlv").c_str(), 0600), 0);
    const NameOnlyIconProvider names;
    const QFileIconProvider qts;
    const QFileInfo sniffed(Text(files / "report.tlv"));
    ASSERT_EQ(qts.type(sniffed).contains(QStringLiteral("PDF")), true)
        << "Qt's provider no longer reads contents: " << qts.type(sniffed).toStdString();
    EXPECT_FALSE(names.type(sniffed).contains(QStringLiteral("PDF")))
        << names.type(sniffed).toStdString();
    // The FIFO has no writer: an open for reading would never return.
    const QFileInfo pipe(Text(files / "pipe.tlv"));
    EXPECT_FALSE(names.type(pipe).isEmpty());
    EXPECT_FALSE(names.icon(pipe).isNull());

    // The dialog lists the folder with that provider.
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    EXPECT_NE(dynamic_cast<const NameOnlyIconProvider*>(dialog.iconProvider()), nullptr);
    dialog.setDirectory(Text(files.Path()));
    dialog.show();
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    // The two files; the dialog leaves special files out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) == 2; }, 5000));
    for (int row = 0; row < 2; ++row) {
        const QString name = model->index(row, 0, root).data().toString();
        const QString type = model->index(row, 2, root).data().toString();
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(type.contains(QStringLiteral("PDF"))) << type.toStdString();
    }
    dialog.hide();
}

// --- the conversions behind the handlers ---

TEST(TrimBlanks, RemovesCodesUpTo32AtBothEnds) {
    // The UTF-8 row guards against a signed comparison: the bytes D0 and 9F are negative as signed
    // char and would count as "up to 32", so the letter would be cut away.
    const struct {
        const char* name;
        std::string text;
        std::string trimmed;
    } rows[] = {
        {"nothing to trim", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"blanks and controls", " \t\r\n\x01/dev/ttyS0\x1f \r", "/dev/ttyS0"},
        {"code 127 is above the range", "x\x7f", "x\x7f"},
        {"inner blanks stay", " a b ", "a b"},
        {"only blanks", " \t ", ""},
        {"UTF-8 letters stay", "\xD0\x9F ", "\xD0\x9F"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TrimBlanks(row.text), row.trimmed);
    }
}

TEST(ParseSpeedText, DecimalInt32Or115200) {
    // The whole text must be a number with at most one sign. 2147483647 is the largest 32-bit
    // value, and one more falls back to 115200. The sign is not judged: "-5" comes back as -5, so
    // a caller cannot take the result to be a usable speed.
    const struct {
        const char* name;
        const char* text;
        std::int32_t speed;
    } rows[] = {
        {"listed", "9600", 9600},
        {"62500", "62500", 62500},
        {"plus sign", "+57600", 57600},
        {"negative", "-5", -5},
        {"largest", "2147483647", 2147483647},
        {"too large", "2147483648", 115200},
        {"not a number", "fast", 115200},
        {"trailing junk", "9600bps", 115200},
        {"empty", "", 115200},
        {"sign alone", "+", 115200},
        {"two signs", "+-5", 115200},
        {"hexadecimal", "0x10", 115200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ParseSpeedText(row.text), row.speed);
    }
}

// The default speed is found by its value: a speed added before it leaves it
// chosen, and a list without it has nothing chosen.
TEST(ChooseSpeed, FindsTheSpeedByItsValue) {
    const QStringList layoutList = {"9600",  "19200",  "38400",  "57600",
                                    "62500", "115200", "230400", "460800"};
    const struct {
        const char* name;
        QStringList entries;
        int chosen;
    } rows[] = {
        {"the layout's list", layoutList, 5},
        {"a speed added before it", {"9600", "76800", "115200", "921600"}, 2},
        {"first", {"115200", "9600"}, 0},
        {"only as part of another entry", {"1152000", "115200"}, 1},
        {"not listed", {"9600", "1152000"}, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QComboBox list;
        list.addItems(row.entries);
        ChooseSpeed(&list, DefaultLineSpeed);
        EXPECT_EQ(list.currentIndex(), row.chosen);
    }
    TMainForm form;
    EXPECT_EQ(form.CBSpeeds->currentText(), QString::number(DefaultLineSpeed));
}

TEST(FormatReceptionCaption, NamesTheFileWithoutItsFolder) {
    // Both slashes separate folders, and the rightmost one of either kind decides: in /a\b/c\d.tlv
    // that is the backslash before d.tlv. A name without a separator is shown whole.
    const struct {
        const char* name;
        std::string fileName;
        const char* caption;
    } rows[] = {
        {"dotted folder", "/home/op/a.b/data.tlv", "Приём данных - data.tlv"},
        {"backslash", "C:\\data\\x.tlv", "Приём данных - x.tlv"},
        {"mixed, last wins", "/a\\b/c\\d.tlv", "Приём данных - d.tlv"},
        {"no folder", "plain.tlv", "Приём данных - plain.tlv"},
        {"Cyrillic", "/tmp/Замер.tlv", "Приём данных - Замер.tlv"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FormatReceptionCaption(row.fileName), Text(row.caption));
    }
}

TEST(FormatElapsedTime, HoursMinutesSecondsWrappingAfterADay) {
    // The function takes a fraction of a day, so the rows, written in milliseconds, are divided by
    // this.
    constexpr double MsPerDay = 86400000.0;
    // The rows fit rounding to whole milliseconds and then dropping the part of a second: 1999.6
    // becomes 2000 and shows 2 s, 1999.4 becomes 1999 and shows 1 s, and 3723600 shows 3 s despite
    // its .6. Likewise 86399999.6 rounds up to a full day, which wraps to zero.
    const struct {
        const char* name;
        double milliseconds;
        const char* text;
    } rows[] = {
        {"zero", 0, "00:00:00"},
        {"one second", 1000, "00:00:01"},
        {"1 h 2 min 3.6 s", 3723600, "01:02:03"},
        {"25 hours wrap", 25 * 3600000.0, "01:00:00"},
        {"rounded up to the next second", 1999.6, "00:00:02"},
        {"rounded down", 1999.4, "00:00:01"},
        {"negative: absolute value", -61000, "00:01:01"},
        {"last moment of a day", 86399999.4, "23:59:59"},
        {"a day rounds to zero", 86399999.6, "00:00:00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FormatElapsedTime(row.milliseconds / MsPerDay), row.text);
    }
}

} // namespace
