#include "widgets/paint_helpers.h"

#include <QPainterPath>

#include <cmath>

namespace qel {

void paintSoftShadow(QPainter& p, const QRectF& rect, qreal radius, const QColor& colour, qreal blur, qreal dy,
                     qreal spread)
{
    if (colour.alpha() == 0 || blur <= 0)
        return;
    p.save();
    p.setPen(Qt::NoPen);
    const int steps = qMax(3, int(std::ceil(blur / 2)));
    const QRectF base = rect.translated(0, dy).adjusted(-spread, -spread, spread, spread);
    for (int i = steps; i >= 1; --i) {
        const qreal grow = blur * i / steps * 0.5;
        QColor c = colour;
        // Each layer adds a little; together they approach the colour near the edge.
        c.setAlphaF(colour.alphaF() * 2.0 / (steps + 1));
        p.setBrush(c);
        p.drawRoundedRect(base.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    }
    p.restore();
}

void paintGlowCircle(QPainter& p, const QPointF& centre, qreal diameter, const QColor& colour, qreal blur, qreal spread)
{
    if (colour.alpha() == 0)
        return;
    const qreal r = diameter / 2 + spread;
    const qreal outer = r + blur;
    QRadialGradient g(centre, outer);
    QColor inner = colour;
    QColor edge = colour;
    edge.setAlpha(0);
    g.setColorAt(0, inner);
    g.setColorAt(qBound(0.0, r / outer, 1.0), inner);
    g.setColorAt(1, edge);
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, outer, outer);
    p.restore();
}

void paintIcon(QPainter& p, const QRectF& rect, const QString& name, IconStyle style, qreal size, const QColor& colour)
{
    p.save();
    p.setFont(iconFont(style, size));
    p.setPen(colour);
    p.drawText(rect, Qt::AlignCenter, iconText(name));
    p.restore();
}

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    t = qBound(0.0, t, 1.0);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

Animated01::Animated01(QWidget* owner, int ms, QEasingCurve curve) : QObject(owner), _owner(owner)
{
    _anim.setDuration(ms);
    _anim.setEasingCurve(curve);
    connect(&_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _value = v.toReal();
        _owner->update();
    });
}

void Animated01::setTarget(bool on)
{
    if (on == _target)
        return;
    _target = on;
    _anim.stop();
    _anim.setStartValue(_value);
    _anim.setEndValue(on ? 1.0 : 0.0);
    _anim.start();
}

}  // namespace qel
