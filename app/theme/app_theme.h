#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace qel {

// The one visual theme: near-black with a violet accent.
namespace palette {
inline constexpr QRgb midnight = 0xFF08090E;
inline constexpr QRgb surface = 0xFF0E1017;
inline constexpr QRgb raisedSurface = 0xFF131626;
inline constexpr QRgb overlaySurface = 0xFF171A2B;
inline constexpr QRgb fieldFill = 0xCC090B12;
inline constexpr QRgb violet = 0xFF8582FC;
inline constexpr QRgb violetDeep = 0xFF7774ED;
inline constexpr QRgb violetBright = 0xFF9491FF;
inline constexpr QRgb lilac = 0xFFC3C0FF;
inline constexpr QRgb indigo = 0xFF3F3B91;
inline constexpr QRgb hairline = 0x268582FC;
inline constexpr QRgb violetOutline = 0x668582FC;
inline constexpr QRgb textPrimary = 0xFFF5F6FB;
inline constexpr QRgb textSecondary = 0xFFC7C4D5;
inline constexpr QRgb textMuted = 0xFF918F9F;
inline constexpr QRgb textDim = 0xFF6F7485;
inline constexpr QRgb textHint = 0xFF4B5162;
inline constexpr QRgb error = 0xFFFFB4AB;
inline constexpr QRgb errorContainer = 0xFF93000A;
inline constexpr QRgb online = 0xFF4ED897;
inline constexpr QRgb offline = 0xFF5D6070;
inline constexpr QRgb connecting = 0xFFEAB308;
// Accents of states and actions: done or allowed, a warning or a badge, nothing set.
inline constexpr QRgb green = 0xFF4ED897;
inline constexpr QRgb amber = 0xFFFFB703;
inline constexpr QRgb grey = 0xFF9E9E9E;
}  // namespace palette

// The ring around a control that has keyboard focus: it sits `gap` outside the control's edge.
namespace focusRing {
inline constexpr QRgb colour = palette::lilac;
inline constexpr qreal width = 2;
inline constexpr qreal gap = 2;
}  // namespace focusRing

// The colour `argb` with its 8-bit alpha replaced by `alpha`.
inline QColor withAlpha(QRgb argb, int alpha)
{
    QColor c = QColor::fromRgba(argb);
    c.setAlpha(qBound(0, alpha, 255));
    return c;
}
inline QColor color(QRgb argb) { return QColor::fromRgba(argb); }

enum class FontFamily { dmSans, manrope, cormorant, jetBrainsMono };
enum class IconStyle { rounded, outlined, filled };

QString familyName(FontFamily family);
QString iconFamilyName(IconStyle style);

// The colour emoji fonts of the systems the program runs on, in the order they are preferred.
QStringList emojiFamilies();
// A font of the theme: sizes are logical pixels, weights 100..900, letter spacing in pixels.
QFont themeFont(FontFamily family, qreal pixelSize, int weight = 400, qreal letterSpacing = 0, bool italic = false);
// The icon font, and the text that draws the Material icon `name` in it (empty for an unknown name).
QFont iconFont(IconStyle style, qreal pixelSize);
QString iconText(const QString& name);

struct TextStyle {
    FontFamily family = FontFamily::dmSans;
    qreal size = 14;
    int weight = 400;
    QRgb color = palette::textPrimary;
    qreal letterSpacing = 0;
    qreal lineHeight = 0;  // a multiple of the size; 0 keeps the font's own
    QFont font() const { return themeFont(family, size, weight, letterSpacing); }
    bool operator==(const TextStyle&) const = default;
};

struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;
    bool operator==(const TextTheme&) const = default;
};

struct ThemeData {
    QRgb scaffoldBackground = palette::midnight;
    QRgb canvas = palette::midnight;
    QRgb card = palette::surface;
    QRgb divider = palette::hairline;
    TextTheme text;
    // The style sheet that gives the stock controls (fields, buttons, tooltips, scroll bars,
    // menus) the theme's look.
    QString styleSheet;
    bool operator==(const ThemeData&) const = default;
};

class AppTheme {
public:
    // Builds the theme anew on every read.
    static ThemeData darkTheme();

    // Registers the bundled font files once; false when one of them could not be loaded.
    static bool loadFonts();
    // Makes the theme the application's: fonts, palette, style sheet, default font.
    static void apply();
};

}  // namespace qel
