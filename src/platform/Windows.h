#pragma once

class QDialog;
class QLineEdit;

namespace kest::platform {

// Shows `dialog` modally over the program's main window: centred on it and
// tied to it, so that the desktop gives it no task-bar entry of its own and
// keeps it above its owner. With no main window shown (the logon, a test of
// one window) it opens where the dialog itself would.
int ExecOverMainWindow(QDialog& dialog);

// Makes `box` a password box that shows "*" for every character typed,
// whatever the desktop style would draw.
void MakePasswordBox(QLineEdit* box);

}  // namespace kest::platform
