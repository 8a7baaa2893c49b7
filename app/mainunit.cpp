#include "mainunit.h"

#include "defaults.h"
#include "fIncome.h"
#include "messages.h"
#include "operator_texts.h"
#include "placement.h"
#include "port_discovery.h"
#include "safe_replace.h"
#include "startup.h"
#include "thcom_unit.h"
#include "title_bar.h"

#include <QAccessibleWidget>
#include <QIcon>
#include <QLocale>
#include <QScopeGuard>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <memory>

namespace {

// The character height of the labels and the load button in the layout.
constexpr int TextPixels = 16;

void SetPixelHeight(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

// A plain top-level widget reaches assistive tools as a filler, which a screen
// reader does not take for a window: the main window is the program's frame,
// its title the frame's name.
QAccessibleInterface* MainWindowAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("TMainForm") && object != nullptr && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

// Qt 6.4 gives a screen reader no value for a drop-down list (Orca 43 reads its
// label and its role only): the entry shown goes into the list's description
// too, which Orca reads when the list gets the focus. (Qt 6.8 gives the value
// itself, and Orca 48 then leaves out a description that says the same.)
void DescribeChoice(QComboBox* list, const QString& whenEmpty) {
    list->setAccessibleDescription(list->currentIndex() >= 0 ? list->currentText() : whenEmpty);
}

// A closed list whose entry changes by the keyboard: Qt 6.4 reports a change of
// the list's name, which Orca 43 drops as redundant for a drop-down list, and of
// its description, with an argument Orca cannot read. The entry now shown is
// reported as focused instead, which Orca reads out: its name and place.
void AnnounceChoice(QComboBox* list) {
    if (!list->hasFocus() || list->currentIndex() < 0 || !QAccessible::isActive())
        return;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
    QAccessibleInterface* entries = accessible != nullptr ? accessible->child(0) : nullptr;
    QAccessibleInterface* entry =
        entries != nullptr ? entries->child(list->currentIndex()) : nullptr;
    if (entry == nullptr)
        return;
    QAccessibleEvent focus(entry, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
}

// How long the changes of a device folder are let settle before they are
// looked at: a new node gets its group and mode from the device manager a moment
// after it appears.
constexpr int FolderSettleMs = 150;

} // namespace

QString NoPortText() {
    return QStringLiteral("Порты не найдены");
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
        return DefaultLineSpeed;
    return value;
}

void ChooseSpeed(QComboBox* list, std::int32_t speed) {
    list->setCurrentIndex(list->findText(QString::number(speed)));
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

QString DescribeNoPort(const PortSurvey& survey) {
    return QString::fromStdString(DescribeNoListedPort(survey));
}

QString FormatReceptionCaption(const std::string& fileName) {
    const auto slash = fileName.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    return QStringLiteral("Приём данных - ") +
           QString::fromStdString(EscapeControlCharacters(name));
}

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    static const bool roleInstalled = [] {
        QAccessible::installFactory(MainWindowAccessible);
        return true;
    }();
    (void)roleInstalled;
    setupUi(this);
    ButtonRefresh->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh"),
                                            style()->standardIcon(QStyle::SP_BrowserReload)));
    ButtonRefresh->setToolTip(QStringLiteral("Обновить список портов (F5)"));
    ButtonRefresh->setAccessibleName(QStringLiteral("Обновить список портов"));
    // F5 refreshes from anywhere in the window, as in a file manager; a held key
    // refreshes once.
    auto* refreshKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
    refreshKey->setContext(Qt::WindowShortcut);
    refreshKey->setAutoRepeat(false);

    setWindowIcon(ProgramIcon());

    ChooseSpeed(CBSpeeds, DefaultLineSpeed);

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    refreshSize_ = ButtonRefresh->minimumSize();
    refreshIconSize_ = ButtonRefresh->iconSize();
    ApplyFont();
    CenterOnScreen(this);
    AnswerMaximiseRequests(this);

    SaveDialog1 = new SaveDialog(this, QStringLiteral("Сохранение файла"));

    // The keyboard starts in the speed list, the first of the tab order.
    CBSpeeds->setFocus();
    // A focused button is pressed by Return and keypad Enter as by Space. Qt's
    // push button does that outside a dialog only as an auto-default button.
    ButtonLoad->setAutoDefault(true);

    connect(CBSpeeds, &QComboBox::currentIndexChanged, this, [this] {
        DescribeChoice(CBSpeeds, QString());
        AnnounceChoice(CBSpeeds);
    });
    connect(CBComs, &QComboBox::currentIndexChanged, this, [this] {
        DescribeChoice(CBComs, NoPortText());
        AnnounceChoice(CBComs);
    });
    DescribeChoice(CBSpeeds, QString());
    ApplyNoPortColour();

    connect(ButtonRefresh, &QToolButton::clicked, this,
            GuardHandler(this, &TMainForm::ButtonRefreshClick));
    connect(refreshKey, &QShortcut::activated, this,
            GuardHandler(this, &TMainForm::ButtonRefreshClick));
    connect(ButtonLoad, &QPushButton::clicked, this,
            GuardHandler(this, &TMainForm::ButtonLoadClick));
}

void TMainForm::ApplyFont() {
    const double scale = FontScale();
    for (QWidget* text : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2),
                          static_cast<QWidget*>(ButtonLoad)})
        SetPixelHeight(text, qRound(TextPixels * scale));
    ButtonRefresh->setIconSize(refreshIconSize_ * scale);
    ButtonRefresh->setFixedSize(refreshSize_ * scale);
    // The window takes the size its layout asks for now, not at the next turn
    // of the event loop.
    layout()->activate();
}

TMainForm::~TMainForm() = default;

void TMainForm::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The user's font changed while the program runs.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
        ApplyFont();
    // Another colour scheme.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        ApplyNoPortColour();
}

void TMainForm::ApplyNoPortColour() {
    // A placeholder is drawn in a faded colour of its own, which some schemes
    // make the colour of the background: the no-port text is the list's text.
    // From the window's palette, which has the new scheme already when the
    // list's own is not brought up to date yet.
    const QPalette scheme = palette();
    QPalette listPalette = CBComs->palette();
    for (const QPalette::ColorGroup group :
         {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        listPalette.setBrush(group, QPalette::PlaceholderText,
                             scheme.brush(group, QPalette::ButtonText));
    CBComs->setPalette(listPalette);
}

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
    // Watched before the first survey, so that nothing plugged in meanwhile is
    // missed. Where the folder cannot be watched, ↻ and F5 still refresh.
    folderWatch_ = std::make_unique<DeviceFolderWatch>(DeviceDirectory);
    if (folderWatch_->Descriptor() >= 0) {
        folderSettle_ = new QTimer(this);
        folderSettle_->setSingleShot(true);
        folderSettle_->setInterval(FolderSettleMs);
        folderNotifier_ =
            new QSocketNotifier(folderWatch_->Descriptor(), QSocketNotifier::Read, this);
        connect(folderNotifier_, &QSocketNotifier::activated, this, [this] {
            // Read once the changes have settled; until then the notifier would
            // call again and again for the same pending changes.
            folderNotifier_->setEnabled(false);
            folderSettle_->start();
        });
        connect(folderSettle_, &QTimer::timeout, this,
                GuardHandler(this, &TMainForm::FollowDeviceFolder));
    }
    RefreshPortList();
}

void TMainForm::FollowDeviceFolder() {
    const auto listenAgain = qScopeGuard([this] { folderNotifier_->setEnabled(true); });
    bool overflowed = false;
    const std::vector<DeviceFolderWatch::Change> changes = folderWatch_->ReadChanges(overflowed);
    if (overflowed) {
        RefreshPortList();
        return;
    }
    // The last change of each entry is the one that counts.
    std::vector<DeviceFolderWatch::Change> latest;
    for (const DeviceFolderWatch::Change& change : changes) {
        std::erase_if(latest, [&](const auto& earlier) { return earlier.name == change.name; });
        latest.push_back(change);
    }
    if (latest.empty())
        return;
    PortSurvey survey = lastSurvey_;
    for (const DeviceFolderWatch::Change& change : latest) {
        const std::string path = DeviceDirectory + "/" + change.name;
        const auto known = std::find_if(survey.candidates.begin(), survey.candidates.end(),
                                        [&](const PortCandidate& c) { return c.path == path; });
        if (change.gone) {
            if (known != survey.candidates.end())
                survey.candidates.erase(known);
            continue;
        }
        // A port listed already stays listed: it is not probed again while the
        // operator may be about to use it.
        if (known != survey.candidates.end() && known->verdict == PortVerdict::Listed)
            continue;
        PortCandidate fresh = SurveyOnePort(DeviceDirectory, change.name, Request.LockDirectory);
        if (known != survey.candidates.end())
            *known = std::move(fresh);
        else
            survey.candidates.push_back(std::move(fresh));
    }
    ShowSurvey(survey, true);
}

void TMainForm::ButtonRefreshClick() {
    RefreshPortList();
}

void TMainForm::RefreshPortList() {
    // Discovery runs before the list is touched, so that its failure leaves the
    // old entries in place.
    ShowSurvey(SurveySerialPorts(DeviceDirectory, Request.LockDirectory), false);
}

void TMainForm::ShowSurvey(const PortSurvey& survey, bool keepChoice) {
    const QVariant chosen = keepChoice ? CBComs->currentData() : QVariant();
    CBComs->clear();
    // One entry per listed port, in discovery's order. What the entry shows has
    // control characters escaped, so that a device named with a line feed, an
    // escape sequence or a comma reads as one name; the path itself, as the
    // device folder holds it byte for byte, is the entry's data.
    for (const PortCandidate& candidate : survey.candidates) {
        if (candidate.verdict != PortVerdict::Listed)
            continue;
        CBComs->addItem(QString::fromStdString(EscapeControlCharacters(candidate.path)),
                        QByteArray::fromStdString(candidate.path));
    }
    if (CBComs->count() > 0) {
        const int again = chosen.isValid() ? CBComs->findData(chosen) : -1;
        CBComs->setCurrentIndex(std::max(again, 0));
    }
    // Shown while nothing is selected, which after a refresh means an empty
    // list, in the list's own font and colour; the list is widened to it. It is
    // the list's name for assistive tools too, which read no placeholder.
    CBComs->setPlaceholderText(NoPortText());
    CBComs->setAccessibleName(CBComs->count() == 0 ? NoPortText() : QString());
    DescribeChoice(CBComs, NoPortText());
    CBComs->setToolTip(DescribeLeftOut(survey));
    lastSurvey_ = survey;
    // Room for the longest name now listed, or for the no-port text.
    CBComs->updateGeometry();
    layout()->activate();
}

void TMainForm::ButtonLoadClick() {
    // Whatever the window manager did with the windows meanwhile (minimised the
    // reception window and this one with it, handed the focus elsewhere), the
    // operator gets this window back, active, with the focus where it was.
    QWidget* const focus = focusWidget();
    const auto comeBack = qScopeGuard([this, focus] { ReturnToWindow(this, focus); });

    if (CBComs->currentIndex() < 0) {
        // With nothing listed the operator is told why, and what to do.
        QString text = QStringLiteral("Выберите COM порт!");
        if (CBComs->count() == 0)
            text += QStringLiteral("\n\n") + DescribeNoPort(lastSurvey_);
        ShowMessage(text);
        return;
    }
    if (!SaveDialog1->Execute())
        return;
    ShowWarning(
        QStringLiteral("Пожалуйста, не забудьте перевести прибор в режим передачи данных!"));
    LetActivationSettle(this);
    // Asked to end meanwhile: the instrument is not asked for anything.
    if (QuitRequested())
        return;

    // Destroyed on every way out, a failure in between included, which then
    // passes on to the caller.
    auto reception = std::make_unique<TF_Income>(this);
    DownloadRequest& request = reception->Request;
    request = Request;
    const QVariant portPath = CBComs->currentData();
    request.PortName = TrimBlanks(portPath.isValid() ? portPath.toByteArray().toStdString()
                                                     : CBComs->currentText().toStdString());
    request.Speed = ParseSpeedText(TrimBlanks(CBSpeeds->currentText().toStdString()));
    request.FileName = SaveDialog1->FileName.toStdString();
    reception->setWindowTitle(FormatReceptionCaption(request.FileName));
    QString successText = QStringLiteral("Файл успешно загружен!") + QLatin1Char('\n') +
                          QString::fromStdString(EscapeControlCharacters(request.FileName));
    RunModal(reception.get());
    const DownloadResult result = reception->Result;
    reception.reset();
    // Data that ended in silence, a new file that lacks some of what the old one
    // had: saved all the same, and the operator is told.
    for (const std::string& note : SavedFileNotes(result.EndMarkerSeen, result.NotKeptText))
        successText += QLatin1Char('\n') + QString::fromStdString(note);
    // The next save dialog starts from the file just saved; after a download that
    // saved nothing, from the last one that did.
    if (result.Succeeded)
        SaveDialog1->SavedAs(SaveDialog1->FileName);

    if (result.Succeeded) {
        // Over this window, not alone on a screen where it is minimised.
        ReturnToWindow(this, focus);
        ShowMessage(successText);
    }
}
