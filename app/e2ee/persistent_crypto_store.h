#pragma once

#include "crypto/crypto_store.h"

#include <QSet>

#include <memory>

namespace qel {

class AsyncLock;
class LocalStoreKey;
class MessageRows;
class PreferencesStore;
class SecretStore;

// The crypto store of one user in the application's stores. Every entry lives under
// "crypto:" + userId + ":" + name. The identity and the one-time pre-keys are kept in the
// protected secret store; ratchet sessions ("session:" + peer, "prev_session:" + peer) and the
// texts of messages ("pt:" + id) are sealed with the user's local-store key in the message store,
// where a session and the texts it opened are written in one transaction. Sessions an older
// version kept in the secret store, and texts it kept in the preferences, still read. The rest
// lives in the preferences; sent texts under their nonce are sealed there.
class PersistentCryptoStore : public CryptoStore {
public:
    PersistentCryptoStore(PreferencesStore& preferences, SecretStore& secrets, LocalStoreKey& storeKey, MessageRows& rows,
                          QString userId);

    // "crypto:" + userId + ":" + name
    QString entryKey(const QString& name) const;
    static QString entryKey(const QString& userId, const QString& name);
    static QString keyChangedName(const QString& peerId) { return QStringLiteral("key_changed:") + peerId; }
    static QString seenEphemeralName(const QString& peerId) { return QStringLiteral("seen_ek:") + peerId; }
    static QString previousSessionName(const QString& peerId) { return QStringLiteral("prev_session:") + peerId; }
    static QString sentTextName(const QString& nonce) { return QStringLiteral("sent_text:") + nonce; }
    static QString pendingFirstName(const QString& peerId) { return QStringLiteral("pending_first:") + peerId; }
    static QString awaitingName(const QString& peerId) { return QStringLiteral("awaiting:") + peerId; }

    QString userId() const override { return _userId; }

    QCoro::Task<> saveIdentity(IdentityMaterial identity) override;
    QCoro::Task<std::optional<IdentityMaterial>> loadIdentity() override;
    QCoro::Task<> saveOneTimePreKeys(QList<OneTimePreKey> keys) override;
    QCoro::Task<std::optional<X25519KeyPair>> peekOneTimePreKey(qint64 keyId) override;
    QCoro::Task<> consumeOneTimePreKey(qint64 keyId) override;
    QCoro::Task<bool> hasAnyOneTimePreKeys() override;
    QCoro::Task<qint64> nextPreKeyId() override;
    QCoro::Task<> setNextPreKeyId(qint64 id) override;
    QCoro::Task<qint64> otpkPoolVersion() override;
    QCoro::Task<> setOtpkPoolVersion(qint64 version) override;
    QCoro::Task<> saveSession(QString peerId, RatchetState state) override;
    QCoro::Task<std::optional<RatchetState>> loadSession(QString peerId) override;
    QCoro::Task<> deleteSession(QString peerId) override;
    QCoro::Task<> savePreviousSession(QString peerId, RatchetState state) override;
    QCoro::Task<std::optional<RatchetState>> loadPreviousSession(QString peerId) override;
    QCoro::Task<> deletePreviousSession(QString peerId) override;
    QCoro::Task<> savePeerIdentity(QString peerId, QString identityPublic) override;
    QCoro::Task<std::optional<QString>> loadPeerIdentity(QString peerId) override;
    QCoro::Task<QStringList> seenEphemerals(QString peerId) override;
    QCoro::Task<> saveSeenEphemerals(QString peerId, QStringList ephemerals) override;
    QStringList keyChangedPeers() const override;
    QCoro::Task<> setKeyChanged(QString peerId) override;
    QCoro::Task<> clearKeyChanged(QString peerId) override;
    QCoro::Task<> savePlaintext(QString messageId, QString text) override;
    QCoro::Task<std::optional<QString>> loadPlaintext(QString messageId) override;
    QCoro::Task<QHash<QString, QString>> loadPlaintexts(QStringList messageIds) override;
    QCoro::Task<> saveSessionWithPlaintexts(QString peerId, RatchetState state,
                                            QList<std::pair<QString, QString>> texts) override;
    QCoro::Task<> saveSentText(QString nonce, QString text) override;
    QCoro::Task<std::optional<QString>> loadSentText(QString nonce) override;
    QCoro::Task<> removeSentText(QString nonce) override;
    QCoro::Task<> savePendingFirstMessage(QString peerId, QString record) override;
    std::optional<QString> pendingFirstMessage(const QString& peerId) const override;
    QCoro::Task<> clearPendingFirstMessage(QString peerId) override;
    QCoro::Task<> saveAwaitingMessages(QString peerId, QString list) override;
    QCoro::Task<std::optional<QString>> awaitingMessages(QString peerId) override;
    QCoro::Task<> deletePlaintext(QString messageId) override;

private:
    QCoro::Task<std::optional<QString>> readSecret(QString key, QString what);
    QCoro::Task<> writeSecret(QString key, QString value, QString what);
    QCoro::Task<> removeSecret(QString key, QString what);
    std::optional<QString> readPrefString(const QString& key, const QString& what) const;
    qint64 readPrefCounter(const QString& key, const QString& what) const;
    QCoro::Task<> writePrefString(QString key, QString value, QString what);
    QCoro::Task<> writePrefCounter(QString key, qint64 value, QString what);
    QCoro::Task<OneTimePreKeyPool> readPool();
    QCoro::Task<> writeSessionEntry(QString name, RatchetState state, QString what);
    QCoro::Task<std::optional<RatchetState>> readSessionEntry(QString name, QString what);
    QCoro::Task<> removeSessionEntry(QString name, QString what);
    QCoro::Task<std::optional<QString>> readSealed(QString name, QString what);
    QCoro::Task<> writeSealed(QList<std::pair<QString, std::optional<QString>>> entries, QString what);
    QCoro::Task<> dropOlderSecret(QString name, QString what);
    std::optional<QString> olderPlaintext(const QString& messageId) const;

    PreferencesStore& _prefs;
    SecretStore& _secrets;
    LocalStoreKey& _storeKey;
    MessageRows& _rows;
    QString _userId;
    QSet<QString> _olderSecretsGone;  // session names with no copy left in the secret store
    std::shared_ptr<AsyncLock> _poolLock;
};

}  // namespace qel
