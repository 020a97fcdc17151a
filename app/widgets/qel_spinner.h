#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;

namespace qel {

// The arc of a busy spinner inside `box`: `sweep` degrees long with round caps, its start turned
// `angle` degrees clockwise.
void paintSpinnerArc(QPainter& p, const QRectF& box, int angle, qreal penWidth, const QColor& colour, int sweep = 270);

// What turns a spinner: `step` degrees a frame while it runs, and `onTurn` after each step (a
// repaint, or a new icon).
class SpinnerTurn {
public:
    SpinnerTurn(int step, std::function<void()> onTurn);
    SpinnerTurn(const SpinnerTurn&) = delete;
    SpinnerTurn& operator=(const SpinnerTurn&) = delete;
    void start() { _timer.start(); }
    void stop() { _timer.stop(); }
    bool isRunning() const { return _timer.isActive(); }
    int angle() const { return _angle; }

private:
    QTimer _timer;
    int _step;
    int _angle = 0;
    std::function<void()> _onTurn;
};

// A busy spinner of its own, centred in its area and turning only while it is shown: by
// default a short violet arc over a faint ring.
class QelSpinner : public QWidget {
    Q_OBJECT
public:
    explicit QelSpinner(qreal diameter = 28, QWidget* parent = nullptr);

    // The arc and what lies under it: `track` none for the arc alone.
    void setArc(int sweep, qreal penWidth, const QColor& colour, std::optional<QColor> track);
    bool isTurning() const { return _turn.isRunning(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    qreal _diameter;
    int _sweep = 100;
    qreal _penWidth = 3;
    QColor _colour;
    std::optional<QColor> _track;
    SpinnerTurn _turn;
};

}  // namespace qel
