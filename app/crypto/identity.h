#pragma once

#include "crypto/primitives.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

namespace qel {

// The signed-in user's own key material.
struct IdentityMaterial {
    X25519KeyPair identityKeyPair;
    QByteArray identityPublic;  // 32 bytes
    Ed25519KeyPair signingKeyPair;
    QByteArray signingPublic;  // 32 bytes
    qint64 signedPreKeyId = 1;
    X25519KeyPair signedPreKeyPair;
    QByteArray signedPreKeyPublic;     // 32 bytes
    QByteArray signedPreKeySignature;  // Ed25519 over the 32 raw bytes of signedPreKeyPublic
    qint64 registrationId = 0;         // 0..16383

    // The stored entry: {"x_priv","x_pub","ed_priv","ed_pub","spk_id","spk_priv","spk_pub","spk_sig","reg_id"}
    // in that order, compact. Holds private seeds: wipe the result when done.
    QByteArray toJson() const;
    // Rebuilds the pairs from the seeds and takes the public values as stored; strict about
    // types, Base64 and lengths (FormatError / ArgumentError).
    static IdentityMaterial fromJson(const QJsonObject& json);
    static IdentityMaterial fromJsonText(const QByteArray& text);
};

struct OneTimePreKey {
    qint64 keyId = 0;
    X25519KeyPair keyPair;
    QByteArray publicKey;  // 32 bytes
};

IdentityMaterial generateIdentityMaterial();

// Keys with the ids startId, startId + 1, ..., in that order.
QList<OneTimePreKey> generateOneTimePreKeys(qint64 startId, int count);

// Base64(X25519 public) + ":" + Base64(Ed25519 public): 89 characters.
QString encodeIdentityPublic(const QByteArray& x25519Public, const QByteArray& ed25519Public);

// FormatError "Invalid identity public key format" (not two pieces), the Base64 decoder's error,
// or "Invalid identity public key length" (a piece not 32 bytes).
QPair<QByteArray, QByteArray> decodeIdentityPublic(const QString& text);

// False for a bad or malformed signature, never an error.
bool verifySignedPreKey(const QByteArray& ed25519Public, const QByteArray& signature,
                        const QByteArray& signedPreKeyPublic);

// The "otpk_local" pool: decimal key id -> Base64 of the 32-byte seed.
using OneTimePreKeyPool = QMap<qint64, QString>;
OneTimePreKeyPool oneTimePreKeyPoolFromJson(const QByteArray& text);
QByteArray oneTimePreKeyPoolToJson(const OneTimePreKeyPool& pool);

}  // namespace qel
