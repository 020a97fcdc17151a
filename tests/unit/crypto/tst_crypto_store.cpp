// CryptoStore on the real preferences and secret stores, in a temporary folder per test.

#include "crypto/codec.h"
#include "crypto/memory_crypto_store.h"
#include "e2ee/persistent_crypto_store.h"
#include "models/errors.h"
#include "storage/local_store_key.h"
#include "storage/message_rows.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"
#include "storage/secret_store.h"

#include <map>

#include <QCoro/QCoroTask>

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <exception>
#include <memory>
#include <optional>

using namespace qel;

namespace {

// QCoro's waitFor neither passes a task's exception on nor returns when one is thrown, so the
// tests drive their tasks with this instead.
template<typename T>
QCoro::Task<> drive(QCoro::Task<T>* task, std::optional<T>* out, std::exception_ptr* error, bool* done,
                    QEventLoop* loop)
{
    // All parameters are pointers to locals of wait, which must stay alive until this coroutine
    // has ended. An exception is stored and not let out, so the lines that end the waiting run in
    // either case.
    try {
        T value = co_await std::move(*task);
        out->emplace(std::move(value));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    // Ends the wait if the loop is running. If the task finished at once, the loop has not started
    // and this call has no effect, which is why done is set as well.
    loop->quit();
}

// The form for tasks without a result: an optional cannot hold void, so there is only the error
// and the flag to report.
QCoro::Task<> driveVoid(QCoro::Task<>* task, std::exception_ptr* error, bool* done, QEventLoop* loop)
{
    try {
        co_await std::move(*task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Runs a task to its end from ordinary code and returns its value, or throws what the task threw.
// Events are processed meanwhile, so other tasks already started move on too.
template<typename T>
T wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    auto runner = drive(&task, &out, &error, &done, &loop);
    // A QCoro task starts running when it is called, so it may be finished by now. Entering the
    // loop then would hang, because its quit has already been spent.
    if (!done)
        loop.exec();
    // Thrown again here, on the caller's stack, where throwsOf can catch it by type. Past this
    // point the value is certain to be set.
    if (error)
        std::rethrow_exception(error);
    return std::move(*out);
}

// Overload for tasks without a value. Being no template, it is preferred over the one above when
// the task is a plain Task<>.
inline void wait(QCoro::Task<> task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto runner = driveVoid(&task, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}

// The stores of one run of the program over a folder.
struct Stores {
    // The preferences come first because the secret store is built on them, and they are opened
    // before anything else can use them. Members are initialised in declaration order, so moving
    // the fields would break this.
    explicit Stores(const QString& support) : prefs(support), secrets(support, prefs), rows(support) { wait(prefs.open()); }
    PreferencesStore prefs;
    SecretStore secrets;
    MessageRows rows;
    // Declared after the stores the keys use and before the crypto stores that use the keys.
    // Destruction runs backwards, so nothing is destroyed while something built on it still
    // exists.
    std::map<QString, std::unique_ptr<LocalStoreKey>> keys;
    std::map<QString, std::unique_ptr<PersistentCryptoStore>> crypto;
};

// True only if the task throws E or a type derived from it. Finishing normally and throwing
// something else both give false, so a test cannot pass on the wrong kind of error.
template<typename E, typename T>
bool throwsOf(QCoro::Task<T> task)
{
    try {
        wait(std::move(task));
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

}  // namespace

// Runs the crypto stores against real files in a temporary folder that lasts for one test. The
// tests act through store() and then look beneath it with the preferences, readSecret and
// readSealed to see where a value landed and in what form. Calling restart() drops all objects but
// keeps the folder, so whatever is found afterwards came from disk.
class TestCryptoStore : public QObject {
    Q_OBJECT

private:
    // Owns the folder on disk, which is deleted with it, so it has to outlive the stores below.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<Stores> _s;
    PreferencesStore& prefs() { return _s->prefs; }
    QString support() const { return _dir->path() + "/support"; }
    // A fresh process: everything is read from disk again.
    void restart()
    {
        // The old stores go first. A plain assignment would build the new ones while the old still
        // had the same files open.
        _s.reset();
        _s = std::make_unique<Stores>(support());
    }
    // One key object per user and run, made on first use. The crypto store and the tests share it,
    // so requests made at the same moment meet in one object.
    LocalStoreKey& keyOf(const QString& user)
    {
        auto& key = _s->keys[user];
        if (!key)
            key = std::make_unique<LocalStoreKey>(_s->secrets, user);
        return *key;
    }
    // Made on first use and then kept until the next restart, so repeated calls in a test reach
    // the same object with whatever it has in memory.
    PersistentCryptoStore& store(const QString& user = QStringLiteral("u1"))
    {
        auto& store = _s->crypto[user];
        if (!store)
            store = std::make_unique<PersistentCryptoStore>(_s->prefs, _s->secrets, keyOf(user), _s->rows, user);
        return *store;
    }
    SecretRead readSecret(const QString& key) { return wait(_s->secrets.read(key)); }
    // A sealed value of the message store, opened under the user's key.
    std::optional<QString> readSealed(const QString& user, const QString& name)
    {
        // False means do not create a key. A user without one therefore gives an empty result, the
        // same as a missing row, and looking leaves nothing behind.
        const auto key = wait(keyOf(user).load(false));
        return key ? wait(_s->rows.sealed(*key, user, name)) : std::nullopt;
    }
    // Writes around the crypto store, so a test can plant entries that the store itself would not
    // write.
    void writeSecret(const QString& key, const QString& value) { QVERIFY(wait(_s->secrets.write(key, value))); }

    // What both implementations of the interface must do alike.
    void checkContract(CryptoStore& cs)
    {
        // The store handed in must be empty: this check and several below expect nothing to be
        // there yet.
        QVERIFY(!wait(cs.loadIdentity()));
        const IdentityMaterial m = generateIdentityMaterial();
        wait(cs.saveIdentity(m));
        QCOMPARE(wait(cs.loadIdentity())->toJson(), m.toJson());

        // Three keys with ids 5, 6 and 7, so id 6 is keys[1] and the next free id, set below, is
        // 8.
        const auto keys = generateOneTimePreKeys(5, 3);
        wait(cs.saveOneTimePreKeys(keys));
        QVERIFY(wait(cs.hasAnyOneTimePreKeys()));
        QCOMPARE(wait(cs.peekOneTimePreKey(6))->publicKey(), keys[1].publicKey);
        wait(cs.consumeOneTimePreKey(6));
        QVERIFY(!wait(cs.peekOneTimePreKey(6)));
        wait(cs.setNextPreKeyId(8));
        QCOMPARE(wait(cs.nextPreKeyId()), 8);

        // Two different states for one peer, to show that the current and the previous session are
        // kept apart and that deleting the previous one leaves the current one in place.
        const RatchetState first = ratchetInitSender(X25519KeyPair::generate().publicKey(), randomBytes(32));
        const RatchetState second = ratchetInitSender(X25519KeyPair::generate().publicKey(), randomBytes(32));
        wait(cs.saveSession("p", first));
        wait(cs.savePreviousSession("p", second));
        QCOMPARE(wait(cs.loadSession("p"))->toJson(), first.toJson());
        QCOMPARE(wait(cs.loadPreviousSession("p"))->toJson(), second.toJson());
        wait(cs.deletePreviousSession("p"));
        QVERIFY(!wait(cs.loadPreviousSession("p")));
        QVERIFY(wait(cs.loadSession("p")));

        QVERIFY(wait(cs.seenEphemerals("p")).isEmpty());
        wait(cs.saveSeenEphemerals("p", {"a", "b"}));
        QCOMPARE(wait(cs.seenEphemerals("p")), (QStringList{"a", "b"}));

        QVERIFY(cs.keyChangedPeers().isEmpty());
        wait(cs.setKeyChanged("p"));
        wait(cs.setKeyChanged("q"));
        // Leaves only "q" marked. The caller looks for exactly this after a restart, as it does
        // for the ephemerals "a" and "b".
        wait(cs.clearKeyChanged("p"));
        QCOMPARE(cs.keyChangedPeers(), QStringList{"q"});

        wait(cs.savePlaintext("m", "текст"));
        QCOMPARE(wait(cs.loadPlaintext("m")), std::optional<QString>("текст"));
        QVERIFY(!wait(cs.loadPlaintext("other")));
    }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        restart();
    }

    void cleanup()
    {
        // The stores close their files before the folder is removed from under them.
        _s.reset();
        _dir.reset();
    }

    void bothImplementationsKeepTheContract()
    {
        checkContract(store("u1"));
        InMemoryCryptoStore memory("u1");
        checkContract(memory);
        // The persistent one keeps what it says across a restart.
        restart();
        // These values were left by the contract check above; the new store object can only know
        // them from disk.
        QCOMPARE(store("u1").keyChangedPeers(), QStringList{"q"});
        QCOMPARE(wait(store("u1").seenEphemerals("p")), (QStringList{"a", "b"}));
    }

    void identityLivesInTheSecretStore()
    {
        QCOMPARE(store().entryKey("identity"), QStringLiteral("crypto:u1:identity"));
        QVERIFY(!wait(store().loadIdentity()));

        const IdentityMaterial m = generateIdentityMaterial();
        wait(store().saveIdentity(m));
        const SecretRead raw = readSecret("crypto:u1:identity");
        // Read directly, past the crypto store: the entry is the identity's JSON, byte for byte,
        // and the preferences hold no copy.
        QCOMPARE(raw.status, SecretRead::Ok);
        QCOMPARE(raw.value.toUtf8(), m.toJson());
        QVERIFY(!prefs().contains("crypto:u1:identity"));

        // A fresh process: everything read from disk again.
        restart();
        const auto back = wait(store().loadIdentity());
        QVERIFY(back);
        QCOMPARE(back->toJson(), m.toJson());
        // The public key computed from the restored private part must match the one stored beside
        // it, which comparing the JSON alone would not show.
        QCOMPARE(back->identityKeyPair.publicKey(), m.identityPublic);

        // Keyed per user.
        QVERIFY(!wait(store("u2").loadIdentity()));
    }

    // An identity planted in the preferences is still found, and loading it is enough to move it:
    // afterwards the secret store has it and the preferences do not.
    void secretFoundInPreferencesIsMoved()
    {
        const IdentityMaterial m = generateIdentityMaterial();
        QVERIFY(wait(prefs().setString("crypto:u1:identity", QString::fromUtf8(m.toJson()))));
        const auto loaded = wait(store().loadIdentity());
        QVERIFY(loaded);
        QCOMPARE(loaded->toJson(), m.toJson());
        QVERIFY(!prefs().contains("crypto:u1:identity"));
        QCOMPARE(readSecret("crypto:u1:identity").value.toUtf8(), m.toJson());
    }

    void unreadableSecretStoreIsAnError()
    {
        wait(store().saveIdentity(generateIdentityMaterial()));
        // Drops what the stores hold in memory, so the next read has to go to the file that is
        // about to be damaged.
        restart();
        const QString path = support() + "/secrets.json";
        {
            // The inner scope closes the file, which makes sure the damaged text is on disk before
            // the store reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{ damaged");
        }
        // Never "no identity": that would make the caller generate a new one over the old.
        QVERIFY(throwsOf<CryptoStoreError>(store().loadIdentity()));
        // Saving has to fail as well, because writing a new file would destroy whatever else might
        // be recovered from the damaged one. The last check confirms that its bytes are untouched.
        QVERIFY(throwsOf<CryptoStoreError>(store().saveIdentity(generateIdentityMaterial())));
        QVERIFY(throwsOf<CryptoStoreError>(store().loadSession("peer")));
        QVERIFY(throwsOf<CryptoStoreError>(store().hasAnyOneTimePreKeys()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{ damaged"));
    }

    void malformedEntriesFailAndStay_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        // Starts from a valid identity and spoils one field, so the failure can only come from the
        // fractional id.
        QJsonObject id = QJsonDocument::fromJson(generateIdentityMaterial().toJson()).object();
        id.insert("spk_id", 1.5);
        QTest::newRow("identity not JSON") << "identity" << "not json";
        QTest::newRow("identity spk_id fraction") << "identity" << QString::fromUtf8(QJsonDocument(id).toJson());
        QTest::newRow("identity empty object") << "identity" << "{}";
        QTest::newRow("pool seed not Base64") << "otpk_local" << R"({"1":"***"})";
        // The seed is a proper 32-byte value in Base64, which leaves the id "x1" as the only fault
        // in the entry.
        QTest::newRow("pool id not decimal") << "otpk_local" << QString(R"({"x1":"%1"})").arg(b64e(QByteArray(32, 's')));
        QTest::newRow("pool not an object") << "otpk_local" << "[]";
        QTest::newRow("session truncated") << "session:peer" << R"({"dhs_priv":)";
    }

    void malformedEntriesFailAndStay()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        writeSecret(store().entryKey(name), value);
        bool failed = false;
        // Each entry is tried through the calls that read it. For the pool this includes consuming
        // and saving, since both rewrite the entry and could replace the damaged text with a fresh
        // pool.
        if (name == "identity")
            failed = throwsOf<FormatError>(store().loadIdentity());
        else if (name == "otpk_local")
            failed = throwsOf<FormatError>(store().peekOneTimePreKey(1))
                     && throwsOf<FormatError>(store().consumeOneTimePreKey(1))
                     && throwsOf<FormatError>(store().saveOneTimePreKeys(generateOneTimePreKeys(5, 1)));
        else
            failed = throwsOf<FormatError>(store().loadSession("peer"));
        QVERIFY(failed);
        // The text must still be there exactly as written: an error may not cost the user data
        // that could be repaired.
        QCOMPARE(readSecret(store().entryKey(name)).value, value);
    }

    void oneTimePreKeyPool()
    {
        QVERIFY(!wait(store().hasAnyOneTimePreKeys()));
        writeSecret(store().entryKey("otpk_local"), "{}");
        // An entry that exists but holds no keys counts the same as no entry at all.
        QVERIFY(!wait(store().hasAnyOneTimePreKeys()));

        const auto first = generateOneTimePreKeys(0, 30);
        wait(store().saveOneTimePreKeys(first));
        QVERIFY(wait(store().hasAnyOneTimePreKeys()));
        wait(store().saveOneTimePreKeys(generateOneTimePreKeys(30, 30)));
        const QJsonObject pool =
            QJsonDocument::fromJson(readSecret(store().entryKey("otpk_local")).value.toUtf8()).object();
        // Ids 0 to 29 and then 30 to 59: the second save merges with the first and does not
        // replace it. As the ids start at 0, the key with id 7 is also first[7].
        QCOMPARE(pool.size(), 60);
        QCOMPARE(pool.value("7").toString(), b64e(first[7].keyPair.privateSeed()));
        QVERIFY(!prefs().contains(store().entryKey("otpk_local")));

        const auto peeked = wait(store().peekOneTimePreKey(7));
        QVERIFY(peeked);
        QCOMPARE(peeked->publicKey(), first[7].publicKey);
        QVERIFY(!wait(store().peekOneTimePreKey(99)));

        // Consuming an id that is not there leaves the entry exactly as it was.
        const QString before = readSecret(store().entryKey("otpk_local")).value;
        wait(store().consumeOneTimePreKey(99));
        QCOMPARE(readSecret(store().entryKey("otpk_local")).value, before);
        wait(store().consumeOneTimePreKey(7));
        QVERIFY(!wait(store().peekOneTimePreKey(7)));
        QVERIFY(wait(store().peekOneTimePreKey(8)));

        // Overwriting an id replaces its seed.
        const auto replacement = generateOneTimePreKeys(8, 1);
        wait(store().saveOneTimePreKeys(replacement));
        QCOMPARE(wait(store().peekOneTimePreKey(8))->publicKey(), replacement[0].publicKey);
    }

    // Saving and consuming both read the whole pool, change it and write it back. If two of them
    // overlapped, the later write would undo the earlier one, losing new keys or bringing back a
    // used one.
    void mergeAndConsumeDoNotInterleave()
    {
        wait(store().saveOneTimePreKeys(generateOneTimePreKeys(0, 10)));
        // A fresh start, so that every read has to wait for the file; all four are started
        // before any finished, as key publication and a decryption can be.
        restart();
        auto merge = store().saveOneTimePreKeys(generateOneTimePreKeys(10, 10));
        auto consume = store().consumeOneTimePreKey(3);
        auto merge2 = store().saveOneTimePreKeys(generateOneTimePreKeys(20, 5));
        auto consume2 = store().consumeOneTimePreKey(12);
        // All four tasks are already running, so these calls only collect their ends; the order of
        // the work was settled when they were started.
        wait(std::move(merge));
        wait(std::move(consume));
        wait(std::move(merge2));
        wait(std::move(consume2));
        const QJsonObject pool =
            QJsonDocument::fromJson(readSecret(store().entryKey("otpk_local")).value.toUtf8()).object();
        // Ten keys, plus ten, plus five, minus the two consumed, makes 23. Id 12 comes from the
        // first merge, so it can only be removed if that merge was finished before.
        QCOMPARE(pool.size(), 23);
        QVERIFY(!pool.contains("3"));
        QVERIFY(!pool.contains("12"));
        QVERIFY(pool.contains("24"));
    }

    void counters()
    {
        // A counter that was never written reads as 0, not as an error.
        QCOMPARE(wait(store().nextPreKeyId()), 0);
        QCOMPARE(wait(store().otpkPoolVersion()), 0);
        wait(store().setNextPreKeyId(30));
        wait(store().setOtpkPoolVersion(2));
        QCOMPARE(wait(store().nextPreKeyId()), 30);
        QCOMPARE(wait(store().otpkPoolVersion()), 2);
        QCOMPARE(prefs().getInt("crypto:u1:otpk_next_id"), std::optional<qint64>(30));
        QCOMPARE(prefs().getInt("crypto:u1:otpk_pool_version"), std::optional<qint64>(2));
        QVERIFY(wait(prefs().setString("crypto:u1:otpk_next_id", "30")));
        // The right number stored as text is refused, not converted, and not taken for a missing
        // counter either: falling back to 0 would hand out ids that are already in use.
        QVERIFY(throwsOf<FormatError>(store().nextPreKeyId()));
    }

    void sessions()
    {
        QVERIFY(!wait(store().loadSession("peer")));
        const X25519KeyPair spk = X25519KeyPair::generate();
        RatchetState sender = ratchetInitSender(spk.publicKey(), randomBytes(32));
        // Encrypting moves the state forward, so what is saved is a session in use and not merely
        // a freshly made one.
        ratchetEncrypt(sender, "one");
        wait(store().saveSession("peer", sender));
        // Sealed in the message store, beside the texts it opens; nowhere else.
        QVERIFY(!prefs().contains("crypto:u1:session:peer"));
        QCOMPARE(readSecret("crypto:u1:session:peer").status, SecretRead::Absent);
        QCOMPARE(readSealed("u1", "session:peer").value_or(QString()).toUtf8(), sender.toJson());
        restart();
        const auto back = wait(store().loadSession("peer"));
        QVERIFY(back);
        QCOMPARE(back->toJson(), sender.toJson());
        QVERIFY(!wait(store().loadSession("other")));

        wait(store().deleteSession("peer"));
        QVERIFY(!wait(store().loadSession("peer")));
        QCOMPARE(readSecret("crypto:u1:session:peer").status, SecretRead::Absent);
        // Deleting has to clear both places a session can be in, or the next load would find the
        // one left over.
        QVERIFY(!readSealed("u1", "session:peer"));
        wait(store().deleteSession("peer"));  // deleting nothing is fine

        // A session an older version kept in the secret store reads, and moves at its next save.
        writeSecret("crypto:u1:session:old", QString::fromUtf8(sender.toJson()));
        QCOMPARE(wait(store().loadSession("old"))->toJson(), sender.toJson());
        wait(store().saveSession("old", sender));
        // Saving writes to the message store and removes the entry in the secret store, so the
        // load below can only come from the new place.
        QCOMPARE(readSecret("crypto:u1:session:old").status, SecretRead::Absent);
        QCOMPARE(wait(store().loadSession("old"))->toJson(), sender.toJson());
    }

    void peerIdentities()
    {
        QVERIFY(!wait(store().loadPeerIdentity("p")));
        const QString id = encodeIdentityPublic(randomBytes(32), randomBytes(32));
        wait(store().savePeerIdentity("p", id));
        QCOMPARE(wait(store().loadPeerIdentity("p")), std::optional<QString>(id));
        // Found as plain text in the preferences: it is made of public keys only, unlike the
        // identity and the sessions.
        QCOMPARE(prefs().getString("crypto:u1:peer_id_pub:p"), std::optional<QString>(id));
    }

    void plaintextCacheIsEncrypted()
    {
        QVERIFY(!wait(store().loadPlaintext("m1")));
        const QString text = QStringLiteral("встречаемся в 7");
        wait(store().savePlaintext("m1", text));
        QVERIFY(!prefs().contains("crypto:u1:pt:m1"));
        // Sealed under the user's local-store key in the message store, never in clear on disk.
        const auto key = wait(keyOf("u1").load(false));
        // Nothing here asked for a key to be created, so its presence shows that saving the text
        // did so.
        QVERIFY(key);
        QCOMPARE(b64d(QStringView(readSecret("qel:store:key:u1").value)), *key);
        QCOMPARE(readSealed("u1", "pt:m1"), std::optional<QString>(text));
        // Makes sure the row has been written before the files are searched; otherwise finding no
        // clear text would prove nothing.
        wait(_s->rows.flush());
        // SQLite can keep recent rows in its write-ahead log, the "-wal" file, so the main file
        // alone is not enough. The log need not exist, and a file that does not open is passed
        // over.
        for (const QString& name : {MessageRows::fileName(), MessageRows::fileName() + "-wal"}) {
            QFile file(support() + "/" + name);
            if (file.open(QIODevice::ReadOnly))
                QVERIFY(!file.readAll().contains(text.toUtf8()));
        }
        QCOMPARE(wait(store().loadPlaintext("m1")), std::optional<QString>(text));

        // Older entries: "sent_pt:" only, clear text; "pt:" wins when both exist.
        QVERIFY(wait(prefs().setString("crypto:u1:sent_pt:m2", "old sent")));
        QCOMPARE(wait(store().loadPlaintext("m2")), std::optional<QString>("old sent"));
        QVERIFY(wait(prefs().setString("crypto:u1:pt:m2", "old clear")));
        // "m2" now has both older entries, and the answer changes from the "sent_pt:" text to the
        // "pt:" one.
        QCOMPARE(wait(store().loadPlaintext("m2")), std::optional<QString>("old clear"));
        QVERIFY(wait(prefs().setString("crypto:u1:sent_pt:m1", "loser")));
        // The sealed row for "m1" also wins over a "sent_pt:" entry added later.
        QCOMPARE(wait(store().loadPlaintext("m1")), std::optional<QString>(text));

        // A damaged value is an error, not a silent empty text.
        QVERIFY(wait(prefs().setString("crypto:u1:pt:m3", "enc:" + b64e(QByteArray(40, 'x')))));
        // The value has the "enc:" prefix and valid Base64, so it is taken for a sealed one and
        // fails only when its authentication is checked.
        QVERIFY(throwsOf<AuthenticationError>(store().loadPlaintext("m3")));
    }

    void localStoreKeyIsCreatedOnce()
    {
        // The local store and the plaintext cache may ask at the same moment.
        auto a = keyOf("u9").load(true);
        // Started before the first result is collected. If each call made a key of its own,
        // whatever was sealed under the one that was not kept could no longer be opened.
        auto b = keyOf("u9").load(true);
        const auto ka = wait(std::move(a));
        const auto kb = wait(std::move(b));
        QVERIFY(ka && kb);
        QCOMPARE(ka->size(), 32);
        QCOMPARE(*ka, *kb);
        QCOMPARE(wait(keyOf("u9").load(false)), ka);
        // Asking without permission to create gives nothing for an unknown user.
        QVERIFY(!wait(keyOf("nobody").load(false)));

        // A stored key of the wrong shape is reported and left alone.
        writeSecret("qel:store:key:u8", b64e(QByteArray(16, 'k')));
        // Even with creation allowed, a stored key of 16 bytes instead of 32 is not replaced: a
        // new key would make everything sealed under the old one unreadable.
        QVERIFY(throwsOf<FormatError>(keyOf("u8").load(true)));
        QCOMPARE(readSecret("qel:store:key:u8").value, b64e(QByteArray(16, 'k')));
    }
};

// No GUI is needed, but the core application is, since the event loops in wait depend on it.
QTEST_GUILESS_MAIN(TestCryptoStore)
#include "tst_crypto_store.moc"
