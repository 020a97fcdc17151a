// The profile screen against a real qel-testserver: each of the three values saved on its own and
// seen by a friend, the server's refusals in the red box, the limits of the bio, and the presence
// dot following the socket.

#include "app_fixture.h"
#include "await_task.h"
#include "screen_host.h"
#include "test_server.h"

#include "api/friends_api.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/connection_state.h"
#include "screens/profile/profile_screen.h"
#include "storage/preferences_store.h"
#include "widgets/qel_button.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;
using qel::test::ScreenHost;

// Clicks through a ProfileScreen over a live server and checks each save in several places: the
// button's loading state, the header, the snack or the red box, and the record another account
// reads. One server process lasts for the whole run, so tests stay apart by using their own logins
// and root folders. openAs builds root, session, host and screen in that order, and cleanup takes
// the host down before the root. delayNext slows one request on the server, which lets a test
// choose the order in which answers arrive or close the screen while a save is under way.
class TestProfileScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    // One folder for the whole run. Each root gets a subfolder of its own through fresh, so
    // preferences stored by one test are not read by the next.
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<ScreenHost> host;
    int counter = 0;

    // The number is shared by all stems and does not start again between tests. In the first test
    // it gives anna1, boris2 and then root3.
    QString fresh(const char* stem) { return QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(++counter); }

    // Replaces whatever root and host are still there, so a test can call it without cleaning up
    // first. The user must already exist on the server, because the session is opened with that
    // user's own credentials.
    ProfileScreen* openAs(const TestUser& user)
    {
        // The host was built on the root, so it has to go before the root is closed.
        host.reset();
        test::closeRoot(root);
        root = test::makeRoot(dir.filePath(fresh("root")), server->address());
        test::openSession(*root, user);
        host = std::make_unique<ScreenHost>(*root);
        return host->push(new ProfileScreen(host->ctx, true));
    }

    // Reads the record as another user, through a second session on the current root, so a value
    // found here has reached the server and not just the screen. Gives nullopt when the id is not
    // among the viewer's friends; the two must have been made friends before.
    std::optional<AppUser> friendOf(const TestUser& viewer, const QString& id)
    {
        std::shared_ptr<Session> session = test::makeSession(*root, viewer);
        const QList<AppUser> friends = test::await(session->friendsApi().listFriends());
        test::closeSession(session);
        for (const AppUser& f : friends) {
            if (f.id == id)
                return f;
        }
        return std::nullopt;
    }

    void delayNext(const QString& path, int ms)
    {
        // Only a delay is asked for, so the request still succeeds, later. The path has to match
        // that of the save.
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"), QJsonObject{{"path", path}, {"delay_ms", ms}}).status, 200);
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        // When initTestCase fails, Qt Test runs none of the tests, so they may take a running
        // server for granted.
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanup()
    {
        // Runs after a failed test too, so the next one does not inherit a screen or an open root.
        host.reset();
        test::closeRoot(root);
    }

    void editsAreSeenByAFriend()
    {
        const QString annaLogin = fresh("anna");
        const QString borisLogin = fresh("boris");
        const TestUser anna = server->createUser(annaLogin, {}, QStringLiteral("password123"), QStringLiteral("Анна"), annaLogin);
        const TestUser boris = server->createUser(borisLogin, {}, QStringLiteral("password123"), QStringLiteral("Борис"), borisLogin);
        QVERIFY(server->makeFriends(anna, boris));
        ProfileScreen* screen = openAs(anna);
        QCOMPARE(screen->headerName(), QStringLiteral("Анна"));
        QCOMPARE(screen->nameField()->text(), QStringLiteral("Анна"));

        screen->nameField()->setText(QStringLiteral("  Анна Каренина  "));
        QTest::mouseClick(screen->nameButton(), Qt::LeftButton);
        // Checked before any waiting: the button has to show its loading state within the click
        // itself.
        QVERIFY(screen->nameButton()->isLoading());
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Имя обновлено")));
        QVERIFY(!screen->nameButton()->isLoading());
        // The blanks around the name are gone from the header, which shows the saved value, while
        // the field keeps the text as typed.
        QCOMPARE(screen->headerName(), QStringLiteral("Анна Каренина"));
        QCOMPARE(screen->nameField()->text(), QStringLiteral("  Анна Каренина  "));  // as typed

        // The counter stands at 3 after anna1, boris2 and root3, giving karenina3, a name no other
        // user of this server has.
        const QString username = QStringLiteral("karenina%1").arg(counter);
        screen->usernameField()->setText(username);
        QTest::mouseClick(screen->usernameButton(), Qt::LeftButton);
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Юзернейм обновлён")));
        QCOMPARE(screen->headerUsername(), QStringLiteral("@") + username);

        screen->bioField()->setPlainText(QStringLiteral("Строка один\nСтрока два\nСтрока три\nСтрока четыре"));
        QTest::mouseClick(screen->bioButton(), Qt::LeftButton);
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Информация о себе обновлена")));

        // Each of the three snacks has been waited for, so the saves are finished before the
        // friend reads.
        const std::optional<AppUser> seen = friendOf(boris, anna.id);
        QVERIFY(seen);
        QCOMPARE(seen->displayName, std::optional<QString>(QStringLiteral("Анна Каренина")));
        QCOMPARE(seen->username, std::optional<QString>(username));
        QCOMPARE(seen->bio, std::optional<QString>(QStringLiteral("Строка один\nСтрока два\nСтрока три\nСтрока четыре")));
        // Kept for the next start, as the server returned it.
        QCOMPARE(root->preferences().getString(QStringLiteral("display_name")), std::optional<QString>(QStringLiteral("Анна Каренина")));
    }

    void refusalsShowInTheBox()
    {
        const QString takenName = fresh("taken");
        const TestUser taken = server->createUser(takenName, {}, QStringLiteral("password123"), QStringLiteral("Занято"), takenName);
        const QString veraLogin = fresh("vera");
        const TestUser user = server->createUser(veraLogin, {}, QStringLiteral("password123"), QStringLiteral("Вера"), veraLogin);
        ProfileScreen* screen = openAs(user);
        const QString before = screen->headerUsername();

        // A later save that succeeds does not clear the failure of the one before it.
        delayNext(QStringLiteral("/me/display-name"), 400);
        screen->usernameField()->setText(takenName);
        screen->nameField()->setText(QStringLiteral("Вера Павловна"));
        // The name is clicked first but answered last: its 400 ms delay lets the refusal of the
        // username arrive earlier, which makes the name's success the later of the two.
        QTest::mouseClick(screen->nameButton(), Qt::LeftButton);
        QTest::mouseClick(screen->usernameButton(), Qt::LeftButton);
        QVERIFY(screen->nameButton()->isLoading());
        QVERIFY(screen->usernameButton()->isLoading());
        // Each value has its own save: two run at once and the third button stays free.
        QVERIFY(!screen->bioButton()->isLoading());
        QTRY_COMPARE(screen->error(), std::optional<QString>(QStringLiteral("Этот @username уже занят")));
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Имя обновлено")));
        // The same comparison again, now that the success has been shown, proves that the refusal
        // outlived it.
        QCOMPARE(screen->error(), std::optional<QString>(QStringLiteral("Этот @username уже занят")));
        QCOMPARE(screen->headerUsername(), before);

        // An empty text goes to the server unchanged, and its answer shows.
        screen->nameField()->setText(QStringLiteral("   "));
        QTest::mouseClick(screen->nameButton(), Qt::LeftButton);
        // The box still holds the refusal of the username until the new answer comes, hence the
        // waiting comparison.
        QTRY_COMPARE(screen->error(), std::optional<QString>(QStringLiteral("display name must not be empty")));
        QCOMPARE(screen->headerName(), QStringLiteral("Вера Павловна"));
        QVERIFY(taken.isValid());
    }

    void emptyUserAndTheBioLimit()
    {
        const TestUser bare = server->createUser(fresh("bare"));
        ProfileScreen* screen = openAs(bare);
        QCOMPARE(screen->headerName(), QStringLiteral("Пользователь"));
        QCOMPARE(screen->headerUsername(), QString());
        QVERIFY(screen->nameField()->text().isEmpty());
        QVERIFY(screen->usernameField()->text().isEmpty());

        QGuiApplication::clipboard()->setText(QString(250, QChar(u'я')));
        screen->bioField()->setFocus();
        QTest::keySequence(screen->bioField(), QKeySequence::Paste);
        // The limit counts characters, not bytes: of 250 pasted letters 200 stay, although each
        // takes two bytes in UTF-8.
        QCOMPARE(screen->bioField()->toPlainText().size(), ProfileScreen::kBioLimit);
        QCOMPARE(screen->bioCounter(), QStringLiteral("200/200"));
        // Typing reaches the field by another way than pasting, so the full field is tried with
        // both.
        QTest::keyClicks(screen->bioField(), QStringLiteral("abc"));
        QCOMPARE(screen->bioField()->toPlainText().size(), ProfileScreen::kBioLimit);
    }

    void presenceFollowsTheSocket()
    {
        const TestUser user = server->createUser(fresh("dot"), {}, QStringLiteral("password123"), QStringLiteral("Точка"));
        ProfileScreen* screen = openAs(user);
        // Opening a session does not connect its socket, so the dot starts off.
        QVERIFY(!screen->showsOnline());
        root->session()->connectSocket();
        QTRY_VERIFY(screen->showsOnline());
        QVERIFY(server->dropSockets());
        // The loss has to be seen first; otherwise the next check could pass on the old
        // connection.
        QTRY_VERIFY(!screen->showsOnline());
        QTRY_VERIFY_WITH_TIMEOUT(screen->showsOnline(), 15000);  // it reconnects by itself
    }

    void aSaveEndingAfterTheScreenClosedShowsNothing()
    {
        const TestUser user = server->createUser(fresh("late"), {}, QStringLiteral("password123"), QStringLiteral("Поздно"));
        ProfileScreen* screen = openAs(user);
        delayNext(QStringLiteral("/me/bio"), 300);
        screen->bioField()->setPlainText(QStringLiteral("потом"));
        QTest::mouseClick(screen->bioButton(), Qt::LeftButton);
        // The 300 ms delay keeps the save under way while its screen is closed.
        host->nav.close(screen);
        // The save belongs to the account, so it completes without the screen.
        QTRY_COMPARE(root->session()->account().user().bio, std::optional<QString>(QStringLiteral("потом")));
        // The screen's save goes on once the account has stored what it took; the same save made
        // behind it, through the same store, ends after that.
        test::await(root->session()->account().setBio(QStringLiteral("потом")));
        QVERIFY(host->snacks().isEmpty());
    }
};

QTEST_MAIN(TestProfileScreen)
#include "test_profile_screen.moc"
