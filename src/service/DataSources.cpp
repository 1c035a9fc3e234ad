/*
 * Loads, checks and rewrites the data-sources file of a data folder, and picks the user's default
 * data folder. Loading reads the file's lines, with a missing file giving none. parse then turns
 * each [section] into one DataSourceConfig, filling fields through the kSettings table of keys and
 * members, and checks every entry only once all lines are read. Saving builds the new section with
 * dataSourceSection and parses the existing file first, so a file that fails to load is never
 * overwritten. It then copies every line outside the entry's old section, appends the new section,
 * and replaces the file through a temporary file and a rename. Names are matched ignoring letter
 * case throughout.
 */
#include "service/DataSources.h"
#include "recordset/AsciiText.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "service/Errors.h"

namespace kest {

bool writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal that arrives before any byte is written gives -1 with EINTR; the same bytes are
        // simply written again.
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return counts as failure too, so the loop cannot spin without making progress.
        if (n <= 0)
            return false;
        // A partial write drops what went out and loops for the rest: of 100 bytes, a return of 60
        // leaves 40 for the next call.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

std::filesystem::path configFile(const std::filesystem::path& dataDir) {
    return dataDir / std::string(kDataSourcesFile);
}

// Line numbers are 1-based, as parse counts them.
Error malformed(const std::filesystem::path& file, int line, const std::string& why) {
    return Error{err::kStorage, "the data-sources file " + file.string() +
                                    " is malformed at line " + std::to_string(line) + ": " + why};
}

// Splits on '\n' only, and a final newline adds no empty line: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        // find gives npos when no newline is left; clamping it to the size takes an unterminated
        // last line whole.
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.emplace_back(text.substr(0, end));
        // end + 1 also drops the newline; the clamp keeps remove_prefix in range when the text
        // ended without one.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// The file's lines; a missing file has none.
Result<std::vector<std::string>> readLines(const std::filesystem::path& file) {
    std::error_code ec;
    // exists also returns false when the check itself fails, so that case too yields no lines.
    if (!std::filesystem::exists(file, ec))
        return std::vector<std::string>{};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()) || in.bad())
        return Error{err::kStorage, "cannot read the data-sources file " + file.string()};
    return splitLines(text.str());
}

// The settings of an entry, in the order they are written.
struct Setting {
    const char* key;
    // A pointer to member, so one table serves both parse, which writes through it, and
    // dataSourceSection, which reads through it.
    std::string DataSourceConfig::*member;
};
// The order here is the order in which dataSourceSection writes the keys; parse matches the
// lowercased key against each entry.
constexpr Setting kSettings[] = {
    {"driver", &DataSourceConfig::driver},   {"database", &DataSourceConfig::database},
    {"host", &DataSourceConfig::host},       {"port", &DataSourceConfig::port},
    {"dbname", &DataSourceConfig::dbname},   {"user", &DataSourceConfig::user},
    {"schema", &DataSourceConfig::schema},   {"passwordfile", &DataSourceConfig::passwordFile},
    {"sslmode", &DataSourceConfig::sslMode}, {"sslrootcert", &DataSourceConfig::sslRootCert},
    {"keyfile", &DataSourceConfig::keyFile},
};

// What is missing or wrong in an entry, or "" when it is complete.
std::string incomplete(const DataSourceConfig& s) {
    // Every driver needs a keyfile. The driver must match "sqlite" or "postgresql" exactly: parse
    // lowercases it first, but dataSourceSection passes the caller's value unchanged.
    if (s.keyFile.empty())
        return "the data source " + s.name + " has no keyfile";
    if (s.driver == "sqlite") {
        if (s.database.empty())
            return "the data source " + s.name + " has no database";
    } else if (s.driver == "postgresql") {
        if (s.dbname.empty())
            return "the data source " + s.name + " has no dbname";
        // A PostgreSQL entry may not also name a SQLite database file.
        if (!s.database.empty())
            return "the data source " + s.name + " names a database file and a PostgreSQL dbname";
    } else {
        // An empty driver lands here as well; parse sets it to "sqlite" before calling, but
        // dataSourceSection does not, so saving an entry without a driver fails.
        return "the data source " + s.name + " has the unknown driver \"" + s.driver + "\"";
    }
    return "";
}

// Saving refuses these, so loading does too: what loads can be saved back.
bool hasLineBreak(std::string_view s) {
    return s.find('\n') != std::string::npos || s.find('\r') != std::string::npos;
}

// Only the leading '[' is checked; saveDataSource calls it on lines that parse has already
// accepted, so each such line also ends in ']'.
bool isSectionHeader(std::string_view line) {
    line = trimBlanks(line);
    return !line.empty() && line.front() == '[';
}

Result<std::vector<DataSourceConfig>> parse(const std::filesystem::path& file,
                                            const std::vector<std::string>& lines) {
    std::vector<DataSourceConfig> sources;
    // Runs parallel to sources: the line of each entry's header, so a check made after the loop
    // can point at the right section.
    std::vector<int> headerLine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int number = static_cast<int>(i) + 1;
        std::string_view line = trimBlanks(lines[i]);
        // Comments are whole lines only: "keyfile = a.key # old" keeps "a.key # old" as the value.
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // The trimmed line is not empty here, so back() is valid. A lone "[" fails because its
            // last character is '[' too.
            if (line.back() != ']')
                return malformed(file, number, "a section header lacks its closing ']'");
            // Blanks inside the brackets are dropped: "[ Demo ]" names Demo. "[]" gives an empty
            // name, which validDataSourceName refuses.
            std::string name(trimBlanks(line.substr(1, line.size() - 2)));
            if (!validDataSourceName(name))
                return malformed(file, number, "\"" + name + "\" is not a valid data-source name");
            // "[Demo]" followed by "[demo]" fails here, since lookups ignore case.
            for (const DataSourceConfig& known : sources) {
                if (asciiLower(known.name) == asciiLower(name))
                    return malformed(file, number, "the data source " + name + " appears twice");
            }
            DataSourceConfig entry;
            entry.name = name;
            sources.push_back(std::move(entry));
            headerLine.push_back(number);
            continue;
        }
        // Splits at the first '=', so a value may itself hold '=': "passwordfile = a=b" gives
        // "a=b".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return malformed(file, number, "expected \"key = value\"");
        if (sources.empty())
            return malformed(file, number, "a setting comes before the first [section]");
        // Keys ignore case: "Driver" and "DRIVER" both match "driver".
        std::string key = asciiLower(trimBlanks(line.substr(0, eq)));
        std::string value(trimBlanks(line.substr(eq + 1)));
        DataSourceConfig& current = sources.back();
        std::string* slot = nullptr;
        for (const Setting& setting : kSettings)
            if (key == setting.key)
                slot = &(current.*setting.member);
        if (slot == nullptr)
            return malformed(file, number, "unknown setting \"" + key + "\"");
        // A filled slot means the key was already given; this holds because empty values are
        // refused below, so a set slot is never empty.
        if (!slot->empty())
            return malformed(file, number, "the setting \"" + key + "\" appears twice");
        if (value.empty())
            return malformed(file, number, "the setting \"" + key + "\" is empty");
        // A value comes from a single line and so can hold no '\n'; only a '\r' can reach this
        // test.
        if (hasLineBreak(value))
            return malformed(file, number, "the setting \"" + key + "\" holds a carriage return");
        *slot = key == "driver" ? asciiLower(value) : value;
    }
    // Completeness is checked only after all lines, because the settings of a section may come in
    // any order.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        DataSourceConfig& s = sources[i];
        // An entry with no driver line is a SQLite one.
        if (s.driver.empty())
            s.driver = "sqlite";
        if (std::string why = incomplete(s); !why.empty())
            return malformed(file, headerLine[i], why);
    }
    return sources;
}

Status writeAtomically(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temp = file;
    // The temporary file sits beside the target, so the rename stays within one filesystem; the
    // pid keeps two processes from sharing one temporary name.
    temp += ".tmp." + std::to_string(getpid());
    // O_TRUNC clears any leftover temporary file of the same name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Error{err::kStorage, "cannot write " + temp.string() + ": " + std::strerror(errno)};
    }
    bool good = writeFully(fd, text);
    // errno is read at once, before fsync or close can change it.
    std::string why = good ? "" : std::strerror(errno);
    // The data is flushed before the rename, so the name never points at a file whose contents are
    // not yet on disk.
    if (good && ::fsync(fd) != 0) {
        good = false;
        why = std::strerror(errno);
    }
    ::close(fd);
    // rename replaces the target in one step: readers see either the old file or the new one,
    // never a partial file.
    if (good && std::rename(temp.c_str(), file.c_str()) != 0) {
        good = false;
        why = std::strerror(errno);
    }
    if (!good) {
        std::error_code ignored;
        // On any failure the temporary file is removed, and errors from that removal are ignored.
        std::filesystem::remove(temp, ignored);
        return Error{err::kStorage, "cannot write " + file.string() + ": " + why};
    }
    return okStatus();
}

}  // namespace

bool validDataSourceName(std::string_view name) {
    // The length is counted in bytes; since only ASCII characters pass the check below, bytes and
    // characters agree.
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == ' ';
        if (!ok)
            return false;
    }
    // Blanks at either end would be lost in the file, and "." or ".." would
    // make odd file names.
    if (name.front() == ' ' || name.back() == ' ')
        return false;
    return name != "." && name != "..";
}

// A missing file gives an empty list, not an error.
Result<std::vector<DataSourceConfig>> loadDataSources(const std::filesystem::path& dataDir) {
    std::filesystem::path file = configFile(dataDir);
    auto lines = readLines(file);
    if (!lines.ok())
        return lines.error();
    return parse(file, lines.value());
}

// Reads the file again on every call, so edits to it take effect without a restart.
Result<DataSourceConfig> findDataSource(const std::filesystem::path& dataDir,
                                        std::string_view name) {
    auto sources = loadDataSources(dataDir);
    if (!sources.ok())
        return sources.error();
    std::string wanted = asciiLower(name);
    for (const DataSourceConfig& s : sources.value()) {
        if (asciiLower(s.name) == wanted)
            return s;
    }
    return Error{err::kUnknownDataSource, "the data source \"" + std::string(name) +
                                              "\" is not configured in " +
                                              configFile(dataDir).string()};
}

// Error messages name only the bare file name, with line numbers counted within `text`.
Result<std::vector<DataSourceConfig>> parseDataSources(std::string_view text) {
    return parse(std::string(kDataSourcesFile), splitLines(text));
}

// Each check mirrors one in parse, so the text returned loads back as the same entry. A value with
// blanks at either end would be trimmed on loading, and an empty value is left out here because
// parse refuses empty values.
Result<std::string> dataSourceSection(const DataSourceConfig& config) {
    if (!validDataSourceName(config.name))
        return Error{err::kBadArgument, "\"" + config.name + "\" is not a valid data-source name"};
    for (const Setting& setting : kSettings) {
        const std::string& value = config.*setting.member;
        if (hasLineBreak(value) || trimBlanks(value) != value)
            return Error{err::kBadArgument, "the setting " + std::string(setting.key) + " of " +
                                                config.name + " has line breaks or blanks"};
    }
    if (std::string why = incomplete(config); !why.empty())
        return Error{err::kBadArgument, why};
    // For example: "[Demo]\ndriver = sqlite\ndatabase = demo.db\nkeyfile = demo.key\n".
    std::string text = "[" + config.name + "]\n";
    for (const Setting& setting : kSettings)
        if (const std::string& value = config.*setting.member; !value.empty())
            text += std::string(setting.key) + " = " + value + "\n";
    return text;
}

Status saveDataSource(const std::filesystem::path& dataDir, const DataSourceConfig& config) {
    KEST_ASSIGN_OR_RETURN(const std::string section, dataSourceSection(config));
    std::filesystem::path file = configFile(dataDir);
    std::error_code ec;
    // create_directories reports no error when the folder already exists.
    std::filesystem::create_directories(dataDir, ec);
    if (ec)
        return Error{err::kStorage, "cannot create " + dataDir.string() + ": " + ec.message()};
    auto lines = readLines(file);
    if (!lines.ok())
        return lines.error();
    // Refuse to rewrite a file we cannot read: its other entries would be lost.
    auto parsed = parse(file, lines.value());
    if (!parsed.ok())
        return parsed.error();

    // Keep every other line as it was, comments included; the entry's own
    // section goes and the new one is appended.
    std::string wanted = asciiLower(config.name);
    std::ostringstream out;
    // Lines before the first header are always kept. From the entry's old header up to the next
    // header, every line is dropped, including comments that belong to the old section.
    bool skipping = false;
    for (const std::string& line : lines.value()) {
        if (isSectionHeader(line)) {
            std::string_view t = trimBlanks(line);
            // parse has already accepted this header, so it is at least "[]" long and substr(1,
            // size - 2) stays in range.
            skipping = asciiLower(trimBlanks(t.substr(1, t.size() - 2))) == wanted;
        }
        if (!skipping)
            out << line << '\n';
    }
    std::string text = out.str();
    // A blank line separates the appended section: "a\n" becomes "a\n\n". An empty file gets the
    // section alone.
    if (!text.empty() && !text.ends_with("\n\n"))
        text += '\n';
    return writeAtomically(file, text + section);
}

// "demo.db" becomes dataDir/demo.db, while "/srv/demo.db" is returned unchanged.
std::filesystem::path resolvePath(const std::filesystem::path& dataDir, const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_absolute())
        return p;
    return dataDir / p;
}

std::filesystem::path defaultDataDir() {
    if (const char* dir = std::getenv("KESTLOGON_DATA_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    // A relative XDG_DATA_HOME is ignored and the search falls through to the home folder.
    if (const char* xdg = std::getenv("XDG_DATA_HOME");
        xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / "kestlogon";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        // The password database is asked only when HOME is unset or empty.
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
            home = pw->pw_dir;
    }
    // With no home folder found at all, the result is ./.local/share/kestlogon, relative to the
    // working folder.
    std::filesystem::path base = home != nullptr ? home : ".";
    return base / ".local" / "share" / "kestlogon";
}

}  // namespace kest
