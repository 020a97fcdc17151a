/*
 * Draws a square icon button and turns a left click, Enter or Space into one callback. Pointer
 * events set the hover target, and its value blends the resting colours into the hovered ones when
 * painting; the active state skips that blend. Whether a callback is set also decides the focus
 * policy and the cursor.
 */
#include "widgets/qel_icon_box.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace qel {

QelIconBox::QelIconBox(QString icon, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon)), _hover(this, 140)
{
    setOnTap(std::move(onTap));
    setFixedSize(sizeHint());
    addFocusRing(this, 10);
}

void QelIconBox::setTooltipText(const QString& tooltip)
{
    setToolTip(tooltip);  // an empty text shows no tooltip
}

void QelIconBox::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    // A box that does something is a stop of the Tab path; a click leaves the focus where it was.
    setFocusPolicy(_onTap ? Qt::TabFocus : Qt::NoFocus);
    if (_onTap)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void QelIconBox::setBoxSize(qreal size)
{
    _size = size;
    // The widget is rounded up to whole pixels: a size of 33.5 fixes it at 34 by 34.
    setFixedSize(sizeHint());
}

QSize QelIconBox::sizeHint() const
{
    return QSize(qCeil(_size), qCeil(_size));
}

void QelIconBox::enterEvent(QEnterEvent*) { _hover.setTarget(true); }
void QelIconBox::leaveEvent(QEvent*) { _hover.setTarget(false); }

void QelIconBox::mouseReleaseEvent(QMouseEvent* e)
{
    // A release outside the box does not fire the callback.
    if (e->button() == Qt::LeftButton && _onTap && rect().contains(e->position().toPoint()))
        _onTap();
}

void QelIconBox::keyPressEvent(QKeyEvent* e)
{
    const int k = e->key();
    // A held key fires once, as its repeats go on to the base class.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && _onTap && !e->isAutoRepeat()) {
        _onTap();
        return;
    }
    QWidget::keyPressEvent(e);
}

QColor QelIconBox::currentIconColor() const
{
    const QColor accent = _color.value_or(color(palette::violet));
    if (_active)
        return accent;
    // A set colour replaces the resting colour here as well as the violet accent.
    return mix(_color.value_or(color(palette::textSecondary)), color(palette::textPrimary), _hover.value());
}

void QelIconBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = _color.value_or(color(palette::violet));
    auto accentAt = [&accent](int a) {
        QColor c = accent;
        c.setAlpha(a);
        return c;
    };
    const qreal h = _hover.value();
    const QColor fill = _active ? accentAt(32) : mix(withAlpha(palette::surface, 220), withAlpha(palette::violet, 24), h);
    const QColor border = _active ? accentAt(140) : mix(color(palette::hairline), color(palette::violetOutline), h);
    // The half-pixel inset keeps the 1-pixel border whole: at size 34 it covers 0 to 1 and 33 to
    // 34.
    const QRectF box = QRectF(0, 0, _size, _size).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 10, 10);
    paintIcon(p, box, _icon, _style, _iconSize, currentIconColor());
}

}  // namespace qel
