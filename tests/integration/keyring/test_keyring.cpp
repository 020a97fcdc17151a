#include "await_task.h"
#include "services/app_paths.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;

// Runs inside a private session bus with a throwaway keyring (see with_keyring.sh).
class KeyringTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    SecretStore& secrets = SecretStore::instance();

    void reopen()
    {
        PreferencesStore::instance().resetForTests();
        secrets.resetForTests();
    }

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        AppPaths::setOverride(dir->path() + QStringLiteral("/support"), dir->path() + QStringLiteral("/tmp"));
        reopen();
    }

    void secretsGoToTheKeyringAndStayThere()
    {
        QVERIFY(test::await(secrets.write(QStringLiteral("token"), QStringLiteral("t-1"))));
        QVERIFY(secrets.usesKeyring());
        QVERIFY(!QFile::exists(dir->path() + QStringLiteral("/support/secrets.json")));
        reopen();
        const SecretRead r = test::await(secrets.read(QStringLiteral("token")));
        QCOMPARE(r.status, SecretRead::Ok);
        QCOMPARE(r.value, QStringLiteral("t-1"));
        QVERIFY(test::await(secrets.remove(QStringLiteral("token"))));
        reopen();
        QCOMPARE(test::await(secrets.read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void twoDataFoldersDoNotShareSecrets()
    {
        QVERIFY(test::await(secrets.write(QStringLiteral("token"), QStringLiteral("first"))));
        QTemporaryDir other;
        AppPaths::setOverride(other.path() + QStringLiteral("/support"), other.path() + QStringLiteral("/tmp"));
        reopen();
        QCOMPARE(test::await(secrets.read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void anExistingFileKeepsTheFileStore()
    {
        QDir().mkpath(dir->path() + QStringLiteral("/support"));
        QFile f(dir->path() + QStringLiteral("/support/secrets.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"identity":"old"})");
        f.close();
        QCOMPARE(test::await(secrets.read(QStringLiteral("identity"))).value, QStringLiteral("old"));
        QVERIFY(!secrets.usesKeyring());
    }
};

QTEST_GUILESS_MAIN(KeyringTest)
#include "test_keyring.moc"
