#pragma once

#include "crypto/primitives.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace qel {

// Skipped message keys a single decryption step may add to a session.
constexpr qint64 kMaxSkippedMessageKeys = 200;
// Skipped message keys a session keeps in all; past it the oldest go first (their messages can
// no longer be opened). Local to this device: what travels does not change.
constexpr qsizetype kMaxSkippedKeysKept = 1000;

// One side's Double Ratchet session.
struct RatchetState {
    X25519KeyPair dhs;
    QByteArray dhsPub;               // 32 bytes
    std::optional<QByteArray> dhr;   // peer's current ratchet key, 32 bytes
    QByteArray rk;                   // 32 bytes
    std::optional<QByteArray> cks;   // sending chain key
    std::optional<QByteArray> ckr;   // receiving chain key
    qint64 ns = 0;
    qint64 nr = 0;
    qint64 pn = 0;
    // Base64(ratchet public key) + ":" + message number -> 32-byte message key.
    QMap<QString, QByteArray> skipped;
    // The names of `skipped`, oldest first.
    QStringList skippedOrder;

    // {"dhs_priv","dhs_pub","dhr","rk","cks","ckr","ns","nr","pn","skipped"} in that order; absent
    // optionals are written as null, skipped keys oldest first. Holds private key material.
    QByteArray toJson() const;
    // Strict: Base64, key lengths and integer counters are checked; "dhr", "cks", "ckr" may be
    // absent or null.
    // fromJson takes the skipped keys in name order; fromJsonText in the order they are written.
    static RatchetState fromJson(const QJsonObject& json);
    static RatchetState fromJsonText(const QByteArray& text);
};

struct RatchetHeader {
    QByteArray dh;  // sender's ratchet public key, 32 bytes
    qint64 pn = 0;
    qint64 n = 0;

    QByteArray toJson() const;  // {"dh","pn","n"}
    static RatchetHeader fromJson(const QJsonObject& json);
};

struct EncryptedEnvelope {
    RatchetHeader header;
    QByteArray ciphertext;  // as long as the plaintext
    QByteArray nonce;       // 12 bytes
    QByteArray mac;         // 16-byte GCM tag
};

RatchetState ratchetInitSender(const QByteArray& peerSignedPreKey, const QByteArray& sharedSecret);
RatchetState ratchetInitReceiver(const X25519KeyPair& ownSignedPreKey, const QByteArray& sharedSecret);

// Both leave `state` untouched when they throw: the work is done on a copy that replaces the
// state only once the message is encrypted or authenticated.
EncryptedEnvelope ratchetEncrypt(RatchetState& state, const QByteArray& plaintext);
QByteArray ratchetDecrypt(RatchetState& state, const EncryptedEnvelope& envelope);

// The message keys that decrypting `headers` in order from `state` would take, derived without
// changing `state` and without keeping any: a key found among the skipped ones, on the receiving
// chain from its current number on, or on a chain of the peer one ratchet turn ahead (from the
// root key and the own current ratchet key). At most `reach` chain steps are taken in all; a
// header beyond them, behind its chain's current number, not above an earlier header of its
// chain in `headers` (a repeat), or on a chain not reachable so gets none. The keys hold
// private material: the caller wipes them.
QList<std::optional<QByteArray>> ratchetKeysAhead(const RatchetState& state, const QList<RatchetHeader>& headers,
                                                  qint64 reach);

// KDF_RK: HKDF-SHA-256(salt = rk, IKM = dh_out, info = "messenger-double-ratchet-root"), 64 bytes,
// split into (new root key, new chain key).
QPair<QByteArray, QByteArray> ratchetKdfRoot(const QByteArray& rootKey, const QByteArray& dhOutput);
// KDF_CK: (next chain key = HMAC(ck, 0x02), message key = HMAC(ck, 0x01)).
QPair<QByteArray, QByteArray> ratchetKdfChain(const QByteArray& chainKey);

}  // namespace qel
