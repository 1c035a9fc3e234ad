/*
 * Turns a Find criteria string into a field name and a typed value, and tests one stored cell
 * against such a value. parseFindCriteria walks the text with a single index shared with its
 * skipBlanks helper: a field name, blanks, "=", blanks, one value, then nothing but blanks. Every
 * malformed step throws RecordsetError through malformed, quoting the whole criteria. The caller
 * converts the parsed value to the field's type before calling matchesCriteria, which compares by
 * that type.
 */
#include "recordset/FindCriteria.h"

#include <charconv>
#include <cmath>

#include "recordset/AsciiText.h"
#include "recordset/Recordset.h"

namespace kest {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Marked noreturn so that each check can end the parse without a return after it.
[[noreturn]] void malformed(std::string_view criteria, const char* why) {
    throw RecordsetError("Malformed Find criteria \"" + std::string(criteria) + "\": " + why);
}

}  // namespace

FindCriteria parseFindCriteria(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(text[i]))
            ++i;
    };

    FindCriteria c;
    skipBlanks();
    if (i < n && text[i] == '[') {
        std::size_t close = text.find(']', i + 1);
        // An empty "[]" is rejected like an unclosed bracket; a bracketed name may hold blanks or
        // any character other than ']'.
        if (close == std::string_view::npos || close == i + 1) {
            malformed(text, "unclosed field name");
        }
        c.field = std::string(text.substr(i + 1, close - i - 1));
        i = close + 1;
    } else {
        std::size_t start = i;
        while (i < n && isNameChar(text[i]))
            ++i;
        if (i == start)
            malformed(text, "a field name is expected");
        c.field = std::string(text.substr(start, i - start));
    }
    skipBlanks();
    // Any other operator, such as "<" or "<>", ends the parse here.
    if (i >= n || text[i] != '=')
        malformed(text, "only \"=\" comparisons are supported");
    ++i;
    skipBlanks();
    if (i >= n)
        malformed(text, "a value is expected");

    char open = text[i];
    if (open == '\'' || open == '"' || open == '#') {
        std::string literal;
        ++i;
        bool closed = false;
        while (i < n) {
            // The first quote not followed by its double closes the literal, so 'it''s' reads as
            // it's; after '#' the first # closes.
            char ch = text[i++];
            if (ch == open) {
                // A doubled quote stands for one quote; dates have no escapes.
                if (open != '#' && i < n && text[i] == open) {
                    literal += ch;
                    ++i;
                    continue;
                }
                closed = true;
                break;
            }
            literal += ch;
        }
        if (!closed)
            malformed(text, "unclosed quote");
        // A ConversionError from parseDate becomes a RecordsetError, so callers see one kind of
        // error for any malformed criteria.
        if (open == '#') {
            try {
                c.value = Value(parseDate(literal));
            } catch (const ConversionError&) {
                malformed(text, "not a date between # signs");
            }
        } else {
            c.value = Value(std::move(literal));
        }
    } else {
        std::size_t start = i;
        if (i < n && (text[i] == '-' || text[i] == '+'))
            ++i;
        std::size_t digitsStart = i;
        while (i < n && isDigit(text[i]))
            ++i;
        bool decimal = false;
        if (i < n && text[i] == '.') {
            decimal = true;
            ++i;
            while (i < n && isDigit(text[i]))
                ++i;
        }
        // Traced: "-" and "abc" have no digits and fail; "." fails as a lone point; ".5" and "5."
        // both pass.
        if (i == digitsStart || (decimal && i == digitsStart + 1)) {
            malformed(text, "a number or a quoted text is expected");
        }
        std::string_view token = text.substr(start, i - start);
        // std::from_chars does not accept a leading '+', so it is dropped; a '-' stays.
        if (token.front() == '+')
            token.remove_prefix(1);
        double d = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
        // A digit string too long for a double fails here rather than becoming infinite.
        if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(d)) {
            malformed(text, "the number cannot be read");
        }
        // "42" becomes Integer 42; "42.0" and "3000000000" become Double.
        if (!decimal && d >= -2147483648.0 && d <= 2147483647.0) {
            c.value = Value(static_cast<int32_t>(d));
        } else {
            c.value = Value(d);
        }
    }
    skipBlanks();
    // Trailing text, such as a second condition, is rejected.
    if (i != n)
        malformed(text, "unexpected text after the value");
    return c;
}

// Requires `wanted` already converted to `type`: asText, asBool and asDate read it as that kind.
bool matchesCriteria(const Value& cell, const Value& wanted, ValueType type) {
    if (cell.isBlank())
        return false;
    try {
        switch (type) {
            case ValueType::Text:
                // A non-text cell is compared through its text form, so only the wanted text has
                // to be of Text kind.
                return cell.type() == ValueType::Text
                           ? equalsIgnoringCase(cell.asText(), wanted.asText())
                           : equalsIgnoringCase(cell.toText(), wanted.asText());
            case ValueType::Boolean:
                return cell.toBool() == wanted.asBool();
            case ValueType::Date:
                // Both sides are rounded before comparing, so times differing only below the
                // rounding still match.
                return roundToSecond(cell.toDate()) == roundToSecond(wanted.asDate());
            case ValueType::Integer:
            case ValueType::Double:
                // Integer and Double fields both compare as doubles, so a cell holding 2 matches a
                // wanted 2.0.
                return cell.toDouble() == wanted.toDouble();
            case ValueType::Empty:
            case ValueType::Null:
                return false;
        }
    } catch (const ConversionError&) {
        // A cell of a foreign kind that cannot be compared is simply no match.
    }
    // Reached when a conversion failed and was caught above.
    return false;
}

}  // namespace kest
