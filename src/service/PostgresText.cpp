/*
 * Converts between the driver's values and PostgreSQL's text forms. CopyRow::parse splits one COPY
 * text line at tabs. Fields without escapes stay views into the caller's buffer, and escaped
 * fields are decoded by unescape into decoded_, whose capacity is reserved first so earlier views
 * never move. texts turns parameters into strings plus a NULL mask, foldIdentifiers lowercases
 * double-quoted names, and isRead and locksRows classify a statement by its text.
 */
#include "service/PostgresText.h"

#include <cctype>
#include <cmath>

#include "recordset/AsciiText.h"
#include "service/Errors.h"

namespace kest::pg {

// The line must end in a newline, which is dropped. The loop runs up to i == size so the last
// field closes without a trailing tab: "a\t\\N\n" gives the field "a" and a NULL. Unescaped fields
// point into data, so the caller's buffer must outlive the row's views.
bool CopyRow::parse(const char* data, std::size_t size) {
    if (size == 0 || data[size - 1] != '\n')
        return false;
    --size;
    fields_.clear();
    decoded_.clear();
    decoded_.reserve(size);  // never longer than the line: views stay put
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\t')
            continue;
        std::string_view field(data + start, i - start);
        // A field that is exactly \N becomes a default view whose data() is null. isNull tests
        // that pointer, and getText returns "" for it.
        if (field == "\\N")
            fields_.emplace_back();
        else if (field.find('\\') == std::string_view::npos)
            fields_.push_back(field);
        else if (!unescape(field))
            return false;
        start = i + 1;
    }
    return true;
}

bool CopyRow::unescape(std::string_view field) {
    // from marks where this field's bytes begin in decoded_, so the view built at the end covers
    // only this field.
    const std::size_t from = decoded_.size();
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c == '\\') {
            // A backslash as the last character has nothing to escape, so the whole line is
            // rejected.
            if (++i == field.size())
                return false;
            c = field[i];
            switch (c) {
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'v':
                    c = '\v';
                    break;
                case 'x': {
                    // \x takes one or two hex digits. For "\x41z" it reads 4 and then 1, giving
                    // 0x41, and stops at z. (h | 0x20) folds A-F to a-f before the subtraction.
                    int v = 0, digits = 0;
                    while (digits < 2 && i + 1 < field.size() &&
                           std::isxdigit(static_cast<unsigned char>(field[i + 1]))) {
                        const char h = field[++i];
                        v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                        ++digits;
                    }
                    if (digits == 0)
                        return false;
                    c = static_cast<char>(v);
                    break;
                }
                default:
                    // Takes up to three octal digits: "\101" gives 1*64 + 0*8 + 1 = 65.
                    if (c >= '0' && c <= '7') {
                        int v = c - '0';
                        for (int digits = 1; digits < 3 && i + 1 < field.size() &&
                                             field[i + 1] >= '0' && field[i + 1] <= '7';
                             ++digits)
                            v = v * 8 + (field[++i] - '0');
                        c = static_cast<char>(v);
                    }
                    break;  // any other character stands for itself
            }
        }
        decoded_.push_back(c);
    }
    // decoded_ does not reallocate, because its reserved capacity covers the whole line. This view
    // therefore stays valid while later fields are appended.
    fields_.emplace_back(decoded_.data() + from, decoded_.size() - from);
    return true;
}

// Values as the text PostgreSQL parses: numbers in the C locale whatever the
// program's locale is, true as -1 like the SQLite driver stores it.
Result<std::vector<std::string>> texts(std::span<const Value> params, std::vector<bool>& null) {
    std::vector<std::string> out(params.size());
    // null is sized to params and reset to false before any marking. Empty and Null both leave an
    // empty string in out.
    null.assign(params.size(), false);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Value& v = params[i];
        char buffer[64];
        switch (v.type()) {
            case ValueType::Empty:
            case ValueType::Null:
                null[i] = true;
                break;
            case ValueType::Boolean:
                out[i] = v.asBool() ? "-1" : "0";
                break;
            case ValueType::Integer:
                out[i] = std::to_string(v.asInt());
                break;
            case ValueType::Double:
            // A Date is sent as its day count, like any double. Without a format, to_chars writes
            // the shortest text that reads back to the same double, independent of locale.
            case ValueType::Date: {
                double d = v.type() == ValueType::Date ? v.asDate().days : v.asDouble();
                if (std::isnan(d)) {
                    out[i] = "NaN";
                } else if (std::isinf(d)) {
                    out[i] = d > 0 ? "Infinity" : "-Infinity";
                } else {
                    auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
                    out[i].assign(buffer, end);
                }
                break;
            }
            case ValueType::Text:
                // The text is refused, naming the parameter by its 1-based position, instead of
                // being sent.
                if (v.asText().find('\0') != std::string::npos)
                    return Error{err::kStorage,
                                 "parameter " + std::to_string(i + 1) +
                                     " holds a NUL character, which PostgreSQL cannot store"};
                out[i] = v.asText();
                break;
        }
    }
    return out;
}

// Quoted identifiers in lower case, as PostgreSQL folds unquoted ones: the
// service quotes every name, and psql users and scripts can then write
// Users or users alike. Single-quoted literals are left as they are.
std::string foldIdentifiers(std::string_view sql) {
    std::string out(sql);
    // quote holds the open quote character, or 0 outside quotes. Only letters inside double quotes
    // are lowered, so "Users" becomes "users" while 'Users' stays as written.
    char quote = 0;
    for (char& c : out) {
        if (quote == 0) {
            if (c == '"' || c == '\'')
                quote = c;
        } else if (c == quote) {
            quote = 0;  // a doubled quote closes and reopens: the same result
        } else if (quote == '"' && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isRead(std::string_view sql) {
    // Only leading spaces are skipped. The first six characters are then compared in lower case,
    // so "  Select x" counts as a read.
    while (!sql.empty() && sql.front() == ' ')
        sql.remove_prefix(1);
    return sql.size() >= 6 && asciiLower(sql.substr(0, 6)) == "select";
}

// SELECT … FOR UPDATE / FOR SHARE, which COPY does not take.
bool locksRows(std::string_view sql) {
    // Each clause is matched as a substring with a leading space, anywhere in the lowered text.
    const std::string lower = asciiLower(sql);
    return lower.find(" for update") != std::string::npos ||
           lower.find(" for share") != std::string::npos ||
           lower.find(" for no key update") != std::string::npos ||
           lower.find(" for key share") != std::string::npos;
}

}  // namespace kest::pg
