/*
 * Keeps one user's keys, sessions and message texts in hash tables, and supplies the default batch
 * operations of the CryptoStore base class. Identities and ratchet states are turned into JSON on
 * saving and parsed again on loading, so a loaded object is independent and its changes are lost
 * unless it is saved again. One-time key seeds are held as Base64. The in-memory methods never
 * suspend, so their work is finished when the call returns the task. The two batch methods at the
 * end do await, going through the virtual single-entry methods so that they work with other stores
 * too.
 */
#include "crypto/memory_crypto_store.h"

#include "crypto/codec.h"

namespace qel {

namespace {

// Separates a missing entry (nullopt) from one that holds an empty value, which QHash::value would
// blur. The value is returned as a copy, so later changes to the map do not affect it.
template<typename T>
std::optional<T> lookup(const QHash<QString, T>& map, const QString& key)
{
    const auto it = map.constFind(key);
    if (it == map.cend())
        return std::nullopt;
    return *it;
}

}  // namespace

QCoro::Task<> InMemoryCryptoStore::saveIdentity(IdentityMaterial identity)
{
    QByteArray json = identity.toJson();
    _identity = json;
    // json shares its buffer with _identity at this point, so secureWipe only drops this
    // reference. Overwriting the bytes would destroy the stored identity.
    secureWipe(json);
    co_return;
}

QCoro::Task<std::optional<IdentityMaterial>> InMemoryCryptoStore::loadIdentity()
{
    if (!_identity)
        co_return std::nullopt;
    co_return IdentityMaterial::fromJsonText(*_identity);
}

// Adds to the pool instead of replacing it; a key whose id is already present takes the place of
// the old one. The Base64 text is a separate buffer, so the raw seed can be wiped straight after
// the insert.
QCoro::Task<> InMemoryCryptoStore::saveOneTimePreKeys(QList<OneTimePreKey> keys)
{
    for (const OneTimePreKey& k : keys) {
        QByteArray seed = k.keyPair.privateSeed();
        _pool.insert(k.keyId, b64e(seed));
        secureWipe(seed);
    }
    co_return;
}

// Rebuilds the pair from its stored seed and leaves the entry in the pool, so repeated peeks give
// the same key. Removal is a separate call to consumeOneTimePreKey.
QCoro::Task<std::optional<X25519KeyPair>> InMemoryCryptoStore::peekOneTimePreKey(qint64 keyId)
{
    const auto it = _pool.constFind(keyId);
    if (it == _pool.cend())
        co_return std::nullopt;
    QByteArray seed = b64d(QStringView(it.value()));
    X25519KeyPair pair = X25519KeyPair::fromSeed(seed);
    secureWipe(seed);
    co_return pair;
}

// Removing an id that is not in the pool does nothing, so a repeated call is harmless.
QCoro::Task<> InMemoryCryptoStore::consumeOneTimePreKey(qint64 keyId)
{
    _pool.remove(keyId);
    co_return;
}

QCoro::Task<bool> InMemoryCryptoStore::hasAnyOneTimePreKeys()
{
    co_return !_pool.isEmpty();
}

// Reading does not advance the counter: a caller that uses ids must store the next free one with
// setNextPreKeyId, or the same id comes back.
QCoro::Task<qint64> InMemoryCryptoStore::nextPreKeyId()
{
    const qint64 id = _nextPreKeyId;
    co_return id;
}

QCoro::Task<> InMemoryCryptoStore::setNextPreKeyId(qint64 id)
{
    _nextPreKeyId = id;
    co_return;
}

QCoro::Task<qint64> InMemoryCryptoStore::otpkPoolVersion()
{
    const qint64 version = _poolVersion;
    co_return version;
}

QCoro::Task<> InMemoryCryptoStore::setOtpkPoolVersion(qint64 version)
{
    _poolVersion = version;
    co_return;
}

// Replaces the peer's current session outright. The old one is not moved to _previousSessions; a
// caller that still needs it must call savePreviousSession itself.
QCoro::Task<> InMemoryCryptoStore::saveSession(QString peerId, RatchetState state)
{
    _sessions.insert(peerId, state.toJson());
    co_return;
}

QCoro::Task<std::optional<RatchetState>> InMemoryCryptoStore::loadSession(QString peerId)
{
    const auto text = lookup(_sessions, peerId);
    if (!text)
        co_return std::nullopt;
    co_return RatchetState::fromJsonText(*text);
}

QCoro::Task<> InMemoryCryptoStore::deleteSession(QString peerId)
{
    _sessions.remove(peerId);
    co_return;
}

QCoro::Task<> InMemoryCryptoStore::savePreviousSession(QString peerId, RatchetState state)
{
    _previousSessions.insert(peerId, state.toJson());
    co_return;
}

QCoro::Task<std::optional<RatchetState>> InMemoryCryptoStore::loadPreviousSession(QString peerId)
{
    const auto text = lookup(_previousSessions, peerId);
    if (!text)
        co_return std::nullopt;
    co_return RatchetState::fromJsonText(*text);
}

QCoro::Task<> InMemoryCryptoStore::deletePreviousSession(QString peerId)
{
    _previousSessions.remove(peerId);
    co_return;
}

QCoro::Task<> InMemoryCryptoStore::savePeerIdentity(QString peerId, QString identityPublic)
{
    _peerIdentities.insert(peerId, identityPublic);
    co_return;
}

QCoro::Task<std::optional<QString>> InMemoryCryptoStore::loadPeerIdentity(QString peerId)
{
    co_return lookup(_peerIdentities, peerId);
}

// An unknown peer gives an empty list, not nullopt, so callers cannot tell it from a peer saved
// with an empty list.
QCoro::Task<QStringList> InMemoryCryptoStore::seenEphemerals(QString peerId)
{
    co_return _seen.value(peerId);
}

// Overwrites the whole list. To add one entry the caller reads the list, appends to it and saves
// the result.
QCoro::Task<> InMemoryCryptoStore::saveSeenEphemerals(QString peerId, QStringList ephemerals)
{
    _seen.insert(peerId, ephemerals);
    co_return;
}

QStringList InMemoryCryptoStore::keyChangedPeers() const
{
    QStringList peers(_keyChanged.cbegin(), _keyChanged.cend());
    // QSet has no fixed iteration order, so sorting gives the same result for the same set of
    // peers.
    peers.sort();
    return peers;
}

QCoro::Task<> InMemoryCryptoStore::setKeyChanged(QString peerId)
{
    _keyChanged.insert(peerId);
    co_return;
}

QCoro::Task<> InMemoryCryptoStore::clearKeyChanged(QString peerId)
{
    _keyChanged.remove(peerId);
    co_return;
}

QCoro::Task<> InMemoryCryptoStore::savePlaintext(QString messageId, QString text)
{
    _plaintexts.insert(messageId, text);
    co_return;
}

QCoro::Task<std::optional<QString>> InMemoryCryptoStore::loadPlaintext(QString messageId)
{
    co_return lookup(_plaintexts, messageId);
}

// Kept apart from _plaintexts because the key is a nonce, not a message id; deletePlaintext does
// not touch these entries.
QCoro::Task<> InMemoryCryptoStore::saveSentText(QString nonce, QString text)
{
    _sentTexts.insert(nonce, text);
    co_return;
}

QCoro::Task<std::optional<QString>> InMemoryCryptoStore::loadSentText(QString nonce)
{
    co_return lookup(_sentTexts, nonce);
}

QCoro::Task<> InMemoryCryptoStore::removeSentText(QString nonce)
{
    _sentTexts.remove(nonce);
    co_return;
}

// Holds one record per peer, so a second save replaces the first. The text is stored as given,
// without parsing.
QCoro::Task<> InMemoryCryptoStore::savePendingFirstMessage(QString peerId, QString record)
{
    _pendingFirst.insert(peerId, record);
    co_return;
}

std::optional<QString> InMemoryCryptoStore::pendingFirstMessage(const QString& peerId) const
{
    return lookup(_pendingFirst, peerId);
}

QCoro::Task<> InMemoryCryptoStore::clearPendingFirstMessage(QString peerId)
{
    _pendingFirst.remove(peerId);
    co_return;
}

QCoro::Task<> InMemoryCryptoStore::saveAwaitingMessages(QString peerId, QString list)
{
    _awaiting.insert(peerId, list);
    co_return;
}

QCoro::Task<std::optional<QString>> InMemoryCryptoStore::awaitingMessages(QString peerId)
{
    co_return lookup(_awaiting, peerId);
}

QCoro::Task<> InMemoryCryptoStore::deletePlaintext(QString messageId)
{
    _plaintexts.remove(messageId);
    co_return;
}

// One after the other: the texts first, so that a session is never ahead of what it opened.
QCoro::Task<> CryptoStore::saveSessionWithPlaintexts(QString peerId, RatchetState state, QList<std::pair<QString, QString>> texts)
{
    // If saving a text throws, the loop ends and the session is not saved, though texts already
    // written stay. With texts a and b, a failure on b leaves a stored and the old session in
    // place.
    for (const auto& [id, text] : std::as_const(texts))
        co_await savePlaintext(id, text);
    co_await saveSession(peerId, std::move(state));
}

// Ids without a stored text are left out of the result, so it can be smaller than the request.
// Asking for a, b, a with only a stored looks a up twice and returns a single entry.
QCoro::Task<QHash<QString, QString>> CryptoStore::loadPlaintexts(QStringList messageIds)
{
    QHash<QString, QString> out;
    // as_const keeps the range loop from detaching the list, which would copy it if its data is
    // shared.
    for (const QString& id : std::as_const(messageIds)) {
        const std::optional<QString> text = co_await loadPlaintext(id);
        if (text)
            out.insert(id, *text);
    }
    co_return out;
}

}  // namespace qel
