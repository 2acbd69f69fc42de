// The floors the program is measured against: the plainest Qt programs that
// do the same visible work. Each follows one device by name with one
// continuous low-energy discovery agent and the program's moving average;
// built as
//   bench_floor                   (no window, QCoreApplication),
//   bench_floor_widgets           the same as a QApplication (the widget libraries loaded, no window),
//   bench_floor_label             a 430 x 620 window whose one QLabel is set per report to a
//                                 text like the status line, in Qt's default look,
//   bench_floor_styled            the same with the program's fonts and a dark style sheet.
// A window floor starts its agent once its window has been painted, as the
// program scans only after its first frame.
//
//   bench_floor [TARGET_NAME]     (default "Tag")
//
// Each line read on standard input is answered with the counts, so the
// benchmark can check that the reports arrived without the floor waking for it.

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QSocketNotifier>

#if defined(FLOOR_LABEL) || defined(FLOOR_WIDGETS)
#include <QApplication>
using FloorApplication = QApplication;
#else
#include <QCoreApplication>
using FloorApplication = QCoreApplication;
#endif

#ifdef FLOOR_LABEL
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#endif

#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>

namespace {

constexpr double ema_alpha = 0.3;

#ifdef FLOOR_LABEL
// Runs `then` from the event loop once the window has been painted.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::function<void()> then)
        : _then(std::move(then))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && _then) {
            QMetaObject::invokeMethod(this, std::exchange(_then, {}), Qt::QueuedConnection);
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    std::function<void()> _then;
};

#ifdef FLOOR_STYLED
QString first_installed(std::initializer_list<const char*> families)
{
    for (const char* family : families) {
        if (QFontDatabase::hasFamily(QString::fromUtf8(family)))
            return QString::fromUtf8(family);
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}
#endif
#endif

} // namespace

int main(int argc, char** argv)
{
    FloorApplication application(argc, argv);
    const QString target = argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("Tag");

#ifdef FLOOR_LABEL
    QWidget window;
    window.setObjectName(QStringLiteral("window"));
    window.setWindowTitle(QStringLiteral("Floor"));
    window.setFixedSize(430, 620);
    auto* column = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("●  Oczekuje na start"));
#ifdef FLOOR_STYLED
    // The program's look: its fonts, a dark window, the status line in a card.
    QFont font;
    font.setFamilies({first_installed({"Segoe UI", "Noto Sans", "DejaVu Sans"}),
                      first_installed({"Segoe UI Emoji", "Noto Color Emoji"})});
    font.setPointSize(14);
    font.setBold(true);
    label->setFont(font);
    window.setStyleSheet(QStringLiteral("QWidget#window { background: #0f172a; }"
                                        "QFrame#card { background: #1e293b; border: 1px solid #334155;"
                                        " border-radius: 12px; }"
                                        "QLabel { color: #22c55e; background: #1e293b; border: none;"
                                        " padding: 12px; }"));
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(1, 1, 1, 1);
    inside->addWidget(label);
    column->addWidget(card);
#else
    column->addWidget(label);
#endif
    column->addStretch();
    window.show();
#endif

    qint64 discovered = 0;
    qint64 updated = 0;
    qint64 target_reports = 0;
    std::optional<double> smoothed;
    const auto heard = [&](const QBluetoothDeviceInfo& info) {
        if (info.name() != target)
            return;
        ++target_reports;
        const int current = info.rssi();
        smoothed = smoothed ? ema_alpha * current + (1.0 - ema_alpha) * *smoothed : double(current);
#ifdef FLOOR_LABEL
        label->setText(QStringLiteral("🟢  EMA: %1 dBm  │  Live: %2 dBm").arg(*smoothed, 0, 'f', 1).arg(current));
#endif
    };
    QBluetoothDeviceDiscoveryAgent agent;
    agent.setLowEnergyDiscoveryTimeout(0);
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, [&](const QBluetoothDeviceInfo& info) {
        ++discovered;
        heard(info);
    });
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated,
                     [&](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields fields) {
                         ++updated;
                         if (fields.testFlag(QBluetoothDeviceInfo::Field::RSSI))
                             heard(info);
                     });
    const auto start_agent = [&] { agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod); };
#ifdef FLOOR_LABEL
    // Starting BlueZ discovery blocks on D-Bus: after the first frame.
    FirstPaint first_paint(start_agent);
    window.installEventFilter(&first_paint);
#else
    start_agent();
#endif

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[256];
        if (::read(STDIN_FILENO, line, sizeof line) <= 0) {
            QCoreApplication::quit();
            return;
        }
        std::printf("discovered %lld updated %lld target %lld active %d\n", static_cast<long long>(discovered),
                    static_cast<long long>(updated), static_cast<long long>(target_reports),
                    agent.isActive() ? 1 : 0);
        std::fflush(stdout);
    });
    return application.exec();
}
