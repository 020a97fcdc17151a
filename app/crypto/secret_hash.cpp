/*
 * Turns a secret into salted PBKDF2-HMAC-SHA-256 text and checks secrets against such text.
 * Scheme, iterations, Base64 salt and Base64 hash are joined by "$"; checking repeats the
 * derivation with the stored values, so texts with different iteration counts work side by side.
 */
#include "crypto/secret_hash.h"

#include "crypto/codec.h"
#include "crypto/primitives.h"

#include <QStringList>

#include <openssl/crypto.h>

#include <optional>

namespace qel {

namespace {

const QString kScheme = QStringLiteral("pbkdf2-sha256");
// A stored value asking for more work than this is not ours: it would stall whoever checks it.
constexpr int kMaxIterations = 10'000'000;

}  // namespace

// A new salt is drawn per call, so equal secrets give different texts: compare through
// secretMatchesHash(), not as strings.
QString hashSecret(const QString& secret, int iterations)
{
    const QByteArray salt = randomBytes(kSecretSaltBytes);
    QByteArray utf8 = secret.toUtf8();
    const QByteArray hash = pbkdf2HmacSha256(utf8, salt, iterations, kSecretHashBytes);
    secureWipe(utf8);
    return QStringList{kScheme, QString::number(iterations), b64e(salt), b64e(hash)}.join(QLatin1Char('$'));
}

namespace {

struct StoredHash {
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
};

std::optional<StoredHash> parseStored(const QString& stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != kScheme)
        return {};
    bool ok = false;
    StoredHash out;
    out.iterations = parts[1].toInt(&ok);
    if (!ok || out.iterations < 1 || out.iterations > kMaxIterations)
        return {};
    // Malformed Base64 only means that this is no stored hash, so it ends as an empty result.
    try {
        out.salt = b64d(QStringView(parts[2]));
        out.hash = b64d(QStringView(parts[3]));
    } catch (const std::exception&) {
        return {};
    }
    if (out.salt.isEmpty() || out.hash.isEmpty())
        return {};
    return out;
}

}  // namespace

bool secretMatchesHash(const QString& stored, const QString& secret)
{
    const std::optional<StoredHash> expected = parseStored(stored);
    if (!expected)
        return false;
    QByteArray utf8 = secret.toUtf8();
    const QByteArray actual = pbkdf2HmacSha256(utf8, expected->salt, expected->iterations, int(expected->hash.size()));
    secureWipe(utf8);
    // The derived length was taken from the stored hash, so both buffers hold the compared size.
    // CRYPTO_memcmp's time does not depend on where they differ.
    return CRYPTO_memcmp(actual.constData(), expected->hash.constData(), size_t(expected->hash.size())) == 0;
}

bool isSecretHash(const QString& stored)
{
    return parseStored(stored).has_value();
}

}  // namespace qel
