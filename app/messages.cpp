#include "messages.h"

#include "operator_texts.h"
#include "startup.h"
#include "title_bar.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QWidget>

// Q_INIT_RESOURCE may not stand inside a namespace.
static void InitializeIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace {

QWidget* FindTopWindow() {
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible())
        return modal;
    if (QWidget* active = QApplication::activeWindow())
        return active;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() == Qt::Window)
            return window;
    return nullptr;
}

// A box is as wide as its text; a short text would leave the window manager too
// little room for the program's name in the title bar, beside its buttons.
void MakeRoomForTheTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr)
        return;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    // The title bar's icon and its three buttons, with margins.
    const int room = metrics.horizontalAdvance(box.windowTitle()) + 8 * metrics.height();
    grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

void ShowBox(QMessageBox::Icon icon, const QString& text) {
    // On the way out after an end signal nobody is there to close a box.
    if (QuitRequested())
        return;
    QWidget* owner = FindTopWindow();
    if (owner != nullptr && owner->isMinimized())
        owner->showNormal();
    QMessageBox box(icon, QString::fromUtf8(ProgramDisplayName), text, QMessageBox::Ok, owner);
    MakeRoomForTheTitle(box);
    PrepareFixedWindow(&box);
    RunModal(&box);
}

} // namespace

void ShowMessage(const QString& text) {
    ShowBox(QMessageBox::NoIcon, text);
}

void ShowWarning(const QString& text) {
    ShowBox(QMessageBox::Warning, text);
}

QIcon ProgramIcon() {
    // The icons are compiled into this static library, whose resources the
    // linker would otherwise drop as unreferenced.
    InitializeIconResources();
    QIcon builtIn;
    for (const int size : {16, 32, 48, 64, 128})
        builtIn.addFile(QStringLiteral(":/icons/tlvload-%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("tlvload"), builtIn);
}

void ReportFailure(std::exception_ptr failure) {
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text = QString::fromStdString(EscapeControlCharacters(error.what()));
    } catch (...) {
        text = QStringLiteral("Unknown exception");
    }
    try {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ProgramDisplayName), text,
                        QMessageBox::Ok, FindTopWindow());
        PrepareFixedWindow(&box);
        RunModal(&box);
    } catch (...) {
        // Nothing is left to report with; the handler's failure is dropped rather
        // than thrown into Qt's event dispatch.
    }
}
