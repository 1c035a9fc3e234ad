#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/MessageBox.h"
#include "support/ServiceFixture.h"
#include "support/TempDir.h"

class QWidget;

namespace kest {
class LogonDB;
}

namespace kest::test {

// A service of the test's mode (see ServiceFixture) plus what a GUI test
// needs around it: a settings store of its own, message boxes answered from
// a queue (a box with no answer fails the test at once), the program's
// shared state reset before and after, and a check that no window is left
// open at the end.
class GuiFixture : public ServiceFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Stores the database entry "01" that reaches this test's service.
    void storeTestDatabase(const QString& description = "Test database");

    // Runs `script` once the modal dialog `dialog` is up, while `show`
    // (which shows it modally) waits. The script must leave the dialog
    // hidden; one that leaves it open fails the test and is closed for it.
    static void whileModal(QWidget* dialog, const std::function<void()>& script,
                           const std::function<void()>& show);

    // The logon dialog's TryToLogon with `script` driving the dialog.
    int32_t tryToLogon(const std::function<void(LogonDB&)>& script);

    // The message box shown `i`-th (the last when -1) says `prompt` (starts
    // with it when `prefix`) with that style and title.
    void expectBox(int i, const QString& prompt, int style, const QString& title = "Kestadminister",
                   bool prefix = false);

    std::unique_ptr<platform::ScriptedMessageBoxes> boxes;
    RecordsetPtr record;
    std::string dbUsed, serverUsed;

private:
    TempDir settingsDir_;
};

// The windows are tested once, on the service in process: what they do does
// not depend on the transport or the storage. The few tests of what a
// service across the network changes (an unreachable server) run on their
// own with Mode::Remote.
inline auto GuiModes() {
    return testing::Values(Mode::Local);
}

// Types into a widget as a user would, through key events.
void typeText(QWidget* widget, const QString& text);

}  // namespace kest::test
