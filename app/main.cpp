// Kestadminister: the administration tool of the central database.

#include <QApplication>

#include "admin/frmAdmin.h"
#include "platform/Application.h"

namespace {

// A refused clearance ends the program with this status; a cancelled logon
// ends it with 0.
constexpr int kExitRefused = 3;

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(kest::platform::kProductName);
    QApplication::setApplicationVersion(kest::platform::ProgramVersion());
    QApplication::setOrganizationName(kest::platform::kCompanyName);
    // The logon dialog is the only window until the logon is through;
    // hiding it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    kest::frmAdmin window;
    switch (window.Form_Load()) {
        case kest::MyGlobal::StartOutcome::Cancelled:
            kest::MyGlobal::Reset();
            return 0;
        case kest::MyGlobal::StartOutcome::Refused:
            kest::MyGlobal::Reset();
            return kExitRefused;
        case kest::MyGlobal::StartOutcome::Continue:
            break;
    }
    QApplication::setQuitOnLastWindowClosed(true);
    window.show();
    int status = QApplication::exec();
    kest::MyGlobal::Reset();
    return status;
}
