// The database connection manager of the logon dialog and the list of
// entries it keeps in the settings store.

#include <QApplication>
#include <QLabel>
#include <QListWidget>

#include "logon/LogonFixture.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "platform/System.h"

namespace kest::test {
namespace {

const char* const kKeys[] = {"Description", "Name", "Server"};

class DatabaseManager : public LogonFixture {
protected:
    void SetUp() override { GuiFixture::SetUp(); }  // the store starts empty

    // An entry is "<description>/<name>/<server>", in the store as in the fields.
    static void store(int n, const QString& entry) {
        for (int k = 0; k < 3; ++k)
            platform::SaveSetting("Talvane", "Database", kKeys[k] + QString::asprintf("%02d", n),
                                  entry.section('/', k, k));
    }
    // "Description/Name/Server" of each stored slot in order, joined by "|".
    static QString entries() {
        QStringList all;
        for (int n = 1; n <= LogonDB::kMaxDatabases; ++n) {
            QStringList entry;
            for (const char* key : kKeys)
                entry << platform::GetSetting("Talvane", "Database",
                                              key + QString::asprintf("%02d", n));
            if (!entry[0].isEmpty())
                all << entry.join("/");
        }
        return all.join("|");
    }
    static QListWidget* list(LogonDB& d) { return child<QListWidget>(d, "ListDatabaseNames"); }
    static QLineEdit* field(LogonDB& d, int i) { return child(d, QString("txtSetup%1").arg(i)); }
    static QStringList items(LogonDB& d) {
        QStringList all;
        for (int r = 0; r < list(d)->count(); ++r)
            all << list(d)->item(r)->text();
        return all;
    }
    // Types the entry into the fields as a user does.
    static void typeEntry(LogonDB& d, const QString& entry) {
        for (int i = 0; i < 3; ++i)
            type(d, qPrintable(QString("txtSetup%1").arg(i)), entry.section('/', i, i));
    }
    // Adds the entry with New, the fields and Update.
    static void addEntry(LogonDB& d, const QString& entry) {
        click(d, 4);
        typeEntry(d, entry);
        click(d, 7);
    }
};

TEST_P(DatabaseManager, AnEmptyStoreOpensTheManagerWithTheHelp) {
    int helps = platform::HelpShownCount();
    tryToLogon([&](LogonDB& d) {
        QApplication::processEvents();
        EXPECT_EQ(frameName(d), "FrameDB");
        EXPECT_EQ(d.panelText("DBname"), "Database: ");
        EXPECT_EQ(list(d)->count(), 0);
        EXPECT_FALSE(list(d)->isEnabled());
        EXPECT_FALSE(button(d, 5)->isEnabled() || button(d, 8)->isEnabled());
        EXPECT_EQ(d.focusWidget(), field(d, 0));
        EXPECT_EQ(field(d, 0)->text() + field(d, 1)->text() + field(d, 2)->text(), "");
        EXPECT_EQ(platform::HelpShownCount(), helps + 1);
        EXPECT_EQ(platform::LastHelpShown(), "Logon.chm");
        if (QWidget* viewer = platform::HelpViewer())
            viewer->close();
        // The new entry, stored and chosen: the logon then uses it.
        typeEntry(d, QString::fromStdString("Test database/" + dsn_ + "/" + serverName()));
        click(d, 7);
        EXPECT_EQ(items(d), QStringList({"Test database"}));
        click(d, 5);
        logOnAs(d, "admin", "secret");
    });
    EXPECT_EQ(dbUsed + " on " + serverUsed, dsn_ + " on " + serverName());
    EXPECT_EQ(entries(), QString::fromStdString("Test database/" + dsn_ + "/" + serverName()));
}

// Of the logon frame's panels only the database one opens the manager.
TEST_P(DatabaseManager, TheDatabasePanelOpensEntriesLoadedInOrderSavedWithTheChosenOneFirst) {
    store(1, "First/DsnA/hostA");
    store(2, "Second/DsnB/");
    store(5, "Fifth/DsnE/hostE:1234");
    tryToLogon([&](LogonDB& d) {
        for (const char* panel : {"PanelVersion", "PanelCompanyName", "PanelDBname"}) {
            EXPECT_EQ(frameName(d), "FrameLogon") << panel;
            QTest::mouseClick(child<QLabel>(d, panel), Qt::LeftButton);
        }
        EXPECT_EQ(frameName(d), "FrameDB");
        EXPECT_EQ(d.windowTitle(), "Logon dialog");
        EXPECT_EQ(items(d), QStringList({"First", "Second", "Fifth"}));
        EXPECT_EQ(list(d)->currentRow(), 0);
        EXPECT_EQ(field(d, 1)->text(), "DsnA");
        QRect third = list(d)->visualItemRect(list(d)->item(2));
        QTest::mouseClick(list(d)->viewport(), Qt::LeftButton, {}, third.center());
        EXPECT_EQ(field(d, 0)->text(), "Fifth");
        EXPECT_EQ(field(d, 2)->text(), "hostE:1234");
        click(d, 5);
        EXPECT_EQ(frameName(d), "FrameLogon");
        EXPECT_EQ(d.panelText("DBname"), "Database: Fifth");
        d.close();
    });
    EXPECT_EQ(entries(), "Fifth/DsnE/hostE:1234|First/DsnA/hostA|Second/DsnB/");
    EXPECT_EQ(dbUsed + " on " + serverUsed, "DsnE on hostE:1234");
}

// An entry without a description would look like a free slot, and the next
// addition would be saved over it: it is refused, editing or adding.
TEST_P(DatabaseManager, AddingTakesTheHighestFreeSlotNeverAnEntrysAndATwentyFirstBeeps) {
    store(1, "One/D1/");
    store(2, "Two/D2/");
    tryToLogon([&](LogonDB& d) {
        QTest::keyClick(child(d, "Username"), Qt::Key_Escape);
        for (bool adding : {false, true}) {
            if (adding)
                click(d, 4);
            typeEntry(d, "  /D3/s3");
            boxes->answer(platform::OK);
            click(d, 7);
            EXPECT_EQ(boxes->lastPrompt(), "Please enter a description of the database entry");
            EXPECT_EQ(QApplication::focusWidget(), field(d, 0));
            EXPECT_EQ(items(d), QStringList({"One", "Two"}));
            click(d, 6);
        }
        click(d, 4);
        EXPECT_FALSE(list(d)->isEnabled());
        typeEntry(d, "Twenty/D20/h20");
        click(d, 7);
        EXPECT_EQ(items(d).first(), "Twenty");
        EXPECT_EQ(list(d)->currentRow(), 0);
        EXPECT_EQ(list(d)->currentItem()->data(Qt::UserRole).toInt(), LogonDB::kMaxDatabases);
        EXPECT_TRUE(list(d)->isEnabled());
        for (int i = 0; i < 17; ++i)
            addEntry(d, QString("More %1/D/").arg(i));
        EXPECT_EQ(list(d)->count(), LogonDB::kMaxDatabases);
        int beeps = platform::BeepCount();
        addEntry(d, "One too many/D/");
        EXPECT_EQ(platform::BeepCount(), beeps + 1);
        EXPECT_EQ(list(d)->count(), LogonDB::kMaxDatabases);
        // The frame stays usable: the list can be browsed again.
        EXPECT_TRUE(list(d)->isEnabled());
        click(d, 6);
        EXPECT_EQ(field(d, 0)->text(), list(d)->currentItem()->text());
        click(d, 5);
        d.close();
    });
    // Every entry saved in a slot of its own.
    EXPECT_EQ(entries().count('|'), LogonDB::kMaxDatabases - 1);
    EXPECT_TRUE(entries().contains("One/D1/") && entries().contains("Two/D2/"));
}

// Esc opens the manager from the logon frame and never closes the dialog.
TEST_P(DatabaseManager,
       EditingDisablesTheListUntilUpdateOrCancelEscNeverClosesAndRemovingIsNotSaved) {
    store(1, "Main/D1/s1");
    tryToLogon([&](LogonDB& d) {
        QTest::keyClick(child(d, "Username"), Qt::Key_Escape);
        EXPECT_EQ(frameName(d), "FrameDB");
        // Moving through the fields is no edit.
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Escape, Qt::Key_Left, Qt::Key_Backtab}) {
            field(d, 1)->setFocus();
            QTest::keyClick(field(d, 1), key);
            EXPECT_TRUE(list(d)->isEnabled()) << key;
        }
        EXPECT_TRUE(d.isVisible());  // after the Esc above
        EXPECT_EQ(frameName(d), "FrameDB");
        field(d, 2)->setFocus();
        QTest::keyClicks(field(d, 2), "x");
        EXPECT_FALSE(list(d)->isEnabled());
        click(d, 6);
        EXPECT_TRUE(list(d)->isEnabled());
        EXPECT_EQ(field(d, 2)->text(), "s1");
        typeEntry(d, "Renamed/D1/s1");
        click(d, 7);
        EXPECT_EQ(items(d), QStringList({"Renamed"}));
        click(d, 5);
        // Removing the last entry disables Save and leaves the store.
        QTest::keyClick(child(d, "Username"), Qt::Key_Escape);
        EXPECT_TRUE(button(d, 8)->isEnabled());
        click(d, 8);
        EXPECT_EQ(list(d)->count(), 0);
        EXPECT_FALSE(button(d, 5)->isEnabled() || button(d, 8)->isEnabled());
        d.close();
    });
    EXPECT_EQ(entries(), "Renamed/D1/s1");
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseManager, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
