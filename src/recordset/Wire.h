#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Recordset.h"

namespace kest {

// A wire message that cannot be decoded: truncated, oversized for what it
// claims, inconsistent counts, an unknown type.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class EncodeScope { All, Pending };

// Encodes field definitions, records, statuses and original values by columns
// (packed numbers, one text buffer with lengths). With Pending, only records
// with pending changes are written, in their order.
std::string encodeRecordset(const Recordset& rs, EncodeScope scope = EncodeScope::All);
// Builds the wire form of a whole table row by row, as encodeRecordset would
// write it for a Recordset of those rows (every row unmodified), without the
// Recordset: a server that sends stored rows saves building one. After
// addRow, one add call per field, in field order: addBool for Boolean fields,
// addInt for Integer fields (beyond 32 bits the value wholeNumber gives), addDouble for Double and
// Date fields (a day number), addText for Text fields, addNull for any field.
class WireTableWriter {
public:
    explicit WireTableWriter(const std::vector<FieldDef>& fields, std::size_t expectedRows = 0);
    ~WireTableWriter();
    WireTableWriter(const WireTableWriter&) = delete;
    WireTableWriter& operator=(const WireTableWriter&) = delete;

    void addRow();
    void addNull();
    void addBool(bool b);
    void addInt(int64_t i);
    void addDouble(double d);
    void addText(std::string_view text);
    // The message; the writer is spent afterwards.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a decoded recordset may cost, for a receiver that does not trust the
// sender: a message over any of them is refused before a record is built.
struct DecodeLimits {
    std::size_t maxRecords = SIZE_MAX;
    std::size_t maxFields = SIZE_MAX;
    std::size_t maxMemory = SIZE_MAX;  // bytes the records would take, about
};

// The inverse; throws WireError for anything malformed or over `limits`.
// Never trusts a count in the message beyond what the bytes can hold.
RecordsetPtr decodeRecordset(std::string_view bytes, const DecodeLimits& limits = {});
// The same, appending the records to `rs` when it is set (its fields must be
// the message's) and making it otherwise: a table that arrives in parts is
// decoded part by part. `limits` apply to this message alone. On a throw,
// `rs` may hold some of the message's records.
void decodeRecordsetInto(std::string_view bytes, RecordsetPtr& rs, const DecodeLimits& limits = {});

}  // namespace kest
