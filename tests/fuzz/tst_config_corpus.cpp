// Every file of the generated settings corpus, read and shown on the main
// window: no crash, no hang, every value within its range, the window showing
// what the reader gave.

#include "config_check.h"

#include "gui/proximity_gui.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using korvane::gui::ProximityGUI;
using namespace std::chrono_literals;

namespace {

constexpr int MINIMUM_FILES = 10000;
// Far above what any file takes; a file that gets near it is a hang.
constexpr auto FILE_BOUND = 10s;
// The program applies settings once per window. A second long target on the
// same combo box costs Qt's completer time quadratic in the length, so each
// file this large gets a window of its own; building one for every file
// would take minutes.
constexpr qint64 OWN_WINDOW_BYTES = 64 * 1024;

struct Timing {
    qint64 nanoseconds;
    QString file;
};

std::unique_ptr<ProximityGUI> new_window()
{
    return std::make_unique<ProximityGUI>([](const korvane::Settings&) {}, [] {}, [] {});
}

// Ends the run naming the file when one file takes longer than the bound:
// a hang cannot be interrupted in place, and CTest's timeout would not say
// which file it was.
class HangGuard {
public:
    explicit HangGuard(std::chrono::milliseconds bound) : _bound(bound), _thread([this] { _watch(); }) {}

    ~HangGuard()
    {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_one();
        _thread.join();
    }

    void begin(const QString& file)
    {
        std::lock_guard lock(_mutex);
        _file = file.toStdString();
        _deadline = std::chrono::steady_clock::now() + _bound;
        _changed.notify_one();
    }

    void end()
    {
        std::lock_guard lock(_mutex);
        _file.clear();
        _changed.notify_one();
    }

private:
    void _watch()
    {
        std::unique_lock lock(_mutex);
        while (!_stopping) {
            if (_file.empty()) {
                _changed.wait(lock);
                continue;
            }
            if (_changed.wait_until(lock, _deadline) == std::cv_status::timeout && !_file.empty()
                && std::chrono::steady_clock::now() >= _deadline) {
                std::fprintf(stderr, "FAIL: %s: no result after %lld ms\n", _file.c_str(),
                             static_cast<long long>(_bound.count()));
                std::abort();
            }
        }
    }

    const std::chrono::milliseconds _bound;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _file;
    std::chrono::steady_clock::time_point _deadline;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace

class ConfigCorpusTest : public QObject {
    Q_OBJECT

private slots:
    void every_file_reads_in_range_and_shows_as_read()
    {
        const QDir corpus(QStringLiteral(KORVANE_CONFIG_CORPUS_DIR));
        const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
        QVERIFY2(files.size() >= MINIMUM_FILES,
                 qPrintable(QStringLiteral("%1 files in %2").arg(files.size()).arg(corpus.path())));

        QStringList failures;
        std::vector<Timing> timings;
        timings.reserve(files.size());
        // Small files share one window, so each also shows that a file
        // without a name leaves the previous file's name alone.
        const auto shared_window = new_window();
        HangGuard guard(FILE_BOUND);
        for (const QString& name : files) {
            const QString path = corpus.filePath(name);
            const bool large = QFileInfo(path).size() > OWN_WINDOW_BYTES;
            const auto own_window = large ? new_window() : nullptr;
            guard.begin(name);
            QElapsedTimer timer;
            timer.start();
            auto [read, faults] = korvane::testing::read_and_check(path);
            faults << korvane::testing::show_and_check(large ? *own_window : *shared_window, read.settings);
            timings.push_back({timer.nsecsElapsed(), name});
            guard.end();
            for (const QString& fault : faults) {
                failures << name + QStringLiteral(": ") + fault;
            }
        }

        std::sort(timings.begin(), timings.end(),
                  [](const Timing& a, const Timing& b) { return a.nanoseconds > b.nanoseconds; });
        qint64 total = 0;
        for (const Timing& timing : timings) {
            total += timing.nanoseconds;
        }
        qInfo("%lld files, %.1f ms in all, median %.3f ms, slowest:", qlonglong(timings.size()), total / 1e6,
              timings[timings.size() / 2].nanoseconds / 1e6);
        for (std::size_t i = 0; i < std::min<std::size_t>(5, timings.size()); ++i) {
            qInfo("  %9.1f ms  %s", timings[i].nanoseconds / 1e6, qPrintable(timings[i].file));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 faults:\n").arg(failures.size())
                                                + failures.mid(0, 40).join(u'\n')));
    }
};

QTEST_MAIN(ConfigCorpusTest)
#include "tst_config_corpus.moc"
