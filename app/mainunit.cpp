#include "mainunit.h"

#include "defaults.h"
#include "fIncome.h"
#include "messages.h"
#include "operator_texts.h"
#include "port_discovery.h"
#include "safe_replace.h"
#include "startup.h"
#include "thcom_unit.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QLocale>
#include <QMimeDatabase>
#include <QScopeGuard>
#include <QSplitter>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTreeView>

#include <algorithm>
#include <charconv>
#include <memory>

namespace {

constexpr std::int32_t DefaultSpeed = DefaultLineSpeed;

void SetPixelHeight(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

} // namespace

std::vector<std::string> SplitPortList(const std::string& text) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find_first_of("\n,", start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

std::string TrimBlanks(std::string_view text) {
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::int32_t ParseSpeedText(std::string_view text) {
    // from_chars takes a minus sign but not a plus sign.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return DefaultSpeed;
    return value;
}

QString DescribeLeftOut(const PortSurvey& survey) {
    QStringList lines;
    for (const PortCandidate& candidate : survey.candidates)
        if (candidate.verdict != PortVerdict::Listed)
            lines << QString::fromStdString(DescribeVerdict(candidate));
    if (lines.isEmpty())
        return {};
    lines.prepend(QStringLiteral("Не в списке: %1").arg(lines.size()));
    return lines.join(QLatin1Char('\n'));
}

QString FormatReceptionCaption(const std::string& fileName) {
    const auto slash = fileName.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    return QStringLiteral("Приём данных - ") + QString::fromStdString(name);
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
            widest({heading(2), types.mimeTypeForName(QStringLiteral("text/plain")).comment(),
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

QString SaveDialog::StartFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

void SaveDialog::accept() {
    const QString chosen = selectedFiles().value(0);
    // A folder's name opens the folder, as in any file dialog.
    if (!chosen.isEmpty() && !QFileInfo(chosen).isDir()) {
        try {
            datafile::CheckReplaceable(chosen.toStdString());
        } catch (const std::system_error& error) {
            ShowMessage(
                QString::fromStdString(FormatSaveFailure(chosen.toStdString(), error.code())));
            return;
        }
    }
    QFileDialog::accept();
}

bool SaveDialog::Execute() {
    if (!FileName.isEmpty()) {
        const QFileInfo last(FileName);
        setDirectory(last.absolutePath());
        selectFile(last.fileName());
    }
    // At the screen's current size and the font's current size.
    FitIntoScreen(this);
    if (exec() != QDialog::Accepted)
        return false;
    const QString chosen = selectedFiles().value(0);
    if (chosen.isEmpty())
        return false;
    FileName = chosen;
    return true;
}

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    setupUi(this);
    // A layout file holds point sizes only; the window is drawn for pixel heights.
    SetPixelHeight(Label1, 16);
    SetPixelHeight(Label2, 16);
    SetPixelHeight(ButtonLoad, 16);
    ButtonRefresh->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh"),
                                            style()->standardIcon(QStyle::SP_BrowserReload)));
    ButtonRefresh->setToolTip(QStringLiteral("Обновить список портов"));
    ButtonRefresh->setAccessibleName(QStringLiteral("Обновить список портов"));

    setWindowIcon(ProgramIcon());

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(287, 135);
    CenterOnScreen(this);

    SaveDialog1 = new SaveDialog(this, QStringLiteral("Сохранение файла"));

    // The keyboard starts in the speed list, the first of the tab order.
    CBSpeeds->setFocus();
    // A focused button is pressed by Return and keypad Enter as by Space. Qt's
    // push button does that outside a dialog only as an auto-default button.
    ButtonLoad->setAutoDefault(true);

    connect(ButtonRefresh, &QToolButton::clicked, this,
            GuardHandler(this, &TMainForm::ButtonRefreshClick));
    connect(ButtonLoad, &QPushButton::clicked, this,
            GuardHandler(this, &TMainForm::ButtonLoadClick));
}

TMainForm::~TMainForm() = default;

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_)
        return;
    shownOnce_ = true;
    // Discovery blocks the window while it probes; queued, it runs once the window
    // is on the screen rather than before it appears.
    QMetaObject::invokeMethod(this, GuardHandler(this, &TMainForm::FormShow), Qt::QueuedConnection);
}

void TMainForm::FormShow() {
    RefreshPortList();
}

void TMainForm::ButtonRefreshClick() {
    RefreshPortList();
}

void TMainForm::RefreshPortList() {
    // Discovery runs before the list is touched, so that its failure leaves the
    // old entries in place.
    const PortSurvey survey = SurveySerialPorts(DeviceDirectory, LockDirectory);
    const std::vector<std::string> ports = SplitPortList(JoinListedPorts(survey));
    CBComs->clear();
    for (const std::string& port : ports)
        CBComs->addItem(QString::fromStdString(port));
    if (CBComs->count() > 0)
        CBComs->setCurrentIndex(0);
    // Shown while nothing is selected, which after a refresh means an empty list;
    // in a smaller font where the list's fixed width would cut it.
    const QString placeholder = QStringLiteral("Порты не найдены");
    CBComs->setPlaceholderText(placeholder);
    CBComs->setFont(QFont());
    if (CBComs->count() == 0) {
        QStyleOptionComboBox option;
        option.initFrom(CBComs);
        option.frame = true;
        const int room =
            CBComs->style()
                ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, CBComs)
                .width();
        QFont smaller = CBComs->font();
        int pixels = QFontInfo(smaller).pixelSize();
        while (pixels > 8 && QFontMetrics(smaller).horizontalAdvance(placeholder) > room - 2) {
            smaller.setPixelSize(--pixels);
        }
        CBComs->setFont(smaller);
    }
    CBComs->setToolTip(DescribeLeftOut(survey));
}

void TMainForm::ButtonLoadClick() {
    // Whatever the window manager did with the windows meanwhile (minimised the
    // reception window and this one with it, handed the focus elsewhere), the
    // operator gets this window back, active, with the focus where it was.
    QWidget* const focus = focusWidget();
    const auto comeBack = qScopeGuard([this, focus] { ReturnToWindow(this, focus); });

    if (CBComs->currentIndex() < 0) {
        ShowMessage(QStringLiteral("Выберите COM порт!"));
        return;
    }
    if (!SaveDialog1->Execute())
        return;
    ShowWarning(
        QStringLiteral("Пожалуйста, не забудьте перевести прибор в режим передачи данных!"));
    // Asked to end meanwhile: the instrument is not asked for anything.
    if (QuitRequested())
        return;

    // Destroyed on every way out, a failure in between included, which then
    // passes on to the caller.
    auto reception = std::make_unique<TF_Income>(this);
    reception->PortName = TrimBlanks(CBComs->currentText().toStdString());
    reception->Speed = ParseSpeedText(TrimBlanks(CBSpeeds->currentText().toStdString()));
    reception->LockDirectory = LockDirectory;
    reception->FileName = SaveDialog1->FileName.toStdString();
    reception->setWindowTitle(FormatReceptionCaption(reception->FileName));
    QString successText = QStringLiteral("Файл успешно загружен!") + QLatin1Char('\n') +
                          QString::fromStdString(reception->FileName);
    reception->exec();
    const bool succeeded = reception->Succeeded;
    // The data ended in silence: complete as far as anyone can tell, but the
    // operator should know that the instrument never said so.
    if (!reception->EndMarkerSeen)
        successText += QLatin1Char('\n') + QString::fromStdString(NoEndMarkerNote());
    // Saved, but the new file lacks some of what the old one had.
    if (!reception->NotKeptText.empty())
        successText += QLatin1Char('\n') + QString::fromStdString(reception->NotKeptText);
    reception.reset();

    if (succeeded) {
        // Over this window, not alone on a screen where it is minimised.
        ReturnToWindow(this, focus);
        ShowMessage(successText);
    }
}
