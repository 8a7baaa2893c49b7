// The windows as built from their layouts, and the small conversions behind
// the main window's handlers.
#include "child_process.h"
#include "fIncome.h"
#include "gui_testing.h"
#include "mainunit.h"
#include "operator_messages.h"
#include "pty_pair.h"
#include "status_text.h"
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
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every property that the layout fixes, one row each.
struct PropertyRow {
    std::string name;
    QVariant actual;
    QVariant expected;
};

// The name a screen reader announces.
QString AccessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

// The label that a screen reader reads out with a control (on Linux a list's
// name is the entry it shows; its label comes through this relation).
QObject* LabelOf(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (accessible == nullptr)
        return nullptr;
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
        return other->object();
    return nullptr;
}

void ExpectRows(const std::vector<PropertyRow>& rows) {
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
        {"Label1.text", form.Label1->text(), Text("Порт:")},
        {"Label2.text", form.Label2->text(), Text("Скорость:")},
        {"ButtonLoad.text", form.ButtonLoad->text(), Text("Загрузить данные")},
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
    QTimer::singleShot(0, &dialog, [&] {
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
    WriteFile(files / "Замер от 28.12.2000.tlv", std::string(1023, 'x'));
    std::filesystem::create_directory(files / "folder");
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    dialog.setDirectory(QString::fromStdString(files.Path()));
    dialog.show();
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) == 2; }, 5000));

    const QHeaderView* header = view->header();
    const QFontMetrics metrics = view->fontMetrics();
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 4; ++column) {
            const QModelIndex cell = model->index(row, column, root);
            const QString text = cell.data().toString();
            SCOPED_TRACE(text.toStdString());
            // Column 0 also holds the icon.
            const int needed =
                metrics.horizontalAdvance(text) + (column == 0 ? view->iconSize().width() + 8 : 0);
            EXPECT_LT(needed, header->sectionSize(column));
        }
    // All four side by side, with no scrolling sideways.
    EXPECT_LE(header->length(), view->viewport()->width());
    dialog.hide();
}

// The first run of a session starts in the user's documents folder, or in the
// home folder when there is none; never where the program was started from.
TEST(MainWindow, SaveDialogStartsInDocumentsElseHome) {
    TempDirectory home;
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(home.Path()));
    qunsetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        if (!oldConfig.isNull())
            qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    {
        TMainForm form;
        EXPECT_EQ(form.SaveDialog1->directory().absolutePath(), Text(home.Path()));
    }
    std::filesystem::create_directory(home / "Documents");
    TMainForm form;
    EXPECT_EQ(form.SaveDialog1->directory().absolutePath(), Text(home / "Documents"));
}

// With a large font on a small screen the dialog still has its buttons on the
// screen.
TEST(MainWindow, SaveDialogFitsTheScreenAtALargeFont) {
    const QFont oldFont = QApplication::font();
    QFont large = oldFont;
    large.setPointSize(16);
    QApplication::setFont(large);
    const auto restore = qScopeGuard([&] { QApplication::setFont(oldFont); });
    TMainForm form;
    SaveDialog& dialog = *form.SaveDialog1;
    const QRect available = dialog.screen()->availableGeometry();
    QRect shown;
    QTimer::singleShot(0, &dialog, [&] {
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
        const TempDirectory temp;
        const std::filesystem::path shared = std::filesystem::path(temp.Path()) / "shared";
        std::filesystem::create_directories(shared);
        const std::filesystem::path copy = shared / "test_gui_windows";
        std::filesystem::copy_file("/proc/self/exe", copy);
        ASSERT_EQ(::chmod(temp.Path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
        ChildSetup nobody;
        nobody.asNobody = true;
        nobody.environment = {"QT_QPA_PLATFORM=offscreen", "HOME=/tmp"};
        ChildProcess self(
            {copy.string(), "--gtest_filter=MainWindow.SaveDialogRefusesWhatCannotBeSaved"},
            nobody);
        const int status = self.Wait(std::chrono::seconds(25));
        EXPECT_EQ(status, 0) << self.Output() << self.Error();
        EXPECT_NE(self.Output().find("[  PASSED  ] 1 test"), std::string::npos) << self.Output();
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
        EXPECT_EQ(messages, QStringList{Text(SaveFailedText(row.path, std::strerror(row.error)))});
        EXPECT_TRUE(dialog.FileName.isEmpty());
    }
    EXPECT_EQ(ReadFile(files / "protected.tlv"), "keep\n");
}

// An empty port list says so, and its tooltip says why each candidate was left
// out; with nothing left out there is no tooltip.
TEST(MainWindow, PortListSaysWhyNoPortIsListed) {
    TempDirectory devices, locks;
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
    ASSERT_EQ(::symlink(port.SlavePath().c_str(), (devices / "ttyUSB0").c_str()), 0);
    form.ButtonRefresh->click();
    EXPECT_EQ(form.CBComs->count(), 1);
    EXPECT_EQ(form.CBComs->currentText(), Text(devices / "ttyUSB0"));
    EXPECT_EQ(form.CBComs->toolTip(), QString());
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
    // The spec's text, then why and what to do: here nothing looks like a port.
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
        {"Succeeded", bool(form.Succeeded), false},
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

// --- the conversions behind the handlers ---

TEST(SplitPortList, SplitsAtLineFeedsAndCommas) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    } rows[] = {
        {"empty", "", {}},
        {"one", "/dev/ttyUSB0", {"/dev/ttyUSB0"}},
        {"line feeds", "/dev/ttyS0\n/dev/ttyUSB0", {"/dev/ttyS0", "/dev/ttyUSB0"}},
        {"commas", "a,b", {"a", "b"}},
        {"mixed, order kept", "c\na,b", {"c", "a", "b"}},
        {"empty piece inside", "a\n\nb", {"a", "", "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SplitPortList(row.text), row.pieces);
    }
}

TEST(TrimBlanks, RemovesCodesUpTo32AtBothEnds) {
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

TEST(FormatReceptionCaption, NamesTheFileWithoutItsFolder) {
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
    constexpr double MsPerDay = 86400000.0;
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
