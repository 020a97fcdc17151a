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

void QelCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).marginsRemoved(_margin.toMarginsF());
    paintCard(p, box, _radius, _highlighted ? 1.0 : _raise.value(), _highlighted, _accent.value_or(color(palette::violet)));
}

void QelCard::paintCard(QPainter& p, const QRectF& rect, qreal radius, qreal raised, bool highlighted, const QColor& accent)
{
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    auto accentAt = [&accent](int a) {
        QColor c = accent;
        c.setAlpha(a);
        return c;
    };
    paintSoftShadow(p, box, radius, QColor(0, 0, 0, int(65 + 45 * raised)), 14 + 10 * raised, 6);
    if (highlighted)
        paintSoftShadow(p, box, radius, accentAt(24), 18, 0, -2);
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, mix(color(0xFF131626), color(0xFF1E213B), raised));
    g.setColorAt(1, mix(color(0xFF0D0F19), color(0xFF131526), raised));
    QColor border = highlighted ? accentAt(140) : mix(color(palette::hairline), accentAt(95), highlighted ? 1.0 : raised);
    p.setPen(QPen(border, 1));
    p.setBrush(g);
    p.drawRoundedRect(box, radius, radius);
}

}  // namespace qel
