#pragma once

#include <QImage>
#include <QWidget>

class QPainter;

namespace qel {

// The starry page background: the midnight fill, two soft glows and 48 fixed stars.
class QelAmbientBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit QelAmbientBackdrop(qreal glowIntensity = 0.95, qreal starIntensity = 0.9, QWidget* parent = nullptr);

    void setChild(QWidget* child);
    void setIntensities(qreal glow, qreal star);

    // The picture above the fill; draws nothing for an empty size.
    static void paintAmbient(QPainter& p, const QSizeF& size, qreal glowIntensity, qreal starIntensity);
    // round(k × intensity), half away from zero, clamped to 0..255.
    static int alphaFor(qreal k, qreal intensity);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QWidget* _child = nullptr;
    // The whole picture at the current size: a repaint under a scrolling child copies its part
    // instead of filling the glows again.
    QImage _picture;
    qreal _glow;
    qreal _star;
};

}  // namespace qel
