/*
 * Draws shadows, glows, icons and focus rings, and lets a widget paint outside its own rectangle.
 * The paint functions restore the painter's state, and the reach functions tell how much room such
 * drawing needs. OutsidePainter takes a reach and a callback, keeps a layer in an ancestor of its
 * owner, and re-places it when event filters on the owner and the containers between report a
 * change. addFocusRing joins the ring to such a layer; Animated01 turns a boolean into an eased
 * value that drives repaints.
 */
#include "widgets/paint_helpers.h"

#include <QEvent>
#include <QPainterPath>
#include <QStackedWidget>

#include <cmath>

namespace qel {

void paintSoftShadow(QPainter& p, const QRectF& rect, qreal radius, const QColor& colour, qreal blur, qreal dy,
                     qreal spread)
{
    if (colour.alpha() == 0 || blur <= 0)
        return;
    p.save();
    p.setPen(Qt::NoPen);
    // At least 3 layers, so one layer has at most half the colour's alpha. A blur of 24 gives 12
    // layers, grown by 12 down to 1 pixels, each with 2/13 of the alpha; they overlap, so the
    // shadow is densest inside the innermost.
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

// Must match the growth in paintSoftShadow, or a layer sized by it cuts the shadow off. Blur 24,
// dy 8 and spread -4 give a growth of 8: 8 at the left and right, 0 above and 16 below.
QMarginsF shadowReach(qreal blur, qreal dy, qreal spread)
{
    // The widest layer grows by half the blur; a negative spread shrinks the shadow.
    const qreal grow = qMax<qreal>(0, blur / 2 + spread);
    return QMarginsF(grow, qMax<qreal>(0, grow - dy), grow, qMax<qreal>(0, grow + dy));
}

// Takes the maximum and not the sum, because both margins are measured from the same edge.
QMarginsF widest(const QMarginsF& a, const QMarginsF& b)
{
    return QMarginsF(qMax(a.left(), b.left()), qMax(a.top(), b.top()), qMax(a.right(), b.right()), qMax(a.bottom(), b.bottom()));
}

void paintGlowCircle(QPainter& p, const QPointF& centre, qreal diameter, const QColor& colour, qreal blur, qreal spread)
{
    if (colour.alpha() == 0)
        return;
    // The colour is full up to `r` and fades over `blur`. Diameter 40, spread 2 and blur 18 give r
    // = 22 and outer = 40, so the fade begins at stop 0.55.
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
    // The icon is drawn as text, so the pen gives it its colour.
    p.setPen(colour);
    p.drawText(rect, Qt::AlignCenter, iconText(name));
    p.restore();
}

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    // Out of range, `t` gives one of the two colours unchanged. Alpha is mixed like the other
    // channels.
    t = qBound(0.0, t, 1.0);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void paintFocusRing(QPainter& p, const QRectF& outline, qreal radius)
{
    // A stroke lies half on each side of its path, so half the width on top of the gap keeps the
    // ring's inner edge exactly `gap` away from the outline.
    const qreal inset = focusRing::gap + focusRing::width / 2;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(focusRing::colour), focusRing::width));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outline.adjusted(-inset, -inset, inset, inset), radius + inset, radius + inset);
    p.restore();
}

void paintInnerFocusRing(QPainter& p, const QRectF& rect, qreal radius)
{
    // Moved inwards by half the stroke, the ring's outer edge falls on `rect` and nothing is
    // painted beyond it.
    const qreal half = focusRing::width / 2;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(focusRing::colour), focusRing::width));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(half, half, -half, -half), qMax<qreal>(0, radius - half), qMax<qreal>(0, radius - half));
    p.restore();
}

QMarginsF focusRingReach()
{
    // The outer edge of the stroke lies at gap + width; the half pixel is room beyond it.
    const qreal r = focusRing::gap + focusRing::width + 0.5;
    return QMarginsF(r, r, r, r);
}

namespace {

// A container that a layout made and that paints nothing of its own: a bare widget, or a stack
// of pages without a frame.
bool drawsNothing(const QWidget* w)
{
    if (w->autoFillBackground() || !w->styleSheet().isEmpty())
        return false;
    // Compares the exact class: a subclass with its own meta-object may paint something, so it
    // does not count as bare.
    if (w->metaObject() == &QWidget::staticMetaObject)
        return true;
    const auto* stack = qobject_cast<const QStackedWidget*>(w);
    return stack && stack->metaObject() == &QStackedWidget::staticMetaObject && stack->frameShape() == QFrame::NoFrame;
}

// Where the layer lies: the owner's parent, unless that is such a container with no room around
// the owner for a focus ring; then the nearest ancestor through such containers that has it (or
// the last one tried). A ring cut off by a container of a layout is cut off for nothing.
QWidget* layerHost(QWidget* owner)
{
    QWidget* host = owner->parentWidget();
    const QMarginsF ring = focusRingReach();
    // Only the ring's room is tested, on all four sides; a shadow that reaches further does not
    // move the layer up. A parent that paints something of its own ends the search at once, with
    // or without room.
    while (host && drawsNothing(host) && host->parentWidget() && !host->isWindow()) {
        const QRectF around = QRectF(QPointF(owner->mapTo(host, QPoint(0, 0))), QSizeF(owner->size())).marginsAdded(ring);
        if (QRectF(host->rect()).contains(around))
            break;
        host = host->parentWidget();
    }
    return host;
}

}  // namespace

// Lies in the host and not in the owner, so the owner's bounds do not clip it. It can cover
// neighbours, hence it lets the mouse through and fills no background.
class OutsidePainter::Layer : public QWidget {
public:
    Layer(OutsidePainter* painter, QWidget* parent) : QWidget(parent), _painter(painter)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Puts the origin at the owner's top left corner, where the callback expects it. With the
        // owner at (50, 20) and the layer at (42, 20), it moves by (8, 0).
        p.translate(_painter->ownerOffset() - pos());
        _painter->_paint(p);
    }

private:
    OutsidePainter* _painter;
};

OutsidePainter::OutsidePainter(QWidget* owner, QMarginsF reach, Paint paint)
    : QObject(owner), _owner(owner), _reach(reach), _paint(std::move(paint))
{
    owner->installEventFilter(this);
    attach();
}

OutsidePainter::~OutsidePainter()
{
    // The layer is a child of the host, so it would outlive this object and call back into it. If
    // the host has already deleted it, the pointer is null.
    delete _layer.data();
}

void OutsidePainter::setReach(const QMarginsF& reach)
{
    if (reach == _reach)
        return;
    _reach = reach;
    follow();
}

QPoint OutsidePainter::ownerOffset() const
{
    QWidget* host = _layer ? _layer->parentWidget() : nullptr;
    return host ? _owner->mapTo(host, QPoint(0, 0)) : _owner->pos();
}

// Without a parent there is nowhere to lie, so the layer goes. The filter on the owner stays, and
// a later ParentChange comes back here and makes a new one.
void OutsidePainter::attach()
{
    QWidget* parent = _owner->parentWidget();
    if (!parent || _owner->isWindow()) {
        delete _layer.data();
        watchBetween(nullptr);
        return;
    }
    follow();
}

void OutsidePainter::watchBetween(QWidget* host)
{
    // The containers between the owner and the host move and hide it without telling it.
    for (const QPointer<QWidget>& w : std::as_const(_between))
        if (w)
            w->removeEventFilter(this);
    _between.clear();
    if (!host)
        return;
    for (QWidget* w = _owner->parentWidget(); w && w != host; w = w->parentWidget()) {
        w->installEventFilter(this);
        _between.append(w);
    }
}

void OutsidePainter::follow()
{
    QWidget* host = _owner->isWindow() ? nullptr : layerHost(_owner);
    if (!host)
        return;
    if (!_layer) {
        _layer = new Layer(this, host);
        watchBetween(host);
    } else if (_layer->parentWidget() != host) {
        _layer->setParent(host);
        watchBetween(host);
    }
    // stackUnder needs a sibling of the layer, so this climbs from the owner to the ancestor that
    // is a direct child of the host.
    QWidget* top = _owner;
    while (top->parentWidget() != host)
        top = top->parentWidget();
    // Rounds outwards so that a fractional reach is not cut: an owner of 100 by 40 at (50, 20)
    // with a reach of 4.5 gives a layer of 110 by 50 at (45, 15).
    _layer->setGeometry(QRectF(ownerOffset(), QSizeF(_owner->size())).marginsAdded(_reach).toAlignedRect());
    // Asks about visibility up to the host only: a hidden container in between hides the layer,
    // while a host not yet shown does not.
    _layer->setVisible(!_owner->isHidden() && _owner->isVisibleTo(host));
    _layer->stackUnder(top);
    _layer->update();
}

bool OutsidePainter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _owner) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
            follow();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::ParentChange:
        attach();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::ZOrderChange:
        follow();
        break;
    case QEvent::Paint:
        // The widget's look changed: so may what lies around it. Only the part outside the
        // widget is repainted, which does not paint the widget again.
        if (_layer && _layer->isVisible()) {
            // The owner's rectangle in the layer's coordinates. Were it repainted too, the owner
            // above it would paint again and bring the next Paint event here, without end.
            const QRect inner(ownerOffset() - _layer->pos(), _owner->size());
            _layer->update(QRegion(_layer->rect()) - inner);
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void addFocusRing(QWidget* w, qreal radius)
{
    // Nothing here listens for focus changes: the ring comes and goes because QWidget updates
    // itself on them, and that Paint event repaints the layer. A widget that overrides its focus
    // handlers must still call update().
    new OutsidePainter(w, focusRingReach(), [w, radius](QPainter& p) {
        if (w->hasFocus())
            paintFocusRing(p, QRectF(w->rect()), radius);
    });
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
    // Starts from the value reached so far, so turning back midway does not jump: at 0.4 it runs
    // from 0.4 to 0. The run still takes the full duration.
    _anim.setStartValue(_value);
    _anim.setEndValue(on ? 1.0 : 0.0);
    _anim.start();
}

}  // namespace qel
