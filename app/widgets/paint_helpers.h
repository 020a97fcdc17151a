#pragma once

#include "theme/app_theme.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace qel {

// A soft shadow under a rounded rectangle: layered translucent outlines that fade over `blur`.
void paintSoftShadow(QPainter& p, const QRectF& rect, qreal radius, const QColor& colour, qreal blur,
                     qreal dy = 0, qreal spread = 0);
// A glow around a circle of `diameter` centred at `centre`.
void paintGlowCircle(QPainter& p, const QPointF& centre, qreal diameter, const QColor& colour, qreal blur,
                     qreal spread = 0);
// One Material icon centred in `rect`.
void paintIcon(QPainter& p, const QRectF& rect, const QString& name, IconStyle style, qreal size, const QColor& colour);

QColor mix(const QColor& a, const QColor& b, qreal t);

// A 0..1 value that follows a boolean over `ms` milliseconds and repaints the widget.
class Animated01 : public QObject {
    Q_OBJECT
public:
    Animated01(QWidget* owner, int ms, QEasingCurve curve = QEasingCurve::Linear);
    void setTarget(bool on);
    qreal value() const { return _value; }
    bool target() const { return _target; }

private:
    QWidget* _owner;
    QVariantAnimation _anim;
    qreal _value = 0;
    bool _target = false;
};

}  // namespace qel
