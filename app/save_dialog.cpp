#include "save_dialog.h"

#include "messages.h"
#include "placement.h"
#include "safe_replace.h"
#include "thcom_unit.h"
#include "title_bar.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLocale>
#include <QMimeDatabase>
#include <QSplitter>
#include <QTreeView>

#include <algorithm>
#include <system_error>

QIcon NameOnlyIconProvider::icon(IconType type) const {
    return QFileIconProvider::icon(type);
}

QIcon NameOnlyIconProvider::icon(const QFileInfo& info) const {
    // The kind of entry comes from the model's stat, which opens nothing.
    if (info.isRoot())
        return icon(Drive);
    if (info.isDir())
        return icon(Folder);
    const QMimeType mime =
        QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    return QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName(), icon(File)));
}

QString NameOnlyIconProvider::InstrumentFileType() {
    return QStringLiteral("Файл прибора");
}

QString NameOnlyIconProvider::type(const QFileInfo& info) const {
    // Only for plain files would Qt's provider read the contents.
    if (!info.isFile())
        return QFileIconProvider::type(info);
    if (info.suffix().compare(QLatin1String("tlv"), Qt::CaseInsensitive) == 0)
        return InstrumentFileType();
    const QMimeType mime =
        QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    return mime.comment().isEmpty() ? mime.name() : mime.comment();
}

SaveDialog::SaveDialog(QWidget* parent, const QString& caption) : QFileDialog(parent, caption) {
    // Qt's own dialog on every desktop: a desktop's native one would keep its own
    // memory (recent files, its settings) in the user's folders.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile);
    setNameFilter(QStringLiteral("Файл прибора \"Тальвена ЗК-7\" (*.tlv)"));
    setDefaultSuffix(QStringLiteral("tlv"));
    setViewMode(QFileDialog::Detail);
    // Before the dialog's model looks at any folder. One provider for the whole
    // run: the model's thread may still ask it while the dialog goes.
    static NameOnlyIconProvider icons;
    setIconProvider(&icons);

    // Qt's default size cuts the file list's columns and the sidebar's places.
    // Each column gets the width of its heading and of the longest text it
    // shows for this program's files and for folders, in the locale's form.
    const QFontMetrics metrics = fontMetrics();
    const int em = metrics.horizontalAdvance(QLatin1Char('M'));
    const auto widest = [&](const QStringList& texts) {
        int width = 0;
        for (const QString& text : texts)
            width = std::max(width, metrics.horizontalAdvance(text));
        return width + 3 * em; // cell margins and the heading's sort arrow
    };
    const QLocale locale = QLocale::system();
    const QMimeDatabase types;
    const QDateTime late(QDate(2000, 12, 28), QTime(23, 58, 58));
    int filesWidth = 0;
    if (auto* files = findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = files->header();
        const auto heading = [&](int column) {
            return files->model()->headerData(column, Qt::Horizontal).toString();
        };
        const int widths[] = {
            std::max(widest({heading(0)}), 20 * em),
            widest(
                {heading(1), locale.formattedDataSize(1023), locale.formattedDataSize(1023 << 20)}),
            widest({heading(2), NameOnlyIconProvider::InstrumentFileType(),
                    types.mimeTypeForName(QStringLiteral("text/plain")).comment(),
                    types.mimeTypeForName(QStringLiteral("inode/directory")).comment()}),
            widest({heading(3), locale.toString(late, QLocale::ShortFormat)}),
        };
        for (int column = 0; column < header->count() && column < 4; ++column) {
            header->resizeSection(column, widths[column]);
            filesWidth += widths[column];
        }
    }
    const int sidebarWidth = 13 * em;
    if (auto* sidebarAndFiles = findChild<QSplitter*>(QStringLiteral("splitter")))
        sidebarAndFiles->setSizes({sidebarWidth, filesWidth});
    // Room for the scroll bar, the splitter handle and the margins.
    resize(sidebarWidth + filesWidth + 5 * em, 34 * em);
    setDirectory(StartFolder());
}

void SaveDialog::showEvent(QShowEvent* event) {
    QFileDialog::showEvent(event);
    // Once the dialog has its size on the screen.
    QMetaObject::invokeMethod(
        this, [this] { GiveTheFilterItsRoom(); }, Qt::QueuedConnection);
}

void SaveDialog::GiveTheFilterItsRoom() {
    // Qt's layout keeps the buttons in a column of their own beside the name and
    // the filter. Where a large font on a small screen leaves the filter too
    // narrow for its text, the buttons go into a row under them, and the name
    // and the filter take the width of both columns.
    auto* grid = qobject_cast<QGridLayout*>(layout());
    auto* filter = findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* name = findChild<QWidget*>(QStringLiteral("fileNameEdit"));
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (grid == nullptr || filter == nullptr || name == nullptr || buttons == nullptr)
        return;
    grid->activate();
    const int index = grid->indexOf(filter);
    const int needed = filter->fontMetrics().horizontalAdvance(filter->currentText()) +
                       3 * filter->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    if (index < 0 || filter->width() >= needed)
        return;
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    int nameRow = 0, nameColumn = 0;
    grid->getItemPosition(grid->indexOf(name), &nameRow, &nameColumn, &rowSpan, &columnSpan);
    const int columns = grid->columnCount();
    grid->removeWidget(buttons);
    grid->removeWidget(name);
    grid->removeWidget(filter);
    grid->addWidget(name, nameRow, nameColumn, 1, columns - nameColumn);
    grid->addWidget(filter, row, column, 1, columns - column);
    // The labels' column no wider than its labels.
    grid->setColumnStretch(0, 0);
    for (int other = 1; other < columns; ++other)
        grid->setColumnStretch(other, 1);
    buttons->setOrientation(Qt::Horizontal);
    grid->addWidget(buttons, grid->rowCount(), 0, 1, columns);
    // The file list as narrow: the names and their sizes in view, the other
    // columns a scroll away.
    if (auto* files = findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = files->header();
        const int room = files->viewport()->width() - header->sectionSize(1);
        const int least = 8 * fontMetrics().horizontalAdvance(QLatin1Char('M'));
        if (header->count() > 1 && header->sectionSize(0) > room)
            header->resizeSection(0, std::max(room, least));
    }
}

void SaveDialog::SavedAs(const QString& path) {
    lastSaved_ = path;
}

namespace {

// The documents folder as the desktop names it: XDG_DOCUMENTS_DIR in the
// user-dirs.dirs that xdg-user-dirs keeps in the user's configuration folder,
// a shell assignment of "$HOME/NAME" or of an absolute path. Empty when the file
// or the name is not there. Qt's own lookup cannot tell a folder the file names
// from its English default, so the file is read here.
QString NamedDocumentsFolder(const QString& home) {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!QDir::isAbsolutePath(config))
        config = home + QStringLiteral("/.config");
    const QString dirsPath = config + QStringLiteral("/user-dirs.dirs");
    // Only a plain file is opened: a FIFO in its place would block the start.
    if (!QFileInfo(dirsPath).isFile())
        return {};
    QFile dirs(dirsPath);
    if (!dirs.open(QIODevice::ReadOnly))
        return {};
    const QByteArray key = "XDG_DOCUMENTS_DIR=";
    QString named;
    // As the shell reads it: the last assignment counts.
    for (const QByteArray& rawLine : dirs.read(64 * 1024).split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith(key))
            continue;
        QByteArray value = line.mid(key.size());
        if (value.size() < 2 || !value.startsWith('"') || !value.endsWith('"'))
            continue;
        value = value.mid(1, value.size() - 2);
        QByteArray unquoted;
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unquoted += value[i];
        }
        QString path = QString::fromUtf8(unquoted);
        if (path.startsWith(QLatin1String("$HOME/")) || path == QLatin1String("$HOME"))
            path = home + path.mid(5);
        if (QDir::isAbsolutePath(path))
            named = QDir::cleanPath(path);
    }
    return named;
}

} // namespace

QString SaveDialog::StartFolder() {
    const QString home = QDir::homePath();
    const QString named = NamedDocumentsFolder(home);
    for (const QString& folder :
         {named, home + QStringLiteral("/Документы"), home + QStringLiteral("/Documents")})
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return folder;
    return home;
}

void SaveDialog::accept() {
    const QString chosen = selectedFiles().value(0);
    // A folder's name opens the folder, as in any file dialog.
    if (!chosen.isEmpty() && !QFileInfo(chosen).isDir()) {
        try {
            datafile::CheckReplaceable(chosen.toStdString());
        } catch (const std::system_error& error) {
            ShowMessage(QString::fromStdString(FormatSaveFailure(chosen.toStdString(), error)));
            return;
        }
    }
    QFileDialog::accept();
}

bool SaveDialog::Execute() {
    // From the last file saved; before the first one, and after downloads that
    // saved nothing, from the start folder with an empty name.
    if (!lastSaved_.isEmpty()) {
        const QFileInfo last(lastSaved_);
        setDirectory(last.absolutePath());
        selectFile(last.fileName());
    } else {
        setDirectory(StartFolder());
        selectFile(QString());
    }
    // At the screen's current size and the font's current size.
    FitIntoScreen(this);
    if (RunModal(this) != QDialog::Accepted)
        return false;
    const QString chosen = selectedFiles().value(0);
    if (chosen.isEmpty())
        return false;
    FileName = chosen;
    return true;
}
