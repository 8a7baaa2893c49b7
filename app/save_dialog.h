// The save dialog of the main window.
#pragma once

#include <QFileDialog>
#include <QFileIconProvider>

// File types and icons from the names alone. Qt's own provider tells a file's
// type by reading its first bytes when the name does not settle it, and its file
// model asks for the type on the main thread whenever a watched folder changes:
// a file that turns into a FIFO between the model's look and that read would
// stop the program in an open that no signal ends. Nothing here opens a file.
class NameOnlyIconProvider : public QFileIconProvider {
public:
    QIcon icon(IconType type) const override;
    QIcon icon(const QFileInfo& info) const override;
    QString type(const QFileInfo& info) const override;

    // The type shown for the program's own files, "*.tlv".
    static QString InstrumentFileType();
};

// Like the component library's save dialog it remembers a full path, and every
// run of it starts from that folder with that file's name, extension included,
// in the name field, whatever the operator did in the dialog since (typed a
// whole path, browsed elsewhere, cancelled). The path remembered is that of the
// last download that was saved (SavedAs), not that of one that failed: the next
// run does not start in the folder that just refused the file.
class SaveDialog : public QFileDialog {
    Q_OBJECT

public:
    SaveDialog(QWidget* parent, const QString& caption);

    // The full path chosen by the last run; empty before the first choice.
    QString FileName;

    // Runs the dialog modally; true when the operator chose a file, which is
    // then in FileName.
    bool Execute();

    // The file of a download has been saved at path: the next run starts there.
    void SavedAs(const QString& path);
    // Where the next run starts: the last saved file, or empty (StartFolder).
    QString LastSaved() const { return lastSaved_; }

    // The folder of the first run: the user's documents folder when there is
    // one, else the home folder.
    static QString StartFolder();

protected:
    // A name that the download could not be saved under is refused here, with
    // the save message, before the instrument is involved; the dialog stays
    // open on its folder.
    void accept() override;
    void showEvent(QShowEvent* event) override;

private:
    // The filter's whole text where the screen leaves it too little room.
    void GiveTheFilterItsRoom();

    QString lastSaved_;
};
