#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "recordset/Recordset.h"

namespace kest {
namespace {

// A small users table: UserID, Name, Security, Active, Expiry.
Recordset makeUsers() {
    Recordset rs({{"UserID", ValueType::Integer, false},
                  {"Name", ValueType::Text, true},
                  {"Security", ValueType::Integer, true},
                  {"Active", ValueType::Boolean, true},
                  {"ExpiryDate", ValueType::Date, true}});
    const std::tuple<int32_t, const char*, int32_t> rows[] = {
        {1, "admin", 8}, {2, "O'Brien", 4}, {3, "smith", 2}, {4, "Jones", 8}};
    for (const auto& [id, name, security] : rows) {
        rs.appendRecord();
        for (int f = 0;
             Value v : {Value(id), Value(name), Value(security), Value(true), Value::null()})
            rs.cellRef(rs.size() - 1, f++) = std::move(v);
    }
    rs.MoveFirst();
    return rs;
}

TEST(RecordsetFields, SetValueConvertsOrLeavesTheCellAloneAndNeedsACurrentRecord) {
    Recordset rs = makeUsers();
    rs.Fields("Security").SetValue(Value("12"));
    EXPECT_EQ(rs.Fields("Security").Value().type(), ValueType::Integer);
    EXPECT_THROW(rs.Fields("Security").SetValue(Value("abc")), ConversionError);
    EXPECT_THROW(rs.Fields("Security").SetValue(Value("")), ConversionError);
    EXPECT_EQ(rs.Fields("Security").Value().asInt(), 12);
    // Past the last record there is no current one.
    rs.SetAbsolutePosition(4);
    rs.MoveNext();
    EXPECT_TRUE(rs.Eof());
    EXPECT_THROW(rs.Fields("Name").Value(), RecordsetError);
    EXPECT_THROW(rs.Fields("Name").SetValue(Value("x")), RecordsetError);
    EXPECT_THROW(rs.Status(), RecordsetError);
    EXPECT_THROW(rs.MoveNext(), RecordsetError);
    EXPECT_THROW(rs.Delete(), RecordsetError);
}

TEST(RecordsetState, ModifyKeepsOriginalsADeletedNewRecordGoesAndTheFilterShowsPendingOnes) {
    Recordset rs = makeUsers();
    rs.SetAbsolutePosition(2);
    EXPECT_EQ(rs.Status(), RecordStatus::Unmodified);
    rs.Fields("Name").SetValue(Value("Murphy"));
    rs.Fields("Name").SetValue(Value("Kelly"));
    rs.Update();
    EXPECT_EQ(rs.Status(), RecordStatus::Modified);
    EXPECT_EQ(rs.Fields("Name").Value(), Value("Kelly"));
    EXPECT_EQ(rs.Fields("Name").OriginalValue(), Value("O'Brien"));
    EXPECT_EQ(rs.Fields("Security").OriginalValue(), Value(int32_t{4}));
    EXPECT_TRUE(rs.hasOriginals(1));
    EXPECT_FALSE(rs.hasOriginals(0));
    EXPECT_EQ(rs.original(0, 1), Value("admin"));
    EXPECT_EQ(rs.pendingCount(), 1U);
    // Deleting a modified record keeps what the service must check against.
    rs.Delete();
    EXPECT_EQ(rs.Status(), RecordStatus::Deleted);
    EXPECT_EQ(rs.original(1, 1), Value("O'Brien"));
    EXPECT_THROW(rs.Fields("Name").SetValue(Value("x")), RecordsetError);

    // A new record deleted before it was ever saved goes at once.
    rs = makeUsers();
    rs.AddNew();
    EXPECT_EQ(rs.Status(), RecordStatus::New);
    EXPECT_EQ(rs.AbsolutePosition(), 5);
    EXPECT_TRUE(rs.Fields("Name").Value().isNull());
    rs.Fields("UserID").SetValue(Value(int32_t{9}));
    rs.Update();
    EXPECT_EQ(rs.Status(), RecordStatus::New);
    EXPECT_EQ(rs.RecordCount(), 5);
    rs.Delete();
    EXPECT_EQ(rs.RecordCount(), 4);
    EXPECT_TRUE(rs.Eof());
    EXPECT_EQ(rs.pendingCount(), 0U);

    // A new record in the middle: the position moves to the following one.
    rs.AddNew();
    rs.AddNew();
    rs.Fields("UserID").SetValue(Value(int32_t{11}));
    rs.SetAbsolutePosition(5);
    rs.Delete();
    EXPECT_EQ(rs.RecordCount(), 5);
    EXPECT_EQ(rs.AbsolutePosition(), 5);
    EXPECT_EQ(rs.Fields("UserID").Value(), Value(int32_t{11}));

    // The filter of pending records: a modified, a deleted and a new one.
    rs = makeUsers();
    rs.SetAbsolutePosition(2);
    rs.Fields("Security").SetValue(Value(int32_t{1}));
    rs.SetAbsolutePosition(4);
    rs.Delete();
    rs.AddNew();
    rs.Fields("UserID").SetValue(Value(int32_t{5}));

    rs.SetFilter(1);
    EXPECT_EQ(rs.Filter(), 1);
    EXPECT_EQ(rs.RecordCount(), 3);
    EXPECT_EQ(rs.AbsolutePosition(), 1);
    EXPECT_EQ(rs.Fields("UserID").Value(), Value(int32_t{2}));
    rs.MoveNext();
    EXPECT_EQ(rs.Status(), RecordStatus::Deleted);
    EXPECT_EQ(rs.AbsolutePosition(), 2);
    rs.SetAbsolutePosition(3);
    EXPECT_EQ(rs.Status(), RecordStatus::New);
    EXPECT_THROW(rs.SetAbsolutePosition(4), RecordsetError);
    EXPECT_THROW(rs.SetAbsolutePosition(0), RecordsetError);

    rs.SetFilter(0);
    EXPECT_EQ(rs.RecordCount(), 5);
    EXPECT_EQ(rs.AbsolutePosition(), 1);
    EXPECT_THROW(rs.SetFilter(2), RecordsetError);

    Recordset clean = makeUsers();
    clean.SetFilter(1);
    EXPECT_EQ(clean.RecordCount(), 0);
    EXPECT_TRUE(clean.Eof());
    EXPECT_TRUE(clean.Bof());
    EXPECT_THROW(clean.Delete(), RecordsetError);
}

// Find searches forward from the current record, that one included, and
// leaves the position past the end when nothing matches; a Null matches
// nothing. Malformed criteria are refused.
TEST(RecordsetFind, FindsForwardFromTheCurrentRecordAndRefusesMalformedCriteria) {
    struct Row {
        const char* criteria;
        int from;   // the position it starts at
        int found;  // 0: none, at EOF
    };
    const Row rows[] = {{"UserID = 3", 1, 3},
                        {"  userid=4  ", 1, 4},
                        {"Name = 'o''brien'", 1, 2},
                        {"Name = \"JONES\"", 1, 4},
                        {"Security = 8.0", 1, 1},
                        {"Security = 8", 2, 4},
                        {"ExpiryDate = #2026-01-01#", 1, 2},  // not the Null of 1
                        {"Name = 12", 1, 0},
                        {"UserID = 99", 1, 0},
                        {"UserID = -1", 1, 0},
                        {"UserID = 1", 2, 0}};
    Recordset rs = makeUsers();
    rs.SetAbsolutePosition(2);
    rs.Fields("ExpiryDate").SetValue(Value(makeDate(2026, 1, 1)));
    for (const Row& row : rows) {
        rs.SetAbsolutePosition(row.from);
        rs.Find(row.criteria);
        EXPECT_EQ(rs.Eof() ? 0 : rs.AbsolutePosition(), row.found) << row.criteria;
    }
    EXPECT_EQ(rs.AbsolutePosition(), Recordset::kPosEOF);
    rs.Find("UserID = 1");  // from EOF nothing is found
    EXPECT_TRUE(rs.Eof());
    for (const char* bad : {"", "UserID", "UserID =", "= 3", "UserID > 3", "UserID = 3 4",
                            "Name = 'open", "Name = 'a' OR 1=1", "UserID = 1.2.3", "UserID = -",
                            "UserID = abc", "Nope = 3", "UserID = 'x'", "ExpiryDate = #bad#"}) {
        rs.MoveFirst();
        EXPECT_THROW(rs.Find(bad), RecordsetError) << bad;
    }
}

// Rounds of deletions and additions, as an editor makes them between saves:
// every record keeps its own values in order, a new record never shows what
// a deleted one held, and copies stay independent. The table starts large
// enough that its cells move from the ordinary heap to blocks of their own,
// and back when most records go.
TEST(RecordsetBulk, DeletionsAndAdditionsKeepEveryRecordsValues) {
    Recordset rs({{"ID", ValueType::Integer, false}, {"Text", ValueType::Text, true}});
    std::vector<int32_t> expected;
    int32_t next = 1;
    auto text = [](int32_t id) { return Value("text " + std::to_string(id) + " beyond SSO"); };
    auto add = [&](int count) {
        for (int i = 0; i < count; ++i, expected.push_back(next++)) {
            rs.AddNew();
            EXPECT_TRUE(rs.Fields("Text").Value().isNull()) << "a new record shows old text";
            rs.Fields("ID").SetValue(Value(next));
            rs.Fields("Text").SetValue(text(next));
        }
    };
    auto keepOnly = [&](const std::function<bool(std::size_t)>& keep) {
        std::vector<int32_t> kept;
        rs.MoveFirst();
        for (std::size_t r = 0; !rs.Eof(); ++r, rs.MoveNext())
            keep(r) ? kept.push_back(expected[r]) : rs.Delete();
        expected = kept;
    };
    auto check = [&](const char* when) {
        ASSERT_EQ(rs.size(), expected.size()) << when;
        for (std::size_t r = 0; r < rs.size(); ++r)
            ASSERT_TRUE(rs.cell(r, 0) == Value(expected[r]) && rs.cell(r, 1) == text(expected[r]))
                << when << ", record " << r;
    };
    for (; next <= 450000; ++next, expected.push_back(next - 1)) {
        rs.appendRecord();
        rs.cellRef(rs.size() - 1, 0) = Value(next);
        rs.cellRef(rs.size() - 1, 1) = text(next);
    }
    EXPECT_THROW(rs.cellRef(rs.size(), 0), RecordsetError);
    EXPECT_THROW(rs.cell(0, 2), RecordsetError);
    rs.settle();
    check("first settle");
    for (int round = 0; round < 4; ++round) {
        // Every third record goes, then a few new ones come, one of them
        // dropped again before it was ever saved.
        keepOnly([](std::size_t r) { return r % 3 != 0; });
        add(50);
        rs.SetAbsolutePosition(rs.RecordCount() - 10);
        rs.Delete();
        expected.erase(expected.end() - 11);
        Recordset copy = rs;
        rs.settle();
        check("after a round");
        EXPECT_EQ(rs.pendingCount(), 0U);
        EXPECT_GT(copy.pendingCount(), 0U);  // the copy keeps its own changes
        EXPECT_EQ(copy.cell(copy.size() - 1, 1), text(expected.back()));
    }
    // Deleting nearly everything keeps the few that are left.
    keepOnly([](std::size_t r) { return r < 5; });
    rs.settle();
    check("after deleting nearly all");
    add(3);
    check("after adding to the few");
}

}  // namespace
}  // namespace kest
