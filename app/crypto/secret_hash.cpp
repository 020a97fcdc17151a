#include "crypto/secret_hash.h"

#include "crypto/codec.h"
#include "crypto/primitives.h"

#include <QStringList>

#include <openssl/crypto.h>

namespace qel {

namespace {

const QString kScheme = QStringLiteral("pbkdf2-sha256");
// A stored value asking for more work than this is not ours: it would stall whoever checks it.
constexpr int kMaxIterations = 10'000'000;

}  // namespace

QString hashSecret(const QString& secret, int iterations)
{
    const QByteArray salt = randomBytes(kSecretSaltBytes);
    QByteArray utf8 = secret.toUtf8();
    const QByteArray hash = pbkdf2HmacSha256(utf8, salt, iterations, kSecretHashBytes);
    secureWipe(utf8);
    return QStringList{kScheme, QString::number(iterations), b64e(salt), b64e(hash)}.join(QLatin1Char('$'));
}

bool secretMatchesHash(const QString& stored, const QString& secret)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != kScheme)
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1 || iterations > kMaxIterations)
        return false;
    QByteArray salt;
    QByteArray expected;
    try {
        salt = b64d(QStringView(parts[2]));
        expected = b64d(QStringView(parts[3]));
    } catch (const std::exception&) {
        return false;
    }
    if (salt.isEmpty() || expected.isEmpty())
        return false;
    QByteArray utf8 = secret.toUtf8();
    const QByteArray actual = pbkdf2HmacSha256(utf8, salt, iterations, int(expected.size()));
    secureWipe(utf8);
    return CRYPTO_memcmp(actual.constData(), expected.constData(), size_t(expected.size())) == 0;
}

}  // namespace qel
