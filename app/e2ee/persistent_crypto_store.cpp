/*
 * Keeps one user's encryption state on disk, spread over three places: the secret store for the
 * identity and the one-time pre-keys, sealed rows for sessions and message texts, and the
 * preferences for counters, flags, lists and texts just sent. The public methods build an entry
 * name and hand it to the private read and write helpers, which turn failed writes into
 * exceptions. Sessions and texts are looked up in the rows first and then where older versions
 * kept them, so saving and deleting have to deal with both places. Changes to the pre-key pool
 * rewrite it whole and go through one lock.
 */
#include "e2ee/persistent_crypto_store.h"

#include "base/async_chain.h"
#include "base/log_service.h"
#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "models/errors.h"
#include "storage/local_store_key.h"
#include "storage/message_rows.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"
#include "storage/secret_store.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace qel {

namespace {

// Serves both as the entry's name and as its label in error texts.
const QString kOtpkPool = QStringLiteral("otpk_local");

}  // namespace

// --- entries of the two stores ---------------------------------------------------------------

QCoro::Task<std::optional<QString>> PersistentCryptoStore::readSecret(QString key, QString what)
{
    // `what` is the label for error texts; the key itself carries the user id and often a peer id,
    // so it stays out of them.
    SecretStore& secrets = _secrets;
    const SecretRead r = co_await secrets.readMigrating(key);
    // An unreadable entry throws and only an absent one gives null. Were they mixed up, a caller
    // could take a failed read for a new installation without an identity.
    if (r.status == SecretRead::Error)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be read").arg(what));
    if (r.status == SecretRead::Absent)
        co_return std::nullopt;
    co_return r.value;
}

QCoro::Task<> PersistentCryptoStore::writeSecret(QString key, QString value, QString what)
{
    // Awaited into a variable, never inside an if: GCC 12 miscompiles a co_await of a temporary
    // task in a condition.
    const bool written = co_await _secrets.write(key, value);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

QCoro::Task<> PersistentCryptoStore::removeSecret(QString key, QString what)
{
    // The secret goes first; if that fails, the call throws before the copy in the preferences is
    // touched.
    PreferencesStore& prefs = _prefs;
    const bool removed = co_await _secrets.remove(key);
    if (!removed)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be removed").arg(what));
    // An older installation may have left a copy in the preferences; it must not come back.
    if (prefs.contains(key)) {
        const bool removedCopy = co_await prefs.remove(key);
        if (!removedCopy)
            throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be removed").arg(what));
    }
}

std::optional<QString> PersistentCryptoStore::readPrefString(const QString& key, const QString& what) const
{
    // Absent gives null, but an entry of another type throws, so damaged data does not pass for
    // missing data.
    if (!_prefs.contains(key))
        return std::nullopt;
    const auto value = _prefs.getString(key);
    if (!value)
        throw FormatError(QStringLiteral("Crypto store entry \"%1\": expected text").arg(what));
    return value;
}

qint64 PersistentCryptoStore::readPrefCounter(const QString& key, const QString& what) const
{
    // A counter never written reads as 0: pre-key ids then start at 0, and a pool version of 0
    // makes the next publication a full one.
    if (!_prefs.contains(key))
        return 0;
    const auto value = _prefs.getInt(key);
    if (!value)
        throw FormatError(QStringLiteral("Crypto store entry \"%1\": expected integer").arg(what));
    return *value;
}

QCoro::Task<> PersistentCryptoStore::writePrefString(QString key, QString value, QString what)
{
    const bool written = co_await _prefs.setString(key, value);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

QCoro::Task<> PersistentCryptoStore::writePrefCounter(QString key, qint64 value, QString what)
{
    const bool written = co_await _prefs.setInt(key, value);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

QCoro::Task<OneTimePreKeyPool> PersistentCryptoStore::readPool()
{
    // No entry yet means an empty pool, so the first save needs no special case.
    const auto text = co_await readSecret(entryKey(kOtpkPool), kOtpkPool);
    if (!text)
        co_return OneTimePreKeyPool{};
    co_return oneTimePreKeyPoolFromJson(text->toUtf8());
}

QCoro::Task<std::optional<QString>> PersistentCryptoStore::readSealed(QString name, QString what)
{
    // Without the store key no row can be opened, and the answer is the same as for an absent
    // entry. Callers then go on to the older places.
    const std::optional<QByteArray> key = co_await _storeKey.load(false);
    if (!key)
        co_return std::nullopt;
    try {
        // Awaited inside the try: a failure surfaces at the await, and only there can it be caught
        // and given this entry's label.
        co_return co_await _rows.sealed(*key, _userId, name);
    } catch (const CryptoStoreError&) {
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be read").arg(what));
    }
}

QCoro::Task<> PersistentCryptoStore::writeSealed(QList<std::pair<QString, std::optional<QString>>> entries, QString what)
{
    // Unlike a read, a write or a deletion cannot go on without the key, so a missing one throws.
    const std::optional<QByteArray> key = co_await _storeKey.load(true);
    if (!key)
        throw CryptoStoreError(QStringLiteral("The local store key is missing"));
    // A null value stands for deleting that name. All entries go to the rows in one call, which
    // saveSessionWithPlaintexts() relies on.
    QList<SealedEntry> sealed;
    sealed.reserve(entries.size());
    for (auto& [name, value] : entries)
        sealed.append({std::move(name), std::move(value)});
    const WriteOutcome outcome = co_await _rows.writeSealed(*key, _userId, std::move(sealed));
    // A full disk gets its own text, since it is a cause the user can remedy.
    if (outcome == WriteOutcome::diskFull)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written: the disk is full").arg(what));
    if (outcome != WriteOutcome::written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

// A session an older version kept in the secret store goes once the message store holds it.
QCoro::Task<> PersistentCryptoStore::dropOlderSecret(QString name, QString what)
{
    // Names settled earlier in this run of the program skip the secret store, so a session saved
    // after every message does not cost a lookup there each time.
    if (_olderSecretsGone.contains(name))
        co_return;
    const SecretRead older = co_await _secrets.read(entryKey(name));
    if (older.status == SecretRead::Ok) {
        const bool removed = co_await _secrets.remove(entryKey(name));
        // Only a warning, as the new session is already in the rows and readSessionEntry() prefers
        // it. The name stays out of the set, so the next save tries the removal again.
        if (!removed) {
            Log::warn(QStringLiteral("CryptoStore"), QStringLiteral("An older copy of \"%1\" could not be removed").arg(what));
            co_return;
        }
    }
    _olderSecretsGone.insert(name);
}

QCoro::Task<> PersistentCryptoStore::writeSessionEntry(QString name, RatchetState state, QString what)
{
    // The row is written before the older secret is dropped. If the write throws, the older copy
    // is still there to be read.
    QByteArray json = state.toJson();
    QString text = QString::fromUtf8(json);
    secureWipe(json);
    QList<std::pair<QString, std::optional<QString>>> entries{{name, text}};
    text.fill(QLatin1Char(' '));
    co_await writeSealed(std::move(entries), what);
    co_await dropOlderSecret(name, what);
}

QCoro::Task<std::optional<RatchetState>> PersistentCryptoStore::readSessionEntry(QString name, QString what)
{
    // The order matters: an older secret that could not be removed is behind the row, and reading
    // it first would turn the ratchet back to keys already used.
    std::optional<QString> text = co_await readSealed(name, what);
    if (!text)
        text = co_await readSecret(entryKey(name), what);
    if (!text)
        co_return std::nullopt;
    co_return RatchetState::fromJsonText(text->toUtf8());
}

QCoro::Task<> PersistentCryptoStore::removeSessionEntry(QString name, QString what)
{
    // Both places must be emptied. With only the row gone, readSessionEntry() would fall back to
    // the older secret and bring the deleted session back.
    QList<std::pair<QString, std::optional<QString>>> entries{{name, std::nullopt}};
    co_await writeSealed(std::move(entries), what);
    co_await removeSecret(entryKey(name), what);
    // Nothing is left in the secret store, so later saves under this name need not look there.
    _olderSecretsGone.insert(name);
}

// The four stores are held by reference and must outlive this object. The pool lock belongs to the
// instance, so two instances for one user would not keep each other out.
PersistentCryptoStore::PersistentCryptoStore(PreferencesStore& preferences, SecretStore& secrets, LocalStoreKey& storeKey,
                                             MessageRows& rows, QString userId)
    : _prefs(preferences), _secrets(secrets), _storeKey(storeKey), _rows(rows), _userId(std::move(userId)),
      _poolLock(AsyncLock::create())
{
}

QString PersistentCryptoStore::entryKey(const QString& userId, const QString& name)
{
    // User "42" and name "otpk_local" give "crypto:42:otpk_local". This is the key in the secret
    // store and the preferences, while sealed rows take the user id and the bare name separately.
    // Changing the format would leave existing entries unreachable.
    return QStringLiteral("crypto:") + userId + QLatin1Char(':') + name;
}

QString PersistentCryptoStore::entryKey(const QString& name) const
{
    return entryKey(_userId, name);
}

QCoro::Task<> PersistentCryptoStore::saveIdentity(IdentityMaterial identity)
{
    // Replaces whatever identity is stored, without a check; the caller decides whether one may be
    // created.
    QByteArray json = identity.toJson();
    const QString text = QString::fromUtf8(json);
    secureWipe(json);
    co_await writeSecret(entryKey(QStringLiteral("identity")), text, QStringLiteral("identity"));
}

QCoro::Task<std::optional<IdentityMaterial>> PersistentCryptoStore::loadIdentity()
{
    // Null means that no identity was ever stored; a failed read has already thrown in
    // readSecret().
    const auto text = co_await readSecret(entryKey(QStringLiteral("identity")), QStringLiteral("identity"));
    if (!text)
        co_return std::nullopt;
    co_return IdentityMaterial::fromJsonText(text->toUtf8());
}

QCoro::Task<> PersistentCryptoStore::saveOneTimePreKeys(QList<OneTimePreKey> keys)
{
    // A merge and a consumption each read, change and write the whole pool: never interleaved.
    const std::shared_ptr<AsyncLock> lock = _poolLock;
    // Held across the awaits until the method ends. Without it, a consumption finishing between
    // the read and the write would be undone, and its key would return to the pool.
    auto guard = co_await lock->acquire();
    OneTimePreKeyPool pool = co_await readPool();
    // Merges into the pool: an id already there is overwritten, the others stay, even when the
    // server's stock is being replaced. A peer may still use a key it fetched before. Only the
    // private seed is kept, as the pair can be rebuilt from it.
    for (const OneTimePreKey& k : keys) {
        QByteArray seed = k.keyPair.privateSeed();
        pool.insert(k.keyId, b64e(seed));
        secureWipe(seed);
    }
    co_await writeSecret(entryKey(kOtpkPool), QString::fromUtf8(oneTimePreKeyPoolToJson(pool)), kOtpkPool);
}

QCoro::Task<std::optional<X25519KeyPair>> PersistentCryptoStore::peekOneTimePreKey(qint64 keyId)
{
    // Leaves the key in the pool. It must stay until the session it helped to start is stored,
    // because completeFirstMessage() may have to decrypt that first message again. A single read
    // with no write after it takes no lock.
    const OneTimePreKeyPool pool = co_await readPool();
    const auto it = pool.constFind(keyId);
    if (it == pool.cend())
        co_return std::nullopt;
    QByteArray seed = b64d(QStringView(it.value()));
    X25519KeyPair pair = X25519KeyPair::fromSeed(seed);
    secureWipe(seed);
    co_return pair;
}

QCoro::Task<> PersistentCryptoStore::consumeOneTimePreKey(qint64 keyId)
{
    // The same lock as in saveOneTimePreKeys(), as this too reads, changes and rewrites the whole
    // pool.
    const std::shared_ptr<AsyncLock> lock = _poolLock;
    auto guard = co_await lock->acquire();
    OneTimePreKeyPool pool = co_await readPool();
    // An unknown id writes nothing, so consuming a key twice does no harm. That happens when a
    // first message is completed after its key had already been consumed.
    if (pool.remove(keyId) == 0)
        co_return;
    co_await writeSecret(entryKey(kOtpkPool), QString::fromUtf8(oneTimePreKeyPoolToJson(pool)), kOtpkPool);
}

QCoro::Task<bool> PersistentCryptoStore::hasAnyOneTimePreKeys()
{
    // A missing entry and an emptied pool both answer false, and either leads publishOnce() to a
    // full sync.
    const OneTimePreKeyPool pool = co_await readPool();
    co_return !pool.isEmpty();
}

QCoro::Task<qint64> PersistentCryptoStore::nextPreKeyId()
{
    co_return readPrefCounter(entryKey(QStringLiteral("otpk_next_id")), QStringLiteral("otpk_next_id"));
}

QCoro::Task<> PersistentCryptoStore::setNextPreKeyId(qint64 id)
{
    co_await writePrefCounter(entryKey(QStringLiteral("otpk_next_id")), id, QStringLiteral("otpk_next_id"));
}

QCoro::Task<qint64> PersistentCryptoStore::otpkPoolVersion()
{
    co_return readPrefCounter(entryKey(QStringLiteral("otpk_pool_version")), QStringLiteral("otpk_pool_version"));
}

QCoro::Task<> PersistentCryptoStore::setOtpkPoolVersion(qint64 version)
{
    co_await writePrefCounter(entryKey(QStringLiteral("otpk_pool_version")), version, QStringLiteral("otpk_pool_version"));
}

QCoro::Task<> PersistentCryptoStore::saveSession(QString peerId, RatchetState state)
{
    // The peer's id is in the name only; errors say just "session". saveSessionWithPlaintexts()
    // writes the same name by hand, so the two must stay alike.
    co_await writeSessionEntry(QStringLiteral("session:") + peerId, std::move(state), QStringLiteral("session"));
}

QCoro::Task<std::optional<RatchetState>> PersistentCryptoStore::loadSession(QString peerId)
{
    co_return co_await readSessionEntry(QStringLiteral("session:") + peerId, QStringLiteral("session"));
}

QCoro::Task<> PersistentCryptoStore::deleteSession(QString peerId)
{
    co_await removeSessionEntry(QStringLiteral("session:") + peerId, QStringLiteral("session"));
}

QCoro::Task<> PersistentCryptoStore::savePreviousSession(QString peerId, RatchetState state)
{
    // Has a name of its own, so the previous session and the current one are saved and deleted
    // independently.
    co_await writeSessionEntry(previousSessionName(peerId), std::move(state), QStringLiteral("prev_session"));
}

QCoro::Task<std::optional<RatchetState>> PersistentCryptoStore::loadPreviousSession(QString peerId)
{
    co_return co_await readSessionEntry(previousSessionName(peerId), QStringLiteral("prev_session"));
}

QCoro::Task<> PersistentCryptoStore::deletePreviousSession(QString peerId)
{
    co_await removeSessionEntry(previousSessionName(peerId), QStringLiteral("prev_session"));
}

QCoro::Task<> PersistentCryptoStore::savePeerIdentity(QString peerId, QString identityPublic)
{
    // Overwrites the earlier value without comparing; noticing a changed identity is left to the
    // caller, which has to load the old one first.
    co_await writePrefString(entryKey(QStringLiteral("peer_id_pub:") + peerId), identityPublic, QStringLiteral("peer_id_pub"));
}

QCoro::Task<std::optional<QString>> PersistentCryptoStore::loadPeerIdentity(QString peerId)
{
    co_return readPrefString(entryKey(QStringLiteral("peer_id_pub:") + peerId), QStringLiteral("peer_id_pub"));
}

QCoro::Task<QStringList> PersistentCryptoStore::seenEphemerals(QString peerId)
{
    QStringList out;
    // An absent entry gives an empty list; otherwise the order in which the values were saved is
    // kept.
    const std::optional<QString> list = _prefs.getString(entryKey(seenEphemeralName(peerId)));
    if (!list)
        co_return out;
    for (const QJsonValue& v : QJsonDocument::fromJson(list->toUtf8()).array())
        out.append(v.toString());
    co_return out;
}

QCoro::Task<> PersistentCryptoStore::saveSeenEphemerals(QString peerId, QStringList ephemerals)
{
    // Replaces the whole list, so the caller passes the earlier values along with the new one.
    const QString text = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ephemerals)).toJson(QJsonDocument::Compact));
    const bool written = co_await _prefs.setString(entryKey(seenEphemeralName(peerId)), text);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"seen_ek\" could not be written"));
}

QStringList PersistentCryptoStore::keyChangedPeers() const
{
    // The name built for an empty peer id is the common start of all these keys, and what follows
    // it is the peer: after a prefix of 20 characters the id begins at index 20. This needs the
    // peer id to come last in the name.
    const QString prefix = entryKey(keyChangedName(QString()));
    QStringList peers;
    for (const QString& key : _prefs.keys(prefix))
        peers.append(key.mid(prefix.size()));
    return peers;
}

QCoro::Task<> PersistentCryptoStore::setKeyChanged(QString peerId)
{
    // Kept on disk: a restart must not hide the warning.
    const bool written = co_await _prefs.setBool(entryKey(keyChangedName(peerId)), true);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"key_changed\" could not be written"));
}

QCoro::Task<> PersistentCryptoStore::clearKeyChanged(QString peerId)
{
    // Removed, not set to false: keyChangedPeers() goes by the key's presence and does not look at
    // the value.
    const QString key = entryKey(keyChangedName(peerId));
    if (!_prefs.contains(key))
        co_return;
    // The entry leaves memory at once, the disk follows.
    const bool removed = co_await _prefs.remove(key);
    // A warning is enough here: at worst the flag is back after a restart and the user is warned
    // once more.
    if (!removed)
        Log::warn(QStringLiteral("Security"), QStringLiteral("A key-change flag could not be cleared on disk"));
}

QCoro::Task<> PersistentCryptoStore::savePlaintext(QString messageId, QString text)
{
    // The "pt:" prefix is shared with loadPlaintexts(), which cuts it off by length, and with
    // deletePlaintext().
    QList<std::pair<QString, std::optional<QString>>> entries{{QStringLiteral("pt:") + messageId, std::move(text)}};
    co_await writeSealed(std::move(entries), QStringLiteral("pt"));
}

QCoro::Task<> PersistentCryptoStore::saveSessionWithPlaintexts(QString peerId, RatchetState state,
                                                               QList<std::pair<QString, QString>> texts)
{
    // Texts and session go in one write, because the state has already moved past the keys of
    // these messages. A session saved without its texts would leave them impossible to decrypt
    // again. Three texts make four entries.
    QList<std::pair<QString, std::optional<QString>>> entries;
    entries.reserve(texts.size() + 1);
    for (auto& [id, text] : texts)
        entries.append({QStringLiteral("pt:") + id, std::move(text)});
    QByteArray json = state.toJson();
    entries.append({QStringLiteral("session:") + peerId, QString::fromUtf8(json)});
    secureWipe(json);
    // A failure is reported as "session" even if a text caused it; the caller treats the run as
    // one unit.
    co_await writeSealed(std::move(entries), QStringLiteral("session"));
    // Comes after the write, as in writeSessionEntry(), so a failed write leaves the older copy in
    // place.
    co_await dropOlderSecret(QStringLiteral("session:") + peerId, QStringLiteral("session"));
}

// A text an older version kept in the preferences, until the local store has moved it.
std::optional<QString> PersistentCryptoStore::olderPlaintext(const QString& messageId) const
{
    // Received texts and own sent ones had separate names; the first one found wins. The value is
    // returned as stored, so it may still be sealed.
    const QStringList keys{entryKey(QStringLiteral("pt:") + messageId), entryKey(QStringLiteral("sent_pt:") + messageId)};
    for (const QString& key : keys) {
        const auto value = readPrefString(key, QStringLiteral("pt"));
        if (value)
            return value;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> PersistentCryptoStore::loadPlaintext(QString messageId)
{
    // Also null when there is no store key, so a text left in clear by an older version can still
    // be found below.
    const std::optional<QString> kept = co_await readSealed(QStringLiteral("pt:") + messageId, QStringLiteral("pt"));
    if (kept)
        co_return kept;
    const std::optional<QString> value = olderPlaintext(messageId);
    if (!value)
        co_return std::nullopt;
    if (!isSealedValue(*value)) {
        // Written in clear by an older version (or restored from another client's vault).
        co_return *value;
    }
    const std::optional<QByteArray> storeKey = co_await _storeKey.load(false);
    // Throws instead of answering null: the text exists but cannot be opened, and null would send
    // the caller off to decrypt a message whose key may be spent.
    if (!storeKey)
        throw CryptoStoreError(QStringLiteral("The local store key is missing"));
    co_return openValueText(*storeKey, *value);
}

QCoro::Task<QHash<QString, QString>> PersistentCryptoStore::loadPlaintexts(QStringList messageIds)
{
    QHash<QString, QString> out;
    const std::optional<QByteArray> key = co_await _storeKey.load(false);
    // Without the key the rows are passed over, but older texts in clear are still gathered below.
    if (key) {
        QStringList names;
        names.reserve(messageIds.size());
        for (const QString& id : std::as_const(messageIds))
            names.append(QStringLiteral("pt:") + id);
        // One read for the whole batch instead of one per message, which is what makes opening a
        // long run affordable.
        const QHash<QString, QString> kept = co_await _rows.sealedMany(*key, _userId, names);
        // The 3 is the length of "pt:", so "pt:a17" goes into the result as "a17". Both change
        // together.
        for (auto it = kept.cbegin(); it != kept.cend(); ++it)
            out.insert(it.key().mid(3), it.value());
    }
    // Only ids without a row but with an older text take the slower single path, which also opens
    // sealed values. An id with no text anywhere is absent from the result, which callers read as
    // not opened yet.
    for (const QString& id : std::as_const(messageIds)) {
        if (out.contains(id) || !olderPlaintext(id))
            continue;
        const std::optional<QString> text = co_await loadPlaintext(id);
        if (text)
            out.insert(id, *text);
    }
    co_return out;
}

QCoro::Task<> PersistentCryptoStore::saveSentText(QString nonce, QString text)
{
    // Filed under the envelope's nonce because the message has no server id when it is sent.
    // sentMessageStored() or openOwnMessage() later finds it by that nonce and moves it to the id.
    const std::optional<QByteArray> storeKey = co_await _storeKey.load(true);
    co_await writePrefString(entryKey(sentTextName(nonce)), sealValue(*storeKey, text), QStringLiteral("sent_text"));
}

QCoro::Task<std::optional<QString>> PersistentCryptoStore::loadSentText(QString nonce)
{
    // Null means that no text was kept for this nonce; a text that is there but cannot be opened
    // for want of the key throws.
    const auto value = readPrefString(entryKey(sentTextName(nonce)), QStringLiteral("sent_text"));
    if (!value)
        co_return std::nullopt;
    const std::optional<QByteArray> storeKey = co_await _storeKey.load(false);
    if (!storeKey)
        throw CryptoStoreError(QStringLiteral("The local store key is missing"));
    co_return openValueText(*storeKey, *value);
}

QCoro::Task<> PersistentCryptoStore::removeSentText(QString nonce)
{
    // An entry already gone is no error. Callers save the text under the message id before they
    // come here, so a failed removal leaves a duplicate and loses nothing.
    const QString key = entryKey(sentTextName(nonce));
    if (!_prefs.contains(key))
        co_return;
    const bool removed = co_await _prefs.remove(key);
    if (!removed)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"sent_text\" could not be removed"));
}

QCoro::Task<> PersistentCryptoStore::savePendingFirstMessage(QString peerId, QString record)
{
    // One record per peer, a later one replacing it. As keepFirstMessage() builds it, it holds a
    // message id, the envelope still encrypted and a public ratchet key, but no readable text.
    co_await writePrefString(entryKey(pendingFirstName(peerId)), record, QStringLiteral("pending_first"));
}

std::optional<QString> PersistentCryptoStore::pendingFirstMessage(const QString& peerId) const
{
    return readPrefString(entryKey(pendingFirstName(peerId)), QStringLiteral("pending_first"));
}

QCoro::Task<> PersistentCryptoStore::clearPendingFirstMessage(QString peerId)
{
    const QString key = entryKey(pendingFirstName(peerId));
    if (!_prefs.contains(key))
        co_return;
    // A failure throws, because a record left behind makes completeFirstMessage() go through the
    // same message again.
    const bool removed = co_await _prefs.remove(key);
    if (!removed)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"pending_first\" could not be removed"));
}

QCoro::Task<> PersistentCryptoStore::saveAwaitingMessages(QString peerId, QString list)
{
    // Replaces the whole list. After a retry that opened everything an empty array is written, so
    // the entry stays and reads as "[]", not as absent.
    co_await writePrefString(entryKey(awaitingName(peerId)), list, QStringLiteral("awaiting"));
}

QCoro::Task<std::optional<QString>> PersistentCryptoStore::awaitingMessages(QString peerId)
{
    co_return readPrefString(entryKey(awaitingName(peerId)), QStringLiteral("awaiting"));
}

QCoro::Task<> PersistentCryptoStore::deletePlaintext(QString messageId)
{
    // The row and both older names have to go, or loadPlaintext() would find a leftover and show
    // the deleted text again.
    QList<std::pair<QString, std::optional<QString>>> entries{{QStringLiteral("pt:") + messageId, std::nullopt}};
    co_await writeSealed(std::move(entries), QStringLiteral("pt"));
    for (const QString& name : {QStringLiteral("pt:"), QStringLiteral("sent_pt:")}) {
        const QString key = entryKey(name + messageId);
        // Goes on to the next name, since a message may have an entry under just one of the two.
        if (!_prefs.contains(key))
            continue;
        const bool removed = co_await _prefs.remove(key);
        if (!removed)
            throw CryptoStoreError(QStringLiteral("A message plaintext could not be removed"));
    }
}

}  // namespace qel
