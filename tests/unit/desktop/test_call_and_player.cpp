/*
 * Walks one CallService through an outgoing and an incoming call, with a real AudioPlayerService
 * beside it to show that a call pauses music. The test drives the service by direct calls and
 * counts its changed signal, which also serves as the clock tick of a connected call. The desktop
 * service gets neither a host nor a window here; it exists because the player needs one.
 */
#include "await_task.h"

#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "media/audio_player_service.h"
#include "media/call_service.h"

#include <memory>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace qel;

class TestCallAndPlayer : public QObject {
    Q_OBJECT
    std::unique_ptr<DesktopWindowService> desktop;
    std::unique_ptr<TaskGroup> steps;
    std::unique_ptr<AudioPlayerService> player;
    std::unique_ptr<CallService> call;
    QTemporaryDir folder;

private Q_SLOTS:
    void init()
    {
        // Built in order of dependence: the player refers to the desktop service and the task
        // group, and the call service to the player.
        desktop = std::make_unique<DesktopWindowService>();
        steps = std::make_unique<TaskGroup>();
        player = std::make_unique<AudioPlayerService>(*desktop, *steps, folder.filePath(QStringLiteral("audio")));
        call = std::make_unique<CallService>(*player);
    }

    void cleanup()
    {
        // The call service goes before the player it refers to. The group is drained last, so that
        // no task is left running when the next init() replaces it.
        call.reset();
        player.reset();
        qel::test::await(steps->drained());
    }

    void callStates()
    {
        auto& calls = *call;
        AppUser anna;
        anna.id = QStringLiteral("a");
        AppUser boris;
        boris.id = QStringLiteral("b");
        QSignalSpy spy(&calls, &CallService::changed);

        calls.hangup();  // nothing without a peer
        calls.rejectCall();
        QCOMPARE(spy.count(), 0);

        // isPlaying() is read straight after playTrack(), so it shows the state that call leaves,
        // before the event loop can report on the file.
        player->playTrack(AudioTrack{.id = QStringLiteral("t"), .url = QStringLiteral("file:///nowhere.mp3")});
        QVERIFY(player->isPlaying());
        calls.startCall(anna);
        QCOMPARE(calls.status(), CallStatus::outgoingRinging);
        QVERIFY(!player->isPlaying());  // music pauses for the call
        calls.startCall(boris);                                  // a call is in progress: ignored
        QCOMPARE(calls.peer()->id, QStringLiteral("a"));
        qel::test::await(calls.acceptCall());                    // not an incoming call: nothing
        QCOMPARE(calls.status(), CallStatus::outgoingRinging);
        calls.hangup();
        QCOMPARE(calls.status(), CallStatus::idle);
        QVERIFY(!calls.peer());

        calls.receiveIncomingCall(boris);
        QCOMPARE(calls.status(), CallStatus::incomingRinging);
        qel::test::await(calls.acceptCall());
        QCOMPARE(calls.status(), CallStatus::connected);
        QCOMPARE(calls.formattedDuration(), QStringLiteral("00:00"));
        // Taken after the call has connected, so that the signals of ringing and accepting do not
        // count as the tick. The first tick moves the duration from 00:00 to 00:01.
        const int before = spy.count();
        QTRY_VERIFY_WITH_TIMEOUT(spy.count() > before, 2500);  // the per-second tick
        QCOMPARE(calls.formattedDuration(), QStringLiteral("00:01"));
        calls.hangup();
        // An ordinary hang-up of a connected call leaves no notice to show.
        QVERIFY(!calls.consumeNotice());
    }
};

QTEST_GUILESS_MAIN(TestCallAndPlayer)
#include "test_call_and_player.moc"
