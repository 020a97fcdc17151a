#pragma once

#include "crypto/crypto_error.h"

#include <QByteArray>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qel {

// Thin byte-array layer over OpenSSL 3. Every function throws CryptoError (or a subclass) on
// failure; the algorithm objects are fetched once per process and reused.

constexpr int kX25519KeySize = 32;
constexpr int kEd25519KeySize = 32;
constexpr int kEd25519SignatureSize = 64;
constexpr int kAesKeySize = 32;
constexpr int kGcmNonceSize = 12;
constexpr int kGcmTagSize = 16;

// Shared, immutable handle of an OpenSSL key: copies of a key pair share it, so a copied ratchet
// state does not rebuild its keys.
using PKeyHandle = std::shared_ptr<EVP_PKEY>;

class X25519KeyPair {
public:
    X25519KeyPair() = default;
    static X25519KeyPair generate();
    // Rebuilds the pair from its 32-byte private seed (ArgumentError for another length).
    static X25519KeyPair fromSeed(const QByteArray& seed);

    bool isNull() const { return !_key; }
    QByteArray publicKey() const { return _public; }
    // The 32-byte private seed; the caller should wipe its copy when done.
    QByteArray privateSeed() const;
    // X25519 with the peer's 32-byte public key; rejects a wrong length or a low-order point.
    QByteArray dh(const QByteArray& peerPublic) const;

private:
    PKeyHandle _key;
    QByteArray _public;
};

class Ed25519KeyPair {
public:
    Ed25519KeyPair() = default;
    static Ed25519KeyPair generate();
    static Ed25519KeyPair fromSeed(const QByteArray& seed);

    bool isNull() const { return !_key; }
    QByteArray publicKey() const { return _public; }
    QByteArray privateSeed() const;
    QByteArray sign(const QByteArray& message) const;

private:
    PKeyHandle _key;
    QByteArray _public;
};

// True only for a valid signature; a malformed key or signature is a false, not an error.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);

// hmacSha256() under one key for many short values: the key's two padded blocks are hashed once,
// so each value costs only its own blocks. mac() may run on several threads at once.
class HmacSha256 {
public:
    explicit HmacSha256(const QByteArray& key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // The first `length` bytes (at most 32) of the value's code.
    QByteArray mac(const char* data, qsizetype size, int length = 32) const;

    // The code of a value given in pieces, the same as mac() of them joined, with no buffer of
    // the whole. A copy goes on from where it was made: two values that share their start are
    // hashed once up to where they part. Used by one thread at a time; the key must outlive it.
    class Running {
    public:
        explicit Running(const HmacSha256& key);
        ~Running();
        Running(const Running& other) = default;
        Running& operator=(const Running&) = delete;

        void add(const void* data, qsizetype size);
        // The first `length` bytes (at most 32) into `out`; nothing may be added after.
        void finish(char* out, int length);

    private:
        const HmacSha256& _key;
        alignas(8) unsigned char _inner[112];  // the SHA-256 state over the inner pad and the pieces
    };

private:
    struct States;
    std::unique_ptr<States> _states;
};

// RFC 5869. An empty salt means HashLen zero bytes, as the RFC says.
QByteArray hkdfSha256(const QByteArray& salt, const QByteArray& ikm, const QByteArray& info, int length);

struct GcmSealed {
    QByteArray ciphertext;  // as long as the plaintext
    QByteArray tag;         // 16 bytes
};

// AES-256-GCM without associated data: 32-byte key, 12-byte nonce, 16-byte tag.
GcmSealed aesGcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext);
// Writes the ciphertext (plaintext.size() bytes) and the 16-byte tag into caller-owned memory, so a
// payload can be assembled in a single buffer.
void aesGcmEncryptTo(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, char* ciphertextOut,
                     char* tagOut);
// Throws AuthenticationError when the tag does not match.
QByteArray aesGcmDecrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& ciphertext,
                         const QByteArray& tag);
// The same where the ciphertext lies (`size` bytes at `data`), which holds the plaintext after;
// wiped when the tag does not match. For a buffer used again and again: nothing is allocated.
void aesGcmDecryptInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qsizetype size, const QByteArray& tag);

// aesGcmDecrypt() for many values under one key, on one thread: the key is set once. Setting it
// costs more than opening a short value, and OpenSSL 3.0 serialises threads that set theirs at
// the same time.
class GcmOpener {
public:
    explicit GcmOpener(const QByteArray& key);  // ArgumentError for a key that is not 32 bytes
    ~GcmOpener();
    GcmOpener(const GcmOpener&) = delete;
    GcmOpener& operator=(const GcmOpener&) = delete;

    QByteArray open(const QByteArray& nonce, const QByteArray& ciphertext, const QByteArray& tag);

private:
    EVP_CIPHER_CTX* _ctx = nullptr;
};

QByteArray pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);

// Bytes from OpenSSL's secure generator.
QByteArray randomBytes(int count);

// A fresh random 12-byte GCM nonce. Nonces are not secret, so they are cut from a per-thread
// block of generator output: one generator call costs as much as the rest of a message.
QByteArray randomNonce();

// Overwrites the buffer when this array is its only owner, then empties it.
void secureWipe(QByteArray& bytes);
// The same for `size` bytes in place, which stay allocated.
void secureWipe(char* data, qsizetype size);

// Decodes UTF-8 and refuses invalid sequences instead of replacing them (FormatError).
QString decodeUtf8Strict(const QByteArray& bytes);

}  // namespace qel
