// The main window: port and speed choice, and the start of a download.
#pragma once

#include "defaults.h"
#include "download.h"
#include "ui_mainunit.h"

#include "port_discovery.h"
#include "save_dialog.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The text without the characters of code 0 to 32 (blanks and control
// characters) at either end.
std::string TrimBlanks(std::string_view text);

// A speed entry as bits per second: a 32-bit signed decimal number, or
// DefaultLineSpeed when the text is not one.
std::int32_t ParseSpeedText(std::string_view text);

// Chooses the entry of a speed list that reads speed, wherever it stands in
// the list; nothing is chosen when none does.
void ChooseSpeed(QComboBox* list, std::int32_t speed);

// The port list's tooltip: how many candidates discovery left out, and why, one
// line each; empty when none was.
QString DescribeLeftOut(const PortSurvey& survey);

// What the operator reads after «Выберите COM порт!» when no port is listed:
// each candidate left out with its reason, and what to do about it (join the
// port's group and log in again; close the program that holds a port; plug in
// the adapter and refresh).
QString DescribeNoPort(const PortSurvey& survey);

// The reception window's caption for the file being written: "Приём данных - "
// and the name after the path's last "/" or "\".
QString FormatReceptionCaption(const std::string& fileName);

// The controls are public members, named as in the layout (Label1, CBComs,
// ButtonRefresh, Label2, CBSpeeds, ButtonLoad).
class QSocketNotifier;
class QTimer;

// The text the port list shows, and assistive tools read, while no port is listed.
QString NoPortText();

class TMainForm : public QWidget, public Ui_TMainForm {
    Q_OBJECT

public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Where discovery looks for ports.
    std::string DeviceDirectory = DefaultDeviceDirectory;
    // What every download is handed: its lock folder, which is also where
    // discovery looks for lock files, and its wait for data. The port, speed
    // and file are filled in when a download starts.
    DownloadRequest Request;

    // One save dialog for the whole run, so that every download starts from the
    // folder and name chosen the time before.
    SaveDialog* SaveDialog1;

    void FormShow();
    void ButtonRefreshClick();
    void ButtonLoadClick();
    void RefreshPortList();

protected:
    void showEvent(QShowEvent* event) override;

    void changeEvent(QEvent* event) override;

private:
    // Fills the port list from a survey, with its first entry chosen, or with
    // the entry chosen before when keepChoice and it is still listed.
    void ShowSurvey(const PortSurvey& survey, bool keepChoice);
    // Whatever the device folder gained or lost: only those entries are probed.
    void FollowDeviceFolder();
    // The no-port text drawn in the palette's own text colour, whatever the scheme.
    void ApplyNoPortColour();
    // The texts and the refresh button at the application's font: the layout's
    // sizes up to a 16-pixel font, grown with a larger one.
    void ApplyFont();

    // The refresh button's size and its icon's as the layout gives them.
    QSize refreshSize_;
    QSize refreshIconSize_;

    bool shownOnce_ = false;
    // What the last discovery found, for the message when no port is listed.
    PortSurvey lastSurvey_;
    std::unique_ptr<DeviceFolderWatch> folderWatch_;
    QSocketNotifier* folderNotifier_ = nullptr;
    // The device manager sets a new node's group and mode a moment after the
    // node appears: the changes of that moment are taken together.
    QTimer* folderSettle_ = nullptr;
};
