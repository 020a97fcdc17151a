// Large attachments on their way, two real clients of one test server over HTTP on 127.0.0.1:
// a sent file shows as a pending bubble at once and its ring follows the upload to the end; the
// peer's download shows its ring too; a cancel, in either direction, leaves no bubble, nothing
// on the server and no file; a failed upload stays to be sent again. The same in a group.

#include "chat_clients.h"
#include "history_clicks.h"
#include "wait_until.h"

#include "data/channel_feed.h"
#include "data/channels.h"
#include "screens/channels/channel_history_source.h"
#include "screens/channels/channel_screen.h"
#include "screens/chat/attachment_composer.h"
#include "screens/chat/media_controller.h"
#include "screens/chat/media_states.h"
#include "screens/chat/pending_uploads.h"
#include "storage/local_store_service.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QJsonObject>
#include <QMimeData>
#include <QRandomGenerator>

using namespace qel;
using namespace qel::test;

namespace {

// 28.6 МБ as the bubble writes it.
constexpr qsizetype kLargeBytes = 30'000'000;

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Dragged over the screen and dropped, as a user drops files from a file manager.
void drop(QWidget* screen, const QStringList& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls.append(QUrl::fromLocalFile(p));
    mime.setUrls(urls);
    const QPointF at(screen->width() / 2.0, screen->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &enter);
    QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &dropped);
}

// The files of a media cache folder.
int cachedFiles(const AppRoot& root)
{
    return int(QDir(root.paths().mediaCacheDir()).entryList(QDir::Files).size());
}

int mediaOnServer(TestServer& server)
{
    return server.stats().value(QStringLiteral("media")).toInt();
}

// Every fraction a bubble's ring showed, in order.
struct Ring {
    QList<qreal> seen;
    void add(const std::optional<qreal>& p)
    {
        if (p && (seen.isEmpty() || seen.last() != *p))
            seen.append(*p);
    }
    // Rising, some of the way and then to the end.
    bool ranToTheEnd() const
    {
        if (seen.size() < 3 || seen.last() != 1.0)
            return false;
        for (qsizetype i = 1; i < seen.size(); ++i)
            if (seen[i] < seen[i - 1])
                return false;
        return std::any_of(seen.cbegin(), seen.cend(), [](qreal p) { return p > 0 && p < 1; });
    }
};

SavePathChooser answer(std::optional<QString> path, int* asked = nullptr)
{
    return [path, asked](SaveDialogRequest) -> QCoro::Task<std::optional<QString>> {
        if (asked)
            ++*asked;
        co_return path;
    };
}

// A group's member: the group's screen over a session of its own.
struct Member {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<Navigator> nav;
    ChannelScreen* screen = nullptr;

    void start(TestServer& server, const TestUser& user, const QString& channelId)
    {
        root = makeRoot(dir->path(), server.address());
        session = openSession(*root, user);
        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        test::await(session->channels().reload());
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
        QTRY_VERIFY(screen->area() != ChannelScreen::Area::loading);
    }

    void stop()
    {
        window.reset();
        if (session)
            test::await(session->steps().drained());
        closeSession(session);
        closeRoot(root);
    }
};

}  // namespace

class TestTransfers : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    int counter = 0;
    const QByteArray large = randomBytes(kLargeBytes, 29);

    void talking(ChatClient& a, ChatClient& b)
    {
        const int n = ++counter;
        const TestUser ua = server->createUser(QStringLiteral("alla%1").arg(n), {}, QStringLiteral("password123"),
                                               QStringLiteral("Алла"), QStringLiteral("alla_%1").arg(n));
        const TestUser ub = server->createUser(QStringLiteral("boris%1").arg(n), {}, QStringLiteral("password123"),
                                               QStringLiteral("Борис"), QStringLiteral("boris_%1").arg(n));
        QVERIFY(server->makeFriends(ua, ub));
        a.start(*server, ua, QStringLiteral("Алла"));
        b.start(*server, ub, QStringLiteral("Борис"));
        a.openChat(b.record);
        b.openChat(a.record);
        QTRY_VERIFY(!a.screen->isLoading() && !b.screen->isLoading());
    }

    static PendingUploads& uploadsOf(ChatClient& c) { return c.screen->attachments().uploads(); }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    // A case that failed while the server stood still leaves it running for the next.
    void cleanup() { server->resume(); }

    // The dropped file is a pending bubble before anything is read; its ring follows the upload
    // to the end, then the bubble is the message. The peer's save shows its own ring, and the
    // bytes arrive whole.
    void aLargeFileShowsAtOnceAndRunsToTheEnd()
    {
        ChatClient a, b;
        talking(a, b);
        if (QTest::currentTestFailed())
            return;
        const QString path = writeFile(a.dir->filePath(QStringLiteral("фильм.bin")), large);
        Ring up;
        connect(&uploadsOf(a), &PendingUploads::changed, &uploadsOf(a), [&](const QString& id) {
            const int i = uploadsOf(a).indexOf(id);
            if (i >= 0)
                up.add(uploadsOf(a).transferAt(i).progress);
        });

        drop(a.screen, {path});
        QCOMPARE(a.rows(), 1);
        QVERIFY(a.row(0).isPending());
        QCOMPARE(a.row(0).attachment()->filename, QStringLiteral("фильм.bin"));
        QCOMPARE(a.row(0).attachment()->size, kLargeBytes);
        QVERIFY(uploadsOf(a).transferAt(0).busy && uploadsOf(a).transferAt(0).cancellable);
        QVERIFY(pointOf(a.screen->historyView(), 0, HitPart::mediaControl, MediaControl::cancel));
        a.shoot(QStringLiteral("upload-pending"));

        QVERIFY(waitUntil([&] { return b.rows() == 1; }, 30000));
        QTRY_VERIFY(b.row(0).attachment().has_value());
        QCOMPARE(uploadsOf(a).count(), 0);
        QCOMPARE(a.rows(), 1);
        QVERIFY2(up.ranToTheEnd(), qPrintable(QString::number(up.seen.size())));
        const MediaAttachment got = *b.row(0).attachment();
        QCOMPARE(got.size, kLargeBytes);

        Ring down;
        MediaStates& states = b.screen->media().states();
        connect(&states, &MediaStates::changed, &states, [&](const QString& id) {
            if (id == got.mediaId)
                down.add(states.transfer(id).progress);
        });
        const QString saved = b.dir->filePath(QStringLiteral("saved.bin"));
        b.screen->setSavePathChooser(answer(saved));
        QVERIFY(clickPart(b.screen->historyView(), 0, HitPart::mediaControl, MediaControl::download));
        QTRY_VERIFY_WITH_TIMEOUT(snackTexts(b.screen).contains(QStringLiteral("Сохранено: ") + saved), 30000);
        QVERIFY2(down.ranToTheEnd(), qPrintable(QString::number(down.seen.size())));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == large);
        a.stop();
        b.stop();
    }

    // Stopped half way up: the bubble goes, the server keeps nothing and no message follows.
    // Stopped half way down: nothing is cached, no dialog opens, no file is written; the next
    // try fetches it whole.
    void cancelLeavesNothingBehind()
    {
        ChatClient a, b;
        talking(a, b);
        if (QTest::currentTestFailed())
            return;
        const int mediaBefore = mediaOnServer(*server);
        const int cachedBefore = cachedFiles(*a.root);

        // The server stands still, so the upload stops part of the way.
        QVERIFY(server->pause());
        drop(a.screen, {writeFile(a.dir->filePath(QStringLiteral("большой.bin")), large)});
        QCOMPARE(a.rows(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(uploadsOf(a).at(0).progress.value_or(0) > 0, 20000);
        a.shoot(QStringLiteral("upload-stalled"));
        QVERIFY(clickPart(a.screen->historyView(), 0, HitPart::mediaControl, MediaControl::cancel));
        QCOMPARE(a.rows(), 0);
        QTRY_VERIFY(!a.screen->isUploading());
        QVERIFY(server->resume());
        // What follows arrives alone, and by then the server has read all it was sent.
        a.type(QStringLiteral("после отмены"));
        QTRY_COMPARE(b.rows(), 1);
        QTRY_COMPARE(b.row(0).text, QStringLiteral("после отмены"));
        QCOMPARE(a.rows(), 1);
        QCOMPARE(mediaOnServer(*server), mediaBefore);
        QCOMPARE(cachedFiles(*a.root), cachedBefore);
        QVERIFY(snackTexts(a.screen).isEmpty());

        // A large file from the peer; the download is held part of the way.
        const MediaAttachment sent = test::await(a.session->media().upload(large, QStringLiteral("application/zip"),
                                                                          QStringLiteral("архив.zip")));
        test::await(a.chatWith(b).send(sent.toPlaintext()));
        QTRY_COMPARE(b.rows(), 2);
        QTRY_VERIFY(b.row(1).attachment().has_value());
        const int cachedByB = cachedFiles(*b.root);
        MediaStates& states = b.screen->media().states();
        bool paused = false;
        connect(&states, &MediaStates::changed, &states, [&](const QString& id) {
            const TransferState t = states.transfer(id);
            if (!paused && id == sent.mediaId && t.progress && *t.progress > 0 && *t.progress < 1)
                paused = server->pause();
        });
        int asked = 0;
        b.screen->setSavePathChooser(answer(b.dir->filePath(QStringLiteral("архив.zip")), &asked));
        QVERIFY(clickPart(b.screen->historyView(), 1, HitPart::mediaControl, MediaControl::download));
        QTRY_VERIFY_WITH_TIMEOUT(paused, 20000);
        QVERIFY(states.transfer(sent.mediaId).busy && states.transfer(sent.mediaId).cancellable);
        b.shoot(QStringLiteral("download-stalled"));
        QVERIFY(clickPart(b.screen->historyView(), 1, HitPart::mediaControl, MediaControl::cancel));
        QTRY_VERIFY(!states.transfer(sent.mediaId).busy);
        QVERIFY(server->resume());
        QCOMPARE(asked, 0);
        QVERIFY(!QFileInfo::exists(b.dir->filePath(QStringLiteral("архив.zip"))));
        QVERIFY(!test::await(b.session->localStore().getCachedMedia(sent.mediaId)).has_value());
        QCOMPARE(cachedFiles(*b.root), cachedByB);
        QVERIFY(snackTexts(b.screen).isEmpty());

        QVERIFY(clickPart(b.screen->historyView(), 1, HitPart::mediaControl, MediaControl::download));
        QTRY_VERIFY_WITH_TIMEOUT(
            snackTexts(b.screen).contains(QStringLiteral("Сохранено: ") + b.dir->filePath(QStringLiteral("архив.zip"))), 30000);
        QCOMPARE(asked, 1);
        QFile file(b.dir->filePath(QStringLiteral("архив.zip")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == large);
        a.stop();
        b.stop();
    }

    // A chat closed while its file goes up: the upload goes on and its message is sent.
    void closingTheChatKeepsTheUpload()
    {
        ChatClient a, b;
        talking(a, b);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(server->pause());
        drop(a.screen, {writeFile(a.dir->filePath(QStringLiteral("в дорогу.bin")), large)});
        QTRY_VERIFY_WITH_TIMEOUT(uploadsOf(a).at(0).progress.value_or(0) > 0, 20000);
        a.closeChat();
        QVERIFY(server->resume());
        QVERIFY(waitUntil([&] { return b.rows() == 1; }, 30000));
        QTRY_VERIFY(b.row(0).attachment().has_value());
        QCOMPARE(b.row(0).attachment()->filename, QStringLiteral("в дорогу.bin"));
        QCOMPARE(b.row(0).attachment()->size, kLargeBytes);
        a.stop();
        b.stop();
    }

    // The server refuses the upload: the bubble stays, marked failed, and says so; "Повторить"
    // sends it. One that is dropped instead never leaves.
    void aFailedUploadOffersRetry()
    {
        ChatClient a, b;
        talking(a, b);
        if (QTest::currentTestFailed())
            return;
        const auto refuseNextUpload = [&] {
            QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                     QJsonObject{{"method", "POST"}, {"path", "/media"}, {"status", 500}})
                         .status,
                     200);
        };
        refuseNextUpload();
        drop(a.screen, {writeFile(a.dir->filePath(QStringLiteral("отчёт.pdf")), randomBytes(200'000, 3))});
        QTRY_VERIFY(a.row(0).failed);
        QVERIFY(uploadsOf(a).transferAt(0).sendFailed);
        QVERIFY(!a.screen->isUploading());
        QTRY_VERIFY(snackStartsWith(a.screen, QStringLiteral("Не удалось отправить файл: ")));
        a.shoot(QStringLiteral("upload-failed"));
        QVERIFY(clickPart(a.screen->historyView(), 0, HitPart::mediaControl, MediaControl::retry));
        QTRY_COMPARE(b.rows(), 1);
        QTRY_VERIFY(b.row(0).attachment().has_value());
        QCOMPARE(b.row(0).attachment()->filename, QStringLiteral("отчёт.pdf"));
        QCOMPARE(uploadsOf(a).count(), 0);
        QCOMPARE(a.rows(), 1);
        QVERIFY(!a.row(0).failed);

        // A photo this time, dropped after it failed.
        refuseNextUpload();
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        const QString photo = a.dir->filePath(QStringLiteral("фото.png"));
        QVERIFY(picture.save(photo));
        drop(a.screen, {photo});
        QTRY_VERIFY(a.rows() == 2 && a.row(1).failed);
        QVERIFY(clickPart(a.screen->historyView(), 1, HitPart::mediaControl, MediaControl::cancel));
        QCOMPARE(a.rows(), 1);
        a.type(QStringLiteral("без фото"));
        QTRY_COMPARE(b.rows(), 2);
        QTRY_COMPARE(b.row(1).text, QStringLiteral("без фото"));
        a.stop();
        b.stop();
    }

    // A group's composer and bubbles are the chat's: a post shows at once with its ring and can
    // be stopped; the other member's download shows its ring to the end.
    void inAGroupToo()
    {
        const int n = ++counter;
        const TestUser anna = server->createUser(QStringLiteral("grp%1a").arg(n), {}, QStringLiteral("password123"),
                                                 QStringLiteral("Анна"), QStringLiteral("grp_%1_a").arg(n));
        const TestUser boris = server->createUser(QStringLiteral("grp%1b").arg(n), {}, QStringLiteral("password123"),
                                                  QStringLiteral("Борис"), QStringLiteral("grp_%1_b").arg(n));
        const TestReply made = server->request("POST", QStringLiteral("/channels"),
                                               QJsonObject{{"name", "Файлы"}, {"is_channel", false}}, anna.token);
        QCOMPARE(made.status, 201);
        const QString groupId = made.object().value("id").toString();
        QCOMPARE(server->request("POST", QStringLiteral("/channels/join"),
                                 QJsonObject{{"invite_code", made.object().value("invite_code").toString()}}, boris.token)
                     .status,
                 200);
        Member a, b;
        a.start(*server, anna, groupId);
        b.start(*server, boris, groupId);
        const int mediaBefore = mediaOnServer(*server);

        QVERIFY(server->pause());
        spawn(a.screen->uploadAndSendFile(large, QStringLiteral("видео.mp4")));
        QCOMPARE(a.screen->source()->count(), 1);
        QCOMPARE(a.screen->source()->postCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(a.screen->attachments().uploads().at(0).progress.value_or(0) > 0, 20000);
        QVERIFY(clickPart(a.screen->historyView(), 0, HitPart::mediaControl, MediaControl::cancel));
        QCOMPARE(a.screen->source()->count(), 0);
        QVERIFY(server->resume());
        QTRY_VERIFY(!a.screen->isUploading());
        QCOMPARE(mediaOnServer(*server), mediaBefore);

        Ring up;
        PendingUploads& uploads = a.screen->attachments().uploads();
        connect(&uploads, &PendingUploads::changed, &uploads, [&](const QString& id) {
            const int i = uploads.indexOf(id);
            if (i >= 0)
                up.add(uploads.transferAt(i).progress);
        });
        spawn(a.screen->uploadAndSendFile(large, QStringLiteral("видео.mp4")));
        QCOMPARE(a.screen->source()->count(), 1);
        QVERIFY(waitUntil([&] { return b.screen->feed()->messages().size() == 1; }, 30000));
        // The post reaches the peer's feed and ours by two ways, in no set order, and ours shows
        // it in place of the upload once the server has answered the post.
        QTRY_VERIFY(a.screen->source()->postCount() == 1 && a.screen->source()->count() == 1);
        QVERIFY(up.ranToTheEnd());

        const MediaAttachment got = *MediaAttachment::tryParse(b.screen->feed()->messages()[0].content);
        Ring down;
        MediaStates& states = b.screen->media().states();
        connect(&states, &MediaStates::changed, &states, [&](const QString& id) {
            if (id == got.mediaId)
                down.add(states.transfer(id).progress);
        });
        const QString saved = b.dir->filePath(QStringLiteral("видео.mp4"));
        b.screen->media().setSavePathChooser(answer(saved));
        QVERIFY(clickPart(b.screen->historyView(), 0, HitPart::mediaControl, MediaControl::download));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(saved).size() == kLargeBytes, 30000);
        QVERIFY(down.ranToTheEnd());
        a.stop();
        b.stop();
    }
};

QTEST_MAIN(TestTransfers)
#include "tst_transfers.moc"
