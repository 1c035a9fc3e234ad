// Not a test: the program behind scripts/screenshots. It opens every window
// of the program on the demo database, as a user reaches it, and writes a
// PNG of each into $KEST_SCREENSHOT_DIR (the build folder's "screenshots"
// by default), for the README and for review.

#include <QDir>

#include "admin/AdminFixture.h"
#include "editors/frmList.h"
#include "editors/frmOption.h"
#include "editors/frmUser.h"
#include "platform/Help.h"
#include "service/Provisioning.h"

namespace kest::test {
namespace {

class Pictures : public AdminFixture {
protected:
    void SetUp() override {
        AdminFixture::SetUp();
        ASSERT_TRUE(initDataSource({dataDir(), "Demo", "admin", "secret", true}).ok());
        dsn_ = "Demo";
        storeTestDatabase("Demo database");
        const char* dir = std::getenv("KEST_SCREENSHOT_DIR");
        out_.setPath(dir != nullptr && *dir != '\0' ? dir : KEST_SCREENSHOT_DIR);
        out_.mkpath(".");
    }
    void take(QWidget* widget, const QString& name) {
        QApplication::processEvents();
        const QString file = out_.filePath(name + ".png");
        ASSERT_TRUE(widget->grab().save(file)) << file.toStdString();
        std::printf("%s\n", file.toUtf8().constData());
    }
    // Shows the modal window `w` with `show`, runs `before`, takes its
    // picture and closes it.
    void takeModal(
        QWidget* w, const QString& name, const std::function<void()>& show,
        const std::function<void()>& before = [] {}) {
        whileModal(
            w,
            [&] {
                before();
                take(w, name);
                w->close();
            },
            show);
    }
    QDir out_;
};

TEST_P(Pictures, OfEveryWindow) {
    LogonDB& logon = MyGlobal::LogonDBInstance();
    takeModal(&logon, "logon", [&] { logon.TryToLogon(record, dbUsed, serverUsed); });
    ASSERT_NO_FATAL_FAILURE(open());
    window->resize(960, 560);
    const char* tabs[] = {"main-users", "main-options", "main-events", "main-lists"};
    for (int tab = 0; tab < 4; ++tab) {
        ASSERT_NO_FATAL_FAILURE(showTab(tab));
        take(window.get(), tabs[tab]);
    }
    auto openSelected = [&] { window->Toolbar1_ButtonClick("Open"); };
    ASSERT_NO_FATAL_FAILURE(showTab(0));
    frmUser& user = MyGlobal::frmUserInstance();
    window->lvUsers->setSelectedItem(row(*window->lvUsers, 2));
    takeModal(&user, "user-editor", openSelected);
    takeModal(&user, "user-editor-password", openSelected, [&] {
        auto* strip = in<QTabBar>(&user, "TabStrip1");
        QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(1).center());
    });
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    takeModal(&MyGlobal::frmOptionInstance(), "option-editor",
              [&] { window->Toolbar1_ButtonClick("New"); });
    ASSERT_NO_FATAL_FAILURE(showTab(3));
    window->lvLists->setSelectedItem(row(*window->lvLists, 1));
    takeModal(&MyGlobal::frmListInstance(), "list-editor", openSelected);
    record = MyGlobal::MyRecord;
    takeModal(&logon, "password-change", [&] { logon.TryToChangeMyPassword(record); });
    ASSERT_TRUE(platform::ShowHelp("Kestadmin.chm"));
    take(platform::HelpViewer(), "help");
    window->close();
}

INSTANTIATE_TEST_SUITE_P(Demo, Pictures, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
