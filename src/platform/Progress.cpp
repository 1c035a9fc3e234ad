/*
 * Shows a caption, a line of text and a bar for work running on the calling thread. The window is
 * built only in the first Step that finds the shared delay passed since construction. Every later
 * Step shows it again, updates it and lets it paint.
 */
#include "platform/Progress.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

namespace kest::platform {

namespace {
// Shared by every Progress. SetDelay turns negative values into 0, so with 0 the window appears at
// the first Step.
int delayMs = 600;
}  // namespace

void Progress::SetDelay(int milliseconds) {
    delayMs = milliseconds < 0 ? 0 : milliseconds;
}

int Progress::Delay() {
    return delayMs;
}

Progress::Progress(const QString& caption, int steps)
    : caption_(caption), steps_(steps < 1 ? 1 : steps) {
    clock_.start();
}

Progress::~Progress() = default;

void Progress::Hide() {
    if (window_)
        window_->hide();
}

bool Progress::Shown() const {
    return window_ && window_->isVisible();
}

void Progress::Step(const QString& next) {
    // Counting stops at steps_, so extra calls leave the bar full instead of past its range. For
    // example, with 3 steps a fourth Step keeps done_ at 3.
    if (done_ < steps_)
        ++done_;
    if (!window_) {
        // Steps taken before the delay still count, so a late window opens with the bar at the
        // work already done.
        if (clock_.elapsed() < delayMs)
            return;
        window_ = std::make_unique<QWidget>(
            nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        window_->setObjectName("Progress");
        window_->setWindowTitle(caption_);
        window_->setWindowModality(Qt::NonModal);
        auto* layout = new QVBoxLayout(window_.get());
        text_ = new QLabel;
        text_->setMinimumWidth(320);
        bar_ = new QProgressBar;
        bar_->setRange(0, steps_);
        layout->addWidget(text_);
        layout->addWidget(bar_);
    }
    window_->show();
    text_->setText(next);
    bar_->setValue(done_);
    // The work runs on this thread: paint now, or the window stays blank.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace kest::platform
