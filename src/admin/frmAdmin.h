#pragma once

#include <QMainWindow>

#include "shared/MyGlobal.h"

namespace kest {

// The main window, "Talvane - Administrator". It is the first window
// loaded; its load handler drives the start of the program.
class frmAdmin : public QMainWindow {
    Q_OBJECT

public:
    explicit frmAdmin(QWidget* parent = nullptr);

    // Logs on through start-up, then prepares the window. Anything but
    // Continue means the program ends without showing the window.
    MyGlobal::StartOutcome Form_Load();
};

}  // namespace kest
