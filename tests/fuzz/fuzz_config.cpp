// libFuzzer target: the input bytes are the settings file. Each one is read
// with load_config, which must give only values in range (read_and_check),
// and shown on the main window, which must show just those
// (show_and_check); anything else aborts, so libFuzzer keeps the input.

#include "config_check.h"

#include "gui/proximity_gui.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using korvane::gui::ProximityGUI;

namespace {

QApplication* application = nullptr;
QTemporaryDir* work_dir = nullptr;
// One window for every input, as building one costs far more than an input;
// so each input also shows that a file without a name leaves the last one alone.
ProximityGUI* window = nullptr;

// libFuzzer ends with exit(); taking Qt down first lets the leak check at
// exit see only what we lost.
void tear_down()
{
    delete window;
    delete work_dir;
    delete application;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps a reference to argc and may take its own options out of argv;
    // libFuzzer's own stay untouched.
    static int qt_argc = 1;
    static char qt_name[] = "fuzz_config";
    static char* qt_argv[] = {qt_name, nullptr};
    application = new QApplication(qt_argc, qt_argv);
    work_dir = new QTemporaryDir;
    window = new ProximityGUI([](const korvane::Settings&) {}, [] {}, [] {});
    std::atexit(tear_down);
    return work_dir->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = work_dir->filePath(QStringLiteral("config.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
    file.close();
    auto [read, faults] = korvane::testing::read_and_check(path);
    faults << korvane::testing::show_and_check(*window, read.settings);
    if (!faults.isEmpty()) {
        std::fprintf(stderr, "settings fault:\n  %s\n", qPrintable(faults.join(QStringLiteral("\n  "))));
        std::abort();
    }
    return 0;
}
