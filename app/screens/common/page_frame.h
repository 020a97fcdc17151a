#pragma once

#include <QMargins>

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace qel {

// The frame of a page: the ambient backdrop over the whole screen, an optional bar on top, and a
// body column under it. Returns that column.
QVBoxLayout* buildPage(QWidget* screen, qreal glow, qreal star, QWidget* bar);

// The same with the rest of the page one scrolling column, at most `maxWidth` wide and centred.
struct ScrollPage {
    QScrollArea* scroll = nullptr;
    QVBoxLayout* column = nullptr;
};
ScrollPage buildScrollPage(QWidget* screen, qreal glow, qreal star, QWidget* bar, int maxWidth, QMargins padding);

}  // namespace qel
