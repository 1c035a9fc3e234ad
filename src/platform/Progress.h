#pragma once

#include <QElapsedTimer>
#include <QString>
#include <memory>

class QLabel;
class QProgressBar;
class QWidget;

namespace kest::platform {

// A small window with a line of text and a bar, for work on the interface
// thread that has no window of its own to show it yet (the start). It comes
// up only once the work has taken longer than a moment, so a quick start
// never flashes it. It is not modal: nothing waits on it.
class Progress {
public:
    Progress(const QString& caption, int steps);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Counts one step done and names the next, showing the window once the
    // delay has passed, and lets it paint.
    void Step(const QString& next);
    // Out of the way of a message; the next step brings it back.
    void Hide();
    bool Shown() const;
    int StepsDone() const { return done_; }

    // How long the work may take before the window comes up; tests set 0.
    static void SetDelay(int milliseconds);
    static int Delay();

private:
    QString caption_;
    int steps_;
    int done_ = 0;
    QElapsedTimer clock_;
    std::unique_ptr<QWidget> window_;
    QLabel* text_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

}  // namespace kest::platform
