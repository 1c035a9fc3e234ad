// Date texts and date numbers: one range of dates for the parser, the value
// and the wire. A date that parses formats, parses back and is sent; a number
// is a date of every kind or of none.

#include <cstring>

#include "Fuzz.h"
#include "recordset/Wire.h"

using namespace kest;

namespace {

// Whether a recordset holding `d` in a Date field travels, and comes back whole.
bool sent(Date d) {
    Recordset rs({{"When", ValueType::Date}});
    rs.appendRecord();
    rs.cellRef(0, 0) = Value(d);
    std::string message;
    try {
        message = encodeRecordset(rs);
    } catch (const WireError&) {
        return false;
    }
    FUZZ_CHECK(decodeRecordset(message)->cell(0, 0) == Value(d));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == sizeof(double)) {
        double days = 0;
        std::memcpy(&days, data, sizeof days);
        const bool in = isDateInRange(days);
        FUZZ_CHECK(sent(Date{days}) == in);
        if (!in)
            return 0;
        FUZZ_CHECK(parseDate(formatSortableDate(Date{days})) == roundToSecond(Date{days}));
        FUZZ_CHECK(Value(days).toDate() == Date{days});
    }
    Date d;
    try {
        d = parseDate(fuzz::bytes(data, size));
    } catch (const ConversionError&) {
        return 0;
    }
    FUZZ_CHECK(isDateInRange(d.days) && roundToSecond(d) == d);
    FUZZ_CHECK(parseDate(formatDate(d)) == d);
    FUZZ_CHECK(Value(d.days).toDate() == d && Value(formatDate(d)).toDate() == d);
    FUZZ_CHECK(sent(d));
    return 0;
}
