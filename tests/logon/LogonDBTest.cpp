// The logon dialog driven as a user drives it, against the real service in
// process and over loopback.

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include "logon/LogonDB.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/UserName.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

using platform::mb::Exclamation;

const QColor kYellow(255, 255, 192);

QColor windowColour() {
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}
QColor buttonFace() {
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}
QColor backColour(QWidget* w) {
    return w->palette().color(QPalette::Active, QPalette::Base);
}

class LogonDialog : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (!HasFatalFailure())
            storeTestDatabase();
    }

    static QLineEdit* field(LogonDB& d, const char* name) {
        auto* w = d.findChild<QLineEdit*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static QPushButton* button(LogonDB& d, int index) {
        auto* b = d.findChild<QPushButton*>(QString("Button%1").arg(index));
        EXPECT_NE(b, nullptr) << index;
        return b;
    }
    static void click(LogonDB& d, int index) {
        QTest::mouseClick(button(d, index), Qt::LeftButton);
    }
    static void type(LogonDB& d, const char* name, const QString& text) {
        QLineEdit* f = field(d, name);
        f->setFocus();
        f->clear();
        typeText(f, text);
    }
    static void logOnAs(LogonDB& d, const QString& name, const QString& password) {
        type(d, "Username", name);
        type(d, "Password", password);
        click(d, 0);
    }
    static QString frameName(LogonDB& d) {
        QWidget* f = d.shownFrame();
        return f ? f->objectName() : QString("(none)");
    }
    static QString lastLogonAs() {
        return platform::GetSetting("Talvane", "Logon", "LastLogonAs", "(missing)");
    }

    // Makes the dialog's service objects stand-ins around real ones, so a
    // test sees what is sent and can bend what comes back.
    std::vector<std::shared_ptr<StandInService>>& useStandIns(
        std::function<void(StandInService&)> prepare = {}) {
        LogonDB& d = MyGlobal::LogonDBInstance();
        d.setObjectCreator([this, prepare](const std::string& progId,
                                           const std::string& server) -> Result<BusinessObjectPtr> {
            auto real = CreateObject(progId, server);
            if (!real.ok())
                return real.error();
            auto standIn = std::make_shared<StandInService>(real.value());
            if (prepare)
                prepare(*standIn);
            standIns_.push_back(standIn);
            return BusinessObjectPtr(standIn);
        });
        return standIns_;
    }

    std::string boxServer() const { return serverName(); }

private:
    std::vector<std::shared_ptr<StandInService>> standIns_;
};

// Blanks are trimmed for the service, but the name is remembered as typed.
TEST_P(LogonDialog, LogsOnWithNameAndPasswordAndHandsBackTheEntry) {
    auto& sent = useStandIns();
    int32_t result = tryToLogon([&](LogonDB& d) {
        EXPECT_EQ(d.windowTitle(), "Logon dialog");
        EXPECT_EQ(frameName(d), "FrameLogon");
        EXPECT_EQ(d.findChild<QGroupBox*>("FrameLogon")->title(),
                  "Enter your user name and password to logon");
        EXPECT_EQ(d.findChild<QLabel*>("LogonLabel")->text(), "Kestadminister");
        EXPECT_EQ(d.panelText("Version"), "Revision: 2.14.1");
        EXPECT_EQ(d.panelText("DBname"), "Database: Test database");
        EXPECT_EQ(d.panelText("CompanyName"), "Talvane");
        EXPECT_EQ(QApplication::focusWidget(), field(d, "Username"));
        logOnAs(d, "  admin ", " secret  ");
    });
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Fields("Name").Value().toText(), "admin");
    EXPECT_EQ(record->Fields("Security").Value().toInt(), 8);
    EXPECT_EQ(dbUsed, dsn_);
    EXPECT_EQ(serverUsed, serverName());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]->logons.size(), 1u);
    EXPECT_EQ(sent[0]->logons[0].user, "admin");
    EXPECT_EQ(sent[0]->logons[0].password, "secret");
    EXPECT_EQ(sent[0]->logons[0].db, dsn_);
    EXPECT_EQ(sent[0]->versionCalls, 1);
    EXPECT_EQ(lastLogonAs(), "  admin ");
    EXPECT_FALSE(platform::BusyPointerShown());
    EXPECT_TRUE(boxes->shown().empty());
}

TEST_P(LogonDialog, FailedLogonKeepsTheDialogOpenWithThePasswordSelected) {
    boxes->answer(platform::OK);
    boxes->answer(platform::OK);
    int32_t result = tryToLogon([&](LogonDB& d) {
        type(d, "Username", "admin");
        type(d, "Password", "wrong");
        // Enter in the name field tries with what both fields hold.
        QTest::keyClick(field(d, "Username"), Qt::Key_Return);
        ASSERT_EQ(boxes->shown().size(), 1u);
        EXPECT_EQ(boxes->shown()[0].prompt, "Logon failed - invalid username/password");
        EXPECT_EQ(boxes->shown()[0].title, "Kestadminister message");
        EXPECT_EQ(boxes->shown()[0].style, Exclamation);
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(QApplication::focusWidget(), field(d, "Password"));
        EXPECT_EQ(field(d, "Password")->selectedText(), "wrong");
        EXPECT_FALSE(platform::BusyPointerShown());
        EXPECT_EQ(d.logonResult(), 0);
        // The selection is replaced by the retyped password.
        typeText(field(d, "Password"), "secret");
        click(d, 0);
    });
    // The retry is told of the failure before it.
    EXPECT_EQ(result, 1);
    ASSERT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(boxes->shown()[1].prompt, "Logon warning: 1 failures since last successful logon");
    EXPECT_EQ(boxes->shown()[1].title, "Kestadminister message");
    EXPECT_EQ(boxes->shown()[1].style, Exclamation);
}

// An answer that is no logon, or no answer at all, is reported and leaves
// the dialog usable; cancelling then must not let the program start.
TEST_P(LogonDialog, AnUnknownAnswerOrAFailedCallIsReportedAndIsNoLogon) {
    const std::string on = " on " + serverName() + "\r\n";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> prompts;  // how each box starts
        std::string db;
    };
    const Case cases[] = {
        {"unknown answer",
         [&] { useStandIns([](StandInService& s) { s.logonAnswer = Result<int32_t>(-7); }); },
         {"LogonDB error -7 returned from ValidLogon" + on + "Unknown error -7"},
         dsn_},
        {"failed call",
         [] { platform::SaveSetting("Talvane", "Database", "Name01", "NoSuchSource"); },
         {"LogonDB error " + std::to_string(err::kUnknownDataSource) + " while calling ValidLogon" +
              on,
          "Logon failed - invalid username/password"},
         "NoSuchSource"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MyGlobal::Reset();
        storeTestDatabase();
        c.prepare();
        for (std::size_t i = 0; i < c.prompts.size(); ++i)
            boxes->answer(platform::OK);
        const std::size_t before = boxes->shown().size();
        int32_t result = tryToLogon([&](LogonDB& d) {
            logOnAs(d, "admin", "secret");
            ASSERT_EQ(boxes->shown().size(), before + c.prompts.size());
            for (std::size_t i = 0; i < c.prompts.size(); ++i)
                EXPECT_TRUE(boxes->shown()[before + i].prompt.startsWith(
                    QString::fromStdString(c.prompts[i])))
                    << boxes->shown()[before + i].prompt.toStdString();
            EXPECT_EQ(boxes->shown()[before].style, Exclamation);
            EXPECT_EQ(boxes->shown()[before].title, "Kestadminister");
            EXPECT_TRUE(d.isVisible());
            EXPECT_EQ(frameName(d), "FrameLogon");
            EXPECT_FALSE(platform::BusyPointerShown());
            EXPECT_TRUE(field(d, "Username")->isEnabled());
            click(d, 1);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(lastLogonAs(), "(missing)");
        EXPECT_EQ(dbUsed, c.db);
    }
}

TEST_P(LogonDialog, VersionFailureIsReportedAndTheLogonGoesOn) {
    useStandIns([](StandInService& s) { s.versionError = Error{-1016, "no answer"}; });
    boxes->answer(platform::OK);
    int32_t result = tryToLogon([&](LogonDB& d) { logOnAs(d, "admin", "secret"); });
    EXPECT_EQ(result, -1);
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt,
              QString::fromStdString("LogonDB error -1016 getting version information from "
                                     "KestlogonDBbusiness.BusinessRules on " +
                                     serverName() + "\r\nno answer"));
}

TEST_P(LogonDialog, CancelReturnsFalseAndWritesOnlyTheWindowsLogonSwitch) {
    int32_t result = tryToLogon([&](LogonDB& d) { click(d, 1); });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(record);
    EXPECT_EQ(lastLogonAs(), "(missing)");
    // The switch is created on the first showing, as "0".
    EXPECT_EQ(platform::GetSetting("Kestadminister", "Logon", "WindowsLogon", "(missing)"), "0");
}

TEST_P(LogonDialog, OffersTheLastNameAndStartsInThePassword) {
    platform::SaveSetting("Talvane", "Logon", "LastLogonAs", "admin");
    int32_t result = tryToLogon([&](LogonDB& d) {
        EXPECT_EQ(field(d, "Username")->text(), "admin");
        EXPECT_EQ(QApplication::focusWidget(), field(d, "Password"));
        EXPECT_EQ(backColour(field(d, "Password")), kYellow);
        EXPECT_EQ(backColour(field(d, "Username")), windowColour());
        typeText(field(d, "Password"), "secret");
        QTest::keyClick(field(d, "Password"), Qt::Key_Enter);
    });
    EXPECT_EQ(result, -1);
}

TEST_P(LogonDialog, FocusedFieldIsYellowPasswordsShowStarsAndF1OpensTheHelp) {
    int shown = platform::HelpShownCount();
    tryToLogon([&](LogonDB& d) {
        QLineEdit* name = field(d, "Username");
        QLineEdit* pw = field(d, "Password");
        EXPECT_EQ(backColour(name), kYellow);
        QTest::keyClick(name, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), pw);
        EXPECT_EQ(backColour(pw), kYellow);
        EXPECT_EQ(backColour(name), windowColour());
        EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
        EXPECT_EQ(pw->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pw), '*');
        typeText(name, "admin");
        name->setFocus();
        EXPECT_EQ(name->selectedText(), "admin");
        QTest::keyClick(name, Qt::Key_F1);
        EXPECT_EQ(platform::HelpShownCount(), shown + 1);
        EXPECT_EQ(platform::LastHelpShown(), "Logon.chm");
        ASSERT_NE(platform::HelpViewer(), nullptr);
        EXPECT_TRUE(platform::HelpViewer()->isVisible());
        EXPECT_EQ(platform::HelpViewer()->windowTitle(), "Logon - Help");
        platform::HelpViewer()->close();
        click(d, 1);
    });
}

TEST_P(LogonDialog, WindowsLogonSendsTheSystemNameWithAnEmptyPassword) {
    platform::SetUserNameSourceForTesting([] { return QByteArray("winuser"); });
    // Any value but "0" prepares the fields for it.
    platform::SaveSetting("Kestadminister", "Logon", "WindowsLogon", "2");
    tryToLogon([&](LogonDB& d) {
        EXPECT_FALSE(field(d, "Username")->isEnabled());
        EXPECT_FALSE(field(d, "Password")->isEnabled());
        EXPECT_EQ(field(d, "Username")->text(), "winuser");
        EXPECT_EQ(d.findChild<QGroupBox*>("FrameLogon")->title(),
                  "Logon using your windows username");
        click(d, 1);
    });
    MyGlobal::Reset();
    storeTestDatabase();
    platform::SaveSetting("Kestadminister", "Logon", "WindowsLogon", "1");
    addUser({.name = "winuser", .password = "", .blank = true});
    auto& sent = useStandIns();
    int beeps = platform::BeepCount();
    int32_t result = tryToLogon([&](LogonDB& d) {
        QLineEdit* name = field(d, "Username");
        QLineEdit* pw = field(d, "Password");
        EXPECT_EQ(name->text(), "winuser");
        EXPECT_FALSE(name->isEnabled());
        EXPECT_FALSE(pw->isEnabled());
        EXPECT_EQ(backColour(name), buttonFace());
        EXPECT_EQ(backColour(pw), buttonFace());
        EXPECT_EQ(d.findChild<QGroupBox*>("FrameLogon")->title(),
                  "Logon using your windows username");
        EXPECT_EQ(QApplication::focusWidget(), button(d, 0));
        QTest::keyClick(button(d, 0), Qt::Key_Space);
        // A blank (reset) password logs on as expired: on to the change.
        EXPECT_EQ(frameName(d), "FrameChange");
        EXPECT_EQ(d.windowTitle(), "Password expired");
        d.close();
    });
    // Giving up the change gives up the logon.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(platform::BeepCount(), beeps + 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->logons[0].user, "winuser");
    EXPECT_EQ(sent[0]->logons[0].password, "");
    EXPECT_EQ(platform::GetSetting("Kestadminister", "Logon", "WindowsLogon", ""), "1");
}

// Of the panels only the database one opens the database frame; Esc opens
// it too and never closes the dialog.
TEST_P(LogonDialog, EscOrTheDatabasePanelOpensTheDatabaseFrameAndEscNeverCloses) {
    int32_t result = tryToLogon([&](LogonDB& d) {
        const std::pair<const char*, const char*> panels[] = {{"PanelVersion", "FrameLogon"},
                                                              {"PanelCompanyName", "FrameLogon"},
                                                              {"PanelDBname", "FrameDB"}};
        for (const auto& [panel, frame] : panels) {
            auto* label = d.findChild<QLabel*>(panel);
            ASSERT_NE(label, nullptr) << panel;
            QTest::mouseClick(label, Qt::LeftButton);
            EXPECT_EQ(frameName(d), frame) << panel;
        }
        click(d, 5);  // save and back
        EXPECT_EQ(frameName(d), "FrameLogon");
        QTest::keyClick(field(d, "Username"), Qt::Key_Escape);
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(frameName(d), "FrameDB");
        EXPECT_EQ(d.windowTitle(), "Logon dialog");
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_TRUE(d.isVisible());
        d.close();
    });
    EXPECT_EQ(result, 0);
}

// What only a service across the network does.
class LogonDialogOverTheNetwork : public LogonDialog {};

TEST_P(LogonDialogOverTheNetwork, UnreachableServerIsReportedOnceAndTheDialogStaysUsable) {
    platform::SaveSetting("Talvane", "Database", "Server01", "127.0.0.1:1");
    boxes->answer(platform::OK);
    int32_t result = tryToLogon([&](LogonDB& d) {
        logOnAs(d, "admin", "secret");
        ASSERT_EQ(boxes->shown().size(), 1u);
        EXPECT_TRUE(boxes->shown()[0].prompt.startsWith(
            "LogonDB error -1016 creating object KestlogonDBbusiness.BusinessRules on "
            "127.0.0.1:1\r\n"))
            << boxes->shown()[0].prompt.toStdString();
        EXPECT_FALSE(platform::BusyPointerShown());
        EXPECT_TRUE(field(d, "Username")->isEnabled());
        EXPECT_EQ(frameName(d), "FrameLogon");
        click(d, 1);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(serverUsed, "127.0.0.1:1");
}

INSTANTIATE_TEST_SUITE_P(Modes, LogonDialog, GuiModes(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, LogonDialogOverTheNetwork, testing::Values(Mode::Remote), modeName);

}  // namespace
}  // namespace kest::test
