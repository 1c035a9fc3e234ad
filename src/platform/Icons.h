#pragma once

#include <QIcon>
#include <functional>

class QPainter;

namespace kest::platform {

// A 16 x 16 image of our own, painted with antialiasing on a transparent
// ground.
QIcon DrawIcon16(const std::function<void(QPainter&)>& paint);

// The red cross of "Delete", the same in every tool bar.
QIcon DeleteIcon16();

}  // namespace kest::platform
