/*
 * Turns text into prefixed, authenticated ciphertext for the local store and back again. The
 * prefix alone decides whether a value is opened or handed back untouched.
 */
#include "crypto/store_value.h"

#include "crypto/codec.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "models/errors.h"

namespace qel {

namespace {
const QString kPrefix = QStringLiteral("enc:");
}

bool isEncryptedStoreValue(const QString& value)
{
    return value.startsWith(kPrefix);
}

QString encryptStoreValue(const QByteArray& key, const QString& text)
{
    if (key.size() != kAesKeySize)
        throw ArgumentError(QStringLiteral("Invalid AES-256 key length (%1 bytes)").arg(key.size()));
    return kPrefix + b64e(sealPayload(key, text.toUtf8()));
}

QString decryptStoreValue(const QByteArray& key, const QString& value)
{
    if (!isEncryptedStoreValue(value))
        return value;
    const QByteArray data = b64d(QStringView(value).mid(kPrefix.size()));
    // The length is checked before the key, so a cut-off value is a format error even when the key
    // has the wrong size too. Exactly 28 bytes passes: nonce and tag with no ciphertext, the
    // sealed form of an empty text.
    if (data.size() < kMediaPayloadOverhead)
        throw FormatError(QStringLiteral("Encrypted store value too short (%1 bytes)").arg(data.size()));
    if (key.size() != kAesKeySize)
        throw ArgumentError(QStringLiteral("Invalid AES-256 key length (%1 bytes)").arg(key.size()));
    QByteArray plain = openPayload(key, data);
    QString text = decodeUtf8Strict(plain);
    secureWipe(plain);
    return text;
}

}  // namespace qel
