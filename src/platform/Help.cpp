#include "platform/Help.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>

#include "platform/System.h"

// Resources of a static library must be registered by name, outside any
// namespace, before the first use.
static void registerHelpPages() {
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(help);
        done = true;
    }
}

namespace kest::platform {

namespace {

constexpr const char* kHelpFileProperty = "kestHelpFile";

int shownCount = 0;
QString lastShown;
QPointer<QTextBrowser> viewer;

// Catches F1 that reached the window, i.e. that no control used.
class HelpKeyFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w) {
                ShowHelp(HelpFileOf(w), w);
                return true;
            }
        }
        return false;
    }
};

QString pageName(const QString& helpFile) {
    return QFileInfo(helpFile).completeBaseName();
}

}  // namespace

void SetHelpFile(QWidget* window, const QString& helpFile) {
    if (!window)
        return;
    bool first = !window->property(kHelpFileProperty).isValid();
    window->setProperty(kHelpFileProperty, helpFile);
    if (first)
        window->installEventFilter(new HelpKeyFilter(window));
}

QString HelpFileOf(const QWidget* window) {
    return window ? window->property(kHelpFileProperty).toString() : QString();
}

QString HelpPageFor(const QString& helpFile) {
    registerHelpPages();
    QString name = pageName(helpFile);
    if (name.isEmpty())
        return QString();
    // Beside the program (a build, or a copy of revised pages), then where
    // the package puts them (bin/../share/kestadminister/help).
    const QDir programDir(QCoreApplication::applicationDirPath());
    for (const QString& folder : {QString("help/"), QString("../share/kestadminister/help/")}) {
        QString page = programDir.filePath(folder + name + ".html");
        if (QFileInfo::exists(page))
            return QFileInfo(page).canonicalFilePath();
    }
    QString builtIn = ":/help/" + name + ".html";
    return QFileInfo::exists(builtIn) ? builtIn : QString();
}

bool ShowHelp(const QString& helpFile, QWidget* owner) {
    QString page = HelpPageFor(helpFile);
    if (page.isEmpty()) {
        Beep();
        return false;
    }
    ++shownCount;
    lastShown = helpFile;
    QWidget* parent = owner ? owner->window() : QApplication::activeModalWidget();
    // A viewer owned by the asking window stays usable while that window is
    // modal, and goes with it.
    if (viewer && viewer->parentWidget() != parent)
        delete viewer;
    if (!viewer) {
        viewer = new QTextBrowser(parent);
        viewer->setWindowFlag(Qt::Window);
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        viewer->setOpenExternalLinks(true);
        viewer->resize(560, 480);
    }
    viewer->setSource(page.startsWith(':') ? QUrl("qrc" + page) : QUrl::fromLocalFile(page));
    viewer->setWindowTitle(viewer->documentTitle().isEmpty() ? QString("Help")
                                                             : viewer->documentTitle());
    viewer->show();
    viewer->raise();
    return true;
}

int HelpShownCount() {
    return shownCount;
}
QString LastHelpShown() {
    return lastShown;
}
QWidget* HelpViewer() {
    return viewer;
}

}  // namespace kest::platform
