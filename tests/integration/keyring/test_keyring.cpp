/*
 * Checks where secrets end up: in the keyring for a new data folder, in secrets.json for a folder
 * that already has that file. Each test starts with an empty temporary folder, and reopen() plays
 * a restart by building both stores anew over the same folder or another one. What a test reads
 * after reopen() therefore comes from the backend, not from the memory of the store that wrote it.
 */
#include "await_task.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"

#include <memory>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;

// Runs inside a private session bus with a throwaway keyring (see with_keyring.sh).
class KeyringTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<SecretStore> store;
    // Borrowed from `store` and set again by each reopen(), so a copy taken earlier dangles.
    SecretStore* secrets = nullptr;

    // The stores of a new process over `folder` (the test's own by default).
    void reopen(const QString& folder = {})
    {
        const QString support = (folder.isEmpty() ? dir->path() : folder) + QStringLiteral("/support");
        // The secret store was built on the preferences, so it goes before the assignment below
        // destroys them.
        store.reset();
        prefs = std::make_unique<PreferencesStore>(support);
        test::await(prefs->open());
        store = std::make_unique<SecretStore>(support, *prefs);
        secrets = store.get();
    }

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        reopen();
    }

    void cleanup()
    {
        store.reset();
        prefs.reset();
    }

    void secretsGoToTheKeyringAndStayThere()
    {
        QVERIFY(test::await(secrets->write(QStringLiteral("token"), QStringLiteral("t-1"))));
        QVERIFY(secrets->usesKeyring());
        QVERIFY(!QFile::exists(dir->path() + QStringLiteral("/support/secrets.json")));
        reopen();
        const SecretRead r = test::await(secrets->read(QStringLiteral("token")));
        QCOMPARE(r.status, SecretRead::Ok);
        QCOMPARE(r.value, QStringLiteral("t-1"));
        QVERIFY(test::await(secrets->remove(QStringLiteral("token"))));
        reopen();
        QCOMPARE(test::await(secrets->read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void twoDataFoldersDoNotShareSecrets()
    {
        QVERIFY(test::await(secrets->write(QStringLiteral("token"), QStringLiteral("first"))));
        QTemporaryDir other;
        reopen(other.path());
        // "first" is still in the keyring for the first folder, so Absent shows that entries are
        // kept apart by folder.
        QCOMPARE(test::await(secrets->read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void anExistingFileKeepsTheFileStore()
    {
        // init() has already built the store, so it must look for the file at its first use, not
        // in its constructor.
        QDir().mkpath(dir->path() + QStringLiteral("/support"));
        QFile f(dir->path() + QStringLiteral("/support/secrets.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"identity":"old"})");
        f.close();
        QCOMPARE(test::await(secrets->read(QStringLiteral("identity"))).value, QStringLiteral("old"));
        QVERIFY(!secrets->usesKeyring());
    }
};

QTEST_GUILESS_MAIN(KeyringTest)
#include "test_keyring.moc"
