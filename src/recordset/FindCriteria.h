#pragma once

#include <string>
#include <string_view>

#include "recordset/Value.h"

namespace kest {

// A parsed Find criteria, "<field> = <value>": the field by name (bare or in
// brackets), the value as a quoted text, a date between # signs or a number.
struct FindCriteria {
    std::string field;
    Value value;
};

// Throws RecordsetError naming what is malformed.
FindCriteria parseFindCriteria(std::string_view text);

// Whether a stored cell equals the criteria value, already of the field's
// type: texts ignoring letter case, dates to the second, numbers by value.
// Null, Empty and cells that cannot be compared match nothing.
bool matchesCriteria(const Value& cell, const Value& wanted, ValueType type);

}  // namespace kest
