/*
 * Encrypts and decrypts chat messages for one user, with a Double Ratchet session per peer started
 * by X3DH, and with a key derived from the identity for notes to oneself. Encrypting, decrypting
 * and resetting take the peer's turn first, so loading, advancing and saving a session does not
 * interleave with another such operation on that peer. Received messages are decrypted on loaded
 * copies, and a session is saved only once its text has been decoded. Identity changes are kept
 * per peer as warnings, and a second, previous session is held for when both sides start at once.
 */
#include "services/crypto_service.h"

#include "crypto/codec.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto/x3dh.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "services/api_service.h"
#include "services/async_chain.h"
#include "services/log_service.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace qel {

namespace {

const QByteArray kSelfChatInfo = QByteArrayLiteral("qel-self-chat-v2");
// Ephemeral keys remembered per peer for refusing a replayed session start.
constexpr int kSeenEphemeralLimit = 200;

std::shared_ptr<CryptoService>& keptService()
{
    static std::shared_ptr<CryptoService> service;
    return service;
}

CryptoService::SessionIo& io()
{
    static CryptoService::SessionIo counters;
    return counters;
}

// The identity of a user is created once even when two services of that user (an old one still
// running and its replacement) ask for it at the same time.
KeyedAsyncLock& identityLocks()
{
    static KeyedAsyncLock locks;
    return locks;
}

LogService& logger()
{
    return LogService::instance();
}

QJsonObject parseEnvelopeText(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw FormatError(QStringLiteral("Invalid message envelope JSON"));
    return doc.object();
}

QByteArray bytesMember(const QJsonObject& o, const QString& key)
{
    return b64d(QStringView(json::requireString(o, key)));
}

// Takes the key by value: acknowledgeKeyChange drops the task, and the coroutine may still be
// waiting after that caller's string is gone. With nobody awaiting it, a failure can only be
// logged.
QCoro::Task<> removePreference(QString key)
{
    const bool removed = co_await PreferencesStore::instance().remove(key);
    if (!removed)
        LogService::instance().warn(QStringLiteral("Security"), QStringLiteral("A key-change flag could not be cleared on disk"));
}

}  // namespace

// --- notes to oneself --------------------------------------------------------------------------

QByteArray deriveSelfChatKey(const IdentityMaterial& identity)
{
    // The key depends on nothing but the identity, so decryptSelfEnvelope can compute it again and
    // the envelope need not carry it; a new identity would give another key and leave old notes
    // unreadable.
    QByteArray seed = identity.identityKeyPair.privateSeed();
    QByteArray key = hkdfSha256(QByteArray(), seed, kSelfChatInfo, kAesKeySize);
    secureWipe(seed);
    return key;
}

QByteArray encryptSelfEnvelope(const IdentityMaterial& identity, const QString& plaintext)
{
    QByteArray key = deriveSelfChatKey(identity);
    const QByteArray payload = sealPayload(key, plaintext.toUtf8());
    secureWipe(key);
    return JsonWriter()
        .put(QStringLiteral("v"), 2)
        .put(QStringLiteral("type"), QStringLiteral("self"))
        .put(QStringLiteral("ciphertext"), b64e(payload))
        .toJson();
}

QString decryptSelfEnvelope(const IdentityMaterial& identity, const QJsonObject& envelope)
{
    const QByteArray data = bytesMember(envelope, QStringLiteral("ciphertext"));
    // A missing v counts as 1. Below 2, a key member is used if present and the derived key
    // otherwise; from 2 on, a key member is ignored.
    const qint64 version = json::optInt(envelope, QStringLiteral("v")).value_or(1);
    QByteArray key = version < 2 && envelope.contains(QStringLiteral("key"))
                         ? bytesMember(envelope, QStringLiteral("key"))
                         : deriveSelfChatKey(identity);
    QByteArray plaintext;
    try {
        plaintext = decryptMediaBytes(data, key);
    } catch (...) {
        secureWipe(key);
        throw;
    }
    secureWipe(key);
    return decodeUtf8Strict(plaintext);
}

bool isLexicographicallySmaller(const QByteArray& a, const QByteArray& b)
{
    const qsizetype common = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        // Compared unsigned, as plain char may be signed: 0x7f must come before 0x80, which as a
        // signed char is -128 and would sort first. With a common prefix the shorter array is
        // smaller, so equal arrays give false.
        const auto x = quint8(a[i]);
        const auto y = quint8(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// --- the service -------------------------------------------------------------------------------

// Holds a peer's turn: while it lives, no other operation on that peer runs.
class CryptoService::PeerTurn {
public:
    PeerTurn(std::weak_ptr<CryptoService> service, QString peerId, std::shared_ptr<AsyncLock> lock,
             AsyncLock::Guard guard)
        : _service(std::move(service)), _peerId(std::move(peerId)), _lock(std::move(lock)), _guard(std::move(guard))
    {
    }
    // A moved-from turn has a null _lock, which the destructor takes as nothing to give back, so
    // only the last holder releases.
    PeerTurn(PeerTurn&&) noexcept = default;
    PeerTurn& operator=(PeerTurn&&) = delete;
    PeerTurn(const PeerTurn&) = delete;
    ~PeerTurn()
    {
        if (!_lock)
            return;
        // Released by hand before the clean-up: the _guard member would otherwise live until after
        // this body, and finishPeerTurn would still find the lock held and keep the entry.
        _guard.release();
        if (auto service = _service.lock())
            service->finishPeerTurn(_peerId, _lock);
    }

private:
    std::weak_ptr<CryptoService> _service;
    QString _peerId;
    std::shared_ptr<AsyncLock> _lock;
    AsyncLock::Guard _guard;
};

struct CryptoService::PrekeyInput {
    QString identityString;
    QByteArray senderIdentityKey;  // X25519, 32 bytes
    QByteArray ephemeral;
    std::optional<qint64> otpkId;
};

// A result not yet stored: decryptPrekey decides what to save, and otpkUsed names the one-time
// pre-key to remove after that, empty if none took part.
struct CryptoService::Decrypted {
    RatchetState state;
    QString plaintext;
    std::optional<qint64> otpkUsed;
};

CryptoService::CryptoService(QString userId) : _store(std::move(userId))
{
    // Flags raised in an earlier run of the program are still pending.
    const QString prefix = _store.entryKey(keyChangedName(QString()));
    // The entry name for an empty peer id serves as the prefix, and what follows it in a stored
    // key is the peer id.
    for (const QString& key : PreferencesStore::instance().keys(prefix))
        _keyChangedPeers.insert(key.mid(prefix.size()));
}

CryptoService::~CryptoService() = default;

// Ownership by shared_ptr is required, as the coroutines call shared_from_this to keep the service
// alive across their waits.
std::shared_ptr<CryptoService> CryptoService::create(QString userId)
{
    return std::shared_ptr<CryptoService>(new CryptoService(std::move(userId)));
}

std::shared_ptr<CryptoService> CryptoService::instance()
{
    const std::optional<AppUser>& user = ApiService::instance().user();
    if (!user)
        throw StateError(crypto_text::kNoUser);
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        ApiService::addLogoutHook([] { CryptoService::resetSession(); });
    }
    std::shared_ptr<CryptoService>& kept = keptService();
    // A change of user replaces the service without resetting the old one, which lives on while
    // running operations hold it.
    if (!kept || kept->userId() != user->id)
        kept = create(user->id);
    return kept;
}

void CryptoService::resetSession()
{
    std::shared_ptr<CryptoService>& kept = keptService();
    if (!kept)
        return;
    // Reset as well as dropped: a coroutine in progress holds its own reference, so the cached
    // identity would otherwise stay in memory with it.
    kept->reset();
    kept.reset();
}

// Clears memory only. Stored key-change flags stay, and hasKeyChanged still finds them in the
// preferences.
void CryptoService::reset()
{
    _identity.reset();
    _keyChangedPeers.clear();
    _peerLocks.clear();
    _publishRun.reset();
}

CryptoService::SessionIo CryptoService::sessionIo()
{
    return io();
}

QCoro::Task<CryptoService::PeerTurn> CryptoService::takePeerTurn(QString peerId)
{
    // Runs up to the wait before the caller goes on, so turns are taken in call order.
    std::shared_ptr<AsyncLock>& slot = _peerLocks[peerId];
    if (!slot)
        slot = AsyncLock::create();
    // A copy of the pointer, since the slot is a reference into the map and the entry may move or
    // be erased while this call waits.
    std::shared_ptr<AsyncLock> lock = slot;
    AsyncLock::Guard guard = co_await lock->acquire();
    co_return PeerTurn(weak_from_this(), peerId, lock, std::move(guard));
}

void CryptoService::finishPeerTurn(const QString& peerId, const std::shared_ptr<AsyncLock>& lock)
{
    const auto it = _peerLocks.find(peerId);
    // The entry goes only if it still holds this very lock, because reset() may have emptied the
    // map and a later call put a new lock there, and only while that lock is free.
    if (it != _peerLocks.end() && it.value() == lock && !lock->isLocked())
        _peerLocks.erase(it);
}

QCoro::Task<IdentityMaterial> CryptoService::ensureIdentity()
{
    // Returned as copies: QCoro moves out of a non-const lvalue given to co_return.
    if (_identity)
        co_return IdentityMaterial(*_identity);
    auto self = shared_from_this();
    auto guard = co_await identityLocks().acquire(userId());
    if (_identity)
        co_return IdentityMaterial(*_identity);
    // An unreadable entry raises here: it must never pass for "no identity yet", or a new one
    // would be generated and published over the old.
    std::optional<IdentityMaterial> identity = co_await _store.loadIdentity();
    if (!identity) {
        identity.emplace(generateIdentityMaterial());
        // Stored before it is cached or returned, so an identity that failed to save is not used
        // and the next call starts over.
        co_await _store.saveIdentity(*identity);
        co_await _store.setOtpkPoolVersion(0);
        logger().crypto(QStringLiteral("Identity"), QStringLiteral("Generated new Identity and PreKeys for user ") + userId());
    }
    _identity = identity;
    co_return *identity;
}

// --- encrypting --------------------------------------------------------------------------------

QCoro::Task<QString> CryptoService::encryptForPeer(QString peerId, QString plaintext)
{
    // Declared before the turn and so destroyed after it: the service is still alive when the turn
    // cleans up its entry. The inner co_await keeps the turn until the session is saved.
    auto self = shared_from_this();
    PeerTurn turn = co_await takePeerTurn(peerId);
    co_return co_await encryptLocked(peerId, plaintext);
}

// Needs the caller to hold the peer's turn. Of two messages sent together to a new peer, the
// second waits, finds the session saved by the first and goes out as msg, without a second bundle
// being fetched.
QCoro::Task<QString> CryptoService::encryptLocked(QString peerId, QString plaintext)
{
    const IdentityMaterial identity = co_await ensureIdentity();
    if (peerId == userId())
        co_return QString::fromUtf8(encryptSelfEnvelope(identity, plaintext));

    std::optional<RatchetState> state = co_await loadSession(peerId);
    bool first = false;
    QString ownIdentity;
    QString ephemeral;
    QJsonValue spkId;
    QJsonValue otpkIdValue;
    if (!state) {
        const QJsonObject bundle = co_await ApiService::instance().fetchKeyBundle(peerId);
        const QString identityKey = json::requireString(bundle, QStringLiteral("identity_key"));
        // The first half is the X25519 key for the agreement, the second the signing key that the
        // pre-key's signature is checked against.
        const QPair<QByteArray, QByteArray> peerKeys = decodeIdentityPublic(identityKey);
        const QByteArray signedPreKey = bytesMember(bundle, QStringLiteral("signed_prekey_public"));
        const QByteArray signature = bytesMember(bundle, QStringLiteral("signed_prekey_signature"));
        if (signedPreKey.size() != kX25519KeySize)
            throw FormatError(QStringLiteral("Invalid signed pre-key length (%1 bytes)").arg(signedPreKey.size()));
        // Only a bundle whose identity signed its pre-key says anything about that identity: an
        // unsigned one is neither remembered nor compared.
        if (!verifySignedPreKey(peerKeys.second, signature, signedPreKey))
            throw CryptoError(crypto_text::kBadSignature);
        const std::optional<QString> known = co_await _store.loadPeerIdentity(peerId);
        // The flag is written before the new identity replaces the old. If that write fails, the
        // exception leaves the old identity stored, and the next attempt sees the change again.
        if (known && *known != identityKey)
            co_await raiseKeyChanged(peerId);
        co_await _store.savePeerIdentity(peerId, identityKey);

        // A one-time pre-key takes part only with both its id and a 32-byte public key.
        std::optional<qint64> otpkId = json::optInt(bundle, QStringLiteral("one_time_prekey_id"));
        std::optional<QByteArray> otpk;
        if (const auto text = json::optString(bundle, QStringLiteral("one_time_prekey_public"))) {
            const QByteArray raw = b64d(QStringView(*text));
            if (raw.size() == kX25519KeySize)
                otpk = raw;
        }
        // Both or neither: the receiver mixes in the key that otpk_id names, so an id sent without
        // a usable public key would give the two sides different secrets.
        if (!otpkId || !otpk) {
            otpkId.reset();
            otpk.reset();
        }
        const X3dhSenderResult agreed = x3dhInitiate(identity, peerKeys.first, otpk, signedPreKey);
        // The peer's signed pre-key doubles as its first ratchet key; the receiving side starts
        // its ratchet from the matching pair in decryptWithFreshSession.
        state = ratchetInitSender(signedPreKey, agreed.sharedSecret);
        first = true;
        ownIdentity = encodeIdentityPublic(identity.identityPublic, identity.signingPublic);
        ephemeral = b64e(agreed.ephemeralPublic);
        const QJsonValue bundleSpkId = bundle.value(QStringLiteral("signed_prekey_id"));
        spkId = bundleSpkId.isUndefined() ? QJsonValue(QJsonValue::Null) : bundleSpkId;
        otpkIdValue = otpkId ? QJsonValue(*otpkId) : QJsonValue(QJsonValue::Null);
    }

    const EncryptedEnvelope envelope = ratchetEncrypt(*state, plaintext.toUtf8());
    // Saved before the envelope is handed out: if the write fails nothing is sent, so the message
    // key just used cannot serve again for another text the peer sees.
    co_await saveSession(peerId, *state);
    const QString type = first ? QStringLiteral("prekey") : QStringLiteral("msg");
    logger().crypto(QStringLiteral("Ratchet"), QStringLiteral("Encrypted message for peer %1 (%2)").arg(peerId, type));

    JsonWriter out;
    out.put(QStringLiteral("v"), 1).put(QStringLiteral("type"), type);
    if (first) {
        out.put(QStringLiteral("identity_key"), ownIdentity)
            .put(QStringLiteral("ephemeral_key"), ephemeral)
            .put(QStringLiteral("spk_id"), spkId)
            .put(QStringLiteral("otpk_id"), otpkIdValue);
    }
    out.put(QStringLiteral("dh"), b64e(envelope.header.dh))
        .put(QStringLiteral("pn"), envelope.header.pn)
        .put(QStringLiteral("n"), envelope.header.n)
        .put(QStringLiteral("ciphertext"), b64e(envelope.ciphertext))
        .put(QStringLiteral("nonce"), b64e(envelope.nonce))
        .put(QStringLiteral("mac"), b64e(envelope.mac));
    co_return out.toString();
}

// --- decrypting --------------------------------------------------------------------------------

QCoro::Task<QString> CryptoService::decryptFromPeer(QString senderId, QString envelopeText)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await takePeerTurn(senderId);
    co_return co_await decryptLocked(senderId, envelopeText);
}

QCoro::Task<QString> CryptoService::decryptLocked(QString senderId, QString envelopeText)
{
    const QJsonObject object = parseEnvelopeText(envelopeText);
    const IdentityMaterial identity = co_await ensureIdentity();
    const QString type = json::requireString(object, QStringLiteral("type"));

    if (type == QLatin1String("self")) {
        // Anyone can write a self envelope (the older form even carries its key), so one that
        // does not come from the user's own id would be a message that was never encrypted.
        if (senderId != userId())
            throw CryptoError(crypto_text::kSelfFromOther);
        co_return decryptSelfEnvelope(identity, object);
    }
    // The self-chat holds only self envelopes; a session "with oneself" could only be planted.
    if (senderId == userId())
        throw CryptoError(crypto_text::kSessionToSelf);

    EncryptedEnvelope envelope;
    envelope.header = RatchetHeader::fromJson(object);
    envelope.ciphertext = bytesMember(object, QStringLiteral("ciphertext"));
    envelope.nonce = bytesMember(object, QStringLiteral("nonce"));
    envelope.mac = bytesMember(object, QStringLiteral("mac"));
    const std::optional<RatchetState> existing = co_await loadSession(senderId);

    QString plaintext;
    if (type == QLatin1String("prekey")) {
        PrekeyInput in;
        in.identityString = json::requireString(object, QStringLiteral("identity_key"));
        in.senderIdentityKey = decodeIdentityPublic(in.identityString).first;
        in.ephemeral = bytesMember(object, QStringLiteral("ephemeral_key"));
        in.otpkId = json::optInt(object, QStringLiteral("otpk_id"));
        plaintext = co_await decryptPrekey(senderId, in, envelope, existing, identity);
    } else {
        // Every type other than self and prekey comes here and needs a session already.
        if (!existing)
            throw CryptoError(crypto_text::kNoSession);
        plaintext = co_await decryptMessage(senderId, envelope, *existing);
    }
    logger().crypto(QStringLiteral("Ratchet"),
                    QStringLiteral("Decrypted incoming message from peer %1 (type: %2)").arg(senderId, type));
    co_return plaintext;
}

// Builds a receiving session and decrypts with it, but saves nothing, so a failure leaves the
// stored sessions and pre-keys as they were.
QCoro::Task<CryptoService::Decrypted> CryptoService::decryptWithFreshSession(QString senderId, PrekeyInput in,
                                                                             EncryptedEnvelope envelope,
                                                                             IdentityMaterial identity)
{
    // An ephemeral key starts one session only. Building a second one from a replayed first
    // message would throw away the session that the conversation has moved on with.
    const bool replayed = co_await ephemeralSeen(senderId, in.ephemeral);
    if (replayed)
        throw StateError(crypto_text::kReplayedPrekey);
    std::optional<X25519KeyPair> otpk;
    if (in.otpkId) {
        // Only looked up here; decryptPrekey removes it once the new session is saved. If it is
        // gone, the agreement goes on without it, and the ratchet's authentication fails when the
        // sender did mix it in.
        otpk = co_await _store.peekOneTimePreKey(*in.otpkId);
        if (!otpk) {
            logger().warn(QStringLiteral("PreKeys"),
                          QStringLiteral("Missing local OTPK #%1 for peer %2 while establishing receiver session")
                              .arg(*in.otpkId)
                              .arg(senderId));
        }
    }
    QByteArray sk = x3dhReceive(identity, in.ephemeral, in.senderIdentityKey, otpk);
    Decrypted result;
    result.state = ratchetInitReceiver(identity.signedPreKeyPair, sk);
    secureWipe(sk);
    const QByteArray plaintext = ratchetDecrypt(result.state, envelope);
    result.plaintext = decodeUtf8Strict(plaintext);
    if (otpk)
        result.otpkUsed = in.otpkId;
    co_return result;
}

QCoro::Task<QString> CryptoService::decryptPrekey(QString senderId, PrekeyInput in, EncryptedEnvelope envelope,
                                                  std::optional<RatchetState> existing, IdentityMaterial identity)
{
    const std::optional<QString> storedIdentity = co_await _store.loadPeerIdentity(senderId);
    // A peer with no stored identity is not a change: the first one seen is accepted without a
    // warning.
    const bool changed = storedIdentity && *storedIdentity != in.identityString;
    // With no session or a new identity the fresh way is tried first. Otherwise the two identity
    // keys decide: if the sender's starts with 0x20 and ours with 0x40, we try fresh first, while
    // the peer, comparing the same keys the other way round, tries its existing session first.
    const bool freshFirst =
        !existing || changed || isLexicographicallySmaller(in.senderIdentityKey, identity.identityPublic);

    std::optional<Decrypted> fresh;
    std::optional<RatchetState> kept;
    QString keptPlaintext;
    if (freshFirst) {
        std::exception_ptr freshError;
        try {
            fresh = co_await decryptWithFreshSession(senderId, in, envelope, identity);
        } catch (const AuthenticationError&) {
            freshError = std::current_exception();
        } catch (const StateError&) {
            freshError = std::current_exception();
        }
        if (freshError) {
            // Without a session there is nothing to fall back on, and one made under the former
            // identity is not tried for a message that claims a new one.
            if (!existing || changed)
                std::rethrow_exception(freshError);
            // The ratchet advances a copy, so a failed attempt leaves existing as it was loaded. A
            // refused replay also lands here and succeeds only if this session can still decrypt
            // the message.
            RatchetState copy = *existing;
            const QByteArray plaintext = ratchetDecrypt(copy, envelope);
            keptPlaintext = decodeUtf8Strict(plaintext);
            kept = std::move(copy);
        }
    } else {
        QString existingError;
        try {
            RatchetState copy = *existing;
            const QByteArray plaintext = ratchetDecrypt(copy, envelope);
            keptPlaintext = decodeUtf8Strict(plaintext);
            kept = std::move(copy);
        } catch (const AuthenticationError& e) {
            existingError = e.message();
        } catch (const StateError& e) {
            existingError = e.message();
        }
        // Outside the handlers because C++ does not allow co_await in a catch block.
        if (!kept) {
            logger().warn(QStringLiteral("Ratchet"),
                          QStringLiteral("Existing session failed on prekey from %1 (%2); re-establishing receiver session")
                              .arg(senderId, existingError));
            fresh = co_await decryptWithFreshSession(senderId, in, envelope, identity);
        }
    }

    if (kept) {
        co_await saveSession(senderId, *kept);
        // Its keys are used up in this session: a fresh one must not be built from it later.
        co_await rememberEphemeral(senderId, in.ephemeral);
        co_return keptPlaintext;
    }

    if (changed)
        co_await raiseKeyChanged(senderId);
    co_await _store.savePeerIdentity(senderId, in.identityString);
    // The session that gives way is kept beside the new one: when both users started a session
    // at the same moment, the peer may go on with it (see decryptMessage).
    if (existing)
        co_await savePreviousSession(senderId, *existing);
    // Written after the old session is in its second slot, so an interruption between the two
    // leaves the old one stored twice rather than lost.
    co_await saveSession(senderId, fresh->state);
    // Removed only after the session is stored: a failed save leaves the one-time pre-key in place
    // for another attempt at the same message.
    if (fresh->otpkUsed)
        co_await _store.consumeOneTimePreKey(*fresh->otpkUsed);
    co_await rememberEphemeral(senderId, in.ephemeral);
    co_return fresh->plaintext;
}

QCoro::Task<QString> CryptoService::decryptMessage(QString senderId, EncryptedEnvelope envelope, RatchetState existing)
{
    RatchetState active = existing;
    std::exception_ptr activeError;
    QByteArray plaintext;
    try {
        plaintext = ratchetDecrypt(active, envelope);
    } catch (const CryptoError&) {
        activeError = std::current_exception();
    }
    if (!activeError) {
        // Decoded before saving, so text that is not valid UTF-8 throws while the stored session
        // is still at its earlier state.
        const QString text = decodeUtf8Strict(plaintext);
        co_await saveSession(senderId, active);
        co_return text;
    }

    // Two sessions exist when both users sent their first message at the same moment: each side
    // took the other's, so each may go on writing on either. The one that gave way decrypts
    // what the peer still sends on it; once the peer answers on it (a new ratchet key, which
    // it sends only after decrypting a message of ours there), it is the one the peer uses,
    // and it becomes ours too.
    std::optional<RatchetState> previous;
    // An unreadable previous session counts as none, so the caller gets the error of the active
    // session instead.
    try {
        previous = co_await loadPreviousSession(senderId);
    } catch (const std::exception&) {
        previous.reset();
    }
    if (!previous)
        std::rethrow_exception(activeError);
    const std::optional<QByteArray> ratchetKeyBefore = previous->dhr;
    try {
        plaintext = ratchetDecrypt(*previous, envelope);
    } catch (const CryptoError&) {
        std::rethrow_exception(activeError);
    }
    const QString text = decodeUtf8Strict(plaintext);
    // The second slot receives existing, not active, since the failed attempt may have changed
    // active. Without a new ratchet key the slots keep their places and only the previous session
    // is stored in its advanced state.
    if (previous->dhr != ratchetKeyBefore) {
        co_await savePreviousSession(senderId, existing);
        co_await saveSession(senderId, *previous);
        logger().crypto(QStringLiteral("Ratchet"),
                        QStringLiteral("Peer %1 answers on the other session; switched to it").arg(senderId));
    } else {
        co_await savePreviousSession(senderId, *previous);
    }
    co_return text;
}

QCoro::Task<> CryptoService::resetPeerSession(QString peerId)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await takePeerTurn(peerId);
    co_await _store.deleteSession(peerId);
    // The previous session goes too: once a new one was set up, decryptMessage could otherwise
    // fall back on it and even make it active again.
    const QString previousKey = _store.entryKey(previousSessionName(peerId));
    const bool removed = co_await SecretStore::instance().remove(previousKey);
    if (!removed)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"prev_session\" could not be removed"));
    // Reached only when both entries are gone, so a failed reset leaves the warning standing.
    acknowledgeKeyChange(peerId);
    logger().crypto(QStringLiteral("Ratchet"), QStringLiteral("Reset local session for peer ") + peerId);
}

// --- key-change flags --------------------------------------------------------------------------

bool CryptoService::hasKeyChanged(const QString& peerId) const
{
    // Memory covers a flag whose write is pending or failed, the preferences one that reset()
    // dropped from memory.
    return _keyChangedPeers.contains(peerId)
           || PreferencesStore::instance().contains(_store.entryKey(keyChangedName(peerId)));
}

void CryptoService::acknowledgeKeyChange(const QString& peerId)
{
    _keyChangedPeers.remove(peerId);
    const QString key = _store.entryKey(keyChangedName(peerId));
    if (PreferencesStore::instance().contains(key))
        removePreference(key);  // the entry leaves memory at once, the disk follows
}

QCoro::Task<> CryptoService::raiseKeyChanged(QString peerId)
{
    // Set before the write, so the warning shows in this run even if the write fails and throws.
    _keyChangedPeers.insert(peerId);
    logger().warn(QStringLiteral("Security"), QStringLiteral("Peer %1 identity key changed (TOFU alert)").arg(peerId));
    // Kept on disk as well: a restart must not hide the warning.
    const bool written = co_await PreferencesStore::instance().setBool(_store.entryKey(keyChangedName(peerId)), true);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"key_changed\" could not be written"));
}

// --- plaintext cache ---------------------------------------------------------------------------

QCoro::Task<> CryptoService::cacheMessagePlaintext(QString messageId, QString plaintext)
{
    // The coroutine uses its own copy of the store because it holds no reference to the service,
    // which may be gone before the write ends. No turn is taken, as no session is touched.
    CryptoStore store = _store;
    co_await store.savePlaintext(messageId, plaintext);
}

QCoro::Task<std::optional<QString>> CryptoService::getMessagePlaintext(QString messageId)
{
    CryptoStore store = _store;
    co_return co_await store.loadPlaintext(messageId);
}

// --- entries -----------------------------------------------------------------------------------

QCoro::Task<std::optional<RatchetState>> CryptoService::loadSession(QString peerId)
{
    // Counts the active slot only; the previous session is read and written without it.
    ++io().loads;
    co_return co_await _store.loadSession(peerId);
}

QCoro::Task<> CryptoService::saveSession(QString peerId, RatchetState state)
{
    ++io().saves;
    co_await _store.saveSession(peerId, state);
}

QCoro::Task<std::optional<RatchetState>> CryptoService::loadPreviousSession(QString peerId)
{
    const QString key = _store.entryKey(previousSessionName(peerId));
    co_await PreferencesStore::instance().open();
    const SecretRead read = co_await SecretStore::instance().readMigrating(key);
    // An entry that cannot be read is told apart from a missing one; decryptMessage is the place
    // that treats both alike.
    if (read.status == SecretRead::Error)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"prev_session\" could not be read"));
    if (read.status == SecretRead::Absent)
        co_return std::nullopt;
    co_return RatchetState::fromJsonText(read.value.toUtf8());
}

QCoro::Task<> CryptoService::savePreviousSession(QString peerId, RatchetState state)
{
    QByteArray json = state.toJson();
    const QString text = QString::fromUtf8(json);
    secureWipe(json);
    const bool written = co_await SecretStore::instance().write(_store.entryKey(previousSessionName(peerId)), text);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"prev_session\" could not be written"));
}

QCoro::Task<bool> CryptoService::ephemeralSeen(QString peerId, QByteArray ephemeral)
{
    auto& prefs = PreferencesStore::instance();
    co_await prefs.open();
    const std::optional<QString> list = prefs.getString(_store.entryKey(seenEphemeralName(peerId)));
    if (!list)
        co_return false;
    const QJsonArray seen = QJsonDocument::fromJson(list->toUtf8()).array();
    co_return seen.contains(QJsonValue(b64e(ephemeral)));
}

QCoro::Task<> CryptoService::rememberEphemeral(QString peerId, QByteArray ephemeral)
{
    auto& prefs = PreferencesStore::instance();
    co_await prefs.open();
    const QString key = _store.entryKey(seenEphemeralName(peerId));
    QJsonArray seen = QJsonDocument::fromJson(prefs.getString(key).value_or(QString()).toUtf8()).array();
    seen.append(b64e(ephemeral));
    // A full list of 200 grows to 201 with the new key, and the oldest, at the front, is dropped.
    while (seen.size() > kSeenEphemeralLimit)
        seen.removeFirst();
    const bool written =
        co_await prefs.setString(key, QString::fromUtf8(QJsonDocument(seen).toJson(QJsonDocument::Compact)));
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"seen_ek\" could not be written"));
}

}  // namespace qel
