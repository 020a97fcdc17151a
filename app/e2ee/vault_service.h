#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class CryptoService;
class KeysApi;
class LocalStoreService;
class PreferencesStore;
class SecretStore;
class SerialExecutor;

// The key vault as the server keeps it, decoded: PBKDF2 salt and the AES-256-GCM parts.
struct SealedVault {
    QByteArray salt;
    QByteArray nonce;  // 12 bytes
    QByteArray cipher;
    QByteArray mac;  // 16 bytes
};

// One entry a restore writes, under its full key, into the store it belongs to.
struct VaultEntry {
    QString key;
    QString text;                 // for text values
    std::optional<qint64> number;  // for the integer counters
    bool secret = false;          // the protected secret store rather than the preferences
};

// Brings the keys and the local history of another installation over from the server's key
// vault, for the user of the session that owns it. Only reads the vault; it never creates or
// changes it.
class VaultService {
public:
    static constexpr int kIterations = 100000;

    VaultService(KeysApi& keys, PreferencesStore& preferences, SecretStore& secrets, LocalStoreService& localStore,
                 std::shared_ptr<CryptoService> crypto);
    ~VaultService();

    // The session ended: a restore still running writes nothing more.
    void close() { _closed = true; }

    // False on 404 and on any failure.
    QCoro::Task<bool> hasRemoteVault();
    // True after a restore, false when the server holds no vault; otherwise an error, and
    // nothing is written unless every entry passed its checks (StateError noUser when the session
    // ended meanwhile). Once writing has begun the caches are reset whatever happens; a restore
    // that fails while writing puts back every entry it had written (identity, store key, pool,
    // sessions, preferences). The password is used exactly as typed.
    QCoro::Task<bool> restoreKeys(QString masterPassword);
    // PBKDF2-HMAC-SHA-256, 100,000 iterations, 32 bytes, on a worker thread.
    QCoro::Task<QByteArray> deriveKey(QString masterPassword, QByteArray salt);

    // The steps without network or storage (the probe uses them as well).
    // {"encrypted_vault": JSON text {"nonce","cipher","mac"}, "salt"}: FormatError otherwise.
    static SealedVault readSealedVault(const QJsonObject& vault);
    static SealedVault readSealedVault(const QString& encryptedVault, const QString& salt);
    static QByteArray deriveKeyNow(const QString& masterPassword, const QByteArray& salt);
    // The UTF-8 plaintext; AuthenticationError for a wrong password or a damaged vault.
    static QString openVault(const SealedVault& sealed, const QByteArray& key);
    // The sections form (a JSON object after optional leading white space); FormatError else.
    static QJsonObject parseVaultPlaintext(const QString& plaintext);
    // Checks everything and lists what a restore for `userId` writes, in order. Members of
    // other users, and entries the vault does not own, are left out.
    static QList<VaultEntry> planRestore(const QJsonObject& vault, const QString& userId);

private:
    // What the stores held under a key before the restore wrote it: the secret (none: nothing)
    // for a secret entry, and the preference (invalid: nothing), which a secret's write removes.
    struct PriorEntry {
        QString key;
        bool secret = false;
        std::optional<QString> value;
        QVariant preference;
    };

    QCoro::Task<> writeEntry(VaultEntry entry);
    QCoro::Task<> putBack(QList<PriorEntry> entries);

    KeysApi& _keys;
    PreferencesStore& _prefs;
    SecretStore& _secrets;
    LocalStoreService& _localStore;
    std::shared_ptr<CryptoService> _crypto;
    std::unique_ptr<SerialExecutor> _kdf;
    bool _closed = false;
};

}  // namespace qel
