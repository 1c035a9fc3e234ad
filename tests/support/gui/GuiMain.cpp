// The main of every GUI test program: a headless QApplication around
// GoogleTest.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QtMessageHandler standard = nullptr;

// The headless platform's notes on what it cannot do (raise a window, pass
// size hints to a window manager) say nothing about the program under test.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith("This plugin does not support"))
        return;
    if (standard)
        standard(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    standard = qInstallMessageHandler(quietHandler);
    // Headless unless the caller chose a platform (a visible run for
    // debugging: QT_QPA_PLATFORM=xcb).
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!getenv("XDG_RUNTIME_DIR")) {
        // One folder for every test process of this user, not one each.
        std::string runtime = "/tmp/kest-gui-test-" + std::to_string(getuid());
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kestadminister");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
