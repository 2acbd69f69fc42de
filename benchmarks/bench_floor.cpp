// The floor the program is measured against: the least a Qt program needs to
// hear the same advertisements. One continuous low-energy discovery agent that
// counts deviceDiscovered and deviceUpdated and does nothing else; built with
// FLOOR_WINDOW it also shows an empty window of the main window's size, filled
// with the theme's background so that a pixel tells when it has been drawn,
// and starts its agent once that window has been painted.
//
// Each line read on standard input is answered with the counts, so the
// benchmark can check that the reports arrived without the floor waking for it.

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QSocketNotifier>
#include <QTextStream>

#ifdef FLOOR_WINDOW
#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>
using FloorApplication = QApplication;
#else
#include <QCoreApplication>
using FloorApplication = QCoreApplication;
#endif

#include <cstdio>
#include <functional>
#include <unistd.h>

#ifdef FLOOR_WINDOW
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
#endif

int main(int argc, char** argv)
{
    FloorApplication application(argc, argv);

#ifdef FLOOR_WINDOW
    QWidget window;
    window.setWindowTitle(QStringLiteral("Floor"));
    window.setFixedSize(430, 620);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(QStringLiteral("#0f172a")));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.show();
#endif

    qint64 discovered = 0;
    qint64 updated = 0;
    QBluetoothDeviceDiscoveryAgent agent;
    agent.setLowEnergyDiscoveryTimeout(0);
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered,
                     [&](const QBluetoothDeviceInfo&) { ++discovered; });
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated,
                     [&](const QBluetoothDeviceInfo&, QBluetoothDeviceInfo::Fields) { ++updated; });
    const auto start_agent = [&] { agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod); };
#ifdef FLOOR_WINDOW
    // Starting BlueZ discovery blocks on D-Bus: after the first frame, as the
    // program itself scans only once the user asks.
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
        std::printf("discovered %lld updated %lld active %d\n", static_cast<long long>(discovered),
                    static_cast<long long>(updated), agent.isActive() ? 1 : 0);
        std::fflush(stdout);
    });
    return application.exec();
}
