/*
 * Writes the rows of a copy into the target database, one table at a time. tableLayouts lists each
 * public table with its row id first and then its fields, with the key counters last. writerFor
 * picks the writer by the connection's concrete class. A writer is driven by start, then row for
 * each source row, then finish, or by abandon after a failure between start and finish. The
 * PostgreSQL writer streams COPY text in pieces, and the SQLite writer binds buffered rows to a
 * prepared multi-row insert.
 */
#include "service/CopyLayout.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "recordset/AsciiText.h"
#include "service/Errors.h"
#include "service/PostgresConnection.h"
#include "service/SqliteConnection.h"

namespace kest::copying {

const std::vector<TableLayout>& tableLayouts() {
    // Built once, on the first call, and shared afterwards. The row id is typed Integer, so both
    // writers send it as a number.
    static const std::vector<TableLayout> layouts = [] {
        std::vector<TableLayout> all;
        for (const TableDef& def : publicTables()) {
            TableLayout layout{def.name, {{std::string(kRowIdColumn), ValueType::Integer}}, false};
            for (const FieldDef& f : def.fields)
                layout.columns.push_back({f.name, f.type});
            all.push_back(std::move(layout));
        }
        all.push_back(TableLayout{std::string(kKeysTable),
                                  {{"KeyField", ValueType::Text}, {"Next", ValueType::Integer}},
                                  true});
        return all;
    }();
    return layouts;
}

namespace {

// COPY's text format: tab between fields, \N for NULL, and backslash
// escapes for what would end a field or a line.
class PostgresWriter final : public TableWriter {
public:
    explicit PostgresWriter(PostgresConnection& db) : db_(db) {}
    Status start(const TableLayout& layout) override {
        columns_ = &layout.columns;
        // Drops whatever an earlier, failed table left unsent, so none of it can precede this
        // table's rows.
        buffer_.clear();
        // The table was emptied in this transaction, so its rows may be
        // written frozen: nobody else sees them before the commit, and the
        // read back and every later read skip the visibility checks.
        return db_.startCopyIn("COPY " + quoteIdent(layout.table) + " (" + layout.columnList() +
                               ") FROM STDIN WITH (FREEZE)");
    }
    Status row(const RowView& row) override {
        for (std::size_t i = 0; i < columns_->size(); ++i) {
            const int c = static_cast<int>(i);
            if (i > 0)
                buffer_ += '\t';
            const ValueType type = (*columns_)[i].type;
            // Each value is written according to the column's layout type: Boolean and Integer as
            // integers, Double and Date as reals, and everything else as escaped text.
            if (row.isNull(c))
                buffer_ += "\\N";
            else if (isInteger(type))
                number(row.getInt(c));
            else if (isReal(type))
                real(row.getDouble(c));
            else
                text(row.getText(c));
        }
        buffer_ += '\n';
        // Rows gather until the buffer reaches kCopyChunk. The row that crosses the limit sends
        // the whole buffer, so a piece can exceed the chunk by up to one row.
        if (buffer_.size() < kCopyChunk)
            return okStatus();
        Status sent = db_.putCopyData(buffer_);
        buffer_.clear();
        return sent;
    }
    Status finish() override {
        if (!buffer_.empty())
            KEST_TRY(db_.putCopyData(buffer_));
        buffer_.clear();
        return db_.endCopyIn();
    }
    void abandon() override { db_.abortCopyIn(); }

private:
    template <class T>
    void number(T v) {
        // 32 bytes holds any int64_t and the shortest round-trip text of any double. The ptr
        // returned by to_chars marks the end of what was written.
        char digits[32];
        // Shortest form that reads back to the same double, every digit.
        buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }
    void real(double d) {
        // Non-finite values are spelled out in the words PostgreSQL reads as float values.
        if (std::isnan(d))
            buffer_ += "NaN";
        else if (std::isinf(d))
            buffer_ += d > 0 ? "Infinity" : "-Infinity";
        else
            number(d);
    }
    void text(std::string_view t) {
        // Only backslash, tab, newline and carriage return are escaped; every other byte passes
        // unchanged. For example, a, tab, b becomes the four characters a, backslash, t, b.
        for (char ch : t) {
            switch (ch) {
                case '\\':
                    buffer_ += "\\\\";
                    break;
                case '\t':
                    buffer_ += "\\t";
                    break;
                case '\n':
                    buffer_ += "\\n";
                    break;
                case '\r':
                    buffer_ += "\\r";
                    break;
                default:
                    buffer_ += ch;
            }
        }
    }

    PostgresConnection& db_;
    const std::vector<Column>* columns_ = nullptr;
    std::string buffer_;
};

// Prepared inserts of many rows each, bound natively: 64-bit integers and
// doubles go in as they are.
class SqliteWriter final : public TableWriter {
public:
    explicit SqliteWriter(sqlite3* db) : db_(db) {}
    ~SqliteWriter() override { sqlite3_finalize(full_); }

    Status start(const TableLayout& layout) override {
        layout_ = &layout;
        const std::size_t width = layout.columns.size();
        // Well below SQLite's limit of 32766 parameters a statement.
        rowsPerInsert_ = std::max<std::size_t>(1, std::min<std::size_t>(256, 16000 / width));
        cells_.assign(rowsPerInsert_ * width, Cell{});
        held_ = 0;
        // Finalizes the previous table's statement before preparing this one, so full_ is always
        // sized for rowsPerInsert_ rows of the current layout.
        sqlite3_finalize(std::exchange(full_, nullptr));
        return prepare(rowsPerInsert_, full_);
    }
    Status row(const RowView& row) override {
        const std::size_t width = layout_->columns.size();
        for (std::size_t i = 0; i < width; ++i) {
            // held_ counts the rows buffered so far. The cells of row r occupy slots r*width
            // through r*width+width-1, in the same order as the statement's parameters.
            Cell& cell = cells_[held_ * width + i];
            const int c = static_cast<int>(i);
            const ValueType type = layout_->columns[i].type;
            if (row.isNull(c)) {
                cell.kind = Cell::Null;
            } else if (isInteger(type)) {
                cell.kind = Cell::Int;
                cell.i = row.getInt(c);
            } else if (isReal(type)) {
                cell.kind = Cell::Real;
                cell.d = row.getDouble(c);
            } else {
                cell.kind = Cell::Text;
                cell.t.assign(row.getText(c));
            }
        }
        // Only a full buffer is flushed here, through the full-size statement; a partial buffer
        // waits for finish.
        if (++held_ < rowsPerInsert_)
            return okStatus();
        return flush(full_);
    }
    Status finish() override {
        if (held_ == 0)
            return okStatus();
        // The leftover rows need a statement of exactly held_ rows, which is prepared and
        // finalized here just once.
        sqlite3_stmt* rest = nullptr;
        Status made = prepare(held_, rest);
        Status done = made.ok() ? flush(rest) : made;
        sqlite3_finalize(rest);
        return done;
    }

private:
    struct Cell {
        enum Kind { Null, Int, Real, Text } kind = Null;
        int64_t i = 0;
        double d = 0;
        std::string t;
    };

    Error failure(const std::string& what) const {
        return Error{err::kStorage, what + ": " + sqlite3_errmsg(db_)};
    }
    Status prepare(std::size_t rows, sqlite3_stmt*& stmt) {
        // For example, three columns and two rows give VALUES (?, ?, ?), (?, ?, ?).
        std::string one = "(";
        for (std::size_t i = 0; i < layout_->columns.size(); ++i)
            one += i == 0 ? "?" : ", ?";
        one += ")";
        std::string sql = "INSERT INTO " + quoteIdent(layout_->table) + " (" +
                          layout_->columnList() + ") VALUES " + one;
        for (std::size_t r = 1; r < rows; ++r)
            sql += ", " + one;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK)
            return failure("cannot prepare the insert into " + layout_->table);
        return okStatus();
    }
    Status flush(sqlite3_stmt* stmt) {
        const std::size_t count = held_ * layout_->columns.size();
        for (std::size_t n = 0; n < count; ++n) {
            const Cell& cell = cells_[n];
            // SQLite parameters are 1-based, so cell n binds to parameter n+1.
            const int at = static_cast<int>(n) + 1;
            switch (cell.kind) {
                case Cell::Null:
                    sqlite3_bind_null(stmt, at);
                    break;
                case Cell::Int:
                    sqlite3_bind_int64(stmt, at, cell.i);
                    break;
                case Cell::Real:
                    sqlite3_bind_double(stmt, at, cell.d);
                    break;
                case Cell::Text:
                    // SQLITE_STATIC binds a pointer into cells_, so the cells must not change
                    // before the sqlite3_step below has run.
                    sqlite3_bind_text(stmt, at, cell.t.data(), static_cast<int>(cell.t.size()),
                                      SQLITE_STATIC);
                    break;
            }
        }
        // held_ is cleared before the step, so a failed insert also discards the buffered rows.
        held_ = 0;
        const int rc = sqlite3_step(stmt);
        // The reset readies the statement for the next batch, and the code that sqlite3_step
        // returned decides success.
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            return failure("cannot insert into " + layout_->table);
        return okStatus();
    }

    sqlite3* db_;
    const TableLayout* layout_ = nullptr;
    std::vector<Cell> cells_;
    std::size_t rowsPerInsert_ = 1, held_ = 0;
    sqlite3_stmt* full_ = nullptr;
};

}  // namespace

std::unique_ptr<TableWriter> writerFor(Connection& db) {
    // Chosen by the connection's concrete class; any other kind of Connection gets null.
    if (auto* pg = dynamic_cast<PostgresConnection*>(&db))
        return std::make_unique<PostgresWriter>(*pg);
    if (auto* lite = dynamic_cast<SqliteConnection*>(&db))
        return std::make_unique<SqliteWriter>(lite->handle());
    return nullptr;
}

}  // namespace kest::copying
