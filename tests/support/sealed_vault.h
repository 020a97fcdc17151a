// A key vault as the server keeps it, sealed here with OpenSSL directly (PBKDF2-HMAC-SHA-256,
// AES-256-GCM), independent of the application's own crypto code. Link OpenSSL::Crypto.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace qel::test {

// Stretches the password into the 32 raw bytes that AES-256 takes as its key. The password and
// salt are passed with explicit lengths, so zero bytes within them count; the text encoding is the
// caller's choice. The buffer size and the length given to OpenSSL are both 32 and must change
// together.
inline QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations)
{
    QByteArray out(32, '\0');
    PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                      int(salt.size()), iterations, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

inline QByteArray randomBytesForVault(int n)
{
    // The array is sized before the call because OpenSSL writes straight into its storage and
    // cannot grow it.
    QByteArray out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

// {"encrypted_vault": "{\"nonce\",\"cipher\",\"mac\"}", "salt"} for `plaintext` under `password`.
inline QJsonObject sealVault(const QString& password, const QByteArray& plaintext)
{
    // Salt and nonce are drawn anew on each call, so sealing one plaintext twice under one
    // password gives different vaults. GCM must never see the same nonce twice under one key.
    const QByteArray salt = randomBytesForVault(16);
    const QByteArray nonce = randomBytesForVault(12);
    // The salt is returned with the vault but the iteration count is not, so whoever opens it must
    // also use 100000.
    const QByteArray key = pbkdf2(password.toUtf8(), salt, 100000);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // GCM adds no padding: 10 bytes of plaintext give 10 bytes of cipher, and the 16-byte tag is
    // kept apart.
    QByteArray cipher(plaintext.size(), '\0');
    QByteArray tag(16, '\0');
    int len = 0;
    // The cipher is chosen first without key or nonce, so that the nonce length can be set before
    // the second init call reads the nonce.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()));
    // This writes no cipher bytes in GCM mode, hence the null output, but it completes the tag,
    // which can be read only afterwards.
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    const QJsonObject parts{{"nonce", QString::fromLatin1(nonce.toBase64())},
                            {"cipher", QString::fromLatin1(cipher.toBase64())},
                            {"mac", QString::fromLatin1(tag.toBase64())}};
    // The inner object is stored as a string of JSON, not as a nested object, so a reader has to
    // parse twice.
    return QJsonObject{{"encrypted_vault", QString::fromUtf8(QJsonDocument(parts).toJson(QJsonDocument::Compact))},
                       {"salt", QString::fromLatin1(salt.toBase64())}};
}

}  // namespace qel::test
