// Key publication against the real test server: the stock of one-time pre-keys, the counters,
// one run at a time, and an unreadable secret store that must never turn into a new identity.

#include "crypto_fixture.h"

#include <QDir>
#include <QFile>

using namespace qel;
using namespace qel::test;

// QObject has to be the first base class for moc. The server starts once for the whole class,
// while init() and cleanup() run around each test function and each data row, so the tests
// separate themselves on the server by creating new users.
class TestKeyPublication : public QObject, public CryptoFixture {
    Q_OBJECT

    QList<qint64> localIds(const TestUser& u)
    {
        QList<qint64> ids;
        // The local pool is a single secret entry, a JSON object with the key ids as member names.
        // A missing entry parses to an empty object and gives an empty list.
        const QJsonObject pool = QJsonDocument::fromJson(storedSecret(PersistentCryptoStore::entryKey(u.id, "otpk_local")).toUtf8()).object();
        for (auto it = pool.begin(); it != pool.end(); ++it)
            ids << it.key().toLongLong();
        // QJsonObject orders its names as text, "10" before "2", so the ids are sorted again as
        // numbers.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The end is not included: range(30, 60) is 30 to 59, and equal bounds give an empty list.
    static QList<qint64> range(qint64 from, qint64 to)
    {
        QList<qint64> out;
        for (qint64 i = from; i < to; ++i)
            out << i;
        return out;
    }

    // Compares with the wording of the log line, so a change to that message in the service has to
    // be made here too. Number, first id and full-sync flag must match together.
    bool logged(qint64 number, qint64 start, bool fullSync)
    {
        return hasLog("PreKeys", QStringLiteral("Generated %1 fresh OTPKs (startId: %2, fullSync: %3)")
                                     .arg(number)
                                     .arg(start)
                                     .arg(fullSync ? "true" : "false"));
    }

    // Also tied to the exact log text. The number counts the new keys in the upload and can be 0.
    bool uploaded(qint64 number, bool replace)
    {
        return hasLog("PreKeys", QStringLiteral("KeyBundle published to server (%1 new OTPKs uploaded, replace=%2)")
                                     .arg(number)
                                     .arg(replace ? "true" : "false"));
    }

private Q_SLOTS:
    void initTestCase() { startServer(); }
    void init() { freshStores(); }
    void cleanup() { done(); }

    void newUserFullSync()
    {
        const TestUser u = newUser("fresh");
        const TestUser other = newUser("other");
        publish(u);
        QVERIFY(hasLog("Identity", "Generated new Identity and PreKeys for user " + u.id));
        QVERIFY(logged(30, 0, true));
        QVERIFY(uploaded(30, true));
        // Ids start at 0, so 30 keys take 0 to 29 and the next free id is 30.
        QCOMPARE(await(storeOf(u).nextPreKeyId()), 30);
        QCOMPARE(await(storeOf(u).otpkPoolVersion()), 2);
        QCOMPARE(localIds(u), range(0, 30));
        // Checked before the loop below, because each bundle handed out takes one key from the
        // server's stock.
        QCOMPARE(serverCount(u), 30);

        // The bundle as a peer gets it: the own identity and signed pre-key, and each one-time
        // pre-key the public half of the seed stored under its id.
        const IdentityMaterial identity = *await(storeOf(u).loadIdentity());
        // A set drops duplicates, so a size of 30 after 30 fetches proves that no one-time pre-key
        // was given out twice.
        QSet<qint64> handedOut;
        for (int i = 0; i < 30; ++i) {
            const QJsonObject bundle = server->request("GET", "/keys/bundle/" + u.id, QJsonValue::Undefined, other.token).object();
            QCOMPARE(bundle.value("identity_key").toString(), encodeIdentityPublic(identity.identityPublic, identity.signingPublic));
            QCOMPARE(bundle.value("registration_id").toInteger(), identity.registrationId);
            QCOMPARE(bundle.value("signed_prekey_id").toInteger(), 1);
            QCOMPARE(b64d(bundle.value("signed_prekey_public").toString()), identity.signedPreKeyPublic);
            // The signature is checked with the locally stored signing key over the locally stored
            // pre-key, which the comparison before has shown to be the published one.
            QVERIFY(verifySignedPreKey(identity.signingPublic, b64d(bundle.value("signed_prekey_signature").toString()),
                                       identity.signedPreKeyPublic));
            const qint64 id = bundle.value("one_time_prekey_id").toInteger();
            const auto pair = await(storeOf(u).peekOneTimePreKey(id));
            // An id that the server hands out but the local store does not know gives an empty
            // value, so this check must come before the dereference.
            QVERIFY(pair);
            QCOMPARE(b64d(bundle.value("one_time_prekey_public").toString()), pair->publicKey());
            handedOut.insert(id);
        }
        QCOMPARE(handedOut.size(), 30);
    }

    void topUp_data()
    {
        QTest::addColumn<int>("left");          // keys left on the server before the run
        QTest::addColumn<bool>("countFails");
        QTest::addColumn<bool>("fullSyncDue");  // the pool version entry went missing
        QTest::addColumn<int>("generated");
        QTest::addColumn<bool>("replace");
        // Ten keys are enough: none is generated, yet the bundle is still published, with 0 new
        // keys.
        QTest::newRow("enough left") << 10 << false << false << 0 << false;
        // Twenty new keys on top of five leave 25 on the server; locally the ids then run from 0
        // to 49.
        QTest::newRow("five left") << 5 << false << false << 20 << false;
        QTest::newRow("none left") << 0 << false << false << 30 << false;
        // Without a count the run generates a full 30. They are added and not swapped in, so the
        // server, which still had its 30, ends with 60.
        QTest::newRow("count fails") << 30 << true << false << 30 << false;
        QTest::newRow("count fails, full sync due") << 30 << true << true << 30 << true;
        // The same 30 new keys, but with replace the server drops its old stock and ends with 30
        // instead of 60.
        QTest::newRow("full sync due") << 30 << false << true << 30 << true;
    }

    void topUp()
    {
        QFETCH(int, left);
        QFETCH(bool, countFails);
        QFETCH(bool, fullSyncDue);
        QFETCH(int, generated);
        QFETCH(bool, replace);
        const TestUser u = newUser("topup");
        const TestUser other = newUser("other");
        publish(u);
        // Each fetch uses up one key, so 30 minus `left` fetches bring the stock down: 25 fetches
        // for five left, none for 30.
        for (int i = left; i < 30; ++i)
            QCOMPARE(server->request("GET", "/keys/bundle/" + u.id, QJsonValue::Undefined, other.token).status, 200);
        QCOMPARE(serverCount(u), left);
        if (fullSyncDue)
            QVERIFY(await(prefs().remove(PersistentCryptoStore::entryKey(u.id, "otpk_pool_version"))));
        // Set up after the count check above, so that the failure is there for the second
        // publication.
        if (countFails)
            failNext("/keys/count", "GET", 500);
        // The first publication logged the same kinds of lines, which would otherwise satisfy or
        // upset the checks below.
        await(root->log().clear());
        endSessions();

        publish(u);
        // When nothing is generated the line must be absent. The full-sync flag is expected to
        // equal `replace` in each row.
        QCOMPARE(logged(generated, 30, replace), generated > 0);
        QCOMPARE(countLogs("PreKeys", "Generated "), generated > 0 ? 1 : 0);
        QVERIFY(uploaded(generated, replace));
        QCOMPARE(await(storeOf(u).nextPreKeyId()), 30 + generated);
        QCOMPARE(localIds(u), range(0, 30 + generated));  // a full sync does not clear the local pool
        // A replacing upload leaves only the new keys; otherwise they add up, as in 5 + 20 = 25.
        QCOMPARE(serverCount(u), replace ? generated : left + generated);
        QCOMPARE(await(storeOf(u).otpkPoolVersion()), 2);
    }

    void allLocalKeysConsumed()
    {
        const TestUser u = newUser("used");
        publish(u);
        // This empties the local pool only. The server still offers 30 keys, but their private
        // halves are gone, so a top-up by count would not help.
        for (qint64 id = 0; id < 30; ++id)
            await(storeOf(u).consumeOneTimePreKey(id));
        QVERIFY(!await(storeOf(u).hasAnyOneTimePreKeys()));
        endSessions();
        publish(u);
        // Numbering goes on at 30 although the pool is empty, so an id that was once published is
        // not used for another key.
        QVERIFY(logged(30, 30, true));
        QVERIFY(uploaded(30, true));
        QCOMPARE(localIds(u), range(30, 60));
        QCOMPARE(serverCount(u), 30);
    }

    void failedUploadIsAFullSyncAgain()
    {
        const TestUser u = newUser("upload");
        failNext("/keys/bundle", "POST", 500);
        const QString error = errorOf<ApiError>(as(u)->ensureKeysPublished());
        QVERIFY2(!error.startsWith('<'), qPrintable(error));
        // The keys and the id counter were stored before the upload failed. The pool version stays
        // 0, and that makes the next run a full sync again.
        QCOMPARE(localIds(u), range(0, 30));
        QCOMPARE(await(storeOf(u).nextPreKeyId()), 30);
        QCOMPARE(await(storeOf(u).otpkPoolVersion()), 0);
        QCOMPARE(serverCount(u), 0);

        publish(u);
        QVERIFY(logged(30, 30, true));
        QVERIFY(uploaded(30, true));
        QCOMPARE(await(storeOf(u).otpkPoolVersion()), 2);
        // The second run makes new keys with ids 30 to 59 and keeps the first 30 locally, but
        // uploads only the new ones, so the server has 30.
        QCOMPARE(localIds(u), range(0, 60));
        QCOMPARE(serverCount(u), 30);
    }

    void concurrentCallersJoinTheRun()
    {
        const TestUser u = newUser("joined");
        const auto service = as(u);
        const qint64 requestsBefore = server->stats().value("requests").toInteger();
        auto first = service->ensureKeysPublished();
        auto second = service->ensureKeysPublished();
        auto third = service->ensureKeysPublished();
        // The second caller is awaited before the first, so joining must not depend on the first
        // caller being awaited.
        await(std::move(second));
        await(std::move(first));
        await(std::move(third));
        // One count request and one upload (and the stats request that reads the number).
        QCOMPARE(server->stats().value("requests").toInteger() - requestsBefore, 3);
        QCOMPARE(countLogs("Identity", "Generated new Identity"), 1);
        QCOMPARE(countLogs("PreKeys", "Generated "), 1);
        QCOMPARE(await(storeOf(u).nextPreKeyId()), 30);
        QCOMPARE(serverCount(u), 30);

        // A failing run fails every caller that joined it.
        failNext("/keys/bundle", "POST", 503);
        // Both calls are made before either is awaited, so the second finds a run in progress. One
        // failure is set up: a separate run for the second caller would not end with the same
        // error.
        auto failing = service->ensureKeysPublished();
        auto joining = service->ensureKeysPublished();
        const QString e1 = errorOf<ApiError>(std::move(failing));
        const QString e2 = errorOf<ApiError>(std::move(joining));
        QVERIFY2(!e1.startsWith('<'), qPrintable(e1));
        QCOMPARE(e2, e1);
        // The next call is a run of its own.
        await(service->ensureKeysPublished());
    }

    // A sign-in over an existing session of the same user waits for the key publication of the
    // old one: the new session neither makes a second identity nor gives out ids twice.
    void aNewSessionWaitsForTheStepsOfTheOldOne()
    {
        const TestUser u = newUser("replaced");
        AppUser record;
        record.id = u.id;
        const auto old = await(root->openSession(u.token, record, false));
        await(old->steps().drained());  // what a session does at its start by itself
        // The delay keeps the old session's publication running while the new session is opened.
        // Without it the run could be over before that, and the test would prove nothing about
        // waiting.
        delayNext("/keys/count", "GET", 300);
        old->steps().spawn(old->crypto().ensureKeysPublished(), QStringLiteral("key publication"));
        // Confirms that there is a step to wait for before the new session is opened.
        QCOMPARE(old->steps().running(), 1);
        const auto fresh = await(root->openSession(u.token, record, false));
        QVERIFY(fresh != old);
        QCOMPARE(old->steps().running(), 0);  // it waited for the older run
        // The new session runs its own publication and finds the stock full, which is why the log
        // still shows one identity and one generated batch.
        await(fresh->crypto().ensureKeysPublished());
        QCOMPARE(countLogs("Identity", "Generated new Identity"), 1);
        QCOMPARE(countLogs("PreKeys", "Generated "), 1);
        QCOMPARE(localIds(u), range(0, 30));
        QCOMPARE(await(storeOf(u).nextPreKeyId()), 30);
        QCOMPARE(serverCount(u), 30);
    }

    void unreadableSecretStoreIsNeverANewIdentity()
    {
        const TestUser u = newUser("damaged");
        const TestUser peer = newUser("peer");
        publish(u);
        publish(peer);
        // The published identity is noted while the store is still readable, for the comparison at
        // the end.
        const TestReply before = server->request("GET", "/keys/bundle/" + u.id, QJsonValue::Undefined, peer.token);
        const QString publishedIdentity = before.object().value("identity_key").toString();

        restartProcess();
        const QString path = root->paths().appSupportDir + "/secrets.json";
        {
            // The inner block closes the file, so the damaged text is written out before the
            // service touches the store.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{ damaged");
        }
        const auto service = as(u);
        // Publishing, encrypting and decrypting must each report the store error instead of
        // carrying on as if the user had no keys yet.
        QVERIFY(!errorOf<CryptoStoreError>(service->ensureKeysPublished()).startsWith('<'));
        QVERIFY(!errorOf<CryptoStoreError>(service->encryptForPeer(peer.id, "x")).startsWith('<'));
        QVERIFY(!errorOf<CryptoStoreError>(service->decryptFromPeer(peer.id, R"({"v":2,"type":"self","ciphertext":""})")).startsWith('<'));
        QCOMPARE(countLogs("Identity", "Generated new Identity and PreKeys for user " + u.id), 0);  // none in this run
        const TestReply after = server->request("GET", "/keys/bundle/" + u.id, QJsonValue::Undefined, peer.token);
        QCOMPARE(after.object().value("identity_key").toString(), publishedIdentity);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file must stay byte for byte as it was. Writing a new store over it would destroy
        // whatever could still be recovered.
        QCOMPARE(f.readAll(), QByteArray("{ damaged"));
    }

    void malformedIdentityIsAnError()
    {
        const TestUser u = newUser("malformed");
        publish(u);
        // Sessions end before the entry is replaced, so the publication below does not run in one
        // that was open while the identity was still good.
        endSessions();
        // Valid JSON in a readable store, but not a complete identity. This is therefore a
        // FormatError and not the CryptoStoreError of the damaged file.
        QVERIFY(await(secrets().write(PersistentCryptoStore::entryKey(u.id, "identity"), R"({"x_priv":"short"})")));
        QVERIFY(!errorOf<FormatError>(as(u)->ensureKeysPublished()).startsWith('<'));
        // The malformed entry is left as it is and not replaced by a newly generated identity.
        QCOMPARE(storedSecret(PersistentCryptoStore::entryKey(u.id, "identity")), QStringLiteral(R"({"x_priv":"short"})"));
    }
};

QTEST_GUILESS_MAIN(TestKeyPublication)
#include "tst_key_publication.moc"
