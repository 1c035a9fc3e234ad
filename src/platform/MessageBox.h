#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "platform/Application.h"

namespace kest::platform {

// Style bits of a message box, combined with |: one button set, one icon,
// one default button.
namespace mb {
enum Style : int {
    OKOnly = 0,
    OKCancel = 1,
    AbortRetryIgnore = 2,
    YesNoCancel = 3,
    YesNo = 4,
    RetryCancel = 5,
    Critical = 16,
    Question = 32,
    Exclamation = 48,
    Information = 64,
    DefaultButton1 = 0,
    DefaultButton2 = 256,
    DefaultButton3 = 512,
};
}  // namespace mb

// The button a message box was closed with.
enum Answer : int { OK = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

// The caption of a box that has none of its own.
inline constexpr const char* kApplicationTitle = kProductName;

// Shows a modal message box over the window whose action it answers (see
// BoxOwner) and returns the button
// chosen; closing it with Esc or the close box gives Cancel or No where the
// box has them, else its only button. Lines may be broken with "\r\n".
int MsgBox(const QString& prompt, int style = mb::OKOnly, const QString& title = QString());

// The window a box opens over: the modal dialog that is up, whose action
// it must answer, else the program's main window once shown; null (the
// middle of the screen) before either. Never simply the active window: just
// after an editor closes there is none, or it is another program's.
QWidget* BoxOwner();

// A box as it was asked for, with the caption it showed.
struct ShownBox {
    QString prompt;
    int style = 0;
    QString title;
    bool busyPointer = false;  // the hourglass was up while the box was shown
    QWidget* over = nullptr;   // the window it opened over
};

// While one exists, message boxes are not shown: each takes the next queued
// answer and is recorded. A box with no answer queued is reported through
// `onUnanswered` at once (a test failure, not a hang) and gets its default
// button; answers still queued when the object goes are reported too.
class ScriptedMessageBoxes {
public:
    explicit ScriptedMessageBoxes(std::function<void(const QString&)> onUnanswered);
    ~ScriptedMessageBoxes();
    ScriptedMessageBoxes(const ScriptedMessageBoxes&) = delete;
    ScriptedMessageBoxes& operator=(const ScriptedMessageBoxes&) = delete;

    // `whileShown` runs as the box takes the answer: what a person sees
    // around the box before answering it.
    void answer(int button, std::function<void()> whileShown = {});
    const std::vector<ShownBox>& shown() const { return shown_; }
    // The prompt of the last box, or "" when none came.
    QString lastPrompt() const { return shown_.empty() ? QString() : shown_.back().prompt; }

private:
    friend int MsgBox(const QString&, int, const QString&);
    int take(const ShownBox& box);

    std::function<void(const QString&)> onUnanswered_;
    std::vector<std::pair<int, std::function<void()>>> answers_;
    std::size_t next_ = 0;
    std::vector<ShownBox> shown_;
    ScriptedMessageBoxes* outer_ = nullptr;
};

}  // namespace kest::platform
