// The logon dialog driven as a user drives it, against the real service in
// process and over loopback.

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>

#include "logon/LogonFixture.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/UserName.h"
#include "service/Errors.h"

namespace kest::test {
namespace {

using platform::mb::Exclamation;

const QColor kYellow(255, 255, 192);

QColor paletteColour(QPalette::ColorRole role) {
    return QApplication::palette().color(QPalette::Active, role);
}
QColor backColour(QWidget* w) {
    return w->palette().color(QPalette::Active, QPalette::Base);
}

class LogonDialog : public LogonFixture {};

// The field with the focus is yellow, the password shows stars and F1 opens
// the help. Blanks are trimmed for the service, but the name is remembered
// as typed and offered the next time, when the dialog starts in the
// password. A failed logon keeps the dialog open with the password
// selected, and the retry is told of the failure before it.
TEST_P(LogonDialog,
       FocusIsYellowALogonIsTrimmedTheNameIsOfferedNextTimeAndAFailureSelectsThePassword) {
    const int helps = platform::HelpShownCount();
    auto& sent = useStandIns();
    int32_t result = tryToLogon([&](LogonDB& d) {
        EXPECT_EQ(
            QStringList({d.windowTitle(), frameName(d), child<QGroupBox>(d, "FrameLogon")->title(),
                         child<QLabel>(d, "LogonLabel")->text(), d.panelText("Version"),
                         d.panelText("DBname"), d.panelText("CompanyName")})
                .join('|'),
            "Logon dialog|FrameLogon|Enter your user name and password to logon|"
            "Kestadminister|Revision: 2.14.1|Database: Test database|Talvane");
        QLineEdit* name = child(d, "Username");
        QLineEdit* pw = child(d, "Password");
        EXPECT_EQ(backColour(name), kYellow);
        QTest::keyClick(name, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), pw);
        EXPECT_EQ(backColour(pw), kYellow);
        EXPECT_EQ(backColour(name), paletteColour(QPalette::Base));
        EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
        EXPECT_EQ(pw->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pw), '*');
        typeText(name, "admin");
        name->setFocus();
        EXPECT_EQ(name->selectedText(), "admin");
        QTest::keyClick(name, Qt::Key_F1);
        EXPECT_EQ(platform::HelpShownCount(), helps + 1);
        ASSERT_TRUE(platform::HelpViewer() && platform::HelpViewer()->isVisible());
        EXPECT_EQ(platform::HelpViewer()->windowTitle(), "Logon - Help");
        platform::HelpViewer()->close();
        logOnAs(d, "  admin ", " secret  ");
    });
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Fields("Name").Value().toText(), "admin");
    EXPECT_EQ(record->Fields("Security").Value().toInt(), 8);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]->logons.size(), 1u);
    const auto& [db, user, password] = sent[0]->logons[0];
    EXPECT_EQ(db + "|" + user + "|" + password + "|" + std::to_string(sent[0]->versionCalls),
              dsn_ + "|admin|secret|1");
    EXPECT_FALSE(platform::BusyPointerShown());
    MyGlobal::Reset();
    boxes->answer(platform::OK);
    boxes->answer(platform::OK);
    result = tryToLogon([&](LogonDB& d) {
        EXPECT_EQ(child(d, "Username")->text(), "  admin ");
        EXPECT_EQ(QApplication::focusWidget(), child(d, "Password"));
        typeText(child(d, "Password"), "wrong");
        // Enter in the name field tries with what both fields hold.
        child(d, "Username")->setFocus();
        QTest::keyClick(child(d, "Username"), Qt::Key_Return);
        expectBox(0, "Logon failed - invalid username/password", Exclamation,
                  "Kestadminister message");
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(QApplication::focusWidget(), child(d, "Password"));
        EXPECT_EQ(child(d, "Password")->selectedText(), "wrong");
        EXPECT_FALSE(platform::BusyPointerShown());
        // The selection is replaced by the retyped password.
        typeText(child(d, "Password"), "secret");
        QTest::keyClick(child(d, "Password"), Qt::Key_Enter);
    });
    EXPECT_EQ(result, 1);  // every box is answered: no other was shown
    expectBox(1, "Logon warning: 1 failures since last successful logon", Exclamation,
              "Kestadminister message");
}

// An answer that is no logon, or no answer at all (a failed version call, a
// data source the service does not know, a server nobody listens on), is
// reported once and leaves the dialog usable; cancelling then must not let the
// program start; nor may a plain Cancel, which only writes the windows-logon
// switch. A failed version call alone does not stop the logon.
TEST_P(LogonDialog, AFailedCallOrAnUnknownAnswerIsReportedAndIsNoLogon) {
    const std::string on = " on " + serverName() + "\r\n";
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> prompts;  // how each box starts
        int32_t result;
    } cases[] = {
        {"plain Cancel", [] {}, {}, 0},
        {"unknown answer",
         [&] { useStandIns([](StandInService& s) { s.logonAnswer = Result<int32_t>(-7); }); },
         {"LogonDB error -7 returned from ValidLogon" + on + "Unknown error -7"},
         0},
        {"failed call",
         [] { platform::SaveSetting("Talvane", "Database", "Name01", "NoSuchSource"); },
         {"LogonDB error " + std::to_string(err::kUnknownDataSource) + " while calling ValidLogon" +
              on,
          "Logon failed - invalid username/password"},
         0},
        {"unreachable server",
         [] { platform::SaveSetting("Talvane", "Database", "Server01", "127.0.0.1:1"); },
         {"LogonDB error -1016 creating object KestlogonDBbusiness.BusinessRules on "
          "127.0.0.1:1\r\n"},
         0},
        {"failed version call",
         [&] {
             useStandIns([](StandInService& s) { s.versionError = Error{-1016, "no answer"}; });
         },
         {"LogonDB error -1016 getting version information from "
          "KestlogonDBbusiness.BusinessRules" +
          on + "no answer"},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyGlobal::Reset();
        storeTestDatabase();
        c.prepare();
        for (std::size_t i = 0; i < c.prompts.size(); ++i)
            boxes->answer(platform::OK);
        const std::size_t before = boxes->shown().size();
        int32_t result = tryToLogon([&](LogonDB& d) {
            if (!c.prompts.empty())
                logOnAs(d, "admin", "secret");
            for (std::size_t i = 0; i < c.prompts.size(); ++i)
                expectBox(static_cast<int>(before + i), QString::fromStdString(c.prompts[i]),
                          Exclamation, i == 0 ? "Kestadminister" : "Kestadminister message", true);
            if (c.result != 0)
                return;
            EXPECT_TRUE(d.isVisible());
            EXPECT_EQ(frameName(d), "FrameLogon");
            EXPECT_FALSE(platform::BusyPointerShown());
            EXPECT_TRUE(child(d, "Username")->isEnabled());
            click(d, 1);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(c.prompts.empty() && record) << "a record without a logon";
        EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs", "(missing)"),
                  c.result == 0 ? "(missing)" : "admin");
        // The entry's own data source and server, whatever became of them.
        for (const auto& [used, key] : {std::pair{&dbUsed, "Name01"}, {&serverUsed, "Server01"}})
            EXPECT_EQ(*used, platform::GetSetting("Talvane", "Database", key).toStdString());
        // The windows-logon switch is created on the first showing, as "0".
        EXPECT_EQ(platform::GetSetting("Kestadminister", "Logon", "WindowsLogon", "(missing)"),
                  "0");
    }
}

// Any value of the switch but "0" logs on with the system's name.
TEST_P(LogonDialog, WindowsLogonSendsTheSystemNameWithAnEmptyPassword) {
    platform::SetUserNameSourceForTesting([] { return QByteArray("winuser"); });
    addUser({.name = "winuser", .password = ""});
    for (const char* setting : {"2", "1"}) {
        SCOPED_TRACE(setting);
        MyGlobal::Reset();
        platform::SaveSetting("Kestadminister", "Logon", "WindowsLogon", setting);
        auto& sent = useStandIns();
        const bool logOn = std::string(setting) == "1";
        int32_t result = tryToLogon([&](LogonDB& d) {
            for (QLineEdit* f : {child(d, "Username"), child(d, "Password")}) {
                EXPECT_FALSE(f->isEnabled());
                EXPECT_EQ(backColour(f), paletteColour(QPalette::Button));
            }
            EXPECT_EQ(child(d, "Username")->text(), "winuser");
            EXPECT_EQ(child<QGroupBox>(d, "FrameLogon")->title(),
                      "Logon using your windows username");
            EXPECT_EQ(QApplication::focusWidget(), button(d, 0));
            if (!logOn)
                return click(d, 1);
            QTest::keyClick(button(d, 0), Qt::Key_Space);
        });
        EXPECT_EQ(result, logOn ? -1 : 0);
        if (!logOn)
            continue;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->logons[0].user + "|" + sent[0]->logons[0].password, "winuser|");
        EXPECT_EQ(platform::GetSetting("Kestadminister", "Logon", "WindowsLogon", ""), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LogonDialog, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
