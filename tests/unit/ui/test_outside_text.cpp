// Text from outside (names, file names, links) shows as the characters it has: markup in it is
// never read as markup (a tooltip would load the picture an <img> names), and direction controls
// never make it read backwards.

#include "models/app_user.h"
#include "models/display_text.h"
#include "models/records.h"
#include "screens/chat/attachment_files.h"
#include "screens/chat/chat_top_bar.h"
#include "screens/main/main_navigation.h"
#include "theme/app_theme.h"
#include "widgets/plain_tooltip.h"
#include "widgets/qel_elided_label.h"

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

using namespace qel;

namespace {

// The tooltip on screen, once one shows.
QLabel* shownTip()
{
    // Qt shows a tooltip in a top-level label of its own with this object name. The visibility
    // check skips one that exists but is hidden.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
            return qobject_cast<QLabel*>(w);
    return nullptr;
}

// The tooltip `widget` shows when the pointer rests at `pos`, as Qt asks for it.
QLabel* hover(QWidget* widget, QPoint pos)
{
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
    // sendEvent delivers the event before it returns, so a tooltip shown by the widget's handler
    // is already up when shownTip looks for it.
    QApplication::sendEvent(widget, &help);
    return shownTip();
}

// What a person reads in a tooltip label: the characters its document holds.
QString readTip(QLabel* tip)
{
    // A missing tooltip becomes text that equals no expected name, so the caller's comparison
    // fails with a readable message instead of a null dereference.
    if (!tip)
        return QStringLiteral("<no tooltip>");
    // This follows the choice a QLabel makes in its automatic text mode: text that does not look
    // like markup is shown as it stands.
    if (tip->textFormat() == Qt::PlainText || !Qt::mightBeRichText(tip->text()))
        return tip->text();
    // Rich text is parsed first, so that entities count as the characters they stand for:
    // "&lt;b&gt;" reads as "<b>", while a real <b> tag leaves no characters behind.
    QTextDocument doc;
    doc.setHtml(tip->text());
    return doc.toPlainText();
}

}  // namespace

class TestOutsideText : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString picture;  // a large picture on disk that a markup name points at
    QString markupName;

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        QVERIFY(dir.isValid());
        picture = dir.filePath(QStringLiteral("secret.png"));
        // The height checks rest on this size: a tooltip that loaded the picture is at least 400
        // pixels high, one that shows the name as text must stay under 200.
        QImage image(400, 400, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(picture));
        // The name holds a picture tag, a bold tag and then 96 plain characters (12 repeated 8
        // times), so it is both markup and far too long for a narrow label.
        markupName = QStringLiteral("<img src=\"%1\"><b>x</b> ").arg(picture) + QStringLiteral("длинное имя ").repeated(8);
    }

    // The fixture itself: the raw markup, given to a tooltip, does load the picture.
    void rawMarkupLoadsThePicture()
    {
        QWidget host;
        host.show();
        QToolTip::showText(host.mapToGlobal(QPoint(5, 5)), markupName, &host);
        QLabel* tip = shownTip();
        QVERIFY(tip);
        QVERIFY2(tip->sizeHint().height() >= 400, "the stand-in picture no longer loads: the checks below prove nothing");
        QToolTip::hideText();
    }

    void plainToolTipShowsEveryCharacter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("read");
        QTest::newRow("picture") << "<img src=\"/etc/hostname\">" << "<img src=\"/etc/hostname\">";
        QTest::newRow("bold") << "<b>x</b>" << "<b>x</b>";
        QTest::newRow("entity") << "&amp; &lt;" << "&amp; &lt;";
        QTest::newRow("qt tag") << "<qt>hi</qt>" << "<qt>hi</qt>";
        // HTML folds runs of spaces and line breaks into one space, so this row passes only if
        // plainToolTip carries both over in a form that HTML keeps.
        QTest::newRow("lines and spaces") << "a  b\nc" << "a  b\nc";
        QTest::newRow("override") << QStringLiteral("\u202Egnp.exe") << "gnp.exe";
        // An empty text must give an empty tooltip string, because Qt shows nothing for that,
        // while an empty piece of markup could still open a tooltip.
        QTest::newRow("empty: no tooltip") << "" << "";
    }
    void plainToolTipShowsEveryCharacter()
    {
        QFETCH(QString, text);
        QFETCH(QString, read);
        const QString tip = plainToolTip(text);
        if (read.isEmpty()) {
            QVERIFY(tip.isEmpty());
            return;
        }
        QTextDocument doc;
        // The result is always parsed as HTML here, so any tag that was not escaped would vanish
        // from the plain text and break the comparison.
        doc.setHtml(tip);
        QCOMPARE(doc.toPlainText(), read);
        // toHtml writes an escaped bracket as "&lt;", so "<img" appears only if the document holds
        // a real image. In the same way the weight below appears only if a <b> was obeyed.
        QVERIFY(!doc.toHtml().contains(QLatin1String("<img")));
        QVERIFY(!doc.toHtml().contains(QLatin1String("font-weight:700")));
    }

    // The cut label of the chat's top bar and of the settings: its tooltip shows the whole name
    // as it is, and loads nothing.
    void elidedNameTooltip()
    {
        auto* styled = new QLabel;
        ElidedLabel label(styled);
        label.setFullText(markupName);
        // At 120 pixels the name cannot fit, so the label has to cut it and end with the ellipsis
        // checked below.
        label.resize(120, 24);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        QVERIFY(label.text().endsWith(QChar(0x2026)));
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QLabel* tip = hover(&label, QPoint(10, 10));
        // This comparison also guards the next line: with no tooltip readTip returns other text,
        // and the test ends before the null pointer is used.
        QCOMPARE(readTip(tip), markupName);
        QVERIFY(tip->sizeHint().height() < 200);
        QToolTip::hideText();
    }

    void chatTopBarName()
    {
        AppUser peer{.id = QStringLiteral("u1"), .displayName = markupName, .username = QStringLiteral("<i>u</i>")};
        ChatTopBar bar(peer, true);
        bar.resize(400, 64);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QCOMPARE(bar.nameText(), markupName);
        QVERIFY(bar.statusText().startsWith(QStringLiteral("@<i>u</i>")));
        // A label left in automatic mode would obey tags in a name, so each one must be plain
        // text, be empty or show a pixmap.
        for (QLabel* l : bar.findChildren<QLabel*>())
            QVERIFY2(l->textFormat() == Qt::PlainText || l->text().isEmpty() || !l->pixmap().isNull(), qPrintable(l->text()));
    }

    void railProfileTooltip()
    {
        NavigationRail rail;
        rail.resize(NavigationRail::kWidth, 700);
        rail.setUser(markupName, true);
        rail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rail));
        // The event goes to the rail itself at the centre of its profile area, so the answer
        // depends on the position as well as the widget.
        QLabel* tip = hover(&rail, rail.profileRect().center().toPoint());
        QCOMPARE(readTip(tip), markupName);
        QVERIFY(tip->sizeHint().height() < 200);
        QToolTip::hideText();
    }

    // Direction controls: gone wherever a name or a file name is read from outside, and from
    // the name a received file is saved under; text of a right-to-left script keeps its letters.
    void directionControls_data()
    {
        // "shown" is what the readers of outside data must give for "raw", and "saved" is the name
        // a received file gets on disk.
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");
        QTest::newRow("right-to-left override") << QStringLiteral("\u202Egnp.exe") << "gnp.exe" << "gnp.exe";
        // With the override obeyed this name would look like "photoexe.jpg", since "gpj.exe" is
        // drawn backwards. With the control removed, the real ending .exe is in plain sight.
        QTest::newRow("override in the middle") << QStringLiteral("photo\u202Egpj.exe") << "photogpj.exe" << "photogpj.exe";
        QTest::newRow("left-to-right override and pop") << QStringLiteral("a\u202Db\u202Cc") << "abc" << "abc";
        QTest::newRow("embeddings") << QStringLiteral("\u202Aa\u202Bb\u202C") << "ab" << "ab";
        QTest::newRow("isolates") << QStringLiteral("\u2066x\u2067y\u2068z\u2069") << "xyz" << "xyz";
        QTest::newRow("marks") << QStringLiteral("\u200Fa\u200Eb\u061C") << "ab" << "ab";
        QTest::newRow("deprecated controls") << QStringLiteral("\u206Aa\u206Fb") << "ab" << "ab";
        // Hebrew and Arabic letters carry their own direction, so removing the controls must leave
        // these names exactly as they came.
        QTest::newRow("hebrew stays") << QStringLiteral("שלום.txt") << QStringLiteral("שלום.txt") << QStringLiteral("שלום.txt");
        QTest::newRow("arabic stays") << QStringLiteral("مرحبا") << QStringLiteral("مرحبا") << QStringLiteral("مرحبا");
        QTest::newRow("plain") << "Анна.pdf" << "Анна.pdf" << "Анна.pdf";
        // The one row where the two results differ: nothing is left to show, but a file on disk
        // needs a name, so "file" takes its place.
        QTest::newRow("only controls") << QStringLiteral("\u202E\u202C") << "" << "file";
    }
    void directionControls()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QFETCH(QString, saved);
        QCOMPARE(withoutDirectionControls(raw), shown);

        const AppUser user = AppUser::fromJson(QJsonObject{{"id", "u1"}, {"display_name", raw}, {"username", raw}});
        // value_or lets the row with nothing left pass whether the field is absent or holds an
        // empty string.
        QCOMPARE(user.displayName.value_or(QString()), shown);
        QCOMPARE(user.username.value_or(QString()), shown);

        const QJsonObject descriptor{{"attachment", true}, {"kind", "file"},      {"media_id", "m1"},
                                     {"key", "k"},         {"mime", "text/plain"}, {"size", 3},
                                     {"filename", raw}};
        // The descriptor goes through JSON text, as tryParse takes a string, so the controls must
        // be removed after parsing.
        const auto attachment = MediaAttachment::tryParse(QString::fromUtf8(QJsonDocument(descriptor).toJson()));
        QVERIFY(attachment);
        QCOMPARE(attachment->filename.value_or(QString()), shown);
        QCOMPARE(cleanReceivedFileName(raw), saved);

        const ChannelInfo channel = ChannelInfo::fromJson(QJsonObject{
            {"id", "c1"}, {"creator_id", "u1"}, {"name", raw}, {"created_at", "2026-01-01T00:00:00Z"}});
        QCOMPARE(channel.name, shown);
        const ChannelMessage post = ChannelMessage::fromJson(QJsonObject{{"id", "p1"},
                                                                         {"channel_id", "c1"},
                                                                         {"sender_id", "u1"},
                                                                         {"sender_name", raw},
                                                                         {"content", "hi"},
                                                                         {"created_at", "2026-01-01T00:00:00Z"}});
        QCOMPARE(post.senderName, shown);
    }
};

QTEST_MAIN(TestOutsideText)
#include "test_outside_text.moc"
