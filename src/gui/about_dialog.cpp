/*
 * Builds the About text as HTML from an AboutInfo and shows it in one label of a dialog that is
 * not modal. show_about looks for a dialog among the owner's direct children, then either
 * refreshes it through show_info or creates a new one. The constructor ends with the same
 * show_info, so first showing and later updates share one path. The layout keeps the dialog at its
 * size hint, so the window follows the label when the text changes height.
 */
#include "gui/about_dialog.h"

#include "gui/theme.h"

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

namespace korvane::gui {

namespace {

const QString LICENCE_URL = QStringLiteral("https://www.gnu.org/licenses/gpl-3.0.html");
constexpr int TEXT_WIDTH = 380;
constexpr int SIDE_MARGIN = 20;

// Both address and caption are escaped, so an "&" or "<" in a folder name cannot break the markup.
// The three values go in with one arg() call, which leaves a "%20" inside an address alone instead
// of reading it as a place marker.
QString link(const QString& url, const QString& shown)
{
    return QStringLiteral("<a style=\"color:%1\" href=\"%2\">%3</a>")
        .arg(QLatin1String(ACCENT), url.toHtmlEscaped(), shown.toHtmlEscaped());
}

// The link needs a file URL, while the reader sees the platform's own separators: on Windows
// "C:/a/b" is shown as "C:\a\b".
QString file_link(const QString& path)
{
    return link(QUrl::fromLocalFile(path).toString(), QDir::toNativeSeparators(path));
}

QString paragraph(const QString& html)
{
    return QStringLiteral("<p>%1</p>").arg(html);
}

QString about_html(const AboutInfo& info)
{
    QString licence = QStringLiteral("Licencja: GPL-3.0-or-later (GNU General Public License w wersji 3 lub dowolnej "
                                     "późniejszej). Korvane jest wolnym oprogramowaniem, bez żadnej gwarancji. "
                                     "Pełny tekst licencji: ");
    // With an installed copy the sentence offers the local file "lub" the web page; without one it
    // names the web page alone.
    if (!info.licence_file.isEmpty())
        licence += file_link(info.licence_file) + QStringLiteral(" lub ");
    licence += link(LICENCE_URL, LICENCE_URL);
    const QString log_file = info.log_file.isEmpty()
                                 ? QStringLiteral("brak (dziennik trafia tylko na standardowe wyjście)")
                                 : file_link(info.log_file);
    return QStringLiteral("<p style=\"font-size:18pt\"><b>Korvane</b></p>")
           + paragraph(QStringLiteral("Wersja %1").arg(info.version.toHtmlEscaped()))
           + paragraph(QStringLiteral("Blokuje komputer, gdy oddalasz się od niego z urządzeniem Bluetooth LE."))
           + paragraph(licence)
           + paragraph(QStringLiteral("Folder ustawień: ") + file_link(info.settings_folder))
           + paragraph(QStringLiteral("Plik dziennika: ") + log_file);
}

} // namespace

AboutDialog::AboutDialog(const AboutInfo& info, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Korvane — o programie"));
    fill_background(this, BG_DARK);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(SIDE_MARGIN, 16, SIDE_MARGIN, 16);
    column->setSizeConstraint(QLayout::SetFixedSize);
    lbl_about = plain_label(QString(), ui_font(10), TEXT_PRIMARY);
    lbl_about->setObjectName(QStringLiteral("lbl_about"));
    lbl_about->setTextFormat(Qt::RichText);
    lbl_about->setWordWrap(true);
    lbl_about->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The folders open in the desktop's file manager, the licence in a browser.
    lbl_about->setOpenExternalLinks(true);
    lbl_about->setTextInteractionFlags(Qt::TextBrowserInteraction);
    column->addWidget(lbl_about);
    auto* close = new QPushButton(QStringLiteral("Zamknij"));
    close->setObjectName(QStringLiteral("btn_close"));
    close->setFont(ui_font(11, true));
    close->setStyleSheet(button_style(ACCENT, ACCENT_HOVER, TEXT_PRIMARY, 8));
    close->setFixedSize(110, 32);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    column->addWidget(close, 0, Qt::AlignRight);
    // Has to come after the label is set up, since show_info measures it with the font and
    // wrapping it has by then.
    show_info(info);
}

// The text goes in before the height is asked for, because heightForWidth measures what the label
// holds at that moment.
void AboutDialog::show_info(const AboutInfo& info)
{
    lbl_about->setText(about_html(info));
    // A wrapped label asks for no height of its own: it gets what its text needs.
    lbl_about->setFixedSize(TEXT_WIDTH, lbl_about->heightForWidth(TEXT_WIDTH));
}

// The label holds HTML, so a text document parses it to drop the tags and decode the entities.
QString AboutDialog::text() const
{
    QTextDocument document;
    document.setHtml(lbl_about->text());
    return document.toPlainText();
}

void show_about(QWidget& owner, const AboutInfo& info)
{
    // One window at a time, whichever way it was asked for.
    auto* dialog = owner.findChild<AboutDialog*>(QString(), Qt::FindDirectChildrenOnly);
    if (dialog) {
        dialog->show_info(info);
    } else {
        dialog = new AboutDialog(info, &owner);
        // Closing destroys the dialog, so a later call finds none and builds it afresh.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        if (!owner.windowIcon().isNull())
            dialog->setWindowIcon(owner.windowIcon());
    }
    // Also restores a minimised window, which raising alone would not do.
    dialog->showNormal();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace korvane::gui
