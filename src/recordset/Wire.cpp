/*
 * Turns a Recordset into one protobuf wire::Recordset message and back, and builds such a message
 * row by row without a Recordset. Each field travels as a column. The column has a kinds string of
 * one byte per row, left out when every cell holds a value, and typed arrays that hold only the
 * value cells: ints, doubles, or a text buffer with its lengths. An Integer column also keeps its
 * wide whole numbers in doubles. Decoding checks every count and value before it creates or
 * changes the target recordset, then fills records row by row through ColumnCursors.
 * decodeRecordsetInto may be called again on one recordset to append further parts with equal
 * fields.
 */
#include "recordset/Wire.h"
#include "recordset/AsciiText.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "recordset.pb.h"

namespace kest {

namespace {

// The most fields any message may declare, whatever the receiver's own limit. Checked before any
// field is built.
constexpr int kMaxFields = 1000;
constexpr std::size_t kMaxFieldName = 255;

// What a wide cell holds, sent or taken: a whole number beyond 32 bits as
// wholeNumber makes one of 64 bits (INT64_MAX rounds to 2^63).
bool isWide(double d) {
    // 3e9 is wide; 3000000000.5 is not whole, 5 fits in 32 bits and 1e19 lies past 2^63. NaN fails
    // every comparison and is never wide.
    return d >= -0x1p63 && d <= 0x1p63 && (d < INT32_MIN || d > INT32_MAX) && d == std::trunc(d);
}

[[noreturn]] void bad(const std::string& why) {
    throw WireError("Malformed recordset message: " + why);
}

std::string columnName(const FieldDef& f) {
    return "column \"" + f.name + "\"";
}

// --- Encoding ------------------------------------------------------------

// Writes one column of `count` rows; cellAt(i) gives the i-th row's cell.
template <typename CellAt>
void encodeColumn(wire::Column& col, const FieldDef& field, std::size_t count, CellAt cellAt) {
    // Every row starts as a value cell, and blank or wide cells overwrite their byte.
    std::string& kinds = *col.mutable_kinds();
    kinds.assign(count, static_cast<char>(wire::CELL_VALUE));
    // Stays true only while no row is blank or wide. In that case the kinds string is dropped at
    // the end and a decoder reads every row as a value.
    bool allValues = true;
    const ValueType type = field.type;
    // Boolean and Integer share the ints array, Double and Date the doubles.
    const bool numeric = type == ValueType::Boolean || type == ValueType::Integer;
    const bool floating = type == ValueType::Double || type == ValueType::Date;
    if (numeric)
        col.mutable_ints()->Reserve(static_cast<int>(count));
    if (floating)
        col.mutable_doubles()->Reserve(static_cast<int>(count));
    if (type == ValueType::Text) {
        col.mutable_text_lengths()->Reserve(static_cast<int>(count));
        // One allocation for the whole buffer instead of doubling through it.
        std::size_t bytes = 0;
        // Counts only cells that already hold text, so converted cells still append past this
        // size.
        for (std::size_t i = 0; i < count; ++i) {
            const Value& v = cellAt(i);
            if (v.type() == ValueType::Text)
                bytes += v.asText().size();
        }
        col.mutable_text()->reserve(bytes);
    }

    for (std::size_t i = 0; i < count; ++i) {
        const Value& stored = cellAt(i);
        if (stored.isBlank()) {
            kinds[i] = static_cast<char>(stored.isNull() ? wire::CELL_NULL : wire::CELL_EMPTY);
            allValues = false;
            continue;
        }
        // Rounded as a 32-bit one would be; what no whole number holds (NaN,
        // infinities, beyond 64 bits) fails the conversion below.
        if (type == ValueType::Integer && stored.type() == ValueType::Double &&
            isWide(std::nearbyint(stored.asDouble()))) {
            // An Integer field holding the Double 3000000000.4 sends the wide 3000000000 instead
            // of failing toInt's 32-bit Overflow.
            kinds[i] = static_cast<char>(wire::CELL_WIDE);
            allValues = false;
            col.add_doubles(std::nearbyint(stored.asDouble()));
            continue;
        }
        // A cell filled with another kind than its field's is sent as the field's.
        Value converted;
        const Value* v = &stored;
        // Dates go through toDate even when they are already Dates, so a stored date outside the
        // range fails here rather than at a receiver that refuses it.
        if (stored.type() != type || type == ValueType::Date) {
            try {  // a date only within the range of dates
                converted =
                    type == ValueType::Date ? Value(stored.toDate()) : stored.convertTo(type);
            } catch (const ConversionError& e) {
                // The row number counts among the rows sent, which differs from the record index
                // when only pending records go.
                throw WireError("Cannot encode row " + std::to_string(i) + " of " +
                                columnName(field) + ": " + e.what());
            }
            v = &converted;
        }
        switch (type) {
            case ValueType::Boolean:
                // Booleans travel as -1 or 0, the only values validateColumn accepts.
                col.add_ints(v->asBool() ? -1 : 0);
                break;
            case ValueType::Integer:
                col.add_ints(v->asInt());
                break;
            case ValueType::Double:
                col.add_doubles(v->asDouble());
                break;
            case ValueType::Date:
                col.add_doubles(v->asDate().days);
                break;
            case ValueType::Text:
                col.mutable_text()->append(v->asText());
                // The length fits in 32 bits, since setText refuses longer texts.
                col.add_text_lengths(static_cast<uint32_t>(v->asText().size()));
                break;
            case ValueType::Empty:
            case ValueType::Null:
                break;
        }
    }
    if (allValues)
        kinds.clear();
}

// --- Decoding ------------------------------------------------------------

// Checks a column against its field and row count before anything is
// allocated from it: every count must agree with the bytes that came.
void validateColumn(const wire::Column& col, const FieldDef& field, std::size_t rows) {
    const std::string& kinds = col.kinds();
    // Without kinds, every row is a value cell.
    std::size_t values = rows;
    std::size_t wide = 0;
    if (!kinds.empty()) {
        // Present kinds need exactly one byte per row.
        if (kinds.size() != rows) {
            bad(columnName(field) + " has " + std::to_string(kinds.size()) + " kinds for " +
                std::to_string(rows) + " rows");
        }
        values = 0;
        for (char k : kinds) {
            auto kind = static_cast<unsigned char>(k);
            if (kind == wire::CELL_VALUE) {
                ++values;
            } else if (kind == wire::CELL_WIDE && field.type == ValueType::Integer) {
                // Wide cells are counted only in Integer columns. In any other column the byte
                // falls to the unknown-kind error.
                ++wide;
            } else if (kind != wire::CELL_NULL && kind != wire::CELL_EMPTY) {
                bad(columnName(field) + " has an unknown cell kind " + std::to_string(kind));
            }
        }
    }
    const auto ints = static_cast<std::size_t>(col.ints_size());
    const auto doubles = static_cast<std::size_t>(col.doubles_size());
    const auto lengths = static_cast<std::size_t>(col.text_lengths_size());
    const ValueType type = field.type;
    const bool intTyped = type == ValueType::Boolean || type == ValueType::Integer;
    const bool doubleTyped = type == ValueType::Double || type == ValueType::Date;
    const bool textTyped = type == ValueType::Text;
    // An Integer column of 5 rows with kinds value, Null, wide, value, Empty needs 2 ints, 1
    // double, no lengths and no text. The doubles hold the value cells for Double and Date, and
    // only the wide cells otherwise.
    if (ints != (intTyped ? values : 0) || doubles != (doubleTyped ? values : wide) ||
        lengths != (textTyped ? values : 0) || (!textTyped && !col.text().empty())) {
        bad(columnName(field) + " holds values that do not fit its " + std::to_string(values) +
            " value cells of its type");
    }
    if (type == ValueType::Boolean) {
        // Booleans must be exactly -1 or 0, as the encoder writes them.
        for (int32_t b : col.ints()) {
            if (b != 0 && b != -1)
                bad(columnName(field) + " has a boolean other than -1 or 0");
        }
    } else if (type == ValueType::Date) {
        // Dates must lie in the range that the values themselves accept.
        for (double d : col.doubles())
            if (!isDateInRange(d))
                bad(columnName(field) + " has a date outside the range of dates");
    } else if (wide > 0) {
        // In an Integer column the doubles are exactly the wide cells, and each is tested as the
        // encoder tests it.
        for (double d : col.doubles())
            if (!isWide(d))
                bad(columnName(field) + " has a wide cell that is no whole number beyond 32 bits");
    } else if (textTyped) {
        // The running total is 64 bits wide and stops as soon as it passes the buffer, so lengths
        // can neither overflow it nor point past the text. The final equality lets ColumnCursor
        // slice texts without checks.
        uint64_t total = 0;
        const uint64_t available = col.text().size();
        for (uint32_t len : col.text_lengths()) {
            total += len;
            if (total > available)
                bad(columnName(field) + " has text lengths beyond its text");
        }
        if (total != available)
            bad(columnName(field) + " has text that no length accounts for");
    }
}

// Reads a validated column's cells in row order.
class ColumnCursor {
public:
    // `text` is the column's text buffer, or where the recordset now keeps
    // it (`kept`).
    ColumnCursor(const wire::Column& col, ValueType type, std::string_view text, bool kept)
        : col_(&col), type_(type), kinds_(col.kinds()), text_(text), kept_(kept) {}

    // Each call moves on one row. The kinds byte decides blank or wide, and value cells take the
    // next element of the typed array, counted apart from wide cells by next_ and nextWide_.
    Value next() {
        if (!kinds_.empty()) {
            auto kind = static_cast<unsigned char>(kinds_[row_++]);
            if (kind == wire::CELL_NULL)
                return Value::null();
            if (kind == wire::CELL_EMPTY)
                return Value();
            if (kind == wire::CELL_WIDE)
                return Value(col_->doubles(nextWide_++));
        }
        switch (type_) {
            case ValueType::Boolean:
                // Validated to -1 or 0, so nonzero means True.
                return Value(col_->ints(next_++) != 0);
            case ValueType::Integer:
                return Value(static_cast<int32_t>(col_->ints(next_++)));
            case ValueType::Double:
                return Value(col_->doubles(next_++));
            case ValueType::Date:
                return Value(Date{col_->doubles(next_++)});
            case ValueType::Text:
                // Value(string_view) copies the text, inline or onto the heap.
                return Value(nextText());
            case ValueType::Empty:
            case ValueType::Null:
                break;
        }
        // Empty or Null field types carry no values and give an Empty cell.
        return Value();
    }

    // The next cell into a record; texts stay where the recordset keeps them.
    void fillKept(Recordset& rs, std::size_t record, int field) {
        // In a kept column every value cell, short or long, reaches the recordset as a view into
        // its blocks. Blank cells, and all cells of other columns, go through next().
        if (kept_ &&
            (kinds_.empty() || static_cast<unsigned char>(kinds_[row_]) == wire::CELL_VALUE)) {
            if (!kinds_.empty())
                ++row_;
            rs.setKeptText(record, field, nextText());
            return;
        }
        rs.cellRef(record, field) = next();
    }

private:
    std::string_view nextText() {
        // Validation made the lengths add up to the buffer, so the slice never runs past it.
        const std::size_t len = col_->text_lengths(next_++);
        std::string_view t = text_.substr(textPos_, len);
        textPos_ += len;
        return t;
    }

    const wire::Column* col_;
    ValueType type_;
    std::string_view kinds_;
    std::string_view text_;
    std::size_t row_ = 0;
    int next_ = 0;             // the next value in the typed array
    int nextWide_ = 0;         // the next wide whole number in the doubles
    std::size_t textPos_ = 0;  // where the next text begins in the buffer
    bool kept_;
};

// Whether a column holds a text too long to live inside its cell.
bool hasLongText(const wire::Column& col) {
    // Only a length over kInlineText would need the heap, so only then is keeping the whole buffer
    // worth it.
    return std::any_of(col.text_lengths().begin(), col.text_lengths().end(),
                       [](uint32_t len) { return len > Value::kInlineText; });
}

std::vector<FieldDef> decodeFields(const wire::Recordset& msg) {
    // Checked before reserve, so a huge field count allocates nothing.
    if (msg.fields_size() > kMaxFields) {
        bad(std::to_string(msg.fields_size()) + " fields, more than " + std::to_string(kMaxFields));
    }
    std::vector<FieldDef> fields;
    fields.reserve(static_cast<std::size_t>(msg.fields_size()));
    std::unordered_set<std::string> seen;
    for (const wire::FieldDef& f : msg.fields()) {
        const std::string& name = f.name();
        // Names are 1 to 255 bytes. Bytes below 0x20 are refused, while bytes of 0x80 and up are
        // allowed.
        if (name.empty() || name.size() > kMaxFieldName) {
            bad("a field name is empty or longer than " + std::to_string(kMaxFieldName));
        }
        for (char c : name) {
            if (static_cast<unsigned char>(c) < 0x20)
                bad("a field name holds a control character");
        }
        // Duplicates are found after asciiLower, so "Id" and "ID" clash.
        if (!seen.insert(asciiLower(name)).second)
            bad("field \"" + name + "\" is defined twice");
        ValueType type{};
        // The encoder casts ValueType numbers straight to wire::FieldType, so these cases must
        // keep the same numbers for a message to come back as it was sent.
        switch (f.type()) {
            case wire::FIELD_TYPE_BOOLEAN:
                type = ValueType::Boolean;
                break;
            case wire::FIELD_TYPE_INTEGER:
                type = ValueType::Integer;
                break;
            case wire::FIELD_TYPE_DOUBLE:
                type = ValueType::Double;
                break;
            case wire::FIELD_TYPE_DATE:
                type = ValueType::Date;
                break;
            case wire::FIELD_TYPE_TEXT:
                type = ValueType::Text;
                break;
            default:
                bad("field \"" + name + "\" has an unknown type " + std::to_string(f.type()));
        }
        fields.push_back(FieldDef{name, type, f.nullable()});
    }
    return fields;
}

bool validStatus(uint32_t s) {
    // Only the four RecordStatus values pass. Any other number is refused before a record is
    // built.
    return s == static_cast<uint32_t>(RecordStatus::New) ||
           s == static_cast<uint32_t>(RecordStatus::Modified) ||
           s == static_cast<uint32_t>(RecordStatus::Deleted) ||
           s == static_cast<uint32_t>(RecordStatus::Unmodified);
}

}  // namespace

std::string encodeRecordset(const Recordset& rs, EncodeScope scope) {
    // The records to send, as indexes into rs.
    std::vector<std::size_t> rows;
    const bool all = scope == EncodeScope::All;
    // For the pending scope only records that are not Unmodified are sent, and rows maps each sent
    // row to its record.
    if (!all) {
        rows.reserve(rs.pendingCount());
        for (std::size_t r = 0; r < rs.size(); ++r) {
            if (rs.status(r) != RecordStatus::Unmodified)
                rows.push_back(r);
        }
    }
    const std::size_t count = all ? rs.size() : rows.size();
    // Protobuf sizes repeated fields with int, so more rows could not be reserved or counted.
    if (count > static_cast<std::size_t>(INT_MAX))
        throw WireError("Too many records to encode");
    auto recordAt = [&](std::size_t i) { return all ? i : rows[i]; };

    wire::Recordset msg;
    const std::vector<FieldDef>& defs = rs.fieldDefs();
    for (const FieldDef& f : defs) {
        wire::FieldDef* out = msg.add_fields();
        out->set_name(f.name);
        out->set_type(static_cast<wire::FieldType>(static_cast<int>(f.type)));
        out->set_nullable(f.nullable);
    }
    msg.set_row_count(static_cast<uint32_t>(count));
    msg.mutable_status()->Reserve(static_cast<int>(count));
    std::vector<uint32_t> withOriginals;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t r = recordAt(i);
        msg.add_status(static_cast<uint32_t>(rs.status(r)));
        // Original rows are kept as indexes among the rows sent, in rising order as the decoder
        // requires.
        if (rs.hasOriginals(r))
            withOriginals.push_back(static_cast<uint32_t>(i));
    }
    for (std::size_t f = 0; f < defs.size(); ++f) {
        const int field = static_cast<int>(f);
        encodeColumn(*msg.add_columns(), defs[f], count,
                     [&](std::size_t i) -> const Value& { return rs.cell(recordAt(i), field); });
    }
    // Original columns are written only when some record has originals, so a message of plain
    // records carries none.
    if (!withOriginals.empty()) {
        msg.mutable_original_rows()->Add(withOriginals.begin(), withOriginals.end());
        for (std::size_t f = 0; f < defs.size(); ++f) {
            const int field = static_cast<int>(f);
            encodeColumn(*msg.add_original_columns(), defs[f], withOriginals.size(),
                         [&](std::size_t i) -> const Value& {
                             return rs.original(recordAt(withOriginals[i]), field);
                         });
        }
    }
    // Protobuf will not serialize a message of 2 GB or more. Checking first gives a clear error.
    if (msg.ByteSizeLong() > static_cast<std::size_t>(INT_MAX)) {
        throw WireError("The recordset is too large for one message");
    }
    std::string out;
    if (!msg.SerializeToString(&out))
        throw WireError("The recordset could not be encoded");
    return out;
}

RecordsetPtr decodeRecordset(std::string_view bytes, const DecodeLimits& limits) {
    RecordsetPtr rs;
    decodeRecordsetInto(bytes, rs, limits);
    // A fresh recordset is placed on its first record; decodeRecordsetInto itself makes no such
    // call.
    rs->MoveFirst();
    return rs;
}

void decodeRecordsetInto(std::string_view bytes, RecordsetPtr& rs, const DecodeLimits& limits) {
    // ParseFromArray takes an int size.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        bad("larger than 2 GB");
    wire::Recordset msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        bad("the bytes are not a recordset");
    }
    // Names, types and duplicates are checked first, then the receiver's limits on the counts.
    std::vector<FieldDef> fields = decodeFields(msg);

    // Every count is checked against what the message really holds before
    // anything is sized from it.
    const std::size_t rows = msg.row_count();
    if (rows > limits.maxRecords || fields.size() > limits.maxFields)
        bad(std::to_string(rows) + " records of " + std::to_string(fields.size()) +
            " fields, more than the receiver takes");
    // A cell costs a Value however few bytes it took to send, and a record
    // its place in the index and its status.
    const double cost = (static_cast<double>(rows) + msg.original_rows_size()) *
                            (static_cast<double>(fields.size()) * sizeof(Value) + 16.0) +
                        static_cast<double>(bytes.size());
    // Worked out in double so that huge counts cannot overflow. 1,000,000 rows of 10 fields cost
    // 1,000,000 × (10 × 16 + 16) = 176,000,000 bytes, plus the message's own size. Original rows
    // count as records too.
    if (cost > static_cast<double>(limits.maxMemory))
        bad(std::to_string(rows) + " records would take more memory than the receiver allows");
    // One status per row.
    if (static_cast<std::size_t>(msg.status_size()) != rows) {
        bad(std::to_string(msg.status_size()) + " statuses for " + std::to_string(rows) + " rows");
    }
    for (uint32_t s : msg.status()) {
        if (!validStatus(s))
            bad("unknown record status " + std::to_string(s));
    }
    // One column per field, each checked against the declared row count.
    if (static_cast<std::size_t>(msg.columns_size()) != fields.size()) {
        bad(std::to_string(msg.columns_size()) + " columns for " + std::to_string(fields.size()) +
            " fields");
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        validateColumn(msg.columns(static_cast<int>(f)), fields[f], rows);
    }
    const std::size_t originalRows = static_cast<std::size_t>(msg.original_rows_size());
    if (originalRows > 0) {
        if (static_cast<std::size_t>(msg.original_columns_size()) != fields.size()) {
            bad(std::to_string(msg.original_columns_size()) + " original columns for " +
                std::to_string(fields.size()) + " fields");
        }
        uint64_t previous = 0;
        bool first = true;
        for (uint32_t r : msg.original_rows()) {
            // Original rows must rise strictly and lie within the message. 3, 7, 9 pass; a
            // repeated row, or row 12 in a 10-row message, fails.
            if (r >= rows || (!first && r <= previous)) {
                bad("original values for row " + std::to_string(r) + " out of order or range");
            }
            auto s = static_cast<RecordStatus>(msg.status(static_cast<int>(r)));
            // Only modified or deleted records carry values from before.
            if (s != RecordStatus::Modified && s != RecordStatus::Deleted) {
                bad("original values for row " + std::to_string(r) +
                    ", which is neither modified nor deleted");
            }
            previous = r;
            first = false;
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            // Original columns have one row per original row, not one per record.
            validateColumn(msg.original_columns(static_cast<int>(f)), fields[f], originalRows);
        }
    } else if (msg.original_columns_size() != 0) {
        bad("original columns without original rows");
    }

    // Every check of the message comes before this point. The first part creates the recordset
    // with the decoded fields, and later parts must bring fields that compare equal.
    if (!rs)
        rs = std::make_shared<Recordset>(std::move(fields));
    else if (fields != rs->fieldDefs())
        bad("the fields differ from those of the records before");
    // Parts of one table grow the records geometrically: room made exactly
    // for each part would move every record received so far, part by part.
    const std::size_t base = rs->size();
    // With 1000 records already held and 500 coming, room for 2048 is reserved. The first part
    // reserves exactly its own rows.
    rs->reserve(base == 0 ? rows : std::bit_ceil(base + rows));
    const std::vector<FieldDef>& defs = rs->fieldDefs();
    const int width = static_cast<int>(defs.size());
    // Record by record, so that each record's cells are written while they
    // are at hand rather than in one pass over the whole table per field.
    std::vector<ColumnCursor> cursors;
    cursors.reserve(defs.size());
    for (int f = 0; f < width; ++f) {
        wire::Column& col = *msg.mutable_columns(f);
        // The received text buffer becomes the recordset's: long texts are
        // read in place rather than copied once more, each into a block of
        // its own.
        const ValueType type = defs[static_cast<std::size_t>(f)].type;
        const bool kept = type == ValueType::Text && hasLongText(col);
        std::string_view text = col.text();
        // The buffer moves into the recordset, so the cursor must read through the view returned,
        // not the message's moved-from text.
        if (kept)
            text = rs->keepTexts(std::move(*col.mutable_text()));
        cursors.emplace_back(col, type, text, kept);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        // Each record is appended before its cells are filled, at index base + r.
        rs->appendRecord(static_cast<RecordStatus>(msg.status(static_cast<int>(r))));
        for (int f = 0; f < width; ++f)
            cursors[static_cast<std::size_t>(f)].fillKept(*rs, base + r, f);
    }
    for (int f = 0; f < width && originalRows > 0; ++f) {
        const wire::Column& col = msg.original_columns(f);
        // Original cells are copied into values of their own and are never kept in the recordset's
        // blocks.
        ColumnCursor cursor(col, defs[static_cast<std::size_t>(f)].type, col.text(), false);
        // Original rows count within this part's message, so base shifts them to the recordset's
        // records.
        for (std::size_t i = 0; i < originalRows; ++i)
            rs->setOriginal(base + msg.original_rows(static_cast<int>(i)), f, cursor.next());
    }
}

// --- Writing a table row by row ---------------------------------------------

struct WireTableWriter::Impl {
    wire::Recordset msg;
    std::vector<FieldDef> fields;
    // The message's columns in field order, so each add reaches its column without a lookup.
    std::vector<wire::Column*> columns;
    // Per field, true while every cell written so far is a value. finish then drops that column's
    // kinds.
    std::vector<bool> allValues;
    std::size_t rows = 0;
    std::size_t next = 0;  // the field the next add call fills

    // Gives Empty once the row is full, a type that no check accepts.
    ValueType nextType() const {
        return next < fields.size() ? fields[next].type : ValueType::Empty;
    }
    // The field the next call fills, checked against what the call writes.
    std::size_t take(bool fits, const char* what) {
        // A cell before the first addRow, or past the last field, throws and leaves next as it
        // was.
        if (rows == 0 || next >= fields.size())
            throw WireError(rows == 0 ? std::string("A table cell came before the first row")
                                      : "A table row got more cells than its " +
                                            std::to_string(fields.size()) + " fields");
        // A wrong kind throws without taking the field, so the caller can still write that field,
        // for instance with addNull.
        if (!fits)
            throw WireError(std::string("Cannot write ") + what + " into " +
                            columnName(fields[next]));
        return next++;
    }
    // Records one value cell in the kinds. Blank and wide cells clear allValues instead, so their
    // column keeps its kinds.
    void value(std::size_t c) {
        columns[c]->mutable_kinds()->push_back(static_cast<char>(wire::CELL_VALUE));
    }
};

WireTableWriter::WireTableWriter(const std::vector<FieldDef>& fields, std::size_t expectedRows)
    : impl_(std::make_unique<Impl>()) {
    impl_->fields = fields;
    for (const FieldDef& f : fields) {
        wire::FieldDef* out = impl_->msg.add_fields();
        out->set_name(f.name);
        out->set_type(static_cast<wire::FieldType>(static_cast<int>(f.type)));
        out->set_nullable(f.nullable);
        wire::Column* col = impl_->msg.add_columns();
        // Room for expectedRows cells in each column; more rows still fit, with regrowth.
        col->mutable_kinds()->reserve(expectedRows);
        if (f.type == ValueType::Boolean || f.type == ValueType::Integer)
            col->mutable_ints()->Reserve(static_cast<int>(expectedRows));
        if (f.type == ValueType::Double || f.type == ValueType::Date)
            col->mutable_doubles()->Reserve(static_cast<int>(expectedRows));
        if (f.type == ValueType::Text)
            col->mutable_text_lengths()->Reserve(static_cast<int>(expectedRows));
        impl_->columns.push_back(col);
    }
    // No cell has been written yet, so every column counts as all values.
    impl_->allValues.assign(fields.size(), true);
    impl_->msg.mutable_status()->Reserve(static_cast<int>(expectedRows));
}

WireTableWriter::~WireTableWriter() = default;

void WireTableWriter::addRow() {
    Impl& w = *impl_;
    // The previous row must have filled every field. A row that is short of cells is refused when
    // the next row begins.
    if (w.rows > 0 && w.next != w.fields.size())
        throw WireError("A table row got " + std::to_string(w.next) + " cells for " +
                        std::to_string(w.fields.size()) + " fields");
    if (w.rows >= static_cast<std::size_t>(INT_MAX))
        throw WireError("Too many records to encode");
    ++w.rows;
    w.next = 0;
    // Every row written is Unmodified. This writer sends plain data, with no changes and no
    // originals.
    w.msg.add_status(static_cast<uint32_t>(RecordStatus::Unmodified));
}

void WireTableWriter::addNull() {
    Impl& w = *impl_;
    // A Null fits any field type.
    const std::size_t c = w.take(true, "a Null");
    w.columns[c]->mutable_kinds()->push_back(static_cast<char>(wire::CELL_NULL));
    w.allValues[c] = false;
}

void WireTableWriter::addBool(bool b) {
    Impl& w = *impl_;
    const std::size_t c = w.take(w.nextType() == ValueType::Boolean, "a flag");
    w.value(c);
    // -1 for True, as validateColumn demands.
    w.columns[c]->add_ints(b ? -1 : 0);
}

void WireTableWriter::addInt(int64_t i) {
    Impl& w = *impl_;
    const std::size_t c = w.take(w.nextType() == ValueType::Integer, "a whole number");
    // Whole numbers past 32 bits go as wide cells, as encodeColumn sends them: 5000000000 becomes
    // the double 5e9 in the doubles array.
    const Value v = wholeNumber(i);
    if (v.type() == ValueType::Double) {
        w.columns[c]->mutable_kinds()->push_back(static_cast<char>(wire::CELL_WIDE));
        w.allValues[c] = false;
        w.columns[c]->add_doubles(v.asDouble());
        return;
    }
    w.value(c);
    w.columns[c]->add_ints(v.asInt());
}

void WireTableWriter::addDouble(double d) {
    Impl& w = *impl_;
    const ValueType t = w.nextType();
    // Refused before the field is taken, so that the row can go on.
    if (t == ValueType::Date && !isDateInRange(d))
        throw WireError("Cannot write a date outside the range of dates into " +
                        columnName(w.fields[w.next]));
    // Integer and Text fields refuse doubles. addInt is the way into an Integer field.
    const std::size_t c = w.take(t == ValueType::Double || t == ValueType::Date, "a number");
    w.value(c);
    w.columns[c]->add_doubles(d);
}

void WireTableWriter::addText(std::string_view text) {
    Impl& w = *impl_;
    const std::size_t c = w.take(w.nextType() == ValueType::Text, "a text");
    w.value(c);
    // Appended to the column's buffer together with its length, which is how the decoder slices
    // it.
    w.columns[c]->mutable_text()->append(text);
    w.columns[c]->add_text_lengths(static_cast<uint32_t>(text.size()));
}

std::string WireTableWriter::finish() {
    Impl& w = *impl_;
    // A last row that is short of cells is refused. With no rows at all, the message simply holds
    // no records.
    if (w.rows > 0 && w.next != w.fields.size())
        throw WireError("The last table row got " + std::to_string(w.next) + " cells for " +
                        std::to_string(w.fields.size()) + " fields");
    // Columns whose cells were all values send no kinds, as encodeColumn does.
    for (std::size_t c = 0; c < w.columns.size(); ++c)
        if (w.allValues[c])
            w.columns[c]->clear_kinds();
    w.msg.set_row_count(static_cast<uint32_t>(w.rows));
    if (w.msg.ByteSizeLong() > static_cast<std::size_t>(INT_MAX))
        throw WireError("The recordset is too large for one message");
    std::string out;
    if (!w.msg.SerializeToString(&out))
        throw WireError("The recordset could not be encoded");
    return out;
}

}  // namespace kest
