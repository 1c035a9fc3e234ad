#pragma once

namespace kest::platform {

// The system beep.
void Beep();
int BeepCount();  // beeps so far in this process, for tests

// The hourglass over every window of the program. Shown or not: calling
// SetBusyPointer(true) twice needs one SetBusyPointer(false).
void SetBusyPointer(bool busy);
bool BusyPointerShown();

// Restores the pointer on every way out of a scope, so an early return or a
// failed call cannot leave the hourglass behind.
class BusyPointer {
public:
    BusyPointer() { SetBusyPointer(true); }
    ~BusyPointer() { SetBusyPointer(false); }
    BusyPointer(const BusyPointer&) = delete;
    BusyPointer& operator=(const BusyPointer&) = delete;
};

// Lets pending window events run (repaints, the pointer change) before a
// long call.
void DoEvents();

}  // namespace kest::platform
