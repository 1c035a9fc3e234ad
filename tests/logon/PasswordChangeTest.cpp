// The password-change frame of the logon dialog: after an expired password
// at logon, and through TryToChangeMyPassword.

#include <QApplication>
#include <QGroupBox>
#include <QLabel>

#include "logon/LogonFixture.h"
#include "platform/System.h"

namespace kest::test {
namespace {

class PasswordChange : public LogonFixture {
protected:
    static QLineEdit* box(LogonDB& d, int i) {
        return child(d, QString("ChangePassword%1").arg(i));
    }
    // Types the new password and its verification, into emptied boxes.
    static void retype(LogonDB& d, const QString& password, const QString& verify) {
        for (int i : {1, 2}) {
            box(d, i)->clear();
            QTest::keyClicks(box(d, i), i == 1 ? password : verify);
        }
    }
};

// The button waits for the minimum length, but Enter sends anyway, and the
// service's refusal of a short password leaves the dialog on the change.
TEST_P(PasswordChange, AnExpiredPasswordIsChangedDuringLogonOnlyWhenLongEnoughAndTheNewOneWorks) {
    addUser({.name = "exp", .password = "old", .changed = 40000, .lifetime = 30, .minLength = 6});
    int beeps = platform::BeepCount();
    boxes->answer(platform::OK);
    boxes->answer(platform::OK);
    int32_t result = tryToLogon([&](LogonDB& d) {
        logOnAs(d, "exp", "old");  // expired: on to the change
        EXPECT_EQ(d.windowTitle(), "Password expired");
        EXPECT_EQ(box(d, 0)->text(), "old");
        EXPECT_EQ(QApplication::focusWidget(), box(d, 1));
        EXPECT_EQ(child<QGroupBox>(d, "FrameChange")->title(),
                  "Change your password (minimum length 6)");
        retype(d, "12345", "123456");
        EXPECT_FALSE(button(d, 2)->isEnabled());
        QTest::keyClicks(box(d, 1), "6");
        EXPECT_TRUE(button(d, 2)->isEnabled());
        retype(d, "12345", "12345");
        EXPECT_FALSE(button(d, 2)->isEnabled());
        QTest::keyClick(box(d, 2), Qt::Key_Return);
        expectBox(-1, "Failed to change the password", platform::mb::OKOnly);
        EXPECT_EQ(QApplication::focusWidget(), box(d, 0));
        EXPECT_EQ(box(d, 0)->selectedText(), box(d, 0)->text());
        QTest::keyClicks(box(d, 0), "old");
        // Capitals and blanks do not matter: both go lower-cased and trimmed.
        retype(d, "  New Secret ", "");
        QTest::keyClick(box(d, 1), Qt::Key_Return);
        EXPECT_EQ(QApplication::focusWidget(), box(d, 2));
        QTest::keyClicks(box(d, 2), "new secret");
        QTest::keyClick(box(d, 2), Qt::Key_Return);
    });
    EXPECT_EQ(platform::BeepCount(), beeps + 1);
    expectBox(-1, "Password changed successfully", platform::mb::OKOnly);
    EXPECT_EQ(result, -2);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Fields("Name").Value().toText(), "exp");
    EXPECT_EQ(logon("exp", "new secret"), -1);
    EXPECT_EQ(logon("exp", "old"), 0);
}

// A mismatch is not sent: the service would answer that the change is done
// (0, the real service's answer above). Cancel after any refusal is no logon.
TEST_P(PasswordChange, AMismatchAndEveryAnswerOfTheServiceHaveTheirMessageAndSelection) {
    using namespace platform::mb;
    const struct {
        int32_t answer;
        const char* verify;
        QString message;
        int style;
        QString title;
        int selected;
    } cases[] = {{-1, "nexd", "New passwords do not verify", Exclamation, "Logon message", 2},
                 {-3, "next", "Invalid password", OKOnly, "Kestadminister", 0},
                 {-4, "next", "This password has been used before, choose another", OKOnly,
                  "Kestadminister", 1},
                 {-77, "next",
                  "LogonDB error -77 creating object KestlogonDBbusiness.BusinessRules on " +
                      QString::fromStdString(serverName()) + "\r\nUnknown error -77",
                  Exclamation, "Kestadminister", 1}};
    addUser({.name = "ans", .password = "pw", .changed = 40000, .lifetime = 30});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        MyGlobal::Reset();
        useStandIns([&](StandInService& s) { s.changeAnswer = Result<int32_t>(c.answer); });
        boxes->answer(platform::OK);
        EXPECT_EQ(tryToLogon([&](LogonDB& d) {
                      logOnAs(d, "ans", "pw");  // expired: on to the change
                      retype(d, "next", c.verify);
                      click(d, 2);
                      expectBox(-1, c.message, c.style, c.title);
                      EXPECT_TRUE(d.isVisible());
                      EXPECT_EQ(QApplication::focusWidget(), box(d, c.selected));
                      EXPECT_EQ(box(d, c.selected)->selectedText(), box(d, c.selected)->text());
                      click(d, 3);  // Cancel after a refusal is no logon either
                  }),
                  0);
    }
}

TEST_P(PasswordChange, AKnownUserChangesThroughTryToChangeMyPassword) {
    RecordsetPtr mine;
    ASSERT_EQ(logon("admin", "secret", &mine), -1);
    LogonDB& d = MyGlobal::LogonDBInstance();
    boxes->answer(platform::OK);
    auto script = [&] {
        EXPECT_EQ(d.windowTitle(), "Change password");
        EXPECT_EQ(frameName(d), "FrameChange");
        EXPECT_EQ(child<QGroupBox>(d, "FrameChange")->title(), "Change your password");
        EXPECT_EQ(QApplication::focusWidget(), box(d, 0));
        QTest::keyClicks(box(d, 0), "secret");
        retype(d, "better", "better");
        click(d, 2);
    };
    int32_t result = -1;
    whileModal(&d, script, [&] { result = d.TryToChangeMyPassword(mine); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes->lastPrompt(), "Password changed successfully");
    EXPECT_EQ(logon("admin", "better"), -1);
}

// The session of an expired logon may only change the password: giving up
// the change, by whatever way out of the dialog, ends the logon quietly.
TEST_P(PasswordChange, GivingUpAForcedChangeByAnyWayOutIsNoLogon) {
    const struct {
        const char* name;
        bool throughTheDatabaseFrame, closeBox;  // else Cancel
    } ways[] = {{"Cancel", false, false},
                {"close box", false, true},
                {"database frame, then Cancel", true, false},
                {"database frame, then the close box", true, true}};
    addUser({.name = "exp", .password = "old", .changed = 40000, .lifetime = 30});
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        int32_t result = tryToLogon([&](LogonDB& d) {
            logOnAs(d, "exp", "old");  // expired: on to the change
            EXPECT_EQ(frameName(d), "FrameChange");
            if (way.throughTheDatabaseFrame) {
                QTest::mouseClick(child<QLabel>(d, "PanelDBname"), Qt::LeftButton);
                EXPECT_EQ(frameName(d), "FrameDB");
                click(d, 5);  // Save and resume
            }
            if (way.closeBox)
                d.close();
            else
                click(d, way.throughTheDatabaseFrame ? 1 : 3);  // the frame's own Cancel
        });
        EXPECT_EQ(result, 0);  // and no message: the scripted boxes have no answer
        MyGlobal::Reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordChange, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
