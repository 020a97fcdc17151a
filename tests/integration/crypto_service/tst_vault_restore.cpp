// The key vault restore against the real test server, with vaults sealed here by OpenSSL
// directly (PBKDF2-HMAC-SHA-256 and AES-256-GCM), and the probe's vault and self-chat operations.

#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto_fixture.h"
#include "sealed_vault.h"
#include "e2ee/vault_service.h"
#include "storage/local_store_key.h"
#include "storage/local_store_service.h"
#include "storage/sealed_value.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTimer>

using namespace qel;
using namespace qel::test;

namespace {

// Compact JSON keeps the whole object on one line, because line breaks inside strings are escaped.
// The probe test relies on that when it ends each request with a newline.
QByteArray text(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The spaces at both ends and the character outside the BMP are deliberate. The password has to
// reach key derivation as its exact UTF-8 bytes, and wrongPassword() shows that the trimmed form
// opens nothing.
const QString kPassword = QStringLiteral("  correct horse 🐎  ");

}  // namespace

// The slots share one running server, started once in initTestCase(), while init() gives each
// slot, and each row of a data-driven slot, fresh stores and users. QObject has to stay the first
// base class, as moc requires.
class TestVaultRestore : public QObject, public CryptoFixture {
    Q_OBJECT

    TestUser _user;
    // Owner of the foreign members mixed into the vault. Its token also serves to fetch the bundle
    // of `_user` from the server as another user would.
    TestUser _other;
    // The identity held in the vault. It differs from the one init() publishes for `_user`, so a
    // test can tell a restored identity from the device's own.
    IdentityMaterial _identity;
    QByteArray _storeKey;
    // A parsable ratchet state, because the restore checks session entries and refuses the whole
    // vault over a damaged one. No message is ever exchanged with it.
    QString _sessionJson;
    QString _peerIdentity;

    // Full key of an entry that belongs to `_user`. The same name under the id of `_other` gives a
    // key that the restore has to pass over.
    QString own(const QString& name) const { return PersistentCryptoStore::entryKey(_user.id, name); }

    // A vault of another installation of `_user`, with members that are not theirs mixed in.
    QJsonObject vaultPlaintext()
    {
        // Keys 0 to 4, which makes 5 the matching value of `otpk_next_id` below. Tests that change
        // one of the two members work from this pair.
        OneTimePreKeyPool pool;
        for (const OneTimePreKey& k : generateOneTimePreKeys(0, 5))
            pool.insert(k.keyId, b64e(k.keyPair.privateSeed()));
        const QString p = QStringLiteral("peer-1");
        // A fresh object is built on each call, so a test may change its copy freely. The
        // identity, the pool and the sessions are JSON documents stored as text inside this JSON,
        // not nested objects.
        return QJsonObject{
            {"identity", QString::fromUtf8(_identity.toJson())},
            {"store_key", b64e(_storeKey)},
            {"otpk_local", QString::fromUtf8(oneTimePreKeyPoolToJson(pool))},
            {"otpk_next_id", 5},
            {"sessions", QJsonObject{{own("session:" + p), _sessionJson},
                                     {PersistentCryptoStore::entryKey(_other.id, "session:" + p), _sessionJson},
                                     {own("session:numeric"), 5},
                                     {own("identity"), "not an identity"},
                                     {own("otpk_pool_version"), "2"}}},
            {"peer_ids", QJsonObject{{own("peer_id_pub:" + p), _peerIdentity}}},
            {"chats", QJsonObject{{"qel:chats:" + _user.id + ":" + p, "enc:chat"},
                                  {"qel:chats:" + _other.id + ":" + p, "enc:foreign"},
                                  {"qel:chats:" + _user.id, "enc:no peer"},
                                  {"unrelated:key", "x"}}},
            {"plains", QJsonObject{{"qel:plains:" + _user.id + ":" + p, "enc:plains"}, {own("pt:m1"), "enc:pt"}}},
            {"reactions", QJsonArray{QStringLiteral("qel:react:") + _user.id + ":" + p}},
            {"channels", QJsonObject{{"qel:channels:" + _user.id, "enc:channels"},
                                     {"qel:friends:" + _user.id, "enc:friends"},
                                     {"qel:channels:" + _other.id, "enc:foreign"}}}};
    }

    // A failing QVERIFY returns only from this helper. The slot is marked as failed, but its
    // remaining lines still run.
    void place(const QJsonObject& sealed) { QVERIFY(server->placeVault(_user.id, sealed)); }

    // Everything the refusal tests expect to stay untouched: the raw bytes of the secrets file and
    // each preference as "key=value". Comparing bytes also catches a rewrite of the file that
    // changes only its layout.
    struct Snapshot {
        QByteArray secrets;
        QStringList keys;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot()
    {
        QStringList keys;
        // Text is tried first, then an integer. A preference that reads as neither is listed with
        // -1, so for such an entry only its presence is compared.
        for (const QString& k : prefs().keys())
            keys << k + "=" + prefs().getString(k).value_or(QString::number(prefs().getInt(k).value_or(-1)));
        return {secretsFile(), keys};
    }

private Q_SLOTS:
    void initTestCase() { startServer(); }

    // The order matters: the stores are emptied before users are made, and publishing comes last
    // because it needs the user. Publishing leaves the device with its own identity and 30
    // one-time pre-keys, so its next id is 30 when a restore begins.
    void init()
    {
        freshStores();
        _user = newUser("vault");
        _other = newUser("other");
        _identity = generateIdentityMaterial();
        _storeKey = secureRandom(32);
        const IdentityMaterial peer = generateIdentityMaterial();
        // The shared secret is random and known to no peer. The state only has to parse and to
        // compare equal after the restore.
        _sessionJson = QString::fromUtf8(ratchetInitSender(peer.signedPreKeyPublic, secureRandom(32)).toJson());
        _peerIdentity = encodeIdentityPublic(peer.identityPublic, peer.signingPublic);
        // The new device: signed in, its own identity published, no conversations yet.
        publish(_user);
    }

    void cleanup() { done(); }

    void noVault()
    {
        // An absent vault is an ordinary result and not an error: restoreKeys() answers false, and
        // neither the secrets file nor the preferences change.
        const Snapshot before = snapshot();
        QVERIFY(!await(sessionOf(_user).vault().hasRemoteVault()));
        QVERIFY(!await(sessionOf(_user).vault().restoreKeys(kPassword)));
        QCOMPARE(snapshot(), before);
    }

    void restore()
    {
        place(sealVault(kPassword, text(vaultPlaintext())));
        QVERIFY(await(sessionOf(_user).vault().hasRemoteVault()));
        QVERIFY(await(sessionOf(_user).vault().restoreKeys(kPassword)));

        // The local reference hides the fixture's method of the same name, which is why the call
        // on the right needs `this->`.
        PreferencesStore& prefs = this->prefs();
        const QString p = QStringLiteral("peer-1");
        // Secrets to the secret store, the rest to the preferences.
        QCOMPARE(storedSecret(own("identity")).toUtf8(), _identity.toJson());
        QCOMPARE(storedSecret("qel:store:key:" + _user.id), b64e(_storeKey));
        // The five restored keys (the device's own pool was replaced) and the 30 published after.
        QCOMPARE(QJsonDocument::fromJson(storedSecret(own("otpk_local")).toUtf8()).object().size(), 35);
        QCOMPARE(storedSecret(own("session:" + p)), _sessionJson);
        // Secrets must not appear in the preferences as well. The checks above would still pass if
        // the restore wrote them to both places.
        for (const QString& key : {own("identity"), own("otpk_local"), own("session:" + p)})
            QVERIFY(!prefs.contains(key));
        QCOMPARE(prefs.getString(own("peer_id_pub:" + p)), _peerIdentity);
        QCOMPARE(prefs.getString("qel:chats:" + _user.id + ":" + p), QStringLiteral("enc:chat"));
        QCOMPARE(prefs.getString("qel:plains:" + _user.id + ":" + p), QStringLiteral("enc:plains"));
        QCOMPARE(prefs.getString(own("pt:m1")), QStringLiteral("enc:pt"));
        QCOMPARE(prefs.getString("qel:channels:" + _user.id), QStringLiteral("enc:channels"));
        QCOMPARE(prefs.getString("qel:friends:" + _user.id), QStringLiteral("enc:friends"));
        // Passed over: other users' members, members that are not strings or not owned, a
        // section of another type, and the entries the vault does not own.
        QVERIFY(storedSecret(PersistentCryptoStore::entryKey(_other.id, "session:" + p)).isEmpty());
        QVERIFY(!prefs.contains(PersistentCryptoStore::entryKey(_other.id, "session:" + p)));
        QVERIFY(!prefs.contains("qel:chats:" + _other.id + ":" + p));
        QVERIFY(!prefs.contains("qel:channels:" + _other.id));
        QVERIFY(!prefs.contains("qel:chats:" + _user.id));
        QVERIFY(!prefs.contains("unrelated:key"));
        // The number 5 under a session name must not be turned into text or stored in either
        // place. It is skipped without failing the restore, unlike a session whose text does not
        // parse.
        QVERIFY(!prefs.contains(own("session:numeric")) && storedSecret(own("session:numeric")).isEmpty());
        QVERIFY(!prefs.contains("qel:react:" + _user.id + ":" + p));

        // The caches were dropped and the keys published again as a full sync.
        const auto after = as(_user);
        // The start id is the vault's `otpk_next_id`. The device's own counter stood at 30, so a
        // log line with 30 here would mean that a stale counter survived the restore.
        QVERIFY(hasLog("PreKeys", "Generated 30 fresh OTPKs (startId: 5, fullSync: true)"));
        QVERIFY(hasLog("PreKeys", "KeyBundle published to server (30 new OTPKs uploaded, replace=true)"));
        QCOMPARE(await(storeOf(_user).otpkPoolVersion()), 2);
        // The server holds 30 keys while the device holds 35. The upload replaced the 30 keys
        // published in init() and carried only the new ones, so the five restored keys stay local.
        QCOMPARE(serverCount(_user), 30);
        const TestReply bundle = server->request("GET", "/keys/bundle/" + _user.id, QJsonValue::Undefined, _other.token);
        QCOMPARE(bundle.object().value("identity_key").toString(), encodeIdentityPublic(_identity.identityPublic, _identity.signingPublic));
        // The next encryption uses the restored identity.
        const QString note = orError(after->encryptForPeer(_user.id, QStringLiteral("после восстановления")));
        // Opening the note with `_identity` proves that encryption dropped the identity cached
        // from init(). With the stale one the decryption would fail.
        QCOMPARE(decryptSelfEnvelope(_identity, objectOf(note)), QStringLiteral("после восстановления"));
    }

    void localStoreReadsTheRestoredHistory()
    {
        const QString p = QStringLiteral("peer-1");
        ChatMessage m;
        m.id = QStringLiteral("m1");
        m.senderId = p;
        m.receiverId = _user.id;
        m.content = QStringLiteral("{}");
        m.createdAt = IsoTime::nowUtc();
        // toObject() returns a copy, so each section is taken out, extended and inserted back.
        // Without the insert the sealed history would never reach the vault.
        QJsonObject vault = vaultPlaintext();
        QJsonObject chats = vault.value("chats").toObject();
        // Sealed with the vault's store key and not the device's. The message is readable after
        // the restore only if the store key was replaced on disk and in memory.
        chats.insert(LocalStoreService::chatKey(_user.id, p), sealValue(_storeKey, QString::fromUtf8("[" + m.toJson() + "]")));
        vault.insert("chats", chats);
        // A channel's history, in the layout the vault keeps it.
        ChannelMessage post;
        post.id = QStringLiteral("c1");
        post.channelId = QStringLiteral("chan-1");
        post.senderId = p;
        post.content = QStringLiteral("в канале");
        post.createdAt = IsoTime::nowUtc();
        const QString channelKey = LocalStoreService::channelKey(_user.id, post.channelId);
        QJsonObject channels = vault.value("channels").toObject();
        channels.insert(channelKey, sealValue(_storeKey, QString::fromUtf8("[" + post.toJson() + "]")));
        vault.insert("channels", channels);
        place(sealVault(kPassword, text(vault)));
        // The local store has this device's key in memory (it saved a chat with it) and an empty
        // history of the peer.
        ChatMessage other = m;
        other.id = QStringLiteral("m0");
        other.senderId = QStringLiteral("peer-0");
        await(sessionOf(_user).localStore().saveChatMessage(QStringLiteral("peer-0"), other, QStringLiteral("x")));
        // This load is more than a check: it makes the local store look up the peer before the
        // restore. The later load must not repeat the empty answer given here.
        QVERIFY(await(sessionOf(_user).localStore().loadChatMessages(p)).isEmpty());
        QVERIFY(await(sessionOf(_user).vault().restoreKeys(kPassword)));
        const QList<ChatMessage> history = await(sessionOf(_user).localStore().loadChatMessages(p));
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first().id, QStringLiteral("m1"));
        // The channel's posts are rows now; the restored value is gone.
        QCOMPARE(await(sessionOf(_user).localStore().loadChannelMessages(post.channelId)), QList<ChannelMessage>{post});
        QVERIFY(!prefs().contains(channelKey));
    }

    // An empty or wrongly typed optional member leaves the device's own value in place, while the
    // rest of the vault is still restored. The identity is the counterpart: a vault without it is
    // refused.
    void membersPassedOver()
    {
        QJsonObject vault = vaultPlaintext();
        vault.insert("store_key", "");
        // The digit is sent as text. If it were converted, the log below would show start id 7
        // instead of 30.
        vault.insert("otpk_next_id", "7");
        vault.insert("otpk_local", "");
        const QString storeKeyBefore = storedSecret("qel:store:key:" + _user.id);
        const QString poolBefore = storedSecret(own("otpk_local"));
        place(sealVault(kPassword, text(vault)));
        QVERIFY(await(sessionOf(_user).vault().restoreKeys(kPassword)));
        QCOMPARE(storedSecret("qel:store:key:" + _user.id), storeKeyBefore);
        QCOMPARE(storedSecret(own("identity")).toUtf8(), _identity.toJson());
        // The next id stayed where this device had it (30), the publication went on from there.
        QVERIFY(hasLog("PreKeys", "Generated 30 fresh OTPKs (startId: 30, fullSync: true)"));
        // With no pool in the vault the device keeps its own, and the publication adds 30 keys to
        // it. In restore() the pool is replaced first, which gives 5 + 30.
        QCOMPARE(QJsonDocument::fromJson(storedSecret(own("otpk_local")).toUtf8()).object().size(),
                 QJsonDocument::fromJson(poolBefore.toUtf8()).object().size() + 30);
    }

    // Two pre-keys must not share an id. The highest restored id is 4, so counting goes on from 5
    // although the vault says 2; starting at 2 would overwrite the restored keys 2, 3 and 4.
    void nextIdStaysAboveRestoredKeys()
    {
        QJsonObject vault = vaultPlaintext();
        vault.insert("otpk_next_id", 2);  // below the ids 0..4 of the restored pool
        place(sealVault(kPassword, text(vault)));
        QVERIFY(await(sessionOf(_user).vault().restoreKeys(kPassword)));
        QVERIFY(hasLog("PreKeys", "Generated 30 fresh OTPKs (startId: 5, fullSync: true)"));
    }

    // Each `change` reads as "part=damage" and is interpreted by the test below. The expected
    // error is compared in full, so the entry name in front of the cause is part of what is
    // checked.
    void refusedBeforeAnythingIsWritten_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("error");
        QTest::newRow("identity missing") << "identity=" << "JSON key \"identity\": expected text";
        QTest::newRow("identity not JSON") << "identity=x" << "Key vault entry \"identity\": Invalid identity JSON";
        QTest::newRow("identity seed short") << "identity=seed" << "Key vault entry \"identity\": JSON key \"x_priv\": expected 32 bytes, got 31";
        QTest::newRow("identity keys mismatched") << "identity=mismatch" << "Key vault entry \"identity\": The key vault's identity does not match its keys";
        QTest::newRow("store key 31 bytes") << "store_key=short" << "Key vault entry \"store_key\": The key vault's local store key is not 32 bytes";
        QTest::newRow("pool seed 31 bytes") << "otpk_local=short" << "Key vault entry \"otpk_local\": One-time pre-key 3: expected 32 bytes";
        QTest::newRow("session damaged") << "session=damaged" << "Key vault entry \"session:peer-1\": Invalid ratchet state JSON";
        QTest::newRow("peer identity damaged") << "peer=damaged" << "Key vault entry \"peer_id_pub:peer-1\": Invalid identity public key format";
        QTest::newRow("not the sections form") << "plaintext=[1]" << "Unsupported key vault format";
        QTest::newRow("not JSON") << "plaintext={broken" << "Invalid key vault JSON";
        QTest::newRow("sealed parts not JSON") << "sealed=json" << "Invalid key vault JSON";
        QTest::newRow("salt missing") << "sealed=salt" << "JSON key \"salt\": expected text";
        QTest::newRow("nonce not Base64") << "sealed=nonce" << "Invalid Base64 text";
    }

    void refusedBeforeAnythingIsWritten()
    {
        QFETCH(QString, change);
        QFETCH(QString, error);
        QJsonObject vault = vaultPlaintext();
        QByteArray plaintext;
        // An editable copy of the identity. The two rows that damage a field change this copy, and
        // it is put into the vault only after the chain of cases.
        QJsonObject identity = QJsonDocument::fromJson(_identity.toJson()).object();
        if (change == "identity=")
            vault.remove("identity");
        else if (change == "identity=x")
            vault.insert("identity", "x");
        else if (change == "identity=seed")
            identity.insert("x_priv", b64e(QByteArray(31, 's')));
        else if (change == "identity=mismatch")
            identity.insert("x_pub", b64e(generateIdentityMaterial().identityPublic));
        else if (change == "store_key=short")
            vault.insert("store_key", b64e(QByteArray(31, 'k')));
        else if (change == "otpk_local=short")
            vault.insert("otpk_local", QString(R"({"3":"%1"})").arg(b64e(QByteArray(31, 'o'))));
        else if (change == "session=damaged")
            vault.insert("sessions", QJsonObject{{own("session:peer-1"), "not json"}});
        else if (change == "peer=damaged")
            vault.insert("peer_ids", QJsonObject{{own("peer_id_pub:peer-1"), "abc"}});
        else if (change.startsWith("plaintext="))
            plaintext = change.mid(10).toUtf8();
        // Only the "seed" and "mismatch" rows match these prefixes. For "identity=" and
        // "identity=x" the copy must not be written back, as it would undo the removal or the
        // replacement made above.
        if (change.startsWith("identity=s") || change.startsWith("identity=m"))
            vault.insert("identity", QString::fromUtf8(QJsonDocument(identity).toJson(QJsonDocument::Compact)));
        // An empty `plaintext` means that the row damages the vault object or the sealed form.
        // Otherwise the row's own bytes are sealed with the right password, so decryption succeeds
        // and the error comes from reading the content.
        QJsonObject sealed = sealVault(kPassword, plaintext.isEmpty() ? text(vault) : plaintext);
        if (change == "sealed=json")
            sealed.insert("encrypted_vault", "{nonce");
        else if (change == "sealed=salt")
            sealed.remove("salt");
        else if (change == "sealed=nonce") {
            // `encrypted_vault` is JSON text inside the JSON object, so it is parsed, changed and
            // turned back into text to reach the nonce.
            QJsonObject parts = objectOf(sealed.value("encrypted_vault").toString());
            parts.insert("nonce", "@@@@");
            sealed.insert("encrypted_vault", QString::fromUtf8(text(parts)));
        }
        place(sealed);

        // Taken after the vault is placed and just before the restore, so a difference can only
        // come from the refused restore itself.
        const Snapshot before = snapshot();
        QCOMPARE(errorOf<FormatError>(sessionOf(_user).vault().restoreKeys(kPassword)), error);
        QCOMPARE(snapshot(), before);
    }

    void wrongPassword_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("another password") << QStringLiteral("correct horse");
        QTest::newRow("the password trimmed") << kPassword.trimmed();
    }

    // A wrong password yields another AES key, which shows up as a failed GCM tag. The restore
    // therefore stops with an authentication error before there is any plaintext to read.
    void wrongPassword()
    {
        QFETCH(QString, typed);
        place(sealVault(kPassword, text(vaultPlaintext())));
        const Snapshot before = snapshot();
        QVERIFY(errorOf<AuthenticationError>(sessionOf(_user).vault().restoreKeys(typed)).contains("wrong message authentication code"));
        QCOMPARE(snapshot(), before);
    }

    void sessionThatEndedRestoresNothing()
    {
        place(sealVault(kPassword, text(vaultPlaintext())));
        // The reference is taken while the session is open, so the restore is asked of that same
        // session after it closed. A valid vault and the right password do not help then: the call
        // fails with `noUser`.
        Session& session = sessionOf(_user);
        const Snapshot before = snapshot();
        await(session.close());
        QCOMPARE(failureOf(session.vault().restoreKeys(kPassword)), CryptoFailure::noUser);
        QCOMPARE(snapshot(), before);
    }

    void failedWriteStillResetsTheCaches()
    {
        place(sealVault(kPassword, text(vaultPlaintext())));
        // The restart comes before the file is overwritten, so the new services meet the damaged
        // file and not secrets read earlier.
        restartProcess();
        const QString path = root->paths().appSupportDir + "/secrets.json";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{ damaged");
        }
        // Decrypted data in memory (the key cannot be read, so only there).
        LocalStoreService& store = sessionOf(_user).localStore();
        await(store.cacheMedia(QStringLiteral("photo"), QByteArray("decrypted")));
        QCOMPARE(store.mediaCache().memoryCount(), 1);
        // Only the kind of error is checked, and its wording is left open.
        QVERIFY(!errorOf<CryptoStoreError>(sessionOf(_user).vault().restoreKeys(kPassword)).startsWith('<'));
        QCOMPARE(store.mediaCache().memoryCount(), 0);  // reset although the first write failed
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The unreadable file keeps its exact bytes. Replacing it with a new one would lose
        // whatever could still be recovered from it.
        QCOMPARE(f.readAll(), QByteArray("{ damaged"));
    }

    // A restore whose writes the secret store refuses, from the first one on (a folder stands
    // where its new file would be made) or midway (the session that would grow the file beyond
    // what is read back): every session stays as it was, the one sealed in the message store,
    // the one an older version kept in the secret store, and the one this device never had, and
    // so do the identity, the store key and the preferences the restore had already written.
    void failedRestoreLeavesTheSessions_data()
    {
        QTest::addColumn<bool>("midway");
        QTest::newRow("every write refused") << false;
        QTest::newRow("a write refused midway") << true;
    }

    void failedRestoreLeavesTheSessions()
    {
        QFETCH(bool, midway);
        const IdentityMaterial peer = generateIdentityMaterial();
        // Each call mixes in a new random secret, so no two states are equal. That lets the final
        // checks tell the old session from the one in the vault.
        const auto ratchet = [&] { return ratchetInitSender(peer.signedPreKeyPublic, secureRandom(32)); };
        // In this order in the plan.
        const QString older = QStringLiteral("session:a-older"), sealed = QStringLiteral("session:b-sealed"),
                      absent = QStringLiteral("session:c-new");
        const QByteArray sealedBefore = ratchet().toJson(), olderBefore = ratchet().toJson();
        // mid(8) cuts off "session:", which is 8 characters long, because the store takes the bare
        // peer id.
        await(storeOf(_user).saveSession(sealed.mid(8), RatchetState::fromJsonText(sealedBefore)));
        QJsonObject sessions;
        // The order of this list has no effect, since QJsonObject keeps its keys sorted. The
        // letters a, b and c in the names are what puts the new session last.
        for (const QString& name : {sealed, older, absent})
            sessions.insert(own(name), QString::fromUtf8(ratchet().toJson()));
        const QJsonObject vault{{"identity", QString::fromUtf8(_identity.toJson())},
                                {"store_key", b64e(_storeKey)},
                                {"sessions", sessions}};
        place(sealVault(kPassword, text(vault)));

        restartProcess();
        const QString support = root->paths().appSupportDir;
        QJsonObject file = QJsonDocument::fromJson(secretsFile()).object();
        file.insert(own(older), QString::fromUtf8(olderBefore));
        // The padding makes the file reach the limit exactly when the last secret before `absent`
        // is written. If the limit were 1000 bytes and those secrets came to 400, the padding
        // would be 600 characters, and the next session would go over.
        if (midway) {
            // Padding that lets every secret of the plan up to the last session in, not that one.
            QJsonObject upTo = file;
            // The empty member is added before measuring, so its name and quotes are already
            // counted. Each padding character then adds exactly one byte.
            upTo.insert(QStringLiteral("padding"), QString());
            qint64 fits = 0;
            // The service's own plan supplies the entries and their order. An insert under an
            // existing key replaces its value, so the sizes follow the file as the restore would
            // grow it.
            for (const VaultEntry& entry : VaultService::planRestore(vault, _user.id)) {
                if (!entry.secret)
                    continue;
                upTo.insert(entry.key, entry.text);
                if (entry.key != own(absent))
                    fits = QJsonDocument(upTo).toJson(QJsonDocument::Compact).size();
            }
            file.insert(QStringLiteral("padding"), QString(SecretStore::kMaxFileBytes - fits, u'x'));
        } else {
            // The inner folder keeps "secrets.json.tmp" from being empty, so it cannot be removed
            // like a file or an empty folder to make room for the new file.
            QVERIFY(QDir().mkpath(support + "/secrets.json.tmp/inside"));
        }
        {
            QFile f(support + "/secrets.json");
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QJsonDocument(file).toJson(QJsonDocument::Compact));
        }

        // Reads the file again on each call, so it shows what is on disk and not what a service
        // holds in memory.
        const auto keys = [&] {
            const QJsonObject held = QJsonDocument::fromJson(secretsFile()).object();
            return QStringList{held.value(own("identity")).toString(), held.value(localStoreKeyName(_user.id)).toString()};
        };
        const QStringList keysBefore = keys();
        // Both values must exist beforehand. Otherwise two missing entries would compare equal and
        // the check after the restore would prove nothing.
        QVERIFY(!keysBefore.contains(QString()));
        const QStringList prefsBefore = snapshot().keys;

        QVERIFY(!errorOf<CryptoStoreError>(sessionOf(_user).vault().restoreKeys(kPassword)).startsWith('<'));
        if (midway)
            QCOMPARE(countLogs("Secrets", "A write would grow the secrets file"), 1);
        // A session that does not exist comes back as an empty array, which is what the new peer's
        // session has to give.
        const auto stored = [&](const QString& name) {
            const std::optional<RatchetState> state = await(storeOf(_user).loadSession(name.mid(8)));
            return state ? state->toJson() : QByteArray();
        };
        // The first pass asks the services that went through the failed restore, memory included.
        // The second asks after a restart, so it depends on what was really stored.
        for (int run = 0; run < 2; ++run) {
            if (run)
                restartProcess();
            QCOMPARE(keys(), keysBefore);
            QCOMPARE(snapshot().keys, prefsBefore);
            QCOMPARE(stored(sealed), sealedBefore);
            QCOMPARE(stored(older), olderBefore);
            QCOMPARE(stored(absent), QByteArray());
        }
    }

    void keyDerivationLeavesTheEventLoopFree()
    {
        const QByteArray salt = secureRandom(16);
        int ticks = 0;
        QTimer timer;
        // A timer with interval 0 fires on each pass of the event loop, so `ticks` counts how
        // often the loop ran while the key was derived.
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();
        QElapsedTimer clock;
        clock.start();
        // If the derivation ran on this thread, the loop would stand still for its whole length
        // and the count would stay near zero.
        const QByteArray key = await(sessionOf(_user).vault().deriveKey(kPassword, salt));
        const qint64 elapsed = clock.elapsed();
        timer.stop();
        QCOMPARE(key, pbkdf2(kPassword.toUtf8(), salt, 100000));
        // The limit is low on purpose, so that a fast or busy machine still passes. The message
        // gives the elapsed time to help judge a failure.
        QVERIFY2(ticks > 5, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
    }

    void probeOperations()
    {
        QProcess probe;
        probe.start(QStringLiteral(CRYPTO_PROBE_PATH), {});
        QVERIFY(probe.waitForStarted());
        // One request line gets one answer line. The limit of 20 seconds applies to each wait, and
        // a probe that exits or stays silent gives an object without the expected members, so the
        // comparisons fail instead of hanging.
        const auto ask = [&](const QJsonObject& request) {
            probe.write(text(request) + '\n');
            while (!probe.canReadLine()) {
                if (!probe.waitForReadyRead(20000))
                    return QJsonObject{{"probe", "no answer"}};
            }
            return QJsonDocument::fromJson(probe.readLine()).object();
        };
        const QJsonObject identity = QJsonDocument::fromJson(_identity.toJson()).object();

        const QJsonObject sealedNote = ask({{"op", "self_encrypt"}, {"identity", identity}, {"plaintext", "заметка"}});
        QCOMPARE(sealedNote.value("ok"), QJsonValue(true));
        QCOMPARE(sealedNote.value("envelope").toObject().value("v").toInt(), 2);
        QCOMPARE(decryptSelfEnvelope(_identity, sealedNote.value("envelope").toObject()), QStringLiteral("заметка"));
        // The envelope goes in as text here and as an object in the refused request below. The
        // probe reads both forms.
        const QJsonObject opened = ask({{"op", "self_decrypt"}, {"identity", identity},
                                        {"envelope", QString::fromUtf8(encryptSelfEnvelope(_identity, "от сервиса"))}});
        QCOMPARE(opened.value("plaintext").toString(), QStringLiteral("от сервиса"));
        const QJsonObject other = QJsonDocument::fromJson(generateIdentityMaterial().toJson()).object();
        // A valid envelope with someone else's identity must be reported as kind "auth", the same
        // kind a wrong vault password gives.
        const QJsonObject refused = ask({{"op", "self_decrypt"}, {"identity", other}, {"envelope", sealedNote.value("envelope")}});
        QCOMPARE(refused.value("ok"), QJsonValue(false));
        QCOMPARE(refused.value("error_kind").toString(), QStringLiteral("auth"));

        const QJsonObject vault = vaultPlaintext();
        const QJsonObject sealed = sealVault(kPassword, text(vault));
        const QJsonObject decrypted = ask({{"op", "vault_decrypt"}, {"password", kPassword}, {"salt", sealed.value("salt")},
                                           {"encrypted_vault", sealed.value("encrypted_vault")}});
        // The probe returns the vault as it was sealed, including the foreign and wrongly typed
        // members. Sorting those out belongs to the restore and not to the decryption.
        QCOMPARE(decrypted.value("vault").toObject(), vault);
        const QJsonObject wrong = ask({{"op", "vault_decrypt"}, {"password", kPassword.trimmed()}, {"salt", sealed.value("salt")},
                                       {"encrypted_vault", sealed.value("encrypted_vault")}});
        QCOMPARE(wrong.value("error_kind").toString(), QStringLiteral("auth"));
        // Closing its input is the signal for the probe to end. It has to exit by itself within 10
        // seconds.
        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished(10000));
    }
};

// The tests need an event loop for their awaits and timers but no display, which the guiless main
// provides. The moc include after it is needed because the Q_OBJECT class is declared in a source
// file.
QTEST_GUILESS_MAIN(TestVaultRestore)
#include "tst_vault_restore.moc"
