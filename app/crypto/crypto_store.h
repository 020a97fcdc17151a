#pragma once

#include <QHash>

#include "crypto/identity.h"
#include "crypto/ratchet.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

// Everything the end-to-end encryption of one user keeps between messages. The protocol code
// asks for it through this interface: the application keeps it in its stores
// (PersistentCryptoStore), tests may keep it in memory (InMemoryCryptoStore).
//
// A missing entry is never an error (nothing, 0 or false); everything else is: an unreadable
// store (CryptoStoreError, never taken for "absent"), a malformed entry (FormatError, nothing
// repaired or removed), a write that did not reach the disk (CryptoStoreError).
class CryptoStore {
public:
    virtual ~CryptoStore() = default;

    virtual QString userId() const = 0;

    virtual QCoro::Task<> saveIdentity(IdentityMaterial identity) = 0;
    virtual QCoro::Task<std::optional<IdentityMaterial>> loadIdentity() = 0;

    // Merges the keys' seeds into the pool; ids already there are overwritten.
    virtual QCoro::Task<> saveOneTimePreKeys(QList<OneTimePreKey> keys) = 0;
    virtual QCoro::Task<std::optional<X25519KeyPair>> peekOneTimePreKey(qint64 keyId) = 0;
    // Writes the pool back only when the id was there.
    virtual QCoro::Task<> consumeOneTimePreKey(qint64 keyId) = 0;
    virtual QCoro::Task<bool> hasAnyOneTimePreKeys() = 0;

    virtual QCoro::Task<qint64> nextPreKeyId() = 0;
    virtual QCoro::Task<> setNextPreKeyId(qint64 id) = 0;
    virtual QCoro::Task<qint64> otpkPoolVersion() = 0;
    virtual QCoro::Task<> setOtpkPoolVersion(qint64 version) = 0;

    virtual QCoro::Task<> saveSession(QString peerId, RatchetState state) = 0;
    virtual QCoro::Task<std::optional<RatchetState>> loadSession(QString peerId) = 0;
    virtual QCoro::Task<> deleteSession(QString peerId) = 0;

    // The session that gave way to a new one with the same peer (both sides started at once).
    virtual QCoro::Task<> savePreviousSession(QString peerId, RatchetState state) = 0;
    virtual QCoro::Task<std::optional<RatchetState>> loadPreviousSession(QString peerId) = 0;
    virtual QCoro::Task<> deletePreviousSession(QString peerId) = 0;

    virtual QCoro::Task<> savePeerIdentity(QString peerId, QString identityPublic) = 0;
    virtual QCoro::Task<std::optional<QString>> loadPeerIdentity(QString peerId) = 0;

    // Base64 ephemeral keys of first messages already taken from the peer, oldest first.
    virtual QCoro::Task<QStringList> seenEphemerals(QString peerId) = 0;
    virtual QCoro::Task<> saveSeenEphemerals(QString peerId, QStringList ephemerals) = 0;

    // Peers whose identity key changed and who were not acknowledged since.
    virtual QStringList keyChangedPeers() const = 0;
    virtual QCoro::Task<> setKeyChanged(QString peerId) = 0;
    virtual QCoro::Task<> clearKeyChanged(QString peerId) = 0;

    virtual QCoro::Task<> savePlaintext(QString messageId, QString text) = 0;
    virtual QCoro::Task<std::optional<QString>> loadPlaintext(QString messageId) = 0;
    // The kept texts of those ids that have one.
    virtual QCoro::Task<QHash<QString, QString>> loadPlaintexts(QStringList messageIds);
    // The session and the texts (message id, text) it opened: a store that can keeps them in one
    // write, all or nothing.
    virtual QCoro::Task<> saveSessionWithPlaintexts(QString peerId, RatchetState state,
                                                    QList<std::pair<QString, QString>> texts);

    // The text of one of our messages on its way, under its envelope's nonce (Base64): the server's
    // copy carries the same nonce, also after a crash before the ack.
    virtual QCoro::Task<> saveSentText(QString nonce, QString text) = 0;
    virtual QCoro::Task<std::optional<QString>> loadSentText(QString nonce) = 0;
    virtual QCoro::Task<> removeSentText(QString nonce) = 0;

    // A first message of the peer whose text is kept but whose session may not be (a JSON object
    // text: "id", "envelope", "dhs"); at most one per peer, until its session is stored.
    virtual QCoro::Task<> savePendingFirstMessage(QString peerId, QString record) = 0;
    virtual std::optional<QString> pendingFirstMessage(const QString& peerId) const = 0;
    virtual QCoro::Task<> clearPendingFirstMessage(QString peerId) = 0;

    // Messages of the peer that could not be decrypted for want of their session (a JSON list of
    // message records), tried again when a session starts.
    virtual QCoro::Task<> saveAwaitingMessages(QString peerId, QString list) = 0;
    virtual QCoro::Task<std::optional<QString>> awaitingMessages(QString peerId) = 0;
    // Both the current and the older entry of the message.
    virtual QCoro::Task<> deletePlaintext(QString messageId) = 0;
};

}  // namespace qel
