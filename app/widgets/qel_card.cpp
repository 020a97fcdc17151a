/*
 * Paints a container in two layers that share box(), the radius, the raise value and the accent:
 * shadows beneath the widget through an OutsidePainter, the body in paintEvent. The raise value
 * follows the pointer on hoverable cards, while a highlighted card is painted fully raised
 * whatever that value is. Setters that change how far a shadow can extend call updateShadowReach,
 * so the reserved area keeps up with it. paintCard draws both layers at once for code without a
 * widget.
 */
#include "widgets/qel_card.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace qel {

QelCard::QelCard(QWidget* child, QWidget* parent)
    : QWidget(parent), _layout(new QVBoxLayout(this)), _raise(this, 160, QEasingCurve::OutCubic)
{
    // Hands the default padding to the layout, which would otherwise keep the style's margins.
    setPadding(_padding);
    if (child)
        setChild(child);
    updateHoverHandling();
    // The shadows fall outside the card and are painted beneath it, so the card's corners stay
    // clear and its bounds are those of the visible card.
    _shadow = new OutsidePainter(this, QMarginsF(), [this](QPainter& p) { paintShadows(p); });
    // Has to follow the creation of _shadow, which it uses; it replaces the empty margins given
    // there.
    updateShadowReach();
}

void QelCard::setChild(QWidget* child)
{
    // Deletion waits for the event loop, so a child replaced from within its own handler is not
    // destroyed while that handler runs. A null child just empties the card.
    if (_child)
        _child->deleteLater();
    _child = child;
    if (child)
        _layout->addWidget(child);
}

void QelCard::setPadding(const QMargins& padding)
{
    _padding = padding;
    // The margin is added because box() is inset by it: padding 16 and margin 4 place the child 20
    // from the widget's edge, 16 from the visible card.
    _layout->setContentsMargins(_padding + _margin);
}

void QelCard::setMargin(const QMargins& margin)
{
    _margin = margin;
    _layout->setContentsMargins(_padding + _margin);
    // Unlike the padding, the margin moves the painted box, so the card itself must be redrawn.
    update();
}

void QelCard::setHoverable(bool on)
{
    _hoverable = on;
    updateHoverHandling();
    updateShadowReach();
}

void QelCard::setHighlighted(bool on)
{
    _highlighted = on;
    updateShadowReach();
    update();
}

void QelCard::updateShadowReach()
{
    // A card that can rise needs the room of its raised shadow and of the accent glow.
    const bool canRise = _hoverable || _highlighted;
    // These figures are the largest that paintShadowsOf uses: a blur of 14 + 10 = 24 when raised,
    // 14 at rest, a drop of 6, and 18, 0, -2 for the accent. Change both places together.
    const QMarginsF reach = shadowReach(canRise ? 24 : 14, 6);
    _shadow->setReach(_highlighted ? widest(reach, shadowReach(18, 0, -2)) : reach);
}

void QelCard::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    // Only a card with an action can be reached by Tab.
    setFocusPolicy(_onTap ? Qt::TabFocus : Qt::NoFocus);
    updateHoverHandling();
}

void QelCard::updateHoverHandling()
{
    // A card that is neither hoverable nor tappable has no hover handling at all.
    if (_onTap)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    // Once hovering is switched off, leaveEvent returns early, so a card under the pointer would
    // stay raised if it were not lowered here.
    if (!_hoverable && _isHovered) {
        _isHovered = false;
        _raise.setTarget(_highlighted);
    }
}

void QelCard::enterEvent(QEnterEvent*)
{
    if (!_hoverable)
        return;
    _isHovered = true;
    _raise.setTarget(true);
}

void QelCard::leaveEvent(QEvent*)
{
    if (!_hoverable)
        return;
    _isHovered = false;
    // A highlighted card may get this too, but its painting uses 1.0 in place of the animated
    // value.
    _raise.setTarget(false);
}

void QelCard::keyPressEvent(QKeyEvent* e)
{
    const int k = e->key();
    // Auto-repeat is left out, so holding the key runs the action once.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && _onTap && !e->isAutoRepeat()) {
        _onTap();
        return;
    }
    QWidget::keyPressEvent(e);
}

void QelCard::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && _onTap && rect().contains(e->position().toPoint()))
        _onTap();
}

QMargins QelCard::shadowMargins() const
{
    const QMarginsF reach = _shadow->reach();
    // Rounded up to whole pixels, so that a parent's spacing does not cut the edge of a shadow.
    return QMargins(qCeil(reach.left()), qCeil(reach.top()), qCeil(reach.right()), qCeil(reach.bottom()));
}

QRectF QelCard::box() const
{
    // The half pixel keeps the border inside the bounds: 200 × 100 with a margin of 4 gives 191 ×
    // 91 starting at (4.5, 4.5).
    return QRectF(rect()).marginsRemoved(_margin.toMarginsF()).adjusted(0.5, 0.5, -0.5, -0.5);
}

void QelCard::paintShadows(QPainter& p) const
{
    // The same raise and accent as in paintEvent, so shadow and body show the same state.
    paintShadowsOf(p, box(), _radius, _highlighted ? 1.0 : _raise.value(), _highlighted,
                   _accent.value_or(color(palette::violet)));
}

void QelCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBody(p, box(), _radius, _highlighted ? 1.0 : _raise.value(), _highlighted,
              _accent.value_or(color(palette::violet)));
    if (hasFocus())
        paintInnerFocusRing(p, box(), _radius);
}

void QelCard::paintShadowsOf(QPainter& p, const QRectF& box, qreal radius, qreal raised, bool highlighted,
                             QColor accent)
{
    // Half raised, this gives an alpha of 87 and a blur of 19.
    paintSoftShadow(p, box, radius, QColor(0, 0, 0, int(65 + 45 * raised)), 14 + 10 * raised, 6);
    if (highlighted) {
        // The accent came by value, so changing its alpha does not touch the caller's colour.
        accent.setAlpha(24);
        paintSoftShadow(p, box, radius, accent, 18, 0, -2);
    }
}

void QelCard::paintBody(QPainter& p, const QRectF& box, qreal radius, qreal raised, bool highlighted,
                        const QColor& accent)
{
    auto accentAt = [&accent](int a) {
        QColor c = accent;
        c.setAlpha(a);
        return c;
    };
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, mix(color(0xFF131626), color(0xFF1E213B), raised));
    g.setColorAt(1, mix(color(0xFF0D0F19), color(0xFF131526), raised));
    // A highlighted border is constant; otherwise it goes from the hairline colour at rest to the
    // accent at alpha 95 when raised.
    const QColor border = highlighted ? accentAt(140) : mix(color(palette::hairline), accentAt(95), raised);
    p.setPen(QPen(border, 1));
    p.setBrush(g);
    p.drawRoundedRect(box, radius, radius);
}

void QelCard::paintCard(QPainter& p, const QRectF& rect, qreal radius, qreal raised, bool highlighted,
                        const QColor& accent)
{
    // Rows painted by a list keep their shadow inside the row, so it is drawn here with the card.
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    // The body must come second to cover the shadow's inner part. The rectangle passed in is the
    // card's own outline, so the row has to be larger for the shadow to show.
    paintShadowsOf(p, box, radius, raised, highlighted, accent);
    paintBody(p, box, radius, raised, highlighted, accent);
}

}  // namespace qel
