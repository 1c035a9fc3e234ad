// The identifier check at every opening of the main window.

#include "admin/AdminFixture.h"
#include "platform/System.h"

namespace kest::test {
namespace {

class ConsistencyCheck : public AdminFixture {
protected:
    void plant(const std::string& sql) {
        Status done = direct()->execute(sql);
        ASSERT_TRUE(done.ok()) << done.error().description;
    }
};

TEST_P(ConsistencyCheck, NothingToCorrectShowsNothing) {
    int64_t before = events("Identifier repaired");
    open();
    EXPECT_TRUE(boxes->shown().empty());
    EXPECT_EQ(events("Identifier repaired"), before);
}

TEST_P(ConsistencyCheck, CorrectionsAreAddedUpInOneMessageAndShownRepaired) {
    // Two users and one unit with broken keys.
    plant("INSERT INTO Users (UserID, Name) VALUES (NULL, 'nokey'), (1, 'twin')");
    plant("INSERT INTO ListUnits (UnitID, Name, Active) VALUES (0, 'zero', -1)");
    boxes->answer(platform::OK);
    open();
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt,
              "Corrected 3 records in the database, see events for details.");
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Information);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID IS NULL OR UserID <= 0"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT UserID) FROM Users"), 3);
    // The list shows the repaired rows: every row has its own key.
    EXPECT_EQ(window->lvUsers->count(), 3);
    EXPECT_EQ(events("Identifier repaired"), 3);
}

TEST_P(ConsistencyCheck, ATableThatCannotBeCheckedEndsTheStartWithAMessage) {
    plant("DROP TABLE Minutes");
    boxes->answer(platform::OK);
    EXPECT_EQ(load(), frmAdmin::LoadResult::Failed);
    ASSERT_EQ(boxes->shown().size(), 1u);
    const QString& prompt = boxes->shown()[0].prompt;
    EXPECT_TRUE(
        prompt.startsWith("ValidateDatabaseIDs: the record identifiers of these tables "
                          "could not be checked:\r\nMinutes: error "))
        << prompt.toStdString();
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Critical);
    EXPECT_FALSE(platform::BusyPointerShown());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConsistencyCheck, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

}  // namespace
}  // namespace kest::test
