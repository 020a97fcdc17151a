/*
 * Paints a rotating arc and supplies the timer that rotates it. Each tick moves the angle and runs
 * a callback; the widget's callback asks for a repaint, which reads the angle back. Showing and
 * hiding the widget start and stop the timer.
 */
#include "widgets/qel_spinner.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QtMath>

namespace qel {

void paintSpinnerArc(QPainter& p, const QRectF& box, int angle, qreal penWidth, const QColor& colour, int sweep)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour, penWidth, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock; the minus
    // turns clockwise, so an angle of 90 starts at six o'clock.
    p.drawArc(box, -angle * 16, sweep * 16);
    p.restore();
}

SpinnerTurn::SpinnerTurn(int step, std::function<void()> onTurn) : _step(step), _onTurn(std::move(onTurn))
{
    _timer.setInterval(16);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
        // A step of 8 makes a full turn in 45 ticks, about 0.72 s at 16 ms each.
        _angle = (_angle + _step) % 360;
        _onTurn();
    });
}

QelSpinner::QelSpinner(qreal diameter, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _colour(color(palette::violet)), _track(withAlpha(palette::violet, 40)),
      _turn(8, [this] { update(); })
{
    // Leaves at least 4 pixels around the circle for the pen, half of which lies outside it.
    setMinimumSize(qCeil(diameter) + 8, qCeil(diameter) + 8);
}

void QelSpinner::setArc(int sweep, qreal penWidth, const QColor& colour, std::optional<QColor> track)
{
    _sweep = sweep;
    _penWidth = penWidth;
    _colour = colour;
    _track = track;
    update();
}

void QelSpinner::showEvent(QShowEvent*)
{
    _turn.start();
}

void QelSpinner::hideEvent(QHideEvent*)
{
    _turn.stop();
}

void QelSpinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(QPointF(width() / 2.0 - _diameter / 2, height() / 2.0 - _diameter / 2), QSizeF(_diameter, _diameter));
    if (_track) {
        p.setPen(QPen(*_track, _penWidth));
        p.drawEllipse(r);
    }
    paintSpinnerArc(p, r, _turn.angle(), _penWidth, _colour, _sweep);
}

}  // namespace qel
