/*
 * Builds the application's dark look and installs it process-wide: bundled fonts, text styles,
 * palette and style sheet. apply() drives this: it registers the fonts, has darkTheme() assemble
 * text styles and sheet, then sets palette, font and sheet on the running QApplication. The free
 * functions turn font and icon choices into family names, QFont objects and glyphs; unless
 * loadFonts() has registered those families or the system has them, Qt substitutes others. The
 * icon table and the outcome of font loading are kept for the life of the process.
 */
#include "theme/app_theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QFontDatabase>
#include <QPalette>

namespace qel {

// The name has to equal the family name stored inside the font, not its file name, since QFont
// looks fonts up by it. The return after the switch serves values outside the enumerators; leaving
// out a default case lets the compiler warn when a new one is not handled.
QString familyName(FontFamily family)
{
    switch (family) {
    case FontFamily::dmSans:
        return QStringLiteral("DM Sans");
    case FontFamily::manrope:
        return QStringLiteral("Manrope");
    case FontFamily::cormorant:
        return QStringLiteral("Cormorant Garamond");
    case FontFamily::jetBrainsMono:
        return QStringLiteral("JetBrains Mono");
    }
    return QStringLiteral("DM Sans");
}

QString iconFamilyName(IconStyle style)
{
    switch (style) {
    case IconStyle::rounded:
        return QStringLiteral("Material Icons Round");
    case IconStyle::outlined:
        return QStringLiteral("Material Icons Outlined");
    case IconStyle::filled:
        return QStringLiteral("Material Icons");
    }
    return QStringLiteral("Material Icons Round");
}

// The emoji fonts usual on Linux, Windows and Apple systems, so that one list serves each
// platform.
QStringList emojiFamilies()
{
    return {QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"), QStringLiteral("Apple Color Emoji")};
}

QFont themeFont(FontFamily family, qreal pixelSize, int weight, qreal letterSpacing, bool italic)
{
    QFont f(familyName(family));
    // DM Sans has no Cyrillic; Manrope, which has, stands in for the Russian texts.
    f.setFamilies({familyName(family), QStringLiteral("Manrope")});
    // QFont refuses pixel sizes of zero or less, hence the floor of 1.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    // A pixel size is a whole number, and setting a point size replaces it. 13.5 would round to
    // 14; as 13.5 * 0.75 = 10.125 points it is again 13.5 pixels at 96 dots per inch. Whole sizes
    // stay in pixels and so do not depend on the screen's resolution.
    if (pixelSize != qRound(pixelSize))
        f.setPointSizeF(pixelSize * 0.75);  // keep fractional sizes such as 13.5
    // Out-of-range weights are clamped to QFont's named range, Thin (100) to Black (900), before
    // the cast.
    f.setWeight(static_cast<QFont::Weight>(qBound(100, weight, 900)));
    f.setItalic(italic);
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// Sizes are rounded to whole pixels here, so 13.5 gives 14, unlike in themeFont().
QFont iconFont(IconStyle style, qreal pixelSize)
{
    QFont f(iconFamilyName(style));
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// The table is filled on the first call and then only read. An unknown name gives an empty string,
// and if the resource cannot be opened, every name does so until the process ends.
QString iconText(const QString& name)
{
    // "name codepoint" lines, generated once from the icon set's own catalogue.
    static const QHash<QString, char16_t> table = [] {
        QHash<QString, char16_t> t;
        QFile f(QStringLiteral(":/assets/fonts/MaterialIcons.codepoints"));
        if (!f.open(QIODevice::ReadOnly))
            return t;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int space = line.indexOf(' ');
            // Skips lines without a space, such as the empty piece after a final newline, and
            // lines with no name before it.
            if (space <= 0)
                continue;
            bool ok = false;
            // The code is hexadecimal: "e88a" becomes 0xE88A. Trimming also removes the carriage
            // return of a CRLF line.
            const uint cp = line.mid(space + 1).trimmed().toUInt(&ok, 16);
            // The glyph is stored as one UTF-16 unit, so a code above 0xFFFF, which would need a
            // surrogate pair, is left out. A repeated name keeps its last code.
            if (ok && cp > 0 && cp <= 0xFFFF)
                t.insert(QString::fromLatin1(line.left(space)), char16_t(cp));
        }
        return t;
    }();
    const auto it = table.constFind(name);
    return it == table.cend() ? QString() : QString(QChar(*it));
}

namespace {

// Shorthand for DM Sans styles with 0 in the last field. The colour comes last here so that it can
// default, but before the spacing in TextStyle.
TextStyle base(qreal size, int weight, qreal spacing, QRgb colour = palette::textPrimary)
{
    return TextStyle{FontFamily::dmSans, size, weight, colour, spacing, 0};
}

TextTheme textTheme()
{
    using namespace palette;
    TextTheme t;
    // The dark Material 3 typography with DM Sans, then the theme's own styles.
    t.displayLarge = base(57, 700, -0.03);
    t.displayMedium = base(45, 400, 0);
    t.displaySmall = base(36, 400, 0);
    t.headlineLarge = TextStyle{FontFamily::manrope, 24, 700, textPrimary, -0.4, 0};
    t.headlineMedium = TextStyle{FontFamily::manrope, 20, 700, textPrimary, -0.25, 0};
    t.headlineSmall = TextStyle{FontFamily::manrope, 16, 600, textPrimary, 0, 0};
    t.titleLarge = base(22, 400, 0);
    t.titleMedium = base(16, 500, 0.15);
    t.titleSmall = base(14, 500, 0.1);
    t.bodyLarge = TextStyle{FontFamily::dmSans, 15, 400, textPrimary, 0.5, 1.45};
    t.bodyMedium = TextStyle{FontFamily::dmSans, 14, 400, textPrimary, 0.25, 1.4};
    t.bodySmall = TextStyle{FontFamily::dmSans, 13, 400, textSecondary, 0.4, 0};
    t.labelLarge = TextStyle{FontFamily::manrope, 13, 600, textPrimary, 0.01, 0};
    t.labelMedium = TextStyle{FontFamily::manrope, 12, 500, textSecondary, 0.5, 0};
    t.labelSmall = TextStyle{FontFamily::manrope, 11, 600, textDim, 0.3, 0};
    return t;
}

// Alpha is written as 0 to 255, not as a fraction: 28 means about 11 percent.
QString rgba(QRgb c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
}

QString styleSheet()
{
    using namespace palette;
    // Each %name is replaced below; one without a replacement would stay in the sheet as invalid
    // text. The error, flat and outlined selectors match dynamic properties, and Qt does not
    // restyle a widget by itself when such a property changes after polishing: it has to be
    // unpolished and polished again.
    QString s = QStringLiteral(R"(
QWidget { color: %textPrimary; }
QLineEdit, QTextEdit, QPlainTextEdit {
  background: %fieldFill; border: 1px solid %hairline; border-radius: 12px;
  padding: 14px 16px; font-size: 14px; selection-background-color: %violet;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 1.5px solid %violet; }
QLineEdit[error="true"] { border: 1px solid %error; }
QLineEdit[error="true"]:focus { border: 1.5px solid %error; }
QPushButton {
  background: %violetDeep; color: white; border: none; border-radius: 999px; padding: 14px 22px;
  font-family: "Manrope"; font-size: 14px; font-weight: 700; outline: none;
}
QPushButton[flat="true"] { background: transparent; color: %lilac; padding: 8px 12px; font-size: 13px; font-weight: 600; }
QPushButton[outlined="true"] {
  background: transparent; color: %textPrimary; border: 1px solid %violetOutline;
  padding: 14px 20px; font-size: 13.5px; font-weight: 600;
}
QToolTip {
  background: %overlaySurface; color: %textPrimary; border: 1px solid %hairline;
  border-radius: 8px; padding: 4px 8px; font-size: 11.5px;
}
QMenu { background: %raisedSurface; border: 1px solid %hairline; border-radius: 12px; padding: 6px; }
QMenu::item { padding: 8px 16px; border-radius: 8px; color: %textPrimary; }
QMenu::item:selected { background: %hoverFill; }
QScrollBar:vertical { background: transparent; width: 4px; margin: 0; }
QScrollBar:horizontal { background: transparent; height: 4px; margin: 0; }
QScrollBar::handle { background: %thumb; border-radius: 2px; min-height: 24px; min-width: 24px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %thumbHot; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)");
    // Order matters, because replacement is plain text search: %violetDeep and %violetOutline must
    // precede %violet, or the latter would match their beginnings and leave "rgba(...)Deep".
    const std::pair<const char*, QRgb> names[] = {
        {"%textPrimary", textPrimary}, {"%fieldFill", fieldFill},         {"%hairline", hairline},
        {"%violetDeep", violetDeep},   {"%violetOutline", violetOutline}, {"%violet", violet},
        {"%lilac", lilac},             {"%overlaySurface", overlaySurface}, {"%raisedSurface", raisedSurface},
        {"%error", error},
    };
    for (const auto& [name, c] : names)
        s.replace(QLatin1String(name), rgba(c));
    // These tints take violet's red, green and blue with an alpha of their own. %thumbHot goes
    // before %thumb, its prefix.
    s.replace(QLatin1String("%hoverFill"), rgba(qRgba(qRed(violet), qGreen(violet), qBlue(violet), 28)));
    s.replace(QLatin1String("%thumbHot"), rgba(qRgba(qRed(violet), qGreen(violet), qBlue(violet), 140)));
    s.replace(QLatin1String("%thumb"), rgba(qRgba(qRed(violet), qGreen(violet), qBlue(violet), 65)));
    return s;
}

}  // namespace

ThemeData AppTheme::darkTheme()
{
    ThemeData t;
    t.text = textTheme();
    t.styleSheet = styleSheet();
    return t;
}

// Tries to register the fonts once; later calls repeat the first answer, even a failure. Needs a
// running application object, as QFontDatabase does.
bool AppTheme::loadFonts()
{
    // -1: not tried yet, 0: failed, 1: loaded.
    static int result = -1;
    if (result >= 0)
        return result == 1;
    bool ok = true;
    int count = 0;
    QDirIterator it(QStringLiteral(":/assets/fonts"), {QStringLiteral("*.ttf")});
    while (it.hasNext()) {
        ++count;
        // A font that fails does not stop the rest from being registered, but makes the result
        // false.
        if (QFontDatabase::addApplicationFont(it.next()) < 0)
            ok = false;
    }
    // Finding no fonts counts as failure too, although no single load failed.
    result = ok && count > 0 ? 1 : 0;
    return result == 1;
}

// Call after QApplication is constructed: qApp is dereferenced at the end.
void AppTheme::apply()
{
    // The result is ignored, so the theme is applied even when fonts are missing.
    loadFonts();
    const ThemeData t = darkTheme();
    QPalette p;
    // Without a colour group, setColor() covers active, inactive and disabled alike, so the
    // palette does not dim disabled widgets.
    p.setColor(QPalette::Window, color(palette::midnight));
    p.setColor(QPalette::Base, color(palette::surface));
    p.setColor(QPalette::AlternateBase, color(palette::raisedSurface));
    p.setColor(QPalette::Text, color(palette::textPrimary));
    p.setColor(QPalette::WindowText, color(palette::textPrimary));
    p.setColor(QPalette::ButtonText, color(palette::textPrimary));
    p.setColor(QPalette::Button, color(palette::surface));
    p.setColor(QPalette::Highlight, color(palette::violet));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, color(palette::textHint));
    p.setColor(QPalette::ToolTipBase, color(palette::overlaySurface));
    p.setColor(QPalette::ToolTipText, color(palette::textPrimary));
    p.setColor(QPalette::Link, color(palette::lilac));
    QApplication::setPalette(p);
    QApplication::setFont(t.text.bodyMedium.font());
    // Where the sheet sets a colour or font, it wins over the palette and font set above; buttons,
    // for example, use Manrope.
    qApp->setStyleSheet(t.styleSheet);
}

}  // namespace qel
