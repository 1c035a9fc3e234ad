#pragma once

#include <QLineEdit>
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
