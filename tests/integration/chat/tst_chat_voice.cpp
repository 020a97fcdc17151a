// Voice notes both ways, recorded from a private sound server whose microphone plays a tone:
// AAC in MPEG-4 from an owner-only folder that is empty again once the note is sent or
// cancelled, the level samples of the tone in the waveform, and playback through the player.

#include "chat_clients.h"
#include "pcm_samples.h"
#include "sound_server.h"

#include "media/audio_player_service.h"
#include "media/voice_note_encoder.h"
#include "media/voice_note_recorder.h"
#include "screens/chat/chat_composer.h"
#include "widgets/qel_icon_box.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

using namespace qel;
using namespace qel::test;

class TestChatVoice : public QObject {
    Q_OBJECT
    SoundServer sound;
    std::unique_ptr<TestServer> server;

    static QString noteFolder(const ChatClient& c) { return c.root->paths().tempDir + QStringLiteral("/qel_voice_notes"); }

    // Waits until the output plays a tone at about `hz`.
    bool hearsTone(double hz)
    {
        return QTest::qWaitFor([&] {
            const qsizetype size = sound.output().size();
            const QList<int> last = samplesOf(sound.output().since(std::max<qsizetype>(0, size - 16000 * 2 * 3 / 10)));
            return std::abs(measuredFrequency(last, 16000) - hz) < hz * 0.05;
        }, 5000);
    }

    // Two new friends, each with the other's chat open.
    void startFriends(ChatClient& a, const QString& loginA, const QString& nameA, ChatClient& b, const QString& loginB,
                      const QString& nameB)
    {
        const TestUser ua = server->createUser(loginA, {}, QStringLiteral("password123"), nameA, loginA);
        const TestUser ub = server->createUser(loginB, {}, QStringLiteral("password123"), nameB, loginB);
        QVERIFY(server->makeFriends(ua, ub));
        a.start(*server, ua, nameA);
        b.start(*server, ub, nameB);
        a.openChat(b.record);
        b.openChat(a.record);
    }

    // Starts a note in `from`'s open chat and waits until it shows `seconds` recorded.
    static void record(ChatClient& from, int seconds)
    {
        QTest::mouseClick(from.screen->composer()->micButton(), Qt::LeftButton);
        QTRY_VERIFY(from.screen->composer()->isRecording());
        QVERIFY(QFileInfo(noteFolder(from)).exists());
        QCOMPARE(QFile(noteFolder(from)).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup),
                 QFileDevice::Permissions());
        QTRY_COMPARE_WITH_TIMEOUT(from.screen->composer()->recordLabel(), ChatComposer::recordText(seconds), seconds * 1000 + 5000);
    }

    // Records `seconds` of the tone in `from`'s open chat and sends it.
    static void recordAndSend(ChatClient& from, int seconds)
    {
        record(from, seconds);
        QTest::mouseClick(from.screen->composer()->sendRecordingButton(), Qt::LeftButton);
        QVERIFY(!from.screen->composer()->isRecording());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!sound.start(why))
            QSKIP(qPrintable(QStringLiteral("no sound server: ") + why));
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("qel_mic_in")});
        QVERIFY(pactl.waitForFinished(5000) && pactl.exitCode() == 0);
        sound.feedMicrophone(sinePcm(48000, 2, 48000 * 60, 440, 0.5));
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void voiceNotesBothWays()
    {
        ChatClient a, b;
        startFriends(a, QStringLiteral("vanna"), QStringLiteral("Анна"), b, QStringLiteral("vboris"), QStringLiteral("Борис"));
        if (QTest::currentTestFailed())
            return;

        recordAndSend(a, 2);
        QTRY_COMPARE_WITH_TIMEOUT(b.rows(), 1, 15000);
        QTRY_VERIFY(b.row(0).attachment().has_value());
        const MediaAttachment note = *b.row(0).attachment();
        QCOMPARE(note.kind, QStringLiteral("voice"));
        QCOMPARE(note.mime, QStringLiteral("audio/m4a"));
        QVERIFY(!note.filename);
        QVERIFY(note.duration && *note.duration >= 1);
        QVERIFY(note.waveform && note.waveform->size() == VoiceNoteRecorder::kWaveformSize);
        // The tone is loud all through: its samples, not a stand-in shape.
        QVERIFY2(loudBars(*note.waveform) >= 18, qPrintable(barsText(*note.waveform)));
        QTRY_VERIFY(QDir(noteFolder(a)).isEmpty());

        // The peer fetches it, finds an MPEG-4 file with AAC in it, and plays it.
        const QByteArray bytes = test::await(b.session->media().download(note));
        QCOMPARE(bytes.mid(4, 4), QByteArray("ftyp"));
        QVERIFY2(bytes.contains("mp4a"), bytes.mid(bytes.indexOf("stsd"), 48).toHex(' ').constData());
        b.screen->mediaControl(0, int(MediaControl::play));
        QTRY_VERIFY(b.session->player().currentTrack().has_value());
        QCOMPARE(b.session->player().currentTrack()->id, note.mediaId);
        QVERIFY(b.session->player().currentTrack()->isVoice);
        // The bubble follows the player: its position moves, its length is the note's.
        QTRY_VERIFY_WITH_TIMEOUT(b.screen->source()->playback(note.mediaId).positionMs > 300, 5000);
        const PlaybackState shown = b.screen->source()->playback(note.mediaId);
        QVERIFY(shown.current && shown.playing);
        QVERIFY2(shown.durationMs >= 2000 && shown.durationMs <= 4000, qPrintable(QString::number(shown.durationMs)));
        // What plays is the tone the microphone heard.
        QVERIFY(hearsTone(440));
        b.shoot(QStringLiteral("voice-playing"));

        // The other way; and a cancelled recording leaves nothing behind and sends nothing.
        recordAndSend(b, 1);
        QTRY_COMPARE_WITH_TIMEOUT(a.rows(), 2, 15000);
        QTRY_VERIFY(a.row(1).attachment().has_value());
        QCOMPARE(a.row(1).attachment()->kind, QStringLiteral("voice"));
        ChatComposer* composer = a.screen->composer();
        const QPoint micSpot = composer->micButton()->mapTo(composer, composer->micButton()->rect().center());
        record(a, 0);
        a.shoot(QStringLiteral("recording"));
        // A second click where the microphone was never discards: discarding is far from it.
        QWidget* atMic = composer->childAt(micSpot);
        QWidget* cancel = composer->cancelRecordingButton();
        QVERIFY(atMic != cancel && !cancel->isAncestorOf(atMic));
        const QPoint discard = composer->cancelRecordingButton()->mapTo(composer, composer->cancelRecordingButton()->rect().center());
        QVERIFY((discard - micSpot).manhattanLength() > composer->width() / 2);
        QTest::mouseClick(a.screen->composer()->cancelRecordingButton(), Qt::LeftButton);
        QVERIFY(!a.screen->composer()->isRecording());
        QTRY_VERIFY2(QDir(noteFolder(a)).isEmpty(), qPrintable(QDir(noteFolder(a)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(',')));
        // The next message is the next row: nothing came of the cancelled one.
        a.type(QStringLiteral("после отмены"));
        QTRY_COMPARE_WITH_TIMEOUT(b.rows(), 3, 15000);
        QTRY_COMPARE(b.row(2).text, QStringLiteral("после отмены"));
        a.stop();
        b.stop();
    }

    // A note whose capture stops delivering part way is not sent: the user is told, and no file
    // is left.
    void aNoteWithoutItsSoundIsNotSent()
    {
        ChatClient a, b;
        startFriends(a, QStringLiteral("vgleb"), QStringLiteral("Глеб"), b, QStringLiteral("vdina"), QStringLiteral("Дина"));
        if (QTest::currentTestFailed())
            return;

        record(a, 0);
        // The sound server ends the capture stream, as when the device goes away.
        QVERIFY(sound.killRecordingsOf(QStringLiteral("qel_mic_in")) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(a.screen->composer()->recordLabel(), ChatComposer::recordText(2), 8000);
        QTest::mouseClick(a.screen->composer()->sendRecordingButton(), Qt::LeftButton);
        QTRY_VERIFY(snackTexts(a.screen).contains(QStringLiteral("Не удалось записать голосовое сообщение")));
        QVERIFY(!a.screen->composer()->isUploading());
        QVERIFY(QDir(noteFolder(a)).isEmpty());
        a.type(QStringLiteral("без голоса"));
        QTRY_COMPARE_WITH_TIMEOUT(b.rows(), 1, 15000);
        QTRY_COMPARE(b.row(0).text, QStringLiteral("без голоса"));

        // The microphone back, a note records again.
        recordAndSend(a, 1);
        QTRY_COMPARE_WITH_TIMEOUT(b.rows(), 2, 15000);
        QTRY_VERIFY(b.row(1).attachment().has_value());
        a.stop();
        b.stop();
    }

    // A start while the last note is being finished is refused; that note comes out whole.
    void aStartWhileFinishingIsRefused()
    {
        QTemporaryDir dir;
        VoiceNoteRecorder recorder(dir.filePath(QStringLiteral("notes")));
        QSignalSpy second(&recorder, &VoiceNoteRecorder::secondsChanged);
        await(recorder.start());
        QVERIFY(recorder.isRecording());
        QVERIFY(second.wait(5000));
        QCoro::Task<QString> stopping = recorder.stop();
        QVERIFY(!recorder.isRecording());
        bool refused = false;
        try {
            await(recorder.start());
        } catch (const std::exception&) {
            refused = true;
        }
        QVERIFY(refused);
        const QString path = await(std::move(stopping));
        // Whole: the second it showed is all in it, up to the stop.
        const VoiceNoteEncoder::Contents contents = VoiceNoteEncoder::read(path);
        QVERIFY2(contents.failure.isEmpty(), qPrintable(contents.failure));
        QVERIFY2(contents.milliseconds() >= 1000, qPrintable(QString::number(contents.milliseconds())));
        // Finished, it records again.
        await(recorder.start());
        QVERIFY(recorder.isRecording());
        recorder.cancel();
    }

    // The sound server falls behind for half a second and then hands over what it held back: the
    // note's levels follow its sound, with no silence drawn where the file holds the tone.
    void aCaptureThatComesInBurstsKeepsItsLevels()
    {
        QTemporaryDir dir;
        VoiceNoteRecorder recorder(dir.filePath(QStringLiteral("notes")));
        QSignalSpy second(&recorder, &VoiceNoteRecorder::secondsChanged);
        await(recorder.start());
        QVERIFY(second.wait(5000));
        QVERIFY(sound.pause());
        QTest::qWait(500);  // the stall itself: the recorder's clock goes on meanwhile
        QVERIFY(sound.resume());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.seconds() >= 3, 6000);
        const QString path = await(recorder.stop());
        QVERIFY2(VoiceNoteEncoder::read(path).failure.isEmpty(), qPrintable(VoiceNoteEncoder::read(path).failure));
        const QList<qint64> bars = VoiceNoteRecorder::waveform(recorder.amplitudeSamples());
        QCOMPARE(loudBars(bars), int(bars.size()));
    }
};

QTEST_MAIN(TestChatVoice)
#include "tst_chat_voice.moc"
