/*
 * Checks the theme against what Qt really resolves: text fonts, icon fonts, theme values and the
 * application's style sheet. The fonts are loaded once before the first test, and the later ones
 * rely on that registration. The font tests ask for a font and then inspect the face Qt picked,
 * since a QFont itself only repeats the request. The one test that applies the whole theme clears
 * the application's sheet at its end, so the test after it measures fonts without the sheet.
 */
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QRawFont>
#include <QTextLayout>
#include <QGlyphRun>
#include <QTest>

using namespace qel;

Q_DECLARE_METATYPE(qel::FontFamily)
Q_DECLARE_METATYPE(qel::IconStyle)

class TestTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(AppTheme::loadFonts()); }

    // Every family and weight the screens use comes from the bundled files, not a fallback.
    void familiesResolve_data()
    {
        QTest::addColumn<FontFamily>("family");
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("italic");
        for (int w : {400, 500, 600, 700, 800, 900})
            QTest::addRow("DM Sans %d", w) << FontFamily::dmSans << w << false;
        QTest::newRow("DM Sans italic") << FontFamily::dmSans << 400 << true;
        for (int w : {400, 500, 600, 700, 800})
            QTest::addRow("Manrope %d", w) << FontFamily::manrope << w << false;
        QTest::newRow("Cormorant 600") << FontFamily::cormorant << 600 << false;
        QTest::newRow("Cormorant 600 italic") << FontFamily::cormorant << 600 << true;
        for (int w : {400, 500, 600, 700})
            QTest::addRow("JetBrains Mono %d", w) << FontFamily::jetBrainsMono << w << false;
    }
    void familiesResolve()
    {
        QFETCH(FontFamily, family);
        QFETCH(int, weight);
        QFETCH(bool, italic);
        const QFont f = themeFont(family, 16, weight, 0, italic);
        // QFontInfo describes the font that was matched, not the one asked for, so a substituted
        // family or a missing weight shows up here.
        const QFontInfo info(f);
        QCOMPARE(info.family(), familyName(family));
        QCOMPARE(info.weight(), weight);
        QCOMPARE(info.italic(), italic);
        // The raw font is the physical face behind the request, so its name and weight come from
        // the font and confirm the match a second time.
        const QRawFont raw = QRawFont::fromFont(f);
        QVERIFY(raw.isValid());
        QCOMPARE(raw.familyName(), familyName(family));
        QCOMPARE(raw.weight(), weight);
        // The bytes come from the font files we ship.
        QVERIFY(!raw.fontTable("glyf").isEmpty() || !raw.fontTable("CFF ").isEmpty());
    }

    void cyrillicFallsBackToManrope()
    {
        const QFont f = themeFont(FontFamily::dmSans, 14);
        // QRawFont covers the main face alone, without fallback. U+0416 is the Cyrillic letter Ж:
        // DM Sans must lack it, or the check that Manrope is in the family list would prove
        // nothing.
        QVERIFY(!QRawFont::fromFont(f).supportsCharacter(QChar(0x0416)));
        QVERIFY(f.families().contains(QStringLiteral("Manrope")));
        QVERIFY(QRawFont::fromFont(themeFont(FontFamily::manrope, 14)).supportsCharacter(QChar(0x0416)));
    }

    // Each icon the frame draws exists in the style it is drawn in.
    void icons_data()
    {
        QTest::addColumn<IconStyle>("style");
        QTest::addColumn<QString>("name");
        for (const char* n : {"search", "close", "remove", "crop_square", "filter_none", "arrow_forward", "star",
                              "auto_awesome", "verified", "chat"})
            QTest::addRow("rounded %s", n) << IconStyle::rounded << QString::fromLatin1(n);
        QTest::newRow("outlined shield") << IconStyle::outlined << "shield";
        QTest::newRow("filled chat") << IconStyle::filled << "chat";
    }
    void icons()
    {
        QFETCH(IconStyle, style);
        QFETCH(QString, name);
        const QFont f = iconFont(style, 24);
        QCOMPARE(QFontInfo(f).family(), iconFamilyName(style));
        const QString text = iconText(name);
        // Exactly one UTF-16 unit, so text.at(0) below is the whole character. An unknown name
        // gives an empty string and stops here.
        QCOMPARE(text.size(), 1);
        const QRawFont raw = QRawFont::fromFont(f);
        QCOMPARE(raw.familyName(), iconFamilyName(style));
        QVERIFY(raw.supportsCharacter(text.at(0)));
        // The glyph must advance by the full icon size, 24 pixels at size 24, so icons fill a
        // square box and line up.
        QCOMPARE(qRound(QFontMetricsF(f).horizontalAdvance(text)), 24);
    }

    // An unknown name must give no text at all, so a mistyped icon leaves a gap instead of its
    // name in letters.
    void unknownIconDrawsNothing() { QVERIFY(iconText(QStringLiteral("no_such_icon")).isEmpty()); }

    void themeIsBuiltAnewAndEqual()
    {
        const ThemeData a = AppTheme::darkTheme();
        const ThemeData b = AppTheme::darkTheme();
        // Two separate calls must give equal values, so building a theme must not depend on an
        // earlier call.
        QVERIFY(a == b);
        QCOMPARE(a.text.headlineSmall.font().family(), QStringLiteral("Manrope"));
        QCOMPARE(a.text.headlineSmall.size, 16.0);
        QCOMPARE(a.text.headlineSmall.weight, 600);
        QCOMPARE(a.text.bodyMedium.font().family(), QStringLiteral("DM Sans"));
        QVERIFY(a.styleSheet.contains(QStringLiteral("rgba(133,130,252,65)")));   // resting scroll thumb
        QVERIFY(a.styleSheet.contains(QStringLiteral("rgba(133,130,252,140)")));  // hovered thumb
    }

    // Under the application's sheet a label keeps the family it was given, and a widget given
    // none has the body face.
    void widgetFontsSurviveTheSheet()
    {
        // Applying the theme sets the application's sheet, and a sheet with font rules can
        // override a font given through setFont, which the labels below would reveal.
        AppTheme::apply();
        QWidget window;
        auto* mono = new QLabel(QStringLiteral("00:12"), &window);
        mono->setFont(themeFont(FontFamily::jetBrainsMono, 13.5, 600));
        auto* title = new QLabel(QStringLiteral("Анна"), &window);
        title->setFont(themeFont(FontFamily::cormorant, 40, 600));
        // No font is set here, so this label shows which family a widget gets by default.
        auto* plain = new QLabel(QStringLiteral("текст"), &window);
        // Showing the window makes Qt polish the labels, so the sheet has taken effect before
        // their fonts are read.
        window.show();
        QCOMPARE(mono->fontInfo().family(), familyName(FontFamily::jetBrainsMono));
        QCOMPARE(title->fontInfo().family(), familyName(FontFamily::cormorant));
        QCOMPARE(title->fontInfo().pixelSize(), 40);
        QCOMPARE(plain->fontInfo().family(), familyName(FontFamily::dmSans));
        // The sheet belongs to the whole application and would otherwise stay in force for the
        // tests that follow.
        qApp->setStyleSheet(QString());
    }

    void fractionalSizes()
    {
        const QFont f = themeFont(FontFamily::manrope, 13.5, 700);
        QCOMPARE(QFontInfo(f).pixelSize(), 14);  // 13.5 px lays out between 13 and 14
        // The line height at 13.5 may differ from that at 14 by less than 1.5 pixels, which leaves
        // room for rounding but not for a wrong size.
        QVERIFY(qAbs(QFontMetricsF(f).height() - QFontMetricsF(themeFont(FontFamily::manrope, 14, 700)).height()) < 1.5);
    }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
