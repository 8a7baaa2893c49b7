// The main window: port and speed choice, and the start of a download.
#pragma once

#include "defaults.h"
#include "ui_mainunit.h"

#include <QFileDialog>
#include <QWidget>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The entries of the port list, in order: the discovery text split at every line
// feed and every comma. An empty text gives no entries.
std::vector<std::string> SplitPortList(const std::string& text);

// The text without the characters of code 0 to 32 (blanks and control
// characters) at either end.
std::string TrimBlanks(std::string_view text);

// A speed entry as bits per second: a 32-bit signed decimal number, or 115200
// when the text is not one.
std::int32_t ParseSpeedText(std::string_view text);

struct PortSurvey;

// The port list's tooltip: how many candidates discovery left out, and why, one
// line each; empty when none was.
QString DescribeLeftOut(const PortSurvey& survey);

// The reception window's caption for the file being written: "Приём данных - "
// and the name after the path's last "/" or "\".
QString FormatReceptionCaption(const std::string& fileName);

// The save dialog of the main window. Like the component library's save dialog
// it remembers the full path chosen last, and every run of it starts from that
// folder with that file's name, extension included, in the name field, whatever
// the operator did in the dialog since (typed a whole path, browsed elsewhere,
// cancelled).
class SaveDialog : public QFileDialog {
    Q_OBJECT

public:
    SaveDialog(QWidget* parent, const QString& caption);

    // The full path chosen last; empty before the first choice.
    QString FileName;

    // Runs the dialog modally; true when the operator chose a file, which is
    // then in FileName.
    bool Execute();

    // The folder of the first run: the user's documents folder when there is
    // one, else the home folder.
    static QString StartFolder();

protected:
    // A name that the download could not be saved under is refused here, with
    // the save message, before the instrument is involved; the dialog stays
    // open on its folder.
    void accept() override;
};

// The controls are public members, named as in the layout (Label1, CBComs,
// ButtonRefresh, Label2, CBSpeeds, ButtonLoad).
class TMainForm : public QWidget, public Ui_TMainForm {
    Q_OBJECT

public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Where discovery looks for ports and lock files, and where a download puts
    // the lock file of its port.
    std::string DeviceDirectory = "/dev";
    std::string LockDirectory = DefaultLockDirectory;

    // One save dialog for the whole run, so that every download starts from the
    // folder and name chosen the time before.
    SaveDialog* SaveDialog1;

    void FormShow();
    void ButtonRefreshClick();
    void ButtonLoadClick();
    void RefreshPortList();

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool shownOnce_ = false;
};
