#pragma once

#include <QString>

class QWidget;

namespace kest::platform {

// Help files keep the names the windows were written against ("Logon.chm",
// "Kestadmin.chm"; the editors' "User.chm", "Option.chm" and "List.chm" are
// ours); each maps to an HTML page of ours, taken from a "help" folder beside
// the program or from the installed share/kestadminister/help when one is
// there (so pages can be revised without a rebuild), else from the pages
// built into the program.

// F1 pressed anywhere in `window` (and not used by the focused control)
// opens `helpFile` in the help viewer.
void SetHelpFile(QWidget* window, const QString& helpFile);
QString HelpFileOf(const QWidget* window);

// Opens the viewer on the page of `helpFile` over `owner` (the window that
// asked; it stays usable beside a modal dialog). Returns false, with the
// system beep, when there is no page for that name.
bool ShowHelp(const QString& helpFile, QWidget* owner = nullptr);

// The page's address: a file beside the program or a built-in resource; ""
// when there is none.
QString HelpPageFor(const QString& helpFile);

// For tests and the program's own checks.
int HelpShownCount();
QString LastHelpShown();
QWidget* HelpViewer();  // the open viewer, or nullptr

}  // namespace kest::platform
