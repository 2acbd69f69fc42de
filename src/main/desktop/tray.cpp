#include "main/desktop/tray.h"

#include "common/log.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "gui/theme.h"
#include "main/controllers/protection.h"
#include "main/desktop/tray_host.h"
#include "main/program_exit.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <utility>

namespace korvane {

namespace {

const QString TRAY_NAME = QStringLiteral("Pellorin");
constexpr int DRAWN_IMAGE_SIZE = 64;
const QRectF DRAWN_DISC_BOX{QPointF(16, 16), QPointF(48, 48)};
const QColor DRAWN_DISC_COLOUR{0, 150, 255};
const QString STOP_ITEM = QStringLiteral("stop");
const QString PAUSE_ITEM = QStringLiteral("pause");
const QString RESUME_ITEM = QStringLiteral("resume");
const QString LOG_ITEM = QStringLiteral("log");
// The state's badge: a disc over the picture's lower right corner, about half its side.
constexpr double BADGE_SHARE = 0.5;
// The sizes trays ask for, each drawn on its own so the badge keeps a crisp
// ring and mark at 16 px too.
constexpr int TRAY_SIDES[] = {16, 22, 24, 32, 48, 64};
constexpr std::chrono::milliseconds PAUSE_SHORT = std::chrono::minutes(15);
constexpr std::chrono::milliseconds PAUSE_LONG = std::chrono::hours(1);
// A desktop that never shows the window does not hold the icon back longer.
constexpr std::chrono::seconds FIRST_FRAME_BOUND{1};

QImage drawn_tray_image()
{
    QImage image(DRAWN_IMAGE_SIZE, DRAWN_IMAGE_SIZE, QImage::Format_RGB888);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(DRAWN_DISC_COLOUR);
    painter.drawEllipse(DRAWN_DISC_BOX);
    return image;
}

// Tray hosts show an item by the application's name: Qt sends it as the
// StatusNotifierItem's Id and Title, and an XEmbed icon's window, which has no
// title, is named after it. The program's own name stays on the main window:
// Qt's X11 plugin takes WM_CLASS from the application name once, when it makes
// the first native window, so that window is made first.
void name_tray_item()
{
    if (auto* window = app_gui.load())
        window->winId();
    QCoreApplication::setApplicationName(TRAY_NAME);
}

// An even number of pixels, at least `least`: a mark of even width centred
// on the badge's even side keeps to whole pixels, so it stays sharp at 16 px.
int even_pixels(double length, int least)
{
    return std::max(least, 2 * int(std::lround(length / 2)));
}

// The badge over the picture's lower right corner: white ring, the state's
// colour and a white mark; inactive has none.
void draw_badge(QImage& image, gui::ProtectionState::Look look)
{
    using Look = gui::ProtectionState::Look;
    const int side = even_pixels(std::min(image.width(), image.height()) * BADGE_SHARE, 10);
    // The ring parts the badge from the picture, on light and dark panels alike.
    const int ring = std::max(1, side / 10);
    const QRect badge(image.width() - side, image.height() - side, side, side);
    const QRect inside = badge.adjusted(ring, ring, -ring, -ring);
    const int inner = inside.width();
    const int centre_x = badge.left() + side / 2;
    const char* fill = look == Look::protecting ? gui::SUCCESS
                       : look == Look::paused   ? gui::TEXT_SECONDARY
                                                : gui::DANGER;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(badge));
    painter.setBrush(QColor(fill));
    painter.drawEllipse(QRectF(inside));

    painter.setBrush(Qt::white);
    switch (look) {
    case Look::problem: {
        // An exclamation mark, a bar and a dot, centred top to bottom.
        const int width = even_pixels(inner / 7.0, 2);
        const int bar = int(std::lround(inner * 0.4));
        const int gap = std::max(1, int(std::lround(inner * 0.12)));
        const int top = inside.top() + (inner - (bar + gap + width)) / 2;
        painter.drawRect(QRect(centre_x - width / 2, top, width, bar));
        const QRectF dot(centre_x - width / 2, top + bar + gap, width, width);
        if (width > 2)
            painter.drawEllipse(dot);
        else
            painter.drawRect(dot);
        break;
    }
    case Look::paused: {
        // The pause sign: two bars a bar's width apart.
        const int width = even_pixels(inner / 5.0, 2);
        const int height = even_pixels(inner * 0.5, 4);
        const int top = inside.top() + (inner - height) / 2;
        const int left = centre_x - width * 3 / 2;
        painter.drawRect(QRect(left, top, width, height));
        painter.drawRect(QRect(left + width * 2, top, width, height));
        break;
    }
    case Look::protecting: {
        // A tick, where there is room for one; the colour says it at 16 px.
        if (inner < 9)
            break;
        const QPointF centre = QRectF(inside).center();
        painter.setPen(QPen(Qt::white, std::max(1.5, inner / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        const QPointF points[] = {centre + QPointF(-inner * 0.24, 0), centre + QPointF(-inner * 0.07, inner * 0.18),
                                  centre + QPointF(inner * 0.25, -inner * 0.17)};
        painter.drawPolyline(points, 3);
        break;
    }
    case Look::inactive:
        break;
    }
}

// The picture fitted into a square of `side`, centred, its proportions kept.
QImage fitted(const QImage& logo, int side)
{
    const QImage scaled = logo.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.width() == side && scaled.height() == side)
        return scaled;
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
    return square;
}

// Makes the menu fit the window's state: stopping needs protection or a
// pause, pausing needs protection, resuming a pause or a hold; the log needs its file.
void enable_items(QMenu& menu)
{
    const auto* window = app_gui.load();
    const bool active = window && window->is_active;
    const bool paused = window && window->is_paused();
    // A hold of weak-signal locks reads as a pause, and ends as one.
    const bool held = window && window->weak_locks_held();
    for (QAction* action : menu.actions()) {
        if (action->objectName() == STOP_ITEM)
            action->setEnabled(active || paused);
        else if (action->objectName() == PAUSE_ITEM)
            action->setEnabled(active);
        else if (action->objectName() == RESUME_ITEM)
            action->setEnabled(paused || held);
        else if (action->objectName() == LOG_ITEM)
            action->setEnabled(!log_file_path().isEmpty());
    }
}

void show_state(QSystemTrayIcon& icon, const QImage& logo, const gui::ProtectionState& state)
{
    icon.setIcon(tray_state_icon(logo, state.look));
    icon.setToolTip(tray_tool_tip(state));
    if (QMenu* menu = icon.contextMenu())
        enable_items(*menu);
}

// Calls `then` once the main window's first frame is on the screen, or at
// once when the window is not waiting for one (drawn already, not shown,
// none); within FIRST_FRAME_BOUND whatever the desktop does.
void after_first_frame(std::function<void()> then)
{
    class FirstExpose : public QObject {
    public:
        FirstExpose(QWindow* shown, std::function<void()> then) : QObject(shown), _then(std::move(then))
        {
            shown->installEventFilter(this);
            QTimer::singleShot(FIRST_FRAME_BOUND, this, [this] { run(); });
        }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            // The expose is painted while it is handled: `then` comes after.
            if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
                QTimer::singleShot(0, this, [this] { run(); });
            return false;
        }

    private:
        void run()
        {
            if (!_then)
                return;
            const auto then = std::exchange(_then, {});
            deleteLater();
            // The frame goes to the screen now, not once the loop next waits.
            QGuiApplication::sync();
            then();
        }

        std::function<void()> _then;
    };
    auto* window = app_gui.load();
    QWindow* shown = window && window->isVisible() ? window->windowHandle() : nullptr;
    if (!shown || shown->isExposed()) {
        then();
        return;
    }
    new FirstExpose(shown, std::move(then));
}

// The program's tray icon from setup_tray() to the exit, and whoever hears
// whether a tray hosts it. GUI thread only.
class Tray {
public:
    QSystemTrayIcon* hosted() const { return _hosted ? _made.data() : nullptr; }

    void setup(TrayPresence on_presence)
    {
        _presence = std::move(on_presence);
        name_tray_item();
        QSystemTrayIcon* icon = make_tray_icon();
        _made = icon;
        const bool available = QSystemTrayIcon::isSystemTrayAvailable();
        _hosted = available;
        // Qt reports no failure of a shown icon; a desktop without a tray is the failure it can see.
        if (!available)
            log_line(QStringLiteral("Tray creation failed: no system tray on this desktop"));
        if (_presence)
            _presence(available);
        // Docking the icon and watching the tray hosts wait on the X server and
        // the session bus, which the window's first frame need not do.
        after_first_frame([this, icon = QPointer<QSystemTrayIcon>(icon)] {
            // Gone with the exit meanwhile.
            if (!icon || icon != _made)
                return;
            // Qt docks a shown icon in an X11 tray that comes later; elsewhere it
            // shows the icon only in a tray that is there when it is shown.
            if (hosted() == icon || QGuiApplication::platformName() == QLatin1String("xcb"))
                icon->show();
            watch_tray_hosts(icon, [this] { follow_host(); });
            // A tray that came or went before the watch began.
            follow_host();
        });
    }

    void host_changed(bool available)
    {
        _hosted = available;
        if (available) {
            if (_made)
                _made->show();
            log_line(QStringLiteral("[Core] Zasobnik systemowy jest dostępny: ikona w zasobniku."));
            if (_presence)
                _presence(true);
            return;
        }
        log_line(QStringLiteral("[Core] Zasobnik systemowy zniknął: zamknięcie okna nie schowa go do zasobnika."));
        if (_presence)
            _presence(false);
        auto* window = app_gui.load();
        if (window && window->isHidden())
            window->showMinimized();
    }

    void retire()
    {
        _hosted = false;
        if (QSystemTrayIcon* icon = _made) {
            _made = nullptr;
            icon->hide();
            // The menu that called us may belong to the icon.
            icon->deleteLater();
        }
    }

private:
    void follow_host()
    {
        // From the exit on, the icon is going and nothing follows the tray.
        if (!_made)
            return;
        const bool available = QSystemTrayIcon::isSystemTrayAvailable();
        if (available != _hosted)
            host_changed(available);
    }

    // Made by setup(), shown from the start whether a tray hosts it or not:
    // Qt docks it in an XEmbed tray that appears later.
    QPointer<QSystemTrayIcon> _made;
    // Whether a tray hosts _made.
    bool _hosted = false;
    // Told what setup() found, and each change since.
    TrayPresence _presence;
};

Tray tray;

} // namespace

QImage create_tray_image()
{
    const QString path = gui::resource_path(QStringLiteral("logo.png"));
    if (!QFile::exists(path))
        return drawn_tray_image();
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        log_line(QStringLiteral("Błąd przy wczytywaniu ikony tray: ") + reader.errorString());
        return drawn_tray_image();
    }
    return image;
}

QImage tray_state_image(const QImage& logo, gui::ProtectionState::Look look)
{
    // Inactive shows the picture as it is.
    if (look == gui::ProtectionState::Look::inactive)
        return logo;
    QImage image = logo.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    draw_badge(image, look);
    return image;
}

QIcon tray_state_icon(const QImage& logo, gui::ProtectionState::Look look)
{
    QIcon icon;
    for (const int side : TRAY_SIDES)
        icon.addPixmap(QPixmap::fromImage(tray_state_image(fitted(logo, side), look)));
    // A large picture stays whole for a tray that draws at a high scale.
    const int own_side = std::max(logo.width(), logo.height());
    if (own_side > TRAY_SIDES[std::size(TRAY_SIDES) - 1])
        icon.addPixmap(QPixmap::fromImage(tray_state_image(fitted(logo, own_side), look)));
    return icon;
}

QString tray_tool_tip(const gui::ProtectionState& state)
{
    return TRAY_NAME + u'\n' + state.text;
}

QSystemTrayIcon* make_tray_icon()
{
    auto* window = app_gui.load();
    const gui::ProtectionState state = window ? window->protection_state() : gui::ProtectionState{};
    // Read once: every state is drawn over the same picture.
    const QImage logo = create_tray_image();
    auto* icon = new QSystemTrayIcon(tray_state_icon(logo, state.look), QCoreApplication::instance());
    icon->setObjectName(TRAY_NAME);
    icon->setToolTip(window ? tray_tool_tip(state) : TRAY_NAME);

    auto* menu = new QMenu;
    QObject::connect(icon, &QObject::destroyed, menu, &QObject::deleteLater);
    QAction* show = menu->addAction(QStringLiteral("Pokaż panel"));
    QObject::connect(show, &QAction::triggered, icon, &on_tray_show);
    QAction* stop = menu->addAction(QStringLiteral("Zatrzymaj ochronę"));
    stop->setObjectName(STOP_ITEM);
    QObject::connect(stop, &QAction::triggered, icon, &on_tray_stop);
    QObject::connect(menu->addAction(QStringLiteral("Zablokuj teraz")), &QAction::triggered, icon,
                     &on_tray_lock_now);
    for (const auto& [text, length] : {std::pair{QStringLiteral("Wstrzymaj na 15 minut"), PAUSE_SHORT},
                                       std::pair{QStringLiteral("Wstrzymaj na godzinę"), PAUSE_LONG}}) {
        QAction* pause = menu->addAction(text);
        pause->setObjectName(PAUSE_ITEM);
        QObject::connect(pause, &QAction::triggered, icon, [pause_length = length] { on_tray_pause(pause_length); });
    }
    QAction* resume = menu->addAction(QStringLiteral("Wznów ochronę"));
    resume->setObjectName(RESUME_ITEM);
    QObject::connect(resume, &QAction::triggered, icon, &on_tray_resume);
    QObject::connect(menu->addAction(QStringLiteral("Wykres sygnału")), &QAction::triggered, icon, &on_tray_chart);
    QAction* show_log = menu->addAction(QStringLiteral("Pokaż dziennik"));
    show_log->setObjectName(LOG_ITEM);
    QObject::connect(show_log, &QAction::triggered, icon, &on_tray_show_log);
    QObject::connect(menu->addAction(QStringLiteral("O programie")), &QAction::triggered, icon, &on_tray_about);
    QObject::connect(menu->addAction(QStringLiteral("Wyjdź")), &QAction::triggered, icon, &request_exit);
    enable_items(*menu);
    // The log file can fail at any time, which changes no state of the window.
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { enable_items(*menu); });
    if (window) {
        window->on_state_changed = [shown = QPointer<QSystemTrayIcon>(icon), logo](const gui::ProtectionState& now) {
            if (shown)
                show_state(*shown, logo, now);
        };
    }
    // The default item is bold whatever the style, and a click on the icon does it.
    menu->setDefaultAction(show);
    QFont bold = show->font();
    bold.setBold(true);
    show->setFont(bold);
    QObject::connect(icon, &QSystemTrayIcon::activated, icon, [](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            on_tray_show();
    });
    icon->setContextMenu(menu);
    return icon;
}

QSystemTrayIcon* tray_icon()
{
    return tray.hosted();
}

void setup_tray(TrayPresence on_presence)
{
    tray.setup(std::move(on_presence));
}

void on_tray_host_changed(bool available)
{
    tray.host_changed(available);
}

void retire_tray_icon()
{
    tray.retire();
}

void hide_window_to_tray()
{
    if (auto* window = app_gui.load())
        window->hide();
}

void on_tray_show()
{
    gui_queue.put({gui_message::deiconify, {}});
}

void on_tray_stop()
{
    auto* window = app_gui.load();
    // A pause ends as protection does.
    if (window && (window->is_active || window->is_paused())) {
        gui_queue.put({gui_message::toggle_protection, {}});
        return;
    }
    on_stop_protection();
}

void on_tray_lock_now()
{
    run_coroutine([] { on_lock_triggered(QStringLiteral("na żądanie z zasobnika")); });
}

void on_tray_pause(std::chrono::milliseconds length)
{
    gui_queue.put({gui_message::pause_protection, length});
}

void on_tray_resume()
{
    gui_queue.put({gui_message::resume_protection, {}});
}

void on_tray_chart()
{
    gui_queue.put({gui_message::show_signal_chart, {}});
}

void on_tray_show_log()
{
    const QString file = log_file_path();
    if (file.isEmpty())
        return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
        log_line(QStringLiteral("[Core] Nie udało się otworzyć dziennika: ") + QDir::toNativeSeparators(file));
}

void on_tray_about()
{
    gui_queue.put({gui_message::show_about, {}});
}

} // namespace korvane
