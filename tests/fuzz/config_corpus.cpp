// Writes the seed corpus of settings files into a folder (emptied first):
// valid files with edge values, and the ways a hand-edited, damaged or
// hostile "config.json" differs from them. The output is the same on every
// run, so a failing file keeps its name.
//
// Usage: config_corpus <folder>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// add_mutants fills the corpus up to this number. The corpus test refuses fewer than 10000 files,
// so this must not drop below that.
constexpr int MINIMUM_FILES = 12000;
constexpr std::size_t TEN_MEGABYTES = 10 * 1024 * 1024;
// The longest text the combo box's line edit holds.
constexpr std::size_t LINE_EDIT_LIMIT = 32767;

// Numbers the files in one sequence across all categories. The number keeps names unique when a
// category repeats, and its leading zeros make sorting by name follow the order of writing. A file
// added in the middle renumbers those after it.
class CorpusWriter {
public:
    explicit CorpusWriter(fs::path folder) : _folder(std::move(folder)) {}

    void add(std::string_view category, std::string_view bytes)
    {
        // Large enough for any count: ten digits, the dash, 40 characters of category and the
        // terminator make 52.
        char name[64];
        std::snprintf(name, sizeof name, "%05d-%.40s", _count++, std::string(category).c_str());
        // Binary mode and the explicit size keep line ends, zero bytes and broken sequences
        // exactly as given.
        std::ofstream out(_folder / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open is caught here too, since writing to an unopened stream fails. main does
        // not catch the exception, so the run ends at that file.
        if (!out) {
            throw std::runtime_error("cannot write " + (_folder / name).string());
        }
    }

    int count() const { return _count; }

private:
    fs::path _folder;
    // Both the number of the next file and the count of those written so far.
    int _count = 0;
};

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The values go in as raw JSON text, neither quoted nor checked, which is how malformed ones get
// into a file. A string has to bring its own quotes: "MyPhone" with its quotes, -72 and 3.0 give
// {"target": "MyPhone", "threshold": -72, "timeout": 3.0}.
std::string settings(std::string_view target, std::string_view threshold, std::string_view timeout)
{
    return "{\"target\": " + std::string(target) + ", \"threshold\": " + std::string(threshold)
           + ", \"timeout\": " + std::string(timeout) + "}";
}

// An object with this one key, so the other settings are absent from the file. The value is raw
// JSON text, as in settings.
std::string member(std::string_view key, std::string_view value)
{
    return "{\"" + std::string(key) + "\": " + std::string(value) + "}";
}

// JSON texts of the target: plain, escaped, hostile, at BLE's 248-byte limit.
const std::vector<std::string> TARGETS = {
    R"("MyPhone")",
    R"("")",
    R"("Mi Band 7")",
    R"("\u0141\u00f3d\u017a \u017c\u00f3\u0142w")",
    "\"\xc5\x81\xc3\xb3""d\xc5\xba\"",
    R"("\ud83d\ude00 emoji")",
    R"("\ud800")",
    R"("\udc00x\ud800")",
    R"("a\u0000b")",
    R"("<Wybierz lub skanuj>")",
    R"("<b>x</b><img src=x>")",
    R"("\u202eevil\u200f")",
    R"("tab\there\nnew\rline\u001b[31m")",
    R"("a\"b\\c\/d")",
    "\"" + repeat("A", 248) + "\"",
    "\"" + repeat("\\ud83d\\ude00", 62) + "\"",
};

// Values on and close to both sides of the limits -90 and -40, then ones beyond the integer types:
// 2147483648 is one above the largest 32-bit value, -9223372036854775809 one below the smallest
// 64-bit one. 1e400 is too large for a double. -7e1, -7E+1 and -700e-1 all spell -70.
const std::vector<std::string> THRESHOLDS = {
    "-70", "-55", "-40", "-90", "-40.5", "-39.5", "-39.9999", "-40.0000001", "-90.0000001", "-89.9999",
    "-90.5", "-100", "0", "-0", "-0.0", "100", "1e308", "-1e308", "-1e400", "1e400",
    "123456789012345678901234567890", "-123456789012345678901234567890", "-2147483648", "-2147483649",
    "2147483648", "9223372036854775807", "-9223372036854775809", "1e15", "-1e16", "4.9e-324",
    "-4.9e-324", "2.2250738585072014e-308", "-7e1", "-7E+1", "-700e-1", "-70.9",
};

// Values around the limits 1 and 10, and halves such as 1.5 and 2.5 that lie midway between two
// whole seconds, the unit the window shows.
const std::vector<std::string> TIMEOUTS = {
    "1.0", "1", "3.0", "7", "10", "10.0", "0.5", "0.4999", "0", "-0", "-1", "1.4999", "1.5", "2.5",
    "9.5", "10.4999", "10.5", "10.5000001", "11", "1e308", "-1e308", "1e400", "-1e400",
    "123456789012345678901234567890", "4.9e-324", "3.14159", "1E1",
};

// Values of every JSON type, for the keys that expect another one.
const std::vector<std::string> ANY_TYPE_VALUES = {
    "null", "true", "false", R"("-70")", R"("3.0")", R"("")", R"("NaN")", R"("Infinity")", "[]", "[-70]",
    "[[]]", "{}", R"({"threshold": -50})", R"({"target": "x"})", R"(["MyPhone"])", "-70", "3.0", "0",
    "1e400", R"("MyPhone")", "[null]", R"({"":""})",
};

// Number spellings JSON does not allow; each makes the file invalid.
const std::vector<std::string> BAD_NUMBERS = {
    "NaN", "nan", "-NaN", "Infinity", "-Infinity", "+Infinity", "inf", "-inf", "INF", "+1", "+70", "01",
    "-070", "1.", ".5", "-.5", "0x10", "1e", "1e+", "--1", "-", "1_000", "1,5", "\xd9\xa1\xd9\xa2",
    "\xe2\x88\x92" "70", "\xef\xbc\x97", "1e1.5", "0.0.1", "- 70", "70-", "Nan", "undefined", "1d", "0b1",
};

const std::vector<std::string> INVALID_UTF8 = {
    "\xff", "\xfe", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xed\xbf\xbf",
    "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80", "\x80",
    "\xbf", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc3\x28", "\xe2\x28\xa1", "\xf0\x28\x8c\x28",
    "\xef\xbf\xbe", "\xef\xbf\xbf",
};

// Right for ASCII only, where each character is one unit with a zero high byte: "A" becomes 41 00,
// or 00 41 in big-endian order.
std::string utf16(std::string_view ascii, bool big_endian)
{
    std::string out;
    for (char c : ascii) {
        out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// The same widening to four bytes: "A" becomes 41 00 00 00, or 00 00 00 41 in big-endian order.
std::string utf32(std::string_view ascii, bool big_endian)
{
    std::string out;
    for (char c : ascii) {
        out += big_endian ? std::string{'\0', '\0', '\0', c} : std::string{c, '\0', '\0', '\0'};
    }
    return out;
}

void add_valid_grid(CorpusWriter& corpus)
{
    // Three targets with 36 thresholds and 27 timeouts make 2916 files. The targets are picked by
    // position here and in add_truncations, so a new entry in TARGETS belongs at its end, or these
    // picks change.
    for (const std::string& target : {TARGETS[0], TARGETS[3], TARGETS[14]}) {
        for (const auto& threshold : THRESHOLDS) {
            for (const auto& timeout : TIMEOUTS) {
                corpus.add("grid", settings(target, threshold, timeout));
            }
        }
    }
    // Each target goes in once alone, with the other keys absent, and once beside ordinary values.
    for (const auto& target : TARGETS) {
        corpus.add("target", member("target", target));
        corpus.add("target-full", settings(target, "-72", "3.0"));
    }
    for (const auto& threshold : THRESHOLDS) {
        corpus.add("threshold", member("threshold", threshold));
    }
    for (const auto& timeout : TIMEOUTS) {
        corpus.add("timeout", member("timeout", timeout));
    }
    corpus.add("order", R"({"timeout": 5.0, "threshold": -60, "target": "MyPhone"})");
    corpus.add("extra", R"({"target": "MyPhone", "colour": "red", "threshold": -60, "x": [1, {"y": null}]})");
    corpus.add("empty-object", "{}");
    // Uses all four whitespace characters that JSON allows, before, between and after the tokens.
    corpus.add("spaced", " \t\r\n{ \"target\" :\"MyPhone\" ,\n\"threshold\"\t:\r-60 } \n\n ");
}

void add_wrong_types(CorpusWriter& corpus)
{
    // One key at a time gets the odd value while the other two stay good, so a fault points to
    // that key. Some values do fit one of the keys, such as -70 as the threshold.
    for (const auto& value : ANY_TYPE_VALUES) {
        corpus.add("type-target", settings(value, "-60", "5.0"));
        corpus.add("type-threshold", settings(TARGETS[0], value, "5.0"));
        corpus.add("type-timeout", settings(TARGETS[0], "-60", value));
    }
    for (const auto& spelling : BAD_NUMBERS) {
        corpus.add("number-threshold", settings(TARGETS[0], spelling, "5.0"));
        corpus.add("number-timeout", settings(TARGETS[0], "-60", spelling));
        // The spelling is the whole file here, with no object around it.
        corpus.add("number-alone", spelling);
    }
}

void add_truncations(CorpusWriter& corpus)
{
    // Chosen so that cuts fall inside escapes, surrogate pairs, multi-byte characters, a byte
    // order mark, exponents and nested brackets.
    const std::vector<std::string> bases = {
        settings(TARGETS[0], "-72", "3.0"),
        settings(TARGETS[3], "-40.5", "10.4999"),
        settings(TARGETS[5], "1e308", "-1e400"),
        settings(TARGETS[12], "-90.0000001", "0.5"),
        settings(TARGETS[14], "-55", "7"),
        settings(TARGETS[15], "-70", "1.0"),
        "\xef\xbb\xbf" + settings("\"\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x98\x80\"", "-60", "2.0"),
        R"({"target": "a", "nested": [[{"b": [1, 2, {"c": "d"}]}]], "threshold": -50})",
    };
    for (const auto& base : bases) {
        // Writes each proper prefix, from the empty file to one byte short of the whole. The first
        // base has 55 bytes and gives 55 files, of 0 to 54 bytes.
        for (std::size_t length = 0; length < base.size(); ++length) {
            corpus.add("cut", base.substr(0, length));
        }
    }
}

void add_deep_nesting(CorpusWriter& corpus)
{
    // 511 to 513 and 1023 to 1025 step over 512 and 1024 one level at a time. The wrapped kinds go
    // deeper than the number says: deep-threshold adds the outer object, and deep-mixed opens two
    // levels for each repeat, so 512 gives 1024.
    for (std::size_t depth : {1, 2, 10, 100, 511, 512, 513, 1000, 1023, 1024, 1025, 1500, 2048, 5000, 10000,
                              100000}) {
        const std::string arrays = repeat("[", depth) + repeat("]", depth);
        corpus.add("deep-array", arrays);
        corpus.add("deep-object", repeat(R"({"a": )", depth) + "1" + repeat("}", depth));
        corpus.add("deep-threshold", settings(TARGETS[0], arrays, "5.0"));
        // The key target recurs at each level, but only the innermost one holds a string.
        corpus.add("deep-target", member("target", repeat(R"({"target": )", depth) + "\"x\"" + repeat("}", depth)));
        corpus.add("deep-mixed", repeat(R"([{"a": )", depth) + "null" + repeat("}]", depth));
        corpus.add("deep-open", repeat("[", depth));
        corpus.add("deep-extra", R"({"threshold": -50, "x": )" + arrays + "}");
    }
}

void add_invalid_utf8(CorpusWriter& corpus)
{
    // The same bytes go inside a value, inside a key, before the object, after it and between two
    // members, because a reader may meet them in a different state in each place.
    for (const auto& bytes : INVALID_UTF8) {
        corpus.add("utf8-target", settings("\"My" + bytes + "Phone\"", "-60", "5.0"));
        corpus.add("utf8-key", R"({"tar)" + bytes + R"(get": "x", "threshold": -60})");
        corpus.add("utf8-outside", bytes + settings(TARGETS[0], "-60", "5.0"));
        corpus.add("utf8-end", settings(TARGETS[0], "-60", "5.0") + bytes);
        corpus.add("utf8-space", R"({"threshold": -60,)" + bytes + R"( "timeout": 5.0})");
    }
}

void add_byte_order_marks(CorpusWriter& corpus)
{
    const std::string utf8_bom = "\xef\xbb\xbf";
    const std::vector<std::string> bases = {settings(TARGETS[0], "-60", "5.0"), member("threshold", "-55"), "{}"};
    for (const auto& base : bases) {
        corpus.add("bom-utf8", utf8_bom + base);
        corpus.add("bom-twice", utf8_bom + utf8_bom + base);
        // Splits after the opening brace, so the mark stands where a key or the closing brace is
        // expected.
        corpus.add("bom-inside", base.substr(0, 1) + utf8_bom + base.substr(1));
        corpus.add("bom-end", base + utf8_bom);
        corpus.add("bom-utf16le", "\xff\xfe" + utf16(base, false));
        corpus.add("bom-utf16be", "\xfe\xff" + utf16(base, true));
        corpus.add("utf16le", utf16(base, false));
        // The sv suffix keeps the zero bytes of the mark; a plain literal would end at the first
        // of them.
        corpus.add("bom-utf32le", std::string("\xff\xfe\0\0"sv) + utf32(base, false));
        corpus.add("bom-utf32be", std::string("\0\0\xfe\xff"sv) + utf32(base, true));
        // The mark announces UTF-16, but single-byte text follows.
        corpus.add("bom-utf16-in-utf8", "\xfe\xff" + base);
    }
    corpus.add("bom-only", utf8_bom);
    corpus.add("bom-in-target", settings("\"" + utf8_bom + "MyPhone\"", "-60", "5.0"));
}

void add_huge(CorpusWriter& corpus)
{
    // One below, at and one above the line edit's limit, then 1 MiB. show_and_check expects the
    // shown text to be cut from the third on.
    for (std::size_t length : {LINE_EDIT_LIMIT - 1, LINE_EDIT_LIMIT, LINE_EDIT_LIMIT + 1, std::size_t{1 << 20}}) {
        corpus.add("long-target", settings("\"" + std::string(length, 'A') + "\"", "-60", "5.0"));
    }
    corpus.add("huge-target", settings("\"" + std::string(TEN_MEGABYTES, 'A') + "\"", "-60", "5.0"));
    // Each escape takes six bytes in the file but decodes to one character, so about 10 MB of file
    // gives a name of 1747626 characters.
    corpus.add("huge-escapes", member("target", "\"" + repeat("\\u017c", TEN_MEGABYTES / 6) + "\""));
    corpus.add("huge-extra", R"({"threshold": -50, "junk": ")" + std::string(TEN_MEGABYTES, 'x') + "\"}");
    corpus.add("huge-space", std::string(TEN_MEGABYTES, ' ') + member("threshold", "-50"));
    corpus.add("huge-number", member("threshold", "-" + std::string(TEN_MEGABYTES, '9')));
    // The final 1 lies far beyond a double's precision, so the nearest double is exactly 3.0.
    corpus.add("huge-fraction", member("timeout", "3." + std::string(TEN_MEGABYTES, '0') + "1"));
    corpus.add("huge-unclosed", R"({"target": ")" + std::string(TEN_MEGABYTES, 'B'));
    // The threshold comes last, so a reader has to get through 200000 repeats of one key to reach
    // it.
    corpus.add("many-keys", "{" + repeat(R"("k": 1, )", 200000) + R"("threshold": -45})");
    // Each repeat ends in a comma, so the closing piece brings one more 0 to keep the array valid.
    corpus.add("many-items", R"({"threshold": -45, "a": [)" + repeat("0,", 500000) + "0]}");
}

void add_duplicates_and_keys(CorpusWriter& corpus)
{
    const std::vector<std::string> files = {
        R"({"threshold": -50, "threshold": -60})",
        R"({"threshold": -50, "threshold": "x"})",
        R"({"threshold": "x", "threshold": -50})",
        R"({"target": "A", "target": "B"})",
        R"({"target": "A", "target": ""})",
        R"({"target": "A", "target": null})",
        R"({"timeout": 3.0, "timeout": 12})",
        R"({"timeout": 3.0, "timeout": [3.0]})",
        R"({"target": "A", "threshold": -50, "timeout": 3.0, "target": "B", "threshold": -60, "timeout": 4.0})",
        R"({"Target": "A", "THRESHOLD": -50, "Timeout": 3.0})",
        R"({"t\u0061rget": "A", "thr\u0065shold": -50, "timeout\u0000": 3.0})",
        R"({"target ": "A", " threshold": -50})",
        R"({"\u0074\u0069\u006d\u0065\u006f\u0075\u0074": 4.0})",
        R"({"": -50, "threshold": -51})",
        R"({"target": "A", "target": "B", "target": "C", "target": "D"})",
        R"({"threshold": -50, "threshold": -60, "threshold": -70, "threshold": 1e400})",
        // A key again after a byte order mark, which Qt reads as the same key.
        "{\"threshold\": -50, \"\xef\xbb\xbfthreshold\": -60, \"colour\": 1, \"\xef\xbb\xbf" "colour\": 2}",
        "{\"address\": \"x\", \"\xef\xbb\xbf" "address\": \"AA:BB:CC:DD:EE:0F\"}",
        "{\"\xef\xbb\xbf" "address\": \"y\", \"address\": \"z\", \"target\": \"A\"}",
    };
    for (const auto& file : files) {
        corpus.add("keys", file);
    }
}

void add_other_documents(CorpusWriter& corpus)
{
    // Texts with a zero byte inside carry the sv suffix, since without it the string would end at
    // that byte.
    const std::vector<std::string> files = {
        "", " ", "\n", "\t\r\n ", "null", "true", "false", "0", "-70", "\"MyPhone\"", "[]", "[{}]",
        R"([{"target": "MyPhone", "threshold": -60}])", R"([1, 2])", "{}{}", "{} {}", "[][]", "{}]", "[}",
        "{}\n,", R"({"threshold": -60},)", "{,}", R"({"threshold": -60,})", R"({"threshold": -60 "timeout": 2})",
        R"({"threshold" -60})", R"({"threshold":})", R"({threshold: -60})", R"({'threshold': -60})",
        R"({"threshold": -60} // comment)", R"(/* c */ {"threshold": -60})", R"({"threshold": -60 /* c */})",
        R"({"target": 'MyPhone'})", R"({"target": "My)" "\n" R"(Phone"})", R"({"target": "a\x41"})",
        R"({"target": "\u12"})", R"({"target": "\u"})", R"({"target": "\uZZZZ"})", R"({"target": "\)",
        R"({"target": "\q"})", R"({"target": "\U0041"})", std::string("{\"target\": \"a\0b\"}"sv),
        std::string("{\0}"sv), std::string("\0"sv), R"({"threshold": -60})" + std::string("\0"sv),
        "\x1a", "{\"target\": \"\x01\x02\x1f\x7f\"}", R"({"threshold": -6O})", R"({"threshold": --60})",
        R"({"threshold": [-60]})", R"({"timeout": true, "threshold": false, "target": true})",
        R"({"target": "\ud83d"})", R"({"target": "\ude00\ud83d"})", R"({"target": "\ud83d\u0041"})",
        R"({"target": "\uDBFF\uDFFF"})", R"({"target": "\uFFFE\uFFFF"})", R"({"target": "\u0000\u0000"})",
        R"({"target": "%1 %2 %n %s"})", R"({"target": "&lt;b&gt;&amp;"})",
    };
    for (const auto& file : files) {
        corpus.add("document", file);
    }
    // The counter is an int because an unsigned char could never reach 256. Inside the target two
    // values break the string itself: 34 is a quote and closes it early, 92 is a backslash and
    // escapes the closing quote.
    for (int byte = 0; byte < 256; ++byte) {
        corpus.add("byte", std::string(1, static_cast<char>(byte)));
        corpus.add("byte-in-target", settings("\"My" + std::string(1, static_cast<char>(byte)) + "\"", "-60", "5.0"));
    }
}

// Random edits of valid files, seeded so every run writes the same files.
void add_mutants(CorpusWriter& corpus)
{
    const std::vector<std::string> tokens = {"[", "]", "{", "}", "\"", ",", ":", "\\", "\\u", "\\ud800", "-",
                                             "1e400", "e", ".", "0", "null", "\xff", "\xef\xbb\xbf", "\n", " "};
    std::vector<std::string> bases;
    for (const auto& target : TARGETS) {
        bases.push_back(settings(target, "-72", "3.0"));
    }
    // The draws form one sequence, so a change to the seed, the bases, the tokens or the order of
    // draws alters the mutants that follow.
    std::mt19937 random(20241220);
    // A number from 0 to bound - 1. Zero is handled apart, because bound - 1 would wrap around to
    // the largest size.
    auto below = [&random](std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    // Writes only as many mutants as the other groups leave room for, so new files there mean
    // fewer here.
    while (corpus.count() < MINIMUM_FILES) {
        std::string file = bases[below(bases.size())];
        const std::size_t edits = 1 + below(8);
        for (std::size_t edit = 0; edit < edits; ++edit) {
            // The position may equal the size, meaning the end of the file. insert, erase and
            // substr accept that; only the bit flip has to check for it. The size is read anew for
            // each edit, as the one before may have changed it.
            const std::size_t at = below(file.size() + 1);
            switch (below(5)) {
            case 0:
                if (at < file.size()) {
                    // Flips a single bit: with bit 1, "A" (0x41) becomes "C" (0x43).
                    file[at] = static_cast<char>(file[at] ^ (1 << below(8)));
                }
                break;
            case 1: file.insert(at, 1, static_cast<char>(below(256))); break;
            case 2: file.insert(at, tokens[below(tokens.size())]); break;
            // Removes up to 7 bytes, fewer near the end. A draw of 0 leaves the file as it was.
            case 3: file.erase(at, below(8)); break;
            // Repeats up to 15 bytes in place. substr makes a copy first, so the text is not
            // inserted from itself while it moves.
            default: file.insert(at, file.substr(at, below(16))); break;
            }
        }
        corpus.add("mutant", file);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    // Deletes everything below the given path, so it must be a folder kept for the corpus alone.
    // Files left from an earlier run with other numbering would otherwise mix with the new ones.
    fs::remove_all(folder);
    fs::create_directories(folder);
    CorpusWriter corpus(folder);
    add_valid_grid(corpus);
    add_wrong_types(corpus);
    add_truncations(corpus);
    add_deep_nesting(corpus);
    add_invalid_utf8(corpus);
    add_byte_order_marks(corpus);
    add_huge(corpus);
    add_duplicates_and_keys(corpus);
    add_other_documents(corpus);
    // Has to come last: it tops up whatever count the groups above have reached.
    add_mutants(corpus);
    std::printf("%d files in %s\n", corpus.count(), folder.c_str());
    return 0;
}
