/*
 * Watches a scroll area's viewport and turns a drag or a touchpad scroll past the top into a pull
 * distance. Both inputs feed pullTo, which places the indicator, and end in letGo, which hides it
 * or starts the run coroutine. `_pulled` holds the distance of either input, and `_refreshing`
 * keeps a second refresh from starting and the indicator from being moved while one runs. The
 * wheel timer stands in for a release when a touchpad reports none.
 */
#include "widgets/pull_to_refresh.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "theme/app_theme.h"
#include "widgets/qel_spinner.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

namespace qel {

namespace {

constexpr QRgb kIndicatorFill = 0xFF0E1017;
constexpr qreal kIndicatorStroke = 2.5;
// The indicator follows the pointer a little slower than it moves, as a pull against a spring.
constexpr qreal kDrag = 0.8;
// A move this far down before the press counts as a pull and no longer as a click.
constexpr qreal kPullStart = 6;
constexpr int kWheelPauseMs = 250;

}  // namespace

// The disc with the arc: the arc grows with the pull and turns during the refresh.
class PullToRefresh::Indicator : public QWidget {
public:
    explicit Indicator(QWidget* parent) : QWidget(parent), _turn(10, [this] { update(); })
    {
        setObjectName(QStringLiteral("PullToRefreshIndicator"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Leaves 4 pixels around the disc, enough for its shadow, which is drawn 1.5 pixels lower.
        setFixedSize(kIndicator + 8, kIndicator + 8);
        hide();
    }
    void setProgress(qreal progress)
    {
        // A pull can go past the threshold; the arc stops growing there.
        _progress = std::clamp(progress, 0.0, 1.0);
        update();
    }
    void setTurning(bool on) { on ? _turn.start() : _turn.stop(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc(4, 4, kIndicator, kIndicator);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 90));
        p.drawEllipse(disc.translated(0, 1.5));
        p.setBrush(color(kIndicatorFill));
        p.drawEllipse(disc);
        const QRectF arc = disc.adjusted(9, 9, -9, -9);
        if (_turn.isRunning())
            paintSpinnerArc(p, arc, _turn.angle(), kIndicatorStroke, color(palette::violet));
        else if (_progress > 0)
            paintSpinnerArc(p, arc, int(_progress * 270), kIndicatorStroke, color(palette::violet), qMax(1, int(_progress * 270)));
    }

private:
    qreal _progress = 0;
    SpinnerTurn _turn;
};

// The filter sits on the viewport, which is where a scroll area gets its mouse and wheel events.
// The indicator is a child of the view instead, so it does not scroll away with the contents.
PullToRefresh::PullToRefresh(QAbstractScrollArea* view, std::function<QCoro::Task<>()> refresh)
    : QObject(view), _view(view), _refresh(std::move(refresh)), _indicator(new Indicator(view))
{
    view->viewport()->installEventFilter(this);
    _wheelPause.setSingleShot(true);
    _wheelPause.setInterval(kWheelPauseMs);
    connect(&_wheelPause, &QTimer::timeout, this, &PullToRefresh::letGo);
}

QWidget* PullToRefresh::indicator() const
{
    return _indicator;
}

bool PullToRefresh::atTop() const
{
    const QScrollBar* bar = _view->verticalScrollBar();
    return !bar || bar->value() <= bar->minimum();
}

void PullToRefresh::pullTo(qreal distance)
{
    // Recorded even during a refresh, when the indicator is left alone, so a pull that outlasts
    // the refresh goes on from its real distance.
    _pulled = std::max<qreal>(0, distance);
    if (_refreshing)
        return;
    _indicator->setProgress(_pulled / kThreshold);
    // From behind the list's top edge down to twice the threshold at most.
    const qreal shown = std::min<qreal>(_pulled, 2 * kThreshold);
    const QPoint topLeft = _view->viewport()->geometry().topLeft();
    // The indicator is 44 high: a pull of 10 puts its top 36 above the viewport's, a pull of 64
    // puts it 7 below, and from 128 on it stays 58 below.
    _indicator->move(topLeft.x() + (_view->viewport()->width() - _indicator->width()) / 2,
                     topLeft.y() + int(shown * kDrag) - _indicator->height());
    _indicator->setVisible(_pulled > 0);
    _indicator->raise();
}

void PullToRefresh::letGo()
{
    // Read before the reset, which has to happen on each path so that the next pull starts from 0.
    // A pull of exactly 64 counts as far enough.
    const bool far = _pulled >= kThreshold;
    _pulled = 0;
    if (_refreshing)
        return;
    if (!far) {
        _indicator->hide();
        return;
    }
    spawn(run(), QStringLiteral("pull to refresh"));
}

QCoro::Task<> PullToRefresh::run()
{
    // Set before the first await, so a letGo that comes while the refresh is pending returns
    // early.
    _refreshing = true;
    const QPoint topLeft = _view->viewport()->geometry().topLeft();
    _indicator->move(topLeft.x() + (_view->viewport()->width() - _indicator->width()) / 2, topLeft.y() + 12);
    _indicator->setTurning(true);
    _indicator->show();
    _indicator->raise();
    Q_EMIT refreshStarted();
    try {
        co_await guarded(this, _refresh());
    } catch (const std::exception&) {
        // The list tells its own failures; the indicator only goes.
    }
    // Reached after success and after a caught failure alike. It is cleared before the signal, so
    // a slot that asks isRefreshing() gets false.
    _refreshing = false;
    _indicator->setTurning(false);
    _indicator->hide();
    Q_EMIT refreshFinished();
}

bool PullToRefresh::onWheel(QWheelEvent* wheel)
{
    // Only a touchpad's scroll (pixel deltas, in phases) pulls; a mouse wheel's steps at the top
    // do nothing, as before.
    if (wheel->phase() == Qt::ScrollEnd) {
        // The end was reported, so it lets go now instead of waiting for the pause; stopping the
        // timer prevents a second letGo.
        if (_wheelPause.isActive()) {
            _wheelPause.stop();
            letGo();
        }
        return false;
    }
    const QPoint delta = wheel->pixelDelta();
    // Momentum goes on after the fingers have left, so it must not pull.
    if (delta.isNull() || wheel->phase() == Qt::ScrollMomentum)
        return false;
    const qreal dy = delta.y();  // above zero: towards the top
    // A pull starts only upwards from the top. Once it has started, scrolling back shortens it
    // instead of moving the list: 40 and then -15 leave 25.
    if ((_pulled == 0 && (dy <= 0 || !atTop())))
        return false;
    pullTo(_pulled + dy);
    _wheelPause.start();
    // Pushed back to nothing, the pull is over and the indicator already hidden, so no end is
    // awaited.
    if (_pulled == 0)
        _wheelPause.stop();
    return true;
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _view->viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        _dragging = false;
        _pressY.reset();
        // The press still goes on to the list, so an ordinary click works. A press made away from
        // the top leaves `_pressY` empty and cannot become a pull later.
        if (mouse->button() == Qt::LeftButton && atTop())
            _pressY = mouse->position().y();
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!_pressY || !(mouse->buttons() & Qt::LeftButton))
            break;
        const qreal down = mouse->position().y() - *_pressY;
        if (!_dragging && down < kPullStart)
            break;
        _dragging = true;
        // Counted from the point where the pull began, so the indicator does not jump. After a
        // press at 100, a move to 105 still belongs to the list, 106 starts at 0 and 170 reaches
        // the threshold of 64.
        pullTo(down - kPullStart);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        const bool wasDragging = _dragging;
        _dragging = false;
        _pressY.reset();
        if (wasDragging) {
            letGo();
            return true;
        }
        break;
    }
    case QEvent::Wheel:
        return onWheel(static_cast<QWheelEvent*>(event));
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace qel
