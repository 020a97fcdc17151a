// Voice notes both ways, recorded from a private sound server whose microphone plays a tone:
// AAC in MPEG-4 from an owner-only folder that is empty again once the note is sent or
// cancelled, the level samples of the tone in the waveform, and playback through the player.

#include "chat_clients.h"
#include "pcm_samples.h"
#include "sound_server.h"

#include "media/audio_player_service.h"
#include "media/voice_note_recorder.h"
#include "widgets/qel_icon_box.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace qel;
using namespace qel::test;

class TestChatVoice : public QObject {
    Q_OBJECT
    SoundServer sound;
    std::unique_ptr<TestServer> server;

    static QString noteFolder(const ChatClient& c) { return c.root->paths().tempDir + QStringLiteral("/qel_voice_notes"); }

    // Records about `ms` of the tone in `from`'s open chat and sends it.
    static void recordAndSend(ChatClient& from, int ms)
    {
        QTest::mouseClick(from.screen->composer()->micButton(), Qt::LeftButton);
        QTRY_VERIFY(from.screen->composer()->isRecording());
        QVERIFY(QFileInfo(noteFolder(from)).exists());
        QCOMPARE(QFile(noteFolder(from)).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup),
                 QFileDevice::Permissions());
        QTest::qWait(ms);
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
        const TestUser ua = server->createUser(QStringLiteral("vanna"), {}, QStringLiteral("password123"),
                                               QStringLiteral("Анна"), QStringLiteral("vanna"));
        const TestUser ub = server->createUser(QStringLiteral("vboris"), {}, QStringLiteral("password123"),
                                               QStringLiteral("Борис"), QStringLiteral("vboris"));
        QVERIFY(server->makeFriends(ua, ub));
        ChatClient a, b;
        a.start(*server, ua, QStringLiteral("Анна"));
        b.start(*server, ub, QStringLiteral("Борис"));
        a.openChat(b.record);
        b.openChat(a.record);

        recordAndSend(a, 1600);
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
        QVERIFY2(shown.durationMs >= 1000 && shown.durationMs <= 4000, qPrintable(QString::number(shown.durationMs)));
        b.shoot(QStringLiteral("voice-playing"));

        // The other way; and a cancelled recording leaves nothing behind and sends nothing.
        recordAndSend(b, 1200);
        QTRY_COMPARE_WITH_TIMEOUT(a.rows(), 2, 15000);
        QTRY_VERIFY(a.row(1).attachment().has_value());
        QCOMPARE(a.row(1).attachment()->kind, QStringLiteral("voice"));
        QTest::mouseClick(a.screen->composer()->micButton(), Qt::LeftButton);
        QTRY_VERIFY(a.screen->composer()->isRecording());
        QTest::qWait(400);
        a.shoot(QStringLiteral("recording"));
        QTest::mouseClick(a.screen->composer()->cancelRecordingButton(), Qt::LeftButton);
        QVERIFY(!a.screen->composer()->isRecording());
        QTRY_VERIFY2(QDir(noteFolder(a)).isEmpty(), qPrintable(QDir(noteFolder(a)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(',')));
        QTest::qWait(300);
        QCOMPARE(b.rows(), 2);
        a.stop();
        b.stop();
    }

    // A start while the last note is being finished is refused; that note comes out whole.
    void aStartWhileFinishingIsRefused()
    {
        QTemporaryDir dir;
        VoiceNoteRecorder recorder(dir.filePath(QStringLiteral("notes")));
        await(recorder.start());
        QVERIFY(recorder.isRecording());
        QTest::qWait(700);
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
        // Whole: the finished file, its index written. Whether the capture had sound yet is the
        // other test's concern (now and then this machine's recorder gets none at first).
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes.mid(4, 4), QByteArray("ftyp"));
        QVERIFY(bytes.contains("moov"));
        // Finished, it records again.
        await(recorder.start());
        QVERIFY(recorder.isRecording());
        recorder.cancel();
    }
};

QTEST_MAIN(TestChatVoice)
#include "tst_chat_voice.moc"
