// Calls between real clients through the test server: ringing, accepting, hanging up from either
// side, the ways a call ends unanswered, both histories, signals of anyone but the peer, and the
// hang-up that goes out before the socket when the user signs out or quits.

#include "call_fixture.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "desktop/desktop_window_service.h"
#include "media/audio_player_service.h"
#include "net/ws_client.h"
#include "storage/preferences_store.h"
#include "voice/voice_pipeline.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;
using namespace qel::test;
using namespace std::chrono_literals;

namespace {

struct Expected {
    std::optional<QString> duration;  // none: no record
    bool incoming = false;
    bool missed = true;
};

}  // namespace

Q_DECLARE_METATYPE(Expected)

class TestCallService : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    UserSupply users{QStringLiteral("caller"), QStringLiteral("Caller")};

    TestUser newUser() { return users.next(*server); }

    // A user with a session over the test's root; connected unless told otherwise.
    std::unique_ptr<CallParty> party(const TestUser& user, bool online = true)
    {
        auto p = std::make_unique<CallParty>();
        p->user = user;
        p->attach(makeSession(*root, user));
        if (online && !p->connectSocket())
            qFatal("the socket did not connect");
        return p;
    }

    static void verifyRecord(const CallParty& p, const Expected& e, const TestUser& peer)
    {
        const QList<CallRecord> history = p.calls().history();
        if (!e.duration) {
            QVERIFY2(history.isEmpty(), qPrintable(history.value(0).duration));
            return;
        }
        QCOMPARE(history.size(), 1);
        const CallRecord& r = history.first();
        QVERIFY2(QRegularExpression(QStringLiteral("^%1$").arg(*e.duration)).match(r.duration).hasMatch(),
                 qPrintable(r.duration));
        QCOMPARE(r.isIncoming, e.incoming);
        QCOMPARE(r.isMissed, e.missed);
        QCOMPARE(r.peerId, peer.id);
        QCOMPARE(r.name, QStringLiteral("Caller ") + peer.login.mid(6));
        QCOMPARE(r.username, std::optional<QString>(QStringLiteral("caller_") + peer.login.mid(6)));
    }

    // A signal of no meaning from `from` to `to` (the same party: a round trip through the
    // server): once `to` has counted it, whatever `from` sent before has been handled.
    static void behindEverything(CallParty& from, CallParty& to)
    {
        const int before = to.calls().signalCounters().unknownActions;
        from.session->ws().sendCallSignal(QStringLiteral("marker"), QStringLiteral("marker"), to.user.id);
        QTRY_COMPARE(to.calls().signalCounters().unknownActions, before + 1);
    }

    // Both sides are connected in one call.
    static void connectCall(CallParty& caller, CallParty& callee)
    {
        caller.calls().startCall(caller.friendRecord(callee.user));
        QTRY_COMPARE(callee.calls().status(), CallStatus::incomingRinging);
        await(callee.calls().acceptCall());
        QTRY_COMPARE(caller.calls().status(), CallStatus::connected);
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        root = makeRoot(dir->path(), server->address());
        root->desktop().setQuitHandler([] {});
    }

    void cleanup() { closeRoot(root); }

    void callIsAnsweredAndEndedByEitherSide_data()
    {
        QTest::addColumn<bool>("callerEnds");
        QTest::newRow("the caller hangs up") << true;
        QTest::newRow("the callee hangs up") << false;
    }

    void callIsAnsweredAndEndedByEitherSide()
    {
        QFETCH(bool, callerEnds);
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        auto a = party(anna), b = party(boris);
        SignalTap annasOtherDevice(*server, anna);
        QVERIFY(annasOtherDevice.waitConnected());

        const AudioTrack song{.id = QStringLiteral("t"), .title = QStringLiteral("Song"), .url = QStringLiteral("file:///nowhere.mp3")};
        a->session->player().playTrack(song);
        b->session->player().playTrack(song);
        QVERIFY(a->session->player().isPlaying() && b->session->player().isPlaying());
        a->calls().startCall(a->friendRecord(boris));
        QCOMPARE(a->calls().status(), CallStatus::outgoingRinging);
        QTRY_COMPARE(b->calls().status(), CallStatus::incomingRinging);
        // Music pauses for the call on both sides.
        QVERIFY(!a->session->player().isPlaying() && !b->session->player().isPlaying());
        QCOMPARE(b->calls().peer()->id, anna.id);
        QCOMPARE(b->calls().peer()->label(), QStringLiteral("Caller ") + anna.login.mid(6));
        QCOMPARE(b->calls().callId(), a->calls().callId());
        QTRY_COMPARE(annasOtherDevice.count(QStringLiteral("ringing")), 1);

        // An accept pressed twice (the overlay and the calls screen) answers once.
        await(b->calls().acceptCall());
        await(b->calls().acceptCall());
        QCOMPARE(b->calls().status(), CallStatus::connected);
        QTRY_COMPARE(a->calls().status(), CallStatus::connected);
        // Behind the accepts on Boris's socket: a second accept would have reached both of Anna's.
        behindEverything(*b, *a);
        QTRY_COMPARE(annasOtherDevice.count(QStringLiteral("marker")), 1);
        QCOMPARE(annasOtherDevice.count(QStringLiteral("accept")), 1);
        QVERIFY(a->calls().hasMediaKey() && b->calls().hasMediaKey());
        QTRY_VERIFY_WITH_TIMEOUT(a->calls().elapsedSeconds() >= 1 && b->calls().elapsedSeconds() >= 1, 3000);

        a->calls().toggleMute();
        QVERIFY(a->calls().isMuted());
        a->calls().toggleMute();
        b->calls().toggleSpeaker();
        QVERIFY(!b->calls().isSpeakerOn());

        CallParty& ender = callerEnds ? *a : *b;
        CallParty& other = callerEnds ? *b : *a;
        ender.calls().hangup();
        QCOMPARE(ender.calls().status(), CallStatus::idle);
        QTRY_COMPARE(other.calls().status(), CallStatus::idle);
        QCOMPARE(ender.calls().consumeNotice(), std::nullopt);
        QCOMPARE(other.calls().consumeNotice(), std::optional<QString>(QStringLiteral("Звонок завершён")));
        QVERIFY(!a->calls().hasMediaKey() && !b->calls().hasMediaKey());
        QVERIFY(!a->calls().voice().isRunning() && !b->calls().voice().isRunning());

        const Expected connected{QStringLiteral("00:0[1-9]"), false, false};
        verifyRecord(*a, connected, boris);
        verifyRecord(*b, Expected{connected.duration, true, false}, anna);
        // What the call overlay of the main layout follows, on both sides.
        QCOMPARE(a->statuses, (QList<CallStatus>{CallStatus::outgoingRinging, CallStatus::connected, CallStatus::idle}));
        QCOMPARE(b->statuses, (QList<CallStatus>{CallStatus::incomingRinging, CallStatus::connected, CallStatus::idle}));

        // The history is the user's: a later session of the same user reads it back.
        closeSession(a->session);
        auto again = party(anna, false);
        QCOMPARE(again->calls().history().size(), 1);
        QCOMPARE(again->calls().history().first().peerId, boris.id);
    }

    // How a call that is not answered ends, as both sides record it and what they are told.
    void unansweredCalls_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<Expected>("caller");
        QTest::addColumn<Expected>("callee");
        QTest::addColumn<QStringList>("callerNotices");
        QTest::addColumn<QStringList>("calleeNotices");
        const QStringList none;
        QTest::newRow("declined") << "decline" << Expected{"Вызов отклонён", false} << Expected{"Отклонён", true}
                                  << QStringList{"Вызов отклонён"} << none;
        QTest::newRow("cancelled by the caller")
            << "cancel" << Expected{"Отменён", false} << Expected{"Пропущен", true} << none
            << QStringList{"Звонок завершён"};
        QTest::newRow("hung up by the callee while ringing")
            << "callee hangs up" << Expected{} << Expected{"Пропущен", true} << QStringList{"Звонок завершён"} << none;
        QTest::newRow("no answer, the caller's time is up first")
            << "caller times out" << Expected{"Нет ответа", false} << Expected{"Пропущен", true}
            << QStringList{"Абонент не отвечает"} << QStringList{"Звонок завершён"};
        // The caller's hang-up then finds the callee's line idle, and still says the call ended.
        QTest::newRow("no answer, the callee's time is up first")
            << "callee times out" << Expected{"Нет ответа", false} << Expected{"Пропущен", true}
            << QStringList{"Абонент не отвечает"} << QStringList{"Вызов пропущен", "Звонок завершён"};
        QTest::newRow("callee offline") << "offline" << Expected{"Абонент не в сети", false} << Expected{}
                                        << QStringList{"Абонент не в сети"} << none;
    }

    void unansweredCalls()
    {
        QFETCH(QString, how);
        QFETCH(Expected, caller);
        QFETCH(Expected, callee);
        QFETCH(QStringList, callerNotices);
        QFETCH(QStringList, calleeNotices);
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        auto a = party(anna), b = party(boris, how != QLatin1String("offline"));
        if (how == QLatin1String("caller times out")) {
            a->calls().setRingTimeout(1500ms);
            b->calls().setRingTimeout(30s);
        } else if (how == QLatin1String("callee times out")) {
            a->calls().setRingTimeout(2500ms);
            b->calls().setRingTimeout(800ms);
        }
        QStringList seenByA, seenByB;
        for (auto [p, seen] : {std::pair{a.get(), &seenByA}, std::pair{b.get(), &seenByB}}) {
            connect(&p->calls(), &CallService::changed, p->session.get(), [p, seen] {
                if (std::optional<QString> n = p->calls().consumeNotice())
                    seen->append(*n);
            });
        }

        a->calls().startCall(a->friendRecord(boris));
        if (how == QLatin1String("offline")) {
            QTRY_COMPARE(a->calls().status(), CallStatus::idle);
        } else {
            QTRY_COMPARE(b->calls().status(), CallStatus::incomingRinging);
            if (how == QLatin1String("decline"))
                b->calls().rejectCall();
            else if (how == QLatin1String("cancel"))
                a->calls().hangup();
            else if (how == QLatin1String("callee hangs up"))
                b->calls().hangup();
            QTRY_COMPARE_WITH_TIMEOUT(a->calls().status(), CallStatus::idle, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(b->calls().status(), CallStatus::idle, 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(seenByB, calleeNotices, 5000);
        QTRY_COMPARE(seenByA, callerNotices);
        // Whatever either side sent about the call has been handled by the other.
        if (how == QLatin1String("offline")) {
            behindEverything(*a, *a);
        } else {
            behindEverything(*a, *b);
            behindEverything(*b, *a);
        }
        test::await(a->session->steps().drained());
        test::await(b->session->steps().drained());
        QCOMPARE(seenByA, callerNotices);
        QCOMPARE(seenByB, calleeNotices);
        verifyRecord(*a, caller, boris);
        verifyRecord(*b, callee, anna);
    }

    // A second caller reaches a line that is taken: it is told so at once, and the call on the
    // line goes on untouched.
    void busyLineAnswersBusy()
    {
        const TestUser anna = newUser(), boris = newUser(), dana = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        QVERIFY(server->makeFriends(dana, boris));
        auto a = party(anna), b = party(boris), d = party(dana);
        connectCall(*a, *b);
        const std::optional<QString> callId = b->calls().callId();

        d->calls().startCall(d->friendRecord(boris));
        QTRY_COMPARE(d->calls().status(), CallStatus::idle);
        QCOMPARE(d->calls().consumeNotice(), std::optional<QString>(QStringLiteral("Абонент занят")));
        verifyRecord(*d, Expected{"Абонент занят", false}, boris);

        QCOMPARE(b->calls().status(), CallStatus::connected);
        QCOMPARE(b->calls().callId(), callId);
        QCOMPARE(b->calls().peer()->id, anna.id);
        QCOMPARE(b->calls().consumeNotice(), std::nullopt);
        QVERIFY(b->calls().history().isEmpty());
        QCOMPARE(a->calls().status(), CallStatus::connected);
    }

    // Nobody but a friend rings the line, and nobody but the peer of a call acts on it; signals
    // that cannot be read or belong to another call are dropped and counted, and the call goes on.
    void onlyThePeerActsOnACall()
    {
        const TestUser anna = newUser(), boris = newUser(), carl = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        auto a = party(anna), b = party(boris), c = party(carl);

        AppUser borisForCarl;
        borisForCarl.id = boris.id;
        c->calls().startCall(borisForCarl);
        QTRY_COMPARE(c->calls().status(), CallStatus::idle);
        QCOMPARE(c->calls().consumeNotice(), std::optional<QString>(QStringLiteral("Вызов отклонён")));
        QCOMPARE(b->statuses, QList<CallStatus>());
        QCOMPARE(b->calls().signalCounters().refusedOffers, 1);
        QVERIFY(b->calls().history().isEmpty());

        connectCall(*a, *b);
        const QString callId = *b->calls().callId();
        SignalTap carlsSocket(*server, carl), annasOtherDevice(*server, anna);
        QVERIFY(carlsSocket.waitConnected() && annasOtherDevice.waitConnected());
        for (const QString& action : {QStringLiteral("hangup"), QStringLiteral("reject"), QStringLiteral("accept")})
            carlsSocket.send(action, callId, boris.id);
        annasOtherDevice.send(QStringLiteral("hangup"), QStringLiteral("another-call"), boris.id);
        annasOtherDevice.send(QStringLiteral("transfer"), callId, boris.id);
        annasOtherDevice.send(QStringLiteral("offer"), callId, boris.id);
        for (const QString& extra : {QStringLiteral("e1:!!!!"), QStringLiteral("AAAA"), QStringLiteral("e1:AAAA"), QString()})
            annasOtherDevice.send(QStringLiteral("audio"), callId, boris.id, extra);

        const auto& counters = b->calls().signalCounters();
        QTRY_COMPARE(counters.fromStranger, 3);
        QTRY_COMPARE(counters.otherCall, 1);
        QTRY_COMPARE(counters.unknownActions, 1);
        QTRY_COMPARE(counters.duplicateOffers, 1);
        QTRY_COMPARE(b->calls().voice().counters().received.total(), 4);
        QCOMPARE(b->calls().voice().counters().received.malformed, 2);
        QCOMPARE(b->calls().voice().counters().received.notEncrypted, 2);
        QCOMPARE(b->calls().status(), CallStatus::connected);
        QCOMPARE(b->calls().consumeNotice(), std::nullopt);

        // The call went on: its own peer still ends it.
        a->calls().hangup();
        QTRY_COMPARE(b->calls().status(), CallStatus::idle);
        QCOMPARE(b->calls().consumeNotice(), std::optional<QString>(QStringLiteral("Звонок завершён")));

        // A late hang-up of that call from anyone but its peer shows nothing on the idle line.
        carlsSocket.send(QStringLiteral("hangup"), callId, boris.id);
        annasOtherDevice.send(QStringLiteral("hangup"), callId, boris.id);
        std::optional<QString> late;
        QVERIFY(QTest::qWaitFor([&] { return (late = b->calls().consumeNotice()).has_value(); }, 5000));
        QCOMPARE(*late, QStringLiteral("Звонок завершён"));
        annasOtherDevice.send(QStringLiteral("hangup"), callId, boris.id);
        annasOtherDevice.send(QStringLiteral("transfer"), callId, boris.id);  // counted once handled
        QTRY_COMPARE(counters.unknownActions, 2);
        QCOMPARE(b->calls().consumeNotice(), std::nullopt);
    }

    // A caller who hangs up while the callee still looks them up never makes the line ring.
    void offerCancelledBeforeItRangIsDropped()
    {
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        auto b = party(boris);
        SignalTap anna1(*server, anna);
        QVERIFY(anna1.waitConnected());
        anna1.send(QStringLiteral("offer"), QStringLiteral("c1"), boris.id);
        anna1.send(QStringLiteral("hangup"), QStringLiteral("c1"), boris.id);
        // Handled, the look-up of the caller ended, and anything Boris's side sent back is in.
        anna1.send(QStringLiteral("transfer"), QStringLiteral("c1"), boris.id);
        QTRY_COMPARE(b->calls().signalCounters().unknownActions, 1);
        await(b->session->steps().drained());
        b->session->ws().sendCallSignal(QStringLiteral("marker"), QStringLiteral("c1"), anna.id);
        QTRY_COMPARE(anna1.count(QStringLiteral("marker")), 1);
        QCOMPARE(b->statuses, QList<CallStatus>());
        QCOMPARE(anna1.count(QStringLiteral("ringing")), 0);
        QVERIFY(b->calls().history().isEmpty());
    }

    void leavingDuringACallHangsUpFirst_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("signing out") << false;
        QTest::newRow("quitting") << true;
    }

    void leavingDuringACallHangsUpFirst()
    {
        QFETCH(bool, quit);
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        auto a = std::make_unique<CallParty>();
        a->user = anna;
        a->attach(openSession(*root, anna));
        QVERIFY(a->connectSocket());
        auto b = party(boris);
        connectCall(*a, *b);

        if (quit)
            await(root->desktop().quitCompletely());
        else
            await(root->signOut());
        QTRY_COMPARE(b->calls().status(), CallStatus::idle);
        QCOMPARE(b->calls().consumeNotice(), std::optional<QString>(QStringLiteral("Звонок завершён")));
        verifyRecord(*b, Expected{"00:0[0-9]", true, false}, anna);
        // The one who left has the call in their history too.
        const CallHistoryText stored = parseCallHistory(
            root->preferences().getString(QStringLiteral("qel_call_history_") + anna.id).value_or(QString()));
        QCOMPARE(stored.records.size(), 1);
        QCOMPARE(stored.records.first().isMissed, false);
    }
};

QTEST_MAIN(TestCallService)
#include "tst_call_service.moc"
