// The password-change frame of the logon dialog: after an expired password
// at logon, and through TryToChangeMyPassword.

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "logon/LogonDB.h"
#include "platform/System.h"
#include "remote/ObjectFactory.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

class PasswordChange : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (!HasFatalFailure())
            storeTestDatabase();
    }
    static QLineEdit* box(LogonDB& d, int i) {
        return d.findChild<QLineEdit*>(QString("ChangePassword%1").arg(i));
    }
    static QPushButton* button(LogonDB& d, int i) {
        return d.findChild<QPushButton*>(QString("Button%1").arg(i));
    }
    // Types the new password and its verification and presses Change.
    static void change(LogonDB& d, const QString& password, const QString& verify) {
        QTest::keyClicks(box(d, 1), password);
        QTest::keyClicks(box(d, 2), verify);
        QTest::mouseClick(button(d, 2), Qt::LeftButton);
    }
    // Logs on as a user whose password has expired, so the dialog is on
    // the change frame when `script` runs.
    int32_t expiredLogon(const QString& name, const QString& password,
                         const std::function<void(LogonDB&)>& script) {
        return tryToLogon([&](LogonDB& d) {
            QLineEdit* user = d.findChild<QLineEdit*>("Username");
            user->clear();
            QTest::keyClicks(user, name);
            QTest::keyClicks(d.findChild<QLineEdit*>("Password"), password);
            QTest::mouseClick(button(d, 0), Qt::LeftButton);
            script(d);
        });
    }
    // The dialog's objects answer ChangePassword with `answer`.
    void answerChangesWith(int32_t answer) {
        std::string server = serverName();
        MyGlobal::LogonDBInstance().setObjectCreator(
            [answer, server](const std::string& progId,
                             const std::string&) -> Result<BusinessObjectPtr> {
                auto real = CreateObject(progId, server);
                if (!real.ok())
                    return real.error();
                class Answering : public StandInService {
                public:
                    Answering(BusinessObjectPtr r, int32_t a)
                        : StandInService(std::move(r)), a_(a) {}
                    Result<int32_t> ChangePassword(std::string&, RecordsetPtr&, std::string&,
                                                   std::string&) override {
                        return a_;
                    }

                private:
                    int32_t a_;
                };
                return BusinessObjectPtr(std::make_shared<Answering>(real.value(), answer));
            });
    }
};

TEST_P(PasswordChange, AnExpiredPasswordIsChangedDuringLogonAndTheNewOneWorks) {
    addUser({.name = "exp", .password = "old one", .changed = 40000, .lifetime = 30});
    int beeps = platform::BeepCount();
    boxes->answer(platform::OK);
    int32_t result = expiredLogon("exp", "old one", [&](LogonDB& d) {
        EXPECT_EQ(d.windowTitle(), "Password expired");
        EXPECT_EQ(d.shownFrame()->objectName(), "FrameChange");
        EXPECT_EQ(box(d, 0)->text(), "old one");
        EXPECT_EQ(QApplication::focusWidget(), box(d, 1));
        EXPECT_EQ(d.findChild<QGroupBox*>("FrameChange")->title(), "Change your password");
        // Capitals and blanks do not matter: both go lower-cased and trimmed.
        QTest::keyClicks(box(d, 1), "  New Secret ");
        QTest::keyClick(box(d, 1), Qt::Key_Return);
        EXPECT_EQ(QApplication::focusWidget(), box(d, 2));
        QTest::keyClicks(box(d, 2), "new secret");
        QTest::keyClick(box(d, 2), Qt::Key_Return);
    });
    EXPECT_EQ(platform::BeepCount(), beeps + 1);
    EXPECT_EQ(boxes->lastPrompt(), "Password changed successfully");
    EXPECT_EQ(boxes->shown().back().style, platform::mb::OKOnly);
    EXPECT_EQ(result, -2);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Fields("Name").Value().toText(), "exp");
    EXPECT_EQ(logon("exp", "new secret"), -1);
    EXPECT_EQ(logon("exp", "old one"), 0);
}

// Mismatching entries are not sent; Cancel then is no logon.
TEST_P(PasswordChange, MismatchesAreNotSentAndTheButtonWaitsForTheMinimumLengthButEnterDoesNot) {
    addUser(
        {.name = "min", .password = "abcdef", .changed = 40000, .lifetime = 30, .minLength = 6});
    boxes->answer(platform::OK);
    boxes->answer(platform::OK);
    int32_t result = expiredLogon("min", "abcdef", [&](LogonDB& d) {
        EXPECT_EQ(d.findChild<QGroupBox*>("FrameChange")->title(),
                  "Change your password (minimum length 6)");
        change(d, "alpha12", "alpha123");
        EXPECT_EQ(boxes->lastPrompt(), "New passwords do not verify");
        EXPECT_EQ(boxes->shown().back().title, "Logon message");
        EXPECT_EQ(boxes->shown().back().style, platform::mb::Exclamation);
        EXPECT_EQ(QApplication::focusWidget(), box(d, 2));
        EXPECT_EQ(box(d, 2)->selectedText(), "alpha123");
        box(d, 1)->clear();
        box(d, 2)->clear();
        QTest::keyClicks(box(d, 1), "12345");
        QTest::keyClicks(box(d, 2), "123456");
        EXPECT_FALSE(button(d, 2)->isEnabled());
        QTest::keyClicks(box(d, 1), "6");
        EXPECT_TRUE(button(d, 2)->isEnabled());
        box(d, 1)->clear();
        box(d, 2)->clear();
        QTest::keyClicks(box(d, 1), "12345");
        QTest::keyClicks(box(d, 2), "12345");
        EXPECT_FALSE(button(d, 2)->isEnabled());
        // Enter sends it anyway; the service refuses a short one.
        QTest::keyClick(box(d, 2), Qt::Key_Return);
        EXPECT_EQ(boxes->lastPrompt(), "Failed to change the password");
        EXPECT_EQ(QApplication::focusWidget(), box(d, 0));
        EXPECT_EQ(box(d, 0)->selectedText(), box(d, 0)->text());
        QTest::mouseClick(button(d, 3), Qt::LeftButton);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(logon("min", "abcdef"), -2);
}

TEST_P(PasswordChange, EveryAnswerOfTheServiceHasItsMessageAndSelection) {
    struct Case {
        int32_t answer;
        QString message;
        int style, selected;
    };
    const Case cases[] = {
        {0, "Failed to change the password", platform::mb::OKOnly, 0},
        {-3, "Invalid password", platform::mb::OKOnly, 0},
        {-4, "This password has been used before, choose another", platform::mb::OKOnly, 1},
        {-77,
         QString::fromStdString("LogonDB error -77 creating object "
                                "KestlogonDBbusiness.BusinessRules on " +
                                serverName() + "\r\nUnknown error -77"),
         platform::mb::Exclamation, 1}};
    addUser({.name = "ans", .password = "pw", .changed = 40000, .lifetime = 30});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        MyGlobal::Reset();
        answerChangesWith(c.answer);
        boxes->answer(platform::OK);
        expiredLogon("ans", "pw", [&](LogonDB& d) {
            change(d, "next", "next");
            EXPECT_EQ(boxes->lastPrompt(), c.message);
            EXPECT_EQ(boxes->shown().back().style, c.style);
            EXPECT_TRUE(d.isVisible());
            EXPECT_EQ(QApplication::focusWidget(), box(d, c.selected));
            d.close();
        });
    }
}

TEST_P(PasswordChange, AKnownUserChangesThroughTryToChangeMyPassword) {
    RecordsetPtr mine;
    ASSERT_EQ(logon("admin", "secret", &mine), -1);
    LogonDB& d = MyGlobal::LogonDBInstance();
    boxes->answer(platform::OK);
    int32_t result = -1;
    whileModal(
        &d,
        [&] {
            EXPECT_EQ(d.windowTitle(), "Change password");
            EXPECT_EQ(d.shownFrame()->objectName(), "FrameChange");
            EXPECT_EQ(QApplication::focusWidget(), box(d, 0));
            QTest::keyClicks(box(d, 0), "secret");
            change(d, "better", "better");
        },
        [&] { result = d.TryToChangeMyPassword(mine); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes->lastPrompt(), "Password changed successfully");
    EXPECT_EQ(logon("admin", "better"), -1);
}

// The session of an expired logon may only change the password: giving up
// the change, by whatever way out of the dialog, ends the logon quietly.
TEST_P(PasswordChange, GivingUpAForcedChangeByAnyWayOutIsNoLogon) {
    struct Way {
        const char* name;
        std::function<void(LogonDB&)> leave;
    };
    auto throughTheDatabaseFrame = [](LogonDB& d) {
        QTest::mouseClick(d.findChild<QLabel*>("PanelDBname"), Qt::LeftButton);
        EXPECT_EQ(d.shownFrame()->objectName(), "FrameDB");
        QTest::mouseClick(button(d, 5), Qt::LeftButton);  // Save and resume
    };
    const Way ways[] = {
        {"Cancel", [](LogonDB& d) { QTest::mouseClick(button(d, 3), Qt::LeftButton); }},
        {"close box", [](LogonDB& d) { d.close(); }},
        {"database frame, then Cancel",
         [&](LogonDB& d) {
             throughTheDatabaseFrame(d);
             QTest::mouseClick(button(d, 1), Qt::LeftButton);
         }},
        {"database frame, then the close box",
         [&](LogonDB& d) {
             throughTheDatabaseFrame(d);
             d.close();
         }},
    };
    addUser({.name = "exp", .password = "old", .changed = 40000, .lifetime = 30});
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        int32_t result = expiredLogon("exp", "old", [&](LogonDB& d) {
            EXPECT_EQ(d.shownFrame()->objectName(), "FrameChange");
            way.leave(d);
        });
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(boxes->shown().empty());
        MyGlobal::Reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordChange, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
