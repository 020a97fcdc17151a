// Capture formats, device choice, conversion to 16 kHz mono and the send queue.

#include "pcm_samples.h"
#include "voice/mic_stream.h"
#include "voice/pcm_convert.h"
#include "voice/voice_send_queue.h"

#include <QTest>

using namespace qel;
using namespace qel::test;

using Formats = QList<PcmFormatCandidate>;
Q_DECLARE_METATYPE(Formats)
Q_DECLARE_METATYPE(std::optional<CaptureDevice>)

namespace {

// Items are split on spaces and then on the slash, so "48000/2" becomes a rate of 48000 with 2
// channels. Empty text gives an empty list. An item without a slash would index past the end of p.
Formats parseFormats(const QString& text)
{
    Formats out;
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList p = item.split(QLatin1Char('/'));
        out << PcmFormatCandidate{p[0].toInt(), p[1].toInt()};
    }
    return out;
}

CaptureDevice device(const QString& id, const QString& label, QList<int> rates = {})
{
    return CaptureDevice{id, label, QStringLiteral("audioinput"), std::move(rates)};
}

// Deterministic speech-like input: a tone with some noise on top.
QByteArray testSignal(int rate, int channels, qsizetype frames)
{
    // The noise stays within -1000 to 1000, because the remainder is 0 to 2000 before 1000 is
    // subtracted. The generator starts from a fixed seed, so repeated runs see identical bytes.
    // Walking two bytes at a time gives the channels of one frame different noise, so a mix-up
    // between channels would show.
    QByteArray pcm = sinePcm(rate, channels, frames, 440.0, 0.5);
    quint32 x = 12345;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
        x = x * 1103515245u + 12345u;
        const int v = qFromLittleEndian<qint16>(pcm.constData() + i) + int((x >> 16) % 2001) - 1000;
        // The sum is an int and is clamped before it is narrowed. A cast alone would wrap a loud
        // sample round to the opposite sign.
        qToLittleEndian<qint16>(qint16(std::clamp(v, -32768, 32767)), pcm.data() + i);
    }
    return pcm;
}

// One converter handles the whole input, so the resampling position and any leftover bytes carry
// over from chunk to chunk. The result is complete because convert() appends to out. chunkBytes
// must be positive, or the loop would not advance.
QByteArray converted(int channels, int rate, const QByteArray& input, qsizetype chunkBytes)
{
    Pcm16kMonoConverter converter(channels, rate);
    QByteArray out;
    // The last chunk may be shorter, and std::min keeps sliced() inside the input.
    for (qsizetype i = 0; i < input.size(); i += chunkBytes)
        converter.convert(QByteArrayView(input).sliced(i, std::min(chunkBytes, input.size() - i)), out);
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot with a partner ending in _data runs once per row
// of that partner's table, and the column names given to QFETCH must match those in addColumn.
class TestVoiceCapture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // 16000/1 leads in all rows because it needs no conversion. The device's own rates follow in
    // the order it reports them, mono before stereo, and 48000 and 44100 fill in behind if absent.
    // 16000/2 comes last unless the device lists 16000 itself, which moves it up to second place.
    void captureFormatsInOrder_data()
    {
        QTest::addColumn<std::optional<CaptureDevice>>("dev");
        QTest::addColumn<QString>("expected");
        QTest::newRow("system default") << std::optional<CaptureDevice>()
                                        << "16000/1 48000/1 48000/2 44100/1 44100/2 16000/2";
        QTest::newRow("device at 44.1 and 48 kHz") << std::optional(device("a", "A", {44100, 48000}))
                                                   << "16000/1 44100/1 44100/2 48000/1 48000/2 16000/2";
        // Zero and negative rates are discarded and the repeated 8000 counts once, so this device
        // adds just 8000/1 and 8000/2.
        QTest::newRow("device at 8 kHz, a bogus rate") << std::optional(device("a", "A", {8000, 0, -1, 8000}))
                                                       << "16000/1 8000/1 8000/2 48000/1 48000/2 44100/1 44100/2 16000/2";
        QTest::newRow("device at 16 kHz") << std::optional(device("a", "A", {16000}))
                                          << "16000/1 16000/2 48000/1 48000/2 44100/1 44100/2";
    }

    void captureFormatsInOrder()
    {
        QFETCH(std::optional<CaptureDevice>, dev);
        QFETCH(QString, expected);
        QCOMPARE(buildCaptureFormatCandidates(dev), parseFormats(expected));
    }

    // The indexes refer to the six formats of the system default list, numbered from 0, so a start
    // of 6 is one past the end. The returned index counts from the start of the list and not from
    // startIndex.
    void formatFallbackWalk_data()
    {
        QTest::addColumn<QString>("refused");
        QTest::addColumn<int>("startIndex");
        QTest::addColumn<int>("expectedIndex");  // -1: no format starts
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("first format starts") << "" << 0 << 0 << "";
        QTest::newRow("only 48 kHz stereo") << "16000/1 48000/1 44100/1 44100/2 16000/2" << 0 << 2 << "";
        QTest::newRow("from a later index") << "" << 3 << 3 << "";
        // When all formats are refused, the error that surfaces is the one from the last attempt,
        // here 16000/2.
        QTest::newRow("nothing starts") << "16000/1 48000/1 48000/2 44100/1 44100/2 16000/2" << 0 << -1
                                        << "refused 16000/2";
        QTest::newRow("nothing left to try") << "" << 6 << -1 << "нет подходящего формата записи";
    }

    void formatFallbackWalk()
    {
        QFETCH(QString, refused);
        QFETCH(int, startIndex);
        QFETCH(int, expectedIndex);
        QFETCH(QString, expectedError);
        const Formats candidates = buildCaptureFormatCandidates(std::nullopt);
        const Formats refusedFormats = parseFormats(refused);
        Formats tried;
        // The attempt is recorded before the decision, so tried also holds the format that was
        // accepted.
        auto tryFormat = [&](const PcmFormatCandidate& f, QString& error) {
            tried << f;
            if (!refusedFormats.contains(f))
                return true;
            error = QStringLiteral("refused %1/%2").arg(f.sampleRate).arg(f.channels);
            return false;
        };
        if (expectedIndex >= 0) {
            QCOMPARE(walkCaptureFormats(candidates, startIndex, tryFormat), expectedIndex);
            // This pins down the order and the stopping point. With start 0 and result 2, the walk
            // must have tried exactly 16000/1, 48000/1 and 48000/2, and nothing after the one that
            // started.
            QCOMPARE(tried, candidates.mid(startIndex, expectedIndex - startIndex + 1));
        } else {
            // A failed walk reports through an exception and not through a return value, so QFAIL
            // is reached just when the walk returns normally.
            try {
                walkCaptureFormats(candidates, startIndex, tryFormat);
                QFAIL("a format was accepted");
            } catch (const MicOpenError& e) {
                QCOMPARE(e.message(), expectedError);
            }
        }
    }

    // The identifier wins over the label, which is consulted when the identifier is empty or no
    // longer present. The listed column tells whether the device list had to be fetched at all:
    // with no identifier, an empty or default label settles the answer without it.
    void savedMicrophoneChoice_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("expectedId");  // empty: the system default
        QTest::newRow("nothing saved") << "" << "" << false << "";
        QTest::newRow("default saved") << "" << "По умолчанию (системный)" << false << "";
        QTest::newRow("by identifier") << "usb" << "Other name" << true << "usb";
        QTest::newRow("identifier gone, label found") << "gone" << "Headset" << true << "hs";
        QTest::newRow("label only") << "" << "Headset" << true << "hs";
        QTest::newRow("neither found") << "gone" << "Old mic" << true << "";
        // A default label does not cancel an identifier that still matches.
        QTest::newRow("identifier with a default label") << "usb" << "По умолчанию" << true << "usb";
    }

    void savedMicrophoneChoice()
    {
        QFETCH(QString, id);
        QFETCH(QString, label);
        QFETCH(bool, listed);
        QFETCH(QString, expectedId);
        bool wasListed = false;
        // The list is passed as a callback so that the lookup can skip it, and wasListed records
        // whether it ran.
        const auto result = resolveSelectedInputDevice({id, label}, [&] {
            wasListed = true;
            return QList<CaptureDevice>{device("builtin", "Built-in"), device("hs", "Headset"), device("usb", "USB mic")};
        });
        QCOMPARE(wasListed, listed);
        // No result is turned into an empty string, which is how the table writes the system
        // default.
        QCOMPARE(result ? result->id : QString(), expectedId);
    }

    void conversionOfKnownValues_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QList<int>>("input");
        QTest::addColumn<QList<int>>("expected");
        // The first pair sums to 65533, which does not fit in 16 bits, so the mean needs wider
        // arithmetic. 32766.5 becomes 32766 and -1.5 becomes -1, both cut towards zero.
        QTest::newRow("stereo mean truncates") << 2 << 16000 << QList<int>{32767, 32766, -3, 0} << QList<int>{32766, -1};
        QTest::newRow("mono 16 kHz unchanged") << 1 << 16000 << QList<int>{5, -5, 32767} << QList<int>{5, -5, 32767};
        QTest::newRow("one sample at 48 kHz") << 1 << 48000 << QList<int>{-1234} << QList<int>{-1234};
        // Output advances half an input sample at a time, so three inputs give floor(2 * 16000 /
        // 8000) + 1 = 5 outputs, with the midpoints 500 and 0 between the originals.
        QTest::newRow("8 kHz interpolated") << 1 << 8000 << QList<int>{0, 1000, -1000} << QList<int>{0, 500, 1000, 0, -1000};
        // Interpolation rounds differently from the stereo mean: 0.5 becomes 1 and -0.5 becomes
        // -1.
        QTest::newRow("halves away from zero") << 1 << 8000 << QList<int>{0, 1, 0, -1} << QList<int>{0, 1, 1, 1, 0, -1, -1};
        QTest::newRow("48 kHz takes every third") << 1 << 48000 << QList<int>{1, 2, 3, 4, 5, 6, 7} << QList<int>{1, 4, 7};
        // A channel count or rate of zero yields empty output and no exception.
        QTest::newRow("no channels") << 0 << 16000 << QList<int>{1, 2} << QList<int>{};
        QTest::newRow("no rate") << 1 << 0 << QList<int>{1, 2} << QList<int>{};
    }

    void conversionOfKnownValues()
    {
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(QList<int>, input);
        QFETCH(QList<int>, expected);
        QCOMPARE(samplesOf(normalizePcm16To16kMono(pcmOf(input), channels, rate)), expected);
    }

    void conversionKeepsEndsAndCount()
    {
        // 441 samples give floor(440 * 16000 / 44100) + 1 = 160. The first output falls exactly on
        // the first input, so it is copied without interpolation.
        const QList<int> in = samplesOf(testSignal(44100, 1, 441));
        const QList<int> out = samplesOf(normalizePcm16To16kMono(pcmOf(in), 1, 44100));
        QCOMPARE(out.size(), 160);
        QCOMPARE(out.first(), in.first());
        // 480 stereo frames at 48 kHz become 160 mono samples, which is 320 bytes.
        QCOMPARE(normalizePcm16To16kMono(testSignal(48000, 2, 480), 2, 48000).size(), 320);
    }

    // However a stream is cut, it converts to the same samples, and N input samples give
    // floor((N - 1) * 16000 / rate) + 1 of them: no drift at chunk boundaries.
    void chunkingChangesNothing_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("chunkBytes");
        QTest::newRow("44.1 kHz mono, 1024-byte chunks") << 44100 << 1 << 1024;
        // Chunk sizes of 1, 7, 333 and 999 bytes split samples in half, and 6 bytes split a
        // four-byte stereo frame, so the converter has to hold back incomplete input. The 3840 and
        // 160 byte rows cut on whole frames.
        QTest::newRow("44.1 kHz stereo, byte by byte") << 44100 << 2 << 1;
        QTest::newRow("48 kHz stereo, 20 ms chunks") << 48000 << 2 << 3840;
        QTest::newRow("48 kHz mono, 7-byte chunks") << 48000 << 1 << 7;
        QTest::newRow("22.05 kHz mono, 441 samples") << 22050 << 1 << 882;
        QTest::newRow("11.025 kHz stereo, 1.5 frames") << 11025 << 2 << 6;
        QTest::newRow("8 kHz mono, 10 ms chunks") << 8000 << 1 << 160;
        QTest::newRow("32 kHz stereo, 1000-byte chunks") << 32000 << 2 << 1000;
        QTest::newRow("96 kHz mono, 4096-byte chunks") << 96000 << 1 << 4096;
        QTest::newRow("16 kHz stereo, 999-byte chunks") << 16000 << 2 << 999;
        QTest::newRow("16 kHz mono, 333-byte chunks") << 16000 << 1 << 333;
    }

    void chunkingChangesNothing()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, chunkBytes);
        // The extra 123 frames keep the length off a whole second. At 44.1 kHz there are 44223
        // frames, which must give floor(44222 * 16000 / 44100) + 1 = 16045 samples.
        const qsizetype frames = rate + 123;  // a little over a second
        const QByteArray input = testSignal(rate, channels, frames);
        const QByteArray whole = converted(channels, rate, input, input.size());
        QCOMPARE(whole.size() / 2, (frames - 1) * 16000 / rate + 1);
        QCOMPARE(converted(channels, rate, input, chunkBytes), whole);
        // The count alone would not notice samples taken from the wrong positions, so the tone
        // must also still measure 440 Hz.
        QVERIFY(qAbs(measuredFrequency(samplesOf(whole), 16000) - 440.0) < 1.0);
    }

    void tenMinutesStayTenMinutes()
    {
        // 1024-byte chunks at 44.1 kHz: 185.76 output samples each, where rounding per chunk drifts.
        Pcm16kMonoConverter converter(1, 44100);
        const QByteArray chunk = testSignal(44100, 1, 512);
        // Integer division gives 51679 chunks. Rounding each one up to 186 samples would leave
        // about 12,400 too many, over three quarters of a second.
        const qsizetype chunks = 44100 * 600 / 512;
        qsizetype produced = 0;
        QByteArray out;
        for (qsizetype i = 0; i < chunks; ++i) {
            // convert() appends, so without clearing, earlier chunks would be counted again.
            out.clear();
            converter.convert(chunk, out);
            produced += out.size() / 2;
        }
        QCOMPARE(produced, (chunks * 512 - 1) * 16000 / 44100 + 1);
    }

    void partialSampleFramesWait()
    {
        Pcm16kMonoConverter mono(1, 16000);
        // Three bytes hold one sample and the first byte of the next. That byte waits in the
        // converter until the following call brings its other half.
        QCOMPARE(samplesOf(mono.convert(pcmOf({100, 200}).first(3))), QList<int>{100});
        QCOMPARE(samplesOf(mono.convert(pcmOf({200}).last(1))), QList<int>{200});

        Pcm16kMonoConverter stereo(2, 16000);
        const QByteArray frame = pcmOf({300, 500});
        // Three bytes cover the left sample and half of the right one. No mean can be formed until
        // the fourth byte arrives, and then 300 and 500 give 400.
        QVERIFY(stereo.convert(frame.first(3)).isEmpty());
        QCOMPARE(samplesOf(stereo.convert(frame.last(1))), QList<int>{400});
    }

    void peakLevel_data()
    {
        QTest::addColumn<QByteArray>("pcm");
        QTest::addColumn<double>("expected");
        QTest::newRow("empty") << QByteArray() << 0.0;
        QTest::newRow("one byte") << QByteArray(1, '\x7f') << 0.0;
        // The scale is 32768, so the most negative sample reaches exactly 1.0. Its magnitude does
        // not fit in 16 bits and has to be taken in a wider type.
        QTest::newRow("most negative") << pcmOf({0, -32768}) << 1.0;
        QTest::newRow("half") << pcmOf({16384, -8192, 3}) << 0.5;
        QTest::newRow("odd byte ignored") << pcmOf({-16384}) + QByteArray(1, '\x7f') << 0.5;
    }

    void peakLevel()
    {
        QFETCH(QByteArray, pcm);
        QFETCH(double, expected);
        QCOMPARE(computePcm16PeakLevel(pcm), expected);
    }

    void sendQueueCutsFramesAndKeepsTheNewest()
    {
        VoiceSendQueue queue(2, 48000);
        // Half a second of 48 kHz stereo converts to 8000 mono samples, which is five frames of
        // 1600.
        QCOMPARE(queue.addCaptured(sinePcm(48000, 2, 24000, 440.0, 0.5)).has_value(), true);
        QCOMPARE(queue.pendingFrames(), 5);

        // 1.3 s at 16 kHz in one chunk, each frame holding its own number.
        VoiceSendQueue burst(1, 16000);
        QList<int> samples;
        for (int f = 0; f < 13; ++f)
            samples << QList<int>(1600, f);
        // The level covers the whole chunk, including the frame that is then dropped. The loudest
        // value is the 12 in the last frame.
        QCOMPARE(burst.addCaptured(pcmOf(samples)), std::optional(12.0 / 32768.0));
        QCOMPARE(burst.pendingFrames(), VoiceSendQueue::kMaxFrames);
        QCOMPARE(burst.framesDropped(), 1);
        // Frame 0 was discarded to make room, so the oldest one left is number 1.
        QCOMPARE(samplesOf(*burst.takeFrame()), QList<int>(1600, 1));
    }

    // The sample values mark when the sound was captured: 1000 before the mute, 1500 during it and
    // 2000 after it.
    void speechFromBeforeAMuteIsNeverSent()
    {
        VoiceSendQueue queue(1, 16000);
        queue.addCaptured(pcmOf(QList<int>(1600 * 3 + 800, 1000)));  // three frames and a half
        QCOMPARE(queue.pendingFrames(), 3);
        queue.setMuted(true);
        QCOMPARE(queue.pendingFrames(), 0);
        QVERIFY(!queue.addCaptured(pcmOf(QList<int>(1600, 1500))));
        QVERIFY(!queue.takeFrame());
        queue.setMuted(false);

        queue.addCaptured(pcmOf(QList<int>(800, 2000)));
        // Had the old 800 samples survived, these 800 would have completed a frame and the count
        // would be 1.
        QCOMPARE(queue.pendingFrames(), 0);  // the half frame from before the mute is gone
        queue.addCaptured(pcmOf(QList<int>(800, 2000)));
        QCOMPARE(samplesOf(*queue.takeFrame()), QList<int>(1600, 2000));
        QVERIFY(!queue.takeFrame());
    }
};

// This main creates no GUI application, so the tests run without a display. The .moc include after
// it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestVoiceCapture)
#include "tst_voice_capture.moc"
