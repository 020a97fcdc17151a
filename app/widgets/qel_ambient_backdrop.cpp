/*
 * Draws a page background once into an opaque image and answers each later repaint by copying the
 * exposed part of it. The image is built on demand in paintEvent; a resize, new intensities or
 * hiding the widget empties it, and the next paint then builds it again. A changed device pixel
 * ratio is noticed at paint time instead. paintAmbient is static and holds no state, so the same
 * picture can be drawn with another painter.
 */
#include "widgets/qel_ambient_backdrop.h"

#include "theme/app_theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

namespace qel {

QelAmbientBackdrop::QelAmbientBackdrop(qreal glowIntensity, qreal starIntensity, QWidget* parent)
    : QWidget(parent), _glow(glowIntensity), _star(starIntensity)
{
    // Qt no longer clears the background first, so paintEvent must cover every exposed pixel
    // itself; the opaque picture does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void QelAmbientBackdrop::setChild(QWidget* child)
{
    _child = child;
    if (child) {
        child->setParent(this);
        child->setGeometry(rect());
        // setParent hides a widget as it moves it, so the child has to be shown again.
        child->show();
    }
}

void QelAmbientBackdrop::setIntensities(qreal glow, qreal star)
{
    // Equal values keep the picture; any difference, however small, costs a full redraw.
    if (glow == _glow && star == _star)
        return;
    _glow = glow;
    _star = star;
    _picture = QImage();
    update();
}

void QelAmbientBackdrop::resizeEvent(QResizeEvent*)
{
    if (_child)
        _child->setGeometry(rect());
    _picture = QImage();
}

int QelAmbientBackdrop::alphaFor(qreal k, qreal intensity)
{
    // With k = 28 and intensity 0.95 the product 26.6 gives 27; with 14 it is 13.3 and gives 13.
    const double v = std::round(k * intensity);  // std::round rounds half away from zero
    return static_cast<int>(qBound(0.0, v, 255.0));
}

void QelAmbientBackdrop::paintAmbient(QPainter& p, const QSizeF& size, qreal g, qreal s)
{
    const qreal w = size.width();
    const qreal h = size.height();
    if (w <= 0 || h <= 0)
        return;
    // The longer side sets both radii, so the glows stay round in any shape of page. At 1000 × 600
    // the first is centred at (880, 48) with a radius of 650 and runs past the edges.
    const qreal m = qMax(w, h);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (g > 0) {
        {
            const QPointF c(0.88 * w, 0.08 * h);
            const qreal r = 0.65 * m;
            QRadialGradient grad(c, r);
            grad.setColorAt(0.0, withAlpha(palette::violet, alphaFor(28, g)));
            grad.setColorAt(0.45, withAlpha(palette::indigo, alphaFor(14, g)));
            // Each gradient reaches zero alpha exactly at the ellipse's radius, so no edge shows
            // where the ellipse ends.
            grad.setColorAt(1.0, Qt::transparent);
            p.setBrush(grad);
            p.drawEllipse(c, r, r);
        }
        {
            const QPointF c(0.12 * w, 0.92 * h);
            const qreal r = 0.55 * m;
            QRadialGradient grad(c, r);
            grad.setColorAt(0.0, withAlpha(palette::indigo, alphaFor(26, g)));
            grad.setColorAt(1.0, Qt::transparent);
            p.setBrush(grad);
            p.drawEllipse(c, r, r);
        }
    }
    if (s > 0) {
        for (int i = 0; i < 48; ++i) {
            // Positions follow from the index alone, so the stars keep their relative places in
            // each redraw and spread with the size. Star 0 lies at 19/997 of the width and 53/991
            // of the height; star 1 at 92/997 and 232/991.
            const qreal x = ((73 * i + 19) % 997) / 997.0 * w;
            const qreal y = ((179 * i + 53) % 991) / 991.0 * h;
            // The steps of 4, 3 and 5 coincide only every 60 stars, so star 0 alone is lilac,
            // brighter and larger at once.
            const QRgb base = i % 4 == 0 ? palette::lilac : palette::textPrimary;
            const int a = i % 3 == 0 ? alphaFor(46, s) : alphaFor(24, s);
            const qreal r = i % 5 == 0 ? 1.35 : 0.85;
            p.setBrush(withAlpha(base, a));
            p.drawEllipse(QPointF(x, y), r, r);
        }
    }
    p.restore();
}

// A page out of sight gives its picture's memory back.
void QelAmbientBackdrop::hideEvent(QHideEvent*)
{
    _picture = QImage();
}

void QelAmbientBackdrop::paintEvent(QPaintEvent* event)
{
    const qreal dpr = devicePixelRatioF();
    if (_picture.isNull() || _picture.devicePixelRatio() != dpr) {
        // Opaque, so that copying a part of it is a plain copy with no blending.
        _picture = QImage(size() * dpr, QImage::Format_RGB32);
        // Set before the painter opens, so that it draws in the same logical coordinates as rect()
        // and size().
        _picture.setDevicePixelRatio(dpr);
        QPainter p(&_picture);
        // A new QImage holds undefined pixels, so the fill has to come before the translucent
        // glows and stars.
        p.fillRect(rect(), color(palette::midnight));
        paintAmbient(p, size(), _glow, _star);
    }
    QPainter p(this);
    const QRect r = event->rect();
    // The target is in logical pixels, the source in image pixels: at a ratio of 2, the area (10,
    // 20) sized 100 × 50 is copied from (20, 40) sized 200 × 100.
    p.drawImage(r, _picture, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
}

}  // namespace qel
