#pragma once

#include "theme/app_theme.h"

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;

namespace qel {

// A label of plain text (never markup: user and server text stays text) in `font` and `colour`,
// on nothing, so that the surface under it shows.
QLabel* makeText(const QString& text, const QFont& font, const QColor& colour, bool wrap = false);

// The same in one of the theme's fonts.
QLabel* makeText(const QString& text, qreal size, int weight = 400, QRgb colour = palette::textPrimary,
                 FontFamily family = FontFamily::dmSans, bool wrap = false);

// A Material icon as a label of its own, centred.
QLabel* makeIconLabel(const QString& name, qreal size, QRgb colour, IconStyle style = IconStyle::rounded);

}  // namespace qel
