#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"
#include "Result.h"
#include "Schema.h"

namespace kest {

class WireTableWriter;

// Every table carries this hidden row id: it orders rows as stored and names
// a row whose key is broken.
constexpr std::string_view kRid = kRowIdColumn;

// Builds one statement: names pass through quoteIdent only after the schema
// check, every value becomes a parameter.
class Sql {
public:
    explicit Sql(Connection& db) : db_(db) {}
    Sql& operator<<(std::string_view text) {
        text_ += text;
        return *this;
    }
    Sql& name(std::string_view ident) {
        text_ += quoteIdent(ident);
        return *this;
    }
    Sql& value(Value v);
    // "a IS b" with nulls equal to each other, in the connection's dialect.
    Sql& nullSafeEquals(std::string_view column, Value v);
    Status execute(int64_t* changed = nullptr) { return db_.execute(text_, params_, changed); }
    Status query(const std::function<void(const RowView&)>& onRow) {
        return db_.query(text_, params_, onRow);
    }

private:
    Connection& db_;
    std::string text_;
    std::vector<Value> params_;
};

// A stored cell in the form the schema gives its field. readCell and
// writeCell are the one reading of stored cells, for the recordset made in
// process and for the wire alike, so that both give the same answer.
Value readCell(const RowView& row, int column, ValueType type);
// Throws WireError when the cell does not fit the writer's next column.
void writeCell(const RowView& row, int column, ValueType type, WireTableWriter& writer);

// Row ids are bound as whole numbers while they fit the value type.
Value ridValue(int64_t rid);
// A key column's whole number, or nothing for NULL.
std::optional<int64_t> readKey(const RowView& row, int column);

inline bool onPostgres(const Connection& db) {
    return db.dialect() == Dialect::PostgreSQL;
}

}  // namespace kest
