/*
 * Draws the parts the islands share and drives their animations. A cover goes from file to pixmap
 * cache to a rounded clip, and the wave bars get their height from a phase the caller passes in.
 * Loop supplies a repeating value, while Tween keeps a linear progress and applies a curve only
 * when its value is read. The painting functions restore the painter state they change.
 */
#include "base/words.h"
#include "islands/island_paint.h"

#include <QFileInfo>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qel::island {

// A cover picture cut to a square of `size` pixels, remembered per path and size.
QPixmap squareCover(const QString& path, int size)
{
    const QString key = QStringLiteral("qel-island-cover:%1:%2").arg(size).arg(path);
    QPixmap pm;
    if (QPixmapCache::find(key, &pm))
        return pm;
    const QPixmap source(path);
    // An unreadable file or an empty size gives a null pixmap, which is not cached, so a later
    // call tries the file again.
    if (source.isNull() || size <= 0)
        return {};
    const QPixmap scaled = source.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // The shorter side now fits and the longer one is cut evenly: 300×200 for size 100 scales to
    // 150×100 and loses 25 pixels on each side.
    pm = scaled.copy((scaled.width() - size) / 2, (scaled.height() - size) / 2, size, size);
    QPixmapCache::insert(key, pm);
    return pm;
}

void paintCover(QPainter& p, const QRectF& r, const QString& path, qreal radius)
{
    // The size is in device pixels, so the cover stays sharp on scaled screens: 34 wide at a ratio
    // of 1.25 is 42.5, rounded up to 43.
    const QPixmap pm = squareCover(path, int(std::ceil(r.width() * p.device()->devicePixelRatioF())));
    if (pm.isNull())
        return;
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(r, radius, radius);
    // Intersecting keeps a clip the caller has set.
    p.setClipPath(clip, Qt::IntersectClip);
    p.drawPixmap(r, pm, QRectF(pm.rect()));
    p.restore();
}

bool coverExists(const AudioTrack& t)
{
    return t.coverPath && !t.coverPath->isEmpty() && QFileInfo(*t.coverPath).isFile();
}

QString clockText(std::chrono::milliseconds d)
{
    return words::minutesSeconds(std::max<qint64>(0, d.count() / 1000) % 3600, 2);
}

qreal waveBarHeight(const WaveBar& bar, qreal phase)
{
    const qreal p = 2 * std::numbers::pi * phase;
    // A whole phase is one full sine turn, so the loop has no seam. The bar {0, 5, 9} is 9 high at
    // phase 0.25 and 4 at 0.75.
    return std::min(bar.maximum, 4 + bar.amplitude * (0.5 * std::sin(p + bar.offset) + 0.5));
}

qreal paintWave(QPainter& p, QPointF bottomLeft, qreal phase, const WaveBar (&bars)[4], qreal width, qreal gap,
                qreal minimum)
{
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    qreal x = bottomLeft.x();
    for (const WaveBar& bar : bars) {
        const qreal h = std::max(minimum, waveBarHeight(bar, phase));
        p.drawRoundedRect(QRectF(x, bottomLeft.y() - h, width, h), width / 2, width / 2);
        x += width + gap;
    }
    p.restore();
    // The last step added a gap with no bar after it, so it is taken off: width 3 and gap 2 give
    // 18.
    return x - gap - bottomLeft.x();
}

Loop::Loop(QObject* parent, int periodMs, bool pingPong) : QVariantAnimation(parent)
{
    setStartValue(0.0);
    setEndValue(0.0);
    if (pingPong)
        setKeyValueAt(0.5, 1.0);
    else
        setEndValue(1.0);
    setDuration(periodMs);
    setLoopCount(-1);
}

void Loop::run(bool on)
{
    if (on && !running())
        start();
    else if (!on && running())
        stop();
}

Tween::Tween(QObject* parent, int ms, QEasingCurve forward, QEasingCurve reverse)
    : QObject(parent), _forwardCurve(forward), _reverseCurve(reverse), _ms(ms)
{
    connect(&_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _progress = v.toReal();
        Q_EMIT ticked();
    });
}

qreal Tween::value() const
{
    return (_forward ? _forwardCurve : _reverseCurve).valueForProgress(_progress);
}

void Tween::runTo(bool one)
{
    const qreal target = one ? 1.0 : 0.0;
    if (_progress == target && _anim.state() != QAbstractAnimation::Running) {
        _forward = one;
        return;
    }
    if (_anim.state() == QAbstractAnimation::Running && _anim.endValue().toReal() == target)
        return;
    _anim.stop();
    _forward = one;
    _anim.setStartValue(_progress);
    _anim.setEndValue(target);
    // The time shrinks with the way left, which keeps the speed even: from 0.25 to 1 with 200 ms
    // takes 150 ms.
    _anim.setDuration(std::max(1, int(std::lround(std::abs(target - _progress) * _ms))));
    _anim.start();
}

void Tween::jumpTo(bool one)
{
    _anim.stop();
    _forward = one;
    _progress = one ? 1.0 : 0.0;
    Q_EMIT ticked();
}

}  // namespace qel::island
