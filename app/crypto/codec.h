#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace qel {

// One new buffer holding the inputs one after another.
QByteArray concatBytes(const QList<QByteArray>& parts);

// Strict standard Base64 (RFC 4648 with padding); throws FormatError on anything else. The one
// Base64 of the program, written out because the local store's long values need its speed.
QByteArray b64d(QStringView text);
QByteArray b64d(const QByteArray& text);
QString b64e(const QByteArray& bytes);

// Random version-4 UUID from the secure random source, lower-case, 36 characters.
QString generateUuid();

// Secure random bytes (OpenSSL's generator).
QByteArray secureRandom(int count);

}  // namespace qel
