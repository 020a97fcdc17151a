#pragma once

#include <QPoint>
#include <Qt>

class QWidget;

namespace qel {

// Hands a drag under way on the top-level `window` to the window manager: its move with no
// `edges`, else its resize at `edges`. `pressAt` is where the drag's press was (global). False
// where the platform has none; the caller then moves the window itself.
//
// On X11 the window manager takes the pointer only when it gets to the request. A program that
// handled the drag late asks after the button's release already went out: the window manager
// would then follow the pointer, button up, until the next click. That release comes to the
// program instead; the window manager's operation is cancelled then and the drag done here:
// the window moved, or resized within its size limits, by the pointer's travel from `pressAt`.
// Late, the program sees the drag's motions merged into the last one, at the release.
bool startSystemMoveResize(QWidget* window, QPoint pressAt, Qt::Edges edges = {});

}  // namespace qel
