#include "platform/Icons.h"

#include <QPainter>
#include <QPixmap>

namespace kest::platform {

QIcon DrawIcon16(const std::function<void(QPainter&)>& paint) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
    p.end();
    return QIcon(pixmap);
}

}  // namespace kest::platform
