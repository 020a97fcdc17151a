// A full disk as the window meets it: messages that come while the disk of the data folder is
// full cannot be kept, and the window says so once, in a notice of its own (the log lives on the
// same disk); once there is space again the chat opens every one of them.

#include "full_disk_vfs.h"
#include "layout_harness.h"

#include "base/spawn.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "e2ee/crypto_service.h"
#include "screens/chat/chat_screen.h"
#include "storage/local_store_service.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace qel;
using namespace qel::test;

class TestDiskFull : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;

    static QList<QelSnackBar*> notices(QWidget* window)
    {
        QList<QelSnackBar*> out;
        for (QelSnackBar* bar : window->findChildren<QelSnackBar*>())
            if (bar->text() == Session::diskFullText())
                out << bar;
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        installFullDiskVfs();
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanup() { setDiskFull(false); }

    void theWindowSaysSoOnceAndLosesNothing()
    {
        std::unique_ptr<SignedInApp> s = startSignedIn(*server, QStringLiteral("diskfull"), 1280, 750, false);
        QVERIFY(s);
        const TestUser friendUser = completeUser(*server, QStringLiteral("diskfullfriend"));
        QVERIFY(server->makeFriends(s->user, friendUser));
        // The friend writes from a folder of their own, on a disk with room.
        QTemporaryDir friendDir;
        std::unique_ptr<AppRoot> friendRoot = makeRoot(friendDir.path(), server->address());
        std::shared_ptr<Session> other = makeSession(*friendRoot, friendUser);
        await(s->session().crypto().ensureKeysPublished());
        QTRY_VERIFY(s->session().connection().isConnected());
        QSignalSpy full(&s->session(), &Session::diskFull);

        setDiskFull(true, s->dir->path());
        await(other->chat(s->user.id).send(QStringLiteral("первое")));
        QTRY_VERIFY(!notices(s->app.get()).isEmpty());
        QCOMPARE(notices(s->app.get()).size(), 1);
        QelSnackBar* notice = notices(s->app.get()).first();
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->window(), s->app->window());
        delete notice;

        // Another write that fails: the session says so again, the window does not.
        const qsizetype before = full.count();
        await(other->chat(s->user.id).send(QStringLiteral("второе")));
        QTRY_VERIFY(full.count() > before);
        QVERIFY(notices(s->app.get()).isEmpty());

        setDiskFull(false);
        s->nav().openChat(peer(friendUser.id, QStringLiteral("U diskfullfriend")));
        ChatScreen* chat = nullptr;
        QTRY_VERIFY((chat = qobject_cast<ChatScreen*>(s->layout()->stageConversation())) != nullptr);
        QTRY_COMPARE(chat->history().count(), 2);
        QTRY_COMPARE(chat->history().at(0).text, std::optional<QString>(QStringLiteral("первое")));
        QTRY_COMPARE(chat->history().at(1).text, std::optional<QString>(QStringLiteral("второе")));

        closeSession(other);
        closeRoot(friendRoot);
        stop(s);
    }

    // A chat opened before the disk filled, whose next open would read its rows again on the
    // same connection: a deletion that came while the disk was full is not in them, so that open
    // asks the server again and shows it; so it does when the deletion came while the answer of
    // the open before was on its way, written before it, and when the write failed otherwise.
    void anOpenAfterTheDiskWasFullAsksAgain_data()
    {
        QTest::addColumn<bool>("whileLoading");
        QTest::addColumn<bool>("ioError");
        QTest::newRow("after the open") << false << false;
        QTest::newRow("while the open's answer is on its way") << true << false;
        QTest::newRow("a write error, not a full disk") << false << true;
    }
    void anOpenAfterTheDiskWasFullAsksAgain()
    {
        QFETCH(bool, whileLoading);
        QFETCH(bool, ioError);
        const QString name = QStringLiteral("fullagain%1%2").arg(whileLoading).arg(ioError);
        const TestUser me = completeUser(*server, name);
        const TestUser friendUser = completeUser(*server, name + QStringLiteral("friend"));
        QVERIFY(server->makeFriends(me, friendUser));
        QTemporaryDir myDir, friendDir;
        std::unique_ptr<AppRoot> myRoot = makeRoot(myDir.path(), server->address());
        std::shared_ptr<Session> mine = makeSession(*myRoot, me);
        std::unique_ptr<AppRoot> friendRoot = makeRoot(friendDir.path(), server->address());
        std::shared_ptr<Session> other = makeSession(*friendRoot, friendUser);
        await(mine->crypto().ensureKeysPublished());
        mine->connectSocket();
        QTRY_VERIFY(mine->connection().isConnected());
        ChatHistory& chat = mine->chat(friendUser.id);
        ChatHistory& theirs = other->chat(me.id);
        await(theirs.send(QStringLiteral("будет удалено")));
        QTRY_COMPARE(chat.count(), 1);
        QTRY_COMPARE(chat.at(0).text, std::optional<QString>(QStringLiteral("будет удалено")));
        QTRY_VERIFY(!theirs.at(0).isLocal());
        await(mine->steps().drained());
        if (whileLoading) {
            // The answer is written at once and arrives 1.5 s later.
            QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                     QJsonObject{{"path", "/messages/history"}, {"method", "GET"}, {"delay_ms", 1500}})
                         .status,
                     200);
        } else {
            await(chat.open());
        }
        bool opened = !whileLoading;
        if (whileLoading) {
            const auto historyRequests = [this] {
                return server->stats().value(QStringLiteral("requests_by_path")).toObject().value(QStringLiteral("GET /messages/history")).toInt();
            };
            const int before = historyRequests();
            spawn([](ChatHistory& h, bool& done) -> QCoro::Task<> {
                co_await h.open();
                done = true;
            }(chat, opened));
            QTRY_COMPARE(historyRequests(), before + 1);
        }

        QSignalSpy full(mine.get(), &Session::diskFull);
        setDiskFull(true, myDir.path(), ioError);
        await(theirs.deleteForEveryone(theirs.at(0).message.id));
        QTRY_VERIFY(chat.at(0).isDeleted());
        if (ioError) {
            await(mine->steps().drained());
            QCoreApplication::processEvents();  // the failure is told queued
            QCOMPARE(full.count(), 0);
        } else {
            QTRY_VERIFY(full.count() > 0);
        }
        setDiskFull(false);
        QTRY_VERIFY(opened);
        await(mine->steps().drained());
        await(chat.open());
        QCOMPARE(chat.count(), 1);
        QVERIFY(chat.at(0).isDeleted());
        QVERIFY(!chat.at(0).text);
        await(mine->localStore().flush());
        const QList<ChatMessage> stored = await(mine->localStore().loadChatMessages(friendUser.id));
        QCOMPARE(stored.size(), 1);
        QVERIFY(stored.first().deletedAt.has_value());

        closeSession(other);
        closeRoot(friendRoot);
        closeSession(mine);
        closeRoot(myRoot);
    }
};

QTEST_MAIN(TestDiskFull)
#include "test_disk_full.moc"
