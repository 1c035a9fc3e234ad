#include "service/Sql.h"

#include <climits>

#include "recordset/Wire.h"

namespace kest {

Sql& Sql::value(Value v) {
    params_.push_back(std::move(v));
    text_ += db_.param(static_cast<int>(params_.size()));
    return *this;
}

Sql& Sql::nullSafeEquals(std::string_view column, Value v) {
    const char* is = onPostgres(db_) ? " IS NOT DISTINCT FROM " : " IS ";
    if (v.type() == ValueType::Boolean) {
        // True is stored as -1, but any other non-zero number (1, from
        // another program or a hand edit) reads as true too, so it must
        // compare as true, not as a change by someone else.
        *this << "(";
        name(column) << " <> 0)" << is << "(";
        value(Value(v.asBool() ? 1 : 0));
        return *this << " <> 0)";
    }
    name(column);
    *this << is;
    return value(std::move(v));
}

namespace {

// A stored date outside the range of dates (written by another program or
// by hand) reads as Null, in process and over the wire alike: one bad cell
// never makes its table unreadable.
template <class Sink>
void readStoredCell(const RowView& row, int column, ValueType type, Sink&& sink) {
    if (row.isNull(column))
        return sink.null();
    switch (type) {
        case ValueType::Boolean:
            return sink.flag(row.getInt(column) != 0);
        case ValueType::Integer:
            return sink.whole(row.getInt(column));
        case ValueType::Double:
            return sink.number(row.getDouble(column));
        case ValueType::Date: {
            const double days = row.getDouble(column);
            return isDateInRange(days) ? sink.date(days) : sink.null();
        }
        default:
            return sink.text(row.getText(column));
    }
}

struct ValueSink {
    Value& out;
    void null() { out = Value::null(); }
    void flag(bool b) { out = Value(b); }
    void whole(int64_t i) { out = wholeNumber(i); }
    void number(double d) { out = Value(d); }
    void date(double d) { out = Value(Date{d}); }
    void text(std::string_view t) { out = Value(t); }
};

struct WireSink {
    WireTableWriter& writer;
    void null() { writer.addNull(); }
    void flag(bool b) { writer.addBool(b); }
    void whole(int64_t i) { writer.addInt(i); }
    void number(double d) { writer.addDouble(d); }
    void date(double d) { writer.addDouble(d); }
    void text(std::string_view t) { writer.addText(t); }
};

}  // namespace

Value readCell(const RowView& row, int column, ValueType type) {
    Value v;
    readStoredCell(row, column, type, ValueSink{v});
    return v;
}

void writeCell(const RowView& row, int column, ValueType type, WireTableWriter& writer) {
    readStoredCell(row, column, type, WireSink{writer});
}

Value ridValue(int64_t rid) {
    if (rid >= INT32_MIN && rid <= INT32_MAX)
        return Value(static_cast<int32_t>(rid));
    return Value(static_cast<double>(rid));
}

std::optional<int64_t> readKey(const RowView& row, int column) {
    if (row.isNull(column))
        return std::nullopt;
    return row.getInt(column);
}

}  // namespace kest
