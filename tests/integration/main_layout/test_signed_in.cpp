// What lives as long as a user is signed in, against the test server: the socket and the key
// publication, the sign-out however it comes (refused requests, the settings, the exit) in its
// order, the key vault offer on a new device, and notifications whose click opens a chat.

#include "layout_harness.h"
#include "data/open_chat.h"
#include "sealed_vault.h"

#include "api/channels_api.h"
#include "api/friends_api.h"
#include "api/keys_api.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "crypto/codec.h"
#include "crypto/identity.h"
#include "desktop/desktop_window_service.h"
#include "desktop/notification_service.h"
#include "media/audio_player_service.h"
#include "media/call_service.h"
#include "method_codec.h"
#include "net/ws_client.h"
#include "screens/channels/channel_screen.h"
#include "screens/lists/chats_list_view.h"
#include "screens/main/vault_prompt.h"
#include "storage/local_store_service.h"
#include "theme/app_theme.h"
#include "widgets/qel_button.h"
#include "widgets/qel_message_box.h"
#include "widgets/qel_overlay.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

using namespace qel;
using namespace qel::test;

namespace {

const QString kMasterPassword = QStringLiteral("  мастер пароль ");

QByteArray hostCall(const std::string& method, const channel::Value& argument)
{
    const channel::Bytes b = channel::encodeMethodCall({method, argument});
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// The snack bars shown over the pages, newest last.
QStringList snackTexts(QWidget* app)
{
    QStringList texts;
    for (const QelSnackBar* bar : app->findChildren<QelSnackBar*>())
        if (bar->isVisible())
            texts << bar->text();
    return texts;
}

}  // namespace

class TestSignedIn : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<SignedInApp> s;
    int users = 0;

    QString login(const QString& what) { return QStringLiteral("%1%2").arg(what).arg(++users); }

    void injectFailure(const QString& method, const QString& path, int status, int times = 1)
    {
        const TestReply r = server->request("POST", QStringLiteral("/__test/fail-next"),
                                            QJsonObject{{"method", method}, {"path", path}, {"status", status}, {"times", times}});
        QCOMPARE(r.status, 200);
    }

    int publications() const
    {
        int n = 0;
        for (const LogEntry& e : s->root->log().logs())
            n += e.message.startsWith(QStringLiteral("KeyBundle published to server")) ? 1 : 0;
        return n;
    }

    // A vault of another installation of the user: a fresh identity, a store key, one chat.
    QJsonObject vaultFor(const QString& userId)
    {
        const QJsonObject plaintext{
            {"identity", QString::fromUtf8(generateIdentityMaterial().toJson())},
            {"store_key", b64e(secureRandom(32))},
            {"chats", QJsonObject{{QStringLiteral("qel:chats:") + userId + QStringLiteral(":peer-1"), QStringLiteral("enc:chat")}}}};
        return sealVault(kMasterPassword, QJsonDocument(plaintext).toJson(QJsonDocument::Compact));
    }

    // The program of a new user's device: with or without a vault on the server and a stored chat;
    // with `probes` false the real registered screens are used.
    void startNewDevice(const QString& what, bool withVault, bool withLocalChat = false, bool probes = true)
    {
        const QString name = login(what);
        const TestUser u = completeUser(*server, name);
        if (withVault)
            QVERIFY(server->placeVault(u.id, vaultFor(u.id)));
        s = std::make_unique<SignedInApp>();
        s->dir = std::make_unique<QTemporaryDir>();
        s->root = makeRoot(s->dir->path(), server->address());
        s->user = u;
        storeSession(*s->root, u, name);
        if (withLocalChat)
            await(s->root->preferences().setString(QStringLiteral("qel:chats:") + u.id + QStringLiteral(":peer-2"), "enc:x"));
        AppRoot& root = *s->root;
        ProbeLog& log = s->probes;
        s->app = std::make_unique<MessengerApp>(root, [&root, &log, probes](Navigator& nav) {
            registerScreens(ScreenContext{root, nav});
            if (probes)
                installProbes(nav, log);
        });
        s->app->resize(1280, 750);
        s->app->show();
        QTRY_VERIFY_WITH_TIMEOUT(s->layout(), 20000);
    }

    VaultPrompt* prompt() const { return s->layout() ? s->layout()->vaultPrompt() : nullptr; }

    // The layout shown, what it queued after its first frame run, and every step it started
    // ended.
    void settled()
    {
        QTRY_VERIFY(s->layout() && s->layout()->isVisible());
        bool turned = false;
        QTimer::singleShot(0, s->layout(), [&turned] { turned = true; });
        QTRY_VERIFY(turned);
        QTRY_COMPARE_WITH_TIMEOUT(s->session().steps().running(), 0, 10000);
    }

    void typeAndRestore(const QString& password)
    {
        VaultPrompt* p = prompt();
        QVERIFY(p);
        p->passwordField()->setText(password);
        QTest::mouseClick(p->restoreButton(), Qt::LeftButton);
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanup() { stop(s); }

    void socketConnectsAndKeysArePublishedOnce()
    {
        s = startSignedIn(*server, login(QStringLiteral("keys")));
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(s->session().ws().isConnected(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(publications(), 1, 10000);
        // The home screen again, in the same session (e.g. after a page replaced it): no second run.
        s->nav().replaceAll(routes::main);
        s->nav().replaceAll(routes::main);
        settled();
        QCOMPARE(publications(), 1);
        const TestReply count = server->request("GET", QStringLiteral("/keys/count"), QJsonValue(), s->user.token);
        QCOMPARE(count.object().value("count").toInt(), 30);
    }

    // However the session ends, a running call is hung up while the socket is still open, the
    // socket closes after it, and the pages of the session are gone before.
    void signOutOrder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("tokenKept");
        const QString full = "sign-in page, hang-up with the socket open, socket closed";
        QTest::newRow("refused requests during a connected call") << "401" << "connected" << full << false;
        QTest::newRow("refused requests while a call rings in") << "401" << "ringing" << full << false;
        QTest::newRow("refused requests without a call") << "401" << "none" << "sign-in page, socket closed" << false;
        QTest::newRow("sign-out from the settings during a call") << "signout" << "connected" << full << false;
        QTest::newRow("exit during a call") << "exit" << "connected" << "hang-up with the socket open, socket closed" << true;
        QTest::newRow("tray exit during a call") << "tray" << "connected" << "hang-up with the socket open, socket closed" << true;
    }
    void signOutOrder()
    {
        QFETCH(QString, how);
        QFETCH(QString, call);
        QFETCH(QString, events);
        QFETCH(bool, tokenKept);
        s = startSignedIn(*server, login(QStringLiteral("order")));
        QVERIFY(s);
        const std::shared_ptr<Session> session = s->root->sessionRef();
        QTRY_VERIFY_WITH_TIMEOUT(session->ws().isConnected(), 10000);
        // The start-up's own requests are done: the refusals below meet only the test's.
        QTRY_COMPARE_WITH_TIMEOUT(publications(), 1, 10000);
        session->player().playTrack(AudioTrack{.id = QStringLiteral("t"), .title = QStringLiteral("T"), .author = QStringLiteral("A")});
        session->openChat().open(QStringLiteral("someone"));
        CallService& calls = session->calls();
        if (call != "none")
            calls.receiveIncomingCall(peer(QStringLiteral("peer-x"), QStringLiteral("Звонящий")));
        if (call == "connected")
            await(calls.acceptCall());

        QStringList seen;
        QSignalSpy rejected(s->root.get(), &AppRoot::sessionRejected);
        connect(s->app->pages(), &QStackedWidget::currentChanged, this, [&] {
            if (s->app && s->app->navigator().topRoute() == routes::login)
                seen << "sign-in page";
        });
        bool hungUp = false;
        connect(&calls, &CallService::changed, this, [&] {
            if (calls.status() == CallStatus::idle && !std::exchange(hungUp, true))
                seen << (session->ws().isConnected() ? "hang-up with the socket open" : "hang-up with the socket closed");
        });
        connect(&session->ws(), &WsClient::isConnectedChanged, this, [&](bool connected) {
            if (!connected)
                seen << "socket closed";
        });

        if (how == "401") {
            // Three refused requests at once, of three kinds.
            injectFailure("GET", "/friends", 401);
            injectFailure("GET", "/channels", 401);
            injectFailure("GET", "/keys/count", 401);
            spawn(session->friendsApi().listFriends());
            spawn(session->channelsApi().listChannels());
            spawn(session->keysApi().getPreKeyCount());
            QTRY_VERIFY_WITH_TIMEOUT(session->isClosed(), 10000);
        } else if (how == "signout") {
            await(s->root->signOut());
        } else if (how == "exit") {
            // As the process ends: the window first, then the root.
            s->app.reset();
            await(s->root->shutdown());
        } else {
            s->root->desktop().setQuitHandler([] {});
            await(s->root->desktop().handleHostMessage(hostCall("trayAction", channel::Value("exit"))));
        }
        QTRY_VERIFY(!session->ws().isActive());
        QCOMPARE(seen.join(", "), events);
        QVERIFY(!session->player().isIslandVisible());
        QCOMPARE(calls.status(), CallStatus::idle);
        // The token goes once the session's last steps have ended, after the socket.
        const auto tokenStored = [&] { return await(s->root->secrets().read(QStringLiteral("token"))).status == SecretRead::Ok; };
        QTRY_COMPARE_WITH_TIMEOUT(tokenStored(), tokenKept, 5000);
        if (how == "401" || how == "signout") {
            QCOMPARE(s->app->pages()->depth(), 1);
            QCOMPARE(s->app->navigator().topRoute(), routes::login);
            QVERIFY(!s->root->session());
            QVERIFY(!s->root->notifications().activeChatPeerId());
            QCOMPARE(rejected.count(), how == "401" ? 1 : 0);
        }
    }

    void noPromptWithLocalChatsOrWithoutVault_data()
    {
        QTest::addColumn<bool>("localChat");
        QTest::addColumn<bool>("vault");
        QTest::newRow("a stored chat, a vault on the server") << true << true;
        QTest::newRow("no chat, no vault") << false << false;
    }
    void noPromptWithLocalChatsOrWithoutVault()
    {
        QFETCH(bool, localChat);
        QFETCH(bool, vault);
        startNewDevice(QStringLiteral("novault"), vault, localChat);
        settled();  // the check runs after the first frame
        QVERIFY(!prompt());
    }

    void laterIsNotAskedAgainInTheSession()
    {
        startNewDevice(QStringLiteral("later"), true);
        QTRY_VERIFY_WITH_TIMEOUT(prompt(), 20000);
        // Only its buttons close it.
        QTest::mouseClick(prompt()->modal(), Qt::LeftButton, {}, QPoint(2, 2));
        QTest::keyClick(prompt()->passwordField(), Qt::Key_Escape);
        QVERIFY(prompt() && prompt()->isVisible());
        QTest::mouseClick(prompt()->laterButton(), Qt::LeftButton);
        QTRY_VERIFY(!prompt());
        s->nav().replaceAll(routes::main);
        settled();
        QVERIFY(!prompt());
    }

    // The dialog against the server's vault: a wrong password says so and keeps it, an empty field
    // does nothing, a failing server is said, and the password as typed (spaces kept) restores.
    void restoreWithTheMasterPassword()
    {
        startNewDevice(QStringLiteral("restore"), true);
        QTRY_VERIFY_WITH_TIMEOUT(prompt(), 20000);
        VaultPrompt* p = prompt();
        QCOMPARE(p->passwordField()->echoMode(), QLineEdit::Password);

        typeAndRestore(QString());
        QVERIFY(!p->isBusy());

        typeAndRestore(QStringLiteral("неверный"));
        QVERIFY(p->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!p->isBusy(), 20000);
        QCOMPARE(p->errorBox()->text(), QString("Неверный мастер-пароль"));
        QVERIFY(p->isVisible());

        // The password with its spaces cut off is a wrong one too.
        typeAndRestore(kMasterPassword.trimmed());
        QTRY_VERIFY_WITH_TIMEOUT(!p->isBusy(), 20000);
        QCOMPARE(p->errorBox()->text(), QString("Неверный мастер-пароль"));

        injectFailure("GET", "/keys/vault", 500);
        typeAndRestore(kMasterPassword);
        QTRY_VERIFY_WITH_TIMEOUT(!p->isBusy(), 20000);
        QVERIFY(p->errorBox()->text().startsWith("Ошибка восстановления: "));
        QVERIFY(p->isVisible());
        QVERIFY(!await(s->session().localStore().hasLocalChats()));

        typeAndRestore(kMasterPassword);
        QTRY_VERIFY_WITH_TIMEOUT(!prompt(), 20000);
        QTRY_VERIFY(snackTexts(s->app.get()).contains(VaultPrompt::kSuccessText));
        QVERIFY(await(s->session().localStore().hasLocalChats()));
    }

    // A group dialog opened before the vault prompt came up outlives the chats list the restore
    // makes anew: the group it creates afterwards opens on the stage.
    void aGroupCreatedAcrossTheRestoreOpens()
    {
        startNewDevice(QStringLiteral("across"), true, false, false);
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<ChatsListView*>(s->layout()->sectionView()), 20000);
        QPointer<ChatsListView> list = qobject_cast<ChatsListView*>(s->layout()->sectionView());
        QPointer<QelModal> dialog = list->showCreateChannelDialog(false);
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(prompt(), 20000);
        typeAndRestore(kMasterPassword);
        QTRY_VERIFY_WITH_TIMEOUT(!prompt(), 20000);
        QTRY_VERIFY(!list);  // made anew, the old one deleted
        QVERIFY(qobject_cast<ChatsListView*>(s->layout()->sectionView()));
        QVERIFY(dialog);

        dialog->findChild<QLineEdit*>(QStringLiteral("NameField"))->setText(QStringLiteral("Новая группа"));
        QTest::mouseClick(dialog->findChild<QelButton*>(QStringLiteral("CreateButton")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<ChannelScreen*>(s->layout()->stageConversation()), 10000);
        QCOMPARE(qobject_cast<ChannelScreen*>(s->layout()->stageConversation())->channel().name, QStringLiteral("Новая группа"));
        QVERIFY(!dialog);
    }

    // The vault gone from the server by the time of the restore: the failure, never the success.
    void vaultGoneBeforeTheRestore()
    {
        startNewDevice(QStringLiteral("gone"), true);
        QTRY_VERIFY_WITH_TIMEOUT(prompt(), 20000);
        injectFailure("GET", "/keys/vault", 404);
        typeAndRestore(kMasterPassword);
        QTRY_VERIFY_WITH_TIMEOUT(!prompt(), 20000);
        QTRY_VERIFY(snackTexts(s->app.get()).contains("Ошибка восстановления: на сервере больше нет копии Key Vault"));
        QVERIFY(!snackTexts(s->app.get()).contains(VaultPrompt::kSuccessText));
    }

    // A message from a friend while the program has no host: an in-app notice with the sender's
    // chat behind its click; the host's toast click does the same; an unknown sender opens nothing;
    // the toast of the caller ringing in opens the calls.
    void notificationClicksOpenTheChat()
    {
        s = startSignedIn(*server, login(QStringLiteral("notified")));
        QVERIFY(s);
        const TestUser friendUser = completeUser(*server, login(QStringLiteral("friend")));
        QVERIFY(server->makeFriends(friendUser, s->user));
        QTRY_VERIFY_WITH_TIMEOUT(s->session().ws().isConnected(), 10000);

        QTemporaryDir otherDir;
        std::unique_ptr<AppRoot> otherRoot = makeRoot(otherDir.path(), server->address());
        std::shared_ptr<Session> other = makeSession(*otherRoot, friendUser);
        other->connectSocket();
        QTRY_VERIFY_WITH_TIMEOUT(other->ws().isConnected(), 10000);
        other->ws().sendMessage(1, QStringLiteral("{\"v\":1}"), s->user.id);

        QelSnackBar* notice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((notice = s->app->findChild<QelSnackBar*>("InAppNotification")), 10000);
        QCOMPARE(notice->text(), QString("Новое сообщение: Новое защищённое сообщение"));
        QTest::mouseClick(notice, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(s->probes.made.filter("chat:").join(','), "chat:" + friendUser.id, 10000);
        QCOMPARE(s->layout()->selectedPeer()->id, friendUser.id);

        // The host's toast, for a stranger first and then for the friend, after another chat.
        s->nav().openChat(peer(QStringLiteral("elsewhere")));
        DesktopWindowService& desktop = s->root->desktop();
        await(desktop.handleHostMessage(hostCall("notificationClicked", channel::Value("not-a-friend"))));
        await(desktop.handleHostMessage(hostCall("notificationClicked", channel::Value(""))));
        QTRY_COMPARE_WITH_TIMEOUT(s->session().steps().running(), 0, 10000);
        QCOMPARE(s->layout()->selectedPeer()->id, QString("elsewhere"));
        await(desktop.handleHostMessage(hostCall("notificationClicked", channel::Value(friendUser.id.toStdString()))));
        QTRY_COMPARE_WITH_TIMEOUT(s->layout()->selectedPeer()->id, friendUser.id, 10000);

        // The caller's toast while the call rings: the calls section answers it.
        s->session().calls().receiveIncomingCall(peer(friendUser.id));
        await(desktop.handleHostMessage(hostCall("notificationClicked", channel::Value(friendUser.id.toStdString()))));
        QTRY_COMPARE(s->layout()->section(), Section::calls);

        closeSession(other);
        closeRoot(otherRoot);
    }
};

QTEST_MAIN(TestSignedIn)
#include "test_signed_in.moc"
