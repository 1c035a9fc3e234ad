/*
 * Tests the wire form of a Recordset: encodeRecordset and decodeRecordset must round-trip every
 * field type, cell kind, status and original value, and decoded long texts must outlive their
 * recordset. Hostile input, truncated, random or flipped bytes, and protobuf messages forged field
 * by field from a valid one, must be refused with WireError or decode to something readable.
 * WireTableWriter is checked to refuse rows that do not match its fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "recordset.pb.h"
#include "recordset/Wire.h"

namespace kest {
namespace {

// One field of every type, and records that hold every kind of cell.
Recordset makeMixed() {
    // One field per value type, so each column encoding is exercised.
    Recordset rs({{"ID", ValueType::Integer, false},
                  {"Flag", ValueType::Boolean, true},
                  {"Amount", ValueType::Double, true},
                  {"When", ValueType::Date, true},
                  {"Note", ValueType::Text, true}});
    // Appends a record with the given status and fills its cells in field order; f is the field
    // index kept in the range-for init-statement.
    auto add = [&](RecordStatus s, std::initializer_list<Value> cells) {
        rs.appendRecord(s);
        for (int f = 0; const Value& v : cells)
            rs.cellRef(rs.size() - 1, f++) = v;
    };
    add(RecordStatus::Unmodified, {Value(int32_t{1}), Value(true), Value(4503599627370495.0),
                                   Value(makeDate(2026, 3, 1, 14, 5, 9)), Value("plain")});
    add(RecordStatus::Modified, {Value(int32_t{-2}), Value(false), Value::null(),
                                 Value(Date{-1.25}), Value(std::string("nul\0inside", 10))});
    // The rows hold int32 extremes, Null next to Empty, a tiny double, day 0 and a text with an
    // embedded NUL, so each edge is encoded.
    add(RecordStatus::New,
        {Value(INT32_MIN), Value::null(), Value(-0.0), Value::null(), Value("")});
    add(RecordStatus::Deleted,
        {Value(INT32_MAX), Value(), Value(1e-300), Value(Date{0.0}), Value::null()});
    add(RecordStatus::Unmodified, {Value(int32_t{5}), Value(true), Value(2.5), Value(Date{1.5}),
                                   Value("\xc3\xa9t\xc3\xa9 'quoted'")});
    // Originals are set only on the Modified record 1 and the Deleted record 3, so hasOriginals
    // differs between records.
    rs.setOriginal(1, 4, Value("before"));
    rs.setOriginal(1, 2, Value(7.25));
    rs.setOriginal(3, 1, Value(true));
    return rs;
}

void expectSameRecords(const Recordset& a, const Recordset& b) {
    ASSERT_EQ(a.fieldDefs(), b.fieldDefs());
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t r = 0; r < a.size(); ++r) {
        EXPECT_EQ(a.status(r), b.status(r)) << r;
        EXPECT_EQ(a.hasOriginals(r), b.hasOriginals(r)) << r;
        for (int f = 0; f < a.FieldCount(); ++f) {
            EXPECT_EQ(a.cell(r, f).type(), b.cell(r, f).type()) << r << "," << f;
            EXPECT_EQ(a.cell(r, f), b.cell(r, f)) << r << "," << f;
            EXPECT_EQ(a.original(r, f), b.original(r, f)) << r << "," << f;
        }
    }
}

TEST(WireRoundTrip, EveryTypeKindStatusAndOriginalAndEmptyOnes) {
    // Besides the mixed table: one field with no records, and no fields at all.
    for (const Recordset& rs :
         {makeMixed(), Recordset({{"ID", ValueType::Integer, false}}), Recordset({})}) {
        RecordsetPtr back = decodeRecordset(encodeRecordset(rs));
        expectSameRecords(rs, *back);
        // A decoded recordset stands on its first record, or at EOF when it has none.
        EXPECT_EQ(back->AbsolutePosition(), rs.size() == 0 ? Recordset::kPosEOF : 1);
    }
    // Field lookup by name ignores case: "note" finds "Note".
    EXPECT_EQ(decodeRecordset(encodeRecordset(makeMixed()))->Fields("note").Value(), "plain");
}

// A decoded recordset's long texts stay in the buffer that came; cells
// copied or moved out, shifted by growth and settling, or overwritten must
// all keep their own texts, also once the recordset is gone.
TEST(WireRoundTrip, LongTextsOutliveTheirRecordsetAndItsChanges) {
    Recordset rs({{"ID", ValueType::Integer, false}, {"Note", ValueType::Text, true}});
    auto note = [](int i) {
        return "a note long enough to be stored apart, number " + std::to_string(i);
    };
    // Every third record gets a short text, the rest a long one, so both text forms are decoded
    // together.
    for (int i = 0; i < 100; ++i) {
        rs.appendRecord();
        rs.cellRef(rs.size() - 1, 0) = Value(i);
        rs.cellRef(rs.size() - 1, 1) = Value(i % 3 == 0 ? std::string("short") : note(i));
    }
    RecordsetPtr back = decodeRecordset(encodeRecordset(rs));
    expectSameRecords(rs, *back);
    // A copy, a move and a cell-to-cell assignment taken from the decoded buffer before it
    // changes.
    Value copied = back->cell(1, 1);
    Value moved = std::move(back->cellRef(2, 1));
    back->cellRef(5, 1) = back->cell(7, 1);
    for (int i = 0; i < 10; ++i)  // grows past the decoded size
        back->appendRecord();
    // Positions are 1-based and deleted records stay in place until settle, so r+1 keeps pointing
    // at record r. Only records with r % 4 == 1 survive: 25 of the 100, plus the 10 appended ones,
    // giving 35.
    for (int r = 0; r < 100; ++r)
        if (r % 4 != 1) {
            back->SetAbsolutePosition(r + 1);
            back->Delete();
        }
    back->settle();  // compacts: the deleted rows outnumber the rest
    ASSERT_EQ(back->size(), 35U);
    // Survivors are records 1, 5, 9 and, last of the kept ones, 97; record 5 shows note 7 because
    // it was overwritten above, and 9 is a multiple of 3, so "short".
    EXPECT_EQ(
        (std::vector{back->cell(0, 1), back->cell(1, 1), back->cell(2, 1), back->cell(24, 1)}),
        (std::vector{Value(note(1)), Value(note(7)), Value("short"), Value(note(97))}));
    // Destroying the recordset frees its decoded buffer; the copied and moved Values must still
    // hold their texts.
    back.reset();
    EXPECT_EQ(copied, Value(note(1)));
    EXPECT_EQ(moved, Value(note(2)));
}

// Encoding converts each cell to its field's type: integer 3 arrives as a Double and integer 12 as
// text "12". Text "abc" cannot become a Double, so encoding throws.
TEST(WireRoundTrip, CellsOfAnotherKindTravelAsTheFieldType) {
    Recordset rs({{"Amount", ValueType::Double, true}, {"Name", ValueType::Text, true}});
    rs.appendRecord();
    rs.cellRef(0, 0) = Value(int32_t{3});
    rs.cellRef(0, 1) = Value(int32_t{12});
    RecordsetPtr back = decodeRecordset(encodeRecordset(rs));
    EXPECT_EQ(back->cell(0, 0).type(), ValueType::Double);
    EXPECT_EQ(back->cell(0, 1), Value("12"));
    rs.cellRef(0, 0) = Value("abc");
    EXPECT_THROW(encodeRecordset(rs), WireError);
}

// Every prefix of a good message, random bytes and a good message with
// bytes flipped: each is refused, or decodes to something consistent.
TEST(WireHostile, TruncatedGarbageAndFlippedBytesFailCleanly) {
    const std::string good = encodeRecordset(makeMixed());
    // The records decoded; 0 when refused.
    auto decodedRows = [](std::string_view bytes) -> std::size_t {
        try {
            RecordsetPtr rs = decodeRecordset(bytes);
            EXPECT_NE(rs, nullptr);
            for (std::size_t r = 0; rs && r < rs->size(); ++r)
                for (int f = 0; f < rs->FieldCount(); ++f)
                    (void)rs->cell(r, f).toText();
            return rs ? rs->size() : 0;
        } catch (const WireError&) {
            return 0;
        }
    };
    // Each proper prefix is refused or decodes to at most the 5 records makeMixed holds.
    for (std::size_t len = 0; len < good.size(); ++len)
        EXPECT_LE(decodedRows(std::string_view(good).substr(0, len)), 5U) << len;
    // A fixed seed makes every run feed the same bytes.
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = good;
        // Even rounds: up to 199 random bytes. Odd rounds: the good message with three bytes
        // overwritten at random positions.
        if (round % 2 == 0) {
            bytes.resize(rng() % 200);
            for (char& c : bytes)
                c = static_cast<char>(rng());
        } else {
            for (int k = 0; k < 3; ++k)
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
        }
        (void)decodedRows(bytes);
    }
}

// A valid message of one Integer and one Text column over two rows, the
// second modified and, when asked, with its original values.
wire::Recordset forgedBase(bool originals = false) {
    Recordset rs({{"ID", ValueType::Integer, false}, {"Name", ValueType::Text, true}});
    rs.appendRecord();
    rs.appendRecord(RecordStatus::Modified);
    // Filled row by row: i / 2 is the record, i % 2 the field.
    const Value cells[] = {Value(int32_t{1}), Value("ab"), Value(int32_t{2}), Value("cde")};
    for (int i = 0; i < 4; ++i)
        rs.cellRef(i / 2, i % 2) = cells[i];
    if (originals) {
        rs.setOriginal(1, 0, Value(int32_t{9}));
        rs.setOriginal(1, 1, Value("z"));
    }
    wire::Recordset msg;
    // Parsed back into the protobuf message so each forged case can alter one field and
    // reserialize.
    msg.ParseFromString(encodeRecordset(rs));
    return msg;
}

// Each a message a hostile client could send, refused whole.
TEST(WireForged, EveryInconsistentMessageIsRefused) {
    using Msg = wire::Recordset;
    using wire::FieldType;
    // The first column's kinds, the second row's text length, the first field's type.
    auto kinds = [](std::string k) { return [k](Msg& m) { m.mutable_columns(0)->set_kinds(k); }; };
    // The texts "ab" and "cde" give lengths 2 and 3 over a 5-byte buffer; 4 runs past it, 1 leaves
    // bytes unused, and 2^32 - 1 cannot fit.
    auto len = [](auto n) { return [n](Msg& m) { m.mutable_columns(1)->set_text_lengths(1, n); }; };
    auto type = [](int t) { return [t](Msg& m) { m.mutable_fields(0)->set_type(FieldType(t)); }; };
    // The first column's second row as a wide cell: only wholeNumber's are sent.
    auto wide = [](double d) {
        return [d](Msg& m) {
            // Row 0 keeps kind 0; row 1 becomes kind 3, the wide cell, so its int is removed and
            // one double added.
            m.mutable_columns(0)->set_kinds(std::string("\0\3", 2));
            m.mutable_columns(0)->mutable_ints()->RemoveLast();
            m.mutable_columns(0)->add_doubles(d);
        };
    };
    struct Row {
        const char* scenario;
        std::function<void(Msg&)> forge;
    };
    // Each forge is applied alone to a fresh valid message and must make the whole decode fail.
    const Row rows[] = {
        {"a row count of 2^31 without data", [](Msg& m) { m.set_row_count(0x80000000U); }},
        {"a row count of 2^32 - 1", [](Msg& m) { m.set_row_count(0xFFFFFFFFU); }},
        {"three statuses for two rows", [](Msg& m) { m.add_status(8); }},
        {"three values for two rows", [](Msg& m) { m.mutable_columns(0)->add_ints(3); }},
        {"three kinds for two rows", kinds({"\0\0\0", 3})},
        {"two values where the kinds say one", kinds({"\0\1", 2})},
        {"a column missing", [](Msg& m) { m.mutable_columns()->RemoveLast(); }},
        {"text lengths past the buffer", len(4)},
        {"a text length of 2^32 - 1", len(0xFFFFFFFFU)},
        {"text left over", len(1)},
        {"field type 1", type(1)},
        {"field type 99", type(99)},
        {"an unknown kind", kinds({"\0\7", 2})},
        {"an unknown status", [](Msg& m) { m.set_status(0, 3); }},
        {"doubles in an Integer column", [](Msg& m) { m.mutable_columns(0)->add_doubles(1.0); }},
        {"1 and 2 as booleans", type(wire::FIELD_TYPE_BOOLEAN)},
        {"ints where a date's doubles belong", type(wire::FIELD_TYPE_DATE)},
        {"a date beyond the range of dates",
         [](Msg& m) {
             // A Date column needs doubles; 1.0 is a valid day but 1e300 lies beyond every date.
             m.mutable_fields(0)->set_type(wire::FIELD_TYPE_DATE);
             m.mutable_columns(0)->clear_ints();
             m.mutable_columns(0)->add_doubles(1.0);
             m.mutable_columns(0)->add_doubles(1e300);
         }},
        {"a wide 1.5", wide(1.5)},
        {"a wide NaN", wide(std::nan(""))},
        {"a wide infinity", wide(-HUGE_VAL)},
        {"a wide 100", wide(100)},
        {"a wide 2^64", wide(0x1p64)},
        {"two fields of one name", [](Msg& m) { m.mutable_fields(1)->set_name("id"); }},
        {"a field without a name", [](Msg& m) { m.mutable_fields(1)->set_name(""); }},
        {"a name of 300 letters",
         [](Msg& m) { m.mutable_fields(1)->set_name(std::string(300, 'x')); }},
        {"1001 fields",
         [](Msg& m) {
             // Replaces the message with 1001 Integer fields, each with an empty column.
             m.Clear();
             for (int i = 0; i < 1001; ++i) {
                 auto* f = m.add_fields();
                 f->set_name("F" + std::to_string(i));
                 f->set_type(wire::FIELD_TYPE_INTEGER);
                 m.add_columns();
             }
         }},
        {"originals of an unmodified row",
         [](Msg& m) { (m = forgedBase(true)).set_original_rows(0, 0); }},
        {"originals of no such row",
         [](Msg& m) { (m = forgedBase(true)).set_original_rows(0, 5); }},
        {"one row's originals twice", [](Msg& m) { (m = forgedBase(true)).add_original_rows(1); }},
        {"original columns without rows",
         [](Msg& m) { (m = forgedBase(true)).clear_original_rows(); }},
    };
    // The untouched messages, with and without originals, decode, so each failure below comes from
    // its forge alone.
    EXPECT_EQ(decodeRecordset(forgedBase().SerializeAsString())->cell(1, 1), Value("cde"));
    EXPECT_EQ(decodeRecordset(forgedBase(true).SerializeAsString())->original(1, 1), Value("z"));
    // A wide 5e9 is accepted and decodes as a Double, while 1.5, NaN, infinity, 100 and 2^64 are
    // refused.
    Msg wideOne = forgedBase();
    wide(5e9)(wideOne);
    EXPECT_EQ(decodeRecordset(wideOne.SerializeAsString())->cell(1, 0), Value(5e9));
    for (const Row& row : rows) {
        Msg msg = forgedBase();
        row.forge(msg);
        EXPECT_THROW(decodeRecordset(msg.SerializeAsString()), WireError) << row.scenario;
    }
}

// The row-by-row writer behind every table the service hands out (its output, wide
// whole numbers too, is checked through GetTable in both modes) refuses what does not fit.
TEST(WireTableWriter, RefusesCellsThatDoNotFitTheirFieldOrRow) {
    const std::vector<FieldDef> fields = {{"ID", ValueType::Integer, false},
                                          {"Note", ValueType::Text, true}};
    // A writer with its first row begun.
    auto writer = [&] {
        // A fresh writer per case, since a refused call may leave it unusable.
        auto w = std::make_unique<WireTableWriter>(fields);
        w->addRow();
        return w;
    };
    // The first cell belongs to the Integer ID field, so text is refused.
    EXPECT_THROW(writer()->addText("1"), WireError);

    auto tooWide = writer();
    tooWide->addInt(1);
    tooWide->addText("a");
    // A third cell in a two-field row is refused.
    EXPECT_THROW(tooWide->addNull(), WireError);

    auto shortRow = writer();
    shortRow->addInt(1);
    // A row lacking its Note cell can be neither followed by another row nor finished.
    EXPECT_THROW(shortRow->addRow(), WireError);
    EXPECT_THROW(shortRow->finish(), WireError);
}

}  // namespace
}  // namespace kest
