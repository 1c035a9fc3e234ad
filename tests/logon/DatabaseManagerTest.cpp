// The database connection manager of the logon dialog and the list of
// entries it keeps in the settings store.

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "logon/LogonDB.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"

namespace kest::test {
namespace {

class DatabaseManager : public GuiFixture {
protected:
    static void store(int n, const QString& description, const QString& name,
                      const QString& server) {
        QString nn = QString("%1").arg(n, 2, 10, QChar('0'));
        platform::SaveSetting("Talvane", "Database", "Description" + nn, description);
        platform::SaveSetting("Talvane", "Database", "Name" + nn, name);
        platform::SaveSetting("Talvane", "Database", "Server" + nn, server);
    }
    // "Description/Name/Server" of each stored slot in order, joined by "|".
    static QString entries() {
        QStringList all;
        for (int n = 1; n <= LogonDB::kMaxDatabases; ++n) {
            QString nn = QString("%1").arg(n, 2, 10, QChar('0'));
            QString description = platform::GetSetting("Talvane", "Database", "Description" + nn);
            if (!description.isEmpty())
                all << description + "/" +
                           platform::GetSetting("Talvane", "Database", "Name" + nn) + "/" +
                           platform::GetSetting("Talvane", "Database", "Server" + nn);
        }
        return all.join("|");
    }
    static QListWidget* list(LogonDB& d) { return d.findChild<QListWidget*>("ListDatabaseNames"); }
    static QLineEdit* field(LogonDB& d, int i) {
        return d.findChild<QLineEdit*>(QString("txtSetup%1").arg(i));
    }
    static QPushButton* button(LogonDB& d, int i) {
        return d.findChild<QPushButton*>(QString("Button%1").arg(i));
    }
    static void click(LogonDB& d, int i) { QTest::mouseClick(button(d, i), Qt::LeftButton); }
    static QStringList items(LogonDB& d) {
        QStringList all;
        for (int r = 0; r < list(d)->count(); ++r)
            all << list(d)->item(r)->text();
        return all;
    }
    // Fills the entry fields as a user types them.
    static void typeEntry(LogonDB& d, const QString& description, const QString& name,
                          const QString& server) {
        const QString texts[] = {description, name, server};
        for (int i = 0; i < 3; ++i) {
            field(d, i)->setFocus();
            field(d, i)->selectAll();
            QTest::keyClicks(field(d, i), texts[i]);
        }
    }
};

TEST_P(DatabaseManager, AnEmptyStoreOpensTheManagerWithTheHelp) {
    int helps = platform::HelpShownCount();
    tryToLogon([&](LogonDB& d) {
        QApplication::processEvents();
        EXPECT_EQ(d.shownFrame()->objectName(), "FrameDB");
        EXPECT_EQ(d.panelText("DBname"), "Database: ");
        EXPECT_EQ(list(d)->count(), 0);
        EXPECT_FALSE(list(d)->isEnabled());
        EXPECT_FALSE(button(d, 5)->isEnabled());
        EXPECT_FALSE(button(d, 8)->isEnabled());
        EXPECT_EQ(d.focusWidget(), field(d, 0));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(field(d, i)->text().isEmpty());
        EXPECT_EQ(platform::HelpShownCount(), helps + 1);
        EXPECT_EQ(platform::LastHelpShown(), "Logon.chm");
        if (QWidget* viewer = platform::HelpViewer())
            viewer->close();
        // The new entry, stored and chosen: the logon then uses it.
        typeEntry(d, "Test database", QString::fromStdString(dsn_),
                  QString::fromStdString(serverName()));
        click(d, 7);
        EXPECT_EQ(items(d), QStringList({"Test database"}));
        click(d, 5);
        EXPECT_EQ(d.shownFrame()->objectName(), "FrameLogon");
        EXPECT_EQ(d.panelText("DBname"), "Database: Test database");
        QTest::keyClicks(d.findChild<QLineEdit*>("Username"), "admin");
        QTest::keyClicks(d.findChild<QLineEdit*>("Password"), "secret");
        QTest::mouseClick(button(d, 0), Qt::LeftButton);
    });
    EXPECT_EQ(dbUsed, dsn_);
    EXPECT_EQ(serverUsed, serverName());
    EXPECT_EQ(entries(), QString::fromStdString("Test database/" + dsn_ + "/" + serverName()));
}

TEST_P(DatabaseManager, EntriesLoadInOrderAndSaveWithTheChosenOneFirst) {
    store(1, "First", "DsnA", "hostA");
    store(2, "Second", "DsnB", "");
    store(5, "Fifth", "DsnE", "hostE:1234");
    tryToLogon([&](LogonDB& d) {
        QTest::keyClick(d.findChild<QLineEdit*>("Username"), Qt::Key_Escape);
        EXPECT_EQ(items(d), QStringList({"First", "Second", "Fifth"}));
        EXPECT_EQ(list(d)->currentRow(), 0);
        EXPECT_EQ(field(d, 1)->text(), "DsnA");
        QRect third = list(d)->visualItemRect(list(d)->item(2));
        QTest::mouseClick(list(d)->viewport(), Qt::LeftButton, {}, third.center());
        EXPECT_EQ(field(d, 0)->text(), "Fifth");
        EXPECT_EQ(field(d, 2)->text(), "hostE:1234");
        click(d, 5);
        EXPECT_EQ(d.panelText("DBname"), "Database: Fifth");
        d.close();
    });
    EXPECT_EQ(entries(), "Fifth/DsnE/hostE:1234|First/DsnA/hostA|Second/DsnB/");
    EXPECT_EQ(serverUsed, "hostE:1234");
    EXPECT_EQ(dbUsed, "DsnE");
}

TEST_P(DatabaseManager, AddingTakesTheHighestFreeSlotAndATwentyFirstBeeps) {
    store(1, "One", "D1", "");
    store(2, "Two", "D2", "");
    tryToLogon([&](LogonDB& d) {
        QTest::keyClick(d.findChild<QLineEdit*>("Username"), Qt::Key_Escape);
        click(d, 4);
        EXPECT_FALSE(list(d)->isEnabled());
        typeEntry(d, "Twenty", "D20", "h20");
        click(d, 7);
        EXPECT_EQ(items(d).first(), "Twenty");
        EXPECT_EQ(list(d)->currentRow(), 0);
        EXPECT_EQ(list(d)->currentItem()->data(Qt::UserRole).toInt(), LogonDB::kMaxDatabases);
        EXPECT_TRUE(list(d)->isEnabled());
        for (int i = 0; i < 17; ++i) {
            click(d, 4);
            typeEntry(d, QString("More %1").arg(i), "D", "");
            click(d, 7);
        }
        EXPECT_EQ(list(d)->count(), LogonDB::kMaxDatabases);
        int beeps = platform::BeepCount();
        click(d, 4);
        typeEntry(d, "One too many", "D", "");
        click(d, 7);
        EXPECT_EQ(platform::BeepCount(), beeps + 1);
        EXPECT_EQ(list(d)->count(), LogonDB::kMaxDatabases);
        // The frame stays usable: the list can be browsed again.
        EXPECT_TRUE(list(d)->isEnabled());
        click(d, 6);
        EXPECT_EQ(field(d, 0)->text(), list(d)->currentItem()->text());
        d.close();
    });
}

TEST_P(DatabaseManager, EditingDisablesTheListUntilUpdateOrCancelAndRemovingIsNotSaved) {
    store(1, "Main", "D1", "s1");
    tryToLogon([&](LogonDB& d) {
        QTest::keyClick(d.findChild<QLineEdit*>("Username"), Qt::Key_Escape);
        // Moving through the fields is no edit.
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Escape, Qt::Key_Left, Qt::Key_Backtab}) {
            field(d, 1)->setFocus();
            QTest::keyClick(field(d, 1), key);
            EXPECT_TRUE(list(d)->isEnabled()) << key;
        }
        field(d, 2)->setFocus();
        QTest::keyClicks(field(d, 2), "x");
        EXPECT_FALSE(list(d)->isEnabled());
        click(d, 6);
        EXPECT_TRUE(list(d)->isEnabled());
        EXPECT_EQ(field(d, 2)->text(), "s1");
        field(d, 0)->setFocus();
        field(d, 0)->selectAll();
        QTest::keyClicks(field(d, 0), "Renamed");
        click(d, 7);
        EXPECT_EQ(items(d), QStringList({"Renamed"}));
        click(d, 5);
        // Removing the last entry disables Save and leaves the store.
        QTest::keyClick(d.findChild<QLineEdit*>("Username"), Qt::Key_Escape);
        EXPECT_TRUE(button(d, 8)->isEnabled());
        click(d, 8);
        EXPECT_EQ(list(d)->count(), 0);
        EXPECT_FALSE(button(d, 5)->isEnabled());
        EXPECT_FALSE(button(d, 8)->isEnabled());
        d.close();
    });
    EXPECT_EQ(entries(), "Renamed/D1/s1");
}

// An entry without a description would look like a free slot, and the
// next addition would be saved over it.
TEST_P(DatabaseManager, AnEntryWithoutDescriptionIsRefused) {
    store(1, "Main", "D1", "s1");
    tryToLogon([&](LogonDB& d) {
        QTest::keyClick(d.findChild<QLineEdit*>("Username"), Qt::Key_Escape);
        for (bool adding : {false, true}) {
            if (adding)
                click(d, 4);
            typeEntry(d, "  ", "D2", "s2");
            boxes->answer(platform::OK);
            click(d, 7);
            EXPECT_EQ(boxes->lastPrompt(), "Please enter a description of the database entry");
            EXPECT_EQ(QApplication::focusWidget(), field(d, 0));
            EXPECT_EQ(items(d), QStringList({"Main"}));
            click(d, 6);
        }
        click(d, 4);
        typeEntry(d, "Second", "D2", "s2");
        click(d, 7);
        click(d, 5);
        d.close();
    });
    EXPECT_EQ(entries(), "Second/D2/s2|Main/D1/s1");
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseManager, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
