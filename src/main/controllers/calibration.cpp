#include "main/controllers/calibration.h"

#include "ble_scanner/ble_scan.h"
#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "common/number_format.h"
#include "common/settings.h"
#include "gui/proximity_gui.h"
#include "main/controllers/protection.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace korvane {

namespace {

const QString NO_SAMPLES_TEXT = QStringLiteral("Zbyt słaby sygnał/Brak urządzenia");
const QString SCANNER_ERROR_TEXT = QStringLiteral("Błąd z Qt Bluetooth!");
const QString LEFT_TEXT = QStringLiteral("Kalibracja przerwana");

double average_of(const QList<int>& samples)
{
    double sum = 0.0;
    for (int sample : samples)
        sum += sample;
    return sum / samples.size();
}

// One calibration walk, on the loop thread. It owns its scan handle and is kept
// alive by the callbacks waiting on it.
class CalibrationRun : public std::enable_shared_from_this<CalibrationRun> {
public:
    CalibrationRun(QString target, std::optional<BleRadio> radio, std::chrono::milliseconds duration)
        : _target(std::move(target))
        , _radio(std::move(radio))
        , _duration(duration)
    {
    }

    void begin()
    {
        current_run = weak_from_this();
        _paused = scanner.load();
        if (_paused && _paused->is_running) {
            auto self = shared_from_this();
            _paused->stop([self](const std::optional<QString>& error) {
                self->later([self, error] {
                    if (error) {
                        self->fail(*error);
                        return;
                    }
                    if (self->_left) {
                        self->finish({false, std::nullopt, LEFT_TEXT});
                        return;
                    }
                    self->measure();
                });
            });
            return;
        }
        _paused.reset();
        measure();
    }

    // The user left the window: a scan under way stops now, one still
    // starting stops once it has started, and the answer is the failure.
    void leave()
    {
        if (_left)
            return;
        _left = true;
        log_line(QStringLiteral("[Core] Kalibracja przerwana przez użytkownika."));
        if (_walking)
            stop_scan();
    }

    // The run the window's abort reaches; loop thread only.
    static inline std::weak_ptr<CalibrationRun> current_run;

private:
    // Runs `step` on the loop's next turn, outside the Bluetooth callback that
    // asked for it, so the handle that called back may be destroyed.
    void later(std::function<void()> step)
    {
        QTimer::singleShot(0, async_loop()->context(), std::move(step));
    }

    void measure()
    {
        log_line(QStringLiteral("[Core] Rozpoczynamy kalibracje dla: ") + _target);
        // Only reports heard while discovery runs reach the handler, so a value
        // the service kept from before the walk is no sample.
        _scan = std::make_unique<BleScan>(
            [this](const BleReport& report) {
                if (_radio ? report.radio == *_radio : report.name == _target)
                    _samples << report.rssi;
            },
            [this](const BleFailure& failure) { _problem = failure; }, [this] { _ran = true; });
        auto self = shared_from_this();
        _scan->start([self](const std::optional<BleFailure>& failure) {
            self->later([self, failure] {
                if (failure) {
                    self->fail(ble_failure_log_text(*failure));
                    return;
                }
                self->_ran = self->_ran || (self->_scan && self->_scan->is_discovering());
                if (self->_left) {
                    self->stop_scan();
                    return;
                }
                self->_walking = true;
                // The walk lasts its full length: a coarse timer may end it 5 % early.
                QTimer::singleShot(self->_duration, Qt::PreciseTimer, async_loop()->context(), [self] {
                    if (self->_walking)
                        self->stop_scan();
                });
            });
        });
    }

    void stop_scan()
    {
        _walking = false;
        auto self = shared_from_this();
        _scan->stop([self](const std::optional<QString>& error) {
            self->later([self, error] {
                self->_scan.reset();
                if (error) {
                    self->fail(*error);
                    return;
                }
                // Refused for the whole walk: nothing could be measured.
                if (!self->_ran && !self->_left) {
                    self->fail(ble_failure_log_text(
                        self->_problem.value_or(BleFailure{BleCause::refused, QString()})));
                    return;
                }
                self->report();
            });
        });
    }

    void report()
    {
        if (_left) {
            finish({false, std::nullopt, LEFT_TEXT});
            return;
        }
        if (const auto threshold = calibrated_threshold(_samples)) {
            log_line(QStringLiteral("[Core] Kalibracja gotowa. Próbki: %1, Średnia: %2, Nowy próg: %3")
                         .arg(_samples.size())
                         .arg(format_one_decimal(average_of(_samples)))
                         .arg(*threshold));
            finish({true, threshold, QString()});
        } else {
            finish({false, std::nullopt, NO_SAMPLES_TEXT});
        }
    }

    void fail(const QString& error)
    {
        log_line(QStringLiteral("Błąd kalibracji: ") + error);
        _scan.reset();
        finish({false, std::nullopt, SCANNER_ERROR_TEXT});
    }

    // Exactly one result per run; protection that the walk paused goes on with
    // the settings it had.
    void finish(CalibrationResult result)
    {
        // Answered: the window's abort reaches this run no more.
        if (current_run.lock().get() == this)
            current_run.reset();
        gui_queue.put({gui_message::calibration_done, std::move(result)});
        if (_paused)
            resume_protection(_paused);
        _paused.reset();
    }

    const QString _target;
    // Set, only this radio is measured: a twin of the name is not the device,
    // and a paired device may advertise no name at all.
    const std::optional<BleRadio> _radio;
    const std::chrono::milliseconds _duration;
    std::shared_ptr<ProximityScanner> _paused;
    std::unique_ptr<BleScan> _scan;
    QList<int> _samples;
    // Between the scan's start and the call to stop it.
    bool _walking = false;
    // Left by the user: the answer is the failure, whatever was measured.
    bool _left = false;
    // Whether discovery ran during the walk, and what kept it from running.
    bool _ran = false;
    std::optional<BleFailure> _problem;
};

} // namespace

std::optional<int> calibrated_threshold(const QList<int>& samples)
{
    if (samples.isEmpty())
        return std::nullopt;
    const int truncated = static_cast<int>(std::trunc(average_of(samples)));
    return std::clamp(truncated - 10, Settings::THRESHOLD_MIN, Settings::THRESHOLD_MAX);
}

void request_calibration(const QString& target_name, std::chrono::milliseconds duration,
                         const QString& followed_address)
{
    const bool submitted = [&] {
        auto loop = async_loop();
        return loop && loop->submit([target_name, radio = radio_from_text(followed_address), duration] {
            std::make_shared<CalibrationRun>(target_name, radio, duration)->begin();
        });
    }();
    // Without a loop nothing can measure; the window still gets its answer.
    if (!submitted)
        gui_queue.put({gui_message::calibration_done, CalibrationResult{false, std::nullopt, SCANNER_ERROR_TEXT}});
}

void on_abort_calibration()
{
    if (auto loop = async_loop()) {
        loop->submit([] {
            if (auto run = CalibrationRun::current_run.lock())
                run->leave();
        });
    }
}

void on_start_calibration(const QString& target_name)
{
    const gui::ProximityGUI* window = app_gui.load();
    request_calibration(target_name, CALIBRATION_DURATION, window ? window->followed_address() : QString());
}

} // namespace korvane
