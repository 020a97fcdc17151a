#pragma once

#include <QBrush>
#include <QColor>
#include <QWidget>

class QPainter;

namespace qel {

// A rounded panel: `fill` inside a one-pixel `border`, the border on the pixel grid of `rect`.
void paintPanel(QPainter& p, const QRectF& rect, qreal radius, const QBrush& fill, const QColor& border);

// A widget painted as such a panel behind its children: dialogs, sheets, a page's document. By
// default the dialogs' look: the surface colour, a dark border, corners of 20.
class QelPanel : public QWidget {
    Q_OBJECT
public:
    explicit QelPanel(QWidget* parent = nullptr);

    void setLook(qreal radius, const QBrush& fill, const QColor& border);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal _radius;
    QBrush _fill;
    QColor _border;
};

}  // namespace qel
