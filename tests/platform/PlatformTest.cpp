// The platform layer: settings store, user name, message boxes, help, pointer,
// and the texts of date numbers that the lists show and sort on.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "platform/DateText.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/UserName.h"
#include "support/TempDir.h"

namespace kest::test {
namespace {

class SettingsStore : public testing::Test {
protected:
    void SetUp() override {
        platform::UseSettingsFolder(QString::fromStdString(dir_.path().string()));
    }
    TempDir dir_;
};

// Values come back as stored, blanks and separators included, each program
// in a file of its own; deleting a section or a key leaves the rest.
TEST_F(SettingsStore, ValuesRoundTripPerProgramAndDeletionsLeaveTheRest) {
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs", "none"), "none");
    platform::SaveSetting("Talvane", "Logon", "LastLogonAs", "  Ann, de Vries = ok ");
    platform::SaveSetting("Talvane", "Logon", "Empty", "");
    platform::SaveSetting("Kestadminister", "Logon", "LastLogonAs", "0");
    platform::SaveSetting("Talvane", "Data/base", "a/b", "1");
    platform::SaveSetting("Talvane", "Database", "Name05", "x");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs"), "  Ann, de Vries = ok ");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "Empty", "none"), "");
    EXPECT_EQ(platform::GetSetting("Kestadminister", "Logon", "LastLogonAs"), "0");
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Kestadminister.ini"));
    platform::DeleteSetting("Talvane", "Database");
    platform::DeleteSetting("Talvane", "Data");  // a slash opens no subsection
    EXPECT_EQ(platform::GetSetting("Talvane", "Database", "Name05", "-"), "-");
    EXPECT_EQ(platform::GetSetting("Talvane", "Data/base", "a/b"), "1");
    platform::DeleteSetting("Talvane", "Logon", "LastLogonAs");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs", "-"), "-");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "Empty", "-"), "");
}

TEST(UserName, TwentyFourCharactersFitAndLongerOrFailedGiveEmpty) {
    EXPECT_EQ(platform::FitUserName(QByteArray(24, 'a')), QString(24, 'a'));
    EXPECT_EQ(platform::FitUserName(QByteArray(25, 'a')), "");
    EXPECT_EQ(platform::FitUserName(std::nullopt), "");
    EXPECT_EQ(platform::FitUserName(QByteArray("")), "");

    platform::SetUserNameSourceForTesting([] { return QByteArray(30, 'x'); });
    EXPECT_EQ(platform::OsUserName(), "");
    platform::SetUserNameSourceForTesting({});
    // The real query answers on any machine the tests run on.
    EXPECT_FALSE(platform::OsUserName().isEmpty());
}

// The scripted boxes every window test relies on: answers in order, a box
// without an answer and an answer never used are both reported.
TEST(MessageBoxHook, AnswersInOrderAndReportsWhatDidNotMatch) {
    std::vector<QString> problems;
    {
        platform::ScriptedMessageBoxes boxes([&](const QString& p) { problems.push_back(p); });
        boxes.answer(platform::No);
        boxes.answer(platform::Yes);
        EXPECT_EQ(platform::MsgBox("Delete?", platform::mb::YesNo | platform::mb::Question),
                  platform::No);
        EXPECT_EQ(platform::MsgBox("Sure?", platform::mb::YesNo, "Own caption"), platform::Yes);
        ASSERT_EQ(boxes.shown().size(), 2u);
        EXPECT_EQ(boxes.shown()[0].title, "Kestadminister");
        EXPECT_EQ(boxes.shown()[1].title, "Own caption");
        // No answer queued: reported, and the default button is taken.
        EXPECT_EQ(platform::MsgBox("Q", platform::mb::YesNo | platform::mb::DefaultButton2),
                  platform::No);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_TRUE(problems[0].contains("unanswered")) << problems[0].toStdString();
        boxes.answer(platform::OK);
    }
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[1].contains("left unused"));
}

TEST(MessageBox, RealBoxShowsTheButtonsOfItsStyle) {
    QString caption, text;
    QStringList buttons;
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        caption = box->windowTitle();
        text = box->text();
        for (QAbstractButton* b : box->buttons())
            buttons << b->text().remove('&');
        box->button(QMessageBox::No)->click();
    });
    int answer = platform::MsgBox("One\r\nTwo", platform::mb::YesNoCancel);
    EXPECT_EQ(answer, platform::No);
    EXPECT_EQ(caption, "Kestadminister");
    EXPECT_EQ(text, "One\nTwo");
    EXPECT_EQ(buttons.size(), 3);
}

// Every help file has a page, and a reader who follows a link must land on
// a page, and on the right part; an unknown file beeps.
TEST(Help, EveryLinkOfEveryPageLeadsToAPageAndUnknownFilesBeep) {
    const QRegularExpression link("href=\"([^\"#]*)(#([^\"]*))?\"");
    int links = 0;
    for (const char* page : {"Logon", "Kestadmin", "User", "Option", "List", "Deployment"}) {
        QFile file(platform::HelpPageFor(QString(page) + ".chm"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page;
        for (auto m = link.globalMatch(QString::fromUtf8(file.readAll())); m.hasNext(); ++links) {
            auto found = m.next();
            const QString target = found.captured(1);
            ASSERT_TRUE(target.endsWith(".html")) << target.toStdString();
            QFile linked(platform::HelpPageFor(target.chopped(5) + ".chm"));
            ASSERT_TRUE(linked.open(QIODevice::ReadOnly))
                << page << " links to " << target.toStdString();
            const QString anchor = "id=\"" + found.captured(3) + "\"";
            EXPECT_TRUE(found.captured(3).isEmpty() ||
                        QString::fromUtf8(linked.readAll()).contains(anchor))
                << page << " links to " << found.captured(0).toStdString();
        }
    }
    EXPECT_GT(links, 10);
    int beeps = platform::BeepCount();
    EXPECT_FALSE(platform::ShowHelp("Nothing.chm"));
    EXPECT_EQ(platform::BeepCount(), beeps + 1);
    EXPECT_TRUE(platform::ShowHelp("Kestadmin.chm"));
    ASSERT_NE(platform::HelpViewer(), nullptr);
    EXPECT_EQ(platform::HelpViewer()->windowTitle(), "Kestadminister - Help");
    delete platform::HelpViewer();
}

TEST(BusyPointer, RestoredOnEveryWayOutAndNotStacked) {
    {
        platform::BusyPointer busy;
        EXPECT_TRUE(platform::BusyPointerShown());
        EXPECT_NE(QApplication::overrideCursor(), nullptr);
        platform::SetBusyPointer(true);
    }
    EXPECT_FALSE(platform::BusyPointerShown());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(DateText, SortableTextsFollowTimeOrderToTheSecond) {
    EXPECT_EQ(platform::SortableDateText(0), "1899-12-30 00:00:00");
    EXPECT_EQ(platform::SortableDateText(46010.25), "2025-12-19 06:00:00");
    // 23:59:59.6 rounds into the next day, not to "24:00:00".
    EXPECT_EQ(platform::SortableDateText(46010 + 86399.6 / 86400), "2025-12-20 00:00:00");
    EXPECT_EQ(platform::SortableDateText(46010 + 86399.0 / 86400), "2025-12-19 23:59:59");
    // Before the epoch the fraction still counts forward within the day.
    EXPECT_EQ(platform::SortableDateText(-1.5), "1899-12-29 12:00:00");
    // Far outside four-digit years the text is still a date, not garbage.
    EXPECT_FALSE(platform::SortableDateText(3e6).isEmpty());
    QStringList texts;
    for (double d : {46010.5, 45000.0, 46010.25, 2.0, 46010.2500116})
        texts << platform::SortableDateText(d);
    texts.sort();
    EXPECT_EQ(texts,
              QStringList({"1900-01-01 00:00:00", "2023-03-15 00:00:00", "2025-12-19 06:00:00",
                           "2025-12-19 06:00:01", "2025-12-19 12:00:00"}));
}

TEST(DateText, DefaultTextsDropMidnightAndShowOnlyTheTimeBelowOneDay) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(platform::DefaultDateText(46010.25), "19/12/2025 06:00:00");
    EXPECT_EQ(platform::DefaultDateText(46010), "19/12/2025");
    EXPECT_EQ(platform::DefaultDateText(0.75), "18:00:00");
    // A locale whose short format has a two-digit year still shows four.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(platform::DefaultDateText(46010).contains("2025"))
        << platform::DefaultDateText(46010).toStdString();
    QLocale::setDefault(before);
}

}  // namespace
}  // namespace kest::test
