// Pull-to-refresh on the desktop, for a list that scrolls.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QAbstractScrollArea;
class QWheelEvent;
class QWidget;

namespace qel {

// Dragging the list down past its top with the left button held, or a touchpad's scroll past the
// top, pulls the indicator (the accent's arc on 0xFF0E1017, stroke 2.5) down over the list. Let
// go past `kThreshold`, it runs `refresh`, and the indicator stays, turning, until that ends;
// let go sooner, it goes back. A drag that became a pull does not reach the list (no row opens
// on its release). A pull during a refresh starts no second one.
class PullToRefresh : public QObject {
    Q_OBJECT
public:
    static constexpr int kThreshold = 64;
    static constexpr int kIndicator = 36;

    PullToRefresh(QAbstractScrollArea* view, std::function<QCoro::Task<>()> refresh);

    bool isRefreshing() const { return _refreshing; }
    // How far the list is pulled now, in pixels (0 at rest).
    qreal pulled() const { return _pulled; }
    QWidget* indicator() const;

Q_SIGNALS:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Indicator;
    bool atTop() const;
    void pullTo(qreal distance);
    void letGo();
    bool onWheel(QWheelEvent* wheel);
    QCoro::Task<> run();

    QAbstractScrollArea* _view;
    std::function<QCoro::Task<>()> _refresh;
    Indicator* _indicator;
    // The press that may become a pull: where it was, and whether it has become one.
    std::optional<qreal> _pressY;
    bool _dragging = false;
    qreal _pulled = 0;
    bool _refreshing = false;
    // A touchpad's scroll ends without telling on some systems: a pause counts as the end.
    QTimer _wheelPause;
};

}  // namespace qel
