#pragma once

#include <QString>

#include "recordset/Value.h"

namespace kest {

// The text a list shows for a value, made without the intermediate copies
// of Value::toText: the views turn millions of cells into texts at start.
inline QString viewText(const Value& v) {
    switch (v.type()) {
        case ValueType::Integer:
            return QString::number(v.asInt());
        case ValueType::Text:
            return QString::fromStdString(v.asText());
        default:
            return QString::fromStdString(v.toText());
    }
}

inline bool present(const Value& v) {
    return !v.isNull() && !v.isEmpty();
}

}  // namespace kest
