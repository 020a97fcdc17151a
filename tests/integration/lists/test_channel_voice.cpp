// A voice note recorded in a group from a microphone of a private sound server, posted as a
// voice attachment with the tone's levels, its file removed once posted.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "core/app_root.h"
#include "core/session.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/connection_state.h"
#include "media/media_service.h"
#include "screens/channels/channel_screen.h"
#include "shell/navigation.h"
#include "widgets/qel_overlay.h"
#include "sound_server.h"
#include "pcm_samples.h"

#include <QDir>
#include <QFile>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;

class TestChannelVoice : public QObject {
    Q_OBJECT
    test::SoundServer sound;
    std::unique_ptr<TestServer> server;

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!sound.start(why))
            QSKIP(qPrintable(QStringLiteral("no sound server: ") + why));
        // A sound server that runs but whose inputs Qt does not list is a failure, not a reason to
        // skip.
        QVERIFY2(!QMediaDevices::audioInputs().isEmpty(), "the sound server's inputs are not visible");
        // Thirty seconds of a 440 Hz stereo tone: 48,000 frames a second times 30.
        sound.feedMicrophone(test::sinePcm(48000, 2, 48000 * 30, 440, 0.5));
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanupTestCase() { sound.stop(); }

    void voiceNoteIsRecordedAndPosted()
    {
        const TestUser anna = server->createUser(QStringLiteral("voice1"), {}, QStringLiteral("password123"),
                                                 QStringLiteral("Анна"), QStringLiteral("anna_voice"));
        const TestReply made = server->request("POST", QStringLiteral("/channels"),
                                               QJsonObject{{"name", "Голос"}, {"is_channel", false}}, anna.token);
        QCOMPARE(made.status, 201);
        QTemporaryDir dir;
        std::unique_ptr<AppRoot> root = test::makeRoot(dir.path(), server->address());
        std::shared_ptr<Session> session = test::openSession(*root, anna);
        // The group is looked up in this list below, and the result is dereferenced without a
        // check.
        test::await(session->channels().reload());
        PageStack stack;
        Navigator nav(&stack);
        const ChannelInfo group = *session->channels().find(made.object().value("id").toString());
        // The screen is not pushed on the stack and has no parent, so it is a window of its own,
        // and this pointer alone decides when it goes.
        auto screen = std::make_unique<ChannelScreen>(*session, nav, Navigator::Args{{QStringLiteral("channel"), QVariant::fromValue(group)}});
        screen->show();
        // "empty" rather than "loading": the history has been fetched and holds no messages, so
        // the counts below start from zero.
        QTRY_COMPARE(screen->area(), ChannelScreen::Area::empty);

        test::await(screen->startVoiceRecording());
        // A recorder that cannot start leaves the screen not recording. That depends on the
        // machine's codecs, so the test skips.
        if (!screen->isRecording())
            QSKIP("the recorder of this machine does not write AAC");
        // At least one full second is recorded, as the note's duration is checked to be 1 or more.
        QTRY_VERIFY_WITH_TIMEOUT(screen->recordSeconds() >= 1, 4000);
        test::await(screen->sendVoiceRecording());
        QVERIFY(!screen->isUploading());
        // Read without polling: the awaited send ends only after the post is in the feed.
        QCOMPARE(screen->feed()->messages().size(), 1);
        const std::optional<MediaAttachment> note = MediaAttachment::tryParse(screen->feed()->messages().first().content);
        QVERIFY(note);
        QCOMPARE(note->kind, QStringLiteral("voice"));
        QCOMPARE(note->mime, QStringLiteral("audio/m4a"));
        QVERIFY(note->duration.value_or(0) >= 1);
        // The check that follows wants 18 of these 24 bars loud, so up to six may be quiet.
        QCOMPARE(note->waveform->size(), 24);
        // The tone's level, not a stand-in shape; and the recording is gone once posted.
        QVERIFY2(test::loudBars(*note->waveform) >= 18, qPrintable(test::barsText(*note->waveform)));
        // Polled, since the file may be removed a little after the send has ended.
        QTRY_VERIFY(QDir(root->paths().tempDir + QStringLiteral("/qel_voice_notes")).isEmpty());
        QVERIFY(!note->filename);
        // The recording itself travels, encrypted: what comes down is what was written.
        QVERIFY(note->size > 0);
        QCOMPARE(test::await(session->media().download(*note)).size(), note->size);

        // A capture that stops delivering part way posts nothing: the user is told, no file stays.
        test::await(screen->startVoiceRecording());
        // A plain check this time: the first recording has shown that the recorder works here.
        QVERIFY(screen->isRecording());
        // Returns how many captures were ended. With zero the recording would go on undisturbed
        // and the rest would prove nothing.
        QVERIFY(sound.killRecordingsOf(QStringLiteral("qel_mic_in")) > 0);
        // The seconds go on counting although no sound arrives any more, so the length shown does
        // not tell whether the capture is alive.
        QTRY_VERIFY_WITH_TIMEOUT(screen->recordSeconds() >= 2, 8000);
        test::await(screen->sendVoiceRecording());
        QVERIFY(!screen->isUploading());
        QStringList snacks;
        for (QelSnackBar* bar : screen->window()->findChildren<QelSnackBar*>())
            snacks.append(bar->text());
        QVERIFY2(snacks.contains(QStringLiteral("Не удалось записать голосовое сообщение")), qPrintable(snacks.join('|')));
        // Still the first note alone.
        QCOMPARE(screen->feed()->messages().size(), 1);
        QVERIFY(QDir(root->paths().tempDir + QStringLiteral("/qel_voice_notes")).isEmpty());
        // The screen refers to the session and the session belongs to the root, so they go in this
        // order.
        screen.reset();
        session.reset();
        test::closeRoot(root);
    }
};

QTEST_MAIN(TestChannelVoice)
#include "test_channel_voice.moc"
