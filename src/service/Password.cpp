/*
 * Keeps the service's password pepper in a private key file and turns passwords into the numbers
 * stored for them. createKeyFile draws a random pepper and writes keyFileText's lines to a new
 * owner-only file. loadKeyFile checks that file's mode and size and hands its text to
 * parseKeyFile, which yields the KeyMaterial. passwordCode normalises a password, derives a salt
 * from the pepper and the change moment, and runs Argon2id with the key's costs to produce a code
 * that fits exactly in a double.
 */
#include "service/Password.h"
#include "service/DataSources.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "recordset/AsciiText.h"
#include "service/Errors.h"

namespace kest {

namespace {

// The key file: "key = value" lines, '#' comments.
//   format = 1
//   pepper = <64 hex digits>
//   ops = <Argon2id passes>
//   mem = <bytes>
constexpr std::size_t kMaxKeyFileSize = 4096;
// The highest ops and mem that parseKeyFile accepts: 64 passes and 2^30 bytes (1 GiB). The lowest
// are libsodium's minimums.
constexpr uint64_t kMaxOps = 64;
constexpr std::size_t kMaxMem = std::size_t{1} << 30;

Error keyFileError(const std::filesystem::path& file, const std::string& why) {
    return Error{err::kKeyFile, "the key file " + file.string() + " " + why};
}

// sodium_init runs once per process. The function-local static makes that first call thread-safe,
// and later calls return its stored outcome.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Accepts only a whole decimal string with no sign, blank or trailing text. For example,
// "16777216" gives 16777216, while "16M", "" and a value past uint64_t's range give nullopt.
std::optional<uint64_t> parseNumber(std::string_view s) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty())
        return std::nullopt;
    return n;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Writes the text that parseKeyFile reads back: comment lines, format = 1, the pepper as 64
// lower-case hex digits, and the two costs in decimal. The stack copy of the hex is wiped, but the
// returned string still holds the pepper.
std::string keyFileText(const KeyMaterial& key) {
    char hex[sizeof key.pepper * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, key.pepper.data(), key.pepper.size());
    std::string text =
        "# The password pepper of one data source. Keep this file secret and with a copy in a\n"
        "# safe place: without it no stored password can be checked.\n"
        "format = 1\n";
    text += "pepper = " + std::string(hex) + "\n";
    text += "ops = " + std::to_string(key.opsLimit) + "\n";
    text += "mem = " + std::to_string(key.memLimit) + "\n";
    sodium_memzero(hex, sizeof hex);
    return text;
}

Result<KeyMaterial> createKeyFile(const std::filesystem::path& file) {
    if (!sodiumReady())
        return Error{err::kInternal, "the cryptography library failed to start"};
    std::error_code ec;
    // A bare file name has no parent path, so no folder is created for it.
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec)
            return keyFileError(file, "cannot get its folder: " + ec.message());
    }
    KeyMaterial key;
    randombytes_buf(key.pepper.data(), key.pepper.size());
    std::string text = keyFileText(key);

    // O_EXCL: an existing pepper is never replaced, or every password coded
    // with it would be lost.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // errno is saved at once because sodium_memzero and the string building that follow may change
    // it.
    if (fd < 0) {
        int e = errno;
        sodium_memzero(text.data(), text.size());
        if (e == EEXIST)
            return keyFileError(file, "already exists; it is never overwritten");
        return keyFileError(file, std::string("cannot be created: ") + std::strerror(e));
    }
    // fchmod sets the mode to exactly 0600, whatever the process's umask made of open's mode.
    // fsync makes the pepper reach the disk before the key is handed out.
    bool good = ::fchmod(fd, 0600) == 0 && writeFully(fd, text);
    if (good)
        good = ::fsync(fd) == 0;
    // The reason is taken before close, which may overwrite errno.
    std::string why = good ? "" : std::strerror(errno);
    ::close(fd);
    sodium_memzero(text.data(), text.size());
    if (!good) {
        // The half-written file is removed, or the O_EXCL open of a later attempt would refuse to
        // create it.
        std::filesystem::remove(file, ec);
        return keyFileError(file, "cannot be written: " + why);
    }
    return key;
}

// Checks are made in order: a regular file, no access bits for group or others, at most
// kMaxKeyFileSize bytes, then parsing.
Result<KeyMaterial> loadKeyFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return keyFileError(file, "does not exist or is not a file");
    // As ssh does with its keys: a pepper others can read is no secret.
    struct stat st {};
    // Any of the group or other bits in 077 refuses the file, even read-only ones such as mode
    // 0640.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        return keyFileError(file,
                            "may be read by others than its owner; make it private with "
                            "chmod 600 " +
                                file.string());
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxKeyFileSize)
        return keyFileError(file, "has the wrong size");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return keyFileError(file, "cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // parseKeyFile checks the size again, because it can also be given text that did not come from
    // a file.
    return parseKeyFile(std::move(text), file);
}

// Reads one setting per line, skipping blank lines and '#' comments. Each of format, pepper, ops
// and mem may appear once; any other name, or a second copy, is an error naming the line. A format
// line, when present, must read 1. Pepper, ops and mem are all required.
Result<KeyMaterial> parseKeyFile(std::string text, const std::filesystem::path& file) {
    if (text.size() > kMaxKeyFileSize)
        return keyFileError(file, "has the wrong size");
    KeyMaterial key;
    bool havePepper = false, haveOps = false, haveMem = false, haveFormat = false;
    std::istringstream lines(text);
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) {
        ++number;
        // Blanks around the whole line and around each side of '=' are dropped, so "  ops=3 "
        // reads as ops = 3.
        std::string_view line = trimBlanks(raw);
        if (line.empty() || line.front() == '#')
            continue;
        std::string where = "line " + std::to_string(number) + ": ";
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return keyFileError(file, "is malformed at " + where + "expected \"key = value\"");
        std::string_view name = trimBlanks(line.substr(0, eq));
        std::string_view value = trimBlanks(line.substr(eq + 1));
        if (name == "format") {
            if (haveFormat || value != "1")
                return keyFileError(file, "has an unknown format at " + where);
            haveFormat = true;
        } else if (name == "pepper") {
            // The pepper's 32 bytes take exactly 64 digits, two per byte with the high nibble
            // first. For example, "a0" gives 0xA0 = 160.
            if (havePepper || value.size() != key.pepper.size() * 2)
                return keyFileError(file,
                                    "is malformed at " + where + "the pepper needs 64 hex digits");
            for (std::size_t i = 0; i < key.pepper.size(); ++i) {
                int hi = hexDigit(value[2 * i]);
                int lo = hexDigit(value[2 * i + 1]);
                if (hi < 0 || lo < 0)
                    return keyFileError(file, "is malformed at " + where + "the pepper is not hex");
                key.pepper[i] = static_cast<unsigned char>(hi * 16 + lo);
            }
            havePepper = true;
        } else if (name == "ops") {
            auto n = parseNumber(value);
            // Zero, a value too large for uint64_t, and anything above 64 are all refused here.
            if (haveOps || !n || *n < crypto_pwhash_OPSLIMIT_MIN || *n > kMaxOps)
                return keyFileError(file, "is malformed at " + where + "ops is out of range");
            key.opsLimit = *n;
            haveOps = true;
        } else if (name == "mem") {
            auto n = parseNumber(value);
            if (haveMem || !n || *n < crypto_pwhash_MEMLIMIT_MIN || *n > kMaxMem)
                return keyFileError(file, "is malformed at " + where + "mem is out of range");
            key.memLimit = static_cast<std::size_t>(*n);
            haveMem = true;
        } else {
            return keyFileError(file, "is malformed at " + where + "unknown setting");
        }
    }
    // The text, which held the pepper in hex, is wiped once parsing has finished.
    sodium_memzero(text.data(), text.size());
    if (!havePepper || !haveOps || !haveMem)
        return keyFileError(file, "lacks one of the settings pepper, ops and mem");
    return key;
}

// Trims only space, tab, CR and LF, then lower-cases code point by code point. ASCII letters are
// mapped directly, and other characters go through ICU with the root locale.
std::string normalisePassword(std::string_view password) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!password.empty() && blank(password.front()))
        password.remove_prefix(1);
    while (!password.empty() && blank(password.back()))
        password.remove_suffix(1);
    // Each character on its own, as the program's fields lower-case text:
    // over the whole text the final-sigma rule would make "ΟΔΟΣ" and the
    // "οδοσ" they send differ. Bytes that are no UTF-8 pass unchanged.
    std::string out;
    out.reserve(password.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(password.data());
    const auto length = static_cast<int32_t>(password.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative c for a malformed sequence. Its raw bytes, from start to i,
        // are copied unchanged.
        if (c < 0x80) {
            if (c < 0)
                out.append(password.substr(static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(i - start)));
            else
                out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            continue;
        }
        // A single code point becomes at most two UTF-16 units, so in[2] always fits.
        UChar in[2];
        int32_t inLength = 0;
        U16_APPEND_UNSAFE(in, inLength, c);
        UChar lowered[8];
        UErrorCode status = U_ZERO_ERROR;
        // One character's lower-case form can be several code points (for example "İ" gives "i"
        // plus a combining dot). Eight units leave room for that. If ICU reports an error,
        // including a result that does not fit, the original bytes are kept instead.
        const int32_t n = u_strToLower(lowered, 8, in, inLength, "", &status);
        if (U_FAILURE(status)) {
            out.append(password.substr(static_cast<std::size_t>(start),
                                       static_cast<std::size_t>(i - start)));
            continue;
        }
        // Each lowered code point is written back as UTF-8, using one to four bytes.
        for (int32_t j = 0; j < n;) {
            UChar32 l = 0;
            U16_NEXT_UNSAFE(lowered, j, l);
            char utf8[4];
            int32_t k = 0;
            U8_APPEND_UNSAFE(utf8, k, l);
            out.append(utf8, static_cast<std::size_t>(k));
        }
    }
    return out;
}

// The salt comes from the pepper and the moment's whole seconds. Recoding a password with its
// stored change date therefore gives the same code, while the same password changed at another
// second gives a different one.
Result<double> passwordCode(const KeyMaterial& key, std::string_view password, Date moment) {
    if (!sodiumReady())
        return Error{err::kInternal, "the cryptography library failed to start"};
    if (!isDateInRange(moment.days))
        return Error{err::kBadArgument, "the moment of the password change is not a valid date"};
    std::string normal = normalisePassword(password);
    // The limit is checked on the normalised form, whose byte length can differ from what was
    // typed.
    if (normal.size() > kMaxPasswordBytes) {
        sodium_memzero(normal.data(), normal.size());
        return Error{err::kBadArgument, "the password is too long"};
    }

    // Days are converted to whole seconds. For example, 1.5 days gives 129600 seconds, and 1.5
    // days plus 0.4 s rounds to that same number.
    auto seconds = static_cast<int64_t>(std::llround(moment.days * 86400.0));
    // The 32-byte pepper is followed by the seconds' 8 bytes, lowest byte first, so negative
    // moments also give a fixed byte pattern.
    unsigned char material[sizeof key.pepper + 8];
    std::memcpy(material, key.pepper.data(), key.pepper.size());
    auto useconds = static_cast<uint64_t>(seconds);
    for (int i = 0; i < 8; ++i)
        material[key.pepper.size() + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(useconds >> (8 * i));
    // The BLAKE2b digest is 32 bytes, and its first 16 become the Argon2id salt.
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, material, sizeof material, nullptr, 0);
    sodium_memzero(material, sizeof material);
    static_assert(crypto_pwhash_SALTBYTES == 16);
    unsigned char salt[crypto_pwhash_SALTBYTES];
    std::memcpy(salt, digest, sizeof salt);

    // Only the first 8 of the 16 output bytes reach the code. They are read lowest byte first into
    // x.
    unsigned char out[16];
    int rc = crypto_pwhash(out, sizeof out, normal.data(), normal.size(), salt, key.opsLimit,
                           key.memLimit, crypto_pwhash_ALG_ARGON2ID13);
    sodium_memzero(normal.data(), normal.size());
    if (rc != 0)
        return Error{err::kInternal, "coding the password failed (out of memory?)"};
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | out[i];
    sodium_memzero(out, sizeof out);
    // x mod (2^52 − 1) lies in 0 … 2^52 − 2, so adding 1 gives 1 … 2^52 − 1. That is never 0, and
    // every such value is below 2^53, so the double holds it exactly.
    constexpr uint64_t kModulus = (uint64_t{1} << 52) - 1;
    return static_cast<double>(x % kModulus + 1);
}

}  // namespace kest
