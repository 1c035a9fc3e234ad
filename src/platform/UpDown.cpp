/*
 * Stacks two auto-repeating arrow buttons with no margins. Their clicks move value_ by one, clamp
 * it into the range and write it to the buddy label. setValue only clamps, and value_ starts at 0
 * unclamped until the first step or setValue.
 */
#include "platform/UpDown.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace kest::platform {

UpDown::UpDown(QLabel* buddy, int minimum, int maximum, QWidget* parent)
    : QWidget(parent), buddy_(buddy), minimum_(minimum), maximum_(maximum) {
    up_ = new QToolButton(this);
    up_->setObjectName("Up");
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setObjectName("Down");
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFixedSize(16, 11);
        // Keeps a click from moving keyboard focus away from whichever widget holds it.
        b->setFocusPolicy(Qt::NoFocus);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(up_);
    layout->addWidget(down_);
    connect(up_, &QToolButton::clicked, this, &UpDown::stepUp);
    connect(down_, &QToolButton::clicked, this, &UpDown::stepDown);
}

void UpDown::setValue(int value) {
    value_ = std::clamp(value, minimum_, maximum_);
}

void UpDown::stepUp() {
    step(1);
}
void UpDown::stepDown() {
    step(-1);
}

void UpDown::step(int by) {
    // A step at a bound stays there. With range 1..5 and value 5, stepUp keeps 5 and writes "5"
    // into the label again.
    value_ = std::clamp(value_ + by, minimum_, maximum_);
    if (buddy_)
        buddy_->setText(QString::number(value_));
}

}  // namespace kest::platform
