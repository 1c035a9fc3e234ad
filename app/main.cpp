// Kestadminister: the administration tool of the central database.

#include <QApplication>

#include "admin/frmAdmin.h"
#include "platform/Application.h"

namespace {

// A cancelled logon ends the program with 0; a refused clearance and tables
// that cannot be read end it with these.
constexpr int kExitRefused = 3;
constexpr int kExitNoData = 4;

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
        case kest::frmAdmin::LoadResult::Cancelled:
            kest::MyGlobal::Reset();
            return 0;
        case kest::frmAdmin::LoadResult::Refused:
            kest::MyGlobal::Reset();
            return kExitRefused;
        case kest::frmAdmin::LoadResult::Failed:
            kest::MyGlobal::Reset();
            return kExitNoData;
        case kest::frmAdmin::LoadResult::Loaded:
            break;
    }
    QApplication::setQuitOnLastWindowClosed(true);
    window.show();
    int status = QApplication::exec();
    kest::MyGlobal::Reset();
    return status;
}
