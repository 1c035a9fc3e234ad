#pragma once

// What the copy of a data source shares between reading and writing: the
// tables as it moves them, and where their rows go.

#include <memory>
#include <string>
#include <vector>

#include "service/Connection.h"
#include "service/Schema.h"

namespace kest::copying {

// COPY data is sent to PostgreSQL in pieces of about this size.
constexpr std::size_t kCopyChunk = 1u << 20;

struct Column {
    std::string name;
    ValueType type;
};

// One table as the copy reads and writes it: the hidden row id and the
// public fields, or the key counters.
struct TableLayout {
    std::string table;
    std::vector<Column> columns;
    bool keyCounters = false;

    std::string columnList() const {
        std::string list;
        for (const Column& c : columns)
            list += (list.empty() ? "" : ", ") + quoteIdent(c.name);
        return list;
    }
    // Both drivers must hand the rows out in one order for the checksums to
    // agree: the row id's, or for the counters their names compared byte by
    // byte, whatever PostgreSQL's collation.
    std::string select(Dialect dialect) const {
        std::string order = keyCounters ? quoteIdent("KeyField") : quoteIdent(kRowIdColumn);
        if (keyCounters && dialect == Dialect::PostgreSQL)
            order += " COLLATE ucs_basic";
        return "SELECT " + columnList() + " FROM " + quoteIdent(table) + " ORDER BY " + order;
    }
};

// Every public table, then the key counters.
const std::vector<TableLayout>& tableLayouts();

inline bool isInteger(ValueType t) {
    return t == ValueType::Boolean || t == ValueType::Integer;
}
inline bool isReal(ValueType t) {
    return t == ValueType::Double || t == ValueType::Date;
}

// Where the rows of one table go.
class TableWriter {
public:
    virtual ~TableWriter() = default;
    virtual Status start(const TableLayout& layout) = 0;
    virtual Status row(const RowView& row) = 0;
    virtual Status finish() = 0;
    // After a failure between start and finish.
    virtual void abandon() {}
};

// The writer for the target's driver; null for a driver the copy cannot write.
std::unique_ptr<TableWriter> writerFor(Connection& db);

}  // namespace kest::copying
