/*
 * Keeps one user's key material, sessions, counters and message texts in two stores: the identity,
 * one-time pre-keys and sessions go to SecretStore, the rest to PreferencesStore, with message
 * texts encrypted first. Each load or save method builds its entry key and hands it to a free
 * coroutine, which works on its own copies and so does not touch the CryptoStore object after a
 * suspension. These coroutines turn a failed read or write into an exception, so std::nullopt is
 * left to mean "absent". Changes to the pre-key pool also pass through poolLocks, which all store
 * objects share.
 */
#include "crypto/crypto_store.h"

#include "crypto/codec.h"
#include "crypto/local_store_key.h"
#include "crypto/store_value.h"
#include "models/errors.h"
#include "services/async_chain.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"

namespace qel {

namespace {

// One lock per pool entry across the process: a merge and a consumption of "otpk_local" each
// read, change and write the whole map and must not interleave (even from two store objects).
KeyedAsyncLock& poolLocks()
{
    static KeyedAsyncLock locks;
    return locks;
}

// Hands out the store only after open() has finished; the helpers below get it here, so none of
// them reads it before it is loaded.
QCoro::Task<PreferencesStore*> preferences()
{
    auto& prefs = PreferencesStore::instance();
    co_await prefs.open();  // loads off the event loop the first time
    co_return &prefs;
}

QCoro::Task<std::optional<QString>> readSecret(QString key, QString what)
{
    co_await preferences();  // the migration step looks there first
    const SecretRead r = co_await SecretStore::instance().readMigrating(key);
    // An unreadable entry must not look like an absent one: mergePool would then start from an
    // empty pool and overwrite the stored keys with just the new ones.
    if (r.status == SecretRead::Error)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be read").arg(what));
    if (r.status == SecretRead::Absent)
        co_return std::nullopt;
    co_return r.value;
}

QCoro::Task<> writeSecret(QString key, QString value, QString what)
{
    // Awaited into a variable, never inside an if: GCC 12 miscompiles a co_await of a temporary
    // task in a condition.
    const bool written = co_await SecretStore::instance().write(key, value);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

QCoro::Task<> removeSecret(QString key, QString what)
{
    const bool removed = co_await SecretStore::instance().remove(key);
    if (!removed)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be removed").arg(what));
    // An older installation may have left a copy in the preferences; it must not come back.
    PreferencesStore* prefs = co_await preferences();
    if (prefs->contains(key)) {
        const bool removedCopy = co_await prefs->remove(key);
        if (!removedCopy)
            throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be removed").arg(what));
    }
}

QCoro::Task<std::optional<QString>> readPrefString(QString key, QString what)
{
    PreferencesStore* prefs = co_await preferences();
    // Absence is settled before the value is read, so an empty result from getString can only mean
    // an entry of another type, which is an error and not "nothing stored".
    if (!prefs->contains(key))
        co_return std::nullopt;
    const auto value = prefs->getString(key);
    if (!value)
        throw FormatError(QStringLiteral("Crypto store entry \"%1\": expected text").arg(what));
    co_return value;
}

QCoro::Task<qint64> readPrefCounter(QString key, QString what)
{
    PreferencesStore* prefs = co_await preferences();
    // A counter that was never written counts as 0. One of the wrong type throws instead, since
    // reading it as 0 would silently restart the numbering.
    if (!prefs->contains(key))
        co_return 0;
    const auto value = prefs->getInt(key);
    if (!value)
        throw FormatError(QStringLiteral("Crypto store entry \"%1\": expected integer").arg(what));
    co_return *value;
}

QCoro::Task<> writePrefString(QString key, QString value, QString what)
{
    PreferencesStore* prefs = co_await preferences();
    const bool written = co_await prefs->setString(key, value);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

QCoro::Task<> writePrefCounter(QString key, qint64 value, QString what)
{
    PreferencesStore* prefs = co_await preferences();
    const bool written = co_await prefs->setInt(key, value);
    if (!written)
        throw CryptoStoreError(QStringLiteral("Crypto store entry \"%1\" could not be written").arg(what));
}

// An absent entry becomes an empty pool, so the first merge needs no special case. A malformed one
// throws in the parser, before a caller can write anything back.
QCoro::Task<OneTimePreKeyPool> readPool(QString key)
{
    const auto text = co_await readSecret(key, QStringLiteral("otpk_local"));
    if (!text)
        co_return OneTimePreKeyPool{};
    co_return oneTimePreKeyPoolFromJson(text->toUtf8());
}

QCoro::Task<> mergePool(QString key, QList<OneTimePreKey> keys)
{
    // The guard lives until the coroutine ends and so covers the read, the change and the write,
    // suspensions included. Locks go by entry key, so the pools of different users do not wait for
    // each other.
    auto guard = co_await poolLocks().acquire(key);
    OneTimePreKeyPool pool = co_await readPool(key);
    for (const OneTimePreKey& k : keys) {
        QByteArray seed = k.keyPair.privateSeed();
        // insert replaces an existing id: a pool with 1 and 2 merged with keys 2 and 3 ends up
        // with 1, 2 and 3, where 2 has the new seed.
        pool.insert(k.keyId, b64e(seed));
        secureWipe(seed);
    }
    co_await writeSecret(key, QString::fromUtf8(oneTimePreKeyPoolToJson(pool)), QStringLiteral("otpk_local"));
}

QCoro::Task<> consumeFromPool(QString key, qint64 keyId)
{
    auto guard = co_await poolLocks().acquire(key);
    OneTimePreKeyPool pool = co_await readPool(key);
    // remove returns how many entries went. Zero means the id was unknown or already consumed,
    // which is no error and leaves the stored pool as it is.
    if (pool.remove(keyId) == 0)
        co_return;
    co_await writeSecret(key, QString::fromUtf8(oneTimePreKeyPoolToJson(pool)), QStringLiteral("otpk_local"));
}

// Looks a key up without using it up: the pool is not written back, so the same id can be peeked
// again until consumeFromPool removes it. It takes no lock because it does not change the pool.
QCoro::Task<std::optional<X25519KeyPair>> peekPool(QString key, qint64 keyId)
{
    const OneTimePreKeyPool pool = co_await readPool(key);
    const auto it = pool.constFind(keyId);
    if (it == pool.cend())
        co_return std::nullopt;
    // The seed needs no length check here, as oneTimePreKeyPoolFromJson has already refused a pool
    // with a seed that is not 32 bytes.
    QByteArray seed = b64d(QStringView(it.value()));
    X25519KeyPair pair = X25519KeyPair::fromSeed(seed);
    secureWipe(seed);
    co_return pair;
}

// Parses the whole pool to answer, so a malformed entry throws rather than counting as "no keys".
QCoro::Task<bool> poolHasKeys(QString key)
{
    const OneTimePreKeyPool pool = co_await readPool(key);
    co_return !pool.isEmpty();
}

QCoro::Task<std::optional<IdentityMaterial>> readIdentity(QString key)
{
    const auto text = co_await readSecret(key, QStringLiteral("identity"));
    if (!text)
        co_return std::nullopt;
    co_return IdentityMaterial::fromJsonText(text->toUtf8());
}

QCoro::Task<> writeIdentity(QString key, IdentityMaterial identity)
{
    // The JSON bytes contain the private seeds. They are converted to text first, because wiping
    // destroys them, and wiped before the write suspends this coroutine.
    QByteArray json = identity.toJson();
    const QString text = QString::fromUtf8(json);
    secureWipe(json);
    co_await writeSecret(key, text, QStringLiteral("identity"));
}

QCoro::Task<std::optional<RatchetState>> readSession(QString key)
{
    const auto text = co_await readSecret(key, QStringLiteral("session"));
    if (!text)
        co_return std::nullopt;
    co_return RatchetState::fromJsonText(text->toUtf8());
}

QCoro::Task<> writeSession(QString key, RatchetState state)
{
    // Same order as in writeIdentity: convert, wipe the JSON bytes, and only then wait for the
    // store.
    QByteArray json = state.toJson();
    const QString text = QString::fromUtf8(json);
    secureWipe(json);
    co_await writeSecret(key, text, QStringLiteral("session"));
}

// Message texts live in the preferences and not in the secret store, so they are encrypted under
// the user's local store key before they are handed over.
QCoro::Task<> writePlaintext(QString userId, QString key, QString text)
{
    const auto storeKey = co_await loadLocalStoreKey(userId, true);
    co_await writePrefString(key, encryptStoreValue(*storeKey, text), QStringLiteral("pt"));
}

QCoro::Task<std::optional<QString>> readPlaintext(QString userId, QString ptKey, QString legacyKey)
{
    // The current entry is tried first and the older one only if the current is absent. The first
    // entry found decides: if it cannot be decrypted, the error goes to the caller and the other
    // entry is not tried.
    for (const QString& key : {ptKey, legacyKey}) {
        const auto value = co_await readPrefString(key, QStringLiteral("pt"));
        if (!value)
            continue;
        if (!isEncryptedStoreValue(*value)) {
            // Written in clear by an older version (or restored from another client's vault).
            co_return *value;
        }
        // An encrypted entry was found, so a missing key is reported as a failure. Returning
        // nothing would tell the caller that the text was never kept.
        const auto storeKey = co_await loadLocalStoreKey(userId, false);
        if (!storeKey)
            throw CryptoStoreError(QStringLiteral("The local store key is missing"));
        co_return decryptStoreValue(*storeKey, *value);
    }
    co_return std::nullopt;
}

}  // namespace

CryptoStore::CryptoStore(QString userId) : _userId(std::move(userId)) {}

// The user id is part of each key, which keeps several accounts apart in the same stores: user
// "42" and name "session:7" give "crypto:42:session:7".
QString CryptoStore::entryKey(const QString& userId, const QString& name)
{
    return QStringLiteral("crypto:") + userId + QLatin1Char(':') + name;
}

QString CryptoStore::entryKey(const QString& name) const
{
    return entryKey(_userId, name);
}

QCoro::Task<> CryptoStore::saveIdentity(IdentityMaterial identity) const
{
    return writeIdentity(entryKey(QStringLiteral("identity")), std::move(identity));
}

QCoro::Task<std::optional<IdentityMaterial>> CryptoStore::loadIdentity() const
{
    return readIdentity(entryKey(QStringLiteral("identity")));
}

QCoro::Task<> CryptoStore::saveOneTimePreKeys(QList<OneTimePreKey> keys) const
{
    return mergePool(entryKey(QStringLiteral("otpk_local")), std::move(keys));
}

QCoro::Task<std::optional<X25519KeyPair>> CryptoStore::peekOneTimePreKey(qint64 keyId) const
{
    return peekPool(entryKey(QStringLiteral("otpk_local")), keyId);
}

QCoro::Task<> CryptoStore::consumeOneTimePreKey(qint64 keyId) const
{
    return consumeFromPool(entryKey(QStringLiteral("otpk_local")), keyId);
}

QCoro::Task<bool> CryptoStore::hasAnyOneTimePreKeys() const
{
    return poolHasKeys(entryKey(QStringLiteral("otpk_local")));
}

QCoro::Task<qint64> CryptoStore::nextPreKeyId() const
{
    return readPrefCounter(entryKey(QStringLiteral("otpk_next_id")), QStringLiteral("otpk_next_id"));
}

QCoro::Task<> CryptoStore::setNextPreKeyId(qint64 id) const
{
    return writePrefCounter(entryKey(QStringLiteral("otpk_next_id")), id, QStringLiteral("otpk_next_id"));
}

QCoro::Task<qint64> CryptoStore::otpkPoolVersion() const
{
    return readPrefCounter(entryKey(QStringLiteral("otpk_pool_version")), QStringLiteral("otpk_pool_version"));
}

QCoro::Task<> CryptoStore::setOtpkPoolVersion(qint64 version) const
{
    return writePrefCounter(entryKey(QStringLiteral("otpk_pool_version")), version,
                            QStringLiteral("otpk_pool_version"));
}

QCoro::Task<> CryptoStore::saveSession(QString peerId, RatchetState state) const
{
    return writeSession(entryKey(QStringLiteral("session:") + peerId), std::move(state));
}

QCoro::Task<std::optional<RatchetState>> CryptoStore::loadSession(QString peerId) const
{
    return readSession(entryKey(QStringLiteral("session:") + peerId));
}

QCoro::Task<> CryptoStore::deleteSession(QString peerId) const
{
    return removeSecret(entryKey(QStringLiteral("session:") + peerId), QStringLiteral("session"));
}

// The peer's public identity goes to the preferences as the text it arrives in; its format is not
// checked here.
QCoro::Task<> CryptoStore::savePeerIdentity(QString peerId, QString identityPublic) const
{
    return writePrefString(entryKey(QStringLiteral("peer_id_pub:") + peerId), identityPublic,
                           QStringLiteral("peer_id_pub"));
}

QCoro::Task<std::optional<QString>> CryptoStore::loadPeerIdentity(QString peerId) const
{
    return readPrefString(entryKey(QStringLiteral("peer_id_pub:") + peerId), QStringLiteral("peer_id_pub"));
}

QCoro::Task<> CryptoStore::savePlaintext(QString messageId, QString text) const
{
    return writePlaintext(_userId, entryKey(QStringLiteral("pt:") + messageId), std::move(text));
}

// Passes both names a text may be stored under, in the order readPlaintext tries them;
// savePlaintext writes only the "pt:" one.
QCoro::Task<std::optional<QString>> CryptoStore::loadPlaintext(QString messageId) const
{
    return readPlaintext(_userId, entryKey(QStringLiteral("pt:") + messageId),
                         entryKey(QStringLiteral("sent_pt:") + messageId));
}

}  // namespace qel
