#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

namespace kest::platform {

// Two small arrows attached to a label that holds a whole number: each click
// moves the number by one within [minimum, maximum] and writes it into the
// label.
class UpDown : public QWidget {
    Q_OBJECT

public:
    UpDown(QLabel* buddy, int minimum, int maximum, QWidget* parent = nullptr);

    int value() const { return value_; }
    // Takes a value without touching the label (clamped to the range).
    void setValue(int value);
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    void stepUp();
    void stepDown();
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

private:
    void step(int by);

    QLabel* buddy_;
    int minimum_;
    int maximum_;
    int value_ = 0;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace kest::platform
