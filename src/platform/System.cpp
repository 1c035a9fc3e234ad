/*
 * Holds process-wide state for the beep count and the busy pointer. The busy flag keeps repeated
 * calls from stacking override cursors.
 */
#include "platform/System.h"

#include <QApplication>
#include <QCursor>

namespace kest::platform {

namespace {
int beeps = 0;
bool busy = false;
}  // namespace

void Beep() {
    ++beeps;
    QApplication::beep();
}

int BeepCount() {
    return beeps;
}

void SetBusyPointer(bool on) {
    if (on == busy)
        return;
    busy = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
}

bool BusyPointerShown() {
    return busy;
}

void DoEvents() {
    QCoreApplication::processEvents();
}

}  // namespace kest::platform
