#pragma once

#include <QByteArray>

namespace qel {

class GcmOpener;

// An encrypted file, photo or voice note: payload = nonce (12) | tag (16) | ciphertext.
struct EncryptedMedia {
    QByteArray payload;
    QByteArray key;  // 32-byte AES-256 key, travels inside the encrypted message
};

constexpr int kMediaPayloadOverhead = 28;

EncryptedMedia encryptMediaBytes(const QByteArray& plaintext);

// ArgumentError for a payload under 28 bytes (checked first) or a key that is not 32 bytes;
// AuthenticationError when the tag does not match.
QByteArray decryptMediaBytes(const QByteArray& payload, const QByteArray& key);

// The same layout under a given key (self notes and the local store use it).
QByteArray sealPayload(const QByteArray& key, const QByteArray& plaintext);
QByteArray openPayload(const QByteArray& key, const QByteArray& payload);
// Under the key the opener holds, for many payloads in a row.
QByteArray openPayload(GcmOpener& opener, const QByteArray& payload);

}  // namespace qel
