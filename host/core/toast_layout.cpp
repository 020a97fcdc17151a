/*
 * Turns logical toast measures into physical pixels, rounding each one before adding, so
 * neighbouring edges share the same rounded offsets.
 */
#include "toast_layout.h"

namespace qel::host {

ToastLayout toastLayout(int width, int height, double scale)
{
    const auto px = [scale](double logical) { return scaleRounded(logical, scale); };
    ToastLayout l;
    l.width = width;
    l.height = height;
    l.region = coveringRoundRegion(Rect{0, 0, width, height}, px(28));
    l.outline = RoundRegion{Rect{0, 0, width - 1, height - 1}, px(28)};
    l.penWidth = px(1);
    l.accentBar = RoundRegion{Rect{px(14), px(16), px(14) + px(4), height - px(16)}, px(4)};
    l.header = Rect{px(28), px(12), width - px(36), px(28)};
    l.title = Rect{px(28), px(28), width - px(36), px(50)};
    l.body = Rect{px(28), px(50), width - px(16), height - px(10)};
    // At scale 1.25, 22 and 10 round to 28 and 13, so the box is 28 pixels square, 13 from the top
    // and right edges.
    l.closeBox = Rect{width - px(22) - px(10), px(10), width - px(10), px(22) + px(10)};
    l.closeBoxEllipse = px(6);
    l.headerFont = px(10);
    l.titleFont = px(14);
    l.bodyFont = px(12);
    return l;
}

Rect toastPlacement(Rect workArea, double scale)
{
    const int w = scaleRounded(kToastWidth, scale);
    const int h = scaleRounded(kToastHeight, scale);
    const int margin = scaleRounded(kToastMargin, scale);
    // A work area ending at 1920 x 1040 at scale 1 puts the card at (1550, 930).
    const int left = workArea.right - margin - w;
    const int top = workArea.bottom - margin - h;
    return Rect{left, top, left + w, top + h};
}

}  // namespace qel::host
