// The identifier check at every opening of the main window.

#include <QLabel>

#include "admin/AdminFixture.h"
#include "platform/Progress.h"
#include "platform/System.h"
#include "remote/ObjectFactory.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

class ConsistencyCheck : public AdminFixture {
protected:
    // The service objects of the start become stand-ins that note the calls.
    std::vector<std::shared_ptr<StandInService>>& useStandIns() {
        MyGlobal::SetBusinessObjectCreator(
            [this](const std::string& progId,
                   const std::string& server) -> Result<BusinessObjectPtr> {
                auto real = CreateObject(progId, server);
                if (!real.ok())
                    return real.error();
                standIns_.push_back(std::make_shared<StandInService>(real.value()));
                return BusinessObjectPtr(standIns_.back());
            });
        return standIns_;
    }
    void TearDown() override {
        platform::Progress::SetDelay(600);
        AdminFixture::TearDown();
    }

private:
    std::vector<std::shared_ptr<StandInService>> standIns_;
};

TEST_P(ConsistencyCheck, NothingToCorrectShowsNothing) {
    int64_t before = events("Identifier repaired");
    auto& standIns = useStandIns();
    open();
    EXPECT_TRUE(boxes->shown().empty());
    EXPECT_EQ(events("Identifier repaired"), before);
    std::vector<std::string> calls;
    for (auto& s : standIns)
        calls.insert(calls.end(), s->validated.begin(), s->validated.end());
    // The exact list and order of identifier columns checked: 18 tables, each named once as
    // Table.KeyColumn.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "Documents.DocumentID", "Events.EventID", "ListGroups.GroupID",
                         "History.HistoryID", "Milestones.MilestoneID", "Minutes.MinuteID",
                         "Options.OptionID", "PasswordHistory.PasswordID", "Projects.ProjectID",
                         "ListUnits.UnitID", "Users.UserID", "ListPhases.PhaseID",
                         "ListStatus.StatusID", "ListComplexity.ComplexityID",
                         "ListDocumentStatus.DocumentStatusID", "ListDocumentTypes.DocTypeID",
                         "ListMinuteType.MinuteStatusID", "ListProgrammes.ProgrammeID"}));
}

// A start that takes longer than the delay shows what it is doing, step by
// step, and leaves no progress window behind.
TEST_P(ConsistencyCheck, ALongStartShowsItsProgressAndThenCloses) {
    // A delay of 0 shows the progress window at once, so every step becomes visible.
    platform::Progress::SetDelay(0);
    QStringList seen;
    QTimer watch;
    watch.setInterval(0);
    // An interval of 0 polls on each pass of the event loop while open() waits. Each distinct
    // label text is noted once, in the order it first appeared.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "Progress" && w->isVisible())
                if (auto* label = w->findChild<QLabel*>(); label && !seen.contains(label->text()))
                    seen << label->text();
    });
    watch.start();
    open();
    watch.stop();
    // Fewer than 20 distinct texts means steps were skipped or not shown.
    ASSERT_GE(seen.size(), 20);
    EXPECT_EQ(seen.first().toStdString(), "Checking the record identifiers of \"Documents\"");
    EXPECT_TRUE(seen.contains("Reading the table \"AdministerTables\""));
    EXPECT_EQ(seen.last(), "Showing the events");
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->objectName() == "Progress" && w->isVisible());
}

TEST_P(ConsistencyCheck, CorrectionsAreAddedUpInOneMessageAndShownRepaired) {
    // Two users and one unit with broken keys.
    sql("INSERT INTO Users (UserID, Name) VALUES (NULL, 'nokey'), (1, 'twin')");
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES (0, 'zero', -1)");
    boxes->answer(platform::OK);
    open();
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt,
              "Corrected 3 records in the database, see events for details.");
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Information);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID IS NULL OR UserID <= 0"), 0);
    // The stored user plus the two inserted ones gives 3, so each now has its own key.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT UserID) FROM Users"), 3);
    // The list shows the repaired rows: every row has its own key.
    EXPECT_EQ(window->lvUsers->count(), 3);
    // One event per corrected record, while the user sees one message that adds them up.
    EXPECT_EQ(events("Identifier repaired"), 3);
}

TEST_P(ConsistencyCheck, ATableThatCannotBeCheckedEndsTheStartWithAMessage) {
    // Dropping a table makes its identifier check fail, which fails the whole load.
    sql("DROP TABLE Minutes");
    boxes->answer(platform::OK);
    EXPECT_EQ(load(), frmAdmin::LoadResult::Failed);
    ASSERT_EQ(boxes->shown().size(), 1u);
    const QString& prompt = boxes->shown()[0].prompt;
    EXPECT_TRUE(
        prompt.startsWith("ValidateDatabaseIDs: the record identifiers of these tables "
                          "could not be checked:\r\nMinutes: error "))
        << prompt.toStdString();
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Critical);
    // A failed load must not leave the hourglass behind.
    EXPECT_FALSE(platform::BusyPointerShown());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConsistencyCheck, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
