/*
 * Turns text into a prefixed Base64 string and back. Sealing builds the payload in one buffer and
 * encrypts straight into it; opening passes unprefixed text through, and otherwise splits the
 * payload at the same offsets and checks the result before returning it. The QString variants wrap
 * the byte ones and wipe their temporary plaintext.
 */
#include "storage/sealed_value.h"

#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"

#include <simdjson.h>

#include <cstring>

namespace qel {

namespace {

const QLatin1String kPrefix("enc:");
constexpr qsizetype kOverhead = kGcmNonceSize + kGcmTagSize;

void requireKey(const QByteArray& key)
{
    if (key.size() != kAesKeySize)
        throw ArgumentError(QStringLiteral("Invalid AES-256 key length (%1 bytes)").arg(key.size()));
}

}  // namespace

bool isSealedValue(const QString& value)
{
    return value.startsWith(kPrefix);
}

bool isValidUtf8(const char* bytes, qsizetype size)
{
    return simdjson::validate_utf8(bytes, size_t(size));
}

QString sealValue(const QByteArray& key, const char* utf8, qsizetype size)
{
    requireKey(key);
    QByteArray payload(kOverhead + size, Qt::Uninitialized);
    const QByteArray nonce = randomNonce();
    char* w = payload.data();
    std::memcpy(w, nonce.constData(), kGcmNonceSize);
    // The ciphertext goes to offset 28 and the tag to offset 12, behind the nonce; openValue
    // relies on the same layout. fromRawData lends the plaintext without a copy.
    aesGcmEncryptTo(key, nonce, QByteArray::fromRawData(utf8, size), w + kOverhead, w + kGcmNonceSize);
    QString out = b64e(payload);
    out.prepend(kPrefix);
    return out;
}

QString sealValue(const QByteArray& key, const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    QString sealed = sealValue(key, utf8.constData(), utf8.size());
    secureWipe(utf8);
    return sealed;
}

QByteArray openValue(const QByteArray& key, const QString& stored)
{
    if (!isSealedValue(stored))
        return stored.toUtf8();
    const QByteArray payload = b64d(QStringView(stored).mid(kPrefix.size()));
    const qsizetype n = payload.size();
    // Exactly 28 bytes is valid: it is the sealed form of an empty text.
    if (n < kOverhead)
        throw FormatError(QStringLiteral("Encrypted store value too short (%1 bytes)").arg(n));
    // Checked after the unsealed case, so old plaintext can be read without a key.
    requireKey(key);
    const char* p = payload.constData();
    QByteArray plain = aesGcmDecrypt(key, QByteArray::fromRawData(p, kGcmNonceSize),
                                     QByteArray::fromRawData(p + kOverhead, n - kOverhead),
                                     QByteArray::fromRawData(p + kGcmNonceSize, kGcmTagSize));
    // fromUtf8 in openValueText would replace bad bytes without an error, so they are refused
    // here.
    if (!isValidUtf8(plain.constData(), plain.size())) {
        secureWipe(plain);
        throw FormatError(QStringLiteral("Stored value is not valid UTF-8"));
    }
    return plain;
}

QString openValueText(const QByteArray& key, const QString& stored)
{
    QByteArray plain = openValue(key, stored);
    QString text = QString::fromUtf8(plain);
    secureWipe(plain);
    return text;
}

}  // namespace qel
