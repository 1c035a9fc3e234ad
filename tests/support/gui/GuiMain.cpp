// The main of every GUI test program: a headless QApplication around
// GoogleTest.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

namespace {

QtMessageHandler standard = nullptr;

// The headless platform's notes on what it cannot do (raise a window, pass
// size hints to a window manager), and the run's own folder that Qt makes
// when the session names none, say nothing about the program under test.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith("This plugin does not support") ||
        message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set"))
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
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kestadminister");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
