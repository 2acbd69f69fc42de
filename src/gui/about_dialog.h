#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace korvane::gui {

// What the About window tells, found by the caller.
struct AboutInfo {
    // As --version prints it.
    QString version;
    QString settings_folder;
    // Empty when the log goes to standard output alone.
    QString log_file;
    // The licence's text as installed; empty when it is not there.
    QString licence_file;
};

// "O programie": the name, version, what the program does, the licence and
// where its files are. Not modal: protection and the tray go on meanwhile.
class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(const AboutInfo& info, QWidget* parent = nullptr);

    void show_info(const AboutInfo& info);
    // What the window says, as plain text, one line per paragraph.
    QString text() const;

private:
    QLabel* lbl_about = nullptr;
};

// Opens the About window over `owner`, or brings the open one to the front
// with `info` brought up to date. It goes with `owner`.
void show_about(QWidget& owner, const AboutInfo& info);

} // namespace korvane::gui
