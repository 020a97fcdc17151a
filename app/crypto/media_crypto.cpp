/*
 * Seals and opens byte buffers with AES-256-GCM in one flat layout: a 12-byte nonce, a 16-byte
 * tag, then the ciphertext. encryptMediaBytes draws a new key and passes it to sealPayload, which
 * draws the nonce; the key comes back beside the payload and is not part of it. Opening slices the
 * payload by the same fixed offsets and hands the three views to aesGcmDecrypt or to a GcmOpener.
 * There is no shared state here, so payload and key are all that opening needs.
 */
#include "crypto/media_crypto.h"

#include "crypto/primitives.h"

#include <cstring>

namespace qel {

// The result is 28 bytes longer than the plaintext: 100 bytes give 128, with the nonce at 0, the
// tag at 12 and the ciphertext from 28. The key length is checked inside aesGcmEncryptTo.
QByteArray sealPayload(const QByteArray& key, const QByteArray& plaintext)
{
    const QByteArray nonce = randomNonce();
    // nonce | tag | ciphertext, encrypted straight into its place in one new buffer.
    QByteArray payload(kMediaPayloadOverhead + plaintext.size(), Qt::Uninitialized);
    char* out = payload.data();
    std::memcpy(out, nonce.constData(), kGcmNonceSize);
    aesGcmEncryptTo(key, nonce, plaintext, out + kMediaPayloadOverhead, out + kGcmNonceSize);
    return payload;
}

QByteArray openPayload(const QByteArray& key, const QByteArray& payload)
{
    // Must come before the views below, whose offsets assume 28 bytes are there. Exactly 28 is
    // accepted and means an empty ciphertext that is still authenticated.
    if (payload.size() < kMediaPayloadOverhead)
        throw ArgumentError(QStringLiteral("Encrypted media payload too short (%1 bytes)").arg(payload.size()));
    if (key.size() != kAesKeySize)
        throw ArgumentError(QStringLiteral("Invalid media AES-256 key length (%1 bytes)").arg(key.size()));
    // Views into the payload: no copies of a large file.
    const QByteArray nonce = QByteArray::fromRawData(payload.constData(), kGcmNonceSize);
    const QByteArray tag = QByteArray::fromRawData(payload.constData() + kGcmNonceSize, kGcmTagSize);
    const QByteArray ciphertext = QByteArray::fromRawData(payload.constData() + kMediaPayloadOverhead,
                                                          payload.size() - kMediaPayloadOverhead);
    return aesGcmDecrypt(key, nonce, ciphertext, tag);
}

// No key check here, since the opener's constructor has already made it. The views borrow the
// payload's memory, so it must stay unchanged until open returns.
QByteArray openPayload(GcmOpener& opener, const QByteArray& payload)
{
    if (payload.size() < kMediaPayloadOverhead)
        throw ArgumentError(QStringLiteral("Encrypted media payload too short (%1 bytes)").arg(payload.size()));
    const QByteArray nonce = QByteArray::fromRawData(payload.constData(), kGcmNonceSize);
    const QByteArray tag = QByteArray::fromRawData(payload.constData() + kGcmNonceSize, kGcmTagSize);
    const QByteArray ciphertext = QByteArray::fromRawData(payload.constData() + kMediaPayloadOverhead,
                                                          payload.size() - kMediaPayloadOverhead);
    return opener.open(nonce, ciphertext, tag);
}

EncryptedMedia encryptMediaBytes(const QByteArray& plaintext)
{
    EncryptedMedia media;
    media.key = randomBytes(kAesKeySize);
    media.payload = sealPayload(media.key, plaintext);
    return media;
}

QByteArray decryptMediaBytes(const QByteArray& payload, const QByteArray& key)
{
    return openPayload(key, payload);
}

}  // namespace qel
