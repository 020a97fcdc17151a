// CryptoService against the real test server: envelopes, first contact, trust on first use,
// the self-chat, the per-peer order of work, and sessions that both users started at once.

#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto_fixture.h"
#include "storage/local_store_service.h"
#include "reference_peer.h"

#include "api/messages_api.h"
#include "data/message_outbox.h"
#include "net/ws_client.h"

#include <QJsonArray>
#include <QSignalSpy>

using namespace qel;
using namespace qel::test;

namespace {

// Compared as lists with the members of the sent text, so a field that is missing, extra or out of
// order fails. A later message carries the same fields without the four that start a session: 8
// instead of 12.
const QStringList kPrekeyKeys = {"v", "type", "identity_key", "ephemeral_key", "spk_id", "otpk_id",
                                 "dh", "pn", "n", "ciphertext", "nonce", "mac"};
const QStringList kMsgKeys = {"v", "type", "dh", "pn", "n", "ciphertext", "nonce", "mac"};

QString identityString(const IdentityMaterial& m)
{
    return encodeIdentityPublic(m.identityPublic, m.signingPublic);
}

// The stored pool is a JSON object with one member per key, so its size is the number of keys
// left; empty or unreadable text counts as 0.
int poolSize(const QString& poolJson)
{
    return QJsonDocument::fromJson(poolJson.toUtf8()).object().size();
}

}  // namespace

// Plays both sides of a conversation in one process: as() gives a user's service, encrypt() and
// decrypt() run through it, and storeOf() shows what it kept. Tests compare stored state before
// and after a refused message, or call restartProcess() in between, to see that nothing changed or
// got lost.
class TestCryptoService : public QObject, public CryptoFixture {
    Q_OBJECT

    QString sessionEntry(const TestUser& at, const TestUser& peer)
    {
        // No session gives an empty string. Comparing the JSON text before and after a call shows
        // whether any part of the stored ratchet state moved.
        const std::optional<RatchetState> session = await(storeOf(at).loadSession(peer.id));
        return session ? QString::fromUtf8(session->toJson()) : QString();
    }

    // Forgets everything `user` kept on this "device" about its keys and `peer`, as a new
    // installation would, and publishes a new identity.
    void newDevice(const TestUser& user, const TestUser& peer)
    {
        // A running service keeps the identity it has loaded, so the sessions end before the
        // entries are removed; otherwise it could go on with the old keys.
        endSessions();
        for (const QString& name : {QStringLiteral("identity"), QStringLiteral("otpk_local"), QStringLiteral("session:") + peer.id})
            QVERIFY(await(secrets().remove(PersistentCryptoStore::entryKey(user.id, name))));
        // The session is kept in the message store.
        auto session = makeSession(*root, user.id);
        await(session->localStore().forgetSealed({QStringLiteral("session:") + peer.id}));
        closeSession(session);
        publish(user);
    }

    // Sends one message through both services. QCOMPARE returns only from this helper: after a
    // mismatch the calling test is marked failed but runs on.
    void exchange(const TestUser& from, const TestUser& to, const QString& text)
    {
        const QString envelope = encrypt(from, to, text);
        QCOMPARE(decrypt(to, from, envelope), text);
    }

private Q_SLOTS:
    // One server serves all tests; init() and cleanup() run around each test function and again
    // for each data row, so rows share no local stores.
    void initTestCase() { startServer(); }
    void init() { freshStores(); }
    void cleanup() { done(); }

    // A service belongs to the session of one user; another user's session has its own, and a
    // service without a user refuses to work rather than guess one.
    void eachSessionHasItsOwnService()
    {
        // An empty user id makes a session with nobody signed in. The peer id is made up as well,
        // so getting noUser shows that the missing user is noticed before any bundle is asked for.
        auto nobody = makeSession(*root, QString(), QStringLiteral("no-token"));
        QCOMPARE(failureOf(nobody->crypto().encryptForPeer(QStringLiteral("p"), QStringLiteral("x"))), CryptoFailure::noUser);
        closeSession(nobody);

        const TestUser a = newUser("ann");
        const TestUser b = newUser("ben");
        const auto first = as(a);
        QCOMPARE(first->userId(), a.id);
        QCOMPARE(as(a), first);
        const auto second = as(b);
        QVERIFY(second != first);
        QCOMPARE(second->userId(), b.id);
        QVERIFY(!second->hasKeyChanged(a.id));
    }

    // The flag decides two results: otpk_id is a number and Bob's pool shrinks by one, or otpk_id
    // is null and the pool text stays the same.
    void firstContact_data()
    {
        QTest::addColumn<bool>("oneTimePreKeyLeft");
        QTest::newRow("with a one-time pre-key") << true;
        QTest::newRow("none left on the server") << false;
    }

    // Follows one session from its start: two messages from Alice before any answer, a replay of
    // the first, Bob's reply, and a third message after the turn. Alice's counters run pn 0 and n
    // 0, then 0 and 1, then 2 and 0.
    void firstContact()
    {
        QFETCH(bool, oneTimePreKeyLeft);
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        publish(a);
        if (!oneTimePreKeyLeft)
            drainOneTimePreKeys(b, a);
        const QString bobPoolBefore = storedSecret(PersistentCryptoStore::entryKey(b.id, "otpk_local"));

        const QString first = encrypt(a, b, QStringLiteral("Привет, Боб! 👋"));
        const QString second = encrypt(a, b, QStringLiteral("второе"));
        QCOMPARE(topLevelKeys(first.toUtf8()), kPrekeyKeys);
        QCOMPARE(topLevelKeys(second.toUtf8()), kMsgKeys);  // still before any reply
        const QJsonObject f = objectOf(first);
        const QJsonObject s = objectOf(second);
        QCOMPARE(f.value("v").toInt(), 1);
        QCOMPARE(f.value("type").toString(), QStringLiteral("prekey"));
        QCOMPARE(s.value("type").toString(), QStringLiteral("msg"));
        const auto aliceIdentity = await(storeOf(a).loadIdentity());
        QCOMPARE(f.value("identity_key").toString(), identityString(*aliceIdentity));
        QCOMPARE(b64d(f.value("ephemeral_key").toString()).size(), 32);
        QCOMPARE(f.value("spk_id").toInt(), 1);
        QCOMPARE(f.value("otpk_id").isDouble(), oneTimePreKeyLeft);
        QVERIFY(oneTimePreKeyLeft || f.value("otpk_id").isNull());
        // Same dh and n going from 0 to 1: both messages sit on one sending chain, and pn is 0
        // because no chain came before it.
        QCOMPARE(s.value("dh"), f.value("dh"));
        QCOMPARE(s.value("n").toInt(), 1);
        QCOMPARE(s.value("pn").toInt(), 0);
        QVERIFY(hasLog("Ratchet", "Encrypted message for peer " + b.id + " (prekey)"));
        QVERIFY(hasLog("Ratchet", "Encrypted message for peer " + b.id + " (msg)"));

        QCOMPARE(decrypt(b, a, first), QStringLiteral("Привет, Боб! 👋"));
        QCOMPARE(decrypt(b, a, second), QStringLiteral("второе"));
        QVERIFY(hasLog("Ratchet", "Decrypted incoming message from peer " + a.id + " (type: prekey)"));
        QCOMPARE(await(storeOf(b).loadPeerIdentity(a.id)), f.value("identity_key").toString());
        const QString bobPool = storedSecret(PersistentCryptoStore::entryKey(b.id, "otpk_local"));
        if (oneTimePreKeyLeft) {
            QCOMPARE(poolSize(bobPool), poolSize(bobPoolBefore) - 1);
            QVERIFY(!await(storeOf(b).peekOneTimePreKey(f.value("otpk_id").toInteger())));
        } else {
            QCOMPARE(bobPool, bobPoolBefore);
        }

        // The same first message again, once the key is gone and the session moved on.
        const QString session = sessionEntry(b, a);
        // The wording of the refusal is left open. What counts is that the stored session is
        // identical afterwards: a replay must neither replace it nor move it on.
        QVERIFY(!errorOf<CryptoError>(as(b)->decryptFromPeer(a.id, first)).startsWith('<'));
        QCOMPARE(sessionEntry(b, a), session);

        const QString reply = encrypt(b, a, QStringLiteral("ответ"));
        QCOMPARE(objectOf(reply).value("type").toString(), QStringLiteral("msg"));
        QCOMPARE(decrypt(a, b, reply), QStringLiteral("ответ"));
        const QString third = encrypt(a, b, QStringLiteral("третье"));
        const QJsonObject t = objectOf(third);
        QVERIFY(t.value("dh") != f.value("dh"));  // a ratchet turn
        // Reading Bob's reply made Alice start a new sending chain: numbering begins at 0 again,
        // and pn is 2 for the two messages she sent on the old one.
        QCOMPARE(t.value("pn").toInt(), 2);
        QCOMPARE(t.value("n").toInt(), 0);
        QCOMPARE(decrypt(b, a, third), QStringLiteral("третье"));
    }

    // An unusable one-time key counts as no key: Alice still writes, with otpk_id null, and Bob's
    // reading takes nothing from his pool.
    void incompleteOneTimePreKeyIsNotUsed()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        // Bob's bundle with a one-time pre-key whose public value is not 32 bytes.
        const IdentityMaterial bob = *await(storeOf(b).loadIdentity());
        // Everything but the one-time key is Bob's real signed material, so the 31-byte value is
        // the one thing out of order. Its id 0 is also in Bob's local pool, which lets the last
        // check see whether it was taken.
        const QJsonObject body{{"identity_key", identityString(bob)},
                               {"registration_id", bob.registrationId},
                               {"signed_prekey_id", bob.signedPreKeyId},
                               {"signed_prekey_public", b64e(bob.signedPreKeyPublic)},
                               {"signed_prekey_signature", b64e(bob.signedPreKeySignature)},
                               {"replace_one_time_prekeys", true},
                               {"one_time_prekeys", QJsonArray{QJsonObject{{"key_id", 0}, {"public_key", b64e(QByteArray(31, 'p'))}}}}};
        QCOMPARE(server->request("POST", "/keys/bundle", body, b.token).status, 200);
        const QString first = encrypt(a, b, QStringLiteral("без одноразового ключа"));
        QVERIFY(objectOf(first).value("otpk_id").isNull());
        QCOMPARE(decrypt(b, a, first), QStringLiteral("без одноразового ключа"));
        QVERIFY(await(storeOf(b).peekOneTimePreKey(0)));  // nothing consumed
    }

    // Alice mixes the one-time key into the shared secret; Bob, who no longer has it, derives
    // another one, and the message fails its authentication code. He must then store neither
    // session nor identity, as if the message had never come.
    void missingLocalOneTimePreKeyStoresNothing()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        publish(a);
        const QString first = encrypt(a, b, QStringLiteral("x"));
        const qint64 id = objectOf(first).value("otpk_id").toInteger();
        as(b);
        await(storeOf(b).consumeOneTimePreKey(id));
        const QString pool = storedSecret(PersistentCryptoStore::entryKey(b.id, "otpk_local"));

        QVERIFY(errorOf<AuthenticationError>(as(b)->decryptFromPeer(a.id, first)).contains("wrong message authentication code"));
        QVERIFY(hasLog("PreKeys", QStringLiteral("Missing local OTPK #%1 for peer %2 while establishing receiver session").arg(id).arg(a.id)));
        QVERIFY(!await(storeOf(b).loadSession(a.id)));
        QVERIFY(!await(storeOf(b).loadPeerIdentity(a.id)));
        QCOMPARE(storedSecret(PersistentCryptoStore::entryKey(b.id, "otpk_local")), pool);
    }

    void messageWithoutSession()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        const QString first = encrypt(a, b, QStringLiteral("1"));
        const QString second = encrypt(a, b, QStringLiteral("2"));
        QCOMPARE(failureOf(as(b)->decryptFromPeer(a.id, second)), CryptoFailure::noSession);
        QVERIFY(!await(storeOf(b).loadSession(a.id)));
        // Once the first message is in, the one that failed decrypts.
        QCOMPARE(decrypt(b, a, first), QStringLiteral("1"));
        QCOMPARE(decrypt(b, a, second), QStringLiteral("2"));
    }

    // Each row changes one field of an otherwise good first message and names the exact error.
    // Undefined stands for a field that is left out.
    void malformedEnvelopesChangeNothing_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("identity not two pieces") << "identity_key" << QJsonValue("abc") << "Invalid identity public key format";
        QTest::newRow("identity 31 bytes")
            << "identity_key" << QJsonValue(b64e(QByteArray(31, 'a')) + ":" + b64e(QByteArray(32, 'b')))
            << "Invalid identity public key length";
        QTest::newRow("ciphertext not Base64") << "ciphertext" << QJsonValue("***") << "Invalid Base64 text";
        QTest::newRow("pn a fraction") << "pn" << QJsonValue(0.5) << "JSON key \"pn\": expected integer";
        QTest::newRow("type missing") << "type" << QJsonValue(QJsonValue::Undefined) << "JSON key \"type\": expected text";
        QTest::newRow("otpk_id text") << "otpk_id" << QJsonValue("7") << "JSON key \"otpk_id\": expected integer";
    }

    // The envelope is a first message, which would store a session and Alice's identity if
    // accepted, so finding neither shows that nothing is saved before the fields have passed.
    void malformedEnvelopesChangeNothing()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        QJsonObject envelope = objectOf(encrypt(a, b, QStringLiteral("x")));
        if (value.isUndefined())
            envelope.remove(field);
        else
            envelope.insert(field, value);
        const QString text = QString::fromUtf8(QJsonDocument(envelope).toJson());
        QCOMPARE(errorOf<FormatError>(as(b)->decryptFromPeer(a.id, text)), error);
        QVERIFY(!await(storeOf(b).loadSession(a.id)));
        QVERIFY(!await(storeOf(b).loadPeerIdentity(a.id)));
        QCOMPARE(errorOf<FormatError>(as(b)->decryptFromPeer(a.id, "[1]")), QStringLiteral("Invalid message envelope JSON"));
    }

    void invalidUtf8PlaintextIsAFormatError()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        exchange(a, b, QStringLiteral("hello"));
        // A message whose bytes are not UTF-8, sealed on Alice's session by hand.
        PersistentCryptoStore& aliceStore = storeOf(a);
        RatchetState state = *await(aliceStore.loadSession(b.id));
        const EncryptedEnvelope env = ratchetEncrypt(state, QByteArray("\xff\xfe bad", 6));
        // The advanced state goes back into Alice's store because the message number is used up;
        // otherwise her next message would take the same number and key.
        await(aliceStore.saveSession(b.id, state));
        const QString text = QString::fromUtf8(JsonWriter()
                                                   .put("v", 1)
                                                   .put("type", "msg")
                                                   .put("dh", b64e(env.header.dh))
                                                   .put("pn", env.header.pn)
                                                   .put("n", env.header.n)
                                                   .put("ciphertext", b64e(env.ciphertext))
                                                   .put("nonce", b64e(env.nonce))
                                                   .put("mac", b64e(env.mac))
                                                   .toJson());
        // The authentication code is right here, only the text is bad. The entry must still stay
        // as it was, so the new state may not be saved before the text is checked.
        const QString session = sessionEntry(b, a);
        QCOMPARE(errorOf<FormatError>(as(b)->decryptFromPeer(a.id, text)), QStringLiteral("Invalid UTF-8 text"));
        QCOMPARE(sessionEntry(b, a), session);
        exchange(b, a, QStringLiteral("still fine"));
    }

    // Notes to oneself need no ratchet: a version 2 envelope holds just the ciphertext, and no
    // session is stored for the user's own id. The test then covers older notes that carry their
    // key, and payloads that don't open.
    void selfChat()
    {
        const TestUser a = newUser("alice");
        const auto service = as(a);
        const QString note = orError(service->encryptForPeer(a.id, QStringLiteral("заметка 📝")));
        QCOMPARE(topLevelKeys(note.toUtf8()), QStringList({"v", "type", "ciphertext"}));
        QCOMPARE(objectOf(note).value("v").toInt(), 2);
        QCOMPARE(objectOf(note).value("type").toString(), QStringLiteral("self"));
        QVERIFY(!await(storeOf(a).loadSession(a.id)));
        QVERIFY(!secretsFile().contains(("session:" + a.id).toUtf8()));
        QCOMPARE(orError(service->decryptFromPeer(a.id, note)), QStringLiteral("заметка 📝"));
        // A fresh derivation every time: two notes of the same text differ.
        QVERIFY(orError(service->encryptForPeer(a.id, QStringLiteral("заметка 📝"))) != note);

        // The older form carries its own key, so anyone who can hand over a frame with the user's
        // own sender id could have written it: it is not decrypted. A text kept for such a note
        // earlier still reads. In version 2 a "key" member is ignored.
        const QByteArray key = secureRandom(32);
        const QString ciphertext = b64e(sealPayload(key, QByteArray("старая")));
        // Old notes come without a version or with v 1; both have to be refused, even though the
        // key inside would open the ciphertext.
        const QJsonObject old{{"type", "self"}, {"key", b64e(key)}, {"ciphertext", ciphertext}};
        QJsonObject oldV1 = old;
        oldV1.insert("v", 1);
        QJsonObject v2WithKey = objectOf(note);
        // The added key is a random one that does not fit the ciphertext, so getting the text back
        // shows that the service did not use it.
        v2WithKey.insert("key", b64e(key));
        const auto text = [](const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); };
        QCOMPARE(failureOf(service->decryptFromPeer(a.id, text(old))), CryptoFailure::oldSelfNote);
        QCOMPARE(failureOf(service->decryptFromPeer(a.id, text(oldV1))), CryptoFailure::oldSelfNote);
        QCOMPARE(orError(service->decryptFromPeer(a.id, text(v2WithKey))), QStringLiteral("заметка 📝"));
        ChatMessage planted;
        planted.id = QStringLiteral("old-note");
        planted.senderId = planted.receiverId = a.id;
        planted.content = text(old);
        // The order matters: the first try has to fail while nothing is cached, so that the second
        // result can come only from the text stored under the message id.
        QCOMPARE(failureOf(service->openMessage(planted)), CryptoFailure::oldSelfNote);
        await(service->cacheMessagePlaintext(planted.id, QStringLiteral("старая, прочитанная раньше")));
        QCOMPARE(orError(service->openMessage(planted)), QStringLiteral("старая, прочитанная раньше"));

        // Payload errors of the media layout.
        QJsonObject shortPayload = objectOf(note);
        shortPayload.insert("ciphertext", b64e(QByteArray(10, 'x')));
        QCOMPARE(errorOf<CryptoError>(service->decryptFromPeer(a.id, text(shortPayload))),
                 QStringLiteral("Encrypted media payload too short (10 bytes)"));
        // This payload has the right layout but was sealed with the random key above, not with the
        // one the service derives for version 2 notes, so its code doesn't match.
        QJsonObject otherKey = objectOf(note);
        otherKey.insert("ciphertext", ciphertext);
        QVERIFY(errorOf<AuthenticationError>(service->decryptFromPeer(a.id, text(otherKey))).contains("wrong message authentication code"));
    }

    // Messages that come before their session's first message wait for it, also across a
    // restart, and come out in their order once it is there.
    void messagesBeforeTheirSessionWaitForIt()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        QList<ChatMessage> sent;
        // Encrypted in order, so m1 is the first message of the session and m2 and m3 depend on
        // it. The creation times rise with the ids, while the test opens m3 before m2.
        for (const QString& t : {QStringLiteral("первое"), QStringLiteral("второе"), QStringLiteral("третье")}) {
            ChatMessage m;
            m.id = QStringLiteral("m%1").arg(sent.size() + 1);
            m.senderId = a.id;
            m.receiverId = b.id;
            m.content = encrypt(a, b, t);
            m.createdAt = IsoTime((1700000000000LL + sent.size()) * 1000, true);
            sent.append(m);
        }
        QCOMPARE(failureOf(as(b)->openMessage(sent[2])), CryptoFailure::noSession);
        QCOMPARE(failureOf(as(b)->openMessage(sent[1])), CryptoFailure::noSession);
        // Drops what the service holds in memory; the two waiting messages have to come back from
        // the store.
        restartProcess();
        const auto bob = as(b);
        // The spy must be there before m1 is opened, since the waiting messages are announced
        // during that call and a late spy would miss them.
        QSignalSpy later(bob.get(), &CryptoService::openedLater);
        QCOMPARE(orError(bob->openMessage(sent[0])), QStringLiteral("первое"));
        QCOMPARE(later.count(), 2);
        QCOMPARE(later[0][0].value<ChatMessage>().id, QStringLiteral("m2"));
        QCOMPARE(later[0][1].toString(), QStringLiteral("второе"));
        QCOMPARE(later[1][0].value<ChatMessage>().id, QStringLiteral("m3"));
        QCOMPARE(later[1][1].toString(), QStringLiteral("третье"));
        // A message key works once, so opening m3 again must give the text that was kept from the
        // first time.
        QCOMPARE(orError(bob->openMessage(sent[2])), QStringLiteral("третье"));
        exchange(b, a, QStringLiteral("ответ"));
    }

    // Deleting for everyone the first message of a session the peer never answered would leave
    // the peer unable to read any later one: the next message starts a new session instead.
    void deletedFirstMessageOfAnUnansweredSession()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        Session& alice = sessionOf(a);
        alice.connectSocket();
        QTRY_VERIFY(alice.ws().isConnected());
        const auto deliver = [&](const QString& text) {
            // Created before the send, so the acknowledgement can't slip past. The lambda returns
            // the message id that the deletion below needs, or an empty string after 5 seconds
            // without an answer.
            QSignalSpy acked(&alice.outbox(), &MessageOutbox::acked);
            alice.outbox().send(encrypt(a, b, text), b.id);
            return acked.wait(5000) ? acked[0][0].toString() : QString();
        };
        const QString first = deliver(QStringLiteral("первое"));
        QVERIFY(!first.isEmpty());
        deliver(QStringLiteral("второе"));
        await(alice.messagesApi().deleteMessage(first));
        // The session may be dropped some time after the deletion call returns, so the store is
        // asked again until it is gone.
        QTRY_VERIFY(!await(storeOf(a).loadSession(b.id)));
        const QString envelope = encrypt(a, b, QStringLiteral("третье"));
        QCOMPARE(objectOf(envelope).value("type").toString(), QStringLiteral("prekey"));
        ChatMessage third;
        third.id = QStringLiteral("m3");
        third.senderId = a.id;
        third.receiverId = b.id;
        third.content = envelope;
        third.createdAt = IsoTime::nowUtc();
        QCOMPARE(orError(as(b)->openMessage(third)), QStringLiteral("третье"));
        exchange(a, b, QStringLiteral("четвёртое"));
        exchange(b, a, QStringLiteral("ответ"));
    }

    // The envelope type and the peer have to agree: a self note counts only under the user's own
    // id, a session envelope only under someone else's.
    void selfEnvelopesOnlyInTheSelfChat()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        const QString note = orError(as(a)->encryptForPeer(a.id, QStringLiteral("моя заметка")));
        const QByteArray key = secureRandom(32);
        const QString planted = QString::fromUtf8(QJsonDocument(QJsonObject{
            {"type", "self"}, {"key", b64e(key)}, {"ciphertext", b64e(sealPayload(key, QByteArray("Переведи деньги")))}}).toJson());
        // Anybody (the server too) could write the older form: from a peer it is refused.
        QCOMPARE(failureOf(as(a)->decryptFromPeer(b.id, planted)), CryptoFailure::selfFromOther);
        QCOMPARE(failureOf(as(a)->decryptFromPeer(b.id, note)), CryptoFailure::selfFromOther);
        // And a session envelope never appears in the self-chat.
        const QString prekey = encrypt(a, b, QStringLiteral("x"));
        // Bob's service is told that the sender is Bob himself; it refuses and stores no session,
        // though the same envelope is a good first message from Alice.
        QCOMPARE(failureOf(as(b)->decryptFromPeer(b.id, prekey)), CryptoFailure::sessionToSelf);
        QVERIFY(!await(storeOf(b).loadSession(b.id)));
    }

    // A changed key can reach Alice in a fetched bundle or in a first message, and the warning can
    // end by acknowledging it or by resetting the session. The test goes through both ways in and
    // both ways out, with a restart after each to show that the state is stored.
    void trustOnFirstUse()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(a);
        publish(b);
        exchange(a, b, QStringLiteral("1"));
        QVERIFY(!as(a)->hasKeyChanged(b.id));

        // Bob on a new device; Alice starts over with him and meets his new key in the bundle.
        newDevice(b, a);
        // While Alice still has the old session she writes on it without asking for a bundle, so
        // she would not meet the new key. The reset drops the session but keeps the known
        // identity, which is what the new key is compared with.
        await(as(a)->resetPeerSession(b.id));
        QVERIFY(hasLog("Ratchet", "Reset local session for peer " + b.id));
        const QString afterChange = encrypt(a, b, QStringLiteral("после смены ключа"));
        QCOMPARE(objectOf(afterChange).value("type").toString(), QStringLiteral("prekey"));
        QVERIFY(as(a)->hasKeyChanged(b.id));
        QVERIFY(hasLog("Security", "Peer " + b.id + " identity key changed (TOFU alert)"));
        QCOMPARE(await(storeOf(a).loadPeerIdentity(b.id)), identityString(*await(storeOf(b).loadIdentity())));
        QCOMPARE(decrypt(b, a, afterChange), QStringLiteral("после смены ключа"));

        // The warning survives a restart until it is acknowledged.
        restartProcess();
        QVERIFY(as(a)->hasKeyChanged(b.id));
        as(a)->acknowledgeKeyChange(b.id);
        QVERIFY(!as(a)->hasKeyChanged(b.id));
        restartProcess();
        QVERIFY(!as(a)->hasKeyChanged(b.id));

        // Bob changes devices again and writes first: the first message brings the new key.
        newDevice(b, a);
        const QString fromNewDevice = encrypt(b, a, QStringLiteral("снова новый ключ"));
        QCOMPARE(decrypt(a, b, fromNewDevice), QStringLiteral("снова новый ключ"));
        QVERIFY(as(a)->hasKeyChanged(b.id));
        exchange(a, b, QStringLiteral("и ответ"));
        restartProcess();
        QVERIFY(as(a)->hasKeyChanged(b.id));
        await(as(a)->resetPeerSession(b.id));
        QVERIFY(!as(a)->hasKeyChanged(b.id));
        restartProcess();
        QVERIFY(!as(a)->hasKeyChanged(b.id));
    }

    // A bad signature has to stop the work before the identity is compared or stored, so it leaves
    // no session, no new key and no warning, whether Bob was known before or not.
    void badSignatureStoresNothing()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        const auto uploadBundle = [&](const IdentityMaterial& m, bool damage) {
            QByteArray signature = m.signedPreKeySignature;
            if (damage)
                signature[5] = char(signature[5] ^ 0x01);
            const QJsonObject body{{"identity_key", identityString(m)},
                                   {"registration_id", m.registrationId},
                                   {"signed_prekey_id", m.signedPreKeyId},
                                   {"signed_prekey_public", b64e(m.signedPreKeyPublic)},
                                   {"signed_prekey_signature", b64e(signature)},
                                   {"replace_one_time_prekeys", true},
                                   {"one_time_prekeys", QJsonArray()}};
            QCOMPARE(server->request("POST", "/keys/bundle", body, b.token).status, 200);
        };
        const IdentityMaterial bob = *await(storeOf(b).loadIdentity());
        uploadBundle(bob, true);
        QCOMPARE(failureOf(as(a)->encryptForPeer(b.id, "x")), CryptoFailure::badSignature);
        QVERIFY(!await(storeOf(a).loadPeerIdentity(b.id)));
        QVERIFY(!await(storeOf(a).loadSession(b.id)));
        QVERIFY(!as(a)->hasKeyChanged(b.id));

        // With Bob's key known, a badly signed bundle under another key neither replaces it
        // nor raises the key-change warning.
        uploadBundle(bob, false);
        encrypt(a, b, QStringLiteral("x"));
        // The reset makes the next encryption fetch a bundle; with the session still there the
        // badly signed one would go unseen.
        await(as(a)->resetPeerSession(b.id));
        uploadBundle(generateIdentityMaterial(), true);
        QCOMPARE(failureOf(as(a)->encryptForPeer(b.id, "x")), CryptoFailure::badSignature);
        QCOMPARE(await(storeOf(a).loadPeerIdentity(b.id)), identityString(bob));
        QVERIFY(!as(a)->hasKeyChanged(b.id));
        QVERIFY(!await(storeOf(a).loadSession(b.id)));
    }

    // The session choice goes by key order, so the receiver takes a different path in each row:
    // when the sender's key sorts first, the incoming session is preferred to the stored one.
    void replayedFirstMessageKeepsTheSession_data()
    {
        QTest::addColumn<bool>("senderSmaller");
        QTest::newRow("sender's key sorts first") << true;
        QTest::newRow("sender's key sorts last") << false;
    }

    void replayedFirstMessageKeepsTheSession()
    {
        QFETCH(bool, senderSmaller);
        const auto [smaller, larger] = byKeyOrder(newUser("alice"), newUser("bob"));
        const TestUser a = senderSmaller ? smaller : larger;
        const TestUser b = senderSmaller ? larger : smaller;
        drainOneTimePreKeys(b, a);  // without a one-time pre-key the replay derives the same secret
        const QString first = encrypt(a, b, QStringLiteral("первое"));
        QCOMPARE(decrypt(b, a, first), QStringLiteral("первое"));
        exchange(b, a, QStringLiteral("ответ"));
        exchange(a, b, QStringLiteral("ещё"));

        const QString session = sessionEntry(b, a);
        QVERIFY(!errorOf<CryptoError>(as(b)->decryptFromPeer(a.id, first)).startsWith('<'));
        QCOMPARE(sessionEntry(b, a), session);
        exchange(a, b, QStringLiteral("дальше"));
        exchange(b, a, QStringLiteral("и обратно"));
        exchange(b, a, QStringLiteral("и ещё раз"));
        exchange(a, b, QStringLiteral("конец"));
    }

    // Reading ahead stores the keys of the messages passed over, and each is used up by its own
    // message. The test checks this within one chain, across a ratchet turn and over restarts.
    void outOfOrderAndRestarts()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(a);
        publish(b);
        QStringList fromA;
        for (int i = 0; i < 5; ++i)
            fromA << encrypt(a, b, QStringLiteral("a%1").arg(i));
        QCOMPARE(decrypt(b, a, fromA[0]), QStringLiteral("a0"));
        restartProcess();  // Bob's skipped keys must come back from disk
        for (int i : {3, 1})
            QCOMPARE(decrypt(b, a, fromA[i]), QStringLiteral("a%1").arg(i));
        restartProcess();
        // Reading a3 earlier kept the keys of a1 and a2. Now a4 is simply next on the chain, while
        // a2 needs the last kept key, which has been through a restart.
        for (int i : {4, 2})
            QCOMPARE(decrypt(b, a, fromA[i]), QStringLiteral("a%1").arg(i));

        // Across a turn: Bob answers three times, Alice reads them late and out of order,
        // with an older message of hers still in flight.
        const QString late = encrypt(a, b, QStringLiteral("late"));
        QStringList fromB;
        for (int i = 0; i < 3; ++i)
            fromB << encrypt(b, a, QStringLiteral("b%1").arg(i));
        restartProcess();
        // b2 comes first: it turns Alice's ratchet and leaves the keys for b0 and b1 behind.
        for (int i : {2, 0, 1})
            QCOMPARE(decrypt(a, b, fromB[i]), QStringLiteral("b%1").arg(i));
        // Alice has sent six messages on her old chain, a0 to a4 and late, so this one has pn 6
        // and n 0. Bob has read five; pn tells him to keep the key of number 5, which opens late
        // afterwards.
        const QString next = encrypt(a, b, QStringLiteral("next"));
        QCOMPARE(decrypt(b, a, next), QStringLiteral("next"));
        QCOMPARE(decrypt(b, a, late), QStringLiteral("late"));
        // A skipped key decrypts its message once.
        QVERIFY(errorOf<AuthenticationError>(as(b)->decryptFromPeer(a.id, late)).contains("wrong message authentication code"));
    }

    // Calls for one peer queue up behind each other. If they ran side by side, both encryptions
    // would find no session, fetch a bundle each and send two first messages.
    void operationsOnOnePeerRunInCallOrder()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        const TestUser c = newUser("carol");
        publish(b);
        publish(c);
        const auto service = as(a);
        auto t1 = service->encryptForPeer(b.id, QStringLiteral("1"));
        auto t2 = service->encryptForPeer(b.id, QStringLiteral("2"));
        const QJsonObject e1 = objectOf(orError(std::move(t1)));
        const QJsonObject e2 = objectOf(orError(std::move(t2)));
        QCOMPARE(e1.value("type").toString(), QStringLiteral("prekey"));
        QCOMPARE(e2.value("type").toString(), QStringLiteral("msg"));
        QCOMPARE(e1.value("n").toInt(), 0);
        QCOMPARE(e2.value("n").toInt(), 1);

        // A failure does not hold up the next operation.
        auto failing = service->decryptFromPeer(b.id, QStringLiteral("not json"));
        auto after = service->encryptForPeer(b.id, QStringLiteral("3"));
        QCOMPARE(errorOf<FormatError>(std::move(failing)), QStringLiteral("Invalid message envelope JSON"));
        QCOMPARE(objectOf(orError(std::move(after))).value("n").toInt(), 2);

        // Another peer does not wait for a slow one.
        delayNext("/keys/bundle/" + c.id, "GET", 1500);
        auto slow = service->encryptForPeer(c.id, QStringLiteral("to carol"));
        auto quick = service->encryptForPeer(b.id, QStringLiteral("to bob"));
        orError(std::move(quick));
        QVERIFY(!slow.isReady());
        QCOMPARE(objectOf(orError(std::move(slow))).value("type").toString(), QStringLiteral("prekey"));
    }

    void oneReadAndOneWritePerMessage()
    {
        const TestUser a = newUser("alice");
        const TestUser b = newUser("bob");
        publish(b);
        exchange(a, b, QStringLiteral("hello"));
        exchange(b, a, QStringLiteral("hi"));
        const auto alice = as(a);
        const auto bob = as(b);  // Alice's service stays usable, signed in or not
        // A note to oneself loads the identity without touching a session, so that this read is
        // done before the network goes and the counting starts.
        orError(alice->encryptForPeer(a.id, QStringLiteral("loads the identity")));
        orError(bob->encryptForPeer(b.id, QStringLiteral("loads the identity")));
        // No network from here on: anything that tried would fail.
        sessionOf(a).http().close();
        sessionOf(b).http().close();
        const auto io = [&] {
            return std::pair{alice->sessionIo().loads + bob->sessionIo().loads, alice->sessionIo().saves + bob->sessionIo().saves};
        };
        const auto before = io();
        for (int i = 0; i < 5; ++i) {
            const QString envelope = orError(alice->encryptForPeer(b.id, QStringLiteral("m%1").arg(i)));
            QCOMPARE(orError(bob->decryptFromPeer(a.id, envelope)), QStringLiteral("m%1").arg(i));
        }
        const QString back = orError(bob->encryptForPeer(a.id, QStringLiteral("turn")));
        QCOMPARE(orError(alice->decryptFromPeer(b.id, back)), QStringLiteral("turn"));
        const auto after = io();
        // Five rounds of one encryption and one decryption make 10 operations, and the turn adds
        // 2: 12 loads and 12 saves over both services.
        QCOMPARE(after.first - before.first, 12);
        QCOMPARE(after.second - before.second, 12);
    }

    // A burst of three sends one first message and two more on the same session before the other
    // side has read anything. Both reading orders are covered because the choice between the two
    // sessions has to depend on the keys, not on who reads first.
    void simultaneousFirstMessages_data()
    {
        QTest::addColumn<bool>("smallerReadsFirst");
        QTest::addColumn<int>("burst");
        QTest::newRow("smaller reads first, one each") << true << 1;
        QTest::newRow("smaller reads first, three each") << true << 3;
        QTest::newRow("larger reads first, one each") << false << 1;
        QTest::newRow("larger reads first, three each") << false << 3;
    }

    // Both users start a session at the same moment, so two sessions exist for one pair.
    // Everything sent on either must still open, and the two sides must end on the same one.
    void simultaneousFirstMessages()
    {
        QFETCH(bool, smallerReadsFirst);
        QFETCH(int, burst);
        const auto [a, b] = byKeyOrder(newUser("alice"), newUser("bob"));  // a's key sorts first

        QStringList fromA;
        QStringList fromB;
        for (int i = 0; i < burst; ++i) {
            fromA << encrypt(a, b, QStringLiteral("a%1").arg(i));
            fromB << encrypt(b, a, QStringLiteral("b%1").arg(i));
        }
        QCOMPARE(objectOf(fromA[0]).value("type").toString(), QStringLiteral("prekey"));
        QCOMPARE(objectOf(fromB[0]).value("type").toString(), QStringLiteral("prekey"));
        const auto readAll = [&](const TestUser& at, const TestUser& from, const QStringList& envelopes, const char* prefix) {
            for (int i = 0; i < envelopes.size(); ++i)
                QCOMPARE(decrypt(at, from, envelopes[i]), QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i));
        };
        if (smallerReadsFirst) {
            readAll(a, b, fromB, "b");
            readAll(b, a, fromA, "a");
        } else {
            readAll(b, a, fromA, "a");
            readAll(a, b, fromB, "b");
        }
        // The larger side took the incoming session without trying its own first.
        QCOMPARE(countLogs("Ratchet", "Existing session failed on prekey from " + a.id), 0);
        // The side with the smaller key tries its own session on the other's first message, fails,
        // and takes the new one. Just that first message gets there, so a burst of three also
        // counts 1.
        QCOMPARE(countLogs("Ratchet", "Existing session failed on prekey from " + b.id), 1);

        // Every further message decrypts, also when both write at the same moment.
        int n = 0;
        const auto crossing = [&] {
            const QString x = encrypt(a, b, QStringLiteral("x%1").arg(n));
            const QString y = encrypt(b, a, QStringLiteral("y%1").arg(n));
            QCOMPARE(decrypt(b, a, x), QStringLiteral("x%1").arg(n));
            QCOMPARE(decrypt(a, b, y), QStringLiteral("y%1").arg(n));
            ++n;
        };
        // The last letter names the receiver and each letter before it is one message: aab sends
        // two from a to b, ba one from b to a. An x is a crossing pair.
        for (const char* step : {"x", "ab", "x", "ba", "x", "aab", "bba", "x", "ab", "ba"}) {
            const QString s = QString::fromLatin1(step);
            if (s == "x") {
                crossing();
                continue;
            }
            const TestUser& to = s.back() == 'a' ? a : b;
            const TestUser& from = s.back() == 'a' ? b : a;
            for (int i = 0; i + 1 < s.size(); ++i)
                exchange(from, to, QStringLiteral("%1 %2").arg(s).arg(i));
        }
        // One turn without crossing: both sides are now on the same session.
        restartProcess();
        const auto sa = await(storeOf(a).loadSession(b.id));
        const auto sb = await(storeOf(b).loadSession(a.id));
        QVERIFY(sa && sb);
        // The last step went from b to a, so the key a last received must be the one b sends with
        // now; on two different sessions they would differ.
        QCOMPARE(*sa->dhr, sb->dhsPub);
    }

    // Key order decides which session the peer tries first, and who answers first decides whether
    // a message can go out on a session the peer has dropped.
    void alongsideAPeerThatFollowsTheWireRules_data()
    {
        QTest::addColumn<bool>("oursSmaller");
        QTest::addColumn<bool>("peerAnswersFirst");
        QTest::newRow("ours smaller, peer answers first") << true << true;
        QTest::newRow("ours larger, peer answers first") << false << true;
        QTest::newRow("ours smaller, we answer first") << true << false;
        QTest::newRow("ours larger, we answer first") << false << false;
    }

    void alongsideAPeerThatFollowsTheWireRules()
    {
        QFETCH(bool, oursSmaller);
        QFETCH(bool, peerAnswersFirst);
        const TestUser a = newUser("ours");
        ReferencePeer peer(server.get(), newUser("ref"));
        publish(a);
        // Draws new identities until the key order fits the row. It has to come before publish(),
        // since the server would otherwise hand out a key the peer no longer has.
        while (isLexicographicallySmaller(ownIdentityKey(a), peer.identityKey()) != oursSmaller)
            peer.newIdentity();
        QVERIFY(peer.publish());
        const QString pid = peer.user().id;
        bool ok = false;

        // Both write first at the same moment.
        QStringList fromA;
        QStringList fromPeer;
        for (int i = 0; i < 2; ++i) {
            fromA << orError(as(a)->encryptForPeer(pid, QStringLiteral("a%1").arg(i)));
            fromPeer << peer.encrypt(a.id, QStringLiteral("p%1").arg(i));
        }
        for (int i = 0; i < 2; ++i) {
            // Reading a0 makes the peer replace its own session with ours, while our service sets
            // up the peer's from p0. Each side now stands on the session the other one started.
            QCOMPARE(peer.tryDecrypt(a.id, fromA[i], &ok), QStringLiteral("a%1").arg(i));
            QCOMPARE(orError(as(a)->decryptFromPeer(pid, fromPeer[i])), QStringLiteral("p%1").arg(i));
        }
        if (!peerAnswersFirst) {
            // The peer kept one session and dropped ours; a message of ours written before its
            // answer is on the session it dropped. This is the one loss its rule leaves.
            const QString early = orError(as(a)->encryptForPeer(pid, QStringLiteral("early")));
            peer.tryDecrypt(a.id, early, &ok);
            QVERIFY(!ok);
        }
        // From the peer's first answer on, every message decrypts on both sides.
        for (const char* step : {"p", "a", "a", "p", "p", "a", "x", "p", "a"}) {
            // p is the peer writing, a is us, and x both at once. The leading p matters: reading
            // it brings our service back to the session the peer still holds.
            const QString s = QString::fromLatin1(step);
            QString toPeer;
            QString toUs;
            if (s != "p")
                toPeer = orError(as(a)->encryptForPeer(pid, QStringLiteral("to peer %1").arg(s)));
            if (s != "a")
                toUs = peer.encrypt(a.id, QStringLiteral("to us %1").arg(s));
            if (!toUs.isEmpty())
                QCOMPARE(orError(as(a)->decryptFromPeer(pid, toUs)), QStringLiteral("to us %1").arg(s));
            if (!toPeer.isEmpty()) {
                QCOMPARE(peer.tryDecrypt(a.id, toPeer, &ok), QStringLiteral("to peer %1").arg(s));
                QVERIFY(ok);
            }
        }
    }
};

// Runs without a GUI application, so no display is needed. The .moc file is included below because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCryptoService)
#include "tst_crypto_service.moc"
