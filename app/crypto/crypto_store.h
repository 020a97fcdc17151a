#pragma once

#include "crypto/identity.h"
#include "crypto/ratchet.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

// The per-user store of the encryption state. Every entry lives under
// "crypto:" + userId + ":" + name. Private material ("identity", "otpk_local", "session:" + peer)
// is kept in the protected secret store, the rest in the preferences.
//
// A missing entry is never an error (nothing, 0 or false); everything else is: an unreadable
// secret store (CryptoStoreError, never taken for "absent"), a malformed entry (FormatError,
// nothing repaired or removed), a write that did not reach the disk (CryptoStoreError).
//
// The operations copy what they need before their first wait, so the store object may be
// dropped while they run.
class CryptoStore {
public:
    explicit CryptoStore(QString userId);

    QString userId() const { return _userId; }
    // "crypto:" + userId + ":" + name
    QString entryKey(const QString& name) const;
    static QString entryKey(const QString& userId, const QString& name);

    QCoro::Task<> saveIdentity(IdentityMaterial identity) const;
    QCoro::Task<std::optional<IdentityMaterial>> loadIdentity() const;

    // Merges the keys' seeds into "otpk_local"; ids already there are overwritten.
    QCoro::Task<> saveOneTimePreKeys(QList<OneTimePreKey> keys) const;
    QCoro::Task<std::optional<X25519KeyPair>> peekOneTimePreKey(qint64 keyId) const;
    // Writes the pool back only when the id was there.
    QCoro::Task<> consumeOneTimePreKey(qint64 keyId) const;
    QCoro::Task<bool> hasAnyOneTimePreKeys() const;

    QCoro::Task<qint64> nextPreKeyId() const;
    QCoro::Task<> setNextPreKeyId(qint64 id) const;
    QCoro::Task<qint64> otpkPoolVersion() const;
    QCoro::Task<> setOtpkPoolVersion(qint64 version) const;

    QCoro::Task<> saveSession(QString peerId, RatchetState state) const;
    QCoro::Task<std::optional<RatchetState>> loadSession(QString peerId) const;
    QCoro::Task<> deleteSession(QString peerId) const;

    QCoro::Task<> savePeerIdentity(QString peerId, QString identityPublic) const;
    QCoro::Task<std::optional<QString>> loadPeerIdentity(QString peerId) const;

    // Message plaintexts are kept encrypted with the user's local-store key, in the local
    // store's value format; older clear values still read.
    QCoro::Task<> savePlaintext(QString messageId, QString text) const;
    // "pt:" + id, else the older "sent_pt:" + id, else nothing.
    QCoro::Task<std::optional<QString>> loadPlaintext(QString messageId) const;

private:
    QString _userId;
};

}  // namespace qel
