/*
 * Shows modal message boxes built from style bits, or, while a ScriptedMessageBoxes object exists,
 * hands each box to that object instead of showing it. MsgBox reads the low three bits as the
 * button set, bits 4 to 6 as the icon and bits 8 and 9 as the default button. It also hides the
 * busy pointer for the length of the call. Scripted objects nest: each constructor makes itself
 * the current one and its destructor brings back the outer one, so they must end in reverse order
 * of creation.
 */
#include "platform/MessageBox.h"

#include "platform/System.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

namespace kest::platform {

namespace {

// The innermost live ScriptedMessageBoxes; null while boxes are shown for real.
ScriptedMessageBoxes* scripted = nullptr;

std::vector<int> buttonsOf(int style) {
    switch (style & 7) {
        case mb::OKCancel:
            return {OK, Cancel};
        case mb::AbortRetryIgnore:
            return {Abort, Retry, Ignore};
        case mb::YesNoCancel:
            return {Yes, No, Cancel};
        case mb::YesNo:
            return {Yes, No};
        case mb::RetryCancel:
            return {Retry, Cancel};
        default:
            return {OK};
    }
}

int defaultAnswer(int style) {
    std::vector<int> buttons = buttonsOf(style);
    // Bits 8 and 9 pick the default button: YesNo|DefaultButton2 (256) gives index 1, so No. An
    // index past the set, such as DefaultButton3 on OKCancel, falls back to the first button.
    std::size_t index = static_cast<std::size_t>((style >> 8) & 3);
    return buttons[index < buttons.size() ? index : 0];
}

QMessageBox::StandardButton standardButton(int answer) {
    switch (answer) {
        case Cancel:
            return QMessageBox::Cancel;
        case Abort:
            return QMessageBox::Abort;
        case Retry:
            return QMessageBox::Retry;
        case Ignore:
            return QMessageBox::Ignore;
        case Yes:
            return QMessageBox::Yes;
        case No:
            return QMessageBox::No;
        default:
            return QMessageBox::Ok;
    }
}

QMessageBox::Icon iconOf(int style) {
    // The mask keeps only the icon bits; Exclamation (48) shows as Qt's Warning icon.
    switch (style & 0x70) {
        case mb::Critical:
            return QMessageBox::Critical;
        case mb::Question:
            return QMessageBox::Question;
        case mb::Exclamation:
            return QMessageBox::Warning;
        case mb::Information:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

QWidget* BoxOwner() {
    // A visible modal dialog wins over the main window, even when another window is active.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        return modal;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QMainWindow*>(w))
            return w;
    return nullptr;
}

int MsgBox(const QString& prompt, int style, const QString& title) {
    // A box waits for the person: the hourglass must not stand over it. It
    // comes back afterwards for the rest of the work.
    const bool wasBusy = BusyPointerShown();
    SetBusyPointer(false);
    struct RestorePointer {
        bool busy;
        ~RestorePointer() { SetBusyPointer(busy); }
    } restore{wasBusy};
    ShownBox box{prompt, style, title.isEmpty() ? QString(kApplicationTitle) : title,
                 BusyPointerShown(), BoxOwner()};
    if (scripted)
        return scripted->take(box);

    QMessageBox dialog(iconOf(style), box.title, QString(prompt).replace("\r\n", "\n"),
                       QMessageBox::NoButton, box.over);
    std::vector<int> answers = buttonsOf(style);
    int chosenDefault = defaultAnswer(style);
    for (int a : answers) {
        QAbstractButton* b = dialog.addButton(standardButton(a));
        if (a == chosenDefault)
            dialog.setDefaultButton(qobject_cast<QPushButton*>(b));
    }
    // The Esc answer is the only button of a one-button box, else Cancel, else No. YesNo gives No,
    // while AbortRetryIgnore gives 0, so Esc is left unbound there.
    int escape = answers.size() == 1 ? answers[0] : 0;
    for (int a : answers)
        if (a == Cancel || (a == No && escape == 0))
            escape = a;
    if (escape)
        dialog.setEscapeButton(dialog.button(standardButton(escape)));
    dialog.exec();
    QAbstractButton* clicked = dialog.clickedButton();
    for (int a : answers)
        if (clicked && clicked == dialog.button(standardButton(a)))
            return a;
    // Reached when the box closed without a button click, for example through the close box.
    return escape ? escape : chosenDefault;
}

ScriptedMessageBoxes::ScriptedMessageBoxes(std::function<void(const QString&)> onUnanswered)
    : onUnanswered_(std::move(onUnanswered)), outer_(scripted) {
    // Stores the previous current object in outer_ first, so the destructor can restore it.
    scripted = this;
}

ScriptedMessageBoxes::~ScriptedMessageBoxes() {
    // Restored before reporting, so a box shown from onUnanswered goes to the outer object.
    scripted = outer_;
    if (next_ < answers_.size() && onUnanswered_)
        onUnanswered_(QString("%1 queued message-box answer(s) left unused; boxes shown: %2")
                          .arg(answers_.size() - next_)
                          .arg(shown_.size()));
}

void ScriptedMessageBoxes::answer(int button, std::function<void()> whileShown) {
    answers_.emplace_back(button, std::move(whileShown));
}

int ScriptedMessageBoxes::take(const ShownBox& box) {
    shown_.push_back(box);
    if (next_ < answers_.size()) {
        // next_ moves on before whileShown runs, so a box that whileShown itself raises takes the
        // following answer.
        auto& [button, whileShown] = answers_[next_++];
        if (whileShown)
            whileShown();
        return button;
    }
    if (onUnanswered_)
        onUnanswered_("unanswered message box \"" + box.title + "\": " + box.prompt);
    // An unanswered box gets the button its style marks as default.
    return defaultAnswer(box.style);
}

}  // namespace kest::platform
