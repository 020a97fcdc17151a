/*
 * Declares a CryptoStore whose whole state lives in member containers and is gone when the object
 * is destroyed. Nearly all operations are coroutine-shaped to match the base class, while userId,
 * keyChangedPeers and pendingFirstMessage answer directly. The coroutines take their arguments by
 * value, so the coroutine frame owns them and a caller's temporaries may die early. There is no
 * locking, so calls from several threads must be serialised by the caller.
 */
#pragma once

#include "crypto/crypto_store.h"

#include <QHash>
#include <QMap>
#include <QSet>

namespace qel {

// A crypto store in memory, for tests and benchmarks of the protocol code. Entries are kept in
// their stored text form, so what reads back went through the same encoders as on disk.
class InMemoryCryptoStore : public CryptoStore {
public:
    // The id is only reported back through userId. It is not part of any map key, so each user
    // needs an instance of their own.
    explicit InMemoryCryptoStore(QString userId) : _userId(std::move(userId)) {}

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
    QCoro::Task<> saveSentText(QString nonce, QString text) override;
    QCoro::Task<std::optional<QString>> loadSentText(QString nonce) override;
    QCoro::Task<> removeSentText(QString nonce) override;
    QCoro::Task<> savePendingFirstMessage(QString peerId, QString record) override;
    // A plain const lookup, not a task, so a reference parameter is enough here: nothing outlives
    // the call.
    std::optional<QString> pendingFirstMessage(const QString& peerId) const override;
    QCoro::Task<> clearPendingFirstMessage(QString peerId) override;
    QCoro::Task<> saveAwaitingMessages(QString peerId, QString list) override;
    QCoro::Task<std::optional<QString>> awaitingMessages(QString peerId) override;
    QCoro::Task<> deletePlaintext(QString messageId) override;

private:
    QString _userId;
    // Empty until the first saveIdentity. Later saves replace it, and no method of this class
    // clears it.
    std::optional<QByteArray> _identity;
    // Maps a key id to the Base64 of its private seed; the public half is derived again on each
    // peek.
    OneTimePreKeyPool _pool;
    // Both counters start at 0 and change only through their setters. Saving or consuming keys
    // does not move them.
    qint64 _nextPreKeyId = 0;
    qint64 _poolVersion = 0;
    // JSON text of the current ratchet state by peer id. The table below holds the previous state
    // under the same id, and the two are saved and deleted independently.
    QHash<QString, QByteArray> _sessions;
    QHash<QString, QByteArray> _previousSessions;
    QHash<QString, QString> _peerIdentities;
    QHash<QString, QStringList> _seen;
    // A set, so marking a peer twice is the same as once and a single clearKeyChanged removes the
    // mark.
    QSet<QString> _keyChanged;
    // Keyed by message id, while _sentTexts is keyed by nonce.
    QHash<QString, QString> _plaintexts;
    QHash<QString, QString> _sentTexts;
    QHash<QString, QString> _pendingFirst;
    QHash<QString, QString> _awaiting;
};

}  // namespace qel
