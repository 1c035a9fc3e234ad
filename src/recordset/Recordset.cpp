/*
 * Stores a disconnected table and gives the platform-style navigation and editing on top of it.
 * Field is a handle of a recordset and a field index, so every read or write goes to the current
 * record through Recordset. Each record is a storage row of cells_ found through rows_, with
 * status_ and originalSlot_ kept parallel to rows_; released rows wait in spare_ and are reused.
 * The original values of a record are copied into originals_ when it is first modified. current_
 * runs from -1 (BOF) to size() (EOF), and filter 1 hides Unmodified records from navigation and
 * counting.
 */
#include "recordset/Recordset.h"
#include "recordset/AsciiText.h"
#include "recordset/FindCriteria.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kest {

namespace {

// Empty and Null can be cell values but not field types; the constructor rejects them.
bool fieldTypeValid(ValueType t) {
    return t == ValueType::Boolean || t == ValueType::Integer || t == ValueType::Double ||
           t == ValueType::Date || t == ValueType::Text;
}

}  // namespace

// --- Field ---------------------------------------------------------------

const std::string& Field::Name() const {
    return rs_->fields_[static_cast<std::size_t>(index_)].name;
}

ValueType Field::Type() const {
    return rs_->fields_[static_cast<std::size_t>(index_)].type;
}

// Throws through currentIndex at BOF or EOF, as value() does.
Value Field::Value() const {
    return rs_->cell(rs_->currentIndex(), index_);
}

const Value& Field::value() const {
    return rs_->cell(rs_->currentIndex(), index_);
}

void Field::SetValue(const kest::Value& v) {
    std::size_t record = rs_->currentIndex();
    if (rs_->status_[record] == RecordStatus::Deleted) {
        throw RecordsetError("Field \"" + Name() + "\": the current record has been deleted");
    }
    // Converted first: a failing conversion leaves the record as it was.
    kest::Value converted = v.isEmpty() ? kest::Value::null() : v.convertTo(Type());
    // Must come before the write: it copies the row as the originals, so writing first would keep
    // the new value as the original.
    rs_->markModified(record);
    rs_->cellRef(record, index_) = std::move(converted);
}

// With no originals stored this is the current value itself.
kest::Value Field::OriginalValue() const {
    return rs_->original(rs_->currentIndex(), index_);
}

// --- Recordset -----------------------------------------------------------

Recordset::Recordset(std::vector<FieldDef> fields) : fields_(std::move(fields)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!fieldTypeValid(fields_[i].type)) {
            throw RecordsetError("Field \"" + fields_[i].name + "\" has no storable type");
        }
        for (std::size_t j = 0; j < i; ++j) {
            // Names clash ignoring letter case, so "Id" and "ID" cannot both be defined.
            if (equalsIgnoringCase(fields_[i].name, fields_[j].name)) {
                throw RecordsetError("Field \"" + fields_[i].name + "\" is defined twice");
            }
        }
    }
}

Field Recordset::Fields(std::string_view name) {
    int index = fieldIndex(name);
    if (index < 0) {
        throw RecordsetError("Item cannot be found: no field \"" + std::string(name) + "\"");
    }
    return Field(this, index);
}

Field Recordset::Fields(int index) {
    if (index < 0 || index >= FieldCount()) {
        throw RecordsetError("Item cannot be found: no field number " + std::to_string(index));
    }
    return Field(this, index);
}

int Recordset::FieldCount() const {
    return static_cast<int>(fields_.size());
}

void Recordset::AddNew() {
    appendRecord(RecordStatus::New);
    std::size_t record = size() - 1;
    // The row appended holds Empty cells; a new record reads Null in every field instead.
    for (int f = 0; f < FieldCount(); ++f)
        cellRef(record, f) = Value::null();
    current_ = static_cast<long>(record);
}

// SetValue writes straight into the cell and marks the record, so there is nothing left to
// complete.
void Recordset::Update() {}

void Recordset::Delete() {
    std::size_t record = currentIndex();
    switch (status_[record]) {
        case RecordStatus::Deleted:
            return;
        case RecordStatus::New: {
            // Never stored, so nothing to send: it goes at once.
            releaseRow(rows_[record]);
            // Erasing at the record's index shifts every later record down by one in all three
            // parallel vectors.
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(record));
            status_.erase(status_.begin() + static_cast<std::ptrdiff_t>(record));
            // The originals entry is emptied but stays in originals_, so the slot numbers of other
            // records still point right.
            if (uint32_t slot = originalSlot_[record]; slot != 0)
                originals_[slot - 1].clear();
            originalSlot_.erase(originalSlot_.begin() + static_cast<std::ptrdiff_t>(record));
            // Since later records moved down, the next record now sits at the same index; with
            // none visible, the position becomes size(), EOF.
            std::size_t next = record;
            while (next < size() && !visible(next))
                ++next;
            current_ = static_cast<long>(next);
            return;
        }
        case RecordStatus::Modified:
        case RecordStatus::Unmodified:
            // The record stays with its originals and stays current; being not Unmodified, it is
            // visible under both filters.
            status_[record] = RecordStatus::Deleted;
            return;
    }
}

void Recordset::Find(std::string_view criteria) {
    FindCriteria c = parseFindCriteria(criteria);
    int field = fieldIndex(c.field);
    if (field < 0) {
        throw RecordsetError("Find criteria \"" + std::string(criteria) + "\": no field \"" +
                             c.field + "\"");
    }
    ValueType type = fields_[static_cast<std::size_t>(field)].type;
    Value wanted;
    try {
        // Converted once, before any record is read; a value that cannot take the field's type
        // fails here and the position is left unchanged.
        wanted = c.value.convertTo(type);
    } catch (const ConversionError& e) {
        throw RecordsetError("Find criteria \"" + std::string(criteria) +
                             "\": the value does not fit the field (" + e.what() + ")");
    }
    // At EOF nothing is searched and the position stays EOF.
    if (current_ >= static_cast<long>(size()))
        return;
    std::size_t record = current_ < 0 ? 0 : static_cast<std::size_t>(current_);
    for (; record < size(); ++record) {
        // Deleted records are visible, so they can match too.
        if (visible(record) && matchesCriteria(cell(record, field), wanted, type)) {
            current_ = static_cast<long>(record);
            return;
        }
    }
    current_ = static_cast<long>(size());
}

void Recordset::MoveFirst() {
    std::size_t record = 0;
    // With no visible record this stops at size(), so the recordset is at EOF.
    while (record < size() && !visible(record))
        ++record;
    current_ = static_cast<long>(record);
}

void Recordset::MoveNext() {
    if (current_ >= static_cast<long>(size())) {
        throw RecordsetError("Either BOF or EOF is True: no record to move from");
    }
    // From BOF the search starts at record 0, so the first visible record becomes current.
    std::size_t record = current_ < 0 ? 0 : static_cast<std::size_t>(current_) + 1;
    while (record < size() && !visible(record))
        ++record;
    current_ = static_cast<long>(record);
}

bool Recordset::Eof() const {
    if (current_ >= static_cast<long>(size()))
        return true;
    // An empty view at BOF is at EOF too, and Bof below mirrors this, so both are true on an empty
    // view.
    return current_ < 0 && RecordCount() == 0;
}

bool Recordset::Bof() const {
    if (current_ < 0)
        return true;
    return current_ >= static_cast<long>(size()) && RecordCount() == 0;
}

int Recordset::AbsolutePosition() const {
    if (current_ < 0)
        return kPosBOF;
    if (current_ >= static_cast<long>(size()))
        return kPosEOF;
    if (filter_ == 0)
        return static_cast<int>(current_) + 1;
    int position = 0;
    // Counts the visible records up to and including the current one: with states Unmodified, New,
    // Unmodified, Modified, current 3 and filter 1, the position is 2.
    for (std::size_t r = 0; r <= static_cast<std::size_t>(current_); ++r) {
        if (visible(r))
            ++position;
    }
    return position;
}

void Recordset::SetAbsolutePosition(int position) {
    // Checked against the visible count, so the search below always finds the record.
    if (position < 1 || position > RecordCount()) {
        throw RecordsetError("AbsolutePosition " + std::to_string(position) + " is outside 1.." +
                             std::to_string(RecordCount()));
    }
    if (filter_ == 0) {
        current_ = position - 1;
        return;
    }
    int seen = 0;
    for (std::size_t r = 0; r < size(); ++r) {
        if (visible(r) && ++seen == position) {
            current_ = static_cast<long>(r);
            return;
        }
    }
}

int Recordset::RecordCount() const {
    // Under filter 1 the visible records are just the pending ones, so their count is what
    // RecordCount gives.
    return static_cast<int>(filter_ == 0 ? size() : pendingCount());
}

RecordStatus Recordset::Status() const {
    return status_[currentIndex()];
}

int Recordset::Filter() const {
    return filter_;
}

void Recordset::SetFilter(int filter) {
    if (filter != 0 && filter != 1) {
        throw RecordsetError("Filter " + std::to_string(filter) +
                             " is not supported: 1 keeps pending records, 0 shows all");
    }
    filter_ = filter;
    // The current record may now be hidden, so the position starts over at the first visible one.
    MoveFirst();
}

// --- Service and wire side -----------------------------------------------

int Recordset::fieldIndex(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // Field names are unique ignoring letter case, so at most one field matches.
        if (equalsIgnoringCase(fields_[i].name, name))
            return static_cast<int>(i);
    }
    return -1;
}

std::size_t Recordset::size() const {
    return status_.size();
}

void Recordset::reserve(std::size_t records) {
    // Reserves cells for records times the field count, through reserveCells so borrowed texts are
    // relocated.
    reserveCells(records * fields_.size());
    rows_.reserve(records);
    status_.reserve(records);
    originalSlot_.reserve(records);
}

void Recordset::appendRecord(RecordStatus status) {
    // Every storage row is either a record's or spare.
    uint32_t row = static_cast<uint32_t>(rows_.size());
    if (!spare_.empty()) {
        row = spare_.back();
        spare_.pop_back();
    } else {
        // For 2 records of 3 fields cells_ holds 6 cells; the new row takes cells 6 to 8.
        const std::size_t needed = cells_.size() + fields_.size();
        if (needed > cells_.capacity())
            reserveCells(std::max(needed, cells_.capacity() * 2));
        cells_.resize(needed);
    }
    rows_.push_back(row);
    status_.push_back(status);
    originalSlot_.push_back(0);
}

Value& Recordset::cellRef(std::size_t record, int field) {
    if (record >= size() || field < 0 || field >= FieldCount()) {
        throw RecordsetError("No cell at record " + std::to_string(record) + ", field " +
                             std::to_string(field));
    }
    // The reference points into cells_ and stays valid until the storage is regrown or compacted.
    return rowCells(record)[static_cast<std::size_t>(field)];
}

std::string_view Recordset::keepTexts(std::string block) {
    texts_.push_back(std::move(block));
    // The view refers to the string held in the deque, not to the argument.
    return texts_.back();
}

void Recordset::setKeptText(std::size_t record, int field, std::string_view text) {
    cellRef(record, field).borrow(text);
}

const Value& Recordset::cell(std::size_t record, int field) const {
    if (record >= size() || field < 0 || field >= FieldCount()) {
        throw RecordsetError("No cell at record " + std::to_string(record) + ", field " +
                             std::to_string(field));
    }
    return rowCells(record)[static_cast<std::size_t>(field)];
}

RecordStatus Recordset::status(std::size_t record) const {
    if (record >= size())
        throw RecordsetError("No record " + std::to_string(record));
    return status_[record];
}

const Value& Recordset::original(std::size_t record, int field) const {
    const Value& current = cell(record, field);
    uint32_t slot = originalSlot_[record];
    if (slot == 0)
        return current;
    return originals_[slot - 1][static_cast<std::size_t>(field)];
}

bool Recordset::hasOriginals(std::size_t record) const {
    if (record >= size())
        throw RecordsetError("No record " + std::to_string(record));
    return originalSlot_[record] != 0;
}

void Recordset::setOriginal(std::size_t record, int field, Value v) {
    // Only for its range check: it throws on a bad record or field before originalSlot_ is read.
    cell(record, field);  // range check
    if (originalSlot_[record] == 0) {
        const Value* first = rowCells(record);
        // The first call copies the whole row, so fields never given an original keep the current
        // value as theirs. The record's state is left as it is.
        originals_.emplace_back(first, first + fields_.size());
        originalSlot_[record] = static_cast<uint32_t>(originals_.size());
    }
    originals_[originalSlot_[record] - 1][static_cast<std::size_t>(field)] = std::move(v);
}

void Recordset::appendRecords(Recordset&& part) {
    if (&part == this)
        return;
    // Compares every FieldDef member, names by exact case, types and nullable flags.
    if (part.fields_ != fields_)
        throw RecordsetError("The records to append have other fields");
    // A block changes owner, not place: the cells borrow only texts too long
    // to sit inside a string, whose bytes a move leaves where they are.
    for (std::string& block : part.texts_)
        texts_.push_back(std::move(block));
    const std::size_t width = fields_.size();
    const std::size_t needed = size() + part.size();
    // Grown by doubling, as one record at a time would: a table appended
    // part by part is not moved once per part.
    if (needed * width > cells_.capacity())
        reserve(std::max(needed, 2 * size()));
    for (std::size_t r = 0; r < part.size(); ++r) {
        // Reuses a spare row when one exists; the state is the part's, not Unmodified.
        appendRecord(part.status_[r]);
        Value* from = part.rowCells(r);
        Value* to = rowCells(size() - 1);
        for (std::size_t c = 0; c < width; ++c)
            Value::relocate(from[c], to[c]);
        if (const uint32_t slot = part.originalSlot_[r]; slot != 0) {
            originals_.push_back(std::move(part.originals_[slot - 1]));
            // The moved originals get a new slot number, one past the last entry of originals_.
            originalSlot_.back() = static_cast<uint32_t>(originals_.size());
        }
    }
    // Leaves the part empty but usable, with the same fields.
    part = Recordset(part.fields_);
}

std::size_t Recordset::pendingCount() const {
    return static_cast<std::size_t>(
        std::count_if(status_.begin(), status_.end(),
                      [](RecordStatus s) { return s != RecordStatus::Unmodified; }));
}

void Recordset::settle() {
    std::size_t kept = 0;
    for (std::size_t r = 0; r < size(); ++r) {
        if (status_[r] == RecordStatus::Deleted)
            releaseRow(rows_[r]);
        else
            rows_[kept++] = rows_[r];
    }
    rows_.resize(kept);
    status_.assign(kept, RecordStatus::Unmodified);
    originalSlot_.assign(kept, 0);
    // Every slot is now 0, so original() returns the cells themselves.
    originals_.clear();
    // Spare rows are reused by later additions; once they outnumber the
    // records, the room goes back.
    if (spare_.size() > rows_.size())
        compactStorage();
    MoveFirst();
}

void Recordset::mergeSettled(const Recordset& settled) {
    if (settled.fields_.size() != fields_.size()) {
        throw RecordsetError("The settled records have " + std::to_string(settled.fields_.size()) +
                             " fields, not " + std::to_string(fields_.size()));
    }
    for (std::size_t f = 0; f < fields_.size(); ++f) {
        // The nullable flags are not compared, unlike in appendRecords.
        if (!equalsIgnoringCase(settled.fields_[f].name, fields_[f].name) ||
            settled.fields_[f].type != fields_[f].type) {
            throw RecordsetError("The settled records' field " + std::to_string(f) + " is \"" +
                                 settled.fields_[f].name + "\", not \"" + fields_[f].name + "\"");
        }
    }
    std::vector<std::size_t> kept;     // New and Modified records
    std::vector<std::size_t> pending;  // every pending record, Deleted ones too
    for (std::size_t r = 0; r < size(); ++r) {
        if (status_[r] == RecordStatus::Unmodified)
            continue;
        pending.push_back(r);
        if (status_[r] != RecordStatus::Deleted)
            kept.push_back(r);
    }
    // The settled copy may or may not still hold the deleted records.
    const bool withDeleted = settled.size() != kept.size();
    if (withDeleted && settled.size() != pending.size()) {
        throw RecordsetError("The settled copy holds " + std::to_string(settled.size()) +
                             " records for " + std::to_string(kept.size()) + " pending ones");
    }
    const std::vector<std::size_t>& targets = withDeleted ? pending : kept;
    const std::size_t width = fields_.size();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::size_t r = targets[i];
        // The settled row paired with a Deleted record is passed over, and settle drops the
        // record.
        if (status_[r] == RecordStatus::Deleted)
            continue;
        std::copy(settled.rowCells(i), settled.rowCells(i) + width, rowCells(r));
    }
    settle();
}

std::size_t Recordset::currentIndex() const {
    // Only the range is checked; a Deleted record can still be current.
    if (current_ < 0 || current_ >= static_cast<long>(size())) {
        throw RecordsetError("Either BOF or EOF is True, or the current record has been deleted");
    }
    return static_cast<std::size_t>(current_);
}

void Recordset::markModified(std::size_t record) {
    // Only an Unmodified record changes: a New one stays New with no originals, and a Modified one
    // keeps its first originals.
    if (status_[record] != RecordStatus::Unmodified)
        return;
    // Originals already given by setOriginal are kept rather than copied over.
    if (originalSlot_[record] == 0) {
        const Value* first = rowCells(record);
        originals_.emplace_back(first, first + fields_.size());
        originalSlot_[record] = static_cast<uint32_t>(originals_.size());
    }
    status_[record] = RecordStatus::Modified;
}

void Recordset::releaseRow(uint32_t row) {
    Value* cells = storageRow(row);
    for (std::size_t c = 0; c < fields_.size(); ++c)
        cells[c] = Value();
    spare_.push_back(row);
}

void Recordset::reserveCells(std::size_t cells) {
    if (cells <= cells_.capacity())
        return;
    // Grown by hand: the vector's own growth would move the cells, and
    // moving makes a borrowed text a copy of its own.
    CellVector grown;
    grown.reserve(cells);
    // The new vector gets default cells, each then overwritten by relocation; the old storage is
    // freed when `grown` goes out of scope after the swap.
    grown.resize(cells_.size());
    for (std::size_t c = 0; c < cells_.size(); ++c)
        Value::relocate(cells_[c], grown[c]);
    cells_.swap(grown);
}

void Recordset::compactStorage() {
    const std::size_t width = fields_.size();
    // Sized exactly to the records, so the next append grows through reserveCells.
    CellVector packed(rows_.size() * width);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        Value* from = rowCells(r);
        for (std::size_t c = 0; c < width; ++c)
            Value::relocate(from[c], packed[r * width + c]);
        // After packing, record r sits in storage row r.
        rows_[r] = static_cast<uint32_t>(r);
    }
    cells_.swap(packed);
    spare_.clear();
    // Releases the memory of the spare list as well as its entries.
    spare_.shrink_to_fit();
}

bool Recordset::visible(std::size_t record) const {
    // Under filter 1 Deleted records stay visible; only Unmodified ones are hidden.
    return filter_ == 0 || status_[record] != RecordStatus::Unmodified;
}

}  // namespace kest
