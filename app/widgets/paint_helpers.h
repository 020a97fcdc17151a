#pragma once

#include "theme/app_theme.h"

#include <QColor>
#include <QMarginsF>
#include <QPainter>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace qel {

// A soft shadow under a rounded rectangle: layered translucent outlines that fade over `blur`.
void paintSoftShadow(QPainter& p, const QRectF& rect, qreal radius, const QColor& colour, qreal blur,
                     qreal dy = 0, qreal spread = 0);
// How far paintSoftShadow reaches past the edges of its rectangle.
QMarginsF shadowReach(qreal blur, qreal dy = 0, qreal spread = 0);
// The larger of `a` and `b` on each side.
QMarginsF widest(const QMarginsF& a, const QMarginsF& b);
// A glow around a circle of `diameter` centred at `centre`.
void paintGlowCircle(QPainter& p, const QPointF& centre, qreal diameter, const QColor& colour, qreal blur,
                     qreal spread = 0);
// One Material icon centred in `rect`.
void paintIcon(QPainter& p, const QRectF& rect, const QString& name, IconStyle style, qreal size, const QColor& colour);

QColor mix(const QColor& a, const QColor& b, qreal t);

// The theme's keyboard focus ring around `outline` (a control's edge with corner radius `radius`),
// and how far it reaches past that edge.
void paintFocusRing(QPainter& p, const QRectF& outline, qreal radius);
QMarginsF focusRingReach();
// The same ring just inside `rect`, for controls whose neighbours would cover a ring outside them
// (rows of a list, cards that fill their place).
void paintInnerFocusRing(QPainter& p, const QRectF& rect, qreal radius);

// Lets a widget paint past its own bounds: shadows, glows and the focus ring, at most `reach`
// outside its rectangle, in the widget's coordinates. They are painted by a layer just beneath
// the widget in its parent, so they show where the widget leaves its area clear, and only the
// parent's bounds clip them; a parent that is a bare container of a layout with no room for a
// focus ring around the widget hands the layer on to the nearest ancestor with that room. A
// widget's bounds then stay those of its visible shape, so layouts align it with its neighbours. The layer follows the widget's place, visibility and stacking,
// and repaints whenever the widget does.
class OutsidePainter : public QObject {
    Q_OBJECT
public:
    using Paint = std::function<void(QPainter&)>;
    OutsidePainter(QWidget* owner, QMarginsF reach, Paint paint);
    ~OutsidePainter() override;
    void setReach(const QMarginsF& reach);
    QMarginsF reach() const { return _reach; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Layer;
    void attach();
    void follow();
    void watchBetween(QWidget* host);
    // Where the owner is in the layer's parent.
    QPoint ownerOffset() const;
    QWidget* _owner;
    QMarginsF _reach;
    Paint _paint;
    QPointer<QWidget> _layer;
    QList<QPointer<QWidget>> _between;
};

// The theme's focus ring around `w` (corner radius `radius`) while it has focus. Meant for stock
// controls that take focus from the keyboard only (Qt::TabFocus), such as text buttons and links.
void addFocusRing(QWidget* w, qreal radius);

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
