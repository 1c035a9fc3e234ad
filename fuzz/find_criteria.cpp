// Find criteria as a list or an editor builds them from a row key or a typed
// name: what parses reads the same once written back, and finds the record
// that holds its value.

#include <charconv>

#include "Fuzz.h"
#include "recordset/FindCriteria.h"

using namespace kest;

namespace {

std::string literal(const Value& v) {
    if (v.type() == ValueType::Date)
        return "#" + formatDate(v.asDate()) + "#";
    if (v.type() == ValueType::Text) {
        std::string out = "'";
        for (char c : v.asText())
            out += c == '\'' ? "''" : std::string(1, c);
        return out + "'";
    }
    char buffer[400];
    auto end =
        std::to_chars(buffer, buffer + sizeof buffer, v.toDouble(), std::chars_format::fixed);
    return std::string(buffer, end.ptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);
    FindCriteria c;
    try {
        c = parseFindCriteria(text);
    } catch (const RecordsetError&) {
        return 0;
    }
    const FindCriteria again = parseFindCriteria("[" + c.field + "] = " + literal(c.value));
    FUZZ_CHECK(again.field == c.field);
    FUZZ_CHECK(again.value == c.value);
    // "]" ends a name in brackets: no criteria names the first field.
    Recordset rs({{"Other]", ValueType::Text}, {c.field, c.value.type()}});
    for (int i = 0; i < 2; ++i) {
        rs.appendRecord();
        rs.cellRef(rs.size() - 1, 1) = i == 0 ? Value::null() : c.value;
    }
    rs.MoveFirst();
    rs.Find(text);
    FUZZ_CHECK(rs.AbsolutePosition() == 2);
    return 0;
}
