// The voice-note encoder on real files: captured PCM of any rate and channel count comes out as
// AAC-LC in MPEG-4 at 44.1 kHz, two channels, 128 kbit/s, holding the tone it was given for as
// long as it was given; reading a note back refuses files that are cut short, empty or no note.

#include "pcm_samples.h"

#include "media/voice_note_encoder.h"
#include "media/voice_note_recorder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace qel;
using namespace qel::test;

namespace {

// The stream parameters and the first channel of a file, decoded to 16-bit samples.
struct Decoded {
    // Stays -1 when no audio stream could be opened, so the caller's profile check fails without a
    // separate error path.
    int profile = -1;
    qint64 bitRate = 0;
    QList<int> left;
};

// Reads the file through the FFmpeg libraries directly, so the result does not rest on
// VoiceNoteEncoder::read(). Errors are not reported: a file that cannot be opened gives the
// defaults and an empty `left`.
Decoded decode(const QString& path)
{
    Decoded out;
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input frees the context and nulls the pointer, so the early return
    // has nothing to release.
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index >= 0 && decoder) {
        const AVCodecParameters* par = format->streams[index]->codecpar;
        out.profile = par->profile;
        out.bitRate = par->bit_rate;
        AVCodecContext* codec = avcodec_alloc_context3(decoder);
        // Must come before avcodec_open2: in MPEG-4 the AAC setup data sits in the stream
        // parameters, not in the packets.
        avcodec_parameters_to_context(codec, par);
        avcodec_open2(codec, decoder, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(codec, packet) >= 0) {
                // One packet may yield no frame or several, so frames are taken until the decoder
                // asks for more input.
                while (avcodec_receive_frame(codec, frame) >= 0) {
                    const auto* samples = reinterpret_cast<const float*>(frame->data[0]);  // planar float
                    // Planar layout keeps each channel in its own array, so data[0] is read
                    // without a stride. A sample of 0.5 becomes 16383.5 and rounds to 16384.
                    for (int i = 0; i < frame->nb_samples; ++i)
                        out.left.append(int(std::lround(samples[i] * 32767.0f)));
                }
            }
            // av_read_frame hands out a new reference each time, so packets that were skipped need
            // releasing too.
            av_packet_unref(packet);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }
    avformat_close_input(&format);
    return out;
}

// Encodes `pcm` in the 40 ms pieces a capture hands out.
bool encode(const QString& path, const QByteArray& pcm, int rate, int channels, QString* failure = nullptr)
{
    VoiceNoteEncoder encoder;
    if (!encoder.open(path, rate, channels)) {
        if (failure)
            *failure = encoder.failure();
        return false;
    }
    // Two bytes a sample and 25 pieces a second: 48 kHz stereo gives 7680 bytes, 22.05 kHz mono
    // 1764. A rate of 0 would make the piece 0 and the loop endless, so open() has to refuse it
    // first.
    const qsizetype piece = qsizetype(rate) * channels * 2 / 25;
    for (qsizetype at = 0; at < pcm.size(); at += piece)
        encoder.write(pcm.mid(at, piece));
    // Results of single writes are not looked at; success is judged by finish() alone, and the
    // failure text is fetched after it.
    const bool whole = encoder.finish();
    if (failure)
        *failure = encoder.failure();
    return whole;
}

}  // namespace

// A slot with a _data partner runs once per row, and all rows share one temporary directory. Files
// are therefore named after their row, except whole.m4a, which is written anew each time.
class TestVoiceNoteEncoder : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    void anyCaptureFormatBecomesTheNote_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("44.1 kHz stereo") << 44100 << 2;
        QTest::newRow("48 kHz stereo") << 48000 << 2;
        QTest::newRow("16 kHz mono") << 16000 << 1;
        QTest::newRow("22.05 kHz mono") << 22050 << 1;
    }
    void anyCaptureFormatBecomesTheNote()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QString path = dir.filePath(QStringLiteral("note-%1-%2.m4a").arg(rate).arg(channels));
        QString failure;
        QVERIFY2(encode(path, sinePcm(rate, channels, qsizetype(rate) * 3 / 2, 440, 0.5), rate, channels, &failure),
                 qPrintable(failure));

        const VoiceNoteEncoder::Contents contents = VoiceNoteEncoder::read(path);
        QVERIFY2(contents.failure.isEmpty(), qPrintable(contents.failure));
        QCOMPARE(contents.rate, 44100);
        QCOMPARE(contents.channels, 2);
        // AAC stores whole frames of 1024 samples, about 23 ms at 44.1 kHz, so 1.5 s (66150
        // samples, 64.6 frames) cannot be expected to the millisecond.
        QVERIFY2(std::abs(contents.milliseconds() - 1500) < 60, qPrintable(QString::number(contents.milliseconds())));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The first four bytes are the box size; the type `ftyp` and the major brand follow, whose
        // trailing space belongs to it.
        QCOMPARE(bytes.mid(4, 8), QByteArray("ftypM4A "));
        QVERIFY(bytes.contains("mp4a"));
        const Decoded decoded = decode(path);
        QCOMPARE(decoded.profile, int(FF_PROFILE_AAC_LOW));
        // The encoder need not hit 128000 exactly on a plain tone, hence a range.
        QVERIFY2(decoded.bitRate > 100000 && decoded.bitRate < 160000, qPrintable(QString::number(decoded.bitRate)));
        // The tone itself, at its pitch and about its level, in the middle of the note.
        const QList<int> middle = decoded.left.mid(decoded.left.size() / 4, decoded.left.size() / 2);
        // Shows that the rate was converted and not just relabelled: 48 kHz samples marked as 44.1
        // kHz would sound at about 404 Hz, 22.05 kHz ones at 880 Hz.
        QVERIFY2(std::abs(measuredFrequency(middle, 44100) - 440) < 3, qPrintable(QString::number(measuredFrequency(middle, 44100))));
        const int peak = *std::max_element(middle.cbegin(), middle.cend());
        // Half of full scale is about 16384. A channel mix that halved the level (8192) or doubled
        // it (32767) falls outside.
        QVERIFY2(peak > 14000 && peak < 19000, qPrintable(QString::number(peak)));
    }

    // What cannot be a note reads as such, with a reason.
    void readRefusesWhatIsNoNote_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("cut in half") << QStringLiteral("half");
        QTest::newRow("no index") << QStringLiteral("unfinished");
        QTest::newRow("empty file") << QStringLiteral("empty");
        QTest::newRow("not MPEG-4") << QStringLiteral("garbage");
        QTest::newRow("no samples") << QStringLiteral("silent");
    }
    void readRefusesWhatIsNoNote()
    {
        QFETCH(QString, kind);
        const QString path = dir.filePath(kind + QStringLiteral(".m4a"));
        const QString whole = dir.filePath(QStringLiteral("whole.m4a"));
        QVERIFY(encode(whole, sinePcm(48000, 2, 48000 * 2, 300, 0.5), 48000, 2));
        QFile source(whole);
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        QFile file(path);
        // Opening for writing already creates a file of zero bytes, which is all the "empty" row
        // needs.
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == u"half") {
            file.write(bytes.left(bytes.size() / 2));
        } else if (kind == u"garbage") {
            QByteArray noise(8000, '\0');
            // A fixed pattern (0, 138, 25, ...) keeps the row the same on every run.
            for (qsizetype i = 0; i < noise.size(); ++i)
                noise[i] = char((i * 7919) % 251);
            file.write(noise);
        }
        // Closed before the encoder opens the same path, and so that buffered bytes are on disk
        // before read().
        file.close();
        if (kind == u"unfinished") {
            VoiceNoteEncoder encoder;
            QVERIFY(encoder.open(path, 48000, 2));
            encoder.write(sinePcm(48000, 2, 48000, 300, 0.5));
            encoder.abort();
        } else if (kind == u"silent") {
            VoiceNoteEncoder encoder;
            QVERIFY(encoder.open(path, 48000, 2));
            // Finishing without a write must succeed, so here the refusal has to come from read().
            QVERIFY(encoder.finish());
        }
        const VoiceNoteEncoder::Contents contents = VoiceNoteEncoder::read(path);
        QVERIFY(!contents.failure.isEmpty());
        QCOMPARE(contents.samples, 0);
        QVERIFY(!VoiceNoteRecorder::holdsRecording(contents.milliseconds(), 1000));
    }

    // A file shorter than the recording by more than the capture's last moments is no note.
    void aNoteHoldsAboutItsRecordedLength_data()
    {
        QTest::addColumn<qint64>("fileMs");
        QTest::addColumn<qint64>("recordedMs");
        QTest::addColumn<bool>("holds");
        // Refused although nothing is missing: a file of no length never counts.
        QTest::newRow("nothing") << qint64(0) << qint64(0) << false;
        QTest::newRow("a short tap") << qint64(130) << qint64(300) << true;
        QTest::newRow("all of it") << qint64(1000) << qint64(1000) << true;
        QTest::newRow("longer than the clock") << qint64(1040) << qint64(1000) << true;
        QTest::newRow("the last moments missing") << qint64(700) << qint64(1000) << true;
        QTest::newRow("a second of two missing") << qint64(1000) << qint64(2000) << false;
        // The limit is not a plain share: 80% of the recording is refused here, while 70% of a
        // one-second note passes above, where only 300 ms are missing.
        QTest::newRow("a long note, its end missing") << qint64(8000) << qint64(10000) << false;
        QTest::newRow("no sound after the start") << qint64(40) << qint64(1600) << false;
    }
    void aNoteHoldsAboutItsRecordedLength()
    {
        QFETCH(qint64, fileMs);
        QFETCH(qint64, recordedMs);
        QFETCH(bool, holds);
        QCOMPARE(VoiceNoteRecorder::holdsRecording(fileMs, recordedMs), holds);
    }

    // A file that cannot be made reports why; writes after that do nothing.
    void aFileThatCannotBeMadeIsAFailure()
    {
        VoiceNoteEncoder encoder;
        QVERIFY(!encoder.open(dir.filePath(QStringLiteral("no/such/folder/note.m4a")), 48000, 2));
        QVERIFY(!encoder.failure().isEmpty());
        encoder.write(sinePcm(48000, 2, 4800, 300, 0.5));
        QVERIFY(!encoder.finish());
        // The folder exists this time, so the rate of 0 is what open() must refuse, on an encoder
        // that has already failed once.
        QVERIFY(!encoder.open(dir.filePath(QStringLiteral("bad.m4a")), 0, 2));
    }
};

QTEST_GUILESS_MAIN(TestVoiceNoteEncoder)
#include "tst_voice_note_encoder.moc"
