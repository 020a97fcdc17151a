// The history view as a widget under the offscreen platform, driven with real mouse and key
// events: what it lays out, where it keeps the reader while rows come and change, what a click
// on each part of a bubble reports, selection and copy, links.

#include "history_view/history_source.h"
#include "history_view/history_view.h"
#include "history_view/media_elements.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace qel;

namespace {

const IsoTime kStart = IsoTime::parse(u"2024-03-01T08:00:00Z");

MessageRow textRow(const QString& id, const QString& text, bool mine = false, int minute = 0)
{
    MessageRow r;
    r.id = id;
    r.isMine = mine;
    r.text = text;
    r.createdAt = IsoTime(kStart.microsSinceEpoch() + qint64(minute) * 60'000'000, true);
    return r;
}

// Rows of different heights, a few minutes apart, so that estimates are wrong both ways.
std::vector<std::unique_ptr<HistoryElement>> chat(int count, const QString& prefix = QStringLiteral("m"), int minute = 0)
{
    std::vector<std::unique_ptr<HistoryElement>> rows;
    for (int i = 0; i < count; ++i) {
        const QString text = QStringLiteral("сообщение %1 ").arg(i).repeated(1 + (i * 7) % 13);
        rows.push_back(makeMessageElement(textRow(prefix + QString::number(i), text, i % 3 == 0, minute + i * 3)));
    }
    return rows;
}

struct Opened {
    ListHistorySource source;
    HistoryView view;
};

// A source that holds a window of a longer list, as a chat does: it says so and counts when the
// view tells it that an end is near.
class WindowSource : public ListHistorySource {
public:
    bool moreBefore = true;
    bool moreAfter = true;
    int nearStarts = 0;
    int nearEnds = 0;

    bool hasMoreBefore() const override { return moreBefore; }
    bool hasMoreAfter() const override { return moreAfter; }
    void nearStart() override { ++nearStarts; }
    void nearEnd() override { ++nearEnds; }
    void setEdges(bool before, bool after)
    {
        moreBefore = before;
        moreAfter = after;
        Q_EMIT edgesChanged();
    }
};

std::unique_ptr<Opened> open(std::vector<std::unique_ptr<HistoryElement>> rows, QSize size = QSize(600, 500))
{
    auto o = std::make_unique<Opened>();
    o->source.resetWith(std::move(rows));
    o->view.resize(size);
    o->view.setSource(&o->source);
    o->view.show();
    QCoreApplication::processEvents();
    return o;
}

// The notices the view queued so far have gone out: a call queued after them has run.
bool noticesDelivered(HistoryView& view)
{
    bool ran = false;
    QMetaObject::invokeMethod(&view, [&ran] { ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&ran] { return ran; });
}

int laidOut(ListHistorySource& source)
{
    int n = 0;
    for (int i = 0; i < source.count(); ++i)
        n += source.elementAt(i)->layoutCount() > 0;
    return n;
}

// The viewport points of one row whose hit passes `test`, on a 2-pixel grid.
QList<QPoint> pointsOf(HistoryView& view, int index, const std::function<bool(const HitResult&)>& test)
{
    QList<QPoint> points;
    const QRect r = view.elementRect(index);
    for (int y = r.top(); y < r.bottom(); y += 2) {
        for (int x = 0; x < view.viewport()->width(); x += 2) {
            if (test(view.hitAt(QPoint(x, y))))
                points.append(QPoint(x, y));
        }
    }
    return points;
}

QList<QPoint> pointsOf(HistoryView& view, int index, HitPart part)
{
    return pointsOf(view, index, [part](const HitResult& h) { return h.part == part; });
}

QRect bounds(const QList<QPoint>& points)
{
    QRect r;
    for (const QPoint& p : points)
        r |= QRect(p, QSize(1, 1));
    return r;
}

QPoint textPoint(HistoryView& view, int index, int position)
{
    const QList<QPoint> points = pointsOf(
        view, index, [position](const HitResult& h) { return h.part == HitPart::text && h.textPosition == position; });
    return points.isEmpty() ? QPoint(-1, -1) : points.first();
}

void click(HistoryView& view, const QPoint& p, Qt::MouseButton button = Qt::LeftButton)
{
    QTest::mouseClick(view.viewport(), button, {}, p);
}

}  // namespace

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

class TestHistoryView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { AppTheme::apply(); }

    void onlyRowsNearTheViewportAreLaidOut()
    {
        auto o = open(chat(10'000));
        HistoryView& view = o->view;
        QVERIFY(view.isAtBottom());
        QCOMPARE(view.lastVisible(), 9'999);
        const int visible = view.lastVisible() - view.firstVisible() + 1;
        QVERIFY(visible >= 3);
        QVERIFY2(laidOut(o->source) <= visible + 12, qPrintable(QString::number(laidOut(o->source))));
        QCOMPARE(view.measuredCount(), laidOut(o->source));
        QCOMPARE(o->source.elementAt(0)->layoutCount(), 0);

        // At the top, the rows left at the bottom give their geometry back.
        QTest::keyClick(&view, Qt::Key_Home);
        QCOMPARE(view.firstVisible(), 0);
        QVERIFY(o->source.elementAt(0)->hasGeometry());
        QVERIFY(!o->source.elementAt(9'999)->hasGeometry());
        QVERIFY(o->source.elementAt(9'999)->hasHeightFor(LayoutContext{view.viewport()->width(), 0.75}));
        QVERIFY(laidOut(o->source) <= 2 * (visible + 12));

        // A new width lays out again only what is near the viewport.
        view.resize(900, 500);
        QCoreApplication::processEvents();
        const LayoutContext wide{view.viewport()->width(), 0.75};
        int relaid = 0;
        for (int i = 0; i < o->source.count(); ++i)
            relaid += o->source.elementAt(i)->hasHeightFor(wide);
        QVERIFY(relaid >= view.lastVisible() + 1);
        QVERIFY(relaid <= view.lastVisible() + 12);
        QCOMPARE(view.firstVisible(), 0);
    }

    void scrollingUpThroughEstimatesNeverJumps()
    {
        auto o = open(chat(3'000));
        HistoryView& view = o->view;
        QScrollBar* bar = view.verticalScrollBar();
        const int measuredAtOpen = view.measuredCount();
        for (int step = 0; step < 60; ++step) {
            const int tracked = view.indexAt(QPoint(10, 300));
            const int top = view.elementRect(tracked).top();
            bar->setValue(bar->value() - 120);
            QCOMPARE(view.elementRect(tracked).top(), top + 120);
        }
        QVERIFY(view.measuredCount() > measuredAtOpen + 20);
        QVERIFY(!view.isAtBottom());
    }

    void aRowAboveThatChangesHeightDoesNotMoveTheView()
    {
        auto o = open(chat(400));
        HistoryView& view = o->view;
        view.scrollToElement(200, false);
        const int above = view.firstVisible() - 1;
        const int tracked = view.firstVisible() + 2;
        const int top = view.elementRect(tracked).top();
        auto* e = static_cast<MessageElement*>(o->source.elementAt(above));
        MessageRow longer = e->row();
        longer.text = QStringLiteral("гораздо длиннее ").repeated(40);
        QVERIFY(e->setRow(longer));
        o->source.notifyChanged(longer.id);
        QCOMPARE(view.elementRect(tracked).top(), top);
        QVERIFY(view.elementRect(above).height() > 100);
    }

    void prependingOlderMessagesKeepsTheView()
    {
        auto o = open(chat(300));
        HistoryView& view = o->view;
        view.scrollToElement(150, false);
        QVERIFY(!view.isAtBottom());
        const int top = view.elementRect(150).top();
        const int first = view.firstVisible();
        o->source.insert(0, chat(200, QStringLiteral("old"), -2000));
        QCOMPARE(o->source.indexOfId(QStringLiteral("m150")), 350);
        QCOMPARE(view.elementRect(350).top(), top);
        QCOMPARE(view.firstVisible(), first + 200);
        QVERIFY(!view.isAtBottom());

        // At the bottom it stays at the bottom.
        view.scrollToBottom();
        o->source.insert(0, chat(50, QStringLiteral("older"), -3000));
        QVERIFY(view.isAtBottom());
        QCOMPARE(view.lastVisible(), o->source.count() - 1);
    }

    // Over a window of a longer list the view tells the source when either end of what it holds
    // comes near, does not stay stuck at an end that is not the list's, and keeps the rows on
    // screen where they are while pages come in and the far end is let go.
    void aWindowIsToldOfItsEndsAndHoldsStill()
    {
        WindowSource source;
        source.resetWith(chat(300));
        HistoryView view;
        view.resize(600, 500);
        view.setSource(&source);
        view.show();
        QCoreApplication::processEvents();
        QVERIFY(noticesDelivered(view));
        QCOMPARE(view.lastVisible(), 299);
        QVERIFY(!view.isAtBottom());  // more lies after what the window holds
        QCOMPARE(source.nearEnds, 1);
        QCOMPARE(source.nearStarts, 0);

        const auto holdsStill = [&](const std::function<void()>& change, int shift) {
            const int tracked = view.firstVisible() + 1;
            const int top = view.elementRect(tracked).top();
            change();
            return view.elementRect(tracked + shift).top() == top;
        };
        // The page after it comes, the oldest are let go: what is on screen stays.
        QVERIFY(holdsStill([&] { source.insert(300, chat(100, QStringLiteral("n"), 2000)); }, 0));
        QVERIFY(holdsStill([&] { source.remove(0, 100); }, -100));
        QVERIFY(noticesDelivered(view));
        QCOMPARE(source.nearEnds, 1);  // no longer near the end

        // Up to the start of the window: told once, and the page in front and the newest let go
        // leave the view where it is.
        view.verticalScrollBar()->setValue(0);
        QVERIFY(noticesDelivered(view));
        QCOMPARE(source.nearStarts, 1);
        view.verticalScrollBar()->setValue(10);
        QVERIFY(noticesDelivered(view));
        QCOMPARE(source.nearStarts, 1);
        QVERIFY(holdsStill([&] { source.insert(0, chat(100, QStringLiteral("o"), -2000)); }, 100));
        QVERIFY(holdsStill([&] { source.remove(source.count() - 100, 100); }, 0));

        // Once the window holds the list's end, the view stays there as rows come.
        view.scrollToBottom();
        source.setEdges(true, false);
        view.scrollToBottom();
        QVERIFY(view.isAtBottom());
        source.append(makeMessageElement(textRow(QStringLiteral("live"), QStringLiteral("новое"), false, 9000)));
        QVERIFY(view.isAtBottom());
        QCOMPARE(view.lastVisible(), source.count() - 1);
    }

    void staysAtTheBottomOnlyWhileTheUserIsThere()
    {
        auto o = open(chat(500));
        HistoryView& view = o->view;
        const int height = view.viewport()->height();
        const auto lastBottom = [&] { return view.elementRect(o->source.count() - 1).bottom(); };

        o->source.append(makeMessageElement(textRow(QStringLiteral("new1"), QStringLiteral("только что"), true, 5000)));
        QVERIFY(view.isAtBottom());
        QCOMPARE(view.lastVisible(), 500);
        QVERIFY(lastBottom() < height && lastBottom() > height - 20);

        // The last row grows (its picture arrived): still the bottom that shows.
        auto photo = std::make_unique<PhotoMessageElement>(
            textRow(QStringLiteral("p"), QStringLiteral(R"({"attachment":true,"kind":"photo","media_id":"x","key":"k","mime":"image/jpeg","size":1})"), false, 5001));
        PhotoMessageElement* picture = photo.get();
        o->source.append(std::move(photo));
        QImage tall(600, 900, QImage::Format_RGB32);
        tall.fill(Qt::darkGreen);
        picture->setImage(tall);
        o->source.notifyChanged(QStringLiteral("p"));
        QVERIFY(view.isAtBottom());
        QVERIFY(lastBottom() < height && lastBottom() > height - 20);

        // Reading further up, arrivals leave the view alone.
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() - 400);
        QVERIFY(!view.isAtBottom());
        const int tracked = view.firstVisible() + 1;
        const int top = view.elementRect(tracked).top();
        for (int i = 0; i < 3; ++i)
            o->source.append(makeMessageElement(textRow(QStringLiteral("late%1").arg(i), QStringLiteral("ещё"), false, 5002 + i)));
        QCOMPARE(view.elementRect(tracked).top(), top);
        QVERIFY(view.lastVisible() < o->source.count() - 1);

        view.scrollToBottom();
        QCOMPARE(view.lastVisible(), o->source.count() - 1);

        // Animated from up there: on its way for a moment, then at the end and staying.
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() - 1200);
        QVERIFY(!view.isAtBottom());
        const int from = view.verticalScrollBar()->value();
        view.scrollToBottom(true);
        QVERIFY(!view.isAtBottom());
        QCOMPARE(view.verticalScrollBar()->value(), from);
        QTRY_VERIFY_WITH_TIMEOUT(view.isAtBottom(), 1000);
        QCOMPARE(view.lastVisible(), o->source.count() - 1);
        QVERIFY(lastBottom() < height && lastBottom() > height - 20);
        o->source.append(makeMessageElement(textRow(QStringLiteral("after"), QStringLiteral("ещё"), true, 5100)));
        QVERIFY(view.isAtBottom());
        QCOMPARE(view.lastVisible(), o->source.count() - 1);
    }

    void onlyTheChangedElementIsLaidOutAgain()
    {
        auto o = open(chat(200));
        HistoryView& view = o->view;
        QList<int> before;
        for (int i = 0; i < o->source.count(); ++i)
            before.append(o->source.elementAt(i)->layoutCount());
        const int changed = view.lastVisible() - 1;
        auto* e = static_cast<MessageElement*>(o->source.elementAt(changed));
        MessageRow r = e->row();
        r.readAt = IsoTime::parse(u"2024-03-02T10:00:00Z");
        r.reactions = {ReactionCount{QStringLiteral("🔥"), 1, false}};
        QVERIFY(e->setRow(r));
        o->source.notifyChanged(r.id);
        // The search mark alone repaints without a layout.
        auto* marked = static_cast<MessageElement*>(o->source.elementAt(changed - 1));
        MessageRow hit = marked->row();
        hit.search = SearchMark::current;
        QVERIFY(marked->setRow(hit));
        o->source.notifyChanged(hit.id);
        for (int i = 0; i < o->source.count(); ++i)
            QCOMPARE(o->source.elementAt(i)->layoutCount(), before[i] + (i == changed ? 1 : 0));
    }

    void everyPartOfABubbleAnswersItsClick()
    {
        std::vector<std::unique_ptr<HistoryElement>> rows;
        MessageRow peer = textRow(QStringLiteral("a"), QStringLiteral("ответ на вопрос"), false, 0);
        peer.reply = ReplyPreview{QStringLiteral("orig"), QStringLiteral("Анна"), QStringLiteral("вопрос")};
        peer.reactions = {{QStringLiteral("❤️"), 2, true}, {QStringLiteral("👍"), 1, false}};
        rows.push_back(makeMessageElement(peer));
        rows.push_back(makeMessageElement(textRow(QStringLiteral("b"), QStringLiteral("моё сообщение"), true, 1)));
        rows.push_back(makeMessageElement(textRow(
            QStringLiteral("c"),
            QStringLiteral(R"({"attachment":true,"kind":"voice","media_id":"v","key":"k","mime":"audio/mp4","size":1})"), false, 2)));
        rows.push_back(makeMessageElement(textRow(
            QStringLiteral("d"),
            QStringLiteral(R"({"attachment":true,"kind":"file","media_id":"f","key":"k","mime":"application/pdf","size":1,"filename":"a.pdf"})"),
            true, 3)));
        MessageRow deleted = textRow(QStringLiteral("e"), QStringLiteral("x"), true, 4);
        deleted.deletedAt = IsoTime::parse(u"2024-03-01T09:00:00Z");
        deleted.reactions = {{QStringLiteral("👍"), 1, false}};
        rows.push_back(makeMessageElement(deleted));
        auto o = open(std::move(rows), QSize(800, 700));
        HistoryView& view = o->view;
        QCOMPARE(view.firstVisible(), 0);
        const int width = view.viewport()->width();

        // Where things are: the peer's bubble on the left, the own one on the right with its
        // reaction button before it, the pills under the bubble in arrival order.
        const QRect peerBubble = bounds(pointsOf(view, 0, [](const HitResult& h) {
            return h.part == HitPart::bubble || h.part == HitPart::text || h.part == HitPart::replyPreview;
        }));
        QVERIFY(peerBubble.left() < 30 && peerBubble.right() < width * 3 / 4);
        const QRect ownBubble =
            bounds(pointsOf(view, 1, [](const HitResult& h) { return h.part == HitPart::bubble || h.part == HitPart::text; }));
        QVERIFY(ownBubble.right() > width - 30 && ownBubble.left() > width / 4);
        QVERIFY(bounds(pointsOf(view, 1, HitPart::reactionButton)).right() < ownBubble.left());
        QVERIFY(bounds(pointsOf(view, 0, HitPart::reactionButton)).left() > peerBubble.right());
        const QList<QPoint> hearts = pointsOf(view, 0, [](const HitResult& h) { return h.emoji == QStringLiteral("❤️"); });
        const QList<QPoint> thumbs = pointsOf(view, 0, [](const HitResult& h) { return h.emoji == QStringLiteral("👍"); });
        QVERIFY(!hearts.isEmpty() && !thumbs.isEmpty());
        QVERIFY(bounds(hearts).top() > peerBubble.bottom());
        QVERIFY(bounds(hearts).right() < bounds(thumbs).left());
        const QRect reply = bounds(pointsOf(view, 0, HitPart::replyPreview));
        QVERIFY(reply.bottom() < bounds(pointsOf(view, 0, HitPart::text)).top());
        QVERIFY(pointsOf(view, 4, HitPart::reactionPill).isEmpty());
        QVERIFY(pointsOf(view, 4, HitPart::reactionButton).isEmpty());

        QSignalSpy pills(&view, &HistoryView::reactionPillClicked);
        QSignalSpy buttons(&view, &HistoryView::reactionButtonClicked);
        QSignalSpy replies(&view, &HistoryView::replyPreviewClicked);
        QSignalSpy media(&view, &HistoryView::mediaControlClicked);
        QSignalSpy activated(&view, &HistoryView::elementActivated);
        QSignalSpy menus(&view, &HistoryView::contextMenuRequested);

        click(view, thumbs.first());
        QCOMPARE(pills.count(), 1);
        QCOMPARE(pills.takeFirst(), (QVariantList{0, QStringLiteral("👍")}));
        click(view, pointsOf(view, 1, HitPart::reactionButton).first());
        QCOMPARE(buttons.takeFirst(), QVariantList{1});
        click(view, reply.center());
        QCOMPARE(replies.takeFirst(), (QVariantList{0, QStringLiteral("orig")}));
        click(view, bounds(pointsOf(view, 2, [](const HitResult& h) { return h.control == MediaControl::play; })).center());
        QCOMPARE(media.takeFirst(), (QVariantList{2, QVariant::fromValue(MediaControl::play)}));
        click(view, bounds(pointsOf(view, 3, [](const HitResult& h) { return h.control == MediaControl::download; })).center());
        QCOMPARE(media.takeFirst(), (QVariantList{3, QVariant::fromValue(MediaControl::download)}));
        click(view, pointsOf(view, 1, HitPart::text).first());
        QCOMPARE(activated.takeFirst(), QVariantList{1});
        QVERIFY(pills.isEmpty() && buttons.isEmpty() && replies.isEmpty() && media.isEmpty() && menus.isEmpty());

        // The options open from anywhere on the row, beside the bubble too.
        const QPoint beside(width - 10, view.elementRect(0).center().y());
        QContextMenuEvent menu(QContextMenuEvent::Mouse, beside, view.viewport()->mapToGlobal(beside));
        QApplication::sendEvent(view.viewport(), &menu);
        QCOMPARE(menus.count(), 1);
        QCOMPARE(menus.takeFirst().at(0).toInt(), 0);

        // A long press opens them too, and is no click.
        const QPoint ownText = pointsOf(view, 1, HitPart::text).first();
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, ownText);
        QTRY_COMPARE(menus.count(), 1);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, ownText);
        QCOMPARE(menus.takeFirst().at(0).toInt(), 1);
        QVERIFY(activated.isEmpty());
    }

    void linksOpenInTheBrowser()
    {
        UrlCatcher browser;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        std::vector<std::unique_ptr<HistoryElement>> rows;
        rows.push_back(makeMessageElement(textRow(QStringLiteral("a"), QStringLiteral("смотри https://example.org/путь?q=1, пока"))));
        auto o = open(std::move(rows));
        HistoryView& view = o->view;
        QSignalSpy activated(&view, &HistoryView::linkActivated);
        const QList<QPoint> link = pointsOf(view, 0, HitPart::link);
        QVERIFY(!link.isEmpty());
        QCOMPARE(view.hitAt(link.first()).tooltip, QStringLiteral("https://example.org/путь?q=1"));

        click(view, bounds(link).center());
        QCOMPARE(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/путь?q=1"))});
        QCOMPARE(activated.count(), 1);

        view.setOpensLinks(false);
        click(view, bounds(link).center());
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(activated.count(), 2);
        // The words around it are text, not link.
        QVERIFY(!pointsOf(view, 0, HitPart::text).isEmpty());
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void selectionRunsAcrossMessagesAndCopies()
    {
        const QString markup = QStringLiteral("<b>x</b> &amp; <br>");
        std::vector<std::unique_ptr<HistoryElement>> rows;
        rows.push_back(makeMessageElement(textRow(QStringLiteral("a"), QStringLiteral("alpha one"), false, 0)));
        rows.push_back(makeMessageElement(textRow(QStringLiteral("b"), QStringLiteral("beta two"), true, 1)));
        rows.push_back(makeMessageElement(textRow(
            QStringLiteral("p"),
            QStringLiteral(R"({"attachment":true,"kind":"photo","media_id":"x","key":"k","mime":"image/jpeg","size":1})"), false, 2)));
        rows.push_back(makeMessageElement(textRow(QStringLiteral("c"), QStringLiteral("gamma three"), false, 3)));
        rows.push_back(makeMessageElement(textRow(QStringLiteral("d"), markup, false, 4)));
        auto o = open(std::move(rows), QSize(700, 800));
        HistoryView& view = o->view;
        QCOMPARE(view.firstVisible(), 0);

        const QPoint from = textPoint(view, 0, 6);
        const QPoint to = textPoint(view, 3, 5);
        QVERIFY(from.x() >= 0 && to.x() >= 0);
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
        QTest::mouseMove(view.viewport(), to);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);
        QVERIFY(view.hasSelection());
        QCOMPARE(view.selectedText(), QStringLiteral("one\nbeta two\ngamma"));  // the photo adds no text

        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("one\nbeta two\ngamma"));

        // A click elsewhere drops it; a double click takes a word, a third click the line.
        const QPoint two = textPoint(view, 1, 2);
        click(view, two);
        QVERIFY(!view.hasSelection());
        const QPoint beta = textPoint(view, 1, 1);
        QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, beta);
        QCOMPARE(view.selectedText(), QStringLiteral("beta"));
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, beta);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, beta);
        QCOMPARE(view.selectedText(), QStringLiteral("beta two"));

        // Markup is copied as the characters that were sent.
        QGuiApplication::clipboard()->clear();
        view.selectAll();
        view.copySelection();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("alpha one\nbeta two\ngamma three\n") + markup);

        // Rows removed inside the selection leave it; removing an end drops it rather than
        // letting it point at another row.
        o->source.remove(1, 1);
        QCOMPARE(view.selectedText(), QStringLiteral("alpha one\ngamma three\n") + markup);
        o->source.remove(3, 1);
        QVERIFY(!view.hasSelection());
    }

    void scrollingToAnElementAndTheNotices()
    {
        auto o = open(chat(1'000));
        HistoryView& view = o->view;
        QSignalSpy top(&view, &HistoryView::reachedTop);
        QSignalSpy range(&view, &HistoryView::visibleRangeChanged);
        QVERIFY(noticesDelivered(view));
        QCOMPARE(top.count(), 0);  // a long chat opens at its end

        view.scrollToElement(8, false);
        const QRect r = view.elementRect(8);
        QVERIFY(qAbs(r.center().y() - view.viewport()->height() / 2) <= 2);
        QTRY_COMPARE(top.count(), 1);
        QTRY_VERIFY(!range.isEmpty());
        const QVariantList last = range.last();
        QVERIFY(last.at(0).toInt() <= 8 && last.at(1).toInt() >= 8);
        QCOMPARE(last.at(0).toInt(), view.firstVisible());

        view.scrollToElement(5, false);
        QVERIFY(noticesDelivered(view));
        QCOMPARE(top.count(), 1);  // once per approach

        // Older rows arrive in front: the view stays, the notice is armed again.
        o->source.insert(0, chat(100, QStringLiteral("old"), -1000));
        QCOMPARE(view.firstVisible() >= 100, true);
        QTest::keyClick(&view, Qt::Key_Home);
        QTRY_COMPARE(top.count(), 2);

        // Animated, it ends on the element too.
        view.scrollToElement(900, true);
        QTRY_VERIFY(view.firstVisible() <= 900 && view.lastVisible() >= 900);
        QTRY_VERIFY(qAbs(view.elementRect(900).center().y() - view.viewport()->height() / 2) <= 2);
    }

    // Up and Down move the keyboard's selection over the messages and keep the one it stands on
    // in view; it is painted (the ring) while the view has the focus; Enter, Return, the Menu key,
    // Shift+F10 and a context menu from the keyboard ask for its menu; Esc drops it, and then
    // leaves to the screen around.
    void theKeyboardSelectsAMessageAndOpensItsMenu()
    {
        auto o = open(chat(200));
        HistoryView& view = o->view;
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(view.hasFocus());
        QSignalSpy menus(&view, &HistoryView::contextMenuRequested);
        QCOMPARE(view.currentElement(), -1);
        QTest::keyClick(&view, Qt::Key_Return);
        QCOMPARE(menus.count(), 0);  // nothing selected: nothing to open

        const auto wholeInView = [&](int index) {
            const QRect r = view.elementRect(index);
            return r.top() >= 0 && r.bottom() < view.viewport()->height();
        };
        const int last = view.lastVisible();
        QCOMPARE(last, 199);
        QTest::keyClick(&view, Qt::Key_Up);
        QCOMPARE(view.currentElement(), last);
        QVERIFY(wholeInView(last));
        const int firstShown = view.firstVisible();
        for (int i = 1; i <= 30; ++i) {
            QTest::keyClick(&view, Qt::Key_Up);
            QCOMPARE(view.currentElement(), last - i);
            QVERIFY2(wholeInView(last - i), qPrintable(QString::number(last - i)));
        }
        QVERIFY(view.currentElement() < firstShown);  // it scrolled up with the selection
        QVERIFY(!view.isAtBottom());
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.currentElement(), last - 29);
        QVERIFY(wholeInView(last - 29));

        // Painted by the element: the ring is there with the focus, gone without (the view's own
        // ring, along the viewport's sides, is left out).
        int current = view.currentElement();
        const auto picture = [&] {
            QCoreApplication::processEvents();
            return view.viewport()->grab(view.elementRect(current).adjusted(8, -6, -8, 6)).toImage();
        };
        const QImage selected = picture();
        view.clearFocus();
        QTRY_VERIFY(!view.hasFocus());
        const QImage unfocused = picture();
        QVERIFY(selected != unfocused);
        view.setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(view.hasFocus());
        QCOMPARE(picture(), selected);

        // Each key asks for the menu of the selected message, at its place.
        const QList<std::pair<int, Qt::KeyboardModifiers>> keys{
            {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Menu, Qt::NoModifier},
            {Qt::Key_F10, Qt::ShiftModifier}};
        for (const auto& [k, modifiers] : keys) {
            menus.clear();
            QTest::keyClick(&view, Qt::Key(k), modifiers);
            QCOMPARE(menus.count(), 1);
            QCOMPARE(menus.first().at(0).toInt(), current);
            const QPoint at = view.viewport()->mapFromGlobal(menus.first().at(2).toPoint());
            QVERIFY(view.elementRect(current).contains(at));
        }
        menus.clear();
        QContextMenuEvent fromKeyboard(QContextMenuEvent::Keyboard, QPoint(5, 5), view.viewport()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(view.viewport(), &fromKeyboard);
        QCOMPARE(menus.count(), 1);
        QCOMPARE(menus.first().at(0).toInt(), current);

        // Rows that come in front move the selection with its message.
        o->source.insert(0, chat(10, QStringLiteral("old"), -1000));
        QCOMPARE(view.currentElement(), current + 10);
        current += 10;
        QCOMPARE(picture(), selected);

        // Esc drops it; the next Esc is the screen's.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&view, &escape);
        QVERIFY(escape.isAccepted());
        QCOMPARE(view.currentElement(), -1);
        QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&view, &again);
        QVERIFY(!again.isAccepted());
        QCOMPARE(picture(), unfocused);

        // Down from nothing starts at the first visible message; a click hands over to the pointer.
        const int top = view.firstVisible();
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.currentElement(), top);
        click(view, view.elementRect(view.lastVisible()).center());
        QCOMPARE(view.currentElement(), -1);
    }

    // A source whose notices do not match its rows must not make the view index past them.
    void noticesThatDoNotFitAreTakenAsAReset()
    {
        auto o = open(chat(10));
        HistoryView& view = o->view;
        Q_EMIT o->source.inserted(999, 5);
        QCOMPARE(view.lastVisible(), 9);
        Q_EMIT o->source.removed(0, 50);
        QCOMPARE(view.lastVisible(), 9);
        Q_EMIT o->source.inserted(0, 1);  // claims a row the source does not have
        QCOMPARE(view.lastVisible(), 9);
        Q_EMIT o->source.changed(QStringLiteral("no such id"));
        QVERIFY(view.isAtBottom());
    }

    void bubbleWidthFollowsThePane()
    {
        QWidget window;
        window.resize(1600, 900);
        ListHistorySource source;
        source.append(makeMessageElement(textRow(QStringLiteral("a"), QStringLiteral("очень длинное сообщение ").repeated(20))));
        HistoryView view(&window);
        view.setGeometry(0, 0, 600, 900);
        view.setSource(&source);
        window.show();
        QCoreApplication::processEvents();
        const auto bubbleWidth = [&] {
            return bounds(pointsOf(view, 0, [](const HitResult& h) { return h.part == HitPart::text || h.part == HitPart::bubble; }))
                .width();
        };
        const int pane = view.viewport()->width();
        QVERIFY(bubbleWidth() <= pane * 3 / 4);
        QVERIFY(bubbleWidth() > pane * 3 / 4 - 12);
        view.setBubbleFraction(0.6);
        QVERIFY(bubbleWidth() <= pane * 6 / 10);
        QVERIFY(bubbleWidth() > pane * 6 / 10 - 12);
    }
};

QTEST_MAIN(TestHistoryView)
#include "test_history_view.moc"
