#pragma once

#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <memory>

#include "admin/frmAdmin.h"
#include "logon/LogonDB.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"

namespace kest::test {

// The main window, loaded by logging on as the administrator through the
// real dialog.
class AdminFixture : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (!HasFatalFailure())
            storeTestDatabase();
    }
    void TearDown() override {
        if (window) {
            window->hide();
            window.reset();
        }
        GuiFixture::TearDown();
    }

    frmAdmin::LoadResult load() {
        window = std::make_unique<frmAdmin>();
        LogonDB& d = MyGlobal::LogonDBInstance();
        frmAdmin::LoadResult result{};
        whileModal(
            &d,
            [&] {
                auto* name = d.findChild<QLineEdit*>("Username");
                name->clear();
                QTest::keyClicks(name, "admin");
                QTest::keyClicks(d.findChild<QLineEdit*>("Password"), "secret");
                QTest::keyClick(d.findChild<QLineEdit*>("Password"), Qt::Key_Return);
            },
            [&] { result = window->Form_Load(); });
        return result;
    }

    // Loads and shows the window; fails the test when it does not load.
    void open() {
        ASSERT_EQ(load(), frmAdmin::LoadResult::Loaded);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Clicks the tab (0-based) as a user would; fails the test when it did
    // not become the current one.
    void showTab(int index) {
        QTabBar* tabs = window->tabStrip();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
        ASSERT_EQ(tabs->currentIndex(), index);
    }
    // The middle of a row, scrolled into view.
    static QPoint pointOf(platform::ListView& lv, platform::ListView::ListItem item) {
        QModelIndex index = lv.model()->index(lv.positionOf(item), 0);
        lv.scrollTo(index);
        return lv.visualRect(index).center();
    }
    // A double click on a row: a press and release, then a second press.
    static void doubleClick(platform::ListView& lv, platform::ListView::ListItem item) {
        QPoint at = pointOf(lv, item);
        QTest::mouseClick(lv.viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(lv.viewport(), Qt::LeftButton, {}, at);
    }

    // Fails the test if a modal window comes up while `action` runs, and
    // closes it so the run goes on.
    static void expectNoModal(const std::function<void()>& action) {
        QTimer guard;
        guard.setInterval(200);
        QObject::connect(&guard, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                ADD_FAILURE() << "unexpected modal window " << modal->objectName().toStdString();
                modal->hide();
            }
        });
        guard.start();
        action();
        QApplication::processEvents();
    }

    std::unique_ptr<frmAdmin> window;
};

}  // namespace kest::test
