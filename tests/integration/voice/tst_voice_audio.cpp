// The voice end to end through a real sound server: a tone played into the microphone is
// captured, converted to 16 kHz, encrypted, decrypted and played, and arrives on the output at
// its pitch and level.

#include "pcm_samples.h"
#include "sound_server.h"
#include "crypto/primitives.h"
#include "base/log_service.h"
#include "voice/pcm_audio_output.h"
#include "voice/pcm_convert.h"
#include "voice/voice_pipeline.h"

#include <QCoreApplication>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace qel;
using namespace qel::test;

namespace {

// Runs voice pipelines against a sound server and judges them by what its recorders hold. A 440 Hz
// tone is fed to the microphone; a sending pipeline captures it and emits sealed frames, a
// receiving one gets them by a direct signal connection, and PcmAudioOutput plays them. The tests
// share one server and its tone, so a test that changes the microphone's sound has to put the tone
// back. Most checks take a mark in a recording first, then act, then measure only what came after
// the mark.
const VoiceInputChoice kMic{QStringLiteral("qel_mic_in"), QStringLiteral("QelMic")};
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.3;

// Root mean square as a share of full scale, 0 to 1. The sum is a double because squares of 16-bit
// samples overflow an int after a few loud ones. An empty list counts as silence, so no division
// by zero.
double rms(const QList<int>& s)
{
    double sum = 0;
    for (int v : s)
        sum += double(v) * v;
    return s.isEmpty() ? 0.0 : std::sqrt(sum / s.size()) / 32768.0;
}

// Asks Qt for the devices anew on each call, so it can be polled with QTRY_VERIFY while a newly
// loaded source makes its way to Qt.
bool hasInput(const QByteArray& id)
{
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    return std::any_of(inputs.begin(), inputs.end(), [&](const QAudioDevice& d) { return d.id() == id; });
}

// Amplitude ratio in decibels: 1.5 dB either way is a factor of 0.84 to 1.19. A silent `a` gives
// minus infinity, which fails a tolerance check on its absolute value.
double dbRatio(double a, double b)
{
    return 20.0 * std::log10(a / b);
}

// One side of a call that counts the frames it sends.
struct Sender {
    // Declared before the pipeline, which is built on it: members are destroyed in reverse, so the
    // output outlives its user.
    PcmAudioOutput out;
    CallVoicePipeline pipeline{out};
    int frames = 0;
    Sender()
    {
        // The lambda holds `this`, so a Sender has to stay where it was built. The connection ends
        // with the pipeline, which is its context object.
        QObject::connect(&pipeline, &CallVoicePipeline::audioFrameReady, &pipeline, [this] { ++frames; });
    }
};

}  // namespace

class TestVoiceAudio : public QObject {
    Q_OBJECT

    SoundServer _sound;

private Q_SLOTS:
    // A skip here skips the whole class, so a machine without a sound server reports no failures.
    // The tone lasts 60 seconds and serves the tests after this one.
    void initTestCase()
    {
        QString why;
        if (!_sound.start(why))
            QSKIP(qPrintable(QStringLiteral("no sound server: ") + why));
        QVERIFY2(!QMediaDevices::audioOutputs().isEmpty(), "the sound server's outputs are not visible");
        _sound.feedMicrophone(sinePcm(48000, 2, 48000 * 60, kToneHz, kToneAmplitude));
    }

    void cleanupTestCase() { _sound.stop(); }

    // Capture format by its place in the device's candidate list: 16 kHz mono as is, then 48 kHz
    // stereo and 44.1 kHz mono, which the pipeline converts.
    void toneArrivesAtPitchAndLevel_data()
    {
        QTest::addColumn<int>("formatIndex");
        // Rate and channels restate what the index must select. The test compares them with
        // captureFormat(), so a reordered candidate list fails instead of quietly testing another
        // conversion.
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("16 kHz mono") << 0 << 16000 << 1;
        QTest::newRow("48 kHz stereo") << 2 << 48000 << 2;
        QTest::newRow("44.1 kHz mono") << 3 << 44100 << 1;
    }

    void toneArrivesAtPitchAndLevel()
    {
        QFETCH(int, formatIndex);
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QByteArray key = randomBytes(32);
        PcmAudioOutput senderOut;
        PcmAudioOutput receiverOut;
        CallVoicePipeline sender(senderOut);
        CallVoicePipeline receiver(receiverOut);
        int frames = 0;
        int plainFrames = 0;
        connect(&sender, &CallVoicePipeline::audioFrameReady, &receiver,
                [&](const QString& callId, const QString& extra) {
                    // Counting and handing over happen in one call, so the event loop cannot run
                    // between them and `frames` can later be compared exactly with framesPlayed.
                    ++frames;
                    if (!extra.startsWith(QStringLiteral("e1:")) || extra.size() != 4307)
                        ++plainFrames;
                    receiver.receiveAudio(callId, extra);
                });
        // Both ends get the same call id and key; the receiver needs both to match before it plays
        // a frame.
        sender.start({QStringLiteral("call-a"), key, kMic, true, false}, formatIndex);
        receiver.start({QStringLiteral("call-a"), key, {}, true, true});
        QCOMPARE(sender.audioWarning(), QString());
        QCOMPARE(sender.captureFormat(), std::optional(PcmFormatCandidate{rate, channels}));

        QTRY_VERIFY_WITH_TIMEOUT(frames >= 10, 5000);
        // The limit is 0.24, above the tone's RMS of 0.3 / √2 = 0.21, so the level has to follow
        // the peak and not the RMS.
        QVERIFY(sender.inputLevel() > kToneAmplitude * 0.8);
        // Marked once frames flow, so the start of the call stays out of the measurement. 1500 ms
        // at 16 kHz is about 24000 samples, of which more than 16000 are required.
        const qsizetype mark = _sound.output().size();
        QVERIFY(_sound.output().waitFor(1500));
        const QList<int> played = samplesOf(_sound.output().since(mark));
        QVERIFY2(played.size() > 16000, qPrintable(QString::number(played.size())));

        QCOMPARE(plainFrames, 0);
        QCOMPARE(receiver.counters().framesPlayed, frames);
        // `received` counts frames that were refused, not arrivals: its total is 0 although every
        // frame sent was played.
        QCOMPARE(receiver.counters().received.total(), 0);
        // A wrong rate shows as a wrong pitch: 44.1 kHz samples taken for 48 kHz would play 440 Hz
        // at about 479 Hz.
        const double pitch = measuredFrequency(played, 16000);
        QVERIFY2(std::abs(pitch - kToneHz) < 3.0, qPrintable(QString::number(pitch)));
        // Compared with a sine's RMS, its amplitude over √2. Adding the two stereo channels
        // instead of averaging them would show here as +6 dB.
        const double level = dbRatio(rms(soundingPart(played)), kToneAmplitude / std::sqrt(2.0));
        qInfo("%d frames, played at %.2f Hz, %+.2f dB", frames, pitch, level);
        QVERIFY2(std::abs(level) < 1.5, qPrintable(QStringLiteral("%1 dB").arg(level)));
    }

    // From the microphone to the speaker on one machine, without the network: capture chunks,
    // filling a 100 ms frame, and the output's buffers.
    void voiceDelayStaysShort()
    {
        Sender call;
        CallVoicePipeline receiver(call.out);
        const QByteArray key = randomBytes(32);
        connect(&call.pipeline, &CallVoicePipeline::audioFrameReady, &receiver, &CallVoicePipeline::receiveAudio);
        // Silence first, so that the first loud sample after the marks can only be the tone fed
        // later. A second is 48000 frames of 4 bytes.
        _sound.feedMicrophone(QByteArray(48000 * 4, '\0'));  // one second of silence
        call.pipeline.start({QStringLiteral("call-d"), key, kMic, true, false});
        receiver.start({QStringLiteral("call-d"), key, {}, true, true});
        // The call runs: silence captured, sent and played.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.counters().framesPlayed >= 5, 5000);
        // Both marks are taken before the tone is fed, or its first samples could fall ahead of
        // them.
        const qsizetype micMark = _sound.microphone().size();
        const qsizetype outMark = _sound.output().size();
        _sound.feedMicrophone(sinePcm(48000, 2, 48000 * 3, kToneHz, kToneAmplitude));
        // The tone peaks near 9830, so it passes 3000 within about 0.1 ms of its start and the
        // threshold adds next to nothing to the delay.
        QTRY_VERIFY_WITH_TIMEOUT(_sound.output().arrivalOfFirstAbove(outMark, 3000) >= 0, 5000);
        const qint64 delay = _sound.output().arrivalOfFirstAbove(outMark, 3000)
                             - _sound.microphone().arrivalOfFirstAbove(micMark, 3000);
        qInfo("microphone to speaker: %lld ms", static_cast<long long>(delay));
        QVERIFY2(delay > 0 && delay < 400, qPrintable(QString::number(delay)));
        // Puts the tone back for the tests that follow, which wait for an input level above 0.2.
        _sound.feedMicrophone(sinePcm(48000, 2, 48000 * 60, kToneHz, kToneAmplitude));
    }

    void muteStopsSpeechAndDropsWhatWaited()
    {
        Sender call;
        CallVoicePipeline& sender = call.pipeline;
        // A reference, so each later read sees the running count.
        const int& frames = call.frames;
        sender.start({QStringLiteral("call-m"), randomBytes(32), kMic, true, false});
        QTRY_VERIFY_WITH_TIMEOUT(frames >= 3, 5000);

        sender.setMuted(true);
        // Read right after setMuted() with no event loop in between: a frame that still leaves
        // afterwards breaks the comparison below.
        const int atMute = frames;
        // 600 ms of the microphone's sound, which a running capture would have sent as frames.
        QVERIFY(_sound.microphone().waitFor(600));
        QCOMPARE(frames, atMute);
        QCOMPARE(sender.inputLevel(), 0.0);

        sender.setMuted(false);
        QTRY_VERIFY_WITH_TIMEOUT(frames > atMute, 3000);
        QTRY_VERIFY(sender.inputLevel() > 0.2);
    }

    void ringbackPlaysAtItsVolumeAndStopsOnReset()
    {
        PcmAudioOutput out;
        QVERIFY(out.open());
        out.setVolume(0.35);
        const qsizetype mark = _sound.output().size();
        out.writePcm(PcmAudioOutput::generateTonePcm(850, 0.1, 425.0));
        // The expected peak is 0.1 * 0.35 * 32767, about 1147, so the threshold of 1000 is passed
        // only near the full level.
        QTRY_VERIFY_WITH_TIMEOUT(_sound.output().arrivalOfFirstAbove(mark, 1000) >= 0, 5000);
        // Shorter than the 850 ms tone, so reset() has sound left to cut off.
        QVERIFY(_sound.output().waitFor(500));
        const QList<int> tone = samplesOf(_sound.output().since(mark));
        out.reset();
        // Silent once what the server held has played out, and silent from then on.
        QTRY_VERIFY_WITH_TIMEOUT(rms(samplesOf(_sound.output().since(_sound.output().size() - 50 * MonitorRecorder::kBytesPerMs)))
                                     < 0.001,
                                 5000);
        const qsizetype afterReset = _sound.output().size();
        QVERIFY(_sound.output().waitFor(400));
        const QList<int> rest = samplesOf(_sound.output().since(afterReset));
        out.close();

        int peak = 0;
        for (int v : tone)
            peak = std::max(peak, std::abs(v));
        // The peak and not the RMS, because the recording since the mark may begin with silence. 1
        // dB allows about 1022 to 1287.
        QVERIFY2(std::abs(dbRatio(peak, 0.1 * 0.35 * 32767)) < 1.0, qPrintable(QString::number(peak)));
        const double pitch = measuredFrequency(tone, 16000);
        QVERIFY2(std::abs(pitch - 425.0) < 3.0, qPrintable(QString::number(pitch)));
        QVERIFY2(rms(rest) < 0.001, qPrintable(QString::number(rms(rest))));
    }

    void anotherMicrophoneDuringACall()
    {
        // The new source repeats the monitor of the test microphone, so the same tone is heard
        // under a second device name.
        const int module = _sound.loadModule({QStringLiteral("module-remap-source"), QStringLiteral("master=qel_mic.monitor"),
                                              QStringLiteral("source_name=qel_headset_in"),
                                              QStringLiteral("source_properties=device.description=QelHeadset")});
        QVERIFY(module >= 0);
        QTRY_VERIFY(hasInput("qel_headset_in"));
        Sender call;
        CallVoicePipeline& sender = call.pipeline;
        const int& frames = call.frames;
        sender.start({QStringLiteral("call-r"), randomBytes(32), kMic, true, false});
        QTRY_VERIFY_WITH_TIMEOUT(frames >= 3, 5000);

        // The user saves the headset: the capture moves, the call and its key stay.
        sender.reloadInput({QStringLiteral("qel_headset_in"), QStringLiteral("QelHeadset")});
        // Counted after the switch, so the three further frames show that capture goes on from the
        // new device.
        const int atReload = frames;
        QTRY_VERIFY_WITH_TIMEOUT(frames >= atReload + 3, 5000);
        QVERIFY(sender.hasVoiceKey());

        // The server drops the headset's stream: it goes silent, and the call says so.
        QCOMPARE(_sound.killRecordingsOf(QStringLiteral("qel_headset_in")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(sender.audioWarning(),
                                  QStringLiteral("Запись с микрофона остановлена — выберите другой микрофон в Настройках"), 6000);
        QVERIFY(sender.isRunning());
    }

    void silentDeviceWalksTheFormats()
    {
        // A source fed from a pipe nobody writes to: it opens and never delivers.
        const int module = _sound.loadModule({QStringLiteral("module-pipe-source"), QStringLiteral("source_name=qel_silent_in"),
                                              QStringLiteral("file=") + _sound.filePath(QStringLiteral("silent.fifo")),
                                              QStringLiteral("format=s16le"), QStringLiteral("rate=48000"),
                                              QStringLiteral("channels=2")});
        QVERIFY(module >= 0);
        QTRY_VERIFY(hasInput("qel_silent_in"));
        Sender call;
        CallVoicePipeline& sender = call.pipeline;
        const VoiceInputChoice silent{QStringLiteral("qel_silent_in"), QString()};
        // From the next to last format: it delivers nothing, so the last one is tried, then the user is told.
        sender.start({QStringLiteral("call-s"), randomBytes(32), silent, true, false}, 4);
        QCOMPARE(sender.captureFormat(), std::optional(PcmFormatCandidate{44100, 2}));
        QTRY_COMPARE_WITH_TIMEOUT(sender.captureFormat(), std::optional(PcmFormatCandidate{16000, 2}), 6000);
        // Moving on to another format raises no warning; that waits until the last candidate has
        // been silent too.
        QCOMPARE(sender.audioWarning(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(sender.audioWarning(),
                                  QStringLiteral("Запись с микрофона остановлена — выберите другой микрофон в Настройках"), 6000);
        // The capture stops before its source is unloaded, so the device does not vanish under it.
        sender.stop();
        _sound.unloadModule(module);
    }

    void callWithoutAVoiceKeyCarriesNoVoice()
    {
        Sender call;
        CallVoicePipeline& pipeline = call.pipeline;
        const int& frames = call.frames;
        QTemporaryDir logDir;
        // Installed before start(), whose log line is looked for at the end.
        LogService log(logDir.path());
        log.install();
        pipeline.start({QStringLiteral("call-n"), QByteArray(), kMic, true, false});
        QTRY_VERIFY_WITH_TIMEOUT(pipeline.inputLevel() > 0.2, 5000);  // capturing, but nothing leaves
        // Long enough for three 100 ms frames, had there been a key to seal them with.
        QVERIFY(_sound.microphone().waitFor(300));
        QCOMPARE(frames, 0);
        // 3200 bytes are 100 ms of 16 kHz mono. The frame is properly sealed, so the missing key
        // is the reason it is refused.
        pipeline.receiveAudio(QStringLiteral("call-n"), sealVoiceFrame(randomBytes(32), QByteArray(3200, '\1')));
        QCOMPARE(pipeline.counters().received.noKey, 1);
        QCOMPARE(pipeline.counters().framesPlayed, 0);
        const QList<LogEntry> logs = log.logs();
        QVERIFY(std::any_of(logs.begin(), logs.end(), [](const LogEntry& e) {
            return e.tag == QLatin1String("CallAudio")
                   && e.message == QLatin1String("Voice pipeline started (device=QelMic, 16000Hz/1ch, E2EE=false)");
        }));
    }

    void lateStopLeavesTheNewerCallAlone()
    {
        PcmAudioOutput out;
        const QByteArray key = randomBytes(32);
        // On the heap, so that it can be destroyed while the second call is running on the same
        // output.
        auto first = std::make_unique<CallVoicePipeline>(out);
        first->start({QStringLiteral("call-1"), key, kMic, true, true});
        first->stop();
        QVERIFY(!first->hasVoiceKey());
        QVERIFY(!out.isOpen());

        CallVoicePipeline second(out);
        second.start({QStringLiteral("call-2"), key, kMic, true, true});
        QVERIFY(out.isOpen());
        // Neither a repeated stop nor the destructor may close the shared output, which now
        // belongs to the second call.
        first->stop();
        first.reset();
        QVERIFY(out.isOpen());

        // Frames of the earlier call are not played in the new one.
        const QString stale = sealVoiceFrame(key, QByteArray(3200, '\1'));
        // Both calls use one key, so this frame would decrypt; only its call id keeps it from
        // being played.
        second.receiveAudio(QStringLiteral("call-1"), stale);
        second.receiveAudio(QStringLiteral("call-2"), sealVoiceFrame(key, QByteArray(3200, '\1')));
        QCOMPARE(second.counters().otherCallFrames, 1);
        QCOMPARE(second.counters().framesPlayed, 1);
    }
};

int main(int argc, char** argv)
{
    runAudioTest<TestVoiceAudio>(argc, argv);
}

#include "tst_voice_audio.moc"
