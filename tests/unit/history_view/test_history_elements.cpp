// The history's elements on their own: layout caching, the forms a row takes, the texts and
// figures the bubbles show, links in plain text, and the running sums behind the scroll model.

#include "history_view/history_view.h"
#include "history_view/media_elements.h"
#include "history_view/media_paint.h"
#include "history_view/message_element.h"
#include "history_view/row_heights.h"
#include "history_view/text_block.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <random>

using namespace qel;

namespace {

// Builds the smallest row an element accepts, always with the same creation time, so heights and
// texts depend only on what a test passes in. A text of std::nullopt stands for plaintext that is
// not known yet, which is a different state from an empty string. Edit, deletion and search fields
// keep their defaults until a test sets them.
MessageRow row(const QString& id, std::optional<QString> text, bool mine = false)
{
    MessageRow r;
    r.id = id;
    r.isMine = mine;
    r.text = std::move(text);
    r.createdAt = IsoTime::parse(u"2024-03-01T12:30:00Z");
    return r;
}

// The extra part is pasted straight after "size":10 and before the closing brace, so it has to
// begin with a comma, as in ,"duration":75. Both values go into one arg() call, which fills the
// places in a single pass, so a percent sign inside the extra part is not taken for a placeholder.
QString attachment(const QString& kind, const QString& extra = {})
{
    return QStringLiteral(R"({"attachment":true,"kind":"%1","media_id":"m1","key":"k","mime":"application/octet-stream","size":10%2})")
        .arg(kind, extra);
}

const QString kLong = QStringLiteral("Длинное сообщение, которое на узкой панели займёт несколько строк, а на широкой "
                                     "поместится в меньшее их число, потому что ширина пузыря следует за панелью.");

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot it is named after, which then runs once per row and reads its columns with QFETCH under
// the same names and types.
class TestHistoryElements : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test, so the theme is in place before any element measures or
    // paints text.
    void initTestCase() { AppTheme::apply(); }

    // "изменено · " and the time: the blank after the dot is no narrower than the one before it.
    void editedMarkKeepsItsBlank()
    {
        MessageRow r = row(QStringLiteral("a"), QStringLiteral("x"));
        // The row only has to carry an edit time for the mark to appear; reusing the creation time
        // is enough.
        r.editedAt = r.createdAt;
        TextMessageElement e(r);
        const LayoutContext wide{600, 0.75};
        const int h = e.height(wide);
        QImage image(600, h, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        PaintContext paint;
        paint.layout = wide;
        e.paint(p, paint);
        p.end();
        // Runs of inked columns in the time row (the lowest lines with ink), with their heights.
        const QRect band(0, h - 24, image.width(), 24);
        struct Run { int from, to, top, bottom; };
        QList<Run> runs;
        for (int x = band.left(); x <= band.right(); ++x) {
            int top = -1, bottom = -1;
            for (int y = band.top(); y <= band.bottom(); ++y)
                if (qGray(image.pixel(x, y)) > 60) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
            if (top < 0)
                continue;
            // Touching columns grow the last run and one empty column ends it: ink at 10, 11, 12
            // and 15 gives the runs 10..12 and 15..15. The top and bottom widen to cover every
            // column of the run, so a letter's full height is compared with the dot's.
            if (!runs.isEmpty() && runs.last().to == x - 1) {
                Run& last = runs.last();
                last.to = x;
                last.top = qMin(last.top, top);
                last.bottom = qMax(last.bottom, bottom);
            } else {
                runs.append({x, x, top, bottom});
            }
        }
        // The dot is the flattest run, with text on both sides.
        qsizetype dot = -1;
        // The first and last runs are left out, so the chosen run has a neighbour on each side and
        // the indexes dot - 1 and dot + 1 stay in range. With fewer than three runs the loop does
        // nothing and dot stays -1.
        for (qsizetype i = 1; i + 1 < runs.size(); ++i)
            if (dot < 0 || runs[i].bottom - runs[i].top < runs[dot].bottom - runs[dot].top)
                dot = i;
        // QVERIFY leaves the test function when it fails, so the lines below never index with -1.
        QVERIFY(dot > 0);
        // The distance between the edge columns is one more than the number of empty columns
        // between them: runs ending at 12 and starting at 15 give 3 for two blanks. Both sides are
        // measured the same way, so the comparison still holds.
        const int before = runs[dot].from - runs[dot - 1].to;
        const int after = runs[dot + 1].from - runs[dot].to;
        QVERIFY2(after >= before, qPrintable(QStringLiteral("%1 before, %2 after").arg(before).arg(after)));
    }

    void layoutIsCachedPerWidth()
    {
        TextMessageElement e(row(QStringLiteral("a"), kLong));
        const LayoutContext wide{900, 0.75};
        const LayoutContext narrow{360, 0.75};
        const int h = e.height(wide);
        // The second call with the same context has to come from the cache; the count of 1 just
        // below proves that no second layout ran.
        QCOMPARE(e.height(wide), h);
        QCOMPARE(e.layoutCount(), 1);
        QVERIFY(e.height(narrow) > h);  // more lines on a narrower pane
        QCOMPARE(e.layoutCount(), 2);
        // Only the latest context is remembered, so laying out for the narrow pane has dropped the
        // height for the wide one.
        QVERIFY(!e.hasHeightFor(wide));
        // The pane is as wide as before, but 0.3 of 900 is 270 where 0.75 is 675, so the text
        // wraps into more lines. A cache that compared the width alone would return the old height
        // here.
        QVERIFY(e.height(LayoutContext{900, 0.3}) > h);  // the bubble share is part of the key

        // Far from the viewport only the geometry goes; the height stays and paint rebuilds it.
        e.height(wide);
        const int layouts = e.layoutCount();
        e.releaseGeometry();
        QVERIFY(e.hasHeightFor(wide));
        QCOMPARE(e.height(wide), h);
        QCOMPARE(e.layoutCount(), layouts);
        QImage image(900, h, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        PaintContext paint;
        paint.layout = wide;
        e.paint(p, paint);
        // Exactly one more layout: asking for the height did not need the geometry, painting did.
        // The rebuilt layout has to give the same height, or rows would shift when they scroll
        // back into view.
        QCOMPARE(e.layoutCount(), layouts + 1);
        QCOMPARE(e.height(wide), h);

        // A new state of the row invalidates; a change of the search mark alone does not.
        MessageRow marked = e.row();
        marked.search = SearchMark::current;
        // setRow() returns true when the element can show the new row itself. That answer says
        // nothing about the cached height, which is why hasHeightFor() is checked separately after
        // both changes.
        QVERIFY(e.setRow(marked));
        QVERIFY(e.hasHeightFor(wide));
        MessageRow shorter = e.row();
        shorter.text = QStringLiteral("коротко");
        QVERIFY(e.setRow(shorter));
        QVERIFY(!e.hasHeightFor(wide));
        QVERIFY(e.height(wide) < h);
    }

    // The form is chosen from the text alone unless the row is deleted: a valid descriptor gives a
    // media form, and a kind without a form of its own falls back to the file card. Text that
    // fails as a descriptor stays a text message, even when it is valid JSON.
    void formOfRow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<int>("form");
        const auto f = [](MessageForm m) { return int(m); };
        QTest::newRow("plain text") << QStringLiteral("привет") << false << f(MessageForm::text);
        QTest::newRow("voice") << attachment("voice") << false << f(MessageForm::voice);
        QTest::newRow("photo") << attachment("photo") << false << f(MessageForm::photo);
        QTest::newRow("video note") << attachment("video_note") << false << f(MessageForm::videoNote);
        QTest::newRow("image is a file card") << attachment("image") << false << f(MessageForm::file);
        QTest::newRow("video is a file card") << attachment("video") << false << f(MessageForm::file);
        QTest::newRow("unknown kind") << attachment("hologram") << false << f(MessageForm::file);
        QTest::newRow("kinds are exact text") << attachment("Photo") << false << f(MessageForm::file);
        QTest::newRow("deleted attachment") << attachment("photo") << true << f(MessageForm::text);
        // A number where media_id should be a string rejects the whole descriptor, although its
        // kind is a known one.
        QTest::newRow("descriptor with a wrong type") << QStringLiteral(R"({"attachment":true,"kind":"photo","media_id":1})")
                                                      << false << f(MessageForm::text);
        QTest::newRow("JSON that is no descriptor") << QStringLiteral(R"({"kind":"photo"})") << false << f(MessageForm::text);
    }
    void formOfRow()
    {
        QFETCH(QString, text);
        QFETCH(bool, deleted);
        QFETCH(int, form);
        MessageRow r = row(QStringLiteral("a"), text);
        if (deleted)
            r.deletedAt = IsoTime::parse(u"2024-03-01T13:00:00Z");
        QCOMPARE(int(formOf(r)), form);
        // The factory and formOf() have to agree, since an element whose form differs from its
        // row's would refuse later updates of that same row.
        QCOMPARE(int(makeMessageElement(r)->form()), form);
        // No descriptor while the plaintext is unknown.
        QCOMPARE(int(formOf(row(QStringLiteral("b"), std::nullopt))), int(MessageForm::text));
    }

    void aRowThatChangesFormAsksForANewElement()
    {
        TextMessageElement e(row(QStringLiteral("a"), std::nullopt));
        QCOMPARE(e.selectableText(), QString());  // "decrypting" is not the message's text
        // A voice descriptor needs another element class, so setRow() returns false and leaves the
        // old row untouched, as the next check shows. The caller then has to build a new element.
        // Plain text keeps the text form and is taken in place.
        QVERIFY(!e.setRow(row(QStringLiteral("a"), attachment("voice"))));
        QCOMPARE(e.row().text, std::nullopt);
        QVERIFY(e.setRow(row(QStringLiteral("a"), QStringLiteral("готово"))));
        QCOMPARE(e.selectableText(), QStringLiteral("готово"));
    }

    void deletedMessageOffersNoTextToSelect()
    {
        MessageRow r = row(QStringLiteral("a"), QStringLiteral("секрет"));
        r.deletedAt = IsoTime::parse(u"2024-03-01T13:00:00Z");
        // The row still holds its text; the deletion time alone is what makes selectableText()
        // empty.
        TextMessageElement e(r);
        QCOMPARE(e.selectableText(), QString());
    }

    void markupStaysPlainText()
    {
        const QString raw = QStringLiteral("<b>жирный?</b> &amp; <img src=x onerror=alert(1)> <a href='http://evil.example'>x</a>");
        TextMessageElement e(row(QStringLiteral("a"), raw));
        QCOMPARE(e.selectableText(), raw);
        // Interpreted, the tags would make an image and a paragraph break; as plain text it is
        // one line like any other.
        const LayoutContext ctx{2000, 1.0};
        TextMessageElement plain(row(QStringLiteral("b"), QStringLiteral("x")));
        QCOMPARE(e.height(ctx), plain.height(ctx));
    }

    // A peer can send a megabyte of text: the bubble lays out its beginning, copying takes all.
    void oversizedTextIsShownInPart()
    {
        // Six characters repeated 200,000 times make 1,200,000. The two height limits hold the
        // shown part from both sides: far from the whole text, yet more than a few lines.
        const QString huge = QStringLiteral("слово ").repeated(200'000);
        TextMessageElement e(row(QStringLiteral("a"), huge));
        const int h = e.height(LayoutContext{800, 0.75});
        QVERIFY2(h < 8'000, qPrintable(QString::number(h)));
        QVERIFY(h > 2'000);
        QCOMPARE(e.selectableText().size(), huge.size());
        // The emoji takes two UTF-16 units, at positions 2 and 3. A cut after three units would
        // split it, so the cut moves back to two and the ellipsis follows.
        QCOMPARE(capped(QStringLiteral("ab😀"), 3), QStringLiteral("ab…"));  // no half of a pair
    }

    void findLinks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("links");  // "start:length:url"
        QTest::newRow("none") << QStringLiteral("просто текст.") << QStringList();
        QTest::newRow("trailing full stop") << QStringLiteral("см. https://x.org/a.") << QStringList{"4:15:https://x.org/a"};
        QTest::newRow("www gets http") << QStringLiteral("(www.x.org)") << QStringList{"1:9:http://www.x.org"};
        // The closing bracket stays because its partner is inside the link. In the row above, the
        // opening bracket comes before the link, so the closing one is left out.
        QTest::newRow("balanced parenthesis kept")
            << QStringLiteral("http://x.org/a_(b)") << QStringList{"0:18:http://x.org/a_(b)"};
        QTest::newRow("two links") << QStringLiteral("http://a.ru и https://b.ru")
                                   << QStringList{"0:11:http://a.ru", "14:12:https://b.ru"};
        QTest::newRow("cyrillic host") << QStringLiteral("https://пример.рф/путь") << QStringList{"0:22:https://пример.рф/путь"};
        QTest::newRow("javascript scheme") << QStringLiteral("javascript:alert(1).x") << QStringList();
        QTest::newRow("local file") << QStringLiteral("file:///etc/passwd.txt") << QStringList();
        QTest::newRow("other scheme") << QStringLiteral("ftp://x.org") << QStringList();
        QTest::newRow("no host") << QStringLiteral("https://.") << QStringList();
        QTest::newRow("inside an address") << QStringLiteral("me@www.mail.org") << QStringList();
        QTest::newRow("in a quoted attribute") << QStringLiteral("<a href='http://evil.example'>")
                                               << QStringList{"9:19:http://evil.example"};
    }
    void findLinks()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, links);
        QStringList found;
        // The qel:: prefix is needed because inside this class the name findLinks means the test
        // slot, which hides the free function. The formatSize and waveformBars calls below are
        // qualified for the same reason.
        for (const TextLink& l : qel::findLinks(text))
            found << QStringLiteral("%1:%2:%3").arg(l.start).arg(l.length).arg(l.url.toString());
        QCOMPARE(found, links);
    }

    void textPositionsFollowTheLines()
    {
        TextBlock block;
        block.setText(QStringLiteral("первая\nвторая"), themeFont(FontFamily::dmSans, 14), 20, std::nullopt);
        const QSizeF size = block.layout(500);
        QCOMPARE(size.height(), 40.0);  // the line break is kept
        QCOMPARE(block.positionAt(QPointF(-5, -5)), 0);
        // Lines are 20 high, so y = 30 is on the second one. It starts at 7: six letters and the
        // line break come before it.
        QCOMPARE(block.positionAt(QPointF(0, 30)), 7);
        QCOMPARE(block.positionAt(QPointF(400, 30)), 13);
        // A point below the block gives the end of the text, 7 + 6 = 13, even at x = 0, so a
        // selection dragged past the bottom takes in the last line completely.
        QCOMPARE(block.positionAt(QPointF(0, 100)), 13);
    }

    void reactionCountsKeepArrivalOrder()
    {
        const QList<std::pair<QString, QStringList>> map{
            {QStringLiteral("🔥"), {"peer"}}, {QStringLiteral("❤️"), {"peer", "me"}}, {QStringLiteral("👍"), {}}};
        // Entries keep the order of the list and are not sorted by count. A reaction nobody holds
        // any more is dropped, and the flag is true only where the given user is among the names.
        const QList<ReactionCount> counts = reactionCounts(map, QStringLiteral("me"));
        QCOMPARE(counts, (QList<ReactionCount>{{QStringLiteral("🔥"), 1, false}, {QStringLiteral("❤️"), 2, true}}));
    }

    void formatSize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 Б");
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1,0 КБ");
        QTest::newRow("1536") << qint64(1536) << QStringLiteral("1,5 КБ");
        // The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it stays in
        // kilobytes, and 1023.999 rounds to 1024,0.
        QTest::newRow("1048575") << qint64(1048575) << QStringLiteral("1024,0 КБ");
        QTest::newRow("1048576") << qint64(1048576) << QStringLiteral("1,0 МБ");
    }
    void formatSize()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(qel::formatSize(bytes), text);
    }

    void fileCardKinds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<QString>("title");
        // The helper's mime type says nothing about audio, so here the file name decides, whatever
        // its case. The extension has to match as a whole, which the mp3x row checks, and without
        // a name the mime type can decide instead.
        QTest::newRow("FLAC in upper case") << attachment("file", R"(,"filename":"Song.FLAC")") << true << "Song.FLAC";
        QTest::newRow("mp3x is no audio") << attachment("file", R"(,"filename":"a.mp3x")") << false << "a.mp3x";
        QTest::newRow("audio mime without a name")
            << QStringLiteral(R"({"attachment":true,"kind":"audio","media_id":"m","key":"k","mime":"audio/ogg","size":1})")
            << true << "Аудиозапись";
        QTest::newRow("image without a name") << attachment("image") << false << "Файл";
    }
    void fileCardKinds()
    {
        QFETCH(QString, text);
        QFETCH(bool, audio);
        QFETCH(QString, title);
        FileMessageElement e(row(QStringLiteral("a"), text));
        QCOMPARE(e.isAudio(), audio);
        QCOMPARE(e.title(), title);
    }

    void voiceNoteTime_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("current");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<qint64>("playerDuration");
        QTest::addColumn<QString>("time");
        QTest::addColumn<qreal>("progress");
        // A descriptor without a duration shows 0:08 as its length instead of zero.
        QTest::newRow("no duration, not playing") << "" << false << qint64(0) << qint64(0) << "0:00 / 0:08" << 0.0;
        QTest::newRow("75 s, not playing") << R"(,"duration":75)" << false << qint64(0) << qint64(0) << "0:00 / 1:15" << 0.0;
        // A position of 30 s is passed, but the note is not the current track, so it is ignored.
        QTest::newRow("another track plays") << R"(,"duration":75)" << false << qint64(30000) << qint64(0) << "0:00 / 1:15"
                                             << 0.0;
        // Positions are in milliseconds and the descriptor's duration in seconds: 7500 / 75000
        // gives 0.1, and the text cuts 7.5 s down to 0:07.
        QTest::newRow("playing at 7 s") << R"(,"duration":75)" << true << qint64(7500) << qint64(0) << "0:07 / 1:15"
                                        << 0.1;
        // A player duration above zero replaces the descriptor's: 5000 / 10000 is 0.5, where 75 s
        // would have given about 0.07.
        QTest::newRow("the player knows better") << R"(,"duration":75)" << true << qint64(5000) << qint64(10000)
                                                 << "0:05 / 0:10" << 0.5;
        // The position is held at the duration, so 9 s of a 2 s note shows 0:02 and a progress of
        // exactly 1.
        QTest::newRow("past the end") << R"(,"duration":2)" << true << qint64(9000) << qint64(0) << "0:02 / 0:02" << 1.0;
    }
    void voiceNoteTime()
    {
        QFETCH(QString, extra);
        QFETCH(bool, current);
        QFETCH(qint64, position);
        QFETCH(qint64, playerDuration);
        QFETCH(QString, time);
        QFETCH(qreal, progress);
        VoiceMessageElement e(row(QStringLiteral("a"), attachment("voice", extra)));
        e.setPlayback(PlaybackState{current, current, position, playerDuration});
        QCOMPARE(e.timeText(), time);
        QCOMPARE(e.progress(), progress);
        // None of the rows carries levels in its descriptor, so the element falls back to the
        // default waveform.
        QCOMPARE(e.levels(), defaultWaveform());
    }

    void waveformBars()
    {
        const QList<qint64> levels(24, 50);
        auto bars = qel::waveformBars(levels, QSizeF(200, 24), 0.5);
        QCOMPARE(bars.size(), size_t(24));
        // The first and last centres sit 1.5 inside the edges, which leaves 197 for 23 gaps of
        // about 8.57 each. At half progress bar 11, near 95.7, is played and bar 12, near 104.3,
        // is not.
        QCOMPARE(bars.front().centreX, 1.5);
        QVERIFY(qAbs(bars.back().centreX - 198.5) < 1e-9);
        for (size_t i = 0; i < bars.size(); ++i)
            QCOMPARE(bars[i].played, i <= 11);
        bars = qel::waveformBars(levels, QSizeF(200, 24), 0);
        // At progress 0 the first bar already counts as played; with NaN none does.
        QCOMPARE(std::count_if(bars.begin(), bars.end(), [](const WaveformBar& b) { return b.played; }), 1);
        bars = qel::waveformBars(levels, QSizeF(200, 24), std::nan(""));
        QCOMPARE(std::count_if(bars.begin(), bars.end(), [](const WaveformBar& b) { return b.played; }), 0);

        // Levels are clamped to 15 %..100 % of the height and centred.
        bars = qel::waveformBars({0, 10, 250}, QSizeF(100, 20), 1);
        // Level 0 and level 10 both rise to the 15 % floor, 3 of 20, and centring puts the top at
        // (20 - 3) / 2 = 8.5. Level 250 is held at 100 % and fills the height.
        QCOMPARE(bars[0].bottom - bars[0].top, 3.0);
        QCOMPARE(bars[1].bottom - bars[1].top, 3.0);
        QCOMPARE(bars[1].top, 8.5);
        QCOMPARE(bars[2].top, 0.0);
        QCOMPARE(bars[2].bottom, 20.0);
        // A single level leaves no gaps to share the width between, so its centre stays at the
        // left inset. No levels or no width give no bars.
        QCOMPARE(qel::waveformBars({40}, QSizeF(100, 20), 0).front().centreX, 1.5);
        QVERIFY(qel::waveformBars({}, QSizeF(100, 20), 0).empty());
        QVERIFY(qel::waveformBars({40}, QSizeF(0, 20), 0).empty());
    }

    // Every form offers a stop while its transfer runs, and our failed upload offers to send it
    // again or drop it; an upload offers neither play nor download.
    void transferControls_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QList<int>>("offered");
        QTest::addColumn<QList<int>>("absent");
        const int cancel = int(MediaControl::cancel);
        const int retry = int(MediaControl::retry);
        const int play = int(MediaControl::play);
        const int download = int(MediaControl::download);
        for (const char* kind : {"file", "photo", "voice", "video_note"})
            QTest::addRow("%s fetched", kind) << QString::fromLatin1(kind) << false << false << QList<int>{cancel}
                                              << QList<int>{download, retry};
        QTest::addRow("audio file sent") << QStringLiteral("audio") << true << false << QList<int>{cancel}
                                         << QList<int>{play, download};
        QTest::addRow("voice sent") << QStringLiteral("voice") << true << false << QList<int>{cancel} << QList<int>{play};
        for (const char* kind : {"file", "photo", "voice"})
            QTest::addRow("%s failed", kind) << QString::fromLatin1(kind) << true << true << QList<int>{retry, cancel}
                                             << QList<int>{play, download};
    }
    void transferControls()
    {
        QFETCH(QString, kind);
        QFETCH(bool, outgoing);
        QFETCH(bool, failed);
        QFETCH(QList<int>, offered);
        QFETCH(QList<int>, absent);
        // The helper's mime type is neutral, so the name supplies the sign of audio. Only then
        // does the missing play button in that row mean something.
        const QString extra = kind == u"audio" ? QStringLiteral(R"(,"filename":"song.mp3")") : QString();
        // The row is ours in every case, even in the fetched ones; the direction of the transfer
        // comes from the state's outgoing flag, not from the author of the message.
        std::unique_ptr<MessageElement> e = makeMessageElement(row(QStringLiteral("a"), attachment(kind, extra), true));
        auto* bubble = dynamic_cast<MediaBubble*>(e.get());
        QVERIFY(bubble);
        // The table gives only two flags and the rest follows from them: a transfer that has not
        // failed is busy, can be cancelled and stands at 40 %, while a failed one is idle and has
        // no progress.
        TransferState state;
        state.outgoing = outgoing;
        state.sendFailed = failed;
        state.busy = !failed;
        state.cancellable = !failed;
        state.progress = failed ? std::nullopt : std::optional<qreal>(0.4);
        bubble->setTransfer(state);
        const LayoutContext ctx{900, 0.75};
        const int h = e->height(ctx);
        QSet<int> found;
        // Controls are found the way a click finds them, by probing the row on a 2-pixel grid. The
        // test therefore does not depend on where a form places its buttons, only on their being
        // at least 2 pixels wide and high.
        for (int y = 0; y < h; y += 2)
            for (int x = 0; x < 900; x += 2) {
                const HitResult hit = e->hitTest(QPointF(x, y), ctx);
                if (hit.part == HitPart::mediaControl)
                    found.insert(int(hit.control));
            }
        for (int c : offered)
            QVERIFY2(found.contains(c), qPrintable(QStringLiteral("control %1 missing").arg(c)));
        for (int c : absent)
            QVERIFY2(!found.contains(c), qPrintable(QStringLiteral("control %1 offered").arg(c)));
        // It paints in every state.
        QImage canvas(900, h, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&canvas);
        PaintContext paint;
        paint.layout = ctx;
        e->paint(p, paint);
    }

    // Width is limited to 280 and to the pane, and the height follows the aspect: 280 * 1200 /
    // 1600 = 210. The height is then held between 0.45 and 1.35 of the width, so the tall
    // picture's 1120 becomes 378 and the panorama's 35 becomes 126. An unknown size gets a fixed
    // box.
    void photoKeepsItsAspectWithinBounds_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<qreal>("maxWidth");
        QTest::addColumn<QSizeF>("shown");
        QTest::newRow("landscape") << QSize(1600, 1200) << 600.0 << QSizeF(280, 210);
        QTest::newRow("tall is cropped") << QSize(1000, 4000) << 600.0 << QSizeF(280, 378);
        QTest::newRow("panorama is cropped") << QSize(4000, 500) << 600.0 << QSizeF(280, 126);
        QTest::newRow("narrow pane") << QSize(1000, 1000) << 200.0 << QSizeF(200, 200);
        QTest::newRow("not known yet") << QSize() << 600.0 << QSizeF(220, 150);
    }
    void photoKeepsItsAspectWithinBounds()
    {
        QFETCH(QSize, image);
        QFETCH(qreal, maxWidth);
        QFETCH(QSizeF, shown);
        QCOMPARE(PhotoMessageElement::displaySize(image, maxWidth), shown);
    }

    void photoGrowsWhenItsPictureArrives()
    {
        PhotoMessageElement e(row(QStringLiteral("a"), attachment("photo")));
        const LayoutContext ctx{800, 0.75};
        const int placeholder = e.height(ctx);
        e.setTransfer(TransferState{false, std::nullopt, true});
        QVERIFY(e.height(ctx) < placeholder);  // the error box is shorter
        QImage picture(1000, 1300, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        // The failed state is still set, so the picture has to win over the error box. At 1000 by
        // 1300 it shows 280 by 364, well above the 150 of the placeholder box. Both setters have
        // to drop the cached height for these checks to pass.
        e.setImage(picture);
        QVERIFY(e.height(ctx) > placeholder);
    }

    void daySeparator_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("text");
        QTest::newRow("today") << QDate(2025, 6, 10) << QStringLiteral("Сегодня");
        QTest::newRow("yesterday") << QDate(2025, 6, 9) << QStringLiteral("Вчера");
        // The year is left out when it is the same as that of the reference day, and added
        // otherwise.
        QTest::newRow("this year") << QDate(2025, 3, 1) << QStringLiteral("1 марта");
        QTest::newRow("another year") << QDate(2024, 12, 31) << QStringLiteral("31 декабря 2024");
    }
    void daySeparator()
    {
        QFETCH(QDate, day);
        QFETCH(QString, text);
        QCOMPARE(daySeparatorText(day, QDate(2025, 6, 10)), text);
    }

    // The running sums against a plain loop, over random heights and edits.
    void rowHeightsMatchAPlainSum()
    {
        // A fixed seed makes each run repeat the same edits, so a failure can be reproduced.
        std::mt19937 rng(3);
        RowHeights rows;
        std::vector<int> plain(1000);
        for (int& h : plain)
            h = 1 + int(rng() % 200);
        rows.reset(1000, 0);
        for (int i = 0; i < 1000; ++i)
            rows.set(i, plain[size_t(i)]);
        for (int round = 0; round < 300; ++round) {
            const int op = int(rng() % 3);
            // The position may equal the row count, which is valid for an insertion at the end but
            // not for removing or setting. The other two branches check for it, and such a round
            // changes nothing. At most 300 of the 1000 rows can go, so the modulo by the size
            // never meets zero.
            const int at = int(rng() % (plain.size() + 1));
            if (op == 0) {
                const int n = 1 + int(rng() % 5);
                rows.insert(at, n, 40);
                plain.insert(plain.begin() + at, size_t(n), 40);
            } else if (op == 1 && at < int(plain.size())) {
                rows.remove(at, 1);
                plain.erase(plain.begin() + at);
            } else if (at < int(plain.size())) {
                const int h = int(rng() % 300);  // zero-height rows included
                rows.set(at, h);
                plain[size_t(at)] = h;
            }
            qint64 top = 0;
            const int probe = int(rng() % plain.size());
            for (int i = 0; i < probe; ++i)
                top += plain[size_t(i)];
            QCOMPARE(rows.top(probe), top);
            // A row without height covers no pixel, so indexAt() cannot return it. For the others
            // both the first and the last pixel have to lead back to the row, also when
            // zero-height rows before it share the same top.
            if (plain[size_t(probe)] > 0) {
                QCOMPARE(rows.indexAt(top), probe);
                QCOMPARE(rows.indexAt(top + plain[size_t(probe)] - 1), probe);
            }
        }
        QCOMPARE(rows.count(), int(plain.size()));
        // Positions outside the content are held to the first or last row, so a scroll past either
        // end still finds one. Only an empty list gives -1, which callers have to check before
        // using the index.
        QCOMPARE(rows.indexAt(-10), 0);
        QCOMPARE(rows.indexAt(rows.total() + 10), rows.count() - 1);
        RowHeights empty;
        QCOMPARE(empty.indexAt(0), -1);
    }
};

// Creates the application object that fonts and painting need, then runs the slots. The moc output
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHistoryElements)
#include "test_history_elements.moc"
