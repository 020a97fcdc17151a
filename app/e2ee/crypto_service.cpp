#include "e2ee/crypto_service.h"

#include "api/keys_api.h"
#include "base/async_chain.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "crypto/codec.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto/x3dh.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace qel {

namespace {

// Ephemeral keys remembered per peer for refusing a replayed session start.
constexpr int kSeenEphemeralLimit = 200;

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

}  // namespace

// --- the service -------------------------------------------------------------------------------

// Holds a peer's turn: while it lives, no other operation on that peer runs.
class CryptoService::PeerTurn {
public:
    PeerTurn(std::weak_ptr<CryptoService> service, QString peerId, std::shared_ptr<AsyncLock> lock,
             AsyncLock::Guard guard)
        : _service(std::move(service)), _peerId(std::move(peerId)), _lock(std::move(lock)), _guard(std::move(guard))
    {
    }
    PeerTurn(PeerTurn&&) noexcept = default;
    PeerTurn& operator=(PeerTurn&&) = delete;
    PeerTurn(const PeerTurn&) = delete;
    ~PeerTurn()
    {
        if (!_lock)
            return;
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

struct CryptoService::Decrypted {
    RatchetState state;
    QString plaintext;
    std::optional<qint64> otpkUsed;
};

struct CryptoService::Opened {
    QString plaintext;
    bool newSession = false;  // a first message started a new session with the sender
};

CryptoService::CryptoService(CryptoStore& store, KeysApi& keys)
    : _store(store), _keys(keys), _identityLock(AsyncLock::create()), _publishLock(AsyncLock::create())
{
    // Flags raised in an earlier run of the program are still pending.
    for (const QString& peer : _store.keyChangedPeers())
        _keyChangedPeers.insert(peer);
}

CryptoService::~CryptoService() = default;

std::shared_ptr<CryptoService> CryptoService::create(CryptoStore& store, KeysApi& keys)
{
    return std::shared_ptr<CryptoService>(new CryptoService(store, keys));
}

void CryptoService::reset()
{
    _identity.reset();
    _keyChangedPeers.clear();
    for (const QString& peer : _store.keyChangedPeers())
        _keyChangedPeers.insert(peer);
}

QCoro::Task<CryptoService::PeerTurn> CryptoService::takePeerTurn(QString peerId)
{
    // Runs up to the wait before the caller goes on, so turns are taken in call order.
    std::shared_ptr<AsyncLock>& slot = _peerLocks[peerId];
    if (!slot)
        slot = AsyncLock::create();
    std::shared_ptr<AsyncLock> lock = slot;
    AsyncLock::Guard guard = co_await lock->acquire();
    co_return PeerTurn(weak_from_this(), peerId, lock, std::move(guard));
}

QCoro::Task<CryptoService::PeerTurn> CryptoService::enterPeer(QString peerId)
{
    PeerTurn turn = co_await takePeerTurn(peerId);
    // Only after a crash between keeping a first message's text and storing its session.
    if (_store.pendingFirstMessage(peerId))
        co_await completeFirstMessage(peerId);
    co_return turn;
}

void CryptoService::finishPeerTurn(const QString& peerId, const std::shared_ptr<AsyncLock>& lock)
{
    const auto it = _peerLocks.find(peerId);
    if (it != _peerLocks.end() && it.value() == lock && !lock->isLocked())
        _peerLocks.erase(it);
}

QCoro::Task<IdentityMaterial> CryptoService::ensureIdentity()
{
    if (userId().isEmpty())
        throw StateError(CryptoFailure::noUser, QStringLiteral("Nobody is signed in"));
    // Returned as copies: QCoro moves out of a non-const lvalue given to co_return.
    if (_identity)
        co_return IdentityMaterial(*_identity);
    auto self = shared_from_this();
    const std::shared_ptr<AsyncLock> lock = _identityLock;
    auto guard = co_await lock->acquire();
    if (_identity)
        co_return IdentityMaterial(*_identity);
    // An unreadable entry raises here: it must never pass for "no identity yet", or a new one
    // would be generated and published over the old.
    std::optional<IdentityMaterial> identity = co_await _store.loadIdentity();
    if (!identity) {
        identity.emplace(generateIdentityMaterial());
        co_await _store.saveIdentity(*identity);
        co_await _store.setOtpkPoolVersion(0);
        Log::crypto(QStringLiteral("Identity"), QStringLiteral("Generated new Identity and PreKeys for user ") + userId());
    }
    _identity = identity;
    co_return *identity;
}

// --- encrypting --------------------------------------------------------------------------------

QCoro::Task<QString> CryptoService::encryptForPeer(QString peerId, QString plaintext)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await enterPeer(peerId);
    co_return co_await encryptLocked(peerId, plaintext);
}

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
        const QJsonObject bundle = co_await _keys.fetchKeyBundle(peerId);
        const QString identityKey = json::requireString(bundle, QStringLiteral("identity_key"));
        const QPair<QByteArray, QByteArray> peerKeys = decodeIdentityPublic(identityKey);
        const QByteArray signedPreKey = bytesMember(bundle, QStringLiteral("signed_prekey_public"));
        const QByteArray signature = bytesMember(bundle, QStringLiteral("signed_prekey_signature"));
        if (signedPreKey.size() != kX25519KeySize)
            throw FormatError(QStringLiteral("Invalid signed pre-key length (%1 bytes)").arg(signedPreKey.size()));
        // Only a bundle whose identity signed its pre-key says anything about that identity: an
        // unsigned one is neither remembered nor compared.
        if (!verifySignedPreKey(peerKeys.second, signature, signedPreKey))
            throw CryptoError(CryptoFailure::badSignature, QStringLiteral("The peer's signed pre-key signature is invalid"));
        const std::optional<QString> known = co_await _store.loadPeerIdentity(peerId);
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
        if (!otpkId || !otpk) {
            otpkId.reset();
            otpk.reset();
        }
        const X3dhSenderResult agreed = x3dhInitiate(identity, peerKeys.first, otpk, signedPreKey);
        state = ratchetInitSender(signedPreKey, agreed.sharedSecret);
        first = true;
        ownIdentity = encodeIdentityPublic(identity.identityPublic, identity.signingPublic);
        ephemeral = b64e(agreed.ephemeralPublic);
        const QJsonValue bundleSpkId = bundle.value(QStringLiteral("signed_prekey_id"));
        spkId = bundleSpkId.isUndefined() ? QJsonValue(QJsonValue::Null) : bundleSpkId;
        otpkIdValue = otpkId ? QJsonValue(*otpkId) : QJsonValue(QJsonValue::Null);
    }

    const EncryptedEnvelope envelope = ratchetEncrypt(*state, plaintext.toUtf8());
    // The text goes under the envelope's nonce beside the session, both on disk before the
    // envelope can leave: the server's copy finds it again after a crash before the ack.
    auto keepingText = _store.saveSentText(b64e(envelope.nonce), plaintext);
    std::exception_ptr sessionError;
    try {
        co_await saveSession(peerId, *state);
    } catch (...) {
        sessionError = std::current_exception();
    }
    co_await keepingText;
    if (sessionError)
        std::rethrow_exception(sessionError);
    const QString type = first ? QStringLiteral("prekey") : QStringLiteral("msg");
    Log::crypto(QStringLiteral("Ratchet"), QStringLiteral("Encrypted message for peer %1 (%2)").arg(peerId, type));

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
    PeerTurn turn = co_await enterPeer(senderId);
    // Bound to a local: GCC 12 destroys a braced temporary in a co_await expression twice.
    const Keep keep;
    const Opened opened = co_await decryptLocked(senderId, envelopeText, keep);
    co_return opened.plaintext;
}

QCoro::Task<CryptoService::Opened> CryptoService::decryptLocked(QString senderId, QString envelopeText, Keep keep)
{
    const QJsonObject object = parseEnvelopeText(envelopeText);
    const IdentityMaterial identity = co_await ensureIdentity();
    const QString type = json::requireString(object, QStringLiteral("type"));

    if (type == QLatin1String("self")) {
        // Anyone can write a self envelope (the older form even carries its key), so one that
        // does not come from the user's own id would be a message that was never encrypted.
        if (senderId != userId())
            throw CryptoError(CryptoFailure::selfFromOther, QStringLiteral("A note to oneself came from another user"));
        Opened note{decryptSelfEnvelope(identity, object)};
        co_await keepText(keep, note.plaintext);
        co_return note;
    }
    // The self-chat holds only self envelopes; a session "with oneself" could only be planted.
    if (senderId == userId())
        throw CryptoError(CryptoFailure::sessionToSelf, QStringLiteral("A session message in the chat with oneself"));

    EncryptedEnvelope envelope;
    envelope.header = RatchetHeader::fromJson(object);
    envelope.ciphertext = bytesMember(object, QStringLiteral("ciphertext"));
    envelope.nonce = bytesMember(object, QStringLiteral("nonce"));
    envelope.mac = bytesMember(object, QStringLiteral("mac"));
    const std::optional<RatchetState> existing = co_await loadSession(senderId);

    Opened opened;
    if (type == QLatin1String("prekey")) {
        PrekeyInput in;
        in.identityString = json::requireString(object, QStringLiteral("identity_key"));
        in.senderIdentityKey = decodeIdentityPublic(in.identityString).first;
        in.ephemeral = bytesMember(object, QStringLiteral("ephemeral_key"));
        in.otpkId = json::optInt(object, QStringLiteral("otpk_id"));
        keep.envelopeText = envelopeText;
        opened = co_await decryptPrekey(senderId, in, envelope, existing, identity, keep);
    } else {
        if (!existing)
            throw CryptoError(CryptoFailure::noSession, QStringLiteral("No session with this peer"));
        opened.plaintext = co_await decryptMessage(senderId, envelope, *existing, keep);
    }
    Log::crypto(QStringLiteral("Ratchet"),
                    QStringLiteral("Decrypted incoming message from peer %1 (type: %2)").arg(senderId, type));
    co_return opened;
}

QCoro::Task<CryptoService::Decrypted> CryptoService::decryptWithFreshSession(QString senderId, PrekeyInput in,
                                                                             EncryptedEnvelope envelope,
                                                                             IdentityMaterial identity)
{
    // An ephemeral key starts one session only. Building a second one from a replayed first
    // message would throw away the session that the conversation has moved on with.
    const bool replayed = co_await ephemeralSeen(senderId, in.ephemeral);
    if (replayed)
        throw StateError(CryptoFailure::replayedPrekey, QStringLiteral("The first message of this session was taken already"));
    std::optional<X25519KeyPair> otpk;
    if (in.otpkId) {
        otpk = co_await _store.peekOneTimePreKey(*in.otpkId);
        if (!otpk) {
            Log::warn(QStringLiteral("PreKeys"),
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

QCoro::Task<CryptoService::Opened> CryptoService::decryptPrekey(QString senderId, PrekeyInput in,
                                                                EncryptedEnvelope envelope,
                                                                std::optional<RatchetState> existing,
                                                                IdentityMaterial identity, Keep keep)
{
    const std::optional<QString> storedIdentity = co_await _store.loadPeerIdentity(senderId);
    const bool changed = storedIdentity && *storedIdentity != in.identityString;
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
            if (!existing || changed)
                std::rethrow_exception(freshError);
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
        if (!kept) {
            Log::warn(QStringLiteral("Ratchet"),
                          QStringLiteral("Existing session failed on prekey from %1 (%2); re-establishing receiver session")
                              .arg(senderId, existingError));
            fresh = co_await decryptWithFreshSession(senderId, in, envelope, identity);
        }
    }

    // From here on the text is kept first, the sessions second, and the ephemeral key (which
    // marks the first message as taken) last.
    if (kept) {
        co_await keepFirstMessage(senderId, keep, keptPlaintext, *kept);
        co_await saveSession(senderId, *kept);
        // Its keys are used up in this session: a fresh one must not be built from it later.
        co_await rememberEphemeral(senderId, in.ephemeral);
        if (!keep.messageId.isEmpty())
            co_await _store.clearPendingFirstMessage(senderId);
        Opened opened{keptPlaintext, false};
        co_return opened;
    }

    co_await keepFirstMessage(senderId, keep, fresh->plaintext, fresh->state);
    if (changed)
        co_await raiseKeyChanged(senderId);
    co_await _store.savePeerIdentity(senderId, in.identityString);
    // The session that gives way is kept beside the new one: when both users started a session
    // at the same moment, the peer may go on with it (see decryptMessage).
    if (existing)
        co_await _store.savePreviousSession(senderId, *existing);
    co_await saveSession(senderId, fresh->state);
    if (fresh->otpkUsed)
        co_await _store.consumeOneTimePreKey(*fresh->otpkUsed);
    co_await rememberEphemeral(senderId, in.ephemeral);
    if (!keep.messageId.isEmpty())
        co_await _store.clearPendingFirstMessage(senderId);
    Opened opened{fresh->plaintext, true};
    co_return opened;
}

QCoro::Task<QString> CryptoService::decryptMessage(QString senderId, EncryptedEnvelope envelope, RatchetState existing,
                                                   Keep keep)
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
        const QString text = decodeUtf8Strict(plaintext);
        QList<std::pair<QString, QString>> texts;
        if (!keep.messageId.isEmpty())
            texts.append({keep.messageId, text});
        // The text and the session that opened it, in one write.
        ++_io.saves;
        co_await _store.saveSessionWithPlaintexts(senderId, active, texts);
        co_return text;
    }

    // Two sessions exist when both users sent their first message at the same moment: each side
    // took the other's, so each may go on writing on either. The one that gave way decrypts
    // what the peer still sends on it; once the peer answers on it (a new ratchet key, which
    // it sends only after decrypting a message of ours there), it is the one the peer uses,
    // and it becomes ours too.
    std::optional<RatchetState> previous;
    try {
        previous = co_await _store.loadPreviousSession(senderId);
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
    co_await keepText(keep, text);
    if (previous->dhr != ratchetKeyBefore) {
        co_await _store.savePreviousSession(senderId, existing);
        co_await saveSession(senderId, *previous);
        Log::crypto(QStringLiteral("Ratchet"),
                        QStringLiteral("Peer %1 answers on the other session; switched to it").arg(senderId));
    } else {
        co_await _store.savePreviousSession(senderId, *previous);
    }
    co_return text;
}

QCoro::Task<> CryptoService::resetPeerSession(QString peerId)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await enterPeer(peerId);
    co_await _store.deleteSession(peerId);
    co_await _store.deletePreviousSession(peerId);
    acknowledgeKeyChange(peerId);
    Log::crypto(QStringLiteral("Ratchet"), QStringLiteral("Reset local session for peer ") + peerId);
}

// --- messages as the server keeps them ---------------------------------------------------------

QCoro::Task<QString> CryptoService::openMessage(ChatMessage message)
{
    auto self = shared_from_this();
    const QString own = userId();
    if (message.senderId == own && message.receiverId != own)
        co_return co_await openOwnMessage(message);

    PeerTurn turn = co_await enterPeer(message.senderId);
    co_return co_await openLocked(message);
}

// Inside the sender's turn.
QCoro::Task<QString> CryptoService::openLocked(ChatMessage message)
{
    const QString own = userId();
    const std::optional<QString> known = co_await _store.loadPlaintext(message.id);
    if (known)
        co_return *known;
    std::exception_ptr failure;
    bool awaitsSession = false;
    Opened opened;
    try {
        const Keep keep{message.id, {}};
        opened = co_await decryptLocked(message.senderId, message.content, keep);
    } catch (const CryptoError& e) {
        failure = std::current_exception();
        // A message of a session whose first message has not come yet (delivery out of order),
        // or of a new session the peer started whose first message is still on its way.
        const bool wantsSession =
            e.failure() == CryptoFailure::noSession || dynamic_cast<const AuthenticationError*>(&e) != nullptr;
        awaitsSession = wantsSession && message.senderId != own
                        && parseEnvelopeText(message.content).value(QStringLiteral("type")) != QLatin1String("prekey");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (awaitsSession)
            co_await keepAwaiting(message);
        std::rethrow_exception(failure);
    }
    if (opened.newSession)
        co_await retryAwaiting(message.senderId);
    co_return opened.plaintext;
}

QCoro::Task<> CryptoService::saveRun(QString senderId, RatchetState state, QList<std::pair<QString, QString>> texts)
{
    ++_io.saves;
    co_await _store.saveSessionWithPlaintexts(senderId, state, texts);
}

QCoro::Task<QList<CryptoService::RunText>> CryptoService::openRun(QString senderId, QList<ChatMessage> messages)
{
    auto self = shared_from_this();
    QList<RunText> results(messages.size());
    if (messages.isEmpty())
        co_return results;
    const QString own = userId();
    PeerTurn turn = co_await enterPeer(senderId);

    // The texts kept already, in one read: a message opens once.
    QStringList ids;
    ids.reserve(messages.size());
    for (const ChatMessage& m : std::as_const(messages))
        if (m.senderId == senderId)
            ids.append(m.id);
    QHash<QString, QString> known;
    std::exception_ptr unread;
    try {
        known = co_await _store.loadPlaintexts(ids);
    } catch (...) {
        unread = std::current_exception();
    }
    std::optional<RatchetState> session;
    bool sessionRead = false;
    QList<std::pair<QString, QString>> pending;  // opened since the session was last saved
    QList<qsizetype> pendingRows;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage& m = messages[i];
        if (m.senderId != senderId || senderId == own) {
            results[i].error = std::make_exception_ptr(
                CryptoError(CryptoFailure::sessionToSelf, QStringLiteral("Not a message of this peer's session")));
            continue;
        }
        if (unread) {
            results[i].error = unread;
            continue;
        }
        try {
            const auto kept = known.constFind(m.id);
            if (kept != known.cend()) {
                results[i].text = *kept;
                continue;
            }
            if (!sessionRead) {
                session = co_await loadSession(senderId);
                sessionRead = true;
            }
        } catch (...) {
            results[i].error = std::current_exception();
            continue;
        }
        // An ordinary message of the current session opens here; anything else (a first message,
        // a message for the session that gave way, one that fails) takes the one-by-one path.
        bool opened = false;
        if (session) {
            try {
                const QJsonObject object = parseEnvelopeText(m.content);
                if (object.value(QStringLiteral("type")).toString() == QLatin1String("msg")) {
                    EncryptedEnvelope envelope;
                    envelope.header = RatchetHeader::fromJson(object);
                    envelope.ciphertext = bytesMember(object, QStringLiteral("ciphertext"));
                    envelope.nonce = bytesMember(object, QStringLiteral("nonce"));
                    envelope.mac = bytesMember(object, QStringLiteral("mac"));
                    RatchetState copy = *session;
                    QByteArray plaintext = ratchetDecrypt(copy, envelope);
                    const QString text = decodeUtf8Strict(plaintext);
                    secureWipe(plaintext);
                    *session = std::move(copy);
                    pending.append({m.id, text});
                    pendingRows.append(i);
                    results[i].text = text;
                    opened = true;
                }
            } catch (const std::exception&) {
                opened = false;
            }
        }
        if (opened)
            continue;
        // What was opened so far is saved with its session before anything else uses it; when
        // that fails, those messages are left to be opened again from the session on disk.
        if (!pending.isEmpty()) {
            std::exception_ptr failed;
            try {
                co_await saveRun(senderId, *session, pending);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                for (qsizetype row : std::as_const(pendingRows)) {
                    results[row].text.reset();
                    results[row].error = failed;
                }
            }
            pending.clear();
            pendingRows.clear();
        }
        try {
            results[i].text = co_await openLocked(m);
        } catch (...) {
            results[i].error = std::current_exception();
        }
        // The one-by-one path may have moved the session on, or replaced it.
        try {
            session = co_await loadSession(senderId);
        } catch (...) {
            session.reset();
        }
    }
    if (!pending.isEmpty()) {
        std::exception_ptr failed;
        try {
            co_await saveRun(senderId, *session, pending);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            for (qsizetype row : std::as_const(pendingRows)) {
                results[row].text.reset();
                results[row].error = failed;
            }
        }
        Log::crypto(QStringLiteral("Ratchet"),
                    QStringLiteral("Decrypted %1 messages from peer %2 in one run").arg(pending.size()).arg(senderId));
    }
    co_return results;
}

QCoro::Task<QString> CryptoService::openOwnMessage(ChatMessage message)
{
    PeerTurn turn = co_await enterPeer(message.receiverId);
    const std::optional<QString> known = co_await _store.loadPlaintext(message.id);
    if (known)
        co_return *known;
    const QJsonObject envelope = parseEnvelopeText(message.content);
    const std::optional<QString> nonce = json::optString(envelope, QStringLiteral("nonce"));
    std::optional<QString> sent;
    if (nonce)
        sent = co_await _store.loadSentText(*nonce);
    if (!sent)
        throw CryptoError(CryptoFailure::ownTextMissing, QStringLiteral("The text of this own message was not kept here"));
    co_await _store.savePlaintext(message.id, *sent);
    co_await _store.removeSentText(*nonce);
    co_return *sent;
}

QCoro::Task<> CryptoService::sentMessageStored(QString messageId, QString envelopeText)
{
    auto self = shared_from_this();
    const std::optional<QString> nonce = json::optString(parseEnvelopeText(envelopeText), QStringLiteral("nonce"));
    if (!nonce || messageId.isEmpty())
        co_return;
    const std::optional<QString> sent = co_await _store.loadSentText(*nonce);
    if (!sent)
        co_return;
    const std::optional<QString> known = co_await _store.loadPlaintext(messageId);
    if (known && *known != *sent)
        co_return;  // not ours to replace: the text stays under the nonce for the server's copy
    if (!known)
        co_await _store.savePlaintext(messageId, *sent);
    co_await _store.removeSentText(*nonce);
}

QCoro::Task<> CryptoService::ownMessageDeleted(QString peerId)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await enterPeer(peerId);
    const std::optional<RatchetState> session = co_await _store.loadSession(peerId);
    // No receiving chain: the peer has never answered on this session.
    if (!session || session->ckr)
        co_return;
    co_await _store.deleteSession(peerId);
    Log::crypto(QStringLiteral("Ratchet"),
                QStringLiteral("A message of the unanswered session with peer %1 was deleted; the next message starts a new session")
                    .arg(peerId));
}

QCoro::Task<> CryptoService::keepText(Keep keep, QString plaintext)
{
    if (!keep.messageId.isEmpty())
        co_await _store.savePlaintext(keep.messageId, plaintext);
}

QCoro::Task<> CryptoService::keepFirstMessage(QString senderId, Keep keep, QString plaintext, RatchetState state)
{
    if (keep.messageId.isEmpty())
        co_return;
    // Until it is cleared, this says the session may not be stored yet: the next turn of the peer
    // finds out (the stored session is this one when its ratchet key is the one named here). It
    // goes before the text: a text kept without it would answer for the message after a crash
    // while the session it started was never stored.
    const QString record = JsonWriter()
                               .put(QStringLiteral("id"), keep.messageId)
                               .put(QStringLiteral("envelope"), keep.envelopeText)
                               .put(QStringLiteral("dhs"), b64e(state.dhsPub))
                               .toString();
    co_await _store.savePendingFirstMessage(senderId, record);
    co_await _store.savePlaintext(keep.messageId, plaintext);
}

QCoro::Task<> CryptoService::completeFirstMessage(QString peerId)
{
    const std::optional<QString> record = _store.pendingFirstMessage(peerId);
    if (!record)
        co_return;
    const QJsonObject pending = QJsonDocument::fromJson(record->toUtf8()).object();
    const QString messageId = pending.value(QStringLiteral("id")).toString();
    const QString envelopeText = pending.value(QStringLiteral("envelope")).toString();
    std::optional<RatchetState> session;
    std::optional<QJsonObject> envelope;
    try {
        session = co_await _store.loadSession(peerId);
        envelope = parseEnvelopeText(envelopeText);
    } catch (const std::exception&) {
        envelope.reset();
    }
    if (envelope && session && b64e(session->dhsPub) == pending.value(QStringLiteral("dhs")).toString()) {
        // The session was stored; what comes after it was not done.
        const std::optional<qint64> otpkId = json::optInt(*envelope, QStringLiteral("otpk_id"));
        if (otpkId)
            co_await _store.consumeOneTimePreKey(*otpkId);
        co_await rememberEphemeral(peerId, bytesMember(*envelope, QStringLiteral("ephemeral_key")));
        co_await _store.clearPendingFirstMessage(peerId);
        co_return;
    }
    // The session was not stored: the message is decrypted again, which stores it this time.
    bool started = false;
    try {
        const Keep keep{messageId, {}};
        const Opened opened = co_await decryptLocked(peerId, envelopeText, keep);
        started = opened.newSession;
    } catch (const std::exception& e) {
        Log::warn(QStringLiteral("Ratchet"),
                  QStringLiteral("The session of an earlier first message from %1 could not be completed: %2")
                      .arg(peerId, QString::fromUtf8(e.what())));
    }
    co_await _store.clearPendingFirstMessage(peerId);
    if (started)
        co_await retryAwaiting(peerId);
}

QCoro::Task<> CryptoService::keepAwaiting(ChatMessage message)
{
    const std::optional<QString> stored = co_await _store.awaitingMessages(message.senderId);
    QJsonArray list = stored ? QJsonDocument::fromJson(stored->toUtf8()).array() : QJsonArray();
    for (const QJsonValue& v : std::as_const(list)) {
        if (v.toObject().value(QStringLiteral("id")).toString() == message.id)
            co_return;
    }
    list.append(QJsonDocument::fromJson(message.toJson()).object());
    while (list.size() > kMaxAwaitingPerPeer)
        list.removeFirst();
    co_await _store.saveAwaitingMessages(message.senderId,
                                         QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

QCoro::Task<> CryptoService::retryAwaiting(QString peerId)
{
    const std::optional<QString> stored = co_await _store.awaitingMessages(peerId);
    if (!stored)
        co_return;
    QList<ChatMessage> waiting;
    for (const QJsonValue& v : QJsonDocument::fromJson(stored->toUtf8()).array()) {
        try {
            waiting.append(ChatMessage::fromJson(v.toObject()));
        } catch (const std::exception&) {
            // A record this version cannot read is dropped.
        }
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const ChatMessage& a, const ChatMessage& b) { return a.createdAt < b.createdAt; });
    QList<QPair<ChatMessage, QString>> opened;
    QJsonArray still;
    for (const ChatMessage& m : std::as_const(waiting)) {
        std::optional<QString> text = co_await _store.loadPlaintext(m.id);
        if (!text) {
            try {
                const Keep keep{m.id, {}};
                const Opened o = co_await decryptLocked(peerId, m.content, keep);
                text = o.plaintext;
            } catch (const std::exception&) {
                still.append(QJsonDocument::fromJson(m.toJson()).object());
                continue;
            }
        }
        opened.append({m, *text});
    }
    co_await _store.saveAwaitingMessages(peerId, QString::fromUtf8(QJsonDocument(still).toJson(QJsonDocument::Compact)));
    for (const auto& [m, text] : std::as_const(opened))
        Q_EMIT openedLater(m, text);
}

// --- key-change flags --------------------------------------------------------------------------

bool CryptoService::hasKeyChanged(const QString& peerId) const
{
    return _keyChangedPeers.contains(peerId);
}

void CryptoService::acknowledgeKeyChange(const QString& peerId)
{
    if (!_keyChangedPeers.remove(peerId))
        return;
    spawn(_store.clearKeyChanged(peerId), QStringLiteral("key-change flag"));
}

QCoro::Task<> CryptoService::raiseKeyChanged(QString peerId)
{
    _keyChangedPeers.insert(peerId);
    Log::warn(QStringLiteral("Security"), QStringLiteral("Peer %1 identity key changed (TOFU alert)").arg(peerId));
    Q_EMIT keyChanged(peerId);
    co_await _store.setKeyChanged(peerId);
}

// --- plaintext cache ---------------------------------------------------------------------------

QCoro::Task<> CryptoService::cacheMessagePlaintext(QString messageId, QString plaintext)
{
    auto self = shared_from_this();
    co_await _store.savePlaintext(messageId, plaintext);
}

QCoro::Task<std::optional<QString>> CryptoService::getMessagePlaintext(QString messageId)
{
    auto self = shared_from_this();
    co_return co_await _store.loadPlaintext(messageId);
}

QCoro::Task<> CryptoService::forgetMessagePlaintext(QString messageId)
{
    auto self = shared_from_this();
    co_await _store.deletePlaintext(messageId);
}

QCoro::Task<QString> CryptoService::openMessage(QString messageId, QString senderId, QString envelopeText, bool fresh)
{
    auto self = shared_from_this();
    if (!fresh) {
        ChatMessage message;
        message.id = messageId;
        message.senderId = senderId;
        message.receiverId = userId();
        message.content = envelopeText;
        co_return co_await openMessage(message);
    }
    // An edit: new content under the same id, whose text replaces the one kept.
    PeerTurn turn = co_await enterPeer(senderId);
    // Bound to a local: GCC 12 destroys a braced temporary in a co_await expression twice.
    const Keep keep{messageId, {}};
    const Opened opened = co_await decryptLocked(senderId, envelopeText, keep);
    co_return opened.plaintext;
}

// --- entries -----------------------------------------------------------------------------------

QCoro::Task<std::optional<RatchetState>> CryptoService::loadSession(QString peerId)
{
    ++_io.loads;
    co_return co_await _store.loadSession(peerId);
}

QCoro::Task<> CryptoService::saveSession(QString peerId, RatchetState state)
{
    ++_io.saves;
    co_await _store.saveSession(peerId, state);
}

QCoro::Task<bool> CryptoService::ephemeralSeen(QString peerId, QByteArray ephemeral)
{
    const QStringList seen = co_await _store.seenEphemerals(peerId);
    co_return seen.contains(b64e(ephemeral));
}

QCoro::Task<> CryptoService::rememberEphemeral(QString peerId, QByteArray ephemeral)
{
    QStringList seen = co_await _store.seenEphemerals(peerId);
    seen.append(b64e(ephemeral));
    while (seen.size() > kSeenEphemeralLimit)
        seen.removeFirst();
    co_await _store.saveSeenEphemerals(peerId, seen);
}

}  // namespace qel
