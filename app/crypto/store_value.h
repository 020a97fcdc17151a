#pragma once

#include <QByteArray>
#include <QString>

namespace qel {

// The value format of the encrypted local store: "enc:" + Base64(nonce (12) | tag (16) | ciphertext),
// AES-256-GCM over the UTF-8 bytes of the text under the owner's 32-byte store key.
QString encryptStoreValue(const QByteArray& key, const QString& text);

// A value without the "enc:" prefix is returned as it stands (written before values were
// encrypted). Otherwise: FormatError for bad Base64, fewer than 28 bytes or invalid UTF-8,
// ArgumentError for a key that is not 32 bytes, AuthenticationError for a wrong key or damage.
QString decryptStoreValue(const QByteArray& key, const QString& value);

bool isEncryptedStoreValue(const QString& value);

}  // namespace qel
