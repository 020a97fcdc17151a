/*
 * Seals and opens the notes a user writes to themselves, under a key derived anew from the
 * identity seed for each call. Both directions go through deriveSelfChatKey, so one identity
 * reaches the same key each time, and each wipes its copy of that key when done. The byte
 * comparison at the end plays no part in the notes.
 */
#include "crypto/self_envelope.h"

#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

namespace qel {

namespace {

const QByteArray kSelfChatInfo = QByteArrayLiteral("qel-self-chat-v2");

QByteArray bytesMember(const QJsonObject& o, const QString& key)
{
    return b64d(QStringView(json::requireString(o, key)));
}

}  // namespace

QByteArray deriveSelfChatKey(const IdentityMaterial& identity)
{
    QByteArray seed = identity.identityKeyPair.privateSeed();
    QByteArray key = hkdfSha256(QByteArray(), seed, kSelfChatInfo, kAesKeySize);
    secureWipe(seed);
    return key;
}

QByteArray encryptSelfEnvelope(const IdentityMaterial& identity, const QString& plaintext)
{
    QByteArray key = deriveSelfChatKey(identity);
    const QByteArray payload = sealPayload(key, plaintext.toUtf8());
    secureWipe(key);
    return JsonWriter()
        .put(QStringLiteral("v"), 2)
        .put(QStringLiteral("type"), QStringLiteral("self"))
        .put(QStringLiteral("ciphertext"), b64e(payload))
        .toJson();
}

QString decryptSelfEnvelope(const IdentityMaterial& identity, const QJsonObject& envelope)
{
    const QByteArray data = bytesMember(envelope, QStringLiteral("ciphertext"));
    // A missing "v" counts as 1. An envelope with neither "v" nor "key" therefore passes the check
    // below and is tried under the derived key, while one with "v" 1 and a "key" is refused before
    // a key is derived.
    const qint64 version = json::optInt(envelope, QStringLiteral("v")).value_or(1);
    if (version < 2 && envelope.contains(QStringLiteral("key")))
        throw CryptoError(CryptoFailure::oldSelfNote, QStringLiteral("A note to oneself in the older form carries its own key"));
    QByteArray key = deriveSelfChatKey(identity);
    QByteArray plaintext;
    // When decryption throws, the key is wiped before the same error goes on to the caller.
    try {
        plaintext = decryptMediaBytes(data, key);
    } catch (...) {
        secureWipe(key);
        throw;
    }
    secureWipe(key);
    return decodeUtf8Strict(plaintext);
}

bool isLexicographicallySmaller(const QByteArray& a, const QByteArray& b)
{
    const qsizetype common = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        // A plain char may be signed: without the cast, 0x80 would count as -128 and sort before
        // 0x7F.
        const auto x = quint8(a[i]);
        const auto y = quint8(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

}  // namespace qel
