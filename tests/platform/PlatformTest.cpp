// The platform layer: settings store, user name, message boxes, help, pointer.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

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
        EXPECT_EQ(boxes.shown()[0].style, platform::mb::YesNo | platform::mb::Question);
        EXPECT_EQ(boxes.shown()[1].title, "Own caption");
        EXPECT_TRUE(problems.empty());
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

TEST(Help, EveryHelpFileHasAPageAndUnknownOnesBeep) {
    for (const char* file :
         {"Logon.chm", "Kestadmin.chm", "User.chm", "Option.chm", "List.chm", "Deployment.chm"})
        EXPECT_FALSE(platform::HelpPageFor(file).isEmpty()) << file;
    int beeps = platform::BeepCount();
    EXPECT_FALSE(platform::ShowHelp("Nothing.chm"));
    EXPECT_EQ(platform::BeepCount(), beeps + 1);
    EXPECT_TRUE(platform::ShowHelp("Kestadmin.chm"));
    ASSERT_NE(platform::HelpViewer(), nullptr);
    EXPECT_EQ(platform::HelpViewer()->windowTitle(), "Kestadminister - Help");
    delete platform::HelpViewer();
}

// A reader who follows a link must land on a page, and on the right part.
TEST(Help, EveryLinkOfEveryPageLeadsToAPage) {
    const QStringList pages = {"Logon", "Kestadmin", "User", "Option", "List", "Deployment"};
    const QRegularExpression link("href=\"([^\"#]*)(#([^\"]*))?\"");
    int links = 0;
    for (const QString& page : pages) {
        QFile file(platform::HelpPageFor(page + ".chm"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
        const QString html = QString::fromUtf8(file.readAll());
        for (auto m = link.globalMatch(html); m.hasNext();) {
            auto found = m.next();
            const QString target = found.captured(1);
            ++links;
            ASSERT_TRUE(target.endsWith(".html")) << target.toStdString();
            QString targetPage = platform::HelpPageFor(target.chopped(5) + ".chm");
            ASSERT_FALSE(targetPage.isEmpty())
                << page.toStdString() << " links to " << target.toStdString();
            if (!found.captured(3).isEmpty()) {
                QFile linked(targetPage);
                ASSERT_TRUE(linked.open(QIODevice::ReadOnly));
                EXPECT_TRUE(QString::fromUtf8(linked.readAll())
                                .contains("id=\"" + found.captured(3) + "\""))
                    << page.toStdString() << " links to " << found.captured(0).toStdString();
            }
        }
    }
    EXPECT_GT(links, 10);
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

}  // namespace
}  // namespace kest::test
