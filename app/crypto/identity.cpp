/*
 * Creates the user's identity and one-time pre-keys and converts them, the public identity text
 * and the pre-key pool to and from their stored forms. Private keys are stored as Base64 seeds,
 * from which the key pairs are rebuilt on loading. Reading goes through parseObject and then
 * through type, Base64 and length checks, each of which throws, so a caller gets a complete value
 * or an exception. The functions share no state.
 */
#include "crypto/identity.h"

#include "crypto/codec.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace qel {

namespace {

// Decodes a Base64 field and insists on its exact length, so code after it can rely on the size.
// The error names the key and both lengths but not the value, which may be a private seed.
QByteArray requireBytes(const QJsonObject& o, const QString& key, int length)
{
    const QByteArray value = b64d(json::requireString(o, key));
    if (value.size() != length)
        throw FormatError(QStringLiteral("JSON key \"%1\": expected %2 bytes, got %3").arg(key).arg(length).arg(value.size()));
    return value;
}

QJsonObject parseObject(const QByteArray& text, const char* what)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // Valid JSON is not enough: a text such as "[]" parses without error but is not an object, and
    // is refused too.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw FormatError(QStringLiteral("Invalid %1 JSON").arg(QLatin1String(what)));
    return doc.object();
}

// Decimal ids only: "7", "-1"; no sign "+", no leading zeros, no spaces.
qint64 parseKeyId(const QString& text)
{
    bool ok = false;
    const qint64 id = text.toLongLong(&ok, 10);
    // Printing the number again must give the same text: "007" parses as 7 and prints "7", so it
    // is refused. Each id therefore has one spelling, and two differently written keys cannot fall
    // on the same pool entry.
    if (!ok || QString::number(id) != text)
        throw FormatError(QStringLiteral("Invalid one-time pre-key id \"%1\"").arg(text));
    return id;
}

}  // namespace

QByteArray IdentityMaterial::toJson() const
{
    QByteArray x = identityKeyPair.privateSeed();
    QByteArray ed = signingKeyPair.privateSeed();
    QByteArray spk = signedPreKeyPair.privateSeed();
    QByteArray text = JsonWriter()
                          .put(QStringLiteral("x_priv"), b64e(x))
                          .put(QStringLiteral("x_pub"), b64e(identityPublic))
                          .put(QStringLiteral("ed_priv"), b64e(ed))
                          .put(QStringLiteral("ed_pub"), b64e(signingPublic))
                          .put(QStringLiteral("spk_id"), signedPreKeyId)
                          .put(QStringLiteral("spk_priv"), b64e(spk))
                          .put(QStringLiteral("spk_pub"), b64e(signedPreKeyPublic))
                          .put(QStringLiteral("spk_sig"), b64e(signedPreKeySignature))
                          .put(QStringLiteral("reg_id"), registrationId)
                          .toJson();
    // The raw seeds are needed only until their Base64 is in the text. The text itself still
    // carries them, and writeIdentity wipes it after use.
    secureWipe(x);
    secureWipe(ed);
    secureWipe(spk);
    return text;
}

IdentityMaterial IdentityMaterial::fromJson(const QJsonObject& o)
{
    IdentityMaterial m;
    QByteArray x = requireBytes(o, QStringLiteral("x_priv"), 32);
    QByteArray ed = requireBytes(o, QStringLiteral("ed_priv"), 32);
    QByteArray spk = requireBytes(o, QStringLiteral("spk_priv"), 32);
    m.identityPublic = requireBytes(o, QStringLiteral("x_pub"), 32);
    m.signingPublic = requireBytes(o, QStringLiteral("ed_pub"), 32);
    m.signedPreKeyPublic = requireBytes(o, QStringLiteral("spk_pub"), 32);
    m.signedPreKeySignature = requireBytes(o, QStringLiteral("spk_sig"), 64);
    m.signedPreKeyId = json::requireInt(o, QStringLiteral("spk_id"));
    m.registrationId = json::requireInt(o, QStringLiteral("reg_id"));
    // The pairs are built last, once each field has passed its check, so a bad entry throws before
    // any key is made from it.
    m.identityKeyPair = X25519KeyPair::fromSeed(x);
    m.signingKeyPair = Ed25519KeyPair::fromSeed(ed);
    m.signedPreKeyPair = X25519KeyPair::fromSeed(spk);
    secureWipe(x);
    secureWipe(ed);
    secureWipe(spk);
    return m;
}

IdentityMaterial IdentityMaterial::fromJsonText(const QByteArray& text)
{
    return fromJson(parseObject(text, "identity"));
}

IdentityMaterial generateIdentityMaterial()
{
    IdentityMaterial m;
    m.identityKeyPair = X25519KeyPair::generate();
    m.identityPublic = m.identityKeyPair.publicKey();
    m.signingKeyPair = Ed25519KeyPair::generate();
    m.signingPublic = m.signingKeyPair.publicKey();
    m.signedPreKeyPair = X25519KeyPair::generate();
    m.signedPreKeyPublic = m.signedPreKeyPair.publicKey();
    // The signature covers the raw public key bytes, not their Base64, so the pre-key pair must
    // exist first. verifySignedPreKey checks the same bytes.
    m.signedPreKeySignature = m.signingKeyPair.sign(m.signedPreKeyPublic);
    // 16384 divides 65536, so masking two random bytes is uniform over [0, 16384).
    const QByteArray r = randomBytes(2);
    // The quint8 casts stop a negative char from spreading its sign into the upper bits. Bytes
    // 0xFF and 0x01 give 0xFF01, which the mask cuts to 0x3F01 = 16129.
    m.registrationId = ((quint32(quint8(r[0])) << 8) | quint8(r[1])) & 0x3FFF;
    m.signedPreKeyId = 1;
    return m;
}

QList<OneTimePreKey> generateOneTimePreKeys(qint64 startId, int count)
{
    QList<OneTimePreKey> keys;
    // A negative count would be no valid size to reserve; with it the loop does not run either,
    // and the result is an empty list.
    keys.reserve(qMax(count, 0));
    for (int i = 0; i < count; ++i) {
        QByteArray seed = randomBytes(32);
        OneTimePreKey key;
        key.keyId = startId + i;
        key.keyPair = X25519KeyPair::fromSeed(seed);
        key.publicKey = key.keyPair.publicKey();
        secureWipe(seed);
        keys.append(key);
    }
    return keys;
}

QString encodeIdentityPublic(const QByteArray& x25519Public, const QByteArray& ed25519Public)
{
    // ':' is not in the Base64 alphabet, so the separator is unambiguous. Each 32-byte key takes
    // 44 characters, hence 44 + 1 + 44 = 89.
    return b64e(x25519Public) + QLatin1Char(':') + b64e(ed25519Public);
}

QPair<QByteArray, QByteArray> decodeIdentityPublic(const QString& text)
{
    // split keeps empty pieces: "a:b:" gives three and fails here, while ":" gives two empty ones
    // that decode to 0 bytes and fail the length check.
    const QStringList pieces = text.split(QLatin1Char(':'));
    if (pieces.size() != 2)
        throw FormatError(QStringLiteral("Invalid identity public key format"));
    const QByteArray x = b64d(QStringView(pieces[0]));
    const QByteArray ed = b64d(QStringView(pieces[1]));
    if (x.size() != 32 || ed.size() != 32)
        throw FormatError(QStringLiteral("Invalid identity public key length"));
    return {x, ed};
}

bool verifySignedPreKey(const QByteArray& ed25519Public, const QByteArray& signature,
                        const QByteArray& signedPreKeyPublic)
{
    // The argument order changes here: ed25519Verify takes the message before the signature, this
    // function the signature first.
    return ed25519Verify(ed25519Public, signedPreKeyPublic, signature);
}

OneTimePreKeyPool oneTimePreKeyPoolFromJson(const QByteArray& text)
{
    const QJsonObject o = parseObject(text, "one-time pre-key pool");
    OneTimePreKeyPool pool;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const qint64 id = parseKeyId(it.key());
        if (!it->isString())
            throw FormatError(QStringLiteral("One-time pre-key %1: expected text").arg(it.key()));
        const QString seed = it->toString();
        // The decoded seed is used only for this check and the pool keeps the text. One bad entry
        // rejects the whole pool, so no key is dropped silently.
        if (b64d(QStringView(seed)).size() != 32)
            throw FormatError(QStringLiteral("One-time pre-key %1: expected 32 bytes").arg(it.key()));
        pool.insert(id, seed);
    }
    return pool;
}

QByteArray oneTimePreKeyPoolToJson(const OneTimePreKeyPool& pool)
{
    JsonWriter w;
    // QMap iterates by ascending number, so id 9 is written before 10 and equal pools give the
    // same order.
    for (auto it = pool.begin(); it != pool.end(); ++it)
        w.put(QString::number(it.key()), it.value());
    return w.toJson();
}

}  // namespace qel
