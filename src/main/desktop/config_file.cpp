#include "main/desktop/config_file.h"

#include "ble_scanner/ble_scan.h"
#include "common/log.h"
#include "common/number_format.h"
#include "main/desktop/settings_file.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace korvane {

namespace {

std::mutex settings_folder_mutex;
QString settings_folder_value;

void report_read_error(const QString& error)
{
    log_line(QStringLiteral("Błąd czytania configu: ") + error);
}

void append_hex_escape(QByteArray& out, char16_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

// A JSON string in ASCII only: everything outside printable ASCII as \u
// escapes of its UTF-16 units (so a character beyond the basic plane becomes
// a surrogate pair), and the standard short escapes where JSON has them.
void append_json_string(QByteArray& out, const QString& text)
{
    out += '"';
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        switch (unit) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        case u'\b': out += "\\b"; break;
        case u'\f': out += "\\f"; break;
        default:
            if (unit >= 0x20 && unit < 0x7F)
                out += static_cast<char>(unit);
            else
                append_hex_escape(out, unit);
        }
    }
    out += '"';
}

const QString TARGET_KEY = QStringLiteral("target");
const QString THRESHOLD_KEY = QStringLiteral("threshold");
const QString TIMEOUT_KEY = QStringLiteral("timeout");
const QString ADDRESS_KEY = QStringLiteral("address");
const QString IDLE_SECONDS_KEY = QStringLiteral("idle_seconds");

std::optional<double> finite_number(const QJsonValue& value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

// A bad address costs that key alone: the device is then followed by its name.
std::optional<QString> checked_address(const QJsonValue& address)
{
    if (const auto radio = address.isString() ? radio_from_text(address.toString()) : std::nullopt)
        return radio_text(*radio);
    report_read_error(QStringLiteral("niepoprawny adres urządzenia w kluczu \"address\": ")
                      + QString::fromUtf8(QJsonDocument(QJsonArray{address}).toJson(QJsonDocument::Compact))
                            .mid(1)
                            .chopped(1));
    return std::nullopt;
}

// Each key on its own: a value the program cannot use costs that key alone.
SettingsRead settings_from(const QJsonObject& config)
{
    SettingsRead read;
    Settings& settings = read.settings;
    // Qt's parser keeps a key written after a byte order mark as one more entry
    // that reads the same (and sorts after the plain one): each key counts once.
    QSet<QString> seen;
    for (auto entry = config.constBegin(); entry != config.constEnd(); ++entry) {
        const QString key = entry.key();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const QJsonValue value = entry.value();
        const auto number = finite_number(value);
        if (key == TARGET_KEY && value.isString())
            settings.target = value.toString();
        else if (key == THRESHOLD_KEY && number)
            settings.threshold = clamp_threshold(*number);
        else if (key == TIMEOUT_KEY && number)
            settings.timeout = clamp_timeout(*number);
        else if (key == IDLE_SECONDS_KEY && value.isDouble())
            // The option has one wait; zero or less leaves it off.
            settings.idle_seconds = value.toDouble() > 0 ? std::optional(Settings::IDLE_SECONDS) : std::nullopt;
        else if (const auto address = key == ADDRESS_KEY ? checked_address(value) : std::nullopt)
            settings.address = *address;
        else
            read.ignored << key;
    }
    return read;
}

} // namespace

void set_settings_folder(const QString& folder)
{
    std::lock_guard lock(settings_folder_mutex);
    settings_folder_value = folder;
}

QString settings_folder()
{
    std::lock_guard lock(settings_folder_mutex);
    return settings_folder_value;
}

QString config_path()
{
    const QString folder = settings_folder();
    if (folder.isEmpty())
        return QString::fromLatin1(CONFIG_FILE);
    return QDir(folder).filePath(QString::fromLatin1(CONFIG_FILE));
}

QString absolute_settings_folder()
{
    return QDir::cleanPath(QFileInfo(config_path()).absolutePath());
}

SettingsRead load_config(const QString& path)
{
    const SettingsFileRead file = read_settings_file(path, CONFIG_MAX_BYTES);
    if (file.outcome == SettingsFileRead::Outcome::missing)
        return {};
    if (file.outcome == SettingsFileRead::Outcome::failed) {
        report_read_error(file.error);
        return {};
    }
    const QByteArray& bytes = file.bytes;
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        report_read_error(QStringLiteral("plik nie jest poprawnym tekstem UTF-8"));
        return {};
    }
    // Qt parses only objects and arrays at the top; wrapping the text in an
    // array accepts every JSON value there, as JSON allows.
    QJsonParseError parse_error;
    const auto document = QJsonDocument::fromJson("[" + text.toUtf8() + "\n]", &parse_error);
    if (parse_error.error != QJsonParseError::NoError || document.array().size() != 1) {
        const auto offset = std::max<qsizetype>(0, parse_error.offset - 1);
        report_read_error(parse_error.error != QJsonParseError::NoError
                              ? parse_error.errorString() + QStringLiteral(" (offset %1)").arg(offset)
                              : QStringLiteral("expected exactly one JSON value"));
        return {};
    }
    const QJsonValue value = document.array().first();
    return value.isObject() ? settings_from(value.toObject()) : SettingsRead();
}

QByteArray serialize_settings(const Settings& settings)
{
    QByteArray out = "{\"target\": ";
    append_json_string(out, settings.target);
    out += ", \"threshold\": ";
    out += QByteArray::number(settings.threshold);
    out += ", \"timeout\": ";
    out += format_shortest_real(settings.timeout).toLatin1();
    if (!settings.address.isEmpty()) {
        out += ", \"address\": ";
        append_json_string(out, settings.address);
    }
    // After the specified keys, and only when chosen, so a file without the option stays as it was.
    if (settings.idle_seconds) {
        out += ", \"idle_seconds\": ";
        out += QByteArray::number(*settings.idle_seconds);
    }
    out += '}';
    return out;
}

std::optional<QString> save_config(const Settings& settings, const QString& path)
{
    const QFileInfo target(path);
    const QString shown_path = target.absoluteFilePath();
    // A folder named on the command line, or the per-user one, may not exist yet.
    const QString folder = target.absolutePath();
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
        return QStringLiteral("nie można utworzyć folderu %1").arg(folder);
    QSaveFile file(path);
    // A folder that refuses the temporary file may still let the file itself
    // be rewritten; not so a FIFO or a device, whose opening could block.
    file.setDirectWriteFallback(!target.exists() || target.isFile());
    // Unbuffered, so a short write shows at the write itself: a buffered
    // QSaveFile can commit a file cut short by a full disk.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return QStringLiteral("nie można otworzyć %1 do zapisu: %2").arg(shown_path, file.errorString());
    const QByteArray bytes = serialize_settings(settings);
    if (file.write(bytes) != bytes.size())
        return QStringLiteral("zapis %1 przerwany: %2").arg(shown_path, file.errorString());
    if (!file.commit()) {
        if (file.error() == QFileDevice::RenameError)
            return QStringLiteral("nie można zastąpić %1 nowym plikiem: %2").arg(shown_path, file.errorString());
        return QStringLiteral("zapis %1 nie powiódł się: %2").arg(shown_path, file.errorString());
    }
    return std::nullopt;
}

} // namespace korvane
