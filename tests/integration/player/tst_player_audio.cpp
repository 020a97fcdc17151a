// The player through a real sound server: what it plays arrives on the output's monitor, at the
// pitch of the track it names and at its volume; pause, seek, the queue's movement, the end of a
// track, undecodable files and audio held in memory, all on real files.

#include "await_task.h"
#include "pcm_samples.h"
#include "sound_server.h"

#include "base/log_service.h"
#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "islands/playback_texts.h"
#include "media/audio_player_service.h"
#include "media/playback_channel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <memory>

#ifdef QEL_TEST_HAVE_GSTREAMER
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#endif

using namespace qel;
using namespace qel::test;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr int kMonitorRate = 16000;
// Louder than this (of full scale, RMS) counts as sound, quieter as silence.
constexpr double kSound = 0.05;
constexpr double kSilence = 0.005;

// A mono 16-bit WAV file of `pcm`.
QByteArray wavOf(const QByteArray& pcm, int rate)
{
    QByteArray wav;
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    u32(quint32(36 + pcm.size()));
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(quint32(rate));
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    wav.append("data");
    u32(quint32(pcm.size()));
    return wav + pcm;
}

// A mono 16-bit WAV file of a sine tone.
QByteArray toneWav(double seconds, double freqHz, double amplitude = 0.5, int rate = 44100)
{
    return wavOf(sinePcm(rate, 1, qsizetype(seconds * rate), freqHz, amplitude), rate);
}

// A mono WAV file whose pitch steps up by 100 Hz every second from 400 Hz: what sounds tells
// where in the track playback is.
double stepHz(int second)
{
    return 400.0 + 100.0 * second;
}

QByteArray steppedWav(int seconds, int rate = 44100)
{
    QByteArray pcm;
    for (int s = 0; s < seconds; ++s)
        pcm += sinePcm(rate, 1, rate, stepHz(s), 0.5);
    return wavOf(pcm, rate);
}

double rmsOf(const QList<int>& s)
{
    double sum = 0;
    for (int v : s)
        sum += double(v) * v;
    return s.isEmpty() ? 0.0 : std::sqrt(sum / double(s.size())) / 32768.0;
}

double rmsOf(const QByteArray& pcm)
{
    return rmsOf(samplesOf(pcm));
}

// The level where the sound plays, so that a break of the output (a starved machine) does not
// pull it down.
double playingLevelOf(const QByteArray& pcm)
{
    return rmsOf(soundingPart(samplesOf(pcm)));
}

double dbOf(double a, double b)
{
    return 20.0 * std::log10(a / b);
}

QString fixture(const char* name)
{
    return QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio/") + QLatin1String(name);
}

#ifdef QEL_TEST_HAVE_GSTREAMER

// Where a case runs in a process of its own: the file it opens.
constexpr const char* kOutputJoinFile = "QEL_TEST_OUTPUT_JOIN_FILE";
constexpr const char* kOutputJoinReady = "the back end is up";

// Holds Qt's player, as it opens a source, in the order that locked it up: the event loop starts
// the pipeline, and while it still sets the pipeline's elements going, the decoder's streaming
// thread, on finding the audio stream, adds and links the audio output, which the event loop then
// starts too; the streaming thread goes on to start the output itself only once the seek that Qt
// makes from the event loop right after starting the pipeline has reached the output's sink. Each
// side waits for the other at most kLimit, so a hold that is not met lets go.
struct OutputJoinHold {
    static constexpr auto kLimit = std::chrono::seconds(10);

    std::mutex lock;
    std::condition_variable changed;
    std::thread::id loop;
    bool decoderStarted = false;  // the event loop started the decoder and waited
    bool outputLinked = false;    // the streaming thread linked the output and waited
    bool seekAtSink = false;      // then a seek of the event loop reached the output's sink
};
OutputJoinHold gHold;

bool isAudioSink(GstElement* element)
{
    const GType audioSink = g_type_from_name("GstAudioBaseSink");
    return element && audioSink && g_type_is_a(G_OBJECT_TYPE(element), audioSink);
}

// A bin with an audio sink inside: the player's audio output.
bool isAudioOutput(GstElement* element)
{
    if (!element || !GST_IS_BIN(element))
        return false;
    GstIterator* children = gst_bin_iterate_recurse(GST_BIN(element));
    GValue child = G_VALUE_INIT;
    bool found = false;
    while (!found && gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
        found = isAudioSink(GST_ELEMENT(g_value_get_object(&child)));
        g_value_reset(&child);
    }
    g_value_unset(&child);
    gst_iterator_free(children);
    return found;
}

// Whether the element that has `pad` is one that `is` names.
bool ownedBy(GstPad* pad, bool (*is)(GstElement*))
{
    GstElement* owner = gst_pad_get_parent_element(pad);
    const bool found = owner && is(owner);
    if (owner)
        gst_object_unref(owner);
    return found;
}

bool onLoop()
{
    return std::this_thread::get_id() == gHold.loop;
}

void onPadLinkPost(GObject*, GstClockTime, GstPad*, GstPad* sinkPad, GstPadLinkReturn result)
{
    if (result != GST_PAD_LINK_OK || onLoop() || !ownedBy(sinkPad, isAudioOutput))
        return;
    std::unique_lock held(gHold.lock);
    if (gHold.outputLinked)
        return;
    gHold.outputLinked = true;
    gHold.changed.notify_all();
    gHold.changed.wait_for(held, OutputJoinHold::kLimit, [] { return gHold.seekAtSink; });
}

void onElementChangeStatePost(GObject*, GstClockTime, GstElement* element, GstStateChange change, GstStateChangeReturn)
{
    if (!onLoop() || change != GST_STATE_CHANGE_READY_TO_PAUSED || std::strcmp(G_OBJECT_TYPE_NAME(element), "GstURIDecodeBin") != 0)
        return;
    std::unique_lock held(gHold.lock);
    if (std::exchange(gHold.decoderStarted, true))
        return;
    gHold.changed.wait_for(held, OutputJoinHold::kLimit, [] { return gHold.outputLinked; });
}

void onPadPushEventPre(GObject*, GstClockTime, GstPad* pad, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK || !onLoop() || !ownedBy(pad, isAudioSink))
        return;
    std::lock_guard held(gHold.lock);
    if (gHold.outputLinked)
        gHold.seekAtSink = true;
    gHold.changed.notify_all();
}

struct HoldTracer {
    GstTracer parent;
};
struct HoldTracerClass {
    GstTracerClass parent;
};

// Opens `file` on a playback channel under the hold; 0 once it opened with the hold met.
int openUnderOutputJoinHold(int argc, char** argv, const QString& file)
{
    QCoreApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    gHold.loop = std::this_thread::get_id();
    const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "QelTestOutputJoinHold", sizeof(HoldTracerClass),
                                                      nullptr, sizeof(HoldTracer), nullptr, GTypeFlags(0));
    auto* tracer = static_cast<GstTracer*>(g_object_new(type, nullptr));
    gst_tracing_register_hook(tracer, "pad-link-post", G_CALLBACK(onPadLinkPost));
    gst_tracing_register_hook(tracer, "element-change-state-post", G_CALLBACK(onElementChangeStatePost));
    gst_tracing_register_hook(tracer, "pad-push-event-pre", G_CALLBACK(onPadPushEventPre));

    PlaybackChannel channel;
    // Qt's media back end is up: what comes now is the open.
    std::printf("%s\n", kOutputJoinReady);
    std::fflush(stdout);
    QString outcome = QStringLiteral("opened");
    try {
        await(channel.play(QUrl::fromLocalFile(file)));
    } catch (const PlaybackError& e) {
        outcome = QString::fromUtf8(e.what());
    }
    channel.stop();
    std::lock_guard held(gHold.lock);
    std::printf("%s; decoder started %d, output linked %d, seek at its sink %d\n", qPrintable(outcome),
                int(gHold.decoderStarted), int(gHold.outputLinked), int(gHold.seekAtSink));
    return outcome == QLatin1String("opened") && gHold.decoderStarted && gHold.outputLinked && gHold.seekAtSink ? 0 : 3;
}

#endif

}  // namespace

class TestPlayerAudio : public QObject {
    Q_OBJECT

    SoundServer _sound;
    QTemporaryDir _dir;
    std::unique_ptr<DesktopWindowService> _desktop;
    std::unique_ptr<TaskGroup> _steps;
    std::unique_ptr<AudioPlayerService> _player;

    AudioPlayerService& player() { return *_player; }
    QString audioFolder() const { return _dir.filePath(QStringLiteral("audio")); }

    // The last `ms` of what the output played.
    QByteArray lastOutput(int ms) const
    {
        const qsizetype bytes = qsizetype(ms) * kMonitorRate / 1000 * 2;
        const qsizetype size = _sound.output().size();
        return _sound.output().since(std::max<qsizetype>(0, size - bytes));
    }
    double level(int ms = 200) const { return rmsOf(lastOutput(ms)); }
    double pitch(int ms = 300) const { return measuredFrequency(samplesOf(lastOutput(ms)), kMonitorRate); }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    AudioTrack fileTrack(const QString& id, const QString& path, milliseconds stored = 180000ms)
    {
        AudioTrack t;
        t.id = id;
        t.title = id;
        t.filePath = path;
        t.duration = stored;
        t.playlistId = QStringLiteral("p");
        return t;
    }
    AudioTrack tone(const QString& id, double seconds, double hz)
    {
        return fileTrack(id, writeFile(id + QStringLiteral(".wav"), toneWav(seconds, hz)));
    }

    // Waits until the tone at about `hz` sounds on the output.
    bool hears(double hz, int timeoutMs = 5000)
    {
        if (QTest::qWaitFor([&] { return level() > kSound && std::abs(pitch() - hz) < hz * 0.05; }, timeoutMs))
            return true;
        qWarning("heard level %.3f at %.1f Hz, not %.0f Hz; the player %s at %lld ms", level(), pitch(), hz,
                 player().isPlaying() ? "plays" : "does not play", static_cast<long long>(player().position().count()));
        return false;
    }
    // What the output plays in the next `ms`, once it has played it.
    QByteArray nextOutput(int ms)
    {
        const qsizetype mark = _sound.output().size();
        const qsizetype bytes = qsizetype(ms) * kMonitorRate / 1000 * 2;
        if (!QTest::qWaitFor([&] { return _sound.output().size() >= mark + bytes; }, ms + 5000))
            return {};
        return _sound.output().since(mark).left(bytes);
    }
    bool silent(int timeoutMs = 3000)
    {
        if (QTest::qWaitFor([&] { return level(300) < kSilence; }, timeoutMs))
            return true;
        qWarning("still level %.3f", level(300));
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!_sound.start(why))
            QSKIP(qPrintable(QStringLiteral("no sound server: ") + why));
        QVERIFY2(!QMediaDevices::audioOutputs().isEmpty(), "the sound server's outputs are not visible");
    }

    void init()
    {
        _desktop = std::make_unique<DesktopWindowService>();
        _steps = std::make_unique<TaskGroup>();
        _player = std::make_unique<AudioPlayerService>(*_desktop, *_steps, audioFolder());
        player().setShuffleSeed(7);
    }

    void cleanup()
    {
        player().close();
        await(_steps->drained());
        QVERIFY(silent());  // nothing of this test is heard in the next
        _player.reset();
        _steps.reset();
        _desktop.reset();
    }

    void cleanupTestCase()
    {
        _sound.stop();
        _dir.remove();  // main ends with _Exit, which runs no destructor
    }

    // Sound comes out while playing, stops on pause and comes back on resume where it left off.
    void soundFollowsPlayAndPause()
    {
        player().playPlaylist(QStringLiteral("p"), {tone(QStringLiteral("a"), 8, 440)}, 0);
        QVERIFY(player().isIslandVisible());
        QVERIFY(player().isCollapsed());
        QVERIFY(hears(440));
        QTRY_VERIFY(player().position() > 500ms);
        QTRY_COMPARE(player().duration(), 8000ms);  // the length playback reports replaces the stored one

        await(player().togglePlayAndWait());
        QVERIFY(!player().isPlaying());
        const milliseconds pausedAt = player().position();
        QVERIFY(silent());
        QVERIFY(!nextOutput(300).isEmpty());
        QCOMPARE(player().position(), pausedAt);

        await(player().togglePlayAndWait());
        QVERIFY(player().isPlaying());
        QVERIFY(hears(440));
        QTRY_VERIFY(player().position() > pausedAt);
        QVERIFY(player().position() < pausedAt + 2000ms);  // resumed, not started over

        // After a close the same call (the tray's) plays the queue again, and the island is back.
        player().close();
        QVERIFY(silent());
        await(player().togglePlayAndWait());
        QVERIFY(player().isIslandVisible());
        QVERIFY(hears(440));
    }

    // Each container the import accepts plays to its end; a track played alone then stops with
    // the island still up.
    void formatsPlayToTheirEnd_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("mp3") << fixture("cbr_mpeg1.mp3");
        QTest::newRow("flac") << fixture("streaminfo_picture.flac");
        QTest::newRow("m4a") << fixture("covr_moov_last.m4a");
        QTest::newRow("wav") << fixture("tone.wav");
    }
    void formatsPlayToTheirEnd()
    {
        QFETCH(QString, file);
        AudioTrack t = fileTrack(QStringLiteral("f"), file);
        t.playlistId = QStringLiteral("default");
        player().playTrack(t);
        QVERIFY(hears(440));
        QTRY_VERIFY_WITH_TIMEOUT(!player().isPlaying(), 8000);
        QVERIFY(!player().lastError());
        QVERIFY(player().isIslandVisible());
        QCOMPARE(player().position(), 0ms);
        QVERIFY(silent());
    }

    // A voice note that played to its end takes the island with it; music played alone keeps it
    // (above).
    void voiceNoteLeavesTheIslandAtItsEnd()
    {
        AudioTrack note = tone(QStringLiteral("note"), 1.5, 520);
        note.isVoice = true;
        player().playTrack(note);
        QVERIFY(player().isIslandVisible());
        QVERIFY(hears(520));
        QTRY_VERIFY_WITH_TIMEOUT(!player().isPlaying(), 8000);
        QVERIFY(!player().lastError());
        QVERIFY(!player().isIslandVisible());
        QVERIFY(silent());
    }

    // next and previous move through the queue; previous from 4 s on starts the track over.
    void nextAndPreviousMoveThroughTheQueue()
    {
        player().playPlaylist(QStringLiteral("p"), {tone("a", 10, 300), tone("b", 10, 600), tone("c", 10, 900)}, 0);
        QVERIFY(hears(300));
        player().next();
        QVERIFY(hears(600));
        QCOMPARE(player().currentIndex(), 1);
        // Below 4 s however long the machine took to let it be heard.
        await(player().seekToAndWait(1000ms));
        player().previous();
        QVERIFY(hears(300));
        await(player().seekToAndWait(1000ms));
        player().previous();  // wraps from the first to the last
        QVERIFY(hears(900));
        QCOMPARE(player().currentIndex(), 2);

        await(player().seekToAndWait(5000ms));
        QVERIFY(hears(900));
        QTRY_VERIFY(player().position() > 5000ms);
        player().previous();
        QTRY_VERIFY(player().position() < 2000ms);
        QCOMPARE(player().currentIndex(), 2);
        QVERIFY(hears(900));

        player().next();  // the last track, neither repeat nor shuffle: stop
        QVERIFY(!player().isPlaying());
        QCOMPARE(player().currentIndex(), 2);
        QVERIFY(player().isIslandVisible());
        QVERIFY(silent());
    }

    // Removing the playing track goes on with the one that takes its place; while paused the
    // choice only moves.
    void removingThePlayingTrack()
    {
        player().playPlaylist(QStringLiteral("p"), {tone("a", 10, 350), tone("b", 10, 750), tone("c", 10, 950)}, 1);
        QVERIFY(hears(750));
        player().handleTrackRemoved(QStringLiteral("b"));
        QVERIFY(hears(950));
        QCOMPARE(player().currentIndex(), 1);
        await(player().togglePlayAndWait());
        QVERIFY(silent());
        player().handleTrackRemoved(QStringLiteral("c"));
        QCOMPARE(player().currentTrack()->id, QStringLiteral("a"));
        QCOMPARE(player().position(), 0ms);
        QVERIFY(!player().isPlaying());
        const QByteArray after = nextOutput(500);
        QVERIFY(!after.isEmpty() && rmsOf(after) < kSilence);
    }

    // A seek lands where asked (clamped to the length) and playback goes on from there, audibly,
    // also when it was made while paused.
    void seekGoesOnFromTheTarget()
    {
        player().playPlaylist(QStringLiteral("p"), {tone("a", 6, 500), tone("b", 6, 800)}, 0);
        QVERIFY(hears(500));
        QTRY_COMPARE(player().duration(), 6000ms);
        // The lowest position reported since `moves` was last cleared.
        QSignalSpy moves(&player(), &AudioPlayerService::positionChanged);
        auto lowest = [&] {
            milliseconds low = milliseconds::max();
            for (const QList<QVariant>& m : std::as_const(moves))
                low = std::min(low, m.at(0).value<milliseconds>());
            return low;
        };
        await(player().seekToAndWait(3000ms));
        QCOMPARE(player().position(), 3000ms);
        QTRY_VERIFY(player().position() > 3200ms);
        QVERIFY(player().position() < 4500ms);
        QVERIFY(hears(500));
        QCOMPARE(lowest(), 3000ms);  // never back to the beginning on the way

        await(player().togglePlayAndWait());
        QVERIFY(silent());
        moves.clear();
        await(player().seekToAndWait(1000ms));
        const QByteArray whilePaused = nextOutput(300);
        QCOMPARE(player().position(), 1000ms);
        QVERIFY(!whilePaused.isEmpty() && rmsOf(whilePaused) < kSilence);
        await(player().togglePlayAndWait());
        QTRY_VERIFY(player().position() > 1200ms);
        QVERIFY(player().position() < 2500ms);
        QVERIFY(hears(500));
        QCOMPARE(lowest(), 1000ms);

        // Beyond the length: the end, and on to the next track.
        await(player().seekToAndWait(60000ms));
        QCOMPARE(player().position(), 6000ms);
        QVERIFY(hears(800));
        QCOMPARE(player().currentIndex(), 1);
    }

    // A seek keeps the sound wherever it goes and whatever the player was doing: while playing
    // (many times over, as the silence it guards against came now and then), while paused, near
    // the end (the queue moves on) and after a lone track has ended.
    void seeksKeepTheSound()
    {
        const QString steps = writeFile(QStringLiteral("steps.wav"), steppedWav(10));
        // The first seek soon after the sound has started, on fresh starts.
        for (int round = 0; round < 5; ++round) {
            player().playPlaylist(QStringLiteral("p"), {fileTrack("steps", steps), tone("after", 3, 1700)}, 0);
            QVERIFY(hears(stepHz(0)));
            await(player().seekToAndWait(6100ms));
            QVERIFY2(hears(stepHz(6)), qPrintable(QStringLiteral("after the first seek of start %1").arg(round)));
        }
        QTRY_COMPARE(player().duration(), 10000ms);
        // Seeks at different moments of the sink's own timing: after 0 to 600 ms of playback.
        const QList<int> seconds = {6, 2, 8, 1, 5, 3, 7, 4, 6, 2, 8, 1, 5, 3, 7, 4};
        for (int i = 0; i < seconds.size(); ++i) {
            const milliseconds target(seconds[i] * 1000 + 100);
            await(player().seekToAndWait(target));
            QVERIFY2(hears(stepHz(seconds[i])), qPrintable(QStringLiteral("after the seek to %1 ms").arg(target.count())));
            QTRY_VERIFY(player().position() >= target + milliseconds(200 * (i % 4)));
        }

        await(player().togglePlayAndWait());
        QVERIFY(silent());
        await(player().seekToAndWait(3150ms));
        const QByteArray whilePaused = nextOutput(400);
        QVERIFY2(!whilePaused.isEmpty() && rmsOf(whilePaused) < kSilence, qPrintable(QString::number(rmsOf(whilePaused))));
        QCOMPARE(player().position(), 3150ms);
        await(player().togglePlayAndWait());
        QVERIFY(hears(stepHz(3)));

        await(player().seekToAndWait(9300ms));
        QVERIFY(hears(stepHz(9)));
        QVERIFY(hears(1700));
        QCOMPARE(player().currentIndex(), 1);

        AudioTrack lone = fileTrack("lone", steps);
        player().playTrack(lone);
        QVERIFY(hears(stepHz(0)));
        await(player().seekToAndWait(9500ms));
        QVERIFY(hears(stepHz(9)));
        QTRY_VERIFY_WITH_TIMEOUT(!player().isPlaying(), 5000);
        QVERIFY(silent());
        await(player().seekToAndWait(4150ms));
        await(player().togglePlayAndWait());
        QVERIFY(hears(stepHz(4)));
        QTRY_VERIFY(player().position() > 4150ms);
    }

    // At the end of a track the queue moves on, stops after the last one, and with repeat starts
    // over; a single track with repeat restarts itself, a voice note does not.
    void endOfTrack()
    {
        QSignalSpy changes(&player(), &AudioPlayerService::changed);
        player().playPlaylist(QStringLiteral("p"), {tone("a", 1.0, 400), tone("b", 1.0, 700)}, 0);
        QVERIFY(hears(400));
        QVERIFY(hears(700));
        QTRY_VERIFY_WITH_TIMEOUT(!player().isPlaying(), 5000);
        QCOMPARE(player().currentIndex(), 1);
        QVERIFY(silent());

        player().toggleRepeat();
        player().playPlaylist(QStringLiteral("p"), {tone("a", 1.0, 400), tone("b", 1.0, 700)}, 1);
        QVERIFY(hears(700));
        QVERIFY(hears(400));  // wrapped round
        QVERIFY(hears(700));

        player().playPlaylist(QStringLiteral("p"), {tone("solo", 1.0, 550)}, 0);
        QVERIFY(hears(550));
        QTRY_VERIFY(player().position() > 700ms);
        QTRY_VERIFY_WITH_TIMEOUT(player().position() < 300ms && player().isPlaying(), 3000);  // started over
        QVERIFY(hears(550));

        AudioTrack voice = tone("voice", 1.0, 650);
        voice.isVoice = true;
        player().playTrack(voice);
        QVERIFY(hears(650));
        QTRY_VERIFY_WITH_TIMEOUT(!player().isPlaying(), 4000);
        QVERIFY(silent());
    }

    // Shuffle plays every track of the queue once before any plays again, without playing one
    // twice in a row, and its order comes from its seed.
    void shufflePlaysEachTrackOncePerRound()
    {
        QList<AudioTrack> tracks;
        for (int i = 0; i < 5; ++i)
            tracks << tone(QStringLiteral("s%1").arg(i), 5, 300 + 100 * i);
        auto order = [&](quint32 seed) {
            player().setShuffleSeed(seed);
            if (!player().isShuffle())
                player().toggleShuffle();
            player().playPlaylist(QStringLiteral("p"), tracks, 0);
            QStringList ids{player().currentTrack()->id};
            for (int i = 0; i < 14; ++i) {
                player().next();
                ids << player().currentTrack()->id;
            }
            return ids;
        };
        const QStringList first = order(11);
        for (int round = 0; round < 3; ++round) {
            const QStringList played = first.mid(round * 5, 5);
            QCOMPARE(QSet<QString>(played.begin(), played.end()).size(), 5);
        }
        for (int i = 1; i < first.size(); ++i)
            QVERIFY(first[i] != first[i - 1]);
        QCOMPARE(order(11), first);
        const QStringList other = order(12);
        QVERIFY(other != first);
        // What plays is the track the player names.
        const int index = player().currentIndex();
        QVERIFY(hears(300 + 100 * other.last().mid(1).toInt()));
        QCOMPARE(player().currentIndex(), index);

        // Two tracks alternate; one track behaves as without shuffle.
        player().playPlaylist(QStringLiteral("p"), tracks.mid(0, 2), 0);
        for (int i = 0; i < 4; ++i) {
            player().next();
            QCOMPARE(player().currentIndex(), (i + 1) % 2);
        }
        player().playPlaylist(QStringLiteral("p"), tracks.mid(0, 1), 0);
        player().next();
        QVERIFY(!player().isPlaying());
    }

    // The volume scales what comes out; at or below 0.01 it is muted, and unmuting a near-silent
    // volume brings it to one half.
    void volumeAndMute()
    {
        player().playPlaylist(QStringLiteral("p"), {tone("a", 20, 440)}, 0);
        QVERIFY(hears(440));
        // The level the output settles at, once it has left `before` (the change has come
        // through the output's buffers, which take longer on a busy machine): two windows in a
        // row at one level.
        auto settledLevel = [&](double before) {
            double last = before;
            bool left = before == 0;
            for (int i = 0; i < 30; ++i) {
                const double now = playingLevelOf(nextOutput(300));
                if (left && std::abs(dbOf(now, last)) < 0.5)
                    return now;
                left = left || std::abs(dbOf(now, before)) > 3.0;
                last = now;
            }
            return -1.0;
        };
        player().setVolume(1.0);
        const double full = settledLevel(0);
        player().setVolume(0.25);
        const double quarter = settledLevel(full);
        QVERIFY2(std::abs(dbOf(quarter, full) - dbOf(0.25, 1.0)) < 2.0,
                 qPrintable(QStringLiteral("full %1, quarter %2").arg(full).arg(quarter)));

        player().setVolume(0.005);
        QVERIFY(player().isMuted());
        QVERIFY(silent());
        player().toggleMute();
        QVERIFY(!player().isMuted());
        QCOMPARE(player().volume(), 0.5);
        QVERIFY(hears(440));
        player().toggleMute();
        QVERIFY(silent());
        QVERIFY(player().isPlaying());  // muted is not paused
    }

    // A file the back end cannot decode is skipped with a message and the queue plays on; alone,
    // or missing from the disk, it leaves the error on the island.
    void undecodableAndMissingFiles()
    {
        // What the back end says goes to the log; the user reads in Russian what happened.
        LogService log(_dir.filePath(QStringLiteral("logs")));
        log.install();
        const QString undecodable = QStringLiteral("Система не может декодировать этот аудиофайл");
        const auto logged = [&log](const QString& file) {
            for (const LogEntry& e : log.logs())
                if (e.tag == QLatin1String("PlaybackChannel") && e.message.startsWith(file + QStringLiteral(": ")))
                    return e.message.mid(file.size() + 2);
            return QString();
        };
        // What the island shows: its snack bar for each failure, its error line for the last.
        const auto shown = [this] { return player().lastError() ? playbackFailureText(*player().lastError()) : QString(); };
        QSignalSpy failures(&player(), &AudioPlayerService::playbackFailed);
        const auto notice = [&failures](int i) {
            return playbackFailedNotice(failures.at(i).at(0).value<PlaybackFailure>(), failures.at(i).at(1).value<std::optional<QString>>());
        };
        QByteArray garbage(40000, '\0');
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = char((i * 7919) % 251);
        const QString broken = writeFile(QStringLiteral("broken.mp3"), garbage);
        player().playPlaylist(QStringLiteral("p"), {fileTrack("broken", broken), tone("good", 5, 440)}, 0);
        QVERIFY(hears(440));
        QCOMPARE(player().currentIndex(), 1);
        QCOMPARE(failures.count(), 1);
        QCOMPARE(notice(0), QStringLiteral("«broken» пропущен: ") + undecodable);
        QVERIFY(!logged(QStringLiteral("broken.mp3")).isEmpty());

        player().playTrack(fileTrack("alone", broken));
        QTRY_VERIFY(player().lastError().has_value());
        QCOMPARE(shown(), undecodable);
        QVERIFY(!player().isPlaying());
        QVERIFY(player().isIslandVisible());
        QVERIFY(silent());

        // FLAC of 32-bit samples, which GStreamer takes for a stream it cannot go on with.
        player().playTrack(fileTrack("flac32", fixture("flac32.flac")));
        QTRY_VERIFY(player().lastError().has_value());
        QCOMPARE(shown(), undecodable);
        QVERIFY2(!logged(QStringLiteral("flac32.flac")).isEmpty(), qPrintable(shown()));
        QVERIFY(silent());

        const QString missing = _dir.filePath(QStringLiteral("gone.mp3"));
        AudioTrack track = fileTrack("missing", missing);
        track.bytes = toneWav(1, 440);  // never tried: the path decides
        player().playTrack(track);
        QCOMPARE(shown(), QStringLiteral("Файл не найден на диске: ") + missing);
        QVERIFY(!player().isPlaying());

        // Every track of a queue broken: it stops instead of going round for ever.
        player().toggleRepeat();
        player().playPlaylist(QStringLiteral("p"), {fileTrack("b1", broken), fileTrack("b2", broken)}, 0);
        QTRY_VERIFY(player().lastError().has_value() && !player().isPlaying());
        await(_steps->drained());  // no start left to come
        QVERIFY(!player().isPlaying());
        player().toggleRepeat();
    }

    // Qt's player, opening a source, seeks the pipeline it has just started while the decoder's
    // streaming thread puts the audio output back into it. Held in the order that locked both for
    // good (the output linked, the seek at its sink before the streaming thread starts it), the
    // open completes. The open runs in a process of its own, which a lock-up would leave hanging.
    void anOpenWhileItsOutputJoins()
    {
#ifndef QEL_TEST_HAVE_GSTREAMER
        QSKIP("Qt does not play through GStreamer here");
#else
        QProcess open;
        open.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kOutputJoinFile), writeFile(QStringLiteral("join.wav"), toneWav(1, 440)));
        open.setProcessEnvironment(env);
        QByteArray said;
        connect(&open, &QProcess::readyRead, this, [&] { said += open.readAll(); });
        open.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(open.waitForStarted(5000));
        // Starting Qt's media back end (its device monitors) can take long on a busy machine; the
        // open after it takes a second.
        const bool up = QTest::qWaitFor([&] { return said.contains(kOutputJoinReady) || open.state() == QProcess::NotRunning; }, 120000);
        const bool ended = up && QTest::qWaitFor([&] { return open.state() == QProcess::NotRunning; }, 30000);
        if (!ended) {
            open.kill();
            open.waitForFinished(5000);
        }
        said += open.readAll();
        QVERIFY2(up, "Qt's media back end did not start");
        QVERIFY2(ended, qPrintable(QStringLiteral("the open locked up: ") + QString::fromUtf8(said).trimmed()));
        QVERIFY2(open.exitStatus() == QProcess::NormalExit && open.exitCode() == 0, qPrintable(QString::fromUtf8(said).trimmed()));
#endif
    }

    // Audio held in memory plays from an owner-only file that is written once, and closing the
    // player removes it, drops the bytes and stops for good.
    void audioInMemory()
    {
        AudioTrack voice;
        voice.id = QStringLiteral("media/ab c");
        voice.title = QStringLiteral("Голосовое");
        voice.isVoice = true;
        voice.bytes = toneWav(3, 520);
        player().playTrack(voice);
        QVERIFY(hears(520));
        const QString file = QDir(audioFolder()).filePath(QStringLiteral("qel_audio_media_ab_c.wav"));
        QVERIFY(QFileInfo::exists(file));
        QCOMPARE(QFileInfo(audioFolder()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        // Dated back, so that a rewrite would show.
        const QDateTime written = QDateTime::currentDateTime().addSecs(-60);
        {
            QFile dated(file);
            QVERIFY(dated.open(QIODevice::ReadWrite) && dated.setFileTime(written, QFileDevice::FileModificationTime));
        }
        player().playTrack(voice);  // the same note again: the file stays as it is
        QVERIFY(hears(520));
        QCOMPARE(QFileInfo(file).lastModified(), written);

        player().close();
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(player().queue().isEmpty());  // the note had nothing but its bytes to play from
        QVERIFY(!player().isPlaying());
        QVERIFY(!player().isIslandVisible());
        QVERIFY(silent());
        const QByteArray afterClose = nextOutput(800);
        QVERIFY(!afterClose.isEmpty() && rmsOf(afterClose) < kSilence);

        // A close while the start is still under way: nothing plays afterwards.
        player().playTrack(voice);
        player().close();
        await(_steps->drained());
        const QByteArray afterAll = nextOutput(1000);
        QVERIFY(!afterAll.isEmpty() && rmsOf(afterAll) < kSilence);
        QVERIFY(!player().isPlaying());
        QVERIFY(QDir(audioFolder()).entryList(QDir::Files).isEmpty());
    }

    // The length that playback reports replaces a stored estimate in the queue and reaches the
    // listener that is still its owner's.
    void learnedDurationsReachTheListener()
    {
        QObject owner;
        QList<std::pair<QString, milliseconds>> learned;
        player().setDurationListener(&owner, [&](const QString& id, milliseconds d) { learned.append({id, d}); });
        player().playPlaylist(QStringLiteral("p"), {tone("a", 2.5, 440)}, 0);
        QTRY_COMPARE(learned.size(), 1);
        QCOMPARE(learned.first(), std::pair(QStringLiteral("a"), 2500ms));
        QCOMPARE(player().queue().first().duration, 2500ms);

        QObject other;
        player().clearDurationListener(&other);  // not its listener: stays
        player().playPlaylist(QStringLiteral("p"), {tone("b", 2.0, 440)}, 0);
        QTRY_COMPARE(learned.size(), 2);
        player().clearDurationListener(&owner);
        player().playPlaylist(QStringLiteral("p"), {tone("c", 1.5, 440)}, 0);
        QTRY_COMPARE(player().duration(), 1500ms);
        QCOMPARE(learned.size(), 2);
    }
};

int main(int argc, char** argv)
{
#ifdef QEL_TEST_HAVE_GSTREAMER
    if (qEnvironmentVariableIsSet(kOutputJoinFile)) {
        const int rc = openUnderOutputJoinHold(argc, argv, qEnvironmentVariable(kOutputJoinFile));
        std::fflush(stdout);
        std::_Exit(rc);
    }
#endif
    QCoreApplication app(argc, argv);
    TestPlayerAudio test;
    const int rc = QTest::qExec(&test, argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // The audio back end can crash in its own shutdown; the results are in.
    std::_Exit(rc);
}

#include "tst_player_audio.moc"
