#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kest {

// The kinds a value can hold. Empty is "never assigned"; Null is the database's
// missing value. Booleans follow the platform: True is -1, False is 0.
enum class ValueType : uint8_t { Empty, Null, Boolean, Integer, Double, Date, Text };

// A date number: days since 30 December 1899, the time of day as the fraction.
struct Date {
    double days = 0.0;
    friend bool operator==(Date, Date) = default;
};

// Thrown when a value cannot be converted to the type that is asked for
// (text "abc" or "" into a number or a date field, for instance). Callers that
// skip failing statements catch it and go on.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Recordset;

// One cell: 16 bytes whatever it holds, so that a table of a million rows
// costs little more than its wire form. Texts of up to kInlineText bytes are
// held in the value itself; longer ones on the heap or, for cells a
// recordset decoded, in that recordset's text blocks (a borrowed text).
// Copying or moving a value out of a recordset always gives one that owns
// its text, so no value outlives the storage it points into.
class Value {
public:
    static constexpr std::size_t kInlineText = 15;

    Value() = default;  // Empty
    static Value null() {
        Value v;
        v.tag_ = kNullTag;
        return v;
    }
    Value(bool b) : tag_(static_cast<uint8_t>(ValueType::Boolean)) { store(b); }
    Value(int32_t i) : tag_(static_cast<uint8_t>(ValueType::Integer)) { store(i); }
    Value(double d) : tag_(static_cast<uint8_t>(ValueType::Double)) { store(d); }
    Value(Date d) : tag_(static_cast<uint8_t>(ValueType::Date)) { store(d.days); }
    Value(const std::string& s) { setText(s); }
    Value(std::string_view s) { setText(s); }
    Value(const char* s) { setText(s); }

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() { release(); }

    ValueType type() const {
        return tag_ >= kOwnedTag ? ValueType::Text : static_cast<ValueType>(tag_);
    }
    bool isEmpty() const { return tag_ == 0; }
    bool isNull() const { return tag_ == kNullTag; }
    // Null or Empty: a field that holds nothing, however it came to.
    bool isBlank() const { return isEmpty() || isNull(); }

    // Conversions with the platform's defaults. Each throws ConversionError when
    // the value has no such form: Empty converts to 0, "" or False; Null to
    // nothing (it throws), as the platform's "invalid use of Null".
    bool toBool() const;
    int32_t toInt() const;       // rounds doubles half to even; text "12" gives 12
    double toDouble() const;     // a Date gives its day number
    Date toDate() const;         // numbers are day numbers; text is parsed, see fromText
    std::string toText() const;  // Null gives ""; dates as "yyyy-mm-dd hh:nn:ss" (see formatDate)

    // Typed access without conversion; undefined unless type() matches.
    bool asBool() const { return load<bool>(); }
    int32_t asInt() const { return load<int32_t>(); }
    double asDouble() const { return load<double>(); }
    Date asDate() const { return Date{load<double>()}; }
    // The text in place: valid while the value is unchanged (for a cell,
    // until its recordset changes), as a reference to a member would be.
    std::string_view asText() const {
        if (tag_ >= kInlineTag)
            return {bytes_, static_cast<std::size_t>(tag_ - kInlineTag)};
        return {load<const char*>(), load<uint32_t>(kSizeAt)};
    }

    // Converts to a value of the given field type (Boolean, Integer, Double,
    // Date or Text), following the same rules; Null and Empty stay as they are.
    Value convertTo(ValueType target) const;

    // Same kind and same content. Numbers of different kinds compare by value.
    friend bool operator==(const Value& a, const Value& b);

private:
    friend class Recordset;

    // tag_: a ValueType below kOwnedTag; a heap text, a borrowed text, or an
    // inline text of (tag_ - kInlineTag) bytes.
    static constexpr uint8_t kNullTag = static_cast<uint8_t>(ValueType::Null);
    static constexpr uint8_t kOwnedTag = static_cast<uint8_t>(ValueType::Text);
    static constexpr uint8_t kBorrowedTag = kOwnedTag + 1;
    static constexpr uint8_t kInlineTag = 16;
    static constexpr std::size_t kSizeAt = sizeof(const char*);

    template <class T>
    T load(std::size_t at = 0) const {
        T out;
        std::memcpy(&out, bytes_ + at, sizeof(T));
        return out;
    }
    template <class T>
    void store(T in, std::size_t at = 0) {
        std::memcpy(bytes_ + at, &in, sizeof(T));
    }
    void setText(std::string_view s);
    void release() noexcept {
        if (tag_ == kOwnedTag)
            delete[] load<char*>();
    }
    // Becomes a text that lies in storage a recordset keeps for as long as
    // the cell.
    void borrow(std::string_view s);
    // Moves the bits of `from` into `to`, a borrowed text staying borrowed:
    // for a recordset shifting its own cells.
    static void relocate(Value& from, Value& to) noexcept;

    alignas(8) char bytes_[kInlineText] = {};
    uint8_t tag_ = 0;
};

static_assert(sizeof(Value) == 16);

// The platform's default text form of a date number: "yyyy-mm-dd hh:nn:ss";
// the date alone when there is no time of day, the time alone ("hh:nn:ss")
// for day 0. The value is rounded to the nearest second.
std::string formatDate(Date d);
// "yyyy-mm-dd hh:nn:ss" always (the sortable form of hidden sort columns).
std::string formatSortableDate(Date d);
// Parses the forms formatDate writes, plus "yyyy-mm-dd hh:nn" and "dd/mm/yyyy"
// variants; throws ConversionError otherwise.
Date parseDate(std::string_view text);
// The one range of dates that the parser, the values, the wire and the
// windows take: a finite date number whose moment, to the nearest second,
// lies from 1 January 100 00:00:00 to 31 December 9999 23:59:59.
bool isDateInRange(double days);
// Date numbers from a calendar date and time and back.
Date makeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The current local date and time, rounded to the second.
Date nowDate();
// A date number rounded to the nearest second.
Date roundToSecond(Date d);

// The value of a stored whole number in an Integer field. Fields are 32 bits
// wide, but another program may have stored more: such a number is kept as
// the nearest Double rather than refused, so that one bad cell does not cost
// the whole table. Every reader of stored or sent numbers goes through here.
Value wholeNumber(int64_t stored);

}  // namespace kest
