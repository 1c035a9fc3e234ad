/*
 * Paints small icons onto a transparent 16 by 16 pixmap through a caller-supplied drawing
 * function.
 */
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

QIcon DeleteIcon16() {
    return DrawIcon16([](QPainter& p) {
        // The round-capped diagonals run from 3.5 to 12.5, keeping the thick cross inside the
        // image.
        p.setPen(QPen(QColor(200, 30, 30), 2.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    });
}

}  // namespace kest::platform
