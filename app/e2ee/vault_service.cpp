/*
 * Brings a user's keys and local texts back from a vault that is fetched with the user's keys and
 * sealed under a master password. The password and the vault's salt give an AES key, that key
 * opens the box, and the JSON inside becomes a flat list of entries which is checked completely
 * before anything is stored. restoreKeys then reads what the stores hold under those keys, writes
 * the list, and hands the earlier values to putBack when a step fails. The caches are reset after
 * the writes on both outcomes, and publishing the keys comes last.
 */
#include "e2ee/vault_service.h"

#include "api/keys_api.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"
#include "crypto/ratchet.h"
#include "e2ee/crypto_service.h"
#include "e2ee/persistent_crypto_store.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "storage/local_store_key.h"
#include "storage/local_store_service.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"

#include <QCoro/QCoroFuture>

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>


namespace qel {

namespace {

// planRestore walks these in order and judges a member by its own key, not by the section it
// stands in. If one key occurs in two sections, the later one is written last and stays.
const char* const kSections[] = {"sessions", "peer_ids", "chats", "plains", "reactions", "channels"};

QJsonObject parseObjectText(const QString& text, const QString& what)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw FormatError(QStringLiteral("Invalid %1 JSON").arg(what));
    return doc.object();
}

QByteArray bytesOf(const QJsonObject& o, const QString& key)
{
    return b64d(QStringView(json::requireString(o, key)));
}

// A local-store entry of `userId`: its kind, then the owner, then (for per-chat kinds) the id.
bool localEntryBelongsTo(const QString& key, const QString& userId)
{
    // For user "7", "qel:chats:7:12" belongs, but "qel:chats:71:12" does not, because the colon
    // after the user id is part of the prefix. "qel:chats:7:" fails too, as no id follows.
    static const QStringList perChat = {QStringLiteral("qel:chats:"), QStringLiteral("qel:plains:"),
                                        QStringLiteral("qel:chan:"), QStringLiteral("qel:react:")};
    static const QStringList perUser = {QStringLiteral("qel:friends:"), QStringLiteral("qel:channels:")};
    for (const QString& kind : perChat) {
        const QString prefix = kind + userId + QLatin1Char(':');
        if (key.startsWith(prefix) && key.size() > prefix.size())
            return true;
    }
    // These kinds have one entry per user, so the key must match as a whole; a prefix test would
    // also take the entries of user "71" for user "7".
    for (const QString& kind : perUser) {
        if (key == kind + userId)
            return true;
    }
    return false;
}

// The length is that of the decoded bytes, not of the Base64 text. The text itself is stored
// unchanged.
void checkStoreKey(const QString& text)
{
    if (b64d(QStringView(text)).size() != kAesKeySize)
        throw FormatError(QStringLiteral("The key vault's local store key is not 32 bytes"));
}

// One mismatch here rejects the entire vault, since planRestore lets the error through and nothing
// has been written yet.
void checkIdentity(const QString& text)
{
    const IdentityMaterial m = IdentityMaterial::fromJsonText(text.toUtf8());
    // The stored public values are taken as they are when loaded, so they must belong to the seeds.
    if (m.identityKeyPair.publicKey() != m.identityPublic || m.signingKeyPair.publicKey() != m.signingPublic
        || m.signedPreKeyPair.publicKey() != m.signedPreKeyPublic
        || !verifySignedPreKey(m.signingPublic, m.signedPreKeySignature, m.signedPreKeyPublic))
        throw FormatError(QStringLiteral("The key vault's identity does not match its keys"));
}

// Adds the entry's name to the message and turns a CryptoError into a FormatError, so malformed
// contents reach the caller as one type. Other exceptions pass unchanged.
template<typename F>
void checkEntry(const QString& name, F&& check)
{
    try {
        check();
    } catch (const FormatError& e) {
        throw FormatError(QStringLiteral("Key vault entry \"%1\": %2").arg(name, e.message()));
    } catch (const CryptoError& e) {
        throw FormatError(QStringLiteral("Key vault entry \"%1\": %2").arg(name, e.message()));
    }
}

// Carries either the key or the error text out of the executor's job; deriveKey takes an empty
// error as success.
struct Derived {
    QByteArray key;
    QString error;
};

}  // namespace

VaultService::VaultService(KeysApi& keys, PreferencesStore& preferences, SecretStore& secrets,
                           LocalStoreService& localStore, std::shared_ptr<CryptoService> crypto)
    : _keys(keys),
      _prefs(preferences),
      _secrets(secrets),
      _localStore(localStore),
      _crypto(std::move(crypto)),
      _kdf(std::make_unique<SerialExecutor>("qel-vault-kdf"))
{
}

// Throws when a store refuses the write. It undoes nothing itself: restoreKeys has recorded the
// earlier value before calling it.
QCoro::Task<> VaultService::writeEntry(VaultEntry entry)
{
    PreferencesStore& prefs = _prefs;
    if (entry.secret) {
        // The secret is written before the preferences copy is removed, so a failure between the
        // two steps still leaves a copy.
        const bool written = co_await _secrets.write(entry.key, entry.text);
        if (!written)
            throw CryptoStoreError(QStringLiteral("A key vault entry could not be written to the secret store"));
        // A copy an older installation left in the preferences must not come back over it.
        if (prefs.contains(entry.key)) {
            const bool removed = co_await prefs.remove(entry.key);
            if (!removed)
                throw CryptoStoreError(QStringLiteral("A key vault entry could not be written to the secret store"));
        }
        co_return;
    }
    bool written = false;
    // The test is for the presence of a number, not its value: the pool version is planned as 0
    // and must still be written as an integer.
    if (entry.number)
        written = co_await prefs.setInt(entry.key, *entry.number);
    else
        written = co_await prefs.setString(entry.key, entry.text);
    if (!written)
        throw CryptoStoreError(QStringLiteral("A key vault entry could not be written to the preferences"));
}

// Works through the whole list even when an entry fails: the failure is logged, and restoreKeys
// later throws the error that caused the rollback, not this one.
QCoro::Task<> VaultService::putBack(QList<PriorEntry> entries)
{
    SecretStore& store = _secrets;
    PreferencesStore& prefs = _prefs;
    // Last written first: what the restore added goes first and leaves room for the older values.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        // The list is a by-value parameter and lives in the coroutine's frame, so this reference
        // stays valid across the awaits below.
        const PriorEntry& prior = *it;
        bool restored = true;
        // A secret that had a value gets it back; one that had none is removed. Entries that are
        // not secret skip both branches and depend on the preferences step alone.
        if (prior.secret && prior.value)
            restored = co_await store.write(prior.key, *prior.value);
        else if (prior.secret)
            restored = co_await store.remove(prior.key);
        // Secret entries come here too, because writeEntry may have removed their preferences
        // copy. With no value before and none now there is nothing to undo.
        if (prior.preference.isValid() || prefs.contains(prior.key)) {
            const bool kept = co_await prefs.setValue(prior.key, prior.preference);
            restored = restored && kept;
        }
        if (!restored)
            Log::warn(QStringLiteral("Vault"), QStringLiteral("An entry the failed restore had written could not be put back"));
    }
}

// Defined here, where SerialExecutor is a complete type, as deleting it through its smart pointer
// requires.
VaultService::~VaultService() = default;

SealedVault VaultService::readSealedVault(const QJsonObject& vault)
{
    // "encrypted_vault" is JSON text held in a string member, so it is parsed a second time in the
    // overload below.
    return readSealedVault(json::requireString(vault, QStringLiteral("encrypted_vault")),
                           json::requireString(vault, QStringLiteral("salt")));
}

// The salt comes from outside the box's own JSON and is not encrypted: it is needed to derive the
// key that opens the box.
SealedVault VaultService::readSealedVault(const QString& encryptedVault, const QString& salt)
{
    const QJsonObject parts = parseObjectText(encryptedVault, QStringLiteral("key vault"));
    SealedVault sealed;
    sealed.salt = b64d(QStringView(salt));
    sealed.nonce = bytesOf(parts, QStringLiteral("nonce"));
    sealed.cipher = bytesOf(parts, QStringLiteral("cipher"));
    sealed.mac = bytesOf(parts, QStringLiteral("mac"));
    return sealed;
}

// Password, salt, iteration count and key length must all equal those used for sealing. A changed
// kIterations would give another key, and existing vaults would no longer open.
QByteArray VaultService::deriveKeyNow(const QString& masterPassword, const QByteArray& salt)
{
    return pbkdf2HmacSha256(masterPassword.toUtf8(), salt, kIterations, kAesKeySize);
}

// A wrong password gives a wrong key, which the GCM tag exposes, so it looks the same as an
// altered vault and does not yield garbled text.
QString VaultService::openVault(const SealedVault& sealed, const QByteArray& key)
{
    QByteArray plaintext = aesGcmDecrypt(key, sealed.nonce, sealed.cipher, sealed.mac);
    const QString text = decodeUtf8Strict(plaintext);
    secureWipe(plaintext);
    return text;
}

QJsonObject VaultService::parseVaultPlaintext(const QString& plaintext)
{
    // Leading white space is allowed: "  {...}" passes, while "[...]" and blank text are refused
    // as an unsupported format before any parsing.
    qsizetype i = 0;
    while (i < plaintext.size() && plaintext.at(i).isSpace())
        ++i;
    // Only the sections form is known; anything else would have to be guessed at.
    if (i == plaintext.size() || plaintext.at(i) != QLatin1Char('{'))
        throw FormatError(QStringLiteral("Unsupported key vault format"));
    return parseObjectText(plaintext, QStringLiteral("key vault"));
}

// Touches no store, so an error thrown here leaves the device as it was. Only the identity is
// required. The order of the list is the order of the writes, and a later entry for the same key
// wins.
QList<VaultEntry> VaultService::planRestore(const QJsonObject& vault, const QString& userId)
{
    // With an empty name this is the common prefix, for user "42" "crypto:42:".
    const QString own = PersistentCryptoStore::entryKey(userId, QString());
    QList<VaultEntry> plan;

    const QString identity = json::requireString(vault, QStringLiteral("identity"));
    checkEntry(QStringLiteral("identity"), [&] { checkIdentity(identity); });
    plan.append({own + QStringLiteral("identity"), identity, std::nullopt, true});

    const QJsonValue storeKey = vault.value(QStringLiteral("store_key"));
    // A missing, empty or non-string store key plans no entry here, so the device keeps its
    // present one unless a section below brings one.
    if (storeKey.isString() && !storeKey.toString().isEmpty()) {
        checkEntry(QStringLiteral("store_key"), [&] { checkStoreKey(storeKey.toString()); });
        plan.append({localStoreKeyName(userId), storeKey.toString(), std::nullopt, true});
    }

    std::optional<qint64> poolNext;
    const QJsonValue pool = vault.value(QStringLiteral("otpk_local"));
    if (pool.isString() && !pool.toString().isEmpty()) {
        OneTimePreKeyPool keys;
        checkEntry(QStringLiteral("otpk_local"), [&] { keys = oneTimePreKeyPoolFromJson(pool.toString().toUtf8()); });
        // lastKey() needs a non-empty map and gives its highest id: ids 5 and 9 make poolNext 10.
        // An empty pool sets no bound but is still planned below, and so replaces the device's
        // pool.
        if (!keys.isEmpty())
            poolNext = keys.lastKey() + 1;
        plan.append({own + QStringLiteral("otpk_local"), pool.toString(), std::nullopt, true});
    }

    // Ids are never given out twice: the next id stays above every restored key.
    std::optional<qint64> nextId;
    const QJsonValue next = vault.value(QStringLiteral("otpk_next_id"));
    if (json::isInteger(next))
        nextId = qint64(next.toDouble());
    // With poolNext 10, a vault value of 7 or none becomes 10, and 15 stays 15.
    if (poolNext && (!nextId || *nextId < *poolNext))
        nextId = poolNext;
    // With neither a stored next id nor a pool key, the device's counter is left alone.
    if (nextId)
        plan.append({own + QStringLiteral("otpk_next_id"), QString(), nextId, false});
    // The server's stock belongs to the seeds this device had before: the next publication
    // must replace it (a device that never published has no version anyway).
    plan.append({own + QStringLiteral("otpk_pool_version"), QString(), qint64(0), false});

    // These were settled above. A copy in a section would be written later and could, for example,
    // undo the raised next id.
    static const QStringList reserved = {QStringLiteral("identity"), QStringLiteral("otpk_local"),
                                         QStringLiteral("otpk_next_id"), QStringLiteral("otpk_pool_version")};
    for (const char* section : kSections) {
        const QJsonValue members = vault.value(QLatin1String(section));
        if (!members.isObject())
            continue;
        const QJsonObject object = members.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // Members that are not strings are passed over silently, whereas a string that fails
            // its check below stops the restore.
            if (!it->isString())
                continue;
            const QString key = it.key();
            const QString value = it->toString();
            if (key.startsWith(own)) {
                const QString name = key.mid(own.size());
                if (reserved.contains(name))
                    continue;
                const bool session = name.startsWith(QStringLiteral("session:"))
                                     || name.startsWith(PersistentCryptoStore::previousSessionName(QString()));
                // Parsing serves only as a check; its result is dropped and the original text is
                // stored. Other names under the prefix are taken unchecked.
                if (session)
                    checkEntry(name, [&] { RatchetState::fromJsonText(value.toUtf8()); });
                else if (name.startsWith(QStringLiteral("peer_id_pub:")))
                    checkEntry(name, [&] { decodeIdentityPublic(value); });
                plan.append({key, value, std::nullopt, session});
            } else if (key == localStoreKeyName(userId)) {
                // The store key may also stand in a section under its full name. It then follows
                // the "store_key" member in the plan and overrides it.
                checkEntry(QStringLiteral("store_key"), [&] { checkStoreKey(value); });
                plan.append({key, value, std::nullopt, true});
            } else if (localEntryBelongsTo(key, userId)) {
                // A key that matches no branch, such as another user's "crypto:43:...", is left
                // out.
                plan.append({key, value, std::nullopt, false});
            }
        }
    }
    return plan;
}

QCoro::Task<QByteArray> VaultService::deriveKey(QString masterPassword, QByteArray salt)
{
    // The job captures copies, so it does not depend on the coroutine's frame. Exceptions are
    // caught inside it and travel as text.
    auto job = _kdf->run([masterPassword, salt] {
        Derived d;
        try {
            d.key = deriveKeyNow(masterPassword, salt);
        } catch (const std::exception& e) {
            d.error = QString::fromUtf8(e.what());
        }
        return d;
    });
    Derived derived = co_await job;
    // Thrown again on the awaiting side, as a CryptoError whatever the original type was.
    if (!derived.error.isEmpty())
        throw CryptoError(derived.error);
    co_return derived.key;
}

// A failed fetch also answers false, so false does not prove that there is no vault.
QCoro::Task<bool> VaultService::hasRemoteVault()
{
    try {
        const std::optional<QJsonObject> vault = co_await _keys.fetchKeyVault();
        co_return vault.has_value();
    } catch (...) {
        co_return false;
    }
}

// Returns false only when there is no vault; a wrong password, a malformed vault or a failed write
// throws.
QCoro::Task<bool> VaultService::restoreKeys(QString masterPassword)
{
    // This copy of the shared pointer keeps the crypto service alive across the awaits below.
    const std::shared_ptr<CryptoService> crypto = _crypto;
    const QString userId = crypto->userId();
    if (_closed)
        throw StateError(CryptoFailure::noUser, QStringLiteral("The session has ended"));

    const std::optional<QJsonObject> vault = co_await _keys.fetchKeyVault();
    if (!vault)
        co_return false;
    const SealedVault sealed = readSealedVault(*vault);
    QByteArray key = co_await deriveKey(masterPassword, sealed.salt);
    QString plaintext;
    try {
        plaintext = openVault(sealed, key);
    } catch (...) {
        secureWipe(key);
        throw;
    }
    secureWipe(key);
    const QList<VaultEntry> plan = planRestore(parseVaultPlaintext(plaintext), userId);
    plaintext.fill(QLatin1Char(' '));

    // The entries belong to the user who asked; a session that ended meanwhile gets nothing.
    if (_closed)
        throw StateError(CryptoFailure::noUser, QStringLiteral("The session has ended"));

    // The sessions come back in the secret store, where the crypto store reads them when the
    // message store has none: the copies there now must not shadow them. They go only once every
    // entry is written. What every entry held is read before the first write, and a write that
    // fails puts back all that was written, so that a failed restore leaves the identity, the
    // store key and the sessions together as they were.
    const QString own = PersistentCryptoStore::entryKey(userId, QString());
    // Holds one record per key, in the order of the writes; putBack walks it backwards.
    QList<PriorEntry> changed;
    std::exception_ptr failure;
    try {
        QStringList sessions;
        QHash<QString, PriorEntry> before;
        for (const VaultEntry& entry : plan) {
            const QString name = entry.key.startsWith(own) ? entry.key.mid(own.size()) : QString();
            if (name.startsWith(QStringLiteral("session:")) || name.startsWith(PersistentCryptoStore::previousSessionName(QString())))
                sessions.append(name);
            // A key planned twice needs one record, as both writes replace the same earlier value.
            if (before.contains(entry.key))
                continue;
            // The preference is recorded for secret entries as well, because writeEntry removes it
            // after writing the secret.
            PriorEntry prior{entry.key, entry.secret, std::nullopt, _prefs.value(entry.key)};
            if (entry.secret) {
                const SecretRead held = co_await _secrets.read(entry.key);
                // A read error must not pass for absence: putBack would then delete a secret that
                // had been there. Nothing is written yet, so stopping here costs nothing.
                if (held.status == SecretRead::Error)
                    throw CryptoStoreError(QStringLiteral("A key vault entry could not be written to the secret store"));
                if (held.ok())
                    prior.value = held.value;
            }
            before.insert(entry.key, prior);
        }
        for (const VaultEntry& entry : plan) {
            // Taken before the write: a write that fails may still have changed the store.
            if (const auto prior = before.constFind(entry.key); prior != before.cend()) {
                // Copied before the erase, which invalidates the iterator. Once erased, a second
                // write of the same key adds no further record.
                changed.append(*prior);
                before.erase(prior);
            }
            co_await writeEntry(entry);
        }
        if (!sessions.isEmpty()) {
            const bool forgotten = co_await _localStore.forgetSealed(sessions);
            if (!forgotten)
                throw CryptoStoreError(QStringLiteral("The sessions of the message store could not be replaced"));
        }
    } catch (...) {
        // C++ does not allow co_await in a catch handler, so the exception is kept and the
        // rollback runs after the block.
        failure = std::current_exception();
    }
    if (failure)
        co_await putBack(changed);
    // Written entries, all or some, must not be shadowed by what the caches still hold.
    _localStore.resetSessionCache();
    crypto->reset();
    // The chats come in the older layout: into the message store with them.
    co_await _localStore.importLegacy();
    // Thrown only after the caches are reset, so that after a rollback they do not keep values
    // from the undone writes.
    if (failure)
        std::rethrow_exception(failure);

    try {
        co_await crypto->ensureKeysPublished();
    } catch (...) {
        // The keys are restored; publishing is tried again whenever the main layout is shown.
    }
    co_return true;
}

}  // namespace qel
