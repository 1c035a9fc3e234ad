#include "platform/Windows.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QProxyStyle>
#include <QScreen>
#include <QWindow>
#include <algorithm>

namespace kest::platform {

namespace {

class StarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

std::function<QString()> scriptedSaveFileName;

QWidget* shownMainWindow(const QWidget* besides) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != besides && w->isVisible() && qobject_cast<QMainWindow*>(w))
            return w;
    return nullptr;
}

}  // namespace

int ExecOverMainWindow(QDialog& dialog) {
    QWidget* owner = shownMainWindow(&dialog);
    // The editors are kept for the whole run outside Qt's ownership, so the
    // main window becomes their owner for the desktop only, not as a parent
    // that would delete them.
    if (owner) {
        dialog.winId();
        if (QWindow* handle = dialog.windowHandle())
            handle->setTransientParent(owner->windowHandle());
        if (!dialog.testAttribute(Qt::WA_Resized))
            dialog.adjustSize();
        // Centred on the owner, but never off the screen: a dialog larger than
        // a small main window would otherwise lose its title bar.
        QPoint at =
            owner->frameGeometry().center() - QPoint(dialog.width() / 2, dialog.height() / 2);
        if (const QScreen* screen = owner->screen()) {
            const QRect room = screen->availableGeometry();
            at.setX(std::clamp(at.x(), room.left(),
                               std::max(room.left(), room.right() - dialog.width())));
            at.setY(std::clamp(at.y(), room.top(),
                               std::max(room.top(), room.bottom() - dialog.height())));
        }
        dialog.move(at);
    }
    const int result = dialog.exec();
    // Not every desktop gives the owner back the keyboard when a dialog
    // closes; without it the window's own keys (F5, Ctrl+F) would do nothing
    // until the administrator clicked into it.
    if (owner && owner->isVisible() && !QApplication::activeModalWidget())
        owner->activateWindow();
    return result;
}

void MakePasswordBox(QLineEdit* box) {
    auto* style = new StarPasswordStyle;
    style->setParent(box);
    box->setEchoMode(QLineEdit::Password);
    box->setStyle(style);
}

QString GetSaveFileName(QWidget* parent, const QString& caption, const QString& suggested,
                        const QString& filter) {
    if (scriptedSaveFileName)
        return scriptedSaveFileName();
    return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

void SetSaveFileNameForTesting(std::function<QString()> answer) {
    scriptedSaveFileName = std::move(answer);
}

}  // namespace kest::platform
