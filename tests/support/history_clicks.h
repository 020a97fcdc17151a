#pragma once

// Clicks on the parts of a history view's elements, found as the view's own hit test finds them.

#include "history_view/history_view.h"

#include <QApplication>
#include <QTest>

#include <optional>

namespace qel::test {

// A point of the element at `index` where the view finds `part` (and, for media, `control`).
inline std::optional<QPoint> pointOf(HistoryView* view, int index, HitPart part, MediaControl control = MediaControl::none)
{
    view->scrollToElement(index, false);
    QApplication::processEvents();
    const QRect r = view->elementRect(index).intersected(view->viewport()->rect());
    for (int y = r.top(); y < r.bottom(); y += 2) {
        for (int x = r.left(); x < r.right(); x += 2) {
            const HitResult hit = view->hitAt(QPoint(x, y));
            if (hit.part == part && (part != HitPart::mediaControl || hit.control == control))
                return QPoint(x, y);
        }
    }
    return std::nullopt;
}

inline bool clickPart(HistoryView* view, int index, HitPart part, MediaControl control = MediaControl::none)
{
    const std::optional<QPoint> p = pointOf(view, index, part, control);
    if (!p)
        return false;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, *p);
    return true;
}

}  // namespace qel::test
