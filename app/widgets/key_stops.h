// The keyboard path through custom-painted controls and painted lists.
#pragma once

#include <QModelIndex>
#include <QRectF>

#include <functional>

class QAbstractItemView;
class QPainter;
class QPushButton;
class QStyleOptionViewItem;
class QWidget;

namespace qel {

// Makes `w` a stop of the Tab path: it takes the focus from the keyboard only (a click leaves the
// focus where it was), shows the theme's ring while it has it, and Enter, Return or Space run
// `activate`.
void makeKeyStop(QWidget* w, qreal ringRadius, std::function<void()> activate);

// Enter, Return or Space on `w` run `activate`, for a stop that draws its own ring.
void addKeyActivation(QWidget* w, std::function<void()> activate);

// A stock push button as such a stop: the theme's ring (a radius over half its height follows a
// pill) in place of any focus look of a style sheet, and Enter and Return press it as Space does.
void makeButtonStop(QPushButton* b, qreal ringRadius);

// Arrows and Enter in a painted list. Up and Down move the current row to the previous or next
// row that `canOpen` accepts (Home and End to the first and the last), scrolling it into view;
// Enter and Return call `open` with it. The list is a Tab stop (not focused by a click); when it
// takes the focus without a current row, the first accepted row becomes current.
void addListKeys(QAbstractItemView* view, std::function<bool(const QModelIndex&)> canOpen,
                 std::function<void(const QModelIndex&)> open);

// The ring around `rowRect` (inside it) when the row of `option` holds the list's keyboard cursor.
void paintRowFocus(QPainter& p, const QStyleOptionViewItem& option, const QRectF& rowRect, qreal radius);

}  // namespace qel
