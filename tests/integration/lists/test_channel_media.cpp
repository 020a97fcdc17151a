// The attachments of a group as its other member meets them, two real clients of one test server
// playing into a private sound server: a voice note and an audio file play (heard on the output)
// and pause, a file is saved whole, a photo opens, and a photo whose media is gone offers
// "Повторить" and shows once it is back.

#include "app_fixture.h"
#include "await_task.h"
#include "history_clicks.h"
#include "pcm_samples.h"
#include "sound_server.h"
#include "test_server.h"
#include "test_shots.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/connection_state.h"
#include "media/audio_player_service.h"
#include "media/media_service.h"
#include "screens/channels/channel_screen.h"
#include "screens/chat/media_controller.h"
#include "screens/chat/message_sheets.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTest>

#include <memory>

using namespace qel;
using namespace qel::test;

namespace {

// A mono 16-bit WAV file of a sine tone at 44.1 kHz.
QByteArray toneWav(double seconds, double hz)
{
    // Builds the header by hand in front of the samples. Three seconds give 132,300 samples of two
    // bytes, so 264,600 bytes of sound.
    constexpr int rate = 44100;
    const QByteArray pcm = sinePcm(rate, 1, qsizetype(seconds * rate), hz, 0.5);
    QByteArray wav("RIFF");
    // WAV numbers are little-endian, so they are converted explicitly and come out the same on any
    // host.
    const auto u32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    const auto u16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    // The RIFF size leaves out its own eight bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples. For three seconds that is 264,636.
    u32(quint32(36 + pcm.size()));
    wav.append("WAVEfmt ");
    // The format chunk: 16 bytes long, PCM, one channel, the sample rate, the bytes per second
    // (88,200), the bytes per frame and the bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(quint32(pcm.size()));
    return wav + pcm;
}

QByteArray pngBytes(QColor colour)
{
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // A buffer has no file name to take the format from, so it is named.
    image.save(&buffer, "PNG");
    return out;
}

QStringList snacksOver(QWidget* context)
{
    // Looks through the whole window, not just below `context`, and returns the texts of this
    // moment. A caller waiting for a message has to poll.
    QStringList out;
    for (QelSnackBar* bar : context->window()->findChildren<QelSnackBar*>())
        out << bar->text();
    return out;
}

// One member: a root over its own folder, the session with its socket open, and the group's
// screen in a window of its own.
struct Member {
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<Navigator> nav;
    ChannelScreen* screen = nullptr;

    // The user must already belong to the channel, or it is not found in the list. The socket is
    // up before the screen opens, so posts made after start() can arrive live.
    void start(const QString& folder, TestServer& server, const TestUser& user, const QString& channelId)
    {
        root = makeRoot(folder, server.address());
        session = openSession(*root, user);
        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        // find() below looks in the list that this reload brings.
        await(session->channels().reload());
        const std::optional<ChannelInfo> group = session->channels().find(channelId);
        QVERIFY(group);
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* stack = new PageStack;
        layout->addWidget(stack);
        nav = std::make_unique<Navigator>(stack);
        screen = new ChannelScreen(*session, *nav, {{QStringLiteral("channel"), QVariant::fromValue(*group)}});
        stack->push(screen);
        window->resize(820, 900);
        window->show();
        // Once the area is no longer "loading", the tests can work with the screen's history.
        QTRY_VERIFY(screen->area() != ChannelScreen::Area::loading);
    }

    MediaAttachment attachment(int row) const
    {
        // The result is dereferenced unchecked: `row` must exist in the feed and its content must
        // be an attachment.
        return *MediaAttachment::tryParse(screen->feed()->messages()[row].content);
    }

    void stop()
    {
        // The window goes first and takes the screen with it, as the screen refers to the session.
        // Then the session's outstanding steps run out before the session and finally the root are
        // closed. `screen` dangles from here on.
        window.reset();
        if (session)
            await(session->steps().drained());
        closeSession(session);
        closeRoot(root);
    }
};

}  // namespace

class TestChannelMedia : public QObject {
    Q_OBJECT
    SoundServer sound;
    std::unique_ptr<TestServer> server;
    QTemporaryDir dir;

    // Whether the output plays a tone at about `hz` within a few seconds.
    bool hearsTone(double hz)
    {
        // Measures just the newest 0.3 s of output: 16,000 samples a second of two bytes each,
        // times 3/10, is 9,600 bytes. The max() covers an output still shorter than that. The 5 %
        // tolerance accepts 418 to 462 Hz for 440, so the two tones used here, 440 and 660, cannot
        // be taken for each other.
        return QTest::qWaitFor(
            [&] {
                const qsizetype size = sound.output().size();
                const QList<int> last = samplesOf(sound.output().since(std::max<qsizetype>(0, size - 16000 * 2 * 3 / 10)));
                return std::abs(measuredFrequency(last, 16000) - hz) < hz * 0.05;
            },
            8000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        // A machine without a sound server skips the tests, whereas a test server that does not
        // start fails them.
        if (!sound.start(why))
            QSKIP(qPrintable(QStringLiteral("no sound server: ") + why));
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanupTestCase() { sound.stop(); }

    // One long scenario whose steps build on each other. Rows are addressed by number in the order
    // of posting: 0 the voice note, 1 the audio file, 2 the photo, 3 the file, 4 the photo that
    // fails at first. Each post is awaited before the next to keep that order.
    void theOtherMemberPlaysSavesOpensAndRetries()
    {
        const TestUser anna = server->createUser(QStringLiteral("media1"), {}, QStringLiteral("password123"),
                                                 QStringLiteral("Анна"), QStringLiteral("anna_media"));
        const TestUser boris = server->createUser(QStringLiteral("media2"), {}, QStringLiteral("password123"),
                                                  QStringLiteral("Борис"), QStringLiteral("boris_media"));
        const TestReply made = server->request("POST", QStringLiteral("/channels"),
                                               QJsonObject{{"name", "Медиа"}, {"is_channel", false}}, anna.token);
        QCOMPARE(made.status, 201);
        const QString groupId = made.object().value("id").toString();
        // Boris joins before either client starts, because start() expects the group in the
        // member's own list.
        QCOMPARE(server->request("POST", QStringLiteral("/channels/join"),
                                 QJsonObject{{"invite_code", made.object().value("invite_code").toString()}}, boris.token)
                     .status,
                 200);
        Member a, b;
        a.start(dir.filePath(QStringLiteral("anna")), *server, anna, groupId);
        b.start(dir.filePath(QStringLiteral("boris")), *server, boris, groupId);

        // Anna posts a voice note, an audio file, a photo and a file.
        MediaAttachment voice = await(a.session->media().upload(toneWav(3, 440), QStringLiteral("audio/m4a"),
                                                                 QStringLiteral("voice_note.m4a")));
        // upload() returns an attachment that knows nothing of voice notes, so it is turned into
        // one here: the kind, no file name, and the three seconds of the tone. No microphone is
        // needed this way.
        voice.kind = QStringLiteral("voice");
        voice.filename.reset();
        voice.duration = 3;
        await(a.screen->feed()->post(voice.toPlaintext()));
        // Neither this call nor the next ones name a kind. The checks further down expect "audio",
        // "photo" and "file" from what is passed here.
        await(a.screen->uploadAndSendFile(toneWav(3, 660), QStringLiteral("мелодия.wav")));
        await(a.screen->uploadAndSendFile(pngBytes(Qt::red), QStringLiteral("фото.png")));
        // The fixed seed gives the same bytes in each run. Values from 0 to 255 include zeros and
        // bytes that are not text, so a save that cut or converted them would show.
        QRandomGenerator rng(11);
        QByteArray report(5000, Qt::Uninitialized);
        for (char& c : report)
            c = char(rng.bounded(256));
        await(a.screen->uploadAndSendFile(report, QStringLiteral("отчёт.pdf")));
        // The posts reach Boris through his socket, so all four must be in before a row is read.
        QTRY_COMPARE(b.screen->feed()->messages().size(), 4);
        QCOMPARE(b.attachment(1).kind, QStringLiteral("audio"));
        QCOMPARE(b.attachment(2).kind, QStringLiteral("photo"));
        QCOMPARE(b.attachment(3).kind, QStringLiteral("file"));
        HistoryView* view = b.screen->historyView();
        // A reference into Boris's screen, valid until b.stop().
        MediaStates& shown = b.screen->media().states();
        AudioPlayerService& player = b.session->player();

        // The voice note plays through the player, heard on the output; its bubble follows and
        // pauses with it.
        QVERIFY(clickPart(view, 0, HitPart::mediaControl, MediaControl::play));
        // There is no current track until the click has taken effect, so that is tested before its
        // id. The player uses the media id as the track's id.
        QTRY_VERIFY(player.currentTrack() && player.currentTrack()->id == voice.mediaId);
        QVERIFY(player.currentTrack()->isVoice);
        QVERIFY(hearsTone(440));
        // The position has to move as well: "playing" alone would also hold for a track stuck at
        // its start.
        QTRY_VERIFY(shown.playback(voice.mediaId).playing && shown.playback(voice.mediaId).positionMs > 0);
        // The same control pauses a note that is playing. The note stays the current one, which
        // tells a pause from being replaced by another track.
        QVERIFY(clickPart(view, 0, HitPart::mediaControl, MediaControl::play));
        QTRY_VERIFY(!shown.playback(voice.mediaId).playing);
        QVERIFY(shown.playback(voice.mediaId).current);

        // The audio file too, from its card's play button.
        QVERIFY(clickPart(view, 1, HitPart::mediaControl, MediaControl::play));
        QTRY_VERIFY(player.currentTrack() && player.currentTrack()->id == b.attachment(1).mediaId);
        QCOMPARE(player.currentTrack()->title, QStringLiteral("мелодия.wav"));
        QVERIFY(hearsTone(660));
        // Starting the audio file takes the voice note's place, so the note is no longer current,
        // unlike after the pause above.
        QTRY_VERIFY(!shown.playback(voice.mediaId).current);
        QVERIFY(clickPart(view, 1, HitPart::mediaControl, MediaControl::play));
        QTRY_VERIFY(!player.isPlaying());

        // The photo opens in the full-screen view.
        const QString photoId = b.attachment(2).mediaId;
        // The click needs the loaded picture: a photo that failed to load offers a retry in place
        // of opening.
        QTRY_VERIFY(shown.hasImage(photoId));
        QVERIFY(clickPart(view, 2, HitPart::mediaControl, MediaControl::open));
        QTRY_VERIFY(b.window->findChild<QWidget*>(QStringLiteral("PicturePanel")));
        // An open modal would lie over the history and take the click meant for the next row.
        for (QelModal* modal : b.window->findChildren<QelModal*>())
            modal->dismiss();

        // The file is saved whole where the dialog says.
        const QString saved = dir.filePath(QStringLiteral("saved.pdf"));
        SaveDialogRequest asked;
        // Answers in place of a real dialog, which would wait for a user. It notes the request, so
        // the suggested name can be checked, and returns a fixed path. `asked` is held by
        // reference and must outlive the download.
        b.screen->media().setSavePathChooser([saved, &asked](SaveDialogRequest request) -> QCoro::Task<std::optional<QString>> {
            asked = request;
            co_return saved;
        });
        QVERIFY(clickPart(view, 3, HitPart::mediaControl, MediaControl::download));
        // The message names the path once the save is done, so the file is opened only after it
        // shows.
        QTRY_VERIFY(snacksOver(b.screen).contains(QStringLiteral("Сохранено: ") + saved));
        QCOMPARE(asked.suggestedFileName, QStringLiteral("отчёт.pdf"));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), report);

        // A photo whose media the server has lost: "Повторить", which shows it once it is back.
        const MediaAttachment lost = await(a.session->media().upload(pngBytes(Qt::green), QStringLiteral("image/png"),
                                                                        QStringLiteral("потерянное.png")));
        // Set up before the post, because Boris's client fetches the photo by itself when the
        // message arrives. One request is answered with 404 and later ones are served, so the
        // retry succeeds without anything being put back.
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                 QJsonObject{{"method", "GET"}, {"path", QStringLiteral("/media/") + lost.mediaId},
                                             {"status", 404}})
                     .status,
                 200);
        await(a.screen->feed()->post(lost.toPlaintext()));
        QTRY_COMPARE(b.screen->feed()->messages().size(), 5);
        QTRY_VERIFY(shown.transfer(lost.mediaId).failed);
        QVERIFY(!shown.hasImage(lost.mediaId));
        QVERIFY(clickPart(view, 4, HitPart::mediaControl, MediaControl::retry));
        QTRY_VERIFY(shown.hasImage(lost.mediaId));
        QVERIFY(!shown.transfer(lost.mediaId).failed);
        // The bubble now has its "open" control, as an ordinary photo does.
        QVERIFY(pointOf(view, 4, HitPart::mediaControl, MediaControl::open));
        saveShot(b.window.get(), QStringLiteral("channel-media"));
        saveShot(a.window.get(), QStringLiteral("channel-media-poster"));

        // Member has no destructor that closes things in order, so both are stopped here, while
        // the server still runs.
        a.stop();
        b.stop();
    }
};

QTEST_MAIN(TestChannelMedia)
#include "test_channel_media.moc"
