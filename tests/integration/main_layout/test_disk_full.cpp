// A full disk as the window meets it: messages that come while the disk of the data folder is
// full cannot be kept, and the window says so once, in a notice of its own (the log lives on the
// same disk); once there is space again the chat opens every one of them.

#include "full_disk_vfs.h"
#include "layout_harness.h"

#include "data/chat_history.h"
#include "data/connection_state.h"
#include "e2ee/crypto_service.h"
#include "screens/chat/chat_screen.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QSignalSpy>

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
};

QTEST_MAIN(TestDiskFull)
#include "test_disk_full.moc"
