/*
 * Checks what DesktopWindowService does with the window on close, minimise, tray and notification
 * events, by comparing the exact order of host calls, window fallbacks and quit steps in one
 * shared log. Each test builds the service with a real player and a RecordingWindow; start() adds
 * a FakeHost if the case has one, awaits init() and clears the log, so that what follows is the
 * test's own doing. Requests then come in either as direct calls or as host events through
 * FakeHost::deliver(). Work that the player starts runs in the task group, which tests drain
 * before they look at its results.
 */
#include "await_task.h"
#include "fake_host.h"

#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "islands/playback_texts.h"
#include "media/audio_player_service.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qel;

// Lets these types travel in a QVariant: hostEvents reads the optional peer out of a QSignalSpy
// record and uses channel::Value as a data column.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(qel::channel::Value)
using qel::test::FakeHost;
using qel::test::RecordingWindow;

namespace {

// The three island lists describe the same steps under different hosts. Here the host takes the
// calls it knows, and the window itself handles staying on top, size and resizing. The minimum of
// 360x52 is set before the bounds shrink to 560x56.
const QStringList kIslandOk = {"h:showFromTray", "h:setSkipTaskbar true", "w:onTop 1", "w:minSize 360x52",
                               "w:resizable 0", "w:bounds 560x56", "h:setFloatingIslandMode true"};
// Each refused host call is followed directly by its window substitute: showFromTray by show,
// setSkipTaskbar by skipTaskbar, setFloatingIslandMode by rounded.
const QStringList kIslandFailing = {"h:showFromTray",    "w:show",           "h:setSkipTaskbar true",
                                    "w:skipTaskbar 1",   "w:onTop 1",        "w:minSize 360x52",
                                    "w:resizable 0",     "w:bounds 560x56",  "h:setFloatingIslandMode true",
                                    "w:rounded 1"};
// With no host only the substitutes remain, in the same order as in the failing list.
const QStringList kIslandAbsent = {"w:show",           "w:skipTaskbar 1", "w:onTop 1",       "w:minSize 360x52",
                                   "w:resizable 0",    "w:bounds 560x56", "w:rounded 1"};
// Restoring a window that is not floating. showFromTray comes twice even so; the steps that leave
// the island, listed in restoreWindowOrder_data, would stand between the two.
const QStringList kRestoreOk = {"h:setSkipTaskbar false", "h:showFromTray", "h:showFromTray"};

// No source: their starts fail at once, which leaves the island up with the track loaded.
AudioTrack music() { return AudioTrack{.id = QStringLiteral("t1"), .title = QStringLiteral("Song")}; }
// isVoice is what keeps a track from turning the window into the island on close or minimise; the
// tray's island entry accepts it.
AudioTrack voice() { return AudioTrack{.id = QStringLiteral("v1"), .title = QStringLiteral("Voice"), .isVoice = true}; }
AudioTrack voice2() { return AudioTrack{.id = QStringLiteral("v2"), .title = QStringLiteral("Voice 2"), .isVoice = true}; }

}  // namespace

class TestDesktopWindowService : public QObject {
    Q_OBJECT
    QStringList log;
    // Stays null in tests that run without a host, so only cases that created one may call
    // deliver().
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<RecordingWindow> window;
    // Counts runs of the quit handler, which stands in for ending the process.
    int quits = 0;
    std::unique_ptr<DesktopWindowService> _desktop;
    std::unique_ptr<TaskGroup> steps;
    std::unique_ptr<AudioPlayerService> player;
    QTemporaryDir folder;

    DesktopWindowService& desktop() { return *_desktop; }

    // channel: "answering" (every call succeeds, the tray exists), "failing" (every call is
    // answered with an error, so no tray either) or "absent" (no host at all, as on Linux).
    void start(const QString& channel)
    {
        // For "absent" the host stays null, as init() left it, and the service is never given a
        // link.
        if (channel != QLatin1String("absent")) {
            host = std::make_unique<FakeHost>(log);
            host->mode = channel == QLatin1String("failing") ? FakeHost::Mode::failing : FakeHost::Mode::answering;
            desktop().setHostLink(host.get());
        }
        // Once init() is done, its initTray entry is dropped from the log, so expected lists begin
        // with the request under test.
        qel::test::await(desktop().init());
        log.clear();
    }

    void loadPlayer(bool island, const QString& track)
    {
        if (track == QLatin1String("none"))
            return;
        // Any name other than "none" and "voice" loads the music track.
        player->playTrack(track == QLatin1String("voice") ? voice() : music());
        if (!island) {
            // The island was closed (a track without a source leaves the queue with it).
            player->close();
        }
    }

private Q_SLOTS:
    void init()
    {
        // The player takes the service by reference, so the service is built first and learns of
        // the player afterwards through setPlayer().
        _desktop = std::make_unique<DesktopWindowService>();
        steps = std::make_unique<TaskGroup>();
        player = std::make_unique<AudioPlayerService>(*_desktop, *steps, folder.filePath(QStringLiteral("audio")));
        _desktop->setPlayer(player.get());
        log.clear();
        host.reset();
        window = std::make_unique<RecordingWindow>(log);
        quits = 0;
        desktop().setWindowControl(window.get());
        desktop().setQuitHandler([this] {
            log << QStringLiteral("quit");
            ++quits;
        });
        // What the session does before the process quits (its hang-up is tested with the
        // session, against the server).
        desktop().setBeforeQuit([this]() -> QCoro::Task<> {
            // Stopping the player is part of the hook, and the log entry marks where the hook runs
            // in the quit order.
            player->stopForExit();
            log << QStringLiteral("ws:disconnect");
            co_return;
        });
    }

    void cleanup()
    {
        // Draining comes first, while everything that the remaining tasks may use still exists.
        // Then the player goes before the service it refers to, and the service before the host it
        // was given as a raw pointer.
        qel::test::await(steps->drained());
        player.reset();
        _desktop.reset();
        host.reset();
    }

    void policy_data()
    {
        // island false with a track means that the track was started and the player then closed.
        // hidden and floating are separate flags, and a window turned into the island by close or
        // minimise has both set.
        QTest::addColumn<QString>("request");  // close, minimize, trayIsland
        QTest::addColumn<bool>("island");
        QTest::addColumn<QString>("track");    // none, music, voice
        QTest::addColumn<QString>("channel");  // answering, failing, absent
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("floating");

        // The hook runs first, while the application is still whole. The host is asked next, and
        // only when it refuses or is absent does the window get destroyed and the quit handler
        // run; the "trayAction exit" row of hostEvents_data shows the short form with an answering
        // host.
        const QStringList quitFailing = {"ws:disconnect", "h:quitApp", "w:destroy", "quit"};
        const QStringList quitAbsent = {"ws:disconnect", "w:destroy", "quit"};

        // close
        QTest::newRow("close, nothing loaded") << "close" << false << "none" << "answering" << QStringList{"h:hideToTray"} << true << false;
        QTest::newRow("close, island closed, music") << "close" << false << "music" << "answering" << QStringList{"h:hideToTray"} << true << false;
        QTest::newRow("close, voice note") << "close" << true << "voice" << "answering" << QStringList{"h:hideToTray"} << true << false;
        QTest::newRow("close, music island") << "close" << true << "music" << "answering" << kIslandOk << true << true;
        QTest::newRow("close, music island, failing") << "close" << true << "music" << "failing" << kIslandFailing << true << true;
        // No tray exists here either, yet close does not quit: the island stays on screen and
        // offers a way back to the main window.
        QTest::newRow("close, music island, no host") << "close" << true << "music" << "absent" << kIslandAbsent << true << true;
        // Without a tray a hidden window could never come back: close quits instead.
        QTest::newRow("close, nothing, failing") << "close" << false << "none" << "failing" << quitFailing << false << false;
        QTest::newRow("close, voice, no host") << "close" << true << "voice" << "absent" << quitAbsent << false << false;
        // minimise
        QTest::newRow("minimize, nothing") << "minimize" << false << "none" << "answering" << QStringList{"h:performMinimize"} << false << false;
        QTest::newRow("minimize, voice note") << "minimize" << true << "voice" << "answering" << QStringList{"h:performMinimize"} << false << false;
        // Minimising with a music island gives the same steps and flags as closing with one.
        QTest::newRow("minimize, music island") << "minimize" << true << "music" << "answering" << kIslandOk << true << true;
        QTest::newRow("minimize, failing") << "minimize" << false << "none" << "failing" << QStringList{"h:performMinimize", "w:minimize"} << false << false;
        QTest::newRow("minimize, no host") << "minimize" << false << "music" << "absent" << QStringList{"w:minimize"} << false << false;
        // the tray's "island" entry takes voice notes too
        QTest::newRow("tray island, voice note") << "trayIsland" << true << "voice" << "answering" << kIslandOk << true << true;
        QTest::newRow("tray island, music") << "trayIsland" << true << "music" << "answering" << kIslandOk << true << true;
        // With no island to show, the entry restores the main window instead.
        QTest::newRow("tray island, island closed") << "trayIsland" << false << "music" << "answering" << kRestoreOk << false << false;
        QTest::newRow("tray island, nothing") << "trayIsland" << false << "none" << "answering" << kRestoreOk << false << false;
    }
    void policy()
    {
        QFETCH(QString, request);
        QFETCH(bool, island);
        QFETCH(QString, track);
        QFETCH(QString, channel);
        QFETCH(QStringList, expected);
        QFETCH(bool, hidden);
        QFETCH(bool, floating);

        start(channel);
        loadPlayer(island, track);
        if (request == QLatin1String("close")) {
            qel::test::await(desktop().handleCloseRequest());
        } else if (request == QLatin1String("minimize")) {
            qel::test::await(desktop().handleMinimizeRequest());
        } else {
            // Only rows with an answering host use this branch, so host is set. The service
            // answers once it has handled the event, and waiting for that answer makes the log
            // complete before it is compared.
            host->deliver(QStringLiteral("trayAction"), channel::Value("island"));
            QTRY_VERIFY(host->lastAnswer.has_value());
        }
        QCOMPARE(log, expected);
        QCOMPARE(desktop().isHiddenToTray(), hidden);
        QCOMPARE(desktop().isFloatingDesktopMode(), floating);
    }

    void hideFallsBackToWindowWhenTheTrayCallFails()
    {
        start(QStringLiteral("answering"));
        // Only this one call fails. The tray was created in start(), so the service still hides
        // the window, by its own means, and does not quit.
        host->answers.insert(QStringLiteral("hideToTray"), channel::Answer::failure("E", "x"));
        qel::test::await(desktop().handleCloseRequest());
        QCOMPARE(log, (QStringList{"h:hideToTray", "w:hide"}));
        QVERIFY(desktop().isHiddenToTray());
        QCOMPARE(quits, 0);
    }

    void restoreWindowOrder_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QStringList>("expected");
        // Bounds return to 1280x750, the size RecordingWindow starts with, after the larger
        // minimum of 960x600 is in force again.
        const QStringList leave = {"w:onTop 0", "w:resizable 1", "w:minSize 960x600", "w:bounds 1280x750"};
        QTest::newRow("answering") << "answering"
                                   << (QStringList{"h:setSkipTaskbar false", "h:showFromTray", "h:setFloatingIslandMode false"}
                                       + leave + QStringList{"h:setSkipTaskbar false", "h:showFromTray"});
        // The first showFromTray falls back to show and focus, whereas the last one is expected
        // without a window substitute.
        QTest::newRow("failing") << "failing"
                                 << (QStringList{"h:setSkipTaskbar false", "w:skipTaskbar 0", "h:showFromTray", "w:show",
                                                 "w:focus", "h:setFloatingIslandMode false", "w:rounded 0"}
                                     + leave + QStringList{"h:setSkipTaskbar false", "w:skipTaskbar 0", "h:showFromTray"});
    }
    void restoreWindowOrder()
    {
        QFETCH(QString, channel);
        QFETCH(QStringList, expected);
        start(channel);
        loadPlayer(true, QStringLiteral("music"));
        // Closing with music loaded enters the island, which gives restoreWindow() something to
        // undo. The log is cleared afterwards so that it holds the way back alone.
        qel::test::await(desktop().handleCloseRequest());
        QVERIFY(desktop().isFloatingDesktopMode());
        log.clear();
        qel::test::await(desktop().restoreWindow());
        QCOMPARE(log, expected);
        QVERIFY(!desktop().isHiddenToTray());
        QVERIFY(!desktop().isFloatingDesktopMode());
    }

    void isForeground()
    {
        start(QStringLiteral("answering"));
        // Of the five answers tried here, only an explicit false from the host counts as not in
        // the foreground. True, success without a value, an error and "not implemented" all give
        // true.
        QVERIFY(qel::test::await(desktop().isForeground()));
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::success(channel::Value(false)));
        QVERIFY(!qel::test::await(desktop().isForeground()));
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::success());  // no value: true
        QVERIFY(qel::test::await(desktop().isForeground()));
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::failure("E", "x"));
        QVERIFY(qel::test::await(desktop().isForeground()));
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::notImplemented());
        QVERIFY(qel::test::await(desktop().isForeground()));
        QCOMPARE(log.count(QStringLiteral("h:isForeground")), 5);

        // Hidden into the tray or floating: false, and the host is not asked.
        log.clear();
        // The host's answer is still "not implemented" at this point, which would give true, so a
        // false result has to come from the service's own state.
        qel::test::await(desktop().hideToTrayDirectly());
        log.clear();
        QVERIFY(!qel::test::await(desktop().isForeground()));
        qel::test::await(desktop().restoreWindow());
        loadPlayer(true, QStringLiteral("music"));
        // Entering the island directly does not set the hidden flag, which shows that floating
        // alone is enough for false.
        qel::test::await(desktop().enterFloatingDesktopMode());
        QVERIFY(!desktop().isHiddenToTray());
        log.clear();
        QVERIFY(!qel::test::await(desktop().isForeground()));
        QVERIFY(log.isEmpty());
    }

    void hostThatNeverAnswersTimesOut()
    {
        start(QStringLiteral("answering"));
        // Set after start(), because init() would otherwise be waiting on the silent host as well.
        host->mode = FakeHost::Mode::silent;
        QElapsedTimer t;
        t.start();
        QVERIFY(qel::test::await(desktop().isForeground()));  // an error counts as true
        // A lower bound only: it shows that the result came from waiting for the host, at least
        // four seconds, and not from an early exit.
        QVERIFY(t.elapsed() >= 4000);
    }

    void showNativeNotification()
    {
        start(QStringLiteral("answering"));
        QVERIFY(qel::test::await(desktop().showNativeNotification("Анна", "Новое", "p1")));
        // The fake answers success without a value, and that counts as shown. A host that does not
        // implement the call, and no host at all, both give false.
        QCOMPARE(log, QStringList{"h:showNotification title=Анна,body=Новое,peerId=p1"});
        host->mode = FakeHost::Mode::notImplemented;
        QVERIFY(!qel::test::await(desktop().showNativeNotification("a", "b", "c")));
        desktop().setHostLink(nullptr);
        QVERIFY(!qel::test::await(desktop().showNativeNotification("a", "b", "c")));
    }

    void initTwiceAsksForTheTrayOnce()
    {
        // Set up by hand, since start() would clear the initTray entry that this test counts.
        host = std::make_unique<FakeHost>(log);
        desktop().setHostLink(host.get());
        qel::test::await(desktop().init());
        qel::test::await(desktop().init());
        QCOMPARE(log, QStringList{"h:initTray"});
        QCOMPARE(host->handlerInstalls, 1);
        QVERIFY(desktop().hasTray());
    }

    void initTrayErrorDoesNotStopStartUp()
    {
        host = std::make_unique<FakeHost>(log);
        host->mode = FakeHost::Mode::failing;
        desktop().setHostLink(host.get());
        // The text "refused" comes from FakeHost's failing mode. ignoreMessage() also makes the
        // test fail if the message is not printed, so this line checks the logging too.
        QTest::ignoreMessage(QtDebugMsg, "[DesktopWindowService] initTray error: refused");
        qel::test::await(desktop().init());
        QVERIFY(desktop().initialized());
        QVERIFY(!desktop().hasTray());
    }

    void hostEvents_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<channel::Value>("argument");
        QTest::addColumn<QStringList>("expected");
        // Number of notificationTap signals expected; tapPeer is compared only when it is not
        // zero.
        QTest::addColumn<int>("taps");
        QTest::addColumn<QString>("tapPeer");  // "<none>" for an event without identifier

        QTest::newRow("trayActivate") << "trayActivate" << channel::Value() << kRestoreOk << 0 << "";
        QTest::newRow("trayAction open") << "trayAction" << channel::Value("open") << kRestoreOk << 0 << "";
        QTest::newRow("trayAction absent") << "trayAction" << channel::Value() << QStringList{} << 0 << "";
        QTest::newRow("trayAction number") << "trayAction" << channel::Value(5) << QStringList{} << 0 << "";
        QTest::newRow("trayAction unknown") << "trayAction" << channel::Value("dance") << QStringList{} << 0 << "";
        QTest::newRow("trayAction exit") << "trayAction" << channel::Value("exit") << QStringList{"ws:disconnect", "h:quitApp"} << 0 << "";
        QTest::newRow("clicked with peer") << "notificationClicked" << channel::Value("p7") << kRestoreOk << 1 << "p7";
        // An empty identifier is reported like a missing one, so the signal carries no peer, but
        // the window is restored all the same.
        QTest::newRow("clicked empty") << "notificationClicked" << channel::Value("") << kRestoreOk << 1 << "<none>";
        QTest::newRow("clicked absent") << "notificationClicked" << channel::Value() << kRestoreOk << 1 << "<none>";
        QTest::newRow("unknown method") << "somethingElse" << channel::Value(true) << QStringList{} << 0 << "";
        QTest::newRow("close requested") << "windowCloseRequested" << channel::Value() << QStringList{"h:hideToTray"} << 0 << "";
        QTest::newRow("minimize requested") << "windowMinimizeRequested" << channel::Value() << QStringList{"h:performMinimize"} << 0 << "";
    }
    void hostEvents()
    {
        QFETCH(QString, method);
        QFETCH(channel::Value, argument);
        QFETCH(QStringList, expected);
        QFETCH(int, taps);
        QFETCH(QString, tapPeer);
        start(QStringLiteral("answering"));
        QSignalSpy spy(&desktop(), &DesktopWindowService::notificationTap);
        host->deliver(method, argument);
        QTRY_VERIFY(host->lastAnswer.has_value());
        const auto answer = channel::decodeAnswer(qel::test::fromQt(*host->lastAnswer));
        QVERIFY(answer.ok());
        // Each of these events gets a plain success without a value, even an unknown method or an
        // action that is ignored.
        QVERIFY(*answer.value == channel::Answer::success());
        QCOMPARE(log, expected);
        QCOMPARE(spy.count(), taps);
        if (taps) {
            const auto peer = spy.at(0).at(0).value<std::optional<QString>>();
            QCOMPARE(peer.value_or(QStringLiteral("<none>")), tapPeer);
        }
    }

    void trayPlayPauseAndNext()
    {
        start(QStringLiteral("answering"));
        // A failed start serves as a counter of starts: playPlaylist makes 1, playPause starts v1
        // again for 2, and next moves to v2 for 3.
        QSignalSpy starts(player.get(), &AudioPlayerService::playbackFailed);  // every start of these fails
        host->deliver(QStringLiteral("trayAction"), channel::Value("playPause"));  // no track: nothing
        host->deliver(QStringLiteral("trayAction"), channel::Value("next"));
        QCOMPARE(starts.count(), 0);
        player->playPlaylist(QStringLiteral("p"), {voice(), voice2()}, 0);
        QCOMPARE(starts.count(), 1);
        host->deliver(QStringLiteral("trayAction"), channel::Value("playPause"));
        QTRY_COMPARE(starts.count(), 2);
        QCOMPARE(player->currentTrack()->id, QStringLiteral("v1"));
        host->deliver(QStringLiteral("trayAction"), channel::Value("next"));
        QTRY_COMPARE(starts.count(), 3);
        QCOMPARE(player->currentTrack()->id, QStringLiteral("v2"));
    }

    // The tray's play after the island's close: a voice note held in memory went with the close,
    // and nothing happens, without an error; music of a file plays again, with its island.
    void trayPlayAfterAClose()
    {
        start(QStringLiteral("answering"));
        QSignalSpy failures(player.get(), &AudioPlayerService::playbackFailed);
        AudioTrack note = voice();
        // Bytes give this note a source, unlike the shared voice() track, so its start has no
        // reason to fail for want of one.
        note.bytes = QByteArray("audio in memory");
        player->playTrack(note);
        player->close();
        // Lets the work of playTrack() and close() finish before the tray asks for playback.
        qel::test::await(steps->drained());
        host->deliver(QStringLiteral("trayAction"), channel::Value("playPause"));
        QTRY_VERIFY(host->lastAnswer.has_value());
        // The host's answer can precede work left in the group, so a late failure gets its chance
        // to appear before the count is compared with 0.
        qel::test::await(steps->drained());
        QCOMPARE(failures.count(), 0);
        QVERIFY(!player->lastError());
        QVERIFY(!player->isIslandVisible());

        AudioTrack song = music();
        song.filePath = folder.filePath(QStringLiteral("gone.mp3"));  // its start fails, as a start
        player->playTrack(song);
        player->close();
        // Drops what the first playTrack() reported, so that the one failure awaited below belongs
        // to the tray's play.
        failures.clear();
        host->deliver(QStringLiteral("trayAction"), channel::Value("playPause"));
        QTRY_COMPARE(failures.count(), 1);
        QVERIFY(player->lastError());
        QCOMPARE(playbackFailureText(*player->lastError()), QStringLiteral("Файл не найден на диске: ") + *song.filePath);
        QVERIFY(player->isIslandVisible());
        // The island that comes back with the tray's play is the collapsed one.
        QVERIFY(player->isCollapsed());
    }

    void malformedHostMessageIsAnsweredWithAnError()
    {
        start(QStringLiteral("answering"));
        // The explicit length keeps exactly these two bytes. The service cannot read them as a
        // method call, so it must reply with a well-formed error answer and touch neither host nor
        // window.
        host->deliverRaw(QByteArray("\x05\xff", 2));
        QTRY_VERIFY(host->lastAnswer.has_value());
        const auto answer = channel::decodeAnswer(qel::test::fromQt(*host->lastAnswer));
        QVERIFY(answer.ok());
        QCOMPARE(answer.value->kind, channel::Answer::Kind::error);
        QVERIFY(log.isEmpty());
    }

    // Without a tray a window without its taskbar button is only ever the island on screen, whose
    // buttons lead back: hiding the island and closing the player leave a minimised window with
    // its taskbar button.
    void withoutATrayTheWindowKeepsAWayBack_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("request");  // close, minimize
        QTest::addColumn<bool>("hideFirst");
        // Two hosts, two requests and two ways to end make eight rows, such as "absent, close,
        // player closed".
        for (const char* channel : {"absent", "failing"})
            for (const char* request : {"close", "minimize"})
                for (bool hideFirst : {true, false})
                    QTest::addRow("%s, %s, %s", channel, request, hideFirst ? "island hidden, player closed" : "player closed")
                        << channel << request << hideFirst;
    }
    void withoutATrayTheWindowKeepsAWayBack()
    {
        QFETCH(QString, channel);
        QFETCH(QString, request);
        QFETCH(bool, hideFirst);
        start(channel);
        QVERIFY(!desktop().hasTray());
        // The rule under test: either the island is visible on screen or the window has its
        // taskbar button. Right after the request skipTaskbar is true, so only the first half can
        // hold; once the window is minimised, only the second can.
        const auto wayBack = [this] {
            const bool islandOnScreen = desktop().isFloatingDesktopMode() && window->visible && !window->minimized;
            return islandOnScreen || !window->skipTaskbar;
        };
        loadPlayer(true, QStringLiteral("music"));
        if (request == QLatin1String("close"))
            qel::test::await(desktop().handleCloseRequest());
        else
            qel::test::await(desktop().handleMinimizeRequest());
        QVERIFY(desktop().isFloatingDesktopMode());
        QVERIFY(window->skipTaskbar);
        QVERIFY(wayBack());
        if (hideFirst) {
            // "Свернуть в трей" of the island.
            qel::test::await(desktop().hideToTrayDirectly());
            QVERIFY(window->minimized);
            QVERIFY(wayBack());
            QVERIFY(desktop().isFloatingDesktopMode());
            // Written to the field directly, as the user would bring the window back, so the
            // service gets no call and close() below has to minimise it again.
            window->minimized = false;  // back from the taskbar
        }
        // "Закрыть плеер" of the island.
        player->close();
        // Closing the player leads to leaving the island through tasks in the group, so the
        // window's state is settled only after the drain.
        qel::test::await(steps->drained());
        QVERIFY(!desktop().isFloatingDesktopMode());
        QVERIFY(window->minimized);
        QVERIFY(!window->skipTaskbar);
        QVERIFY(wayBack());
        // Nothing hides it from the notifications' view of the foreground once it is back.
        QVERIFY(!desktop().isHiddenToTray());
        QCOMPARE(quits, 0);
    }

    void quitStopsThePlayer()
    {
        start(QStringLiteral("absent"));
        player->playTrack(music());
        // Runs the hook set in init(), which calls stopForExit(), and then, with no host to ask,
        // ends in the quit handler, exactly once.
        qel::test::await(desktop().quitCompletely());
        QVERIFY(!player->isPlaying());
        QCOMPARE(quits, 1);
    }
};

// A main without a GUI is enough, as RecordingWindow takes the place of a real window. The moc
// include after it is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDesktopWindowService)
#include "test_desktop_window_service.moc"
