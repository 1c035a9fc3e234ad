// The program's start as a new user meets it: the demo data source, the
// logon dialog, and the main window or the refusal.

#include <QLineEdit>
#include <QTest>

#include "admin/frmAdmin.h"
#include "logon/LogonDB.h"
#include "platform/Settings.h"
#include "service/Provisioning.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"

namespace kest::test {
namespace {

class DemoStart : public GuiFixture {
protected:
    // Makes a demo data source named "Demo" in this test's data directory, whose administrator is
    // "admin" with the password "demo". It returns early when the base setup has already failed.
    void SetUp() override {
        GuiFixture::SetUp();
        if (HasFatalFailure())
            return;
        InitOptions demo;
        demo.dataDir = dataDir();
        demo.dsn = "Demo";
        demo.adminName = "admin";
        demo.password = "demo";
        demo.demo = true;
        Status made = initDataSource(demo);
        ASSERT_TRUE(made.ok()) << made.error().description;
        dsn_ = "Demo";
        storeTestDatabase("Demo database");
    }

    // The logon dialog is one shared instance for both starts in the test, so both fields are
    // cleared before the name is typed. Every user gets the password "demo", and Return submits
    // the dialog.
    frmAdmin::LoadResult start(frmAdmin& window, const QString& name) {
        LogonDB& d = MyGlobal::LogonDBInstance();
        frmAdmin::LoadResult outcome{};
        whileModal(
            &d,
            [&] {
                for (const char* field : {"Username", "Password"})
                    d.findChild<QLineEdit*>(field)->clear();
                QTest::keyClicks(d.findChild<QLineEdit*>("Username"), name);
                QTest::keyClicks(d.findChild<QLineEdit*>("Password"), "demo");
                QTest::keyClick(d.findChild<QLineEdit*>("Password"), Qt::Key_Return);
            },
            [&] { outcome = window.Form_Load(); });
        return outcome;
    }
};

TEST_P(DemoStart, TheAdministratorReachesTheMainWindowAndAUserOfLevelFourIsRefused) {
    {
        // This block destroys the refused window before the administrator's window is built.
        frmAdmin window;
        boxes->answer(platform::OK);
        EXPECT_EQ(start(window, "iiversen"), frmAdmin::LoadResult::Refused);
        EXPECT_EQ(boxes->lastPrompt(), "You do not have security clearance to run Kestadminister");
        // The refused user's security level stays recorded after the refusal.
        EXPECT_EQ(MyGlobal::MySecurity, 4);
        EXPECT_FALSE(window.isVisible());
    }
    frmAdmin window;
    ASSERT_EQ(start(window, "admin"), frmAdmin::LoadResult::Loaded);
    // Only the one refusal box from the first start has been shown; the administrator's start adds
    // none.
    EXPECT_EQ(boxes->shown().size(), 1u);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), "Talvane - Administrator");
    EXPECT_EQ(MyGlobal::MyName, "admin");
    EXPECT_EQ(MyGlobal::DBused, "Demo");
    EXPECT_GT(window.lvUsers->count(), 30);
    window.close();
}

INSTANTIATE_TEST_SUITE_P(Modes, DemoStart, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
