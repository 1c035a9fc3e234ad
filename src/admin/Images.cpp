/*
 * Paints the small icons of the admin window and files them in an image list under names that
 * other code looks up, such as the "EventNormal" the Events view gives each row. `draw` hands each
 * painting function to `platform::DrawIcon16`. The helpers `user`, `option`, `arrow` and `event`
 * paint a family of icons that differ in one or two arguments, and `DrawImageList16` adds every
 * icon under its name. Renaming an entry breaks each lookup by the old name.
 */
#include "admin/Images.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <functional>
#include <numbers>

#include "platform/Icons.h"
#include "platform/ListView.h"

namespace kest {

namespace {

QIcon draw(const std::function<void(QPainter&)>& paint) {
    return platform::DrawIcon16(paint);
}

// A head and shoulders; inactive accounts are grey and crossed out, super
// users wear a gold star.
QIcon user(bool super, bool active) {
    // Drawn with `[=]`, so the painting keeps its own copies of `super` and `active`.
    return draw([=](QPainter& p) {
        QColor body = active ? QColor(40, 120, 200) : QColor(150, 150, 150);
        p.setPen(QPen(body.darker(140), 1));
        p.setBrush(body);
        p.drawEllipse(QRectF(5, 1.5, 6, 6));
        QPainterPath shoulders;
        shoulders.moveTo(2, 15);
        // Both control points sit at y 8.5, which rounds the top of the shoulders between x 2 and
        // x 14 on the bottom edge.
        shoulders.cubicTo(2, 8.5, 14, 8.5, 14, 15);
        shoulders.closeSubpath();
        p.drawPath(shoulders);
        if (super) {
            QPolygonF star;
            // Ten points alternate between radius 5 and radius 2.2 around (11.5, 4.5), starting
            // straight up and stepping 36 degrees; for i = 1 the inner radius at minus 54 degrees
            // gives about (12.8, 2.7).
            for (int i = 0; i < 10; ++i) {
                double r = i % 2 ? 2.2 : 5.0;
                double a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
                star << QPointF(11.5 + r * std::cos(a), 4.5 + r * std::sin(a));
            }
            p.setPen(QPen(QColor(150, 100, 0), 0.8));
            p.setBrush(active ? QColor(255, 200, 0) : QColor(210, 200, 160));
            p.drawPolygon(star);
        }
        if (!active) {
            p.setPen(QPen(QColor(200, 30, 30), 2));
            // The red stroke is drawn last, so it lies over the head, the shoulders and any star.
            p.drawLine(QPointF(2, 14), QPointF(14, 2));
        }
    });
}

// A slider: options with a value have a filled knob, blank ones a hollow one.
QIcon option(bool withValue) {
    return draw([=](QPainter& p) {
        p.setPen(QPen(QColor(90, 90, 90), 1.5));
        p.drawLine(QPointF(2, 5), QPointF(14, 5));
        p.drawLine(QPointF(2, 11), QPointF(14, 11));
        p.setPen(QPen(QColor(60, 110, 40), 1.2));
        // The one brush fills both knobs below, one on each track.
        p.setBrush(withValue ? QColor(110, 190, 70) : QColor(Qt::white));
        p.drawEllipse(QRectF(8, 2, 6, 6));
        p.drawEllipse(QRectF(3, 8, 6, 6));
    });
}

QIcon arrow(bool up) {
    return draw([=](QPainter& p) {
        QPolygonF t;
        // The up arrow has its point at the top (8, 4); the down arrow has its point at the bottom
        // (8, 12).
        if (up)
            t << QPointF(8, 4) << QPointF(13, 11) << QPointF(3, 11);
        else
            t << QPointF(3, 5) << QPointF(13, 5) << QPointF(8, 12);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(70, 70, 70));
        p.drawPolygon(t);
    });
}

// A disc with a sign: information, a normal event, an urgent one.
QIcon event(QColor colour, const QString& sign) {
    return draw([=](QPainter& p) {
        p.setPen(QPen(colour.darker(150), 1));
        p.setBrush(colour);
        p.drawEllipse(QRectF(1, 1, 14, 14));
        QFont f = p.font();
        f.setPixelSize(11);
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        // The sign is centred in the same 14 by 14 square as the disc.
        p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, sign);
    });
}

}  // namespace

void DrawImageList16(platform::ImageList& images) {
    images.add("Export", draw([](QPainter& p) {
                   p.setPen(QPen(QColor(110, 110, 110), 1));
                   p.setBrush(Qt::white);
                   p.drawRect(QRectF(1.5, 1.5, 9, 13));
                   p.setPen(QPen(QColor(30, 100, 190), 2, Qt::SolidLine, Qt::RoundCap));
                   p.drawLine(QPointF(6, 8), QPointF(14.5, 8));
                   p.drawLine(QPointF(11.5, 5), QPointF(14.5, 8));
                   p.drawLine(QPointF(11.5, 11), QPointF(14.5, 8));
               }));
    images.add("Refresh", draw([](QPainter& p) {
                   p.setPen(QPen(QColor(30, 140, 60), 2, Qt::SolidLine, Qt::RoundCap));
                   p.setBrush(Qt::NoBrush);
                   // Qt counts arc angles in sixteenths of a degree: the arc starts at 40 degrees
                   // and runs 280, leaving the 80-degree gap on the right where the arrowhead
                   // below is drawn.
                   p.drawArc(QRectF(2.5, 2.5, 11, 11), 40 * 16, 280 * 16);
                   p.setBrush(QColor(30, 140, 60));
                   p.setPen(Qt::NoPen);
                   QPolygonF head;
                   head << QPointF(10, 1) << QPointF(15, 3.5) << QPointF(10.5, 7);
                   p.drawPolygon(head);
               }));
    images.add("Delete", platform::DeleteIcon16());
    images.add("Open", draw([](QPainter& p) {
                   p.setPen(QPen(QColor(150, 110, 20), 1));
                   p.setBrush(QColor(240, 200, 90));
                   p.drawRect(QRectF(1.5, 4.5, 12, 9));
                   p.setBrush(QColor(255, 225, 130));
                   QPolygonF flap;
                   flap << QPointF(3.5, 7.5) << QPointF(15, 7.5) << QPointF(13, 13.5)
                        << QPointF(1.5, 13.5);
                   p.drawPolygon(flap);
                   // A thin strip above the folder's top edge forms its tab.
                   p.drawRect(QRectF(1.5, 3, 5, 1.5));
               }));
    images.add("New", draw([](QPainter& p) {
                   p.setPen(QPen(QColor(110, 110, 110), 1));
                   p.setBrush(Qt::white);
                   p.drawRect(QRectF(2.5, 1.5, 9, 13));
                   p.setPen(QPen(QColor(30, 150, 40), 2.2));
                   p.drawLine(QPointF(12, 8), QPointF(12, 15));
                   p.drawLine(QPointF(8.5, 11.5), QPointF(15.5, 11.5));
               }));
    images.add("UserActive", user(false, true));
    images.add("UserInactive", user(false, false));
    images.add("SuperUserActive", user(true, true));
    images.add("SuperUserInactive", user(true, false));
    images.add("Option", option(true));
    images.add("OptionBlank", option(false));
    images.add("SortUp", arrow(true));
    images.add("SortDown", arrow(false));
    images.add("EventInform", event(QColor(40, 110, 210), "i"));
    images.add("EventNormal", event(QColor(40, 160, 60), QString(QChar(0x2713))));
    images.add("EventUrgent", event(QColor(210, 40, 30), "!"));
    images.add("List", draw([](QPainter& p) {
                   for (int i = 0; i < 3; ++i) {
                       p.setPen(Qt::NoPen);
                       p.setBrush(QColor(40, 110, 210));
                       p.drawRect(QRectF(1.5, 2.5 + i * 4.5, 2.5, 2.5));
                       p.setBrush(QColor(90, 90, 90));
                       p.drawRect(QRectF(6, 3 + i * 4.5, 8.5, 1.5));
                   }
               }));
    // Help reuses the information disc's colour with a question mark as its sign.
    images.add("Help", event(QColor(40, 110, 210), "?"));
}

}  // namespace kest
