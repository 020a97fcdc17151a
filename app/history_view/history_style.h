/*
 * Holds the fonts, text metrics and pixel sizes shared by the code that lays out and paints the
 * history. Fonts live in one object reached through get(), while the sizes are compile-time
 * constants, so both layout and paint read the same numbers.
 */
#pragma once

#include "theme/app_theme.h"

#include <QFont>
#include <QFontMetricsF>

namespace qel {

// Fonts, metrics and sizes of the history, made once: laying out a row must not build fonts.
struct HistoryStyle {
    struct Face {
        QFont font;
        QFontMetricsF metrics;
        // The metrics are taken from the same font, once, so a Face must be replaced whole if its
        // font changes.
        explicit Face(const QFont& f) : font(f), metrics(f) {}
    };
    Face body;
    Face bodyItalic;
    Face time;
    Face clock;
    Face readTime;
    Face pillEmoji;
    Face pillCount;
    Face replyAuthor;
    Face replySnippet;
    Face fileName;
    Face fileSize;
    Face separator;
    Face small;

    static const HistoryStyle& get();
};

namespace history_metrics {
inline constexpr qreal sidePadding = 14;
inline constexpr qreal rowPadding = 3.5;
inline constexpr qreal bubblePaddingX = 14;
inline constexpr qreal bubblePaddingY = 10;
inline constexpr qreal radius = 16;
inline constexpr qreal tailRadius = 6;
// 19.6 px, a fraction; sums of lines have to stay in qreal until a row's height is rounded.
inline constexpr qreal bodyLineHeight = 14 * 1.4;
inline constexpr qreal reactButton = 24;
inline constexpr qreal reactGap = 4;
inline constexpr qreal timeGap = 4;
inline constexpr qreal timeHeight = 14;
inline constexpr qreal pillsGap = 3;
inline constexpr qreal pillHeight = 24;
inline constexpr qreal pillSpacing = 4;
inline constexpr qreal replyHeight = 38;
inline constexpr qreal replyGap = 6;
inline constexpr qreal separatorHeight = 38;
inline constexpr QRgb readColour = 0xFFA5A2FF;
}  // namespace history_metrics

}  // namespace qel
