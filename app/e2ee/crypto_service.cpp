// The service itself (its peers' turns and the own identity), encrypting for a peer, the key-change
// flags, the plaintext cache and the stored entries.

#include "e2ee/crypto_service.h"

#include "api/keys_api.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "base/spawn.h"
#include "crypto/codec.h"
#include "crypto/primitives.h"
#include "crypto/x3dh.h"
#include "e2ee/crypto_service_parts.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

namespace qel {

namespace {

// Ephemeral keys remembered per peer for refusing a replayed session start.
constexpr int kSeenEphemeralLimit = 200;

}  // namespace

// --- the service -------------------------------------------------------------------------------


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
