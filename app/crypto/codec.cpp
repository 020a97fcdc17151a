#include "crypto/codec.h"

#include "models/errors.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace qel {

QByteArray concatBytes(const QList<QByteArray>& parts)
{
    qsizetype total = 0;
    for (const auto& p : parts)
        total += p.size();
    QByteArray out;
    out.reserve(total);
    for (const auto& p : parts)
        out.append(p);
    return out;
}

QByteArray b64d(const QByteArray& text)
{
    // Qt's decoder accepts missing padding and garbage in its lenient modes; the strict options
    // reject both, so an envelope that was tampered with never decodes to something else.
    if (text.size() % 4 != 0)
        throw FormatError(QStringLiteral("Invalid Base64 text"));
    auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw FormatError(QStringLiteral("Invalid Base64 text"));
    return *result;
}

QByteArray b64d(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() > 0x7f)
            throw FormatError(QStringLiteral("Invalid Base64 text"));
    }
    return b64d(text.toLatin1());
}

QString b64e(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray secureRandom(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

QString generateUuid()
{
    QByteArray b = secureRandom(16);
    b[6] = char((uchar(b[6]) & 0x0F) | 0x40);
    b[8] = char((uchar(b[8]) & 0x3F) | 0x80);
    const QByteArray hex = b.toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-'
                               + hex.mid(20, 12));
}

}  // namespace qel
