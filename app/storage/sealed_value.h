#pragma once

#include <QByteArray>
#include <QString>

namespace qel {

// The one value format of encrypted entries at rest (the local store and the message plaintexts):
// "enc:" + Base64(nonce (12) | tag (16) | ciphertext), AES-256-GCM over the UTF-8 bytes of the
// text under the owner's 32-byte store key. A value without the "enc:" prefix was written before
// values were encrypted and is its own plaintext.

bool isSealedValue(const QString& value);

// Encrypts `size` UTF-8 bytes with a fresh nonce (ArgumentError for a key that is not 32 bytes).
QString sealValue(const QByteArray& key, const char* utf8, qsizetype size);
QString sealValue(const QByteArray& key, const QString& text);

// The UTF-8 plaintext of a stored value. FormatError for bad Base64, fewer than 28 bytes or
// invalid UTF-8; ArgumentError for a key that is not 32 bytes; AuthenticationError for a wrong key
// or damaged text.
QByteArray openValue(const QByteArray& key, const QString& stored);
QString openValueText(const QByteArray& key, const QString& stored);

bool isValidUtf8(const char* bytes, qsizetype size);

}  // namespace qel
