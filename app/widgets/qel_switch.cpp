/*
 * Shows a two-state value as a sliding knob and turns clicks and the space bar into requests for
 * the opposite value. A request changes nothing here: the owner answers it with setChecked(),
 * which moves the knob.
 */
#include "widgets/qel_switch.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace qel {

QelSwitch::QelSwitch(bool checked, QWidget* parent) : QWidget(parent), _checked(checked), _position(this, 140, QEasingCurve::OutCubic)
{
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    _position.setTarget(checked);
}

void QelSwitch::setChecked(bool checked)
{
    // The same value again starts no animation. No signal is sent from here, so an owner may call
    // this from its toggled() handler without a loop.
    if (checked == _checked)
        return;
    _checked = checked;
    _position.setTarget(checked);
    update();
}

void QelSwitch::mouseReleaseEvent(QMouseEvent* e)
{
    // A press that is dragged off the switch before the release asks for nothing.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        Q_EMIT toggled(!_checked);
}

void QelSwitch::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Space) {
        Q_EMIT toggled(!_checked);
        return;
    }
    QWidget::keyPressEvent(e);
}

void QelSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = _position.value();
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    p.setPen(QPen(mix(color(palette::violetOutline), withAlpha(palette::violet, 200), t), 1));
    p.setBrush(mix(withAlpha(palette::raisedSurface, 255), color(palette::violetDeep), t));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    // The knob keeps 2 pixels from the track's ends: at 44 by 26 it is 16 wide and its left edge
    // runs from 3 to 25.
    const qreal x = track.left() + 2 + t * (track.width() - 4 - d);
    p.setPen(Qt::NoPen);
    p.setBrush(mix(color(palette::textMuted), Qt::white, t));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    if (hasFocus()) {
        p.setPen(QPen(withAlpha(palette::lilac, 140), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), track.height() / 2 + 1, track.height() / 2 + 1);
    }
}

}  // namespace qel
