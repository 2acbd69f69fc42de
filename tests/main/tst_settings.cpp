/*
 * Checks how settings are written to a JSON file and read back: the exact bytes, the ranges and
 * types accepted, the files refused, and the writes that fail. Before each row init makes a new
 * temporary folder and a log sink that fills _log, so a test can compare what was logged along
 * with what was returned. Calls that might block run on a second thread with a time limit. Tests
 * that change the file size limit, the settings folder or the working directory put them back
 * after the call under test, since these belong to the whole process.
 */
#include "common/log.h"
#include "main/desktop/config_file.h"

#include <QtTest>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace korvane;

// Lets the "expected" column of the reading test carry a Settings through QVariant.
Q_DECLARE_METATYPE(korvane::Settings)

namespace korvane {
// What QCOMPARE prints of two settings that differ.
char* toString(const Settings& settings)
{
    // QCOMPARE finds this overload by the namespace of its argument, so it has to stay in korvane.
    // QCOMPARE also deletes the returned array after printing it. A record of "A", -70, 1.0, no
    // address and 15 prints as {A, -70, 1, , 15}.
    return QTest::toString(QStringLiteral("{%1, %2, %3, %4, %5}")
                               .arg(settings.target)
                               .arg(settings.threshold)
                               .arg(settings.timeout)
                               .arg(settings.address)
                               .arg(settings.idle_seconds ? QString::number(*settings.idle_seconds)
                                                          : QStringLiteral("no idle wait")));
}
} // namespace korvane

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void written_bytes_data();
    void written_bytes();
    void optional_keys_written_data();
    void optional_keys_written();
    void read_back_equals_written();
    void reading_data();
    void reading();
    void interrupted_write_keeps_the_old_file();
    void unwritable_path_reports_an_error();
    void refused_files_read_as_unreadable_data();
    void refused_files_read_as_unreadable();
    void a_file_of_the_largest_size_is_read();
    void a_folder_that_refuses_the_temporary_file_data();
    void a_folder_that_refuses_the_temporary_file();
    void settings_folder_holds_the_file();
    void no_settings_folder_is_the_working_directory();

private:
    QString path() const { return _dir->filePath(QStringLiteral("config.json")); }
    // A failed QVERIFY returns from this helper alone: the test is marked as failed, but its
    // caller goes on. The file is flushed and closed on return, so the caller can load it at once.
    void write_file(const QByteArray& bytes)
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::unique_ptr<QTemporaryDir> _dir;
    QStringList _log;
};

void TestSettings::init()
{
    // Replacing the pointer destroys the former folder and its contents, so no config.json passes
    // from one row to the next.
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    _log.clear();
    set_log_sink([this](const QString& line) { _log << line; });
}

void TestSettings::cleanup()
{
    // The sink holds a pointer to this object and is taken away so that no later log line goes
    // through it.
    set_log_sink({});
}

// The expected bytes are spelled out whole, because key order, spacing, escapes and the decimal in
// 3.0 are all part of the check.
void TestSettings::written_bytes_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << "MyPhone" << -72 << 3.0
                           << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0})");
    QTest::newRow("polish letters") << QStringLiteral("Łódź żółw") << -40 << 1.0
                                    << QByteArray(R"({"target": "\u0141\u00f3d\u017a \u017c\u00f3\u0142w", "threshold": -40, "timeout": 1.0})");
    // A character above U+FFFF is written as its two UTF-16 halves. U+1F6B6 less 0x10000 is
    // 0xF6B6; its upper ten bits, 0x3D, give d83d and its lower ten, 0x2B6, give deb6.
    QTest::newRow("beyond the basic plane") << QStringLiteral("Tag 🚶") << -90 << 10.0
                                            << QByteArray(R"({"target": "Tag \ud83d\udeb6", "threshold": -90, "timeout": 10.0})");
    // The quote and the backslash are escaped, the slash is not, although JSON would allow that
    // too.
    QTest::newRow("quotes and backslash") << QStringLiteral("a\"b\\c/d") << -70 << 7.5
                                          << QByteArray(R"({"target": "a\"b\\c/d", "threshold": -70, "timeout": 7.5})");
    QTest::newRow("control characters") << QStringLiteral("x\n\r\t\b\f") + QChar(0x01) + QChar(0x7f) << -70 << 2.0
                                        << QByteArray(R"({"target": "x\n\r\t\b\f\u0001\u007f", "threshold": -70, "timeout": 2.0})");
    QTest::newRow("empty target") << QString() << -55 << 1.0
                                  << QByteArray(R"({"target": "", "threshold": -55, "timeout": 1.0})");
}

void TestSettings::optional_keys_written_data()
{
    QTest::addColumn<QString>("address");
    // 0: the idle option is off.
    QTest::addColumn<int>("idle_seconds");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("neither: the three keys alone")
        << QString() << 0 << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0})");
    QTest::newRow("an address after them")
        << QStringLiteral("AA:BB:CC:DD:EE:0F") << 0
        << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0, "address": "AA:BB:CC:DD:EE:0F"})");
    QTest::newRow("an identifier where there is no address")
        << QStringLiteral("8a1c0e9b-2f4d-4c7e-9b1a-0123456789ab") << 0
        << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0, "address": "8a1c0e9b-2f4d-4c7e-9b1a-0123456789ab"})");
    QTest::newRow("the idle wait after them")
        << QString() << 15 << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0, "idle_seconds": 15})");
    QTest::newRow("both, the address first")
        << QStringLiteral("AA:BB:CC:DD:EE:0F") << 15
        << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0, "address": "AA:BB:CC:DD:EE:0F", "idle_seconds": 15})");
}

void TestSettings::optional_keys_written()
{
    QFETCH(QString, address);
    QFETCH(int, idle_seconds);
    QFETCH(QByteArray, expected);

    // The column is a plain int, so 0 stands for an empty option here; 15 is passed on as 15.
    const auto idle = idle_seconds ? std::optional<int>(idle_seconds) : std::nullopt;
    QCOMPARE(save_config({QStringLiteral("MyPhone"), -72, 3.0, address, idle}, path()), std::nullopt);
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
    // Beyond the bytes, the reader must give back the same record, including an address or an idle
    // wait that was left out.
    QCOMPARE(load_config(path()).settings, (Settings{QStringLiteral("MyPhone"), -72, 3.0, address, idle}));
}

void TestSettings::written_bytes()
{
    QFETCH(QString, target);
    QFETCH(int, threshold);
    QFETCH(double, timeout);
    QFETCH(QByteArray, expected);

    // The address and the idle wait are left at their defaults, and the expected text holds
    // neither key.
    QCOMPARE(save_config({target, threshold, timeout}, path()), std::nullopt);
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
}

void TestSettings::read_back_equals_written()
{
    // The second name puts a quote, a backslash, a newline, the invisible right-to-left mark
    // U+200F and a surrogate pair through the escapes and back.
    const QString names[] = {QStringLiteral("Łukasz’s Band"), QStringLiteral("a\"\\\n\u200f🚶"),
                             QStringLiteral("MyPhone")};
    for (const QString& name : names) {
        // From the second name on, the save also has to replace a file that is already there.
        QCOMPARE(save_config({name, -63, 4.0}, path()), std::nullopt);
        const SettingsRead read = load_config(path());
        QCOMPARE(read.settings, (Settings{name, -63, 4.0}));
        QCOMPARE(read.ignored, QStringList());
    }
    QVERIFY(_log.isEmpty());
}

// Every case the bad-file corpus taught: whatever the file holds, each key is
// taken within its range or reported ignored, and only an unreadable file or
// a bad address is logged.
void TestSettings::reading_data()
{
    QTest::addColumn<QByteArray>("content"); // "<missing>" for no file
    // Fields a row leaves out have their defaults. A missing or ignored key must leave them too,
    // which shows in the rows below as threshold -70 and timeout 1.0.
    QTest::addColumn<Settings>("expected");
    QTest::addColumn<QStringList>("ignored");
    QTest::addColumn<bool>("logs_error");

    const QString a = QStringLiteral("A");
    const QString radio = QStringLiteral("AA:BB:CC:DD:EE:0F");
    const QStringList none;
    const QStringList three_keys{QStringLiteral("target"), QStringLiteral("threshold"), QStringLiteral("timeout")};
    const QStringList address_key{QStringLiteral("address")};
    QTest::newRow("no file") << QByteArray("<missing>") << Settings() << none << false;
    QTest::newRow("all keys") << QByteArray(R"({"target": "Mi Band 7", "threshold": -62, "timeout": 4.0})")
                              << Settings{QStringLiteral("Mi Band 7"), -62, 4.0} << none << false;
    QTest::newRow("no keys") << QByteArray("{}") << Settings() << none << false;
    QTest::newRow("only threshold") << QByteArray(R"({"threshold": -55})") << Settings{{}, -55} << none << false;
    QTest::newRow("empty target") << QByteArray(R"({"target": ""})") << Settings() << none << false;

    // Ranges: a threshold truncated toward zero and clamped, a timeout clamped
    // (the window snaps it to its slider).
    QTest::newRow("threshold below the range") << QByteArray(R"({"threshold": -100})") << Settings{{}, -90} << none
                                               << false;
    QTest::newRow("threshold above the range") << QByteArray(R"({"threshold": -20})") << Settings{{}, -40} << none
                                               << false;
    // -55.9 gives -55; rounding down or to the nearest whole number would give -56.
    QTest::newRow("threshold truncated") << QByteArray(R"({"threshold": -55.9})") << Settings{{}, -55} << none
                                         << false;
    QTest::newRow("a fraction of a second") << QByteArray(R"({"timeout": 7.6})") << Settings{{}, -70, 7.6} << none
                                            << false;
    QTest::newRow("timeout above the range") << QByteArray(R"({"timeout": 15})") << Settings{{}, -70, 10.0} << none
                                             << false;
    QTest::newRow("timeout below the range") << QByteArray(R"({"timeout": 0.2})") << Settings{{}, -70, 1.0} << none
                                             << false;
    // 1e300 fits no int, and converting it unclamped would be undefined behaviour. It has to be
    // clamped first, which gives -40 and 10.0.
    QTest::newRow("huge numbers") << QByteArray(R"({"threshold": 1e300, "timeout": 1e300})")
                                  << Settings{{}, -40, 10.0} << none << false;
    QTest::newRow("huge negative numbers") << QByteArray(R"({"threshold": -1e300, "timeout": -1e300})")
                                           << Settings{{}, -90, 1.0} << none << false;
    // Here the parser refuses the whole document, so the case is logged, while 1e300 above is a
    // valid number and is merely clamped.
    QTest::newRow("a number beyond a double is not JSON") << QByteArray(R"({"threshold": 1e400})") << Settings()
                                                          << none << true;
    QTest::newRow("NaN is not JSON") << QByteArray(R"({"timeout": NaN})") << Settings() << none << true;

    // Types: a value of the wrong type costs its key alone.
    QTest::newRow("texts where numbers belong") << QByteArray(R"({"target": 5, "threshold": "-60", "timeout": "3"})")
                                                << Settings() << three_keys << false;
    // An unknown key is reported in the same list as the known keys of a wrong type.
    QTest::newRow("null, bool, list, object")
        << QByteArray(R"({"target": ["A"], "threshold": null, "timeout": true, "extra": {"a": 1}})") << Settings()
        << QStringList{QStringLiteral("extra")} + three_keys << false;
    QTest::newRow("booleans") << QByteArray(R"({"target": true, "threshold": false, "timeout": {}})") << Settings()
                              << three_keys << false;
    QTest::newRow("a wrong type beside good values") << QByteArray(R"({"target": "A", "threshold": "x", "timeout": 3})")
                                                     << Settings{a, -70, 3.0} << QStringList{QStringLiteral("threshold")}
                                                     << false;
    QTest::newRow("extra keys") << QByteArray(R"({"target": "A", "extra": [1], "colour": "red"})") << Settings{a}
                                << QStringList{QStringLiteral("colour"), QStringLiteral("extra")} << false;

    // The file itself.
    QTest::newRow("valid JSON but not an object") << QByteArray("[1, 2, 3]") << Settings() << none << false;
    // A valid document that is no object counts as one without keys and is not logged, unlike the
    // malformed ones that follow.
    QTest::newRow("a bare number") << QByteArray("-70") << Settings() << none << false;
    QTest::newRow("two values") << QByteArray(R"({"threshold": -50} {"threshold": -60})") << Settings() << none
                                << true;
    QTest::newRow("an unclosed array") << QByteArray(R"([{"threshold": -50})") << Settings() << none << true;
    QTest::newRow("not JSON") << QByteArray("{target: MyPhone") << Settings() << none << true;
    // Unlike a missing file, which gives the defaults silently, an empty one is a parse error and
    // is logged.
    QTest::newRow("empty file") << QByteArray("") << Settings() << none << true;
    // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"target\": \"\xc3\x28\"}") << Settings() << none << true;
    // Qt reads a key after a byte order mark as the same key a second time.
    QTest::newRow("keys written again after a byte order mark")
        << QByteArray("{\"threshold\": -50, \"\xef\xbb\xbfthreshold\": -60, \"colour\": 1, \"\xef\xbb\xbf"
                      "colour\": 2}")
        << Settings{{}, -50} << QStringList{QStringLiteral("colour")} << false;
    // With no plain key beside it, the marked one is taken: -60. In the row above the plain one
    // holds with -50. The literal there is split before "colour" because its c would be read as
    // one more hex digit of the escape.
    QTest::newRow("a key written only after a byte order mark")
        << QByteArray("{\"\xef\xbb\xbfthreshold\": -60}") << Settings{{}, -60} << none << false;
    // The reader takes raw UTF-8 although the writer escapes it: the bytes c5 81 are U+0141, the
    // Ł.
    QTest::newRow("UTF-8 written by hand") << QByteArray("{\"target\": \"\xc5\x81uk\"}")
                                           << Settings{QStringLiteral("Łuk")} << none << false;

    // The idle option has one wait: any positive number chooses it.
    QTest::newRow("the idle key") << QByteArray(R"({"target": "A", "idle_seconds": 15})")
                                  << Settings{a, -70, 1.0, {}, 15} << none << false;
    QTest::newRow("another idle length") << QByteArray(R"({"idle_seconds": 40.5})")
                                         << Settings{{}, -70, 1.0, {}, 15} << none << false;
    QTest::newRow("no idle key") << QByteArray(R"({"target": "A"})") << Settings{a} << none << false;
    // Zero leaves the option off without a report, while the text in the next row is reported as
    // ignored.
    QTest::newRow("idle zero") << QByteArray(R"({"idle_seconds": 0})") << Settings() << none << false;
    QTest::newRow("idle as a text") << QByteArray(R"({"idle_seconds": "15"})") << Settings()
                                    << QStringList{QStringLiteral("idle_seconds")} << false;

    // A followed address: a bad one costs that key alone, the name is followed then.
    QTest::newRow("an address") << QByteArray(R"({"target": "A", "address": "AA:BB:CC:DD:EE:0F"})")
                                << Settings{a, -70, 1.0, radio} << none << false;
    // The address comes back in capitals, so both spellings lead to the same stored text.
    QTest::newRow("an address in small letters, as BlueZ prints none")
        << QByteArray(R"({"address": "aa:bb:cc:dd:ee:0f"})") << Settings{{}, -70, 1.0, radio} << none << false;
    // Identifiers go the other way: the braces are dropped and the letters made small.
    QTest::newRow("an identifier in braces")
        << QByteArray(R"({"address": "{8A1C0E9B-2F4D-4C7E-9B1A-0123456789AB}"})")
        << Settings{{}, -70, 1.0, QStringLiteral("8a1c0e9b-2f4d-4c7e-9b1a-0123456789ab")} << none << false;
    // Five pairs where six belong. The name and the threshold of -60 are still taken from the same
    // file.
    QTest::newRow("an address cut short")
        << QByteArray(R"({"target": "A", "threshold": -60, "address": "AA:BB:CC:DD:EE"})") << Settings{a, -60}
        << address_key << true;
    QTest::newRow("an address without colons") << QByteArray(R"({"target": "A", "address": "AABBCCDDEE0F"})")
                                               << Settings{a} << address_key << true;
    QTest::newRow("a letter that is no digit") << QByteArray(R"({"target": "A", "address": "AA:BB:CC:DD:EE:0G"})")
                                               << Settings{a} << address_key << true;
    // Well formed, with six pairs of digits, and refused all the same.
    QTest::newRow("the null address") << QByteArray(R"({"target": "A", "address": "00:00:00:00:00:00"})")
                                      << Settings{a} << address_key << true;
    QTest::newRow("an empty address") << QByteArray(R"({"target": "A", "address": ""})") << Settings{a}
                                      << address_key << true;
    QTest::newRow("an address that is a number") << QByteArray(R"({"target": "A", "address": 42})") << Settings{a}
                                                 << address_key << true;
}

void TestSettings::reading()
{
    QFETCH(QByteArray, content);
    QFETCH(Settings, expected);
    QFETCH(QStringList, ignored);
    QFETCH(bool, logs_error);

    // Nothing is written for the "<missing>" row; the folder is new, so the load meets no file.
    if (content != "<missing>")
        write_file(content);
    SettingsRead read = load_config(path());
    QCOMPARE(read.settings, expected);
    // The order of the reported keys is not part of the check, so both lists are sorted and the
    // rows may name them in any order.
    read.ignored.sort();
    ignored.sort();
    QCOMPARE(read.ignored, ignored);
    if (logs_error) {
        QCOMPARE(_log.size(), 1);
        QVERIFY2(_log.first().startsWith(QStringLiteral("Błąd czytania configu: ")), qPrintable(_log.first()));
        // A reason has to follow the prefix; the check above would also pass a line that ends with
        // it.
        QVERIFY(_log.first().size() > QStringLiteral("Błąd czytania configu: ").size());
    } else {
        QCOMPARE(_log, QStringList());
    }
}

// A write cut short (here by a file size limit, as a full disk would) must leave
// the previous settings readable.
void TestSettings::interrupted_write_keeps_the_old_file()
{
    const QByteArray old_content = serialize_settings({QStringLiteral("OldPhone"), -60, 2.0});
    write_file(old_content);

    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG, and save_config can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // The name alone has 200 letters, so the record cannot fit into 16 bytes. Only the soft limit
    // is lowered; the hard one stays, which lets the process raise the soft one again without
    // privileges.
    small.rlim_cur = 16;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = save_config({QString(200, QLatin1Char('x')), -80, 5.0}, path());
    // Lifted before the results are checked, because a failed check returns at once and would
    // leave the limit on the tests that follow.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &previous), 0);
    QVERIFY(error.has_value());
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), old_content);
    // A left-over temporary file would show up here as a second name.
    QCOMPARE(QDir(_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("config.json")});
}

void TestSettings::unwritable_path_reports_an_error()
{
    // A folder where the file should be: not writable even for root.
    QVERIFY(QDir(_dir->path()).mkdir(QStringLiteral("config.json")));
    const auto error = save_config({QStringLiteral("A"), -70, 1.0}, path());
    QVERIFY(error.has_value());
    QVERIFY(!error->isEmpty());
}

namespace {

// Runs `action` on a thread of its own and waits up to `bound` for it. When it
// is still blocked then, `release` must set it free; false after that.
bool finishes_within(std::chrono::milliseconds bound, const std::function<void()>& action,
                     const std::function<void()>& release)
{
    std::mutex mutex;
    // The flag is written and read under the mutex, and the wait tests it first. A worker that is
    // done before the wait begins is therefore noticed, although its notification came too early.
    std::condition_variable finished_changed;
    bool finished = false;
    std::thread worker([&] {
        action();
        std::lock_guard lock(mutex);
        finished = true;
        finished_changed.notify_one();
    });
    bool in_time;
    {
        std::unique_lock lock(mutex);
        in_time = finished_changed.wait_for(lock, bound, [&] { return finished; });
    }
    // The worker uses the mutex, the flag and the caller's variables by reference, so it has to be
    // joined before this function returns. If it is still blocked, it must be released first, or
    // the join would wait for ever.
    if (!in_time)
        release();
    worker.join();
    // Settled before the release, so an action that had to be set free still counts as late.
    return in_time;
}

// A FIFO opened for reading and writing at once never blocks, and lets a
// blocked opener of either side go.
void release_fifo(const QString& path)
{
    // The descriptor is held for 100 ms, so that a thread waiting in open can wake while the other
    // side is there. Once it is closed, a reader meets end of file instead of waiting for data.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK);
    if (descriptor >= 0) {
        ::usleep(100000);
        ::close(descriptor);
    }
}

// Root passes every permission check. With these capabilities out of this
// thread's effective set it meets a folder's permissions as any user does;
// for a user they are not there to begin with.
class PermissionsApply {
public:
    // Pid 0 in the header means the calling thread, and the raw calls change that thread alone. An
    // object must therefore be made and destroyed on the thread whose access is being tested.
    PermissionsApply()
    {
        _ok = ::syscall(SYS_capget, &_header, _saved) == 0;
        // Version 3 of the interface spreads the capability bits over two structs of 32 bits each:
        // the quotient by 32 picks the struct, the remainder the bit. CAP_DAC_OVERRIDE is 1, so it
        // is bit 1 of the first. Only the effective set is reduced; the permitted set keeps the
        // bits, which is what allows the destructor to raise them again.
        __user_cap_data_struct reduced[2] = {_saved[0], _saved[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        // ok() is true only when both calls succeeded, so the caller can tell whether the reduced
        // set is in force.
        _ok = _ok && ::syscall(SYS_capset, &_header, reduced) == 0;
    }
    ~PermissionsApply() { ::syscall(SYS_capset, &_header, _saved); }
    // A copy would restore the saved sets a second time, perhaps on another thread.
    PermissionsApply(const PermissionsApply&) = delete;
    PermissionsApply& operator=(const PermissionsApply&) = delete;
    bool ok() const { return _ok; }

private:
    __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct _saved[2]{};
    bool _ok = false;
};

} // namespace

void TestSettings::refused_files_read_as_unreadable_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a FIFO") << "fifo" << "to nie jest zwykły plik";
    QTest::newRow("/dev/zero through a symlink") << "symlink to /dev/zero" << "to nie jest zwykły plik";
    QTest::newRow("a folder") << "folder" << "to nie jest zwykły plik";
    // The limit is written out in the text, while the test builds its files from CONFIG_MAX_BYTES;
    // a change of one needs a change of the other.
    QTest::newRow("one byte too long") << "too long" << "plik jest dłuższy niż 1048576 bajtów";
    QTest::newRow("far too long") << "far too long" << "plik jest dłuższy niż 1048576 bajtów";
}

// Each would block the start, or fill memory, if it were read as a file.
void TestSettings::refused_files_read_as_unreadable()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QByteArray native = QFile::encodeName(path());
    if (kind == u"fifo") {
        // A plain open for reading would wait here for a writer that never comes, hence the time
        // limit below.
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == u"symlink to /dev/zero") {
        // /dev/zero has no end of file, so a reader looking for one would go on without end.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path()));
    } else if (kind == u"folder") {
        QVERIFY(QDir(_dir->path()).mkdir(QStringLiteral("config.json")));
    } else {
        // A valid record made longer with spaces.
        QByteArray content = R"({"threshold": -50})";
        // With the limit at 1048576, "too long" makes 1048577 bytes, the first length to be
        // refused, and "far too long" makes 67108864.
        const qint64 length = kind == u"too long" ? CONFIG_MAX_BYTES + 1 : 64 * CONFIG_MAX_BYTES;
        // JSON allows spaces after the value, so the length alone can be the reason for the
        // refusal.
        content.append(QByteArray(length - content.size(), ' '));
        write_file(content);
    }

    // Filled with marker values, so that the checks below show the record was replaced by the
    // defaults and not just left alone.
    SettingsRead read{Settings{QStringLiteral("unread")}, {QStringLiteral("unread")}};
    QVERIFY2(finishes_within(std::chrono::seconds(5), [&] { read = load_config(path()); },
                             [this] { release_fifo(path()); }),
             "reading blocked");
    QCOMPARE(read.settings, Settings());
    QCOMPARE(read.ignored, QStringList());
    QCOMPARE(_log, QStringList{QStringLiteral("Błąd czytania configu: ") + reason});
}

void TestSettings::a_file_of_the_largest_size_is_read()
{
    QByteArray content = R"({"threshold": -50})";
    // The record has 18 bytes, so 1048558 spaces bring the file to exactly the limit, the last
    // length accepted. Together with "one byte too long" this pins the boundary from both sides.
    content.append(QByteArray(CONFIG_MAX_BYTES - content.size(), ' '));
    write_file(content);
    QCOMPARE(load_config(path()).settings, (Settings{{}, -50}));
    QCOMPARE(_log, QStringList());
}

void TestSettings::a_folder_that_refuses_the_temporary_file_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("saved");
    QTest::newRow("a writable file is written in place") << "writable" << true;
    QTest::newRow("a read-only file stays") << "read-only" << false;
    // An ordinary open for writing waits until a FIFO has a reader, so a save that opened it like
    // that would run into the time limit.
    QTest::newRow("a FIFO is not opened to write") << "fifo" << false;
}

// A read-only folder: no temporary file can be made beside "config.json".
void TestSettings::a_folder_that_refuses_the_temporary_file()
{
    QFETCH(QString, kind);
    QFETCH(bool, saved);

    const QByteArray old_content = serialize_settings({QStringLiteral("OldPhone"), -60, 2.0});
    if (kind == u"fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    } else {
        write_file(old_content);
        if (kind == u"read-only")
            QVERIFY(QFile::setPermissions(path(), QFile::ReadOwner));
    }
    // Done last, because the file has to be made in the folder first. Read and execute stay, so
    // the folder can still be listed and its file opened by name.
    QVERIFY(QFile::setPermissions(_dir->path(), QFile::ReadOwner | QFile::ExeOwner));
    // Runs however the test ends, a failed check included. Without the write permission
    // QTemporaryDir could not remove what is in the folder.
    const auto restore_folder = qScopeGuard([this] {
        QFile::setPermissions(_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });

    // The worker only fills these in, and they are checked after it has been joined: a failed
    // QVERIFY inside the lambda would leave the lambda alone and not the test.
    bool as_a_user = false;
    int probe_errno = 0;
    std::optional<QString> error;
    QVERIFY2(finishes_within(
                 std::chrono::seconds(5),
                 [&] {
                     // Made inside the worker so that the reduced rights end with it; the test's
                     // own thread keeps the rights it had.
                     const PermissionsApply permissions;
                     as_a_user = permissions.ok();
                     const QByteArray probe = QFile::encodeName(_dir->filePath(QStringLiteral("probe")));
                     // O_CREAT with O_EXCL either makes a new file or fails, so this asks the
                     // folder directly. The errno is kept at once, before save_config can change
                     // it.
                     if (::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600) == -1)
                         probe_errno = errno;
                     error = save_config({QStringLiteral("NewPhone"), -75, 4.0}, path());
                 },
                 [this] { release_fifo(path()); }),
             "saving blocked");
    // With its capabilities still in force, root would pass the folder's permissions and the rows
    // would prove nothing.
    QVERIFY(as_a_user);
    // The case holds: the folder refuses a new file as it does to a user.
    QCOMPARE(probe_errno, EACCES);

    // QDir::System is needed for the FIFO to be listed. A temporary file or the probe left behind
    // would appear as a second name.
    QCOMPARE(QDir(_dir->path()).entryList(QDir::Files | QDir::System), QStringList{QStringLiteral("config.json")});
    if (saved) {
        QCOMPARE(error, std::nullopt);
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), serialize_settings({QStringLiteral("NewPhone"), -75, 4.0}));
        return;
    }
    QVERIFY(error.has_value());
    // What failed, where, and why.
    const QString expected_start = QStringLiteral("nie można otworzyć %1 do zapisu: ").arg(path());
    // The system's reason may vary, so it only has to be there after the fixed start.
    QVERIFY2(error->startsWith(expected_start) && error->size() > expected_start.size(), qPrintable(*error));
    if (kind == u"fifo") {
        // The listing above shows that the name is still there; this shows that no regular file
        // has taken the FIFO's place.
        QVERIFY(QFileInfo(path()).isFile() == false);
    } else {
        QFile file(path());
        QVERIFY(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A failed save must leave the read-only file as it was, to the byte.
        QCOMPARE(file.readAll(), old_content);
    }
}

void TestSettings::settings_folder_holds_the_file()
{
    // The working directory is an empty folder of its own, so a file written there and not in the
    // settings folder is caught by the last check.
    QTemporaryDir working;
    const QString previous_working = QDir::currentPath();
    QVERIFY(QDir::setCurrent(working.path()));
    // Neither of the two levels exists yet; the save has to make both.
    const QString folder = _dir->filePath(QStringLiteral("not yet/made"));
    set_settings_folder(folder);
    QCOMPARE(config_path(), folder + QStringLiteral("/config.json"));
    QCOMPARE(absolute_settings_folder(), folder);
    // Called without a path, saving and loading must both go to the folder just set.
    const auto error = save_config({QStringLiteral("Opaska"), -61, 4.0});
    const Settings read = load_config().settings;
    // The settings folder and the working directory are put back before the results are checked,
    // since a failed check returns at once and later tests would inherit them.
    set_settings_folder(QString());
    QVERIFY(QDir::setCurrent(previous_working));
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    QCOMPARE(read, (Settings{QStringLiteral("Opaska"), -61, 4.0}));
    QVERIFY(QFile::exists(folder + QStringLiteral("/config.json")));
    QCOMPARE(QDir(working.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestSettings::no_settings_folder_is_the_working_directory()
{
    const QString previous_working = QDir::currentPath();
    QVERIFY(QDir::setCurrent(_dir->path()));
    // The answers depend on the working directory, so they are collected while it is the test's
    // folder and checked once the former one is back.
    const QString path = config_path();
    const QString folder = absolute_settings_folder();
    const auto error = save_config({QStringLiteral("A"), -70, 1.0});
    QVERIFY(QDir::setCurrent(previous_working));
    QCOMPARE(path, QStringLiteral("config.json"));
    // The current directory is reported with symbolic links resolved, while the temporary folder's
    // path may lead through one, so the expected side is resolved too.
    QCOMPARE(folder, QDir(_dir->path()).canonicalPath());
    QVERIFY(!error);
    // The local variable hides the method of the same name, hence this->. The full path shows that
    // the relative "config.json" landed in the test's folder.
    QVERIFY(QFile::exists(this->path()));
}

// No widget is used, so a QCoreApplication is enough and the tests need no display.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
