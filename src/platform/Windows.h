#pragma once

#include <QString>
#include <functional>

class QDialog;
class QLineEdit;
class QWidget;

namespace kest::platform {

// Shows `dialog` modally over the program's main window: centred on it and
// tied to it, so that the desktop gives it no task-bar entry of its own and
// keeps it above its owner. With no main window shown (the logon, a test of
// one window) it opens where the dialog itself would.
int ExecOverMainWindow(QDialog& dialog);

// Makes `box` a password box that shows "*" for every character typed,
// whatever the desktop style would draw.
void MakePasswordBox(QLineEdit* box);

// The platform's save dialog: the file chosen, or "" when cancelled.
QString GetSaveFileName(QWidget* parent, const QString& caption, const QString& suggested,
                        const QString& filter);
// Tests answer the save dialog with this instead; an empty function shows
// the real dialog again.
void SetSaveFileNameForTesting(std::function<QString()> answer);

}  // namespace kest::platform
