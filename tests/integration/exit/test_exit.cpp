// The real program, `qel` under the offscreen platform, against a real qel-testserver: once asked
// to end it is gone promptly, and what it was writing when asked still lands.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "storage/preferences_store.h"
#include "storage/secret_store.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qel;

class TestExit : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;

    int polls = 0;  // the stats requests of this test, which the server counts too

    double stat(const char* name)
    {
        ++polls;
        return server->stats().value(QLatin1String(name)).toDouble();
    }
    // Requests the server has had from others than this test.
    double requestsOfOthers() { return stat("requests") - polls; }

    // The session of `user` as an earlier run left it in `folder`.
    void storeSession(const QString& folder, const TestUser& user, const QString& displayName)
    {
        std::unique_ptr<AppRoot> root = test::makeRoot(folder, server->address());
        QVERIFY(qel::test::await(root->secrets().write(QStringLiteral("token"), user.token)));
        QVERIFY(qel::test::await(root->preferences().setString(QStringLiteral("user_id"), user.id)));
        QVERIFY(qel::test::await(root->preferences().setString(QStringLiteral("display_name"), displayName)));
        QVERIFY(qel::test::await(root->preferences().setString(QStringLiteral("username"), user.login)));
        test::closeRoot(root);
    }

    std::unique_ptr<QProcess> start(const QString& folder)
    {
        auto program = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QEL_DATA_DIR"), folder);
        env.insert(QStringLiteral("QEL_SERVER_ADDRESS"), server->address());
        env.insert(QStringLiteral("QEL_SECRET_BACKEND"), QStringLiteral("file"));
        program->setProcessEnvironment(env);
        program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program->start(QStringLiteral(QEL_PROGRAM_PATH), {});
        return program;
    }

    // Asks the program to end as the close button does and returns how long it took to exit.
    qint64 endAndTime(QProcess& program)
    {
        QElapsedTimer timer;
        timer.start();
        program.terminate();
        if (!program.waitForFinished(10000))
            return -1;
        return timer.elapsed();
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void endsPromptly_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("upFirst");  // else the server stops at the first request of the start
        QTest::newRow("on the sign-in screen") << false << true;
        QTest::newRow("signed in, socket open") << true << true;
        QTest::newRow("signed in, starting") << true << false;
    }
    void endsPromptly()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, upFirst);
        QTemporaryDir dir;
        const double sockets = stat("sockets");
        const double requests = requestsOfOthers();
        if (signedIn) {
            const TestUser u = server->createUser(QStringLiteral("exit%1").arg(int(requests)), {}, QStringLiteral("password123"),
                                                  QStringLiteral("Выход"), QStringLiteral("exit%1").arg(int(requests)));
            storeSession(dir.path(), u, QStringLiteral("Выход"));
        }
        const double before = requestsOfOthers();
        auto program = start(dir.path());
        QVERIFY(program->waitForStarted());
        // Up: the wake-up request has arrived, and for a session its socket is open.
        if (signedIn && upFirst)
            QTRY_VERIFY_WITH_TIMEOUT(stat("sockets") > sockets, 15000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(requestsOfOthers() > before, 15000);
        // The end does not fold the preferences' log into their file and sync it, which held it
        // on a busy disk: the log stays for the next start. Nor does it wait for a server that
        // has stopped answering.
        QVERIFY(server->pause());
        const qint64 ms = endAndTime(*program);
        QVERIFY(server->resume());
        qInfo("exit took %lld ms", ms);
        QVERIFY(ms >= 0);
        QVERIFY2(ms < 2000, qPrintable(QStringLiteral("exit took %1 ms").arg(ms)));
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        QDirIterator logs(dir.path(), {QStringLiteral("preferences.sqlite-wal")}, QDir::Files | QDir::Hidden,
                          QDirIterator::Subdirectories);
        QVERIFY(logs.hasNext());
    }

    // What the program stored just before it was asked to end is read back afterwards, although
    // the end no longer waits for the preferences file to take in its log.
    void writtenBeforeTheEndLands()
    {
        QTemporaryDir dir;
        const QString login = QStringLiteral("lands%1").arg(int(stat("requests")));
        const TestUser u = server->createUser(login, {}, QStringLiteral("password123"), QStringLiteral("Новое имя"), login);
        storeSession(dir.path(), u, QStringLiteral("Старое имя"));
        const double sockets = stat("sockets");
        auto program = start(dir.path());
        QVERIFY(program->waitForStarted());
        // At start it fetches the user and stores the server's name, then opens its socket: it is
        // asked to end at once.
        QTRY_VERIFY_WITH_TIMEOUT(stat("sockets") > sockets, 15000);
        QVERIFY(endAndTime(*program) >= 0);
        QCOMPARE(program->exitCode(), 0);
        std::unique_ptr<AppRoot> root = test::makeRoot(dir.path(), server->address());
        QCOMPARE(root->preferences().getString(QStringLiteral("display_name")), std::optional<QString>(QStringLiteral("Новое имя")));
        test::closeRoot(root);
    }
};

QTEST_MAIN(TestExit)
#include "test_exit.moc"
