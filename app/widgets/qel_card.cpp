#include "widgets/qel_card.h"

#include <QMouseEvent>
#include <QVBoxLayout>

namespace qel {

QelCard::QelCard(QWidget* child, QWidget* parent)
    : QWidget(parent), _layout(new QVBoxLayout(this)), _raise(this, 160, QEasingCurve::OutCubic)
{
    setPadding(_padding);
    if (child)
        setChild(child);
    updateHoverHandling();
    // The shadows fall outside the card and are painted beneath it, so the card's corners stay
    // clear and its bounds are those of the visible card.
    _shadow = new OutsidePainter(this, QMarginsF(), [this](QPainter& p) { paintShadows(p); });
    updateShadowReach();
}

void QelCard::setChild(QWidget* child)
{
    if (_child)
        _child->deleteLater();
    _child = child;
    if (child)
        _layout->addWidget(child);
}

void QelCard::setPadding(const QMargins& padding)
{
    _padding = padding;
    _layout->setContentsMargins(_padding + _margin);
}

void QelCard::setMargin(const QMargins& margin)
{
    _margin = margin;
    _layout->setContentsMargins(_padding + _margin);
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
    const QMarginsF reach = shadowReach(canRise ? 24 : 14, 6);
    _shadow->setReach(_highlighted ? widest(reach, shadowReach(18, 0, -2)) : reach);
}

void QelCard::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    updateHoverHandling();
}

void QelCard::updateHoverHandling()
{
    // A card that is neither hoverable nor tappable has no hover handling at all.
    if (_onTap)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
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
    _raise.setTarget(false);
}

void QelCard::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && _onTap && rect().contains(e->position().toPoint()))
        _onTap();
}

QMargins QelCard::shadowMargins() const
{
    const QMarginsF reach = _shadow->reach();
    return QMargins(qCeil(reach.left()), qCeil(reach.top()), qCeil(reach.right()), qCeil(reach.bottom()));
}

QRectF QelCard::box() const
{
    return QRectF(rect()).marginsRemoved(_margin.toMarginsF()).adjusted(0.5, 0.5, -0.5, -0.5);
}

void QelCard::paintShadows(QPainter& p) const
{
    const qreal raised = _highlighted ? 1.0 : _raise.value();
    paintSoftShadow(p, box(), _radius, QColor(0, 0, 0, int(65 + 45 * raised)), 14 + 10 * raised, 6);
    if (_highlighted) {
        QColor accent = _accent.value_or(color(palette::violet));
        accent.setAlpha(24);
        paintSoftShadow(p, box(), _radius, accent, 18, 0, -2);
    }
}

void QelCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = this->box();
    const qreal raised = _highlighted ? 1.0 : _raise.value();
    const QColor accent = _accent.value_or(color(palette::violet));
    auto accentAt = [&accent](int a) {
        QColor c = accent;
        c.setAlpha(a);
        return c;
    };
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, mix(color(0xFF131626), color(0xFF1E213B), raised));
    g.setColorAt(1, mix(color(0xFF0D0F19), color(0xFF131526), raised));
    QColor border = _highlighted ? accentAt(140) : mix(color(palette::hairline), accentAt(95), _raise.value());
    p.setPen(QPen(border, 1));
    p.setBrush(g);
    p.drawRoundedRect(box, _radius, _radius);
}

}  // namespace qel
