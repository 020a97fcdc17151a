#pragma once

// Rectangles and DPI scaling of the host, free of any platform header.

#include <cmath>

namespace qel::host {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Right and bottom are exclusive, as with the system's rectangles.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return left >= right || top >= bottom; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const Rect&) const = default;
};

inline constexpr unsigned kBaseDpi = 96;

// Logical to physical factor of a monitor; an unreadable DPI (0) counts as 100 %.
inline double scaleForDpi(unsigned dpi)
{
    return dpi == 0 ? 1.0 : static_cast<double>(dpi) / kBaseDpi;
}

// The main window's creation truncates toward zero ...
inline int scaleTruncated(int logical, double scale)
{
    return static_cast<int>(logical * scale);
}

// ... while the toast and the island region round to the nearest pixel.
inline int scaleRounded(double logical, double scale)
{
    return static_cast<int>(std::trunc(logical * scale + 0.5));
}

// The main window's outer rectangle for a logical origin and size on a monitor of `scale`.
inline Rect mainWindowRect(Point origin, int width, int height, double scale)
{
    const int x = scaleTruncated(origin.x, scale);
    const int y = scaleTruncated(origin.y, scale);
    return Rect{x, y, x + scaleTruncated(width, scale), y + scaleTruncated(height, scale)};
}

// A rounded-rectangle region as the system's region call takes it: corners of the rectangle
// and the width and height of the corner ellipse.
struct RoundRegion {
    Rect box;
    int ellipse = 0;
    bool operator==(const RoundRegion&) const = default;
};

// The rounded-rectangle region call leaves the last column and row of its rectangle out, so a
// region meant to cover a rectangle is asked for one pixel wider and taller.
inline RoundRegion coveringRoundRegion(Rect covered, int ellipse)
{
    return RoundRegion{Rect{covered.left, covered.top, covered.right + 1, covered.bottom + 1}, ellipse};
}

}  // namespace qel::host
