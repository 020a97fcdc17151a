/*
 * Draws the small shared pieces of media bubbles: waveforms, progress rings and spinners, and
 * formats byte sizes. The waveform's geometry is computed apart from its painting, in coordinates
 * relative to its box, which paintWaveform then shifts into place. Painters that change render
 * hints restore the painter themselves.
 */
#include "history_view/media_paint.h"
#include "base/words.h"
#include "widgets/qel_spinner.h"

#include <QPainter>

#include <cmath>

namespace qel {

const QList<qint64>& defaultWaveform()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const QList<qint64> levels{12, 28, 45, 18, 35, 60, 40, 25, 50, 70, 30, 15, 42, 65, 38, 20};
    return levels;
}

std::vector<WaveformBar> waveformBars(const QList<qint64>& levels, const QSizeF& size, qreal progress)
{
    std::vector<WaveformBar> bars;
    const qsizetype n = levels.size();
    const qreal w = size.width();
    const qreal h = size.height();
    // Written as a negated test so that a NaN width is refused too, along with zero and negative
    // ones.
    if (n == 0 || !(w > 0))
        return bars;
    // The room left by the 3 wide bars is shared among the n - 1 gaps; qMax avoids a zero divisor
    // for a single bar. With 16 bars in 184 the step is 136 / 15 + 3, about 12.07, so the last bar
    // starts at 181 and ends at 184.
    const qreal step = (w - 3.0 * n) / qreal(qMax<qsizetype>(n - 1, 1)) + 3.0;
    bars.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i) {
        // In a height of 24, level 70 gives a bar 16.8 tall from 3.6 down, while level 12 is
        // raised to 15 % and gets 3.6.
        const qreal v = qBound(0.15, qreal(levels[i]) / 100.0, 1.0);
        const qreal x = qreal(i) * step;
        const qreal top = (h - v * h) / 2;
        // A NaN progress fails the comparison, so every bar stays unplayed.
        bars.push_back(WaveformBar{x + 1.5, top, top + v * h, x / w <= progress});
    }
    return bars;
}

void paintWaveform(QPainter& p, const QRectF& rect, const QList<qint64>& levels, qreal progress,
                   const QColor& playedColor, const QColor& restColor)
{
    const std::vector<WaveformBar> bars = waveformBars(levels, rect.size(), progress);
    if (bars.empty())
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen played(playedColor, 3, Qt::SolidLine, Qt::RoundCap);
    QPen rest(restColor, 3, Qt::SolidLine, Qt::RoundCap);
    for (const WaveformBar& bar : bars) {
        p.setPen(bar.played ? played : rest);
        const qreal x = rect.left() + bar.centreX;
        p.drawLine(QPointF(x, rect.top() + bar.top), QPointF(x, rect.top() + bar.bottom));
    }
    p.restore();
}

void paintProgressRing(QPainter& p, const QRectF& rect, qreal progress, const QColor& colour, qreal stroke)
{
    const QPointF c = rect.center();
    const qreal r = rect.width() / 2 - 2;
    // A box 4 wide or narrower leaves no radius, so nothing is drawn.
    if (r <= 0)
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 30), stroke));
    p.drawEllipse(c, r, r);
    // NaN is caught first because clamping is not meant for it. Progress 0.25 then sweeps 90
    // degrees, or -1440 in Qt's units, the minus sign making it clockwise.
    const qreal sweep = std::isnan(progress) ? 0 : qBound(0.0, progress, 1.0);
    if (sweep > 0) {
        p.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap));
        // Qt counts sixteenths of a degree, counter-clockwise from three o'clock.
        p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 90 * 16, -int(std::lround(sweep * 360 * 16)));
    }
    p.restore();
}

void paintSpinner(QPainter& p, const QPointF& centre, qreal diameter, const QColor& colour, qint64 clockMs)
{
    const qreal r = diameter / 2;
    // One turn a second, from the view's clock: every spinner on screen turns with one timer.
    const int angle = int((clockMs % 1000) * 360 / 1000);
    paintSpinnerArc(p, QRectF(centre.x() - r, centre.y() - r, diameter, diameter), angle, qMax(1.5, diameter / 10), colour);
}

QString formatSize(qint64 bytes)
{
    return words::byteSize(bytes);
}

}  // namespace qel
