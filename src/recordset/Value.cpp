/*
 * Converts cells between kinds by the platform's rules, manages the text storage of the 16-byte
 * cell, and turns date numbers into calendar text and back. Every failed conversion throws
 * ConversionError through fail; a Null makes each to-conversion except toText throw, and an Empty
 * gives zero, False or "". Date numbers are split into a day and a second of that day by
 * splitUnchecked and rebuilt by combine, while the civil-date helpers map days to year, month and
 * day. A text cell is inline, owned on the heap or borrowed, as tag_ says. Copying or moving gives
 * a value that owns its text, while relocate keeps a borrowed text borrowed.
 */
#include "recordset/Value.h"

#include <climits>
#include "recordset/AsciiText.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kest {

namespace {

// The fraction of a date number times this gives the second of the day: 0.25 × 86400 = 21600,
// which is 06:00.
constexpr int64_t kSecondsPerDay = 86400;
// The platform's date range: 1 January 100 to 31 December 9999.
constexpr double kMinDay = -657434.0;
constexpr double kMaxDay = 2958465.0;
// Days from 1970-01-01 to 1899-12-30 (the day numbers' origin).
constexpr int64_t kOriginFromUnix = -25569;

// Strips blanks from both ends without copying. An all-blank text becomes empty, which the parsers
// then refuse.
std::string_view trim(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

[[noreturn]] void fail(const std::string& what) {
    throw ConversionError(what);
}

// Error messages show at most the first 40 bytes of a text, with "..." after a longer one, so a
// huge cell cannot swell the message.
std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::string out = "\"";
    out.append(text.substr(0, kShown));
    if (text.size() > kShown)
        out += "...";
    out += '"';
    return out;
}

// Text as a number, the whole text or nothing; surrounding blanks are allowed.
double parseNumber(std::string_view raw) {
    // Blanks are dropped before checking, so " 12 " gives 12, while errors still quote the raw
    // text.
    std::string_view s = trim(raw);
    if (s.empty())
        fail("Type mismatch: an empty text is not a number");
    std::string_view digits = s;
    // from_chars takes no leading '+', so it is skipped here and "+12" gives 12.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    // from_chars takes "inf" and "nan", which are no numbers for a field.
    if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) ||
                            digits.front() == '.' || digits.front() == '-')) {
        fail("Type mismatch: " + quoted(raw) + " is not a number");
    }
    double d = 0;
    // The whole trimmed text must be consumed. "12abc" stops early and fails, "1e400" sets ec, and
    // "-inf" passes the first-character test but fails isfinite.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(d)) {
        fail("Type mismatch: " + quoted(raw) + " is not a number");
    }
    return d;
}

int32_t roundToInt(double d) {
    if (std::isnan(d))
        fail("Overflow: not a number cannot become an integer");
    // The default rounding mode is to nearest, ties to even: the platform's rule.
    double r = std::nearbyint(d);
    // Bounds are checked after rounding. 2147483647.4 becomes 2147483647 and fits, 2147483647.5
    // rounds to 2147483648 and fails, and -2147483648.5 ties to the even -2147483648 and fits.
    if (r < -2147483648.0 || r > 2147483647.0) {
        fail("Overflow: " + std::to_string(d) + " does not fit a 32-bit integer");
    }
    return static_cast<int32_t>(r);
}

// Gives the shortest text that reads back as the same double, so 0.1 gives "0.1". to_string serves
// only if to_chars reports an error.
std::string formatDouble(double d) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    if (ec != std::errc())
        return std::to_string(d);
    return std::string(buf.data(), end);
}

// Howard Hinnant's civil-date algorithms, on days since 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end of a year.
    y -= m <= 2 ? 1 : 0;
    // Eras of 400 years (146097 days) repeat exactly. Subtracting 399 makes the division floor for
    // negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: (153 × months since March + 2) / 5 gives the days before that
    // month, so March gives 0 and April 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the count from the era origin, 1 March of year 0, to days since 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int year;
    int month;
    int day;
};

Civil civilFromDays(int64_t z) {
    // Works backwards from daysFromCivil: it shifts to the March-based origin and floor-divides
    // into 400-year eras.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Year within the era, correcting for the leap days that the 4-, 100- and 400-year cycles put
    // into doe.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 belong to the next calendar year in the March-based count.
    return {static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12. validCalendar tests the month before it calls, so its && order keeps a
    // bad month away from the array.
    return m == 2 && isLeap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// A date number split into its day number and the second of that day, rounded
// to the nearest second. Before the origin the integer part counts days
// backwards while the fraction is still the time of day, so -1.25 is the day
// before the origin at 06:00.
struct DayTime {
    int64_t day;
    int64_t second;
};

DayTime splitUnchecked(Date d) {
    // trunc, not floor: the integer part counts days on either side of the origin and the
    // fraction's sign is dropped, so -0.5 and 0.5 both read as day 0 at 12:00.
    double whole = std::trunc(d.days);
    double fraction = std::fabs(d.days - whole);
    auto day = static_cast<int64_t>(whole);
    // Rounded to the nearest second: a fraction of 0.75 gives 64800, which is 18:00.
    auto second = static_cast<int64_t>(std::llround(fraction * kSecondsPerDay));
    if (second >= kSecondsPerDay) {
        // 23:59:59.6 is the next day at midnight, whichever side of the origin.
        second -= kSecondsPerDay;
        day += 1;
    }
    return {day, second};
}

// NaN, infinities and numbers past either end throw Overflow. The Date returned keeps the exact
// number, unrounded.
Date checkedDate(double days) {
    if (!isDateInRange(days))
        fail("Overflow: " + formatDouble(days) + " is outside the range of dates");
    return Date{days};
}

DayTime split(Date d) {
    return splitUnchecked(checkedDate(d.days));
}

// The reverse of splitUnchecked: for a negative day the time is subtracted, so day -1 with 21600
// seconds gives -1.25. Day 0 adds its fraction, since trunc gives day 0 for both signs.
Date combine(int64_t day, int64_t second) {
    double fraction = static_cast<double>(second) / static_cast<double>(kSecondsPerDay);
    auto whole = static_cast<double>(day);
    return Date{day < 0 ? whole - fraction : whole + fraction};
}

// Keeps only the last two digits. Callers pass hours below 24 and minutes and seconds below 60.
std::string twoDigits(int64_t n) {
    std::string s(2, '0');
    s[0] = static_cast<char>('0' + n / 10 % 10);
    s[1] = static_cast<char>('0' + n % 10);
    return s;
}

std::string formatDay(int64_t day) {
    // Day d is d + kOriginFromUnix days from 1970-01-01, the numbering civilFromDays takes.
    Civil c = civilFromDays(day + kOriginFromUnix);
    std::array<char, 16> buf{};
    // Sixteen bytes hold "yyyy-mm-dd" and its terminator for any four-digit year.
    std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf.data();
}

// 3661 gives "01:01:01". After splitUnchecked, second is always below 86400.
std::string formatTime(int64_t second) {
    return twoDigits(second / 3600) + ":" + twoDigits(second / 60 % 60) + ":" +
           twoDigits(second % 60);
}

// A small cursor over the date text.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool atEnd() const { return pos_ == s_.size(); }
    bool accept(char c) {
        if (!atEnd() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Any run of spaces or 'T' counts, so a time may follow its date after a space or a 'T'.
    // Returns false when there is none.
    bool acceptBlanks() {
        std::size_t start = pos_;
        while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == 'T'))
            ++pos_;
        return pos_ > start;
    }
    // Between minDigits and maxDigits decimal digits; -1 when absent.
    int number(std::size_t minDigits, std::size_t maxDigits) {
        // Digits beyond maxDigits make the call fail rather than stop, so "12345" read with a
        // maximum of 4 gives -1, not 1234 followed by a stray 5.
        std::size_t start = pos_;
        int value = 0;
        while (!atEnd() && pos_ - start < maxDigits && s_[pos_] >= '0' && s_[pos_] <= '9') {
            value = value * 10 + (s_[pos_] - '0');
            ++pos_;
        }
        if (pos_ - start < minDigits)
            return -1;
        if (!atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9')
            return -1;
        return value;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Years 100 to 9999 match the date range.
bool validCalendar(int year, int month, int day) {
    return year >= 100 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= daysInMonth(year, month);
}

// A second of 60 is refused, which is why nowDate clamps a leap second.
bool validClock(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// "hh:nn" or "hh:nn:ss"; false when the text does not hold one.
bool scanTime(Scanner& in, int& hour, int& minute, int& second) {
    // The hour takes one or two digits, the minutes and seconds exactly two, so "9:05" passes and
    // "9:5" fails.
    hour = in.number(1, 2);
    if (hour < 0 || !in.accept(':'))
        return false;
    minute = in.number(2, 2);
    if (minute < 0)
        return false;
    second = 0;
    if (in.accept(':')) {
        second = in.number(2, 2);
        if (second < 0)
            return false;
    }
    return validClock(hour, minute, second);
}

}  // namespace

// Text accepts "true" or "false" in any case with blanks around them, or else any number. "" or
// "yes" throws a type mismatch.
bool Value::toBool() const {
    switch (type()) {
        case ValueType::Empty:
            return false;
        case ValueType::Null:
            fail("Invalid use of Null");
        case ValueType::Boolean:
            return asBool();
        case ValueType::Integer:
            return asInt() != 0;
        case ValueType::Double:
            return asDouble() != 0.0;
        case ValueType::Date:
            return asDate().days != 0.0;
        case ValueType::Text: {
            std::string_view s = trim(asText());
            if (equalsIgnoringCase(s, "true"))
                return true;
            if (equalsIgnoringCase(s, "false"))
                return false;
            return parseNumber(s) != 0.0;
        }
    }
    // Reached only by a tag outside ValueType's enumerators. The Null cases never fall through,
    // since fail does not return.
    fail("Type mismatch");
}

int32_t Value::toInt() const {
    switch (type()) {
        case ValueType::Empty:
            return 0;
        case ValueType::Null:
            fail("Invalid use of Null");
        case ValueType::Boolean:
            // True converts to -1, the platform's value, not to 1.
            return asBool() ? -1 : 0;
        case ValueType::Integer:
            return asInt();
        case ValueType::Double:
            // Doubles round half to even, so 2.5 gives 2 and 3.5 gives 4. Anything beyond 32 bits
            // throws Overflow.
            return roundToInt(asDouble());
        case ValueType::Date:
            // The day number with its time of day rounded: 1.75 gives 2.
            return roundToInt(asDate().days);
        case ValueType::Text:
            // Text "2.5" gives 2 by the same rounding.
            return roundToInt(parseNumber(asText()));
    }
    fail("Type mismatch");
}

double Value::toDouble() const {
    switch (type()) {
        case ValueType::Empty:
            return 0.0;
        case ValueType::Null:
            fail("Invalid use of Null");
        case ValueType::Boolean:
            return asBool() ? -1.0 : 0.0;
        case ValueType::Integer:
            return asInt();
        case ValueType::Double:
            return asDouble();
        case ValueType::Date:
            return asDate().days;
        case ValueType::Text:
            return parseNumber(asText());
    }
    fail("Type mismatch");
}

Date Value::toDate() const {
    switch (type()) {
        case ValueType::Empty:
            // Empty is day 0, the origin. Booleans give -1 or 0, both inside the range, so they
            // are not checked.
            return Date{0.0};
        case ValueType::Null:
            fail("Invalid use of Null");
        case ValueType::Boolean:
            return Date{asBool() ? -1.0 : 0.0};
        case ValueType::Integer:
            // Numbers are checked against the date range, so 3000000 throws Overflow.
            return checkedDate(asInt());
        case ValueType::Double:
            return checkedDate(asDouble());
        case ValueType::Date:
            // A Date is checked again, so one held outside the range throws here too.
            return checkedDate(asDate().days);
        case ValueType::Text:
            return parseDate(asText());
    }
    fail("Type mismatch");
}

std::string Value::toText() const {
    switch (type()) {
        case ValueType::Empty:
        case ValueType::Null:
            return {};
        case ValueType::Boolean:
            // Capitalised as the platform writes Booleans. toBool reads them back in any case.
            return asBool() ? "True" : "False";
        case ValueType::Integer:
            return std::to_string(asInt());
        case ValueType::Double:
            return formatDouble(asDouble());
        case ValueType::Date:
            return formatDate(asDate());
        case ValueType::Text:
            return std::string(asText());
    }
    return {};
}

Value Value::convertTo(ValueType target) const {
    // Null and Empty keep their kind whatever the target, so a blank cell stays blank in any
    // field.
    if (isNull() || isEmpty())
        return *this;
    // The same kind gives a plain copy, with no rounding and no range check.
    if (type() == target)
        return *this;
    switch (target) {
        case ValueType::Empty:
            return Value();
        case ValueType::Null:
            return Value::null();
        case ValueType::Boolean:
            return Value(toBool());
        case ValueType::Integer:
            return Value(toInt());
        case ValueType::Double:
            return Value(toDouble());
        case ValueType::Date:
            return Value(toDate());
        case ValueType::Text:
            return Value(toText());
    }
    fail("Type mismatch");
}

bool operator==(const Value& a, const Value& b) {
    auto numeric = [](ValueType t) { return t == ValueType::Integer || t == ValueType::Double; };
    const ValueType type = a.type();
    // Integer 2 equals Double 2.0. Other pairs of kinds, such as a Date and a Double with the same
    // number, are unequal.
    if (type != b.type()) {
        if (numeric(type) && numeric(b.type()))
            return a.toDouble() == b.toDouble();
        return false;
    }
    switch (type) {
        case ValueType::Empty:
        case ValueType::Null:
            return true;
        case ValueType::Boolean:
            return a.asBool() == b.asBool();
        case ValueType::Integer:
            return a.asInt() == b.asInt();
        case ValueType::Double:
            // By IEEE rules a NaN Double is never equal, not even to itself.
            return a.asDouble() == b.asDouble();
        case ValueType::Date:
            return a.asDate() == b.asDate();
        case ValueType::Text:
            // Compared byte by byte, so case counts: "a" differs from "A".
            return a.asText() == b.asText();
    }
    return false;
}

// Owned and borrowed texts are copied into new heap storage, so each value frees only its own.
// Every other kind, inline texts included, is just its bytes.
Value::Value(const Value& other) : tag_(other.tag_) {
    if (tag_ == kOwnedTag || tag_ == kBorrowedTag)
        setText(other.asText());
    else
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
}

Value::Value(Value&& other) noexcept : tag_(other.tag_) {
    // A borrowed text is copied, not taken, and the source is left untouched.
    if (tag_ == kBorrowedTag) {
        // Out of the recordset, into a value of its own.
        setText(other.asText());
        return;
    }
    // Other kinds are taken bit for bit. The source becomes Empty, so its destructor cannot free a
    // heap text that has moved.
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.tag_ = 0;
}

Value& Value::operator=(const Value& other) {
    // Copies first and then moves the copy in, so a copy that throws leaves *this as it was.
    if (this != &other)
        *this = Value(other);
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this == &other)
        return *this;
    // Frees this value's old heap text before the tag is overwritten. A self-move returns above,
    // since going on would free the very text being taken.
    release();
    tag_ = other.tag_;
    if (tag_ == kBorrowedTag) {
        setText(other.asText());
        return *this;
    }
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.tag_ = 0;
    return *this;
}

// Leaves the old content, if any, to the caller: only for a value that owns
// nothing at that moment.
void Value::setText(std::string_view s) {
    // Tags from kInlineTag up give the length: a 5-byte text gets tag 21 and uses no heap memory.
    if (s.size() <= kInlineText) {
        std::memcpy(bytes_, s.data(), s.size());
        tag_ = static_cast<uint8_t>(kInlineTag + s.size());
        return;
    }
    if (s.size() > UINT32_MAX)
        throw std::length_error("A text of 4 GB or more cannot be a value");
    // The pointer goes at offset 0 and the 32-bit length at kSizeAt, both inside the 15 bytes. The
    // owned tag tells release to free the pointer.
    char* heap = new char[s.size()];
    std::memcpy(heap, s.data(), s.size());
    store(static_cast<const char*>(heap));
    store(static_cast<uint32_t>(s.size()), kSizeAt);
    tag_ = kOwnedTag;
}

void Value::borrow(std::string_view s) {
    // Clearing the tag after release leaves an Empty that owns nothing, as setText requires.
    release();
    tag_ = 0;
    // Short texts are copied inline, where a pointer would save nothing. Over-long ones reach
    // setText's length error.
    if (s.size() <= kInlineText || s.size() > UINT32_MAX) {
        setText(s);
        return;
    }
    // Only the pointer and length are stored, so the bytes must stay where the recordset keeps
    // them.
    store(s.data());
    store(static_cast<uint32_t>(s.size()), kSizeAt);
    tag_ = kBorrowedTag;
}

void Value::relocate(Value& from, Value& to) noexcept {
    if (&from == &to)
        return;
    // Any heap text of `to` is freed. `from` ends Empty, so only `to` holds the moved pointer,
    // owned or borrowed.
    to.release();
    std::memcpy(to.bytes_, from.bytes_, sizeof to.bytes_);
    to.tag_ = from.tag_;
    from.tag_ = 0;
}

std::string formatDate(Date d) {
    // Day 0 drops the date and midnight drops the time. 0.5 gives "12:00:00", and 0 itself gives
    // "00:00:00".
    DayTime dt = split(d);
    if (dt.day == 0)
        return formatTime(dt.second);
    if (dt.second == 0)
        return formatDay(dt.day);
    return formatDay(dt.day) + " " + formatTime(dt.second);
}

std::string formatSortableDate(Date d) {
    // Every in-range date has a four-digit year and both parts, so these texts sort in date order.
    DayTime dt = split(d);
    return formatDay(dt.day) + " " + formatTime(dt.second);
}

Date parseDate(std::string_view raw) {
    // Trimmed first, while the error quotes the raw text.
    std::string_view text = trim(raw);
    auto bad = [&]() -> ConversionError {
        return ConversionError("Type mismatch: " + quoted(raw) + " is not a date");
    };
    Scanner in(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool hasDate = false;

    // A copy of the cursor looks at the first digits and the separator after them to choose the
    // form. The real cursor then reads from the start with that form's exact widths.
    Scanner probe = in;
    // Up to four digits, so a text that starts with five digits fails here.
    int first = probe.number(1, 4);
    if (first < 0)
        throw bad();
    if (probe.accept('-')) {
        // yyyy-mm-dd
        year = in.number(4, 4);
        // The year is exactly four digits, so a "yy-mm-dd" text fails.
        if (year < 0 || !in.accept('-'))
            throw bad();
        month = in.number(1, 2);
        if (month < 0 || !in.accept('-'))
            throw bad();
        day = in.number(1, 2);
        if (day < 0)
            throw bad();
        hasDate = true;
    } else if (probe.accept('/')) {
        // dd/mm/yyyy
        day = in.number(1, 2);
        // The day comes first, so "1/2/yyyy" is the first of February.
        if (day < 0 || !in.accept('/'))
            throw bad();
        month = in.number(1, 2);
        if (month < 0 || !in.accept('/'))
            throw bad();
        year = in.number(4, 4);
        if (year < 0)
            throw bad();
        hasDate = true;
    }

    if (hasDate) {
        // The calendar date is checked before any time, so the 30th of February fails.
        if (!validCalendar(year, month, day))
            throw bad();
        // A date may stand alone. A time after it needs at least one space or 'T' between the two.
        if (!in.atEnd()) {
            if (!in.acceptBlanks() || !scanTime(in, hour, minute, second))
                throw bad();
        }
    } else if (!scanTime(in, hour, minute, second)) {
        // Without a date the whole text must be a time, which gives day number 0.
        throw bad();
    }
    // Anything left over, such as a fraction of a second, fails.
    if (!in.atEnd())
        throw bad();

    // Subtracting kOriginFromUnix turns days since 1970-01-01 into day numbers from the origin.
    int64_t dayNumber =
        hasDate ? daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                      kOriginFromUnix
                : 0;
    return combine(dayNumber, int64_t{hour} * 3600 + minute * 60 + second);
}

bool isDateInRange(double days) {
    // The day before the first and the day after the last can round into
    // the range only from inside it.
    if (!(days > kMinDay - 1 && days < kMaxDay + 1))
        return false;
    // Then the rounded day decides: kMaxDay + 0.999999 rounds into the day after and is out. NaN
    // has already failed the comparison above.
    const DayTime dt = splitUnchecked(Date{days});
    return dt.day >= kMinDay && dt.day <= kMaxDay;
}

Date makeDate(int year, int month, int day, int hour, int minute, int second) {
    // Both the date and the time are checked, so makeDate never gives a date outside the range.
    if (!validCalendar(year, month, day) || !validClock(hour, minute, second)) {
        fail("Invalid date " + std::to_string(year) + "-" + std::to_string(month) + "-" +
             std::to_string(day) + " " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
             std::to_string(second));
    }
    int64_t dayNumber =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        kOriginFromUnix;
    return combine(dayNumber, int64_t{hour} * 3600 + minute * 60 + second);
}

Date nowDate() {
    using namespace std::chrono;
    // Half a second ahead, then floored: the nearest second.
    auto now = floor<seconds>(system_clock::now() + milliseconds(500));
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r is the re-entrant POSIX form and applies the local time zone.
    localtime_r(&t, &local);
    // tm_sec can be 60 for a leap second, which validClock refuses, so it is held at 59.
    return makeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec);
}

Date roundToSecond(Date d) {
    // 0.500005 is 12:00:00.432, which comes back as exactly 0.5.
    DayTime dt = split(d);
    return combine(dt.day, dt.second);
}

Value wholeNumber(int64_t stored) {
    // 3000000000 becomes the Double 3e9. Doubles hold every integer up to 2^53 exactly, and beyond
    // that the nearest double is kept.
    if (stored < INT32_MIN || stored > INT32_MAX)
        return Value(static_cast<double>(stored));
    return Value(static_cast<int32_t>(stored));
}

}  // namespace kest
