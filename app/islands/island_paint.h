#pragma once

#include "tags/audio_track.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>

#include <chrono>

namespace qel::island {

// Colours of the islands that carry meaning.
inline const QColor kAccent{133, 130, 252};
inline const QColor kGreen{78, 216, 151};
inline const QColor kIdleGrey{70, 69, 83};
inline const QColor kWarning{255, 180, 171};
inline const QColor kTextPrimary{245, 246, 251};
inline const QColor kTextSecondary{199, 196, 213};
inline const QColor kTextTertiary{145, 143, 159};

inline QColor accent(int alpha)
{
    QColor c = kAccent;
    c.setAlpha(alpha);
    return c;
}

// Whether the track's cover file is there to be shown.
bool coverExists(const AudioTrack& t);
// A cover picture cut to a square of `size` pixels, remembered per path and size.
QPixmap squareCover(const QString& path, int size);
// The cover in `r`, its corners rounded by `radius`; nothing when the file cannot be read.
void paintCover(QPainter& p, const QRectF& r, const QString& path, qreal radius);

// Minutes within the hour and seconds, two digits each ("mm:ss"): 1:02:03 reads 02:03.
QString clockText(std::chrono::milliseconds d);

// One bar of the mini waveform: its height from the wave phase (0..1).
struct WaveBar {
    qreal offset;
    qreal amplitude;
    qreal maximum;
};
// The four bars of the dynamic island: heights 4 + amplitude × (0.5 sin(p + offset) + 0.5).
inline constexpr WaveBar kIslandBars[] = {{0, 5, 9}, {1.2, 8, 12}, {2.4, 6, 10}, {3.6, 7, 11}};
// The floating window's bars, clamped to at least 3.
inline constexpr WaveBar kFloatingBars[] = {{0, 6, 12}, {1.2, 8, 14}, {2.4, 7, 13}, {3.6, 5, 11}};
qreal waveBarHeight(const WaveBar& bar, qreal phase);
// Draws the bars left to right from `origin` (their common bottom left), `width` wide, `gap` apart.
// Returns the width drawn.
qreal paintWave(QPainter& p, QPointF bottomLeft, qreal phase, const WaveBar (&bars)[4], qreal width, qreal gap,
                qreal minimum);

// A repeating 0 → 1 animation (or 0 → 1 → 0 with `pingPong`) that runs only while asked to.
class Loop : public QVariantAnimation {
public:
    Loop(QObject* parent, int periodMs, bool pingPong);
    qreal value() const { return currentValue().toReal(); }
    void run(bool on);
    bool running() const { return state() == QAbstractAnimation::Running; }
};

// A 0..1 value that moves to its target over `ms` (the full way) with one curve forward and
// another back, and reverses from where it is when the target flips mid-way.
class Tween : public QObject {
    Q_OBJECT
public:
    Tween(QObject* parent, int ms, QEasingCurve forward, QEasingCurve reverse);
    // The curved value.
    qreal value() const;
    qreal linear() const { return _progress; }
    bool forward() const { return _forward; }
    void runTo(bool one);
    void jumpTo(bool one);

Q_SIGNALS:
    void ticked();

private:
    QVariantAnimation _anim;
    QEasingCurve _forwardCurve;
    QEasingCurve _reverseCurve;
    int _ms;
    qreal _progress = 0;
    bool _forward = true;
};

}  // namespace qel::island
