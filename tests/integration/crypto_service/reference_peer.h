// A second client written straight from the protocol as other clients implement it: one
// session per peer, the first message of a session replacing it by the fixed session choice,
// no memory of replaced sessions. It talks to the test server with plain requests and keeps
// its keys in memory, so a test can put our CryptoService next to a peer that follows the
// wire rules and nothing more.
#pragma once

#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/identity.h"
#include "crypto/ratchet.h"
#include "crypto/x3dh.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "e2ee/crypto_service.h"
#include "test_server.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace qel::test {

// Plays the other client in memory: publish() puts its keys on the server, encrypt() starts a
// session from a fetched bundle when there is none, and decrypt() follows the prekey or msg path.
// Decryption works on a copy or on a new state and stores it only after success, so a refused
// message leaves sessions, known identities and one-time keys as they were.
class ReferencePeer {
public:
    // Keeps the server pointer without owning it, so the server must outlive the peer. The
    // identity exists at once, but others can fetch it only after publish().
    ReferencePeer(TestServer* server, TestUser user) : _server(server), _user(std::move(user)) { newIdentity(); }

    const TestUser& user() const { return _user; }
    QByteArray identityKey() const { return _identity.identityPublic; }

    // Drops sessions and one-time keys because they belong to the old identity. The key counter
    // and the identities seen from peers stay, so ids are not reused and a peer's changed key is
    // still noticed. Needs a publish() afterwards if the server is to hand out the new identity.
    void newIdentity()
    {
        _identity = generateIdentityMaterial();
        _sessions.clear();
        _otpks.clear();
    }

    bool publish(int count = 30)
    {
        QJsonArray keys;
        for (const OneTimePreKey& k : generateOneTimePreKeys(_nextId, count)) {
            _otpks.insert(k.keyId, k.keyPair);
            keys.append(QJsonObject{{"key_id", k.keyId}, {"public_key", b64e(k.publicKey)}});
        }
        // Moves on even when the upload fails: a first call with 30 keys leaves 30 as the next
        // start id, so a later batch can't overwrite private keys still waiting in _otpks.
        _nextId += count;
        const QJsonObject body{{"identity_key", identityString()},
                               {"registration_id", _identity.registrationId},
                               {"signed_prekey_id", _identity.signedPreKeyId},
                               {"signed_prekey_public", b64e(_identity.signedPreKeyPublic)},
                               {"signed_prekey_signature", b64e(_identity.signedPreKeySignature)},
                               {"replace_one_time_prekeys", true},
                               {"one_time_prekeys", keys}};
        return _server->request("POST", QStringLiteral("/keys/bundle"), body, _user.token).status == 200;
    }

    QString encrypt(const QString& peerId, const QString& text)
    {
        JsonWriter out;
        auto it = _sessions.find(peerId);
        bool first = false;
        QJsonObject bundle;
        QString ephemeral;
        if (it == _sessions.end()) {
            const TestReply r = _server->request("GET", QStringLiteral("/keys/bundle/") + peerId, QJsonValue::Undefined, _user.token);
            if (r.status != 200)
                throw CryptoError(QStringLiteral("bundle fetch failed"));
            bundle = r.object();
            const auto keys = decodeIdentityPublic(json::requireString(bundle, QStringLiteral("identity_key")));
            const QByteArray spk = b64d(json::requireString(bundle, QStringLiteral("signed_prekey_public")));
            // Checked before anything is stored, so a badly signed bundle leaves neither an
            // identity nor a session behind.
            if (!verifySignedPreKey(keys.second, b64d(json::requireString(bundle, QStringLiteral("signed_prekey_signature"))), spk))
                throw CryptoError(QStringLiteral("bad signature"));
            _peerIdentities.insert(peerId, json::requireString(bundle, QStringLiteral("identity_key")));
            std::optional<QByteArray> otpk;
            if (const auto pub = json::optString(bundle, QStringLiteral("one_time_prekey_public")))
                otpk = b64d(QStringView(*pub));
            const X3dhSenderResult x = x3dhInitiate(_identity, keys.first, otpk, spk);
            it = _sessions.insert(peerId, ratchetInitSender(spk, x.sharedSecret));
            ephemeral = b64e(x.ephemeralPublic);
            first = true;
        }
        // Advances the state inside the map, so each call uses the next message number. Only the
        // message that created the session carries the handshake fields; a receiver who misses it
        // can't read those after it.
        const EncryptedEnvelope env = ratchetEncrypt(*it, text.toUtf8());
        out.put(QStringLiteral("v"), 1).put(QStringLiteral("type"), first ? QStringLiteral("prekey") : QStringLiteral("msg"));
        if (first) {
            out.put(QStringLiteral("identity_key"), identityString())
                .put(QStringLiteral("ephemeral_key"), ephemeral)
                .put(QStringLiteral("spk_id"), bundle.value(QStringLiteral("signed_prekey_id")))
                .put(QStringLiteral("otpk_id"), bundle.value(QStringLiteral("one_time_prekey_id")));
        }
        out.put(QStringLiteral("dh"), b64e(env.header.dh))
            .put(QStringLiteral("pn"), env.header.pn)
            .put(QStringLiteral("n"), env.header.n)
            .put(QStringLiteral("ciphertext"), b64e(env.ciphertext))
            .put(QStringLiteral("nonce"), b64e(env.nonce))
            .put(QStringLiteral("mac"), b64e(env.mac));
        return out.toString();
    }

    // Throws like our service: AuthenticationError, StateError, CryptoError.
    QString decrypt(const QString& senderId, const QString& text)
    {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        EncryptedEnvelope env;
        env.header = RatchetHeader::fromJson(o);
        env.ciphertext = b64d(json::requireString(o, QStringLiteral("ciphertext")));
        env.nonce = b64d(json::requireString(o, QStringLiteral("nonce")));
        env.mac = b64d(json::requireString(o, QStringLiteral("mac")));
        const auto existing = _sessions.constFind(senderId);
        const bool hasExisting = existing != _sessions.cend();
        if (json::requireString(o, QStringLiteral("type")) != QLatin1String("prekey")) {
            if (!hasExisting)
                throw CryptoError(CryptoFailure::noSession, QStringLiteral("No session with this peer"));
            // ratchetDecrypt() changes the state it is given, so it gets a copy; a failure throws
            // before the insert and the stored session keeps its place.
            RatchetState copy = *existing;
            const QByteArray pt = ratchetDecrypt(copy, env);
            _sessions.insert(senderId, copy);
            return QString::fromUtf8(pt);
        }
        const QString identity = json::requireString(o, QStringLiteral("identity_key"));
        const QByteArray senderKey = decodeIdentityPublic(identity).first;
        const bool changed = _peerIdentities.contains(senderId) && _peerIdentities.value(senderId) != identity;
        // Builds a receiver session from the message's own handshake fields. When the named
        // one-time key is no longer held, the agreement runs without it, gives another secret than
        // the sender's, and the decryption fails. The used id is set only after success.
        const auto fresh = [&](RatchetState& state, std::optional<qint64>& used) {
            const std::optional<qint64> id = json::optInt(o, QStringLiteral("otpk_id"));
            std::optional<X25519KeyPair> otpk;
            if (id && _otpks.contains(*id))
                otpk = _otpks.value(*id);
            const QByteArray sk = x3dhReceive(_identity, b64d(json::requireString(o, QStringLiteral("ephemeral_key"))), senderKey, otpk);
            state = ratchetInitReceiver(_identity.signedPreKeyPair, sk);
            const QByteArray pt = ratchetDecrypt(state, env);
            if (otpk)
                used = id;
            return pt;
        };
        // The one place where a session built from a first message takes effect; dropping the
        // one-time key here makes it good for a single session.
        const auto adoptFresh = [&](const RatchetState& state, const std::optional<qint64>& used) {
            _peerIdentities.insert(senderId, identity);
            _sessions.insert(senderId, state);
            if (used)
                _otpks.remove(*used);
        };
        RatchetState state;
        std::optional<qint64> used;
        // The session choice: a sender whose identity key sorts before ours wins, so its session
        // is tried first. Between keys starting 01 and 02, the holder of 02 takes the incoming
        // session at once, while the holder of 01 tries its own first.
        if (!hasExisting || changed || isLexicographicallySmaller(senderKey, _identity.identityPublic)) {
            try {
                const QByteArray pt = fresh(state, used);
                adoptFresh(state, used);
                return QString::fromUtf8(pt);
            } catch (const AuthenticationError&) {
                // Without a usable old session the error is final. The rethrow also protects the
                // dereference of existing below, which is the end iterator when there is no
                // session.
                if (!hasExisting || changed)
                    throw;
            } catch (const StateError&) {
                if (!hasExisting || changed)
                    throw;
            }
            RatchetState copy = *existing;
            const QByteArray pt = ratchetDecrypt(copy, env);
            _sessions.insert(senderId, copy);
            return QString::fromUtf8(pt);
        }
        // Our key sorts first or is equal, so the stored session gets the first try; the two
        // errors that say it doesn't fit fall through to a new session, others leave at once.
        try {
            RatchetState copy = *existing;
            const QByteArray pt = ratchetDecrypt(copy, env);
            _sessions.insert(senderId, copy);
            return QString::fromUtf8(pt);
        } catch (const AuthenticationError&) {
        } catch (const StateError&) {
        }
        const QByteArray pt = fresh(state, used);
        adoptFresh(state, used);
        return QString::fromUtf8(pt);
    }

    // Whether the text decrypts; the error text otherwise.
    QString tryDecrypt(const QString& senderId, const QString& text, bool* ok)
    {
        try {
            *ok = true;
            return decrypt(senderId, text);
        } catch (const std::exception& e) {
            *ok = false;
            return QString::fromUtf8(e.what());
        }
    }

private:
    QString identityString() const { return encodeIdentityPublic(_identity.identityPublic, _identity.signingPublic); }

    TestServer* _server;
    TestUser _user;
    IdentityMaterial _identity;
    qint64 _nextId = 0;
    QMap<qint64, X25519KeyPair> _otpks;
    QHash<QString, RatchetState> _sessions;
    QHash<QString, QString> _peerIdentities;
};

}  // namespace qel::test
