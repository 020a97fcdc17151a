// A call between two real clients through the test server and a private sound server: a tone
// played into the caller's microphone comes out of the callee's speaker at its pitch and level,
// the socket carries only encrypted frames, mute and the speaker switch act on what is heard,
// frames played back by the relay are not played again, and a new call rings at once after one
// that just ended.

#include "call_fixture.h"
#include "pcm_samples.h"
#include "sound_server.h"

#include "core/app_root.h"
#include "storage/preferences_store.h"
#include "voice/pcm_audio_output.h"
#include "voice/voice_pipeline.h"

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <functional>

using namespace qel;
using namespace qel::test;

namespace {

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.3;
const QString kMicId = QStringLiteral("qel_mic_in");

double rms(const QList<int>& s)
{
    double sum = 0;
    for (int v : s)
        sum += double(v) * v;
    return s.isEmpty() ? 0.0 : std::sqrt(sum / s.size()) / 32768.0;
}

double db(double a, double b)
{
    return 20.0 * std::log10(a / b);
}

// Breaks in a steady tone: runs of at least 3 ms where it stays near zero.
int dropouts(const QList<int>& s)
{
    int breaks = 0, run = 0;
    for (int v : s) {
        run = std::abs(v) < 200 ? run + 1 : 0;
        breaks += run == 48 ? 1 : 0;
    }
    return breaks;
}

// Energy of one frequency in a block of 16 kHz samples (Goertzel), relative to full scale.
double toneLevel(const QList<int>& s, double hz)
{
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / 16000.0);
    double s1 = 0, s2 = 0;
    for (int v : s) {
        const double s0 = v / 32768.0 + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return s.isEmpty() ? 0.0 : 2.0 * std::sqrt(std::max(0.0, power)) / s.size();
}

// Counts, from its making on, what holds the call's sound up without a fault of the call: turns of
// this process's event loop more than 50 ms apart (it feeds the microphone's frames and the
// speaker), frames that reach the speaker more than 150 ms after the one before (the relay or
// the machine held them back), and frames late on their schedule by more than the output's lead.
// The schedule: frame n is due n frame lengths after the earliest start the frames so far allow
// (a frame that came early moves it: the output dropped what went beyond its lag bound). The
// output holds one frame beside the frame that plays, what its lag bound allows, so a frame later
// than that on its schedule finds it dry: a run of frames each a little late (120 ms apart) adds
// up to a break no single gap shows. Such a frame starts the schedule anew, as the output starts
// its lead anew. The wait for the first frame it sees is of unknown length, so it judges from that
// frame on: listen once it is watching().
class HoldUps {
public:
    static constexpr qint64 kFrameMs = 100;
    static constexpr qint64 kLeadMs = PcmAudioOutput::kLiveLagMs - kFrameMs;

    explicit HoldUps(std::function<int()> framesPlayed) : _framesPlayed(std::move(framesPlayed))
    {
        _turn.start();
        _clock.start();
        _frames = _framesPlayed();
        _tick.callOnTimeout([this] {
            _count += _turn.restart() > 50 ? 1 : 0;
            if (const int frames = _framesPlayed(); frames != _frames) {
                const qint64 now = _clock.elapsed();
                _count += _arrival >= 0 && now - _arrival > 150 ? 1 : 0;
                _arrival = now;
                _scheduled += frames - _frames;
                _frames = frames;
                const qint64 start = now - _scheduled * kFrameMs;
                if (_scheduled == 1 || start < _start)
                    _start = start;
                if (start - _start > kLeadMs) {
                    ++_count;
                    _start = now - kFrameMs;
                    _scheduled = 1;
                }
            }
        });
        _tick.start(5);
    }
    int count() const { return _count; }
    bool watching() const { return _arrival >= 0; }

private:
    std::function<int()> _framesPlayed;
    QTimer _tick;
    QElapsedTimer _turn;
    QElapsedTimer _clock;
    qint64 _arrival = -1;  // on _clock, of the last frame seen
    qint64 _start = 0;     // on _clock: where the schedule of frames puts frame 0
    qint64 _scheduled = 0;  // frames on the schedule so far
    int _frames = 0;
    int _count = 0;
};

}  // namespace

class TestCallAudio : public QObject {
    Q_OBJECT
    SoundServer sound;
    std::unique_ptr<TestServer> server;
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root;

    QList<int> heardSince(qsizetype mark) const { return samplesOf(sound.output().since(mark)); }
    // What the output plays in the next `ms`, on the sound server's clock.
    QList<int> listen(int ms) const
    {
        const qsizetype mark = sound.output().size();
        if (!sound.output().waitFor(ms))
            return {};
        return heardSince(mark);
    }
    // The level of what sounded in the last 100 ms the output played. A break must not pass for
    // a change of level: the tail of the loud part beside it would reach the level of a quiet one.
    double recentLevel() const
    {
        const qsizetype size = sound.output().size();
        return rms(soundingPart(heardSince(std::max<qsizetype>(0, size - 100 * MonitorRecorder::kBytesPerMs))));
    }
    // Waits until what was on its way to `callee` has played: no frame has come for 300 ms of the
    // sound server's clock, and the output has had the time to play what it kept (a break in the
    // sound is no sign of it).
    bool playedOut(const CallParty& callee) const
    {
        for (int i = 0; i < 50; ++i) {
            const int played = callee.calls().voice().counters().framesPlayed;
            if (!sound.output().waitFor(300))
                return false;
            if (callee.calls().voice().counters().framesPlayed == played)
                return sound.output().waitFor(PcmAudioOutput::kLiveLagMs + 50);
        }
        return false;
    }
    // Waits until the output plays at about `level` of the tone's (0: silence).
    bool reaches(double level) const
    {
        return QTest::qWaitFor([&] {
            const double now = recentLevel();
            return level == 0 ? now < 0.002 : std::abs(db(now, level * kToneAmplitude / std::sqrt(2.0))) < 1.5;
        }, 5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!sound.start(why))
            QSKIP(qPrintable(QStringLiteral("no sound server: ") + why));
        QVERIFY2(!QMediaDevices::audioOutputs().isEmpty(), "the sound server's outputs are not visible");
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
        root = makeRoot(dir.path(), server->address());
        // The microphone the settings saved; both clients of this process read it.
        await(root->preferences().setString(QStringLiteral("pref_audio_input_id"), kMicId));
        sound.feedMicrophone(sinePcm(48000, 2, 48000 * 120, kToneHz, kToneAmplitude));
    }

    void cleanupTestCase()
    {
        closeRoot(root);
        server.reset();  // main ends with _Exit, which runs no destructor
        sound.stop();
        dir.remove();
    }

    void callCarriesTheVoice()
    {
        const TestUser anna = server->createUser(QStringLiteral("anna"), {}, QStringLiteral("password123"), QStringLiteral("Anna"));
        const TestUser boris = server->createUser(QStringLiteral("boris"), {}, QStringLiteral("password123"), QStringLiteral("Boris"));
        QVERIFY(server->makeFriends(anna, boris));
        CallParty a, b;
        a.user = anna;
        b.user = boris;
        a.attach(makeSession(*root, anna));
        b.attach(makeSession(*root, boris));
        QVERIFY(a.connectSocket() && b.connectSocket());
        // Boris's other device sees what reaches Boris; Anna's other device speaks for Anna.
        SignalTap borisTap(*server, boris), annaTap(*server, anna);
        QVERIFY(borisTap.waitConnected() && annaTap.waitConnected());

        a.calls().startCall(a.friendRecord(boris));
        QTRY_COMPARE(b.calls().status(), CallStatus::incomingRinging);
        // Only Anna's voice is to be heard on the one speaker of this machine.
        b.calls().toggleMute();
        await(b.calls().acceptCall());
        QTRY_COMPARE(a.calls().status(), CallStatus::connected);
        QCOMPARE(a.calls().audioWarning(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(b.calls().voice().counters().framesPlayed >= 8, 5000);
        QVERIFY(a.calls().inputLevel() > kToneAmplitude * 0.8);

        // At the callee's speaker: the pitch and the level that went into the caller's microphone,
        // listened to once the output plays the tone.
        const HoldUps holdUps([&b] { return b.calls().voice().counters().framesPlayed; });
        QTRY_VERIFY(holdUps.watching());
        QVERIFY(reaches(1));
        const QList<int> heard = listen(1500);
        QVERIFY2(heard.size() > 16000, qPrintable(QString::number(heard.size())));
        const double pitch = measuredFrequency(heard, 16000);
        const double level = db(rms(soundingPart(heard)), kToneAmplitude / std::sqrt(2.0));
        qInfo("heard at %.2f Hz, %+.2f dB, %d breaks, %d hold-ups", pitch, level, dropouts(heard), holdUps.count());
        // While frames come on time and the machine runs this process the call plays without a
        // break; after a hold-up the playback runs short, and the window tells nothing of breaks.
        if (holdUps.count() == 0)
            QCOMPARE(dropouts(heard), 0);
        QVERIFY2(std::abs(pitch - kToneHz) < 3.0, qPrintable(QString::number(pitch)));
        QVERIFY2(std::abs(level) < 1.5, qPrintable(QString::number(level)));

        // On the socket only encrypted frames of one 100 ms frame each, and none from the muted side.
        const QList<QJsonObject> frames = borisTap.framesOf(QStringLiteral("audio"));
        QVERIFY(frames.size() >= 10);
        for (const QJsonObject& f : frames) {
            const QString extra = f.value(QStringLiteral("extra")).toString();
            QVERIFY2(extra.startsWith(QLatin1String("e1:")) && extra.size() == 4307, qPrintable(extra.left(40)));
        }
        QCOMPARE(annaTap.count(QStringLiteral("audio")), 0);

        // Muted, nothing leaves and nothing is heard; unmuted, speech goes on from now, without
        // what was captured meanwhile.
        a.calls().toggleMute();
        QVERIFY(playedOut(b));
        const int sentAtMute = a.calls().voice().counters().framesSent;
        const QList<int> silence = listen(800);
        QCOMPARE(a.calls().voice().counters().framesSent, sentAtMute);
        QVERIFY2(rms(silence) < 0.002, qPrintable(QString::number(rms(silence))));
        a.calls().toggleMute();
        // The first frames after it, not a burst of what the microphone heard meanwhile.
        QTRY_VERIFY(a.calls().voice().counters().framesSent > sentAtMute);
        QVERIFY2(a.calls().voice().counters().framesSent - sentAtMute <= 5,
                 qPrintable(QString::number(a.calls().voice().counters().framesSent - sentAtMute)));
        QVERIFY(reaches(1));
        QVERIFY(std::abs(db(rms(soundingPart(listen(800))), kToneAmplitude / std::sqrt(2.0))) < 1.5);

        // The speaker switched off plays at 0.35.
        b.calls().toggleSpeaker();
        QVERIFY(reaches(0.35));
        const double quiet = db(rms(soundingPart(listen(800))), kToneAmplitude / std::sqrt(2.0));
        qInfo("speaker off: %+.2f dB", quiet);
        QVERIFY2(std::abs(quiet - db(0.35, 1.0)) < 1.5, qPrintable(QString::number(quiet)));
        b.calls().toggleSpeaker();

        // A relay that plays frames back: Anna's own frames to Anna, and Anna's frames to Boris
        // once more. Neither is played. Anna is muted meanwhile, so that nothing else arrives.
        const QString callId = *a.calls().callId();
        const QList<QJsonObject> recent = borisTap.framesOf(QStringLiteral("audio")).mid(frames.size(), 5);
        QCOMPARE(recent.size(), 5);
        a.calls().toggleMute();
        QVERIFY(playedOut(b));
        const int played = b.calls().voice().counters().framesPlayed;
        for (const QJsonObject& f : recent) {
            borisTap.send(QStringLiteral("audio"), callId, anna.id, f.value(QStringLiteral("extra")).toString());
            annaTap.send(QStringLiteral("audio"), callId, boris.id, f.value(QStringLiteral("extra")).toString());
        }
        QTRY_COMPARE(a.calls().voice().counters().received.reflected, 5);
        QTRY_COMPARE(b.calls().voice().counters().received.replayed, 5);
        QCOMPARE(b.calls().voice().counters().framesPlayed, played);
        QCOMPARE(a.calls().status(), CallStatus::connected);
        a.calls().toggleMute();

        // The call ends and a new one starts at once: its ringback is heard, the stop of the
        // call before did not silence it.
        a.calls().hangup();
        QTRY_COMPARE(b.calls().status(), CallStatus::idle);
        const qsizetype mark = sound.output().size();
        a.calls().startCall(a.friendRecord(boris));
        QTRY_COMPARE(b.calls().status(), CallStatus::incomingRinging);
        double ringback = 0;
        const bool heardRingback = QTest::qWaitFor([&] { return (ringback = toneLevel(heardSince(mark), 425.0)) > 0.1 * 0.35 * 0.3; }, 5000);
        qInfo("ringback of the next call: %.4f of full scale", ringback);
        QVERIFY2(heardRingback, qPrintable(QString::number(ringback)));
        b.calls().rejectCall();
        QTRY_COMPARE(a.calls().status(), CallStatus::idle);
    }
};

int main(int argc, char** argv)
{
    runAudioTest<TestCallAudio>(argc, argv);
}

#include "tst_call_audio.moc"
