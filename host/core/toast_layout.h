#pragma once

// Where the toast goes and where each of its parts is drawn, in physical pixels.

#include "geometry.h"

namespace qel::host {

// Logical sizes of the toast card.
inline constexpr int kToastWidth = 352;
inline constexpr int kToastHeight = 92;
inline constexpr int kToastMargin = 18;
inline constexpr unsigned kToastTimerMs = 4600;

struct ToastLayout {
    int width = 0;
    int height = 0;
    RoundRegion region;   // the window's shape
    RoundRegion outline;  // drawn with a pen of `penWidth`
    int penWidth = 1;
    RoundRegion accentBar;
    Rect header;
    Rect title;
    Rect body;
    Rect closeBox;
    int closeBoxEllipse = 0;
    int headerFont = 0;  // character heights
    int titleFont = 0;
    int bodyFont = 0;
};

// The layout for a client size of `width` x `height`, at `scale`.
ToastLayout toastLayout(int width, int height, double scale);

// The toast's outer rectangle at the bottom right of `workArea`.
Rect toastPlacement(Rect workArea, double scale);

}  // namespace qel::host
