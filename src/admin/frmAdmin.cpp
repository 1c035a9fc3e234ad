#include "admin/frmAdmin.h"

#include "platform/Help.h"

namespace kest {

frmAdmin::frmAdmin(QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmAdmin");
    setWindowTitle("Talvane - Administrator");
    resize(800, 560);
}

MyGlobal::StartOutcome frmAdmin::Form_Load() {
    MyGlobal::StartOutcome outcome = MyGlobal::LogonAndConnect();
    if (outcome != MyGlobal::StartOutcome::Continue)
        return outcome;
    platform::SetHelpFile(this, "Kestadmin.chm");
    return outcome;
}

}  // namespace kest
