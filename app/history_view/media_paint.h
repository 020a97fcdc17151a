#pragma once

#include <QColor>
#include <QList>
#include <QRectF>
#include <QString>

#include <vector>

class QPainter;

namespace qel {

// One bar of a voice note's waveform: a 3-pixel round-capped stroke along x = `centreX`.
struct WaveformBar {
    qreal centreX = 0;
    qreal top = 0;
    qreal bottom = 0;
    bool played = false;
};

// The levels a voice note without its own waveform is drawn with.
const QList<qint64>& defaultWaveform();

// Bars spread over `size`: the first starts at the left edge and, from two bars on, the last ends
// at the right edge; a level is a percentage drawn between 15 % and the full height. A bar is
// played when its left edge lies at or before `progress` of the width (a NaN progress plays none).
std::vector<WaveformBar> waveformBars(const QList<qint64>& levels, const QSizeF& size, qreal progress);
void paintWaveform(QPainter& p, const QRectF& rect, const QList<qint64>& levels, qreal progress,
                   const QColor& playedColor, const QColor& restColor);

// A faint full circle and, over it, `progress` of it clockwise from twelve o'clock; the radius
// is half the width less 2.
void paintProgressRing(QPainter& p, const QRectF& rect, qreal progress, const QColor& colour, qreal stroke = 3.5);
// A three-quarter arc turning with `clockMs`.
void paintSpinner(QPainter& p, const QPointF& centre, qreal diameter, const QColor& colour, qint64 clockMs);

// "1023 Б", "1,5 КБ", "1,0 МБ".
QString formatSize(qint64 bytes);

}  // namespace qel
