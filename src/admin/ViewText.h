#pragma once

#include <QString>
#include <cstdio>

#include "recordset/Value.h"

namespace kest {

// The text a list shows for a value, made without the intermediate copies
// of Value::toText: the views turn millions of cells into texts at start.
inline QString viewText(const Value& v) {
    switch (v.type()) {
        case ValueType::Integer:
            return QString::number(v.asInt());
        case ValueType::Text: {
            const std::string_view text = v.asText();
            return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        }
        default:
            return QString::fromStdString(v.toText());
    }
}

// "10 000": digits grouped by threes with a space, whatever the locale.
inline QString groupedNumber(int n) {
    QString digits = QString::number(n);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, ' ');
    return digits;
}

// A row key: the letter followed by the record's identifier, in one piece.
inline QString rowKey(char letter, const Value& id) {
    if (id.type() != ValueType::Integer)
        return QLatin1Char(letter) + viewText(id);
    char buffer[16];
    buffer[0] = letter;
    int n = std::snprintf(buffer + 1, sizeof buffer - 1, "%d", id.asInt());
    return QString::fromLatin1(buffer, n + 1);
}

}  // namespace kest
