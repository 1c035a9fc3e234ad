/*
 * Builds the GUI test setup on top of ServiceFixture. SetUp points the in-process service at the
 * test's data folder through an environment variable, moves the settings store into a folder of
 * the test's own, resets the program's shared state and installs scripted message boxes. TearDown
 * undoes these steps in roughly reverse order and fails the test for any window still visible.
 * whileModal schedules a script to run inside the event loop of a modal dialog that `show` starts,
 * and tryToLogon uses it to drive the logon dialog.
 */
#include "support/gui/GuiFixture.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

#include "logon/LogonDB.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "platform/UserName.h"
#include "shared/MyGlobal.h"

namespace kest::test {

void GuiFixture::SetUp() {
    ServiceFixture::SetUp();
    // With a fatal failure in the base SetUp there is no service to point at, so the environment
    // and settings are left alone.
    if (HasFatalFailure())
        return;
    setenv("KESTLOGON_DATA_DIR", dataDir().c_str(), 1);
    platform::UseSettingsFolder(QString::fromStdString(settingsDir_.path().string()));
    MyGlobal::Reset();
    // The callback runs when a box is shown with no queued answer, so such a box fails the test at
    // once.
    boxes = std::make_unique<platform::ScriptedMessageBoxes>(
        [](const QString& what) { ADD_FAILURE() << what.toStdString(); });
}

void GuiFixture::expectBox(int i, const QString& prompt, int style, const QString& title,
                           bool prefix) {
    const auto& shown = boxes->shown();
    // A negative `i` picks the last box; with three shown, `at` is 2. With none shown, size() - 1
    // wraps to a huge value and the assertion below fails.
    const std::size_t at = i < 0 ? shown.size() - 1 : static_cast<std::size_t>(i);
    ASSERT_LT(at, shown.size());
    EXPECT_TRUE(prefix ? shown[at].prompt.startsWith(prompt) : shown[at].prompt == prompt)
        << shown[at].prompt.toStdString();
    EXPECT_EQ(shown[at].title, title);
    EXPECT_EQ(shown[at].style, style);
}

void GuiFixture::TearDown() {
    MyGlobal::Reset();
    delete platform::HelpViewer();
    // Pending events are handled before the check, so closes queued as events take effect and only
    // windows really left open are reported.
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) {
            ADD_FAILURE() << "window left open: " << w->objectName().toStdString() << " \""
                          << w->windowTitle().toStdString() << "\"";
            w->close();
        }
    // The message boxes are dropped only after the window check, and the variable is unset before
    // the base TearDown removes the data folder.
    boxes.reset();
    platform::SetUserNameSourceForTesting({});
    unsetenv("KESTLOGON_DATA_DIR");
    ServiceFixture::TearDown();
}

void GuiFixture::storeTestDatabase(const QString& description) {
    platform::SaveSetting("Talvane", "Database", "Description01", description);
    platform::SaveSetting("Talvane", "Database", "Name01", QString::fromStdString(dsn_));
    platform::SaveSetting("Talvane", "Database", "Server01", QString::fromStdString(serverName()));
}

void GuiFixture::whileModal(QWidget* dialog, const std::function<void()>& script,
                            const std::function<void()>& show) {
    bool ran = false;
    // A zero-delay timer fires only once an event loop runs, which here is the modal loop that
    // `show` starts. Using `dialog` as the context drops the call if the dialog is destroyed
    // first.
    QTimer::singleShot(0, dialog, [&] {
        if (!QTest::qWaitForWindowExposed(dialog) || !QTest::qWaitForWindowActive(dialog))
            ADD_FAILURE() << "the dialog did not come up";
        // `ran` is set before the script runs, so the check after `show` tells a script that never
        // started from one that failed.
        ran = true;
        script();
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the script left the dialog open";
            dialog->hide();
        }
    });
    // A script stuck in a nested loop must not hang the run.
    QTimer watchdog;
    // The watchdog lives on this stack frame, so it can fire only while `show` is still waiting.
    watchdog.callOnTimeout(dialog, [dialog] {
        ADD_FAILURE() << "the dialog was still open after 60 s";
        dialog->hide();
    });
    watchdog.start(60000);
    show();
    // What the window system says next (who is active) arrives as events, as
    // it would before a person's next key.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran) << "the script never ran";
}

int32_t GuiFixture::tryToLogon(const std::function<void(LogonDB&)>& script) {
    LogonDB& dialog = MyGlobal::LogonDBInstance();
    int32_t result = 0;
    whileModal(
        &dialog, [&] { script(dialog); },
        [&] { result = dialog.TryToLogon(record, dbUsed, serverUsed); });
    return result;
}

void typeText(QWidget* widget, const QString& text) {
    // QTest::keyClicks sends Latin-1 only; a person types any letter.
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, static_cast<Qt::Key>(c.toUpper().unicode()),
                            QString(c), Qt::NoModifier);
}

}  // namespace kest::test
