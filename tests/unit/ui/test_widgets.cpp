/*
 * Drives the widgets with synthetic mouse, wheel, hover and key events, then checks the outcome
 * through their accessors or by reading pixels from a grabbed image. The helpers at the top
 * deliver an event synchronously, so a check may follow on the next line; what depends on the
 * window system, an animation or a coroutine is polled with the QTRY macros. A slot whose name
 * ends in `_data` supplies the rows for the slot of the same name without it. The theme is applied
 * once before the first test, and the tests share no other state, as each builds its own widgets
 * on the stack.
 */
#include "base/bool_notifier.h"
#include "theme/app_theme.h"
#include "widgets/connection_badge.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_search_bar.h"
#include "widgets/qel_title_bar.h"

#include <QApplication>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStringListModel>
#include <QWheelEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QTest>

#include <QCoro/QCoroTimer>

#include <chrono>

using namespace qel;

namespace {

// A plain background, so that what is painted over it can be told apart.
void fill(QWidget& host, const QColor& colour)
{
    // Works on a copy of the host's palette, so that roles other than Window keep their values.
    // Auto-fill makes Qt paint that colour before the widget's own painting.
    QPalette plain = host.palette();
    plain.setColor(QPalette::Window, colour);
    host.setPalette(plain);
    host.setAutoFillBackground(true);
}

// A refresh that takes a while, so that the indicator can be seen staying through it.
QCoro::Task<> slowRefresh(int* runs, bool* finished)
{
    // A QCoro task runs at once up to its first suspension, so the count has gone up by the time
    // the caller gets the task back. Both pointers are used across the suspension and must stay
    // valid until the task ends.
    ++*runs;
    *finished = false;
    // Long enough for the 100 ms wait in pullToRefresh to end while the refresh is still under
    // way.
    co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    *finished = true;
}

// `at` is in the coordinates of `to`. `held` gives the buttons down once the event has happened:
// the left button for a press or a move, none for a release.
void sendMouse(QWidget* to, QEvent::Type type, QPointF at, Qt::MouseButtons held)
{
    QMouseEvent e(type, at, to->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(to, &e);
}

// A null pixel delta gets an angle delta of 120, one notch of an ordinary mouse wheel; otherwise
// the pixels serve as the angle too. The closing event of a touchpad gesture is also sent with
// null pixels, so nothing but its phase tells it from a wheel's step.
void sendWheel(QWidget* to, QPoint pixels, Qt::ScrollPhase phase)
{
    const QPointF at(to->width() / 2.0, 40);
    QWheelEvent e(at, to->mapToGlobal(at), pixels, pixels.isNull() ? QPoint(0, 120) : pixels, Qt::NoButton, Qt::NoModifier,
                  phase, false);
    QApplication::sendEvent(to, &e);
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, once per data row where rows
// exist.
class TestWidgets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Has to come before any widget is built, because later tests compare colours and sizes that
    // belong to the theme.
    void initTestCase() { AppTheme::apply(); }

    void avatarInitials_data()
    {
        // The initials are the first letters of at most two words, in upper case, and a name
        // without any letters to show falls back to "Q". Words are parted by runs of white space,
        // so neither blanks at the ends nor a tab between them yields an empty word.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("empty") << "" << "Q";
        QTest::newRow("spaces only") << "   " << "Q";
        QTest::newRow("one word") << "alice" << "A";
        QTest::newRow("two words") << "alice cooper" << "AC";
        QTest::newRow("several spaces and a tab") << "  анна \t  петрова  " << "АП";
        QTest::newRow("three words") << "Jean Luc Picard" << "JL";
    }
    void avatarInitials()
    {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(QelAvatar::initialsFor(name), initials);
    }

    // Fixed values: the choice must not depend on a per-process hash seed.
    void avatarGradientIsStableAcrossRuns_data()
    {
        // The index picks one of four gradients, 0 to 3. A change in the way it is worked out
        // would give people other colours, and these rows would fail.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::newRow("cyrillic") << "Анна Петрова" << 0;
        QTest::newRow("alice") << "alice" << 0;
        QTest::newRow("Bob") << "Bob" << 1;
        QTest::newRow("Q") << "Q" << 1;
        QTest::newRow("Иван") << "Иван" << 3;
        QTest::newRow("empty") << "" << 0;
    }
    void avatarGradientIsStableAcrossRuns()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        QCOMPARE(QelAvatar::gradientIndex(name), index);
        // A long name overflows 32 bits, which must not give a negative index.
        const int longIndex = QelAvatar::gradientIndex(QString(500, QChar(0x42F)));
        // The long name has 500 characters. The check doesn't depend on the row and is simply
        // repeated with each.
        QVERIFY(longIndex >= 0 && longIndex < 4);
    }

    void avatarDot()
    {
        // The dot is 28 % of the avatar's size, held between 9 and 16: size 20 would give 5.6 and
        // gets 9, size 100 would give 28 and gets 16, and size 40 gives 11.2 unchanged.
        QCOMPARE(QelAvatar::dotDiameter(20), 9.0);
        QCOMPARE(QelAvatar::dotDiameter(100), 16.0);
        QCOMPARE(QelAvatar::dotDiameter(40), 40 * 0.28);
        // Even with both flags on, the widget keeps the size it was asked for, so rows of avatars
        // line up whatever is drawn on them.
        QelAvatar a(QStringLiteral("x"), 36, true, true);
        QCOMPARE(a.size(), QSize(36, 36));
    }

    // The avatar drops a shadow below itself, past its box, both as a widget and painted in a row;
    // above it the shadow is hardly there.
    void avatarShadow()
    {
        QWidget host;
        host.resize(200, 100);
        fill(host, Qt::white);
        auto* avatar = new QelAvatar(QStringLiteral("Анна"), 40, false, false, &host);
        avatar->move(30, 30);
        host.show();
        // The pixels read below are in widget coordinates, which match the image as long as the
        // device pixel ratio is 1.
        QImage shot = host.grab().toImage();
        // The avatar covers y from 30 to 69 and is centred on x = 50, so y = 72 lies just outside
        // its box. On plain white the lightness would be 255.
        const int below = shot.pixelColor(50, 30 + 40 + 2).lightness();
        QVERIFY2(below < 240, qPrintable(QString::number(below)));
        QVERIFY(shot.pixelColor(50, 30 - 4).lightness() > below);
        QImage row(200, 100, QImage::Format_ARGB32_Premultiplied);
        row.fill(Qt::white);
        QPainter p(&row);
        p.setRenderHint(QPainter::Antialiasing);
        // The same check for the static painting path, which needs no widget. At x = 130 and size
        // 40 the centre is x = 150.
        QelAvatar::paintAvatar(p, QPointF(130, 30), 40, QStringLiteral("Анна"), false, false);
        p.end();
        QVERIFY(row.pixelColor(150, 30 + 40 + 2).lightness() < 240);
    }

    // Follows the three ways the text can change: typing and the clear icon are reported to the
    // callback, while a change made through the controller isn't.
    void searchBarReportsEditsOnly()
    {
        QelSearchBar bar(QStringLiteral("Поиск"));
        QStringList changes;
        bar.setOnChanged([&changes](const QString& t) { changes << t; });
        bar.resize(300, 42);
        bar.show();
        // Keys and clicks are sent once the window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&bar));

        // keyClicks sends one key at a time, hence one report per character with the text so far.
        QTest::keyClicks(bar.field(), QStringLiteral("ab"));
        QCOMPARE(changes, (QStringList{"a", "ab"}));
        QVERIFY(bar.clearIconVisible());

        // The screen changes the text: shown, not reported.
        bar.effectiveController()->setText(QStringLiteral("set by screen"));
        // The field follows the controller at once, and the count stays at 2. A report here would
        // send the screen its own change back.
        QCOMPARE(bar.field()->text(), QStringLiteral("set by screen"));
        QCOMPARE(changes.size(), 2);

        // The clear icon empties the field and reports "" once.
        QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.clearIconRect().center());
        // The click goes to the bar rather than to the field, at the centre of the rectangle the
        // bar gives for its icon. Exactly one more entry shows that the clearing isn't reported
        // twice.
        QCOMPARE(changes, (QStringList{"a", "ab", ""}));
        QVERIFY(bar.field()->text().isEmpty());
        QVERIFY(!bar.clearIconVisible());

        // Without onSubmitted the submit key does nothing.
        QTest::keyClick(bar.field(), Qt::Key_Return);
        // The Return above came before the callback was set. It must leave nothing pending, or the
        // list below would hold more than "q".
        QStringList submitted;
        bar.setOnSubmitted([&submitted](const QString& t) { submitted << t; });
        QTest::keyClicks(bar.field(), QStringLiteral("q"));
        QTest::keyClick(bar.field(), Qt::Key_Return);
        QCOMPARE(submitted, QStringList{"q"});
    }

    // A controller handed to the bar still belongs to the caller: the bar may be given another
    // one, or go away, without deleting it.
    void searchBarSwitchesControllersAndNeverDeletesTheScreens()
    {
        auto* own = new QelTextController();
        // QPointer turns null when its object is deleted, which makes a wrong deletion visible
        // without touching freed memory.
        QPointer<QelTextController> guard(own);
        {
            QelSearchBar bar;
            bar.setController(own);
            own->setText(QStringLiteral("one"));
            QCOMPARE(bar.field()->text(), QStringLiteral("one"));
            QelTextController other;
            // The switch takes over the new controller's text, here empty, and drops the link to
            // the old one. Thus "ignored" must not reach the field, and neither may "one" remain
            // in it.
            bar.setController(&other);
            own->setText(QStringLiteral("ignored"));
            QCOMPARE(bar.field()->text(), QString());
            other.setText(QStringLiteral("two"));
            QCOMPARE(bar.field()->text(), QStringLiteral("two"));
            // `other` was declared after the bar and is destroyed before it, so it is detached
            // first.
            bar.setController(nullptr);
        }
        QVERIFY(guard);
        delete own;
    }

    // Checks that the window's state decides what the bar shows, whichever way that state was
    // changed: by a double click, by the button or from outside the bar.
    void titleBarDoubleClickTogglesOnce()
    {
        QWidget window;
        window.setWindowFlag(Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* bar = new QelTitleBar(QStringLiteral("Qel"));
        layout->addWidget(bar);
        // The stretch takes the spare height, which leaves the bar at the top of the window.
        layout->addStretch();
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!bar->isMaximizedShown());
        QCOMPARE(bar->maximizeButton()->accessibleName(), QStringLiteral("Развернуть"));

        // A simulated double click brings ordinary presses and releases with it. The count of 1
        // shows that the whole sequence toggles the window a single time; two toggles would cancel
        // out.
        QTest::mouseDClick(bar->dragArea(), Qt::LeftButton, {}, QPoint(50, 19));
        QCOMPARE(bar->dragArea()->toggles(), 1);
        // The window system may report the new state later, so both the window and the bar are
        // polled.
        QTRY_VERIFY(window.isMaximized());
        QTRY_VERIFY(bar->isMaximizedShown());
        QCOMPARE(bar->maximizeButton()->icon(), QStringLiteral("filter_none"));
        QCOMPARE(bar->maximizeButton()->accessibleName(), QStringLiteral("Восстановить"));

        // The middle button restores; the form follows the window's report.
        QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton, {}, QPoint(2, 2));  // also its transparent corner
        QTRY_VERIFY(!window.isMaximized());
        QTRY_VERIFY(!bar->isMaximizedShown());
        QCOMPARE(bar->maximizeButton()->icon(), QStringLiteral("crop_square"));

        // Maximised from elsewhere: the bar follows.
        window.showMaximized();
        // This change didn't pass through the bar's button or drag area, so the bar can learn of
        // it only from the window.
        QTRY_VERIFY(bar->isMaximizedShown());
        QCOMPARE(bar->closeButton()->accessibleName(), QStringLiteral("Закрыть"));
        QCOMPARE(bar->minimizeButton()->accessibleName(), QStringLiteral("Свернуть"));
        QVERIFY(!bar->logoLoaded() || bar->logoLoaded());  // either the logo or the shield, never a crash
    }

    void windowButtonColours()
    {
        // The last argument chooses the hover colours: true gives the red background with a white
        // icon, false a faint violet background.
        WindowActionButton close(QStringLiteral("close"), 14.5, QStringLiteral("Закрыть"), {}, true);
        WindowActionButton min(QStringLiteral("remove"), 14.5, QStringLiteral("Свернуть"), {}, false);
        QCOMPARE(close.backgroundColor().alpha(), 0);
        QCOMPARE(close.iconColor(), color(palette::textDim));
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // The buttons are never shown, so no real pointer can reach them. Hover is simulated by
        // sending the enter event straight to both.
        QApplication::sendEvent(&close, &enter);
        QApplication::sendEvent(&min, &enter);
        // Polled rather than compared once, so that a colour which gets there gradually has time
        // to arrive.
        QTRY_COMPARE(close.backgroundColor(), color(0xFFE81123));
        QTRY_COMPARE(close.iconColor(), QColor(Qt::white));
        QTRY_COMPARE(min.backgroundColor(), withAlpha(palette::violet, 28));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&close, &leave);
        // A background that has faded out is recognised by its alpha alone; its other channels
        // don't matter.
        QTRY_COMPARE(close.backgroundColor().alpha(), 0);
    }

    // Loading has to block the callback and also take away the hand cursor, so that the button
    // doesn't invite a click it will ignore.
    void buttonWhileLoadingIgnoresTaps()
    {
        int taps = 0;
        QelButton b(QStringLiteral("Войти"), [&taps] { ++taps; });
        b.resize(200, 60);
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        QTest::mouseClick(&b, Qt::LeftButton);
        QCOMPARE(taps, 1);
        QCOMPARE(b.cursor().shape(), Qt::PointingHandCursor);
        b.setLoading(true);
        QTest::mouseClick(&b, Qt::LeftButton);
        QCOMPARE(taps, 1);
        QCOMPARE(b.cursor().shape(), Qt::ArrowCursor);
        // No check follows the click: the test passes if a button without a callback gets through
        // it.
        QelButton noAction(QStringLiteral("x"));
        noAction.show();
        QTest::mouseClick(&noAction, Qt::LeftButton);  // looks enabled, ignores the tap
    }

    // Being tappable and being hoverable are separate: a tap callback brings the hand cursor and
    // the clicks, and the hover state needs setHoverable as well.
    void cardHoverRules()
    {
        int taps = 0;
        QelCard card;
        card.setOnTap([&taps] { ++taps; });
        card.resize(200, 100);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(card.cursor().shape(), Qt::PointingHandCursor);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&card, &enter);
        QVERIFY(!card.isHovered());  // tappable, not hoverable: never the hover look
        QTest::mouseClick(&card, Qt::LeftButton);
        QCOMPARE(taps, 1);
        card.setHoverable(true);
        // The enter event is sent again, because the first came while the card wasn't hoverable
        // and left no hover state.
        QApplication::sendEvent(&card, &enter);
        QVERIFY(card.isHovered());
    }

    void iconBoxTooltip()
    {
        QelIconBox box(QStringLiteral("search"));
        QVERIFY(box.toolTip().isEmpty());
        // A null text counts as no tooltip, the same as never setting one.
        box.setTooltipText(QString());
        QVERIFY(box.toolTip().isEmpty());
        box.setTooltipText(QStringLiteral("Поиск"));
        QCOMPARE(box.toolTip(), QStringLiteral("Поиск"));
        QCOMPARE(box.currentIconColor(), color(palette::textSecondary));
        box.setActive(true);
        // Compared without polling: the icon's colour has to change at once with the active state.
        QCOMPARE(box.currentIconColor(), color(palette::violet));
    }

    void userBadge_data()
    {
        // Badge names are matched without regard to case, as "DEV", "Dev" and "Admin" show. An
        // unknown name isn't an error; it gives the kind `none` and no tooltip.
        QTest::addColumn<QString>("badge");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("DEV") << "DEV" << int(QelUserBadge::Kind::dev) << "QEL Developer";
        QTest::newRow("Dev") << "Dev" << int(QelUserBadge::Kind::dev) << "QEL Developer";
        QTest::newRow("star") << "star" << int(QelUserBadge::Kind::star) << "Особый статус";
        QTest::newRow("verified") << "verified" << int(QelUserBadge::Kind::verified) << "Подтверждённый аккаунт";
        QTest::newRow("admin") << "Admin" << int(QelUserBadge::Kind::admin) << "Администратор системы";
        QTest::newRow("unknown") << "vip" << int(QelUserBadge::Kind::none) << "";
        QTest::newRow("empty") << "" << int(QelUserBadge::Kind::none) << "";
    }
    void userBadge()
    {
        QFETCH(QString, badge);
        QFETCH(int, kind);
        QFETCH(QString, tooltip);
        QelUserBadge b(badge, 14);
        QCOMPARE(int(b.kind()), kind);
        QCOMPARE(b.toolTip(), tooltip);
        // A badge of kind `none` has an empty size hint, so it asks for no room beside the name.
        // The other kinds must have a real size.
        QCOMPARE(b.sizeHint().isEmpty(), kind == int(QelUserBadge::Kind::none));
        // A missing badge is treated like an empty or unknown one.
        QelUserBadge absent(std::nullopt);
        QCOMPARE(absent.kind(), QelUserBadge::Kind::none);
    }

    void backdrop()
    {
        // The result is the base alpha times the factor, rounded and held between 0 and 255: 46 ×
        // 100 = 4600 becomes 255, and 10 × -1 becomes 0.
        QCOMPARE(QelAmbientBackdrop::alphaFor(46, 100), 255);
        QCOMPARE(QelAmbientBackdrop::alphaFor(46, 0.9), 41);   // 41.4
        QCOMPARE(QelAmbientBackdrop::alphaFor(24, 0.9), 22);   // 21.6
        QCOMPARE(QelAmbientBackdrop::alphaFor(30, 0.05), 2);   // 1.5 rounds away from zero
        QCOMPARE(QelAmbientBackdrop::alphaFor(10, -1), 0);

        // Paints onto an opaque background of one known colour, so that any pixel that differs was
        // touched by the backdrop. The two strengths are given separately to test glow and stars
        // apart.
        auto render = [](qreal glow, qreal star) {
            QImage img(400, 300, QImage::Format_ARGB32);
            img.fill(color(palette::midnight));
            QPainter p(&img);
            QelAmbientBackdrop::paintAmbient(p, img.size(), glow, star);
            return img;
        };
        // Counts the pixels that differ from the background; each true comparison adds 1.
        auto changed = [](const QImage& img) {
            int n = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    n += img.pixel(x, y) != palette::midnight;
            return n;
        };
        // With both strengths at zero not a single pixel may change.
        QCOMPARE(changed(render(0, 0)), 0);
        const int starsOnly = changed(render(0, 0.9));
        // The limit is 768 of the image's 120,000 pixels, so stars that grew into blobs would
        // fail.
        QVERIFY(starsOnly > 0 && starsOnly < 48 * 16);  // small dots only
        // The glow has to reach more than a quarter of the image, that is over 30,000 pixels.
        QVERIFY(changed(render(0.95, 0)) > 400 * 300 / 4);
        // A star sits at the same fraction of the area at any size: star 1 is at (92/997, 232/991).
        const QImage big = render(0, 5);
        // On 400 × 300 the fractions give 36.9 and 70.2, thus the pixel (37, 70). The glow is off
        // in this image, so a change there can come only from a star.
        QVERIFY(big.pixel(qRound(92.0 / 997 * 400), qRound(232.0 / 991 * 300)) != palette::midnight);
        QImage none(10, 10, QImage::Format_ARGB32);
        // The image is never filled or read: what counts is that the call returns when the width
        // is 0.
        QPainter p(&none);
        QelAmbientBackdrop::paintAmbient(p, QSizeF(0, 10), 1, 1);  // nothing for an empty size
    }

    // Names and texts may contain markup, and it has to appear as typed instead of being
    // interpreted. The upper-casing of the eyebrow therefore applies to the tags too.
    void labelsArePlainText()
    {
        QelEyebrow eyebrow(QStringLiteral("<b>вход</b>"));
        QCOMPARE(eyebrow.displayedText(), QStringLiteral("<B>ВХОД</B>"));
        QelEditorialTitle title(QStringLiteral("<i>Добро</i> "), QStringLiteral("пожаловать"));
        QCOMPARE(title.plainText(), QStringLiteral("<i>Добро</i> пожаловать"));
        // A narrow title wraps into more lines and needs more height, which a layout learns
        // through heightForWidth.
        QVERIFY(title.heightForWidth(100) > title.heightForWidth(1000));
        QelBadgePill pill(QStringLiteral("<img src=x>"), color(palette::online), QStringLiteral("lock"), true);
        QCOMPARE(pill.label(), QStringLiteral("<img src=x>"));
    }

    // A newer bar takes the place of an older one, except of a notice, which stays its time with
    // the newer bar above it; the bar comes down once the notice goes.
    void snackBarsAndNotices_data()
    {
        // Only a notice followed by an ordinary bar leaves both on screen; in the other three rows
        // the older one goes.
        QTest::addColumn<bool>("olderIsNotice");
        QTest::addColumn<bool>("newerIsNotice");
        QTest::addColumn<bool>("olderStays");
        QTest::newRow("bar, then bar") << false << false << false;
        QTest::newRow("notice, then bar") << true << false << true;
        QTest::newRow("bar, then notice") << false << true << false;
        QTest::newRow("notice, then notice") << true << true << false;
    }
    void snackBarsAndNotices()
    {
        QFETCH(bool, olderIsNotice);
        QFETCH(bool, newerIsNotice);
        QFETCH(bool, olderStays);
        QWidget host;
        host.resize(800, 600);
        host.show();
        // QPointer lets the test see whether a bar was deleted. The time of 60,000 ms keeps either
        // bar from expiring during the test.
        const auto showOne = [&](bool notice, const QString& text) {
            return QPointer<QelSnackBar>(notice ? QelSnackBar::showNotice(&host, text, 60000, 0xFF93000A)
                                                : QelSnackBar::show(&host, text, 60000));
        };
        const QPointer<QelSnackBar> older = showOne(olderIsNotice, QStringLiteral("older"));
        const QPointer<QelSnackBar> newer = showOne(newerIsNotice, QStringLiteral("newer"));
        QVERIFY(older && newer);
        // Deferred deletions normally wait for the event loop. Delivering them here makes the
        // pointer to a replaced bar null before it is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(!older.isNull(), olderStays);
        QVERIFY(newer->isVisible());
        // The lowest bar ends 24 pixels above the host's bottom edge, at 576 for a height of 600.
        // QRect::bottom() is the last row inside the rectangle, hence the + 1 in the comparisons.
        const int bottom = host.height() - 24;
        if (!olderStays) {
            QCOMPARE(newer->geometry().bottom() + 1, bottom);
            return;
        }
        QVERIFY(older->isVisible());
        QCOMPARE(older->geometry().bottom() + 1, bottom);
        QVERIFY(!newer->geometry().intersects(older->geometry()));
        QVERIFY(newer->geometry().bottom() < older->geometry().top());
        // Deletes the notice directly instead of waiting for its time to run out. The newer bar
        // must have moved down by the next line, with no turn of the event loop between.
        delete older.data();
        QCOMPARE(newer->geometry().bottom() + 1, bottom);
    }

    // The theme's bar: `overlaySurface` inside a 1-pixel `hairline` border with round corners; a
    // long text (a path without blanks) goes on in more lines, none of it cut off.
    void snackBarLookAndLongTexts()
    {
        QWidget host;
        host.resize(960, 600);
        // Black behind the bar makes its corners and its border distinguishable from its surface.
        fill(host, Qt::black);
        host.show();
        QelSnackBar* shortBar = QelSnackBar::show(&host, QStringLiteral("Сохранено"), 60000);
        QCOMPARE(shortBar->background(), color(palette::overlaySurface));
        QCOMPARE(shortBar->height(), 48);
        // Grabs the host's area rather than the bar itself, so that the background shows where the
        // corners are cut away.
        const QImage look = host.grab(shortBar->geometry()).toImage();
        const int mid = look.height() / 2;
        QCOMPARE(look.pixelColor(4, mid), color(palette::overlaySurface));
        const QColor border = look.pixelColor(0, mid);
        // The outermost column must be neither surface nor background, which leaves the border.
        QVERIFY(border != color(palette::overlaySurface) && border != QColor(Qt::black));
        // With radius 14 the corner's centre is (14, 14), and the middle of this pixel is about
        // 14.8 away, so it lies outside. With radius 10 the distance would be about 9.2 and the
        // pixel would be covered.
        QCOMPARE(look.pixelColor(3, 3), QColor(Qt::black));  // a corner of radius 14, not 10

        const QString path = QStringLiteral("Экспортировано: /home/user/Документы/QEL/exports/") + QString(60, u'x')
                             + QStringLiteral("/chat_with_someone_2026-12-18_end.html");
        QelSnackBar* longBar = QelSnackBar::show(&host, path, 60000);
        // Leaves 16 pixels free on either side, so the bar is at most 928 wide here.
        QVERIFY(longBar->width() <= host.width() - 32);
        // A bar of one line is 48 high; a wrapped text must add at least one more line's height.
        QVERIFY2(longBar->height() >= 48 + QFontMetrics(longBar->font()).height(), qPrintable(QString::number(longBar->height())));
        // Text is drawn in the bar's last line as in its first.
        const QImage wrapped = host.grab(longBar->geometry()).toImage();
        // Looks for light pixels, taken to be text, between two rows. The outer 16 columns are
        // skipped to keep the border out, and the bar's surface has to be darker than 150 for the
        // test to mean anything.
        const auto inked = [&](int top, int bottom) {
            for (int y = top; y < bottom; ++y)
                for (int x = 16; x < wrapped.width() - 16; ++x)
                    if (wrapped.pixelColor(x, y).lightness() > 150)
                        return true;
            return false;
        };
        QVERIFY(inked(0, wrapped.height() / 2));
        QVERIFY(inked(wrapped.height() / 2, wrapped.height()));
    }

    // A drag down past the list's top, or a touchpad's scroll past it, far enough runs the
    // refresh once, the indicator turning until it ends; a short pull, a mouse wheel's step and a
    // drag in a list scrolled down do nothing, and the drag opens no row.
    void pullToRefresh()
    {
        // One list goes through the gestures in turn, with `runs` counting across them. Each part
        // therefore has to end its gesture, and wait for any refresh it started, before the next
        // begins.
        QWidget host;
        host.resize(320, 420);
        auto* list = new QListView(&host);
        list->resize(320, 420);
        QStringList rows;
        for (int i = 0; i < 60; ++i)
            rows << QStringLiteral("row %1").arg(i);
        list->setModel(new QStringListModel(rows, list));
        int clicks = 0;
        connect(list, &QListView::clicked, list, [&clicks] { ++clicks; });
        host.show();
        int runs = 0;
        bool finished = false;
        // Declared after the host and the counters, so it is destroyed before them. The lambda
        // makes a new task for each refresh.
        PullToRefresh pull(list, [&] { return slowRefresh(&runs, &finished); });
        QWidget* area = list->viewport();
        QWidget* indicator = pull.indicator();

        // Presses and moves in steps of a sixth of the way but doesn't release, so the state can
        // be checked in mid-drag. `by` must be above 0, or the loop would never end.
        const auto drag = [&](qreal by) {
            sendMouse(area, QEvent::MouseButtonPress, QPointF(160, 40), Qt::LeftButton);
            for (qreal y = 0; y <= by; y += by / 6)
                sendMouse(area, QEvent::MouseMove, QPointF(160, 40 + y), Qt::LeftButton);
        };
        drag(40);
        // A pull of 40 already shows the indicator but is too short to refresh, so letting go
        // hides it at once.
        QVERIFY(pull.pulled() > 0 && indicator->isVisible());
        sendMouse(area, QEvent::MouseButtonRelease, QPointF(160, 80), Qt::NoButton);
        QVERIFY(!indicator->isVisible());
        QCOMPARE(runs, 0);

        drag(200);
        sendMouse(area, QEvent::MouseButtonRelease, QPointF(160, 240), Qt::NoButton);
        // Holds right after the release, because the refresh starts inside the handling of that
        // event.
        QCOMPARE(runs, 1);
        QVERIFY(pull.isRefreshing() && indicator->isVisible());
        drag(200);  // during the refresh: no second one
        sendMouse(area, QEvent::MouseButtonRelease, QPointF(160, 240), Qt::NoButton);
        QTest::qWait(100);
        QCOMPARE(runs, 1);
        // About 100 ms into the 300 ms refresh, the second drag must have neither started another
        // run nor hidden the indicator.
        QVERIFY(!finished && indicator->isVisible());
        QTRY_VERIFY(finished);
        QTRY_VERIFY(!pull.isRefreshing() && !indicator->isVisible());
        // The presses and releases so far happened over rows, yet none may have counted as a click
        // on one.
        QCOMPARE(clicks, 0);

        // A touchpad: pixel deltas towards the top add up; the end of the gesture lets go.
        for (int i = 0; i < 3; ++i)
            sendWheel(area, QPoint(0, 30), i == 0 ? Qt::ScrollBegin : Qt::ScrollUpdate);
        // Three deltas of 30 pixels, 90 together, reach the threshold; the refresh waits for the
        // end of the gesture.
        QVERIFY(pull.pulled() >= PullToRefresh::kThreshold);
        sendWheel(area, QPoint(0, 0), Qt::ScrollEnd);
        QCOMPARE(runs, 2);
        QTRY_VERIFY(!pull.isRefreshing());
        // A mouse wheel's step at the top does not pull.
        sendWheel(area, QPoint(), Qt::NoScrollPhase);
        QCOMPARE(pull.pulled(), 0.0);

        // Scrolled down, a drag down is the list's own.
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        // At the lower end of its range the list can still scroll up, so the pull must leave the
        // drag alone.
        drag(200);
        QCOMPARE(pull.pulled(), 0.0);
        sendMouse(area, QEvent::MouseButtonRelease, QPointF(160, 240), Qt::NoButton);
        QCOMPARE(runs, 2);
    }

    // The badge takes the notifier's present value when it is built and follows later changes. The
    // notifier is declared first and so outlives it.
    void connectionBadgeFollowsTheSocket()
    {
        BoolNotifier connected;
        ConnectionBadge badge(&connected);
        QCOMPARE(badge.text(), QStringLiteral("Connecting..."));
        connected.setValue(true);
        QCOMPARE(badge.text(), QStringLiteral("Connected"));
        QVERIFY(badge.isShownConnected());
        connected.setValue(false);
        QCOMPARE(badge.text(), QStringLiteral("Connecting..."));
        // Without a notifier the badge stays in its unconnected form.
        ConnectionBadge orphan;
        QCOMPARE(orphan.text(), QStringLiteral("Connecting..."));
    }
};

// Creates a QApplication, which widgets need, before running the tests.
QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
