// The main layout as the program shows it: its two arrangements while the window is resized by
// hand, which conversation is open and which screens are made for it, and the call overlay over
// every section. Each case is a line of steps and the state they end in:
//   w:<px>          resize the window                tap:<0..4>     press a rail tile / bar entry
//   chat:<x>        a screen asks to open x's chat   find:<x>:<m>   ... at message m
//   channel:<x>     ... the channel x               close          ... to close the conversation
//   friends-list    ... to show the friends section  tick           a call tick, a presence event
//   ring:<x>        x calls in                       connect:<x>    x's call is accepted elsewhere
//   outgoing:<x>    a call to x goes out             hangup         the call ends
//   accept, reject, pill     press the overlay's buttons

#include "layout_harness.h"

#include "data/account.h"
#include "data/connection_state.h"
#include "data/presence.h"
#include "media/call_service.h"
#include "net/ws_client.h"
#include "screens/main/call_overlay.h"
#include "screens/main/main_navigation.h"
#include "theme/app_theme.h"

using namespace qel;
using namespace qel::test;

namespace {

// Builds a channel whose id is the word used in the steps and whose name is that word in capitals:
// channel:c gives id "c" and name "C". The expected states compare the id, so they say channel=c.
ChannelInfo channel(const QString& name)
{
    ChannelInfo c;
    c.id = name;
    c.name = name.toUpper();
    return c;
}

const char* sectionName(Section s)
{
    // Indexed by the enumerator's number, so the order must follow that of Section, and a new
    // section needs its word here. The tap step casts its number the same way: tap:4 ends in
    // "music".
    static const char* names[] = {"chats", "calls", "friends", "settings", "music"};
    return names[int(s)];
}

}  // namespace

// A data row is driven by run(), which turns its words into clicks, navigator requests and service
// calls, then describe() renders what is on screen as one string to compare with the row's. The
// server is shared by all the cases, while the signed-in app is made anew for each row, so no
// selection, page or call carries over.
class TestMainLayout : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    // Declared after the server, so it would also be destroyed before it; normally cleanup() has
    // stopped it by then.
    std::unique_ptr<SignedInApp> s;
    // Counts the logins handed out. The server outlives the rows, so init() needs a new name for
    // each: layout1, layout2 and so on.
    int users = 0;

    MainLayout& layout() const { return *s->layout(); }

    // Clicks a widget at the given point of its own coordinates, or at its centre when the point
    // is null; QPointF(0, 0) counts as null, so the exact corner can't be asked for. A failed
    // check returns from here only: the test is marked as failed, but run() goes on with its next
    // step.
    void press(QWidget* w, QPointF at = {})
    {
        // A widget inside a page that is covered by another page is not visible, so a tap on the
        // rail or bar fails here while a chat page lies over the main layout.
        QVERIFY(w && w->isVisible());
        QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at.toPoint());
    }

    // Carries out the steps from left to right, with a turn of the event loop after each. Words
    // are split at spaces and arguments at colons, so an id can contain neither. A verb listed
    // with an argument must get it, since p[1] and p[2] are read without a length check.
    void run(const QString& steps)
    {
        for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
            const QStringList p = step.split(u':');
            const QString& verb = p[0];
            // The main layout once the window has been widened again (a page over it stays).
            MainLayout* ml = qobject_cast<MainLayout*>(s->app->pages()->widget(0));
            // Looked up again for each step, at the bottom of the page stack, because chat and
            // calls pages are pushed above it.
            QVERIFY(ml);
            CallService& calls = s->session().calls();
            if (verb == "w") {
                // Only the width changes; the arrangement depends on it, with 850 as the smallest
                // wide value.
                s->app->resize(p[1].toInt(), s->app->height());
            } else if (verb == "tap") {
                const auto section = Section(p[1].toInt());
                // Asks the layout, not the window's width, which control to press: under a
                // covering page the layout can still be narrow in a window already 1280 wide.
                if (ml->isWide())
                    press(ml->rail(), ml->rail()->tileRect(section).center());
                else
                    press(ml->bottomBar(), ml->bottomBar()->destinationRect(section).center());
            } else if (verb == "chat") {
                s->nav().openChat(peer(p[1]));
            } else if (verb == "find") {
                s->nav().openChat(peer(p[1]), p[2]);
            } else if (verb == "channel") {
                s->nav().openChannel(channel(p[1]));
            } else if (verb == "close") {
                s->nav().closeConversation();
            } else if (verb == "friends-list") {
                s->nav().showSection(Section::friends);
            } else if (verb == "tick") {
                // The signals are emitted with no change of state behind them, so anything rebuilt
                // in response shows up as an extra entry among the screens made.
                for (int i = 0; i < 3; ++i)
                    Q_EMIT calls.changed();
                Q_EMIT s->session().ws().userPresence(QStringLiteral("a"), true);
                Q_EMIT s->session().connection().changed(true);
            } else if (verb == "ring") {
                calls.receiveIncomingCall(peer(p[1]));
            } else if (verb == "connect") {
                // Accepts through the service, without the overlay's button, so whatever the
                // layout does next follows from the call's state alone. That is the difference
                // from "ring:a accept": in the narrow arrangement the button opens the calls
                // section, while a call connected this way leaves the section and shows the pill.
                calls.receiveIncomingCall(peer(p[1]));
                await(calls.acceptCall());
            } else if (verb == "outgoing") {
                calls.startCall(peer(p[1]));
            } else if (verb == "hangup") {
                calls.hangup();
            } else if (verb == "push-calls") {
                // What a chat page's call button does in the narrow arrangement.
                s->nav().push(routes::callsSection, {{QStringLiteral("embedded"), false}});
            } else if (verb == "back") {
                // Pops the top page directly, whatever it is, whereas "close" asks the navigator
                // to close the conversation.
                s->app->pages()->pop();
            } else if (verb == "accept") {
                press(ml->callOverlay()->card()->acceptButton());
            } else if (verb == "reject") {
                press(ml->callOverlay()->card()->rejectButton());
            } else if (verb == "pill") {
                press(ml->callOverlay()->pill());
            } else {
                // A misspelt verb fails the row instead of being skipped, and the steps after it
                // are not run.
                QFAIL(qPrintable("unknown step " + step));
            }
            // Lets posted events and queued signals arrive, so that the next step meets updated
            // geometry and pages.
            QCoreApplication::processEvents();
        }
    }

    // What is on screen, in the words of the tables.
    QString describe() const
    {
        MainLayout* ml = qobject_cast<MainLayout*>(s->app->pages()->widget(0));
        QStringList d;
        // The words are joined in this fixed order and compared as a whole string, so a new word
        // here changes the expected state of the rows that show it.
        d << (ml->isWide() ? "wide" : "narrow") << sectionName(ml->section());
        d << "peer=" + (ml->selectedPeer() ? ml->selectedPeer()->id : "-");
        d << "channel=" + (ml->selectedChannel() ? ml->selectedChannel()->id : "-");
        // Only these two wide sections report a stage, which is why wide rows ending in calls,
        // friends or music have no stage= word.
        if (ml->isWide() && (ml->section() == Section::chats || ml->section() == Section::settings)) {
            const QString stage = ml->stageView()->objectName();
            d << "stage=" + (stage == "StageBackdrop" ? QString("backdrop") : stage);
        }
        d << "top=" + (s->app->pages()->top() == ml ? QString("main") : s->topName());
        d << "view=" + ml->sectionView()->objectName();
        // The highlight comes from the navigator, the peer first, then the channel, then "-". It
        // is separate from the layout's own selection: after "chat:a w:800" the state has peer=a
        // but hl=-.
        d << "hl=" + (s->nav().selectedPeerId().isEmpty() ? s->nav().selectedChannelId().isEmpty() ? QString("-")
                                                                                                     : s->nav().selectedChannelId()
                                                           : s->nav().selectedPeerId());
        const CallOverlay* overlay = ml->callOverlay();
        // The card is looked at first, so it wins if both are visible. Of the pill only the part
        // before the bullet is kept, since the duration after it changes while the test runs: "A •
        // 00:03" becomes pill:A.
        QString shown = "-";
        if (overlay && overlay->card()->isVisible())
            shown = "card:" + overlay->card()->caller();
        else if (overlay && overlay->pill()->isVisible())
            shown = "pill:" + overlay->pill()->text().section(QStringLiteral(" • "), 0, 0);
        d << "call=" + shown;
        return d.join(' ');
    }

    // Picks the conversations out of the log of screens made, which also holds the sections. Order
    // and repeats are kept, so a screen made again is seen: "chat:a,chat:b,chat:a" means three
    // screens, not two.
    QString conversationsMade() const
    {
        QStringList made;
        for (const QString& m : s->probes.made)
            if (m.startsWith("chat:") || m.startsWith("channel:"))
                made << m;
        return made.join(',');
    }

    // A row of steps, the state they end in and the conversation screens made on the way.
    void checkRow()
    {
        // The fetched names must match the columns the _data function added. A table without a
        // "made" column, such as callOverlay's, can't use this helper.
        QFETCH(QString, steps);
        QFETCH(QString, state);
        QFETCH(QString, made);
        run(steps);
        QCOMPARE(describe(), state);
        QCOMPARE(conversationsMade(), made);
        // Ties the page count to the top page: with the main layout on top it must be the sole
        // page, and with another on top there must be at least two.
        QCOMPARE(s->app->pages()->count() > 1, !state.contains("top=main"));
    }

private Q_SLOTS:
    // Runs once, before all the cases; if the server doesn't start, none of them is run.
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    // Qt Test calls this before each test function and, for the tables, before each row.
    void init()
    {
        s = startSignedIn(*server, QStringLiteral("layout%1").arg(++users));
        QVERIFY(s);
    }

    // Runs after each row, a failed one included, so the next init() starts without the previous
    // app.
    void cleanup() { stop(s); }

    void arrangementSwitch_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("made");
        QTest::newRow("exactly 850 is wide") << "w:850"
            << "wide chats peer=- channel=- stage=backdrop top=main view=section/chats hl=- call=-" << "";
        QTest::newRow("849 is narrow") << "w:849"
            << "narrow chats peer=- channel=- top=main view=section/chats hl=- call=-" << "";
        // Crosses the boundary between 850 and 849 in both directions. The single chat:a in the
        // last column is the point: the stage's screen is kept while narrow and not built again on
        // return.
        QTest::newRow("an open chat through narrow and back, pixel by pixel")
            << "chat:a w:900 w:851 w:850 w:849 w:800 w:849 w:850 w:1280"
            << "wide chats peer=a channel=- stage=chat:a top=main view=section/chats hl=a call=-" << "chat:a";
        QTest::newRow("narrow keeps the selection but highlights none") << "chat:a w:800"
            << "narrow chats peer=a channel=- top=main view=section/chats hl=- call=-" << "chat:a";
        QTest::newRow("an open channel survives the round trip") << "channel:c w:800 tap:2 tap:0 w:1280"
            << "wide chats peer=- channel=c stage=channel:c top=main view=section/chats hl=c call=-" << "channel:c";
        QTest::newRow("music chosen wide stays on narrowing") << "tap:4 w:800"
            << "narrow music peer=- channel=- top=main view=section/music hl=- call=-" << "";
        QTest::newRow("settings chosen narrow stays on widening, with the profile") << "w:800 tap:3 w:1280"
            << "wide settings peer=- channel=- stage=profile top=main view=section/settings hl=- call=-" << "";
        // The window is 1280 wide, yet the state says narrow: the covered layout keeps its
        // arrangement until the page over it goes. The chat is a page here and not a selection,
        // hence peer=-, and the next row ends with the backdrop instead of chat:b.
        QTest::newRow("a chat page of the narrow arrangement stays over the widened window") << "w:800 chat:b w:1280"
            << "narrow chats peer=- channel=- top=chat:b view=section/chats hl=- call=-" << "chat:b";
        QTest::newRow("... and closing it shows the wide layout") << "w:800 chat:b w:1280 close"
            << "wide chats peer=- channel=- stage=backdrop top=main view=section/chats hl=- call=-" << "chat:b";
    }
    void arrangementSwitch() { checkRow(); }

    void selectionRules_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("made");
        QTest::newRow("a channel replaces the open chat") << "chat:a channel:c"
            << "wide chats peer=- channel=c stage=channel:c top=main view=section/chats hl=c call=-" << "chat:a,channel:c";
        // Opening the channel has already cleared the peer, so closing it leaves nothing to go
        // back to.
        QTest::newRow("closing the channel shows the backdrop, not the chat before") << "chat:a channel:c close"
            << "wide chats peer=- channel=- stage=backdrop top=main view=section/chats hl=- call=-" << "chat:a,channel:c";
        QTest::newRow("the chat survives other sections, as the same screen") << "chat:a tap:3 tap:1 tap:4 tap:0"
            << "wide chats peer=a channel=- stage=chat:a top=main view=section/chats hl=a call=-" << "chat:a";
        QTest::newRow("a friend chosen in the friends section opens in the chats") << "tap:2 chat:b"
            << "wide chats peer=b channel=- stage=chat:b top=main view=section/chats hl=b call=-" << "chat:b";
        QTest::newRow("the chats list asks for the friends section") << "friends-list"
            << "wide friends peer=- channel=- top=main view=section/friends hl=- call=-" << "";
        // Replaced conversations are not cached: going back to a builds its screen a second time,
        // unlike a visit to another section, which keeps it.
        QTest::newRow("another peer makes a new screen, each time") << "chat:a chat:b chat:a"
            << "wide chats peer=a channel=- stage=chat:a top=main view=section/chats hl=a call=-" << "chat:a,chat:b,chat:a";
        QTest::newRow("ticks, presence and resizes make nothing new") << "chat:a tick w:1000 tick w:1280 tick"
            << "wide chats peer=a channel=- stage=chat:a top=main view=section/chats hl=a call=-" << "chat:a";
        QTest::newRow("narrow: a chat opens as its own page") << "w:800 chat:a"
            << "narrow chats peer=- channel=- top=chat:a view=section/chats hl=- call=-" << "chat:a";
        QTest::newRow("narrow: asked twice, one page") << "w:800 chat:a chat:a"
            << "narrow chats peer=- channel=- top=chat:a view=section/chats hl=- call=-" << "chat:a";
        QTest::newRow("narrow: close takes the page away") << "w:800 chat:a close"
            << "narrow chats peer=- channel=- top=main view=section/chats hl=- call=-" << "chat:a";
        // Unlike in the wide arrangement, the section underneath stays friends, because the chat
        // comes as a page over it.
        QTest::newRow("narrow: a friend's chat opens over the friends section") << "w:800 tap:2 chat:b"
            << "narrow friends peer=- channel=- top=chat:b view=section/friends hl=- call=-" << "chat:b";
    }
    void selectionRules() { checkRow(); }

    // A search hit in the chat that is open goes to the message; the screen stays.
    void sameChatAtAMessage()
    {
        // The open screen is handed the message and records it in shownMessages. For another peer
        // a new screen is made, and the message comes in its arguments instead, as m7 does below.
        run("chat:a find:a:m42");
        auto* screen = qobject_cast<ProbeScreen*>(layout().stageConversation());
        QVERIFY(screen);
        QCOMPARE(screen->shownMessages, QStringList{"m42"});
        QCOMPARE(conversationsMade(), QString("chat:a"));
        run("find:b:m7");
        auto* other = qobject_cast<ProbeScreen*>(layout().stageConversation());
        QCOMPARE(other->args().value("messageId").toString(), QString("m7"));
        QCOMPARE(other->args().value("embedded").toBool(), true);
    }

    // The wide sections other than the chats are made anew on each visit; the narrow ones once.
    void sectionScreensAreMadeAsTheArrangementSays()
    {
        // Music is visited by the first and third taps and settings by the fourth and sixth, so
        // each is made twice, and the profile on the stage with each settings visit. The chats
        // screen made at the start serves the fifth tap too, which leaves its count at 1.
        run("tap:4 tap:1 tap:4 tap:3 tap:0 tap:3");
        QCOMPARE(s->probes.count(routes::musicSection), 2);
        QCOMPARE(s->probes.count(routes::settingsSection), 2);
        QCOMPARE(s->probes.count(routes::profile), 2);
        QCOMPARE(s->probes.count(routes::chatsSection), 1);
        run("tap:4");
        auto* music = qobject_cast<ProbeScreen*>(layout().sectionView());
        QCOMPARE(music->args().value("desktop").toBool(), true);
        // Emptied so that the next comparison sees just the narrow arrangement's screens.
        // Narrowing makes the music, the section then open, and the first tap:1 makes the calls;
        // the last two taps reuse both.
        s->probes.made.clear();
        run("w:800 tap:1 tap:4 tap:1 tap:4");
        QCOMPARE(s->probes.made, QStringList({routes::musicSection, routes::callsSection}));
        QCOMPARE(qobject_cast<ProbeScreen*>(layout().sectionView())->args().value("embedded").toBool(), false);
    }

    void callOverlay_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("state");
        QTest::newRow("a call rings in over the settings") << "tap:3 ring:a"
            << "wide settings peer=- channel=- stage=profile top=main view=section/settings hl=- call=card:A";
        QTest::newRow("accepting opens the calls section") << "tap:3 ring:a accept"
            << "wide calls peer=- channel=- top=main view=section/calls hl=- call=-";
        QTest::newRow("rejecting leaves the section as it was") << "tap:3 ring:a reject"
            << "wide settings peer=- channel=- stage=profile top=main view=section/settings hl=- call=-";
        QTest::newRow("narrow: a call rings in over the music") << "w:800 tap:4 ring:a"
            << "narrow music peer=- channel=- top=main view=section/music hl=- call=card:A";
        QTest::newRow("narrow: accepting opens the calls section too") << "w:800 tap:4 ring:a accept"
            << "narrow calls peer=- channel=- top=main view=section/calls hl=- call=-";
        QTest::newRow("narrow: over a chat page, and accepting leaves it for the calls") << "w:800 chat:b ring:a accept"
            << "narrow calls peer=- channel=- top=main view=section/calls hl=- call=-";
        // The calls section shows the call itself, so neither card nor pill is reported there,
        // although the call is running.
        QTest::newRow("a connected call opens the calls section, the pill elsewhere") << "connect:a"
            << "wide calls peer=- channel=- top=main view=section/calls hl=- call=-";
        QTest::newRow("the pill over the chats") << "connect:a tap:0"
            << "wide chats peer=- channel=- stage=backdrop top=main view=section/chats hl=- call=pill:A";
        QTest::newRow("the pill leads back to the calls, and goes") << "connect:a tap:2 pill"
            << "wide calls peer=- channel=- top=main view=section/calls hl=- call=-";
        QTest::newRow("narrow: connecting leaves the section, the pill shows") << "w:800 tap:3 connect:a"
            << "narrow settings peer=- channel=- top=main view=section/settings hl=- call=pill:A";
        QTest::newRow("an outgoing call opens the calls section") << "tap:2 outgoing:a"
            << "wide calls peer=- channel=- top=main view=section/calls hl=- call=-";
        QTest::newRow("narrow: an outgoing call leaves the section, and shows nothing") << "w:800 tap:2 outgoing:a"
            << "narrow friends peer=- channel=- top=main view=section/friends hl=- call=-";
        QTest::newRow("on the calls section the call view answers: no card over it") << "tap:1 ring:a"
            << "wide calls peer=- channel=- top=main view=section/calls hl=- call=-";
        // The section is still chats, but the page on top is the calls screen, so the overlay has
        // to take the top page into account and not the section alone.
        QTest::newRow("narrow: the calls page a chat page pushed shows the call, no pill over it")
            << "w:800 chat:b push-calls connect:a"
            << "narrow chats peer=- channel=- top=section/calls view=section/chats hl=- call=-";
        // Going back uncovers chat:b and brings the pill; pressing it pushes a calls page again,
        // leaving main, chat:b and calls, the three pages counted in the test.
        QTest::newRow("narrow: back on the chat page, the pill brings a calls page over it")
            << "w:800 chat:b push-calls connect:a back pill"
            << "narrow chats peer=- channel=- top=section/calls view=section/chats hl=- call=-";
        QTest::newRow("a hang-up takes the card away") << "ring:a hangup"
            << "wide chats peer=- channel=- stage=backdrop top=main view=section/chats hl=- call=-";
    }
    // Has its own body because these rows have no column of screens made.
    void callOverlay()
    {
        QFETCH(QString, steps);
        QFETCH(QString, state);
        run(steps);
        QCOMPARE(describe(), state);
        // A pill pressed over a chat page keeps the chat page under the calls page.
        if (QTest::currentDataTag() == QByteArray("narrow: back on the chat page, the pill brings a calls page over it"))
            QCOMPARE(s->app->pages()->count(), 3);
    }

    // The pill follows the duration, second by second; the ticks remake nothing.
    void pillDurationAdvances()
    {
        // Connecting moves the wide layout to the calls section, where no pill is shown, so the
        // last tap returns to the chats.
        run("chat:a connect:b tap:0");
        const ConnectedCallPill* pill = layout().callOverlay()->pill();
        // Turns the text after the bullet into seconds, "01:05" into 65. Anything but two parts
        // gives -1, which can't pass for a duration.
        const auto seconds = [pill] {
            const QStringList mmss = pill->text().section(QStringLiteral(" • "), 1).split(u':');
            return mmss.size() == 2 ? mmss[0].toInt() * 60 + mmss[1].toInt() : -1;
        };
        // Leaves the last digit open, so up to nine seconds may pass between connecting and this
        // check.
        QVERIFY(pill->text().startsWith("B • 00:0"));
        const int first = seconds();
        // Both targets are relative to the first reading: from 2 the pill must show 3 and then 4,
        // each within three seconds.
        QTRY_COMPARE_WITH_TIMEOUT(seconds(), first + 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(seconds(), first + 2, 3000);
        QCOMPARE(conversationsMade(), QString("chat:a"));
        // Over the layout's area, 64 below its top and 24 from its right edge.
        const QPoint topRight = layout().mapTo(pill->parentWidget(), QPoint(layout().width(), 0));
        // The layout's corner is mapped into the pill's parent, so both are measured in the same
        // coordinates.
        QCOMPARE(pill->geometry().top() - topRight.y(), ConnectedCallPill::kTop);
        // QRect::right() is the last column inside the rectangle, one less than its outer edge,
        // hence the -1: with the layout's edge at 1280 and right() at 1255 the gap is 24.
        QCOMPARE(topRight.x() - pill->geometry().right() - 1, ConnectedCallPill::kRight);
    }

    // The rail's tooltips and the profile button's label.
    void railLabels()
    {
        NavigationRail* rail = layout().rail();
        QCOMPARE(rail->tooltipAt(rail->tileRect(Section::calls).center().toPoint()), QString("Звонки"));
        QCOMPARE(rail->tooltipAt(rail->tileRect(Section::music).center().toPoint()), QString("Музыка"));
        QCOMPARE(rail->tooltipAt(rail->profileRect().center().toPoint()), s->session().account().user().label());
        QVERIFY(rail->logoLoaded());
        QTRY_VERIFY(s->session().connection().isConnected());
        // With an empty label the profile button falls back to a fixed text, checked next.
        rail->setUser(QString(), false);
        QCOMPARE(rail->tooltipAt(rail->profileRect().center().toPoint()), QString("Профиль и настройки"));
    }
};

// Supplies main() with a QApplication and runs the private slots. The moc output is included after
// it because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_MAIN(TestMainLayout)
#include "test_main_layout.moc"
