#pragma once

#include <QPoint>
#include <Qt>

class QWidget;

namespace qel {

// Hands a drag under way on the top-level `window` to the window manager: its move with no
// `edges`, else its resize at `edges`. `pressAt` is where the drag's press was (global). False
// where the platform has none; the caller then moves the window itself.
//
// On X11 the window manager takes the pointer only when it gets to the request. Taken after the
// button's release, it would follow the pointer, button up, until the next click: whether the
// program asked late (it handled the drag after the release) or the window manager got to it
// late. The watch here ends such an operation and does the drag itself: the window moved, or
// resized within its size limits, by the pointer's travel from `pressAt` to the release. Late,
// the program sees the drag's motions merged into the last one, at the release.
bool startSystemMoveResize(QWidget* window, QPoint pressAt, Qt::Edges edges = {});

}  // namespace qel
