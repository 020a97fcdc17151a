/*
 * Draws a filled rounded rectangle with a thin outline, both on a painter passed in and as a
 * widget's own background.
 */
#include "widgets/qel_panel.h"

#include "theme/app_theme.h"

#include <QPainter>

namespace qel {

void paintPanel(QPainter& p, const QRectF& rect, qreal radius, const QBrush& fill, const QColor& border)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(fill);
    p.setPen(QPen(border, 1));
    // The half-pixel inset makes the one-pixel pen cover whole pixels: a rect from 0 to 100 gets
    // its outline at 0.5 to 99.5.
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.restore();
}

QelPanel::QelPanel(QWidget* parent) : QWidget(parent), _radius(20), _fill(color(palette::surface)), _border(color(0xFF1E232A)) {}

void QelPanel::setLook(qreal radius, const QBrush& fill, const QColor& border)
{
    _radius = radius;
    _fill = fill;
    _border = border;
    update();
}

void QelPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintPanel(p, rect(), _radius, _fill, _border);
}

}  // namespace qel
