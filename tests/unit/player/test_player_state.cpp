// The player's state rules that need no sound: the stored form of a track, the names of audio
// written from memory, the freeze watchdog's verdicts, and how the queue and the island follow
// the operations. The tracks here have no playable source, so every start fails at once; the
// queues are of voice notes, which a failed start leaves where they are (music would be skipped).

#include "await_task.h"

#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "islands/playback_texts.h"
#include "media/audio_player_service.h"
#include "media/playback_channel.h"
#include "models/errors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qel;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Drives a real AudioPlayerService through its public calls and reads the outcome from its getters
// and its playbackFailed signal. The helpers build queues out of short ids, and idsOf turns a
// queue back into ids, so that the cases can compare order at a glance. Cases on stored tracks,
// file names and StallWatch need no playback at all. For the others init supplies a fresh player
// each time, and cleanup drains the shared task group before destroying it. Where a case has a
// function of the same name ending in _data, its rows come from there.
AudioTrack track(const QString& id, bool voice = false)
{
    AudioTrack t;
    t.id = id;
    t.title = id;
    t.isVoice = voice;
    t.duration = 100000ms;
    return t;
}

// Voice is on by default here but off in track(), so a plain tracks({"a"}) is a queue that stays
// put when its start fails. Pass false to get music, which moves on to the next track.
QList<AudioTrack> tracks(const QStringList& ids, bool voice = true)
{
    QList<AudioTrack> out;
    for (const QString& id : ids)
        out << track(id, voice);
    return out;
}

// Tracks of files that are not there: their starts fail as well, and they outlive a close.
QList<AudioTrack> onDisk(QList<AudioTrack> list)
{
    // The list is taken by value, so the caller's tracks keep their missing paths.
    for (AudioTrack& t : list)
        t.filePath = QStringLiteral("/nonexistent/") + t.id + QStringLiteral(".mp3");
    return list;
}

QStringList idsOf(const QList<AudioTrack>& list)
{
    QStringList out;
    for (const AudioTrack& t : list)
        out << t.id;
    return out;
}

}  // namespace

class TestPlayerState : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    // The player is built on references to the two members above it. Declared last, it is
    // destroyed first if cleanup has not already done so.
    std::unique_ptr<DesktopWindowService> _desktop;
    std::unique_ptr<TaskGroup> _steps;
    std::unique_ptr<AudioPlayerService> _player;
    AudioPlayerService& player() { return *_player; }

private Q_SLOTS:
    void init()
    {
        // This replaces the service of the previous case, which is harmless only because cleanup
        // has already destroyed the player that referred to it.
        _desktop = std::make_unique<DesktopWindowService>();
        _steps = std::make_unique<TaskGroup>();
        _player = std::make_unique<AudioPlayerService>(*_desktop, *_steps, _dir.filePath(QStringLiteral("audio")));
        // Every start of these tracks fails and says so on the debug console.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            // Only debug text is dropped. Warnings and worse still reach stderr, since an
            // installed handler replaces the normal output altogether.
            if (type != QtDebugMsg)
                fprintf(stderr, "%s\n", qPrintable(text));
        });
    }
    void cleanup()
    {
        // Steps still in the group are allowed to finish while the player exists. Resetting it
        // first could leave a step working on a destroyed object.
        qel::test::await(_steps->drained());
        _player.reset();
        qInstallMessageHandler(nullptr);
    }

    void trackJson()
    {
        // Missing keys are not an error: each gets a default, here a length of three minutes. Keys
        // that are present with the wrong kind are refused, as trackJsonOfTheWrongKind checks.
        const AudioTrack empty = AudioTrack::fromJson(QJsonObject());
        QCOMPARE(empty.id, QString());
        QCOMPARE(empty.title, QStringLiteral("Без названия"));
        QCOMPARE(empty.author, QStringLiteral("QEL"));
        QCOMPARE(empty.duration, 180000ms);
        QVERIFY(!empty.isVoice);
        QCOMPARE(empty.playlistId, QStringLiteral("default"));

        // track() sets no author, so the "QEL" in the text below is the default of AudioTrack
        // itself.
        AudioTrack full = track(QStringLiteral("t1"));
        full.duration = milliseconds(123456);
        full.coverPath = QStringLiteral("/c.jpg");
        full.filePath = QStringLiteral("/a b/ё.mp3");
        full.bytes = QByteArray("secret audio");
        const QByteArray json = full.toJson();
        // Compared as text, so the order of the keys counts too. Unset optional fields are written
        // as null instead of being left out, and the audio bytes do not appear.
        QCOMPARE(json, QByteArray(R"({"id":"t1","title":"t1","author":"QEL","durationMs":123456,"isVoice":false,)"
                                  R"("coverUrl":null,"coverPath":"/c.jpg","filePath":"/a b/ё.mp3","url":null,"playlistId":"default"})"));
        AudioTrack back = AudioTrack::fromJson(QJsonDocument::fromJson(json).object());
        QVERIFY(!back.bytes);  // never stored
        // Put back by hand, so that the comparison can succeed if everything that is stored came
        // through.
        back.bytes = full.bytes;
        QCOMPARE(back, full);

        // The empty first argument means "keep the title". Unlike the JSON form, a copy also
        // carries the audio bytes.
        const AudioTrack copy = full.copyWith({}, QStringLiteral("Band"), 5000ms);
        QCOMPARE(copy.author, QStringLiteral("Band"));
        QCOMPARE(copy.duration, 5000ms);
        QCOMPARE(copy.title, full.title);
        QCOMPARE(copy.bytes, full.bytes);
    }

    void trackJsonOfTheWrongKind_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("id number") << QByteArray(R"({"id":5})");
        QTest::newRow("duration text") << QByteArray(R"({"durationMs":"180000"})");
        // 1.5 is a JSON number but not a whole count of milliseconds, so it is refused and not
        // rounded.
        QTest::newRow("duration fraction") << QByteArray(R"({"durationMs":1.5})");
        QTest::newRow("voice text") << QByteArray(R"({"isVoice":"true"})");
        // A path may be absent or null, as the round trip in trackJson shows, but an object in its
        // place is an error.
        QTest::newRow("path object") << QByteArray(R"({"filePath":{}})");
    }
    void trackJsonOfTheWrongKind()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(FormatError, AudioTrack::fromJson(QJsonDocument::fromJson(json).object()));
    }

    void audioFileNames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<QString>("extension");
        // Brings the short signatures up to 12 bytes, for instance 4 for "fLaC" plus 8 here. The
        // rows called short have only 10 bytes, with no signature, and are there to test the
        // fallback.
        const QByteArray pad(8, '\0');
        // The length is given because the literal holds zero bytes. Without it the array would end
        // after "RIFF".
        QTest::newRow("wav") << QByteArray("RIFF\0\0\0\0WAVE", 12) + pad << "x" << false << "wav";
        QTest::newRow("flac") << QByteArray("fLaC") + pad << "x" << true << "flac";
        QTest::newRow("ogg") << QByteArray("OggS") + pad << "x" << false << "ogg";
        // The literal is split after \x20 because a hex escape takes as many hex digits as follow,
        // and the "f" of "ftyp" is one.
        QTest::newRow("mp4") << QByteArray("\0\0\0\x20" "ftypM4A ", 12) + pad << "x" << true << "m4a";
        QTest::newRow("id3") << QByteArray("ID3") + pad + "x" << "x" << false << "mp3";
        QTest::newRow("frame sync") << QByteArray("\xFF\xFB\x90") + pad + "x" << "x" << false << "mp3";
        QTest::newRow("short, music title") << QByteArray(10, 'a') << "Song.OPUS" << false << "opus";
        // The same bytes and title as the row above, but for a voice note the title's extension is
        // not used and the answer is m4a.
        QTest::newRow("short, voice title") << QByteArray(10, 'a') << "Song.OPUS" << true << "m4a";
        // An extension that is not a known audio one falls back to mp3, as does an empty one in
        // the next row.
        QTest::newRow("unknown title extension") << QByteArray(10, 'a') << "Song.txt" << false << "mp3";
        QTest::newRow("title ends in a dot") << QByteArray(10, 'a') << "Song." << false << "mp3";
    }
    void audioFileNames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(bool, voice);
        QFETCH(QString, extension);
        QCOMPARE(detectAudioExtension(bytes, title, voice), extension);
    }

    void temporaryNamesKeepOnlySafeCharacters()
    {
        AudioTrack t = track(QStringLiteral("a b/../c\\d-e_f.ё"));
        t.bytes = QByteArray("fLaC") + QByteArray(8, '\0');
        // Letters a to z, "-" and "_" stay, and each other character becomes one "_". So "b/../c"
        // gives "b____c" with four of them, and the final ".ё" gives two. The extension comes from
        // the fLaC signature in the bytes, not from the id.
        QCOMPARE(temporaryAudioFileName(t), QStringLiteral("qel_audio_a_b____c_d-e_f__.flac"));
    }

    void stallWatch_data()
    {
        QTest::addColumn<QList<qint64>>("positions");  // one sample every 500 ms
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("verdict");               // of the last sample
        using V = StallWatch::Verdict;
        QTest::newRow("moving") << QList<qint64>{0, 500, 1000, 1500, 2000, 2500} << qint64(10000) << int(V::moving);
        // The first position is given to restart at 0 ms, so the fourth is sampled at 1500 ms.
        // Standing still that long is not yet a freeze.
        QTest::newRow("short pause") << QList<qint64>{1000, 1000, 1000, 1000} << qint64(10000) << int(V::moving);
        // One more sample makes 2000 ms without movement, and the verdict changes.
        QTest::newRow("frozen") << QList<qint64>{1000, 1000, 1000, 1000, 1000} << qint64(10000) << int(V::frozen);
        // The same standstill with 1000 ms left of 10000 counts as the end of the track.
        QTest::newRow("frozen at the end") << QList<qint64>{9000, 9000, 9000, 9000, 9000} << qint64(10000) << int(V::ended);
        // With a length of 0 there is no end to be near, so the same positions count as frozen.
        QTest::newRow("frozen, length unknown") << QList<qint64>{9000, 9000, 9000, 9000, 9000} << qint64(0) << int(V::frozen);
    }
    void stallWatch()
    {
        QFETCH(QList<qint64>, positions);
        QFETCH(qint64, duration);
        QFETCH(int, verdict);
        StallWatch watch;
        // Time is passed in as a number, so the case runs without waiting. The loop starts at 1
        // because the first position is used up here.
        watch.restart(milliseconds(positions.first()), 0ms);
        StallWatch::Verdict last = StallWatch::Verdict::moving;
        for (qsizetype i = 1; i < positions.size(); ++i)
            last = watch.sample(milliseconds(positions[i]), milliseconds(duration), milliseconds(500 * i));
        QCOMPARE(int(last), verdict);
    }

    void playingShowsTheIslandAsANotch()
    {
        QSignalSpy failures(&player(), &AudioPlayerService::playbackFailed);
        // Asked for before the play, so that the check for a collapsed island below also covers
        // one that was to be expanded.
        player().expand();
        player().playTrack(track(QStringLiteral("v"), true));
        QVERIFY(player().isIslandVisible());
        QVERIFY(player().isCollapsed());
        QVERIFY(!player().isPlaying());
        QVERIFY(player().lastError());
        QCOMPARE(playbackFailureText(*player().lastError()), QStringLiteral("Не указан источник аудиофайла"));
        // Nothing is awaited before this count: a track with no source fails within playTrack
        // itself.
        QCOMPARE(failures.count(), 1);
        QVERIFY(!player().keepsFloatingIsland());  // a voice note
        player().playPlaylist(QStringLiteral("p"), tracks({"a", "b", "c"}), 9);
        QCOMPARE(player().currentIndex(), 2);  // clamped
        QVERIFY(!player().keepsFloatingIsland());
        player().playTrack(track(QStringLiteral("m")));
        // A music track keeps the floating island even though its start failed. The voice notes
        // above do not.
        QVERIFY(player().keepsFloatingIsland());
        // These need file paths because the queue is compared after close() below, and close()
        // drops tracks with no source.
        player().playPlaylist(QStringLiteral("p"), onDisk(tracks({"a", "b", "c"})), 0);

        player().expand();
        player().toggleVolumeIsland();
        QVERIFY(!player().isCollapsed() && player().isVolumeOpen());
        player().collapse();
        QVERIFY(player().isCollapsed() && !player().isVolumeOpen());

        player().toggleShuffle();
        player().toggleRepeat();
        player().setVolume(0.3);
        player().close();
        QVERIFY(!player().isIslandVisible());
        // Closing hides the island but leaves the queue, shuffle, repeat and volume for the next
        // play.
        QCOMPARE(idsOf(player().queue()), (QStringList{"a", "b", "c"}));
        QVERIFY(player().isShuffle() && player().isRepeat());
        QCOMPARE(player().volume(), 0.3);
    }

    // A close takes the audio held in memory, and with it the tracks that had nothing else to
    // play from; those of files stay, the current one still current.
    void closeKeepsWhatCanStillPlay()
    {
        // The four tracks end up with one kind of source each: a has bytes only, b a file, c
        // nothing and d a url.
        QList<AudioTrack> queue = onDisk(tracks({"a", "b", "c", "d"}));
        queue[0].filePath.reset();
        queue[0].bytes = QByteArray("audio of a");
        queue[2].filePath.reset();  // no source at all
        queue[3].filePath.reset();
        queue[3].url = QStringLiteral("https://example.invalid/d.mp3");
        player().playPlaylist(QStringLiteral("p"), queue, 1);
        player().close();
        // a goes with its bytes and c had nothing, so b moves from index 1 to 0 and must still be
        // the current track.
        QCOMPARE(idsOf(player().queue()), (QStringList{"b", "d"}));
        QCOMPARE(player().currentTrack()->id, QStringLiteral("b"));

        // Nothing of the queue left: a play is no start and no error.
        player().playTrack(queue[0]);
        player().close();
        QVERIFY(player().queue().isEmpty());
        // Created after the playTrack above, whose own failure would otherwise be counted. That
        // failure also set lastError, so the check below shows that it was cleared.
        QSignalSpy failures(&player(), &AudioPlayerService::playbackFailed);
        qel::test::await(player().togglePlayAndWait());
        QCOMPARE(failures.count(), 0);
        QVERIFY(!player().lastError());
        QVERIFY(!player().isIslandVisible());
    }

    void volumeAndMute()
    {
        player().setVolume(1.7);
        QCOMPARE(player().volume(), 1.0);
        // So low a volume counts as muted, while 0.011 further down does not. The limit lies
        // between the two.
        player().setVolume(0.005);
        QVERIFY(player().isMuted());
        player().toggleMute();
        QVERIFY(!player().isMuted());
        // Unmuting does not return to the inaudible 0.005, nor to the 1.0 before it, but to half
        // volume.
        QCOMPARE(player().volume(), 0.5);
        player().setVolume(0.011);
        QVERIFY(!player().isMuted());
        player().toggleMute();
        QVERIFY(player().isMuted());
        // Muting leaves the volume value alone, so isMuted() can be true while volume() is above
        // zero.
        QCOMPARE(player().volume(), 0.011);
        player().setVolume(-1);
        QCOMPARE(player().volume(), 0.0);
        QVERIFY(player().isMuted());
    }

    void previousBelowFourSecondsGoesBack_data()
    {
        QTest::addColumn<qint64>("position");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("index");
        QTest::addColumn<qint64>("after");
        QTest::newRow("3.9 s") << qint64(3900) << 1 << 0 << qint64(0);
        // From index 0, going back lands on the last of the three tracks, index 2.
        QTest::newRow("3.9 s, first wraps") << qint64(3900) << 0 << 2 << qint64(0);
        // At exactly four seconds previous() restarts the current track: the index stays 1 and the
        // position returns to 0.
        QTest::newRow("4.0 s") << qint64(4000) << 1 << 1 << qint64(0);
    }
    void previousBelowFourSecondsGoesBack()
    {
        QFETCH(qint64, position);
        QFETCH(int, start);
        QFETCH(int, index);
        QFETCH(qint64, after);
        player().playPlaylist(QStringLiteral("p"), tracks({"a", "b", "c"}), start);
        // Awaited so that the position is in place before previous() decides by it. Seeking works
        // here although the start of the track failed.
        qel::test::await(player().seekToAndWait(milliseconds(position)));
        QCOMPARE(player().position(), milliseconds(position));
        player().previous();
        QCOMPARE(player().currentIndex(), index);
        // The index changes at once, but the position may follow only after the event loop has
        // run, so this check retries.
        QTRY_COMPARE(player().position(), milliseconds(after));
    }

    void seekIsClampedToTheKnownLength()
    {
        player().playPlaylist(QStringLiteral("p"), tracks({"a"}), 0);
        qel::test::await(player().seekToAndWait(-5s));
        QCOMPARE(player().position(), 0ms);
        // track() gives a length of 100000 ms, so 500 s is cut to 100 s.
        qel::test::await(player().seekToAndWait(500s));
        QCOMPARE(player().position(), 100s);  // the stored length until playback reports one
    }

    // A changed playlist reaches the queue only when it is the one playing; the current track
    // keeps its place by id.
    void syncPlaylistQueue()
    {
        player().playPlaylist(QStringLiteral("p"), tracks({"a", "b", "c"}), 1);
        player().syncPlaylistQueue(QStringLiteral("other"), tracks({"x"}));
        QCOMPARE(idsOf(player().queue()), (QStringList{"a", "b", "c"}));
        // The new track in front pushes b from index 1 to 2, and the index must follow it.
        player().syncPlaylistQueue(QStringLiteral("p"), tracks({"new", "a", "b", "c"}));
        QCOMPARE(player().currentIndex(), 2);
        QCOMPARE(player().currentTrack()->id, QStringLiteral("b"));
        player().syncPlaylistQueue(QStringLiteral("p"), tracks({"x", "y", "z", "w"}));  // b is gone: the index stays
        QCOMPARE(player().currentIndex(), 2);
        // Index 2 no longer exists in a list of one, so it is brought down to 0.
        player().syncPlaylistQueue(QStringLiteral("p"), tracks({"x"}));
        QCOMPARE(player().currentIndex(), 0);
        // An empty list hides the island, yet the playlist id stays, as the last check shows.
        player().syncPlaylistQueue(QStringLiteral("p"), {});
        QVERIFY(!player().isIslandVisible());
        QCOMPARE(player().currentPlaylistId().value_or(QString()), QStringLiteral("p"));
    }

    void handleTrackRemoved_data()
    {
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QStringList>("queue");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("island");
        // Play starts at c, index 2. Removing a moves c to index 1, so the index has to drop by
        // one to stay on it.
        QTest::newRow("before the current one") << "a" << QStringList{"b", "c", "d"} << "c" << true;
        QTest::newRow("after the current one") << "d" << QStringList{"a", "b", "c"} << "c" << true;
        // d slides into index 2, the place c had, and becomes current.
        QTest::newRow("the current one") << "c" << QStringList{"a", "b", "d"} << "d" << true;
        QTest::newRow("unknown") << "zz" << QStringList{"a", "b", "c", "d"} << "c" << true;
    }
    void handleTrackRemoved()
    {
        QFETCH(QString, removed);
        QFETCH(QStringList, queue);
        QFETCH(QString, current);
        QFETCH(bool, island);
        player().playPlaylist(QStringLiteral("p"), tracks({"a", "b", "c", "d"}), 2);
        player().handleTrackRemoved(removed);
        QCOMPARE(idsOf(player().queue()), queue);
        QCOMPARE(player().currentTrack()->id, current);
        QCOMPARE(player().isIslandVisible(), island);
    }

    void removingTheLastTrackOrThePlaylistCloses()
    {
        player().playPlaylist(QStringLiteral("p"), tracks({"a", "b"}), 1);
        player().handleTrackRemoved(QStringLiteral("b"));
        QCOMPARE(player().currentTrack()->id, QStringLiteral("a"));  // the removed one was last: the first
        player().handleTrackRemoved(QStringLiteral("a"));
        QVERIFY(!player().isIslandVisible());

        // The queue is empty by now, so a new one is started. Removing a playlist closes the
        // player only if its id is the one playing.
        player().playPlaylist(QStringLiteral("p"), tracks({"a"}), 0);
        player().handlePlaylistRemoved(QStringLiteral("other"));
        QVERIFY(player().isIslandVisible());
        player().handlePlaylistRemoved(QStringLiteral("p"));
        QVERIFY(!player().isIslandVisible());
    }

    // A queue whose tracks all fail stops after trying each once, without going round.
    void aQueueOfBrokenTracksStops()
    {
        QSignalSpy failures(&player(), &AudioPlayerService::playbackFailed);
        // With repeat on, the end of the queue could lead back to its start, which is the endless
        // round this case rules out.
        player().toggleRepeat();
        // False makes these music, so each failure moves on to the next: a, b and c give three
        // failures, all within this call.
        player().playPlaylist(QStringLiteral("p"), tracks({"a", "b", "c"}, false), 0);
        QCOMPARE(failures.count(), 3);
        // The signal carries the failure and, optionally, a title. The first notice names the
        // skipped track. The last has nothing left to skip to, so it is the bare failure text.
        const auto notice = [&failures](int i) {
            return playbackFailedNotice(failures.at(i).at(0).value<PlaybackFailure>(), failures.at(i).at(1).value<std::optional<QString>>());
        };
        QVERIFY(notice(0).startsWith(QStringLiteral("«a» пропущен: ")));
        QCOMPARE(notice(2), QStringLiteral("Не указан источник аудиофайла"));
        QVERIFY(!player().isPlaying());
        QVERIFY(player().lastError().has_value());
    }
};

// A core application without a GUI is enough, and it provides the event loop that await and
// QTRY_COMPARE run on.
QTEST_GUILESS_MAIN(TestPlayerState)
#include "test_player_state.moc"
