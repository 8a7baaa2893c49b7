#include "mainunit.h"

#include "fIncome.h"
#include "messages.h"
#include "port_discovery.h"

#include <QFileDialog>
#include <QIcon>
#include <QStyle>

#include <charconv>
#include <memory>

namespace {

constexpr std::int32_t DefaultSpeed = 115200;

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

std::int32_t SpeedFromText(std::string_view text) {
    // from_chars takes a minus sign but not a plus sign.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return DefaultSpeed;
    return value;
}

QString ReceptionCaption(const std::string& fileName) {
    const auto slash = fileName.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    return QStringLiteral("Приём данных - ") + QString::fromStdString(name);
}

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    setupUi(this);
    // A layout file holds point sizes only; the window is drawn for pixel heights.
    SetPixelHeight(Label1, 16);
    SetPixelHeight(Label2, 16);
    SetPixelHeight(ButtonLoad, 16);
    ButtonRefresh->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh"),
                                            style()->standardIcon(QStyle::SP_BrowserReload)));

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(287, 135);
    CenterOnScreen(this);

    SaveDialog1 = new QFileDialog(this, QStringLiteral("Сохранение файла"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    SaveDialog1->setNameFilter(QStringLiteral("Файл прибора \"Тальвена ЗК-7\" (*.tlv)"));
    SaveDialog1->setDefaultSuffix(QStringLiteral("tlv"));
    SaveDialog1->setViewMode(QFileDialog::Detail);

    connect(ButtonRefresh, &QToolButton::clicked, this,
            Guarded(this, &TMainForm::ButtonRefreshClick));
    connect(ButtonLoad, &QPushButton::clicked, this, Guarded(this, &TMainForm::ButtonLoadClick));
}

TMainForm::~TMainForm() = default;

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_)
        return;
    shownOnce_ = true;
    // Discovery blocks the window while it probes; queued, it runs once the window
    // is on the screen rather than before it appears.
    QMetaObject::invokeMethod(this, Guarded(this, &TMainForm::FormShow), Qt::QueuedConnection);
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
    const std::vector<std::string> ports =
        SplitPortList(ListSerialPorts(DeviceDirectory, LockDirectory));
    CBComs->clear();
    for (const std::string& port : ports)
        CBComs->addItem(QString::fromStdString(port));
    if (CBComs->count() > 0)
        CBComs->setCurrentIndex(0);
}

void TMainForm::ButtonLoadClick() {
    if (CBComs->currentIndex() < 0) {
        ShowMessage(QStringLiteral("Выберите COM порт!"));
        return;
    }
    if (SaveDialog1->exec() != QDialog::Accepted)
        return;
    ShowWarning(
        QStringLiteral("Пожалуйста, не забудьте перевести прибор в режим передачи данных!"));

    // Destroyed on every way out, a failure in between included, which then
    // passes on to the caller.
    auto reception = std::make_unique<TF_Income>(this);
    reception->PortName = TrimBlanks(CBComs->currentText().toStdString());
    reception->Speed = SpeedFromText(TrimBlanks(CBSpeeds->currentText().toStdString()));
    reception->FileName = SaveDialog1->selectedFiles().value(0).toStdString();
    reception->setWindowTitle(ReceptionCaption(reception->FileName));
    const QString successText = QStringLiteral("Файл успешно загружен!") + QLatin1Char('\n') +
                                QString::fromStdString(reception->FileName);
    reception->exec();
    const bool succeeded = reception->Succeeded;
    reception.reset();

    if (succeeded)
        ShowMessage(successText);
}
