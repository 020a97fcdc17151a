/*
 * Wraps OpenSSL 3 for X25519, Ed25519, HMAC, HKDF, PBKDF2 and AES-256-GCM, and adds random bytes,
 * nonces, wiping and strict UTF-8 decoding. Algorithm objects are fetched once per process, and
 * the HMAC and cipher contexts are kept per thread and initialised again on each use. Bad lengths
 * are refused with ArgumentError before OpenSSL is called, other failures go through fail as
 * CryptoError, and a GCM tag mismatch is AuthenticationError. Signature verification is the
 * exception: it answers false. Nonces come from a per-thread pool that is refilled in blocks.
 */
#include "crypto/primitives.h"

#include "models/errors.h"

#include <QStringDecoder>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <pthread.h>

namespace qel {

namespace {

// Never returns, so callers need no else branch after it. Resources held in plain pointers must be
// released before calling it, because the throw unwinds past them.
[[noreturn]] void fail(const QString& message)
{
    // Leave no stale entries in OpenSSL's error queue for an unrelated later call to trip over.
    ERR_clear_error();
    throw CryptoError(message);
}

const unsigned char* bytes(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

// data() detaches a shared array first, so writing through this pointer cannot change another
// QByteArray that shared the buffer. The const overload uses constData() and copies nothing.
unsigned char* bytes(QByteArray& b)
{
    return reinterpret_cast<unsigned char*>(b.data());
}

// With these deleters a context is freed on each way out of a function, including the exception
// thrown by fail.
struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Takes ownership of the key, so the caller must not free it. The deleter travels with the handle.
PKeyHandle wrap(EVP_PKEY* key)
{
    return PKeyHandle(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

// Algorithm objects fetched once for the whole process. The HMAC template carries the digest so
// that per-thread contexts are duplicated from it instead of fetching SHA-256 again.
struct Algorithms {
    EVP_MAC* hmac = nullptr;
    EVP_KDF* hkdf = nullptr;
    EVP_KDF* pbkdf2 = nullptr;
    EVP_CIPHER* aesGcm = nullptr;
    EVP_MAC_CTX* hmacTemplate = nullptr;

    Algorithms()
    {
        hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
        pbkdf2 = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
        aesGcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!hmac || !hkdf || !pbkdf2 || !aesGcm) {
            // The destructor does not run for an object whose constructor throws, so what was
            // fetched has to be released by hand. The free functions accept null, which covers a
            // partly filled set.
            release();
            fail(QStringLiteral("OpenSSL lacks a required algorithm"));
        }
        char sha256[] = "SHA256";
        const OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                                     OSSL_PARAM_construct_end()};
        hmacTemplate = EVP_MAC_CTX_new(hmac);
        if (!hmacTemplate || EVP_MAC_CTX_set_params(hmacTemplate, digest) != 1) {
            release();
            fail(QStringLiteral("OpenSSL could not prepare HMAC-SHA-256"));
        }
    }
    ~Algorithms() { release(); }

    // Pointers are reset after freeing, so a second call does nothing.
    void release()
    {
        EVP_MAC_CTX_free(hmacTemplate);
        EVP_MAC_free(hmac);
        EVP_KDF_free(hkdf);
        EVP_KDF_free(pbkdf2);
        EVP_CIPHER_free(aesGcm);
        hmacTemplate = nullptr;
        hmac = nullptr;
        hkdf = nullptr;
        pbkdf2 = nullptr;
        aesGcm = nullptr;
    }
};

// Built on first use, and C++ makes other threads wait until that is done. If the constructor
// throws, the static stays uninitialised and the next call tries again.
const Algorithms& algorithms()
{
    static const Algorithms instance;
    return instance;
}

// Per-thread contexts reused across calls: re-keying them costs far less than building new ones.
struct ThreadContexts {
    EVP_MAC_CTX* hmac = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    ~ThreadContexts()
    {
        EVP_MAC_CTX_free(hmac);
        EVP_CIPHER_CTX_free(cipher);
    }
};

ThreadContexts& threadContexts()
{
    thread_local ThreadContexts contexts;
    return contexts;
}

// The returned context belongs to the thread and may still hold the state of an earlier call, so
// users must run EVP_MAC_init before feeding data. Do not free it or keep it across another HMAC
// call.
EVP_MAC_CTX* hmacContext()
{
    auto& c = threadContexts();
    if (!c.hmac) {
        c.hmac = EVP_MAC_CTX_dup(algorithms().hmacTemplate);
        if (!c.hmac)
            fail(QStringLiteral("HMAC-SHA-256 context could not be created"));
    }
    return c.hmac;
}

// Shared by the free encrypt and decrypt functions on this thread. Each passes cipher, key and
// nonce to its init call, which replaces whatever the last operation left, even one that failed
// midway.
EVP_CIPHER_CTX* cipherContext()
{
    auto& c = threadContexts();
    if (!c.cipher) {
        c.cipher = EVP_CIPHER_CTX_new();
        if (!c.cipher)
            fail(QStringLiteral("AES-GCM context could not be created"));
    }
    return c.cipher;
}

QByteArray rawPublic(EVP_PKEY* key)
{
    QByteArray out(32, Qt::Uninitialized);
    size_t len = size_t(out.size());
    if (EVP_PKEY_get_raw_public_key(key, bytes(out), &len) != 1 || len != 32)
        fail(QStringLiteral("Public key could not be read"));
    return out;
}

// The buffer may already hold key bytes when the length check fails, so it is cleansed before the
// exception. On success the caller owns the secret and should wipe it when done.
QByteArray rawPrivate(EVP_PKEY* key)
{
    QByteArray out(32, Qt::Uninitialized);
    size_t len = size_t(out.size());
    if (EVP_PKEY_get_raw_private_key(key, bytes(out), &len) != 1 || len != 32) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        fail(QStringLiteral("Private key could not be read"));
    }
    return out;
}

// Serves both curves, since X25519 and Ed25519 private keys are each 32 raw bytes. OpenSSL copies
// the seed, so callers may wipe theirs afterwards. The algorithm name selects the key type and
// also appears in the error text.
PKeyHandle privateKeyFromSeed(const char* algorithm, const QByteArray& seed)
{
    if (seed.size() != 32)
        throw ArgumentError(QStringLiteral("Invalid %1 private key length (%2 bytes)")
                                .arg(QLatin1String(algorithm))
                                .arg(seed.size()));
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr, bytes(seed), size_t(seed.size()));
    if (!key)
        fail(QStringLiteral("%1 private key could not be built").arg(QLatin1String(algorithm)));
    return wrap(key);
}

// Runs before any context is touched. The size limit exists because the EVP update calls take an
// int: a larger qsizetype would be cut down by the cast. The margin of 64 puts the largest
// accepted input at 2147483583 bytes.
void checkGcmArguments(const QByteArray& key, const QByteArray& nonce, qsizetype dataSize)
{
    if (key.size() != kAesKeySize)
        throw ArgumentError(QStringLiteral("Invalid AES-256 key length (%1 bytes)").arg(key.size()));
    if (nonce.size() != kGcmNonceSize)
        throw ArgumentError(QStringLiteral("Invalid AES-GCM nonce length (%1 bytes)").arg(nonce.size()));
    if (dataSize > INT_MAX - 64)
        throw ArgumentError(QStringLiteral("AES-GCM input too large"));
}

}  // namespace

// --- X25519 -----------------------------------------------------------------------------------

X25519KeyPair X25519KeyPair::generate()
{
    // This array is the sole owner of its buffer, so secureWipe really overwrites it. The pair
    // keeps its own copy inside the OpenSSL key.
    QByteArray seed = randomBytes(32);
    X25519KeyPair pair = fromSeed(seed);
    secureWipe(seed);
    return pair;
}

// The public key is derived from the seed by OpenSSL and cached as raw bytes, so the two halves
// always belong together.
X25519KeyPair X25519KeyPair::fromSeed(const QByteArray& seed)
{
    X25519KeyPair pair;
    pair._key = privateKeyFromSeed("X25519", seed);
    pair._public = rawPublic(pair._key.get());
    return pair;
}

QByteArray X25519KeyPair::privateSeed() const
{
    if (!_key)
        throw ArgumentError(QStringLiteral("Empty X25519 key pair"));
    return rawPrivate(_key.get());
}

// Returns the raw 32-byte shared secret. An empty pair or a wrong peer key length is an
// ArgumentError, while a peer point the derivation rejects ends as CryptoError.
QByteArray X25519KeyPair::dh(const QByteArray& peerPublic) const
{
    if (!_key)
        throw ArgumentError(QStringLiteral("Empty X25519 key pair"));
    if (peerPublic.size() != kX25519KeySize)
        throw ArgumentError(QStringLiteral("Invalid X25519 public key length (%1 bytes)").arg(peerPublic.size()));
    EVP_PKEY* peerRaw =
        EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, bytes(peerPublic), size_t(peerPublic.size()));
    if (!peerRaw)
        fail(QStringLiteral("Invalid X25519 public key"));
    PKeyHandle peer = wrap(peerRaw);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, _key.get(), nullptr));
    QByteArray out(32, Qt::Uninitialized);
    size_t len = size_t(out.size());
    // No separate peer check: the derivation itself refuses an all-zero result, i.e. a
    // low-order peer point.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1
        || EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != 32) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        fail(QStringLiteral("X25519 key agreement failed"));
    }
    return out;
}

// --- Ed25519 ----------------------------------------------------------------------------------

Ed25519KeyPair Ed25519KeyPair::generate()
{
    QByteArray seed = randomBytes(32);
    Ed25519KeyPair pair = fromSeed(seed);
    secureWipe(seed);
    return pair;
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(const QByteArray& seed)
{
    Ed25519KeyPair pair;
    pair._key = privateKeyFromSeed("ED25519", seed);
    pair._public = rawPublic(pair._key.get());
    return pair;
}

QByteArray Ed25519KeyPair::privateSeed() const
{
    if (!_key)
        throw ArgumentError(QStringLiteral("Empty Ed25519 key pair"));
    return rawPrivate(_key.get());
}

QByteArray Ed25519KeyPair::sign(const QByteArray& message) const
{
    if (!_key)
        throw ArgumentError(QStringLiteral("Empty Ed25519 key pair"));
    MdCtx ctx(EVP_MD_CTX_new());
    QByteArray sig(kEd25519SignatureSize, Qt::Uninitialized);
    size_t len = size_t(sig.size());
    // The digest arguments stay null because Ed25519 does its own hashing; OpenSSL refuses a
    // separate digest for it. For the same reason the message goes in with a single EVP_DigestSign
    // call and not in pieces.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, _key.get(), nullptr) != 1
        || EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), size_t(message.size())) != 1
        || len != size_t(kEd25519SignatureSize))
        fail(QStringLiteral("Ed25519 signing failed"));
    return sig;
}

// Wrong lengths, an unusable key and a signature that does not match all give false, so a caller
// cannot tell them apart. The error queue is cleared on the OpenSSL failure paths, since no
// exception goes through fail to do it.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    if (publicKey.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize)
        return false;
    EVP_PKEY* raw =
        EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, bytes(publicKey), size_t(publicKey.size()));
    if (!raw) {
        ERR_clear_error();
        return false;
    }
    PKeyHandle key = wrap(raw);
    MdCtx ctx(EVP_MD_CTX_new());
    const bool valid = ctx
                       && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1
                       && EVP_DigestVerify(ctx.get(), bytes(signature), size_t(signature.size()), bytes(message),
                                           size_t(message.size()))
                              == 1;
    if (!valid)
        ERR_clear_error();
    return valid;
}

// --- HMAC, HKDF, PBKDF2 -----------------------------------------------------------------------

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    EVP_MAC_CTX* ctx = hmacContext();
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 0;
    // A key pointer is always passed (QByteArray never yields null), so init always re-keys.
    if (EVP_MAC_init(ctx, bytes(key), size_t(key.size()), nullptr) != 1
        || EVP_MAC_update(ctx, bytes(data), size_t(data.size())) != 1
        || EVP_MAC_final(ctx, bytes(out), &len, size_t(out.size())) != 1 || len != 32)
        fail(QStringLiteral("HMAC-SHA-256 failed"));
    return out;
}

// The hash's state is copied per value, which only the plain SHA-256 calls allow without an
// allocation; OpenSSL 3 still has them, marked deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct HmacSha256::States {
    SHA256_CTX inner;
    SHA256_CTX outer;
};

HmacSha256::HmacSha256(const QByteArray& key) : _states(std::make_unique<States>())
{
    // HMAC needs a key of exactly one 64-byte block. A longer key is replaced by its 32-byte
    // SHA-256 and a shorter one is copied; zeros fill the rest. A 64-byte key is used as it is,
    // while one of 65 bytes is hashed.
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > SHA256_CBLOCK)
        SHA256(bytes(key), size_t(key.size()), block);
    else
        std::memcpy(block, key.constData(), size_t(key.size()));
    // The inner state takes the block XORed with 0x36 and the outer one with 0x5c. A key byte 0x0b
    // becomes 0x3d and 0x57, and a zero padding byte becomes the pad value itself.
    for (const auto& [state, pad] : {std::pair{&_states->inner, 0x36}, std::pair{&_states->outer, 0x5c}}) {
        unsigned char padded[SHA256_CBLOCK];
        for (int i = 0; i < SHA256_CBLOCK; ++i)
            padded[i] = block[i] ^ pad;
        if (SHA256_Init(state) != 1 || SHA256_Update(state, padded, sizeof padded) != 1)
            fail(QStringLiteral("HMAC-SHA-256 failed"));
        OPENSSL_cleanse(padded, sizeof padded);
    }
    OPENSSL_cleanse(block, sizeof block);
}

HmacSha256::~HmacSha256()
{
    // The body runs before members are destroyed, so the states are wiped while their memory is
    // still owned.
    OPENSSL_cleanse(_states.get(), sizeof(States));
}

// Computes outer(inner(data)) from copies of the stored states, which stay untouched, so one
// object can produce any number of MACs. The length is clamped to 0..32: 16 gives the first 16
// bytes and 40 gives 32.
QByteArray HmacSha256::mac(const char* data, qsizetype size, int length) const
{
    unsigned char inner[SHA256_DIGEST_LENGTH];
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256_CTX c = _states->inner;
    bool ok = SHA256_Update(&c, data, size_t(size)) == 1 && SHA256_Final(inner, &c) == 1;
    c = _states->outer;
    ok = ok && SHA256_Update(&c, inner, sizeof inner) == 1 && SHA256_Final(out, &c) == 1;
    OPENSSL_cleanse(&c, sizeof c);
    if (!ok)
        fail(QStringLiteral("HMAC-SHA-256 failed"));
    return QByteArray(reinterpret_cast<const char*>(out), std::clamp(length, 0, SHA256_DIGEST_LENGTH));
}

// Running casts its _inner bytes to SHA256_CTX, so a larger context would overrun that storage.
// The check turns this into a build error.
static_assert(sizeof(SHA256_CTX) <= 112, "HmacSha256::Running keeps the state in place");

// Starts from a copy of the keyed inner state, so several Running objects can work from one key
// without affecting each other.
HmacSha256::Running::Running(const HmacSha256& key) : _key(key)
{
    std::memcpy(_inner, &key._states->inner, sizeof(SHA256_CTX));
}

HmacSha256::Running::~Running()
{
    OPENSSL_cleanse(_inner, sizeof _inner);
}

// Pieces are simply concatenated: adding "ab" and then "c" gives the same MAC as "abc". Empty
// pieces are skipped, so a null pointer with size 0 is accepted.
void HmacSha256::Running::add(const void* data, qsizetype size)
{
    if (size > 0 && SHA256_Update(reinterpret_cast<SHA256_CTX*>(_inner), data, size_t(size)) != 1)
        fail(QStringLiteral("HMAC-SHA-256 failed"));
}

// Ends the inner hash and feeds it to a copy of the outer state. SHA256_Final uses up _inner, so
// call this once per object and add nothing afterwards. At most 32 bytes are written, and out must
// have room for the clamped length.
void HmacSha256::Running::finish(char* out, int length)
{
    unsigned char inner[SHA256_DIGEST_LENGTH];
    unsigned char code[SHA256_DIGEST_LENGTH];
    SHA256_CTX c = _key._states->outer;
    bool ok = SHA256_Final(inner, reinterpret_cast<SHA256_CTX*>(_inner)) == 1;
    ok = ok && SHA256_Update(&c, inner, sizeof inner) == 1 && SHA256_Final(code, &c) == 1;
    OPENSSL_cleanse(&c, sizeof c);
    if (!ok)
        fail(QStringLiteral("HMAC-SHA-256 failed"));
    std::memcpy(out, code, size_t(std::clamp(length, 0, SHA256_DIGEST_LENGTH)));
}

#pragma GCC diagnostic pop

// The limit is HKDF's own: its block counter is one byte, so it can expand to 255 blocks of 32
// bytes, or 8160 in total.
QByteArray hkdfSha256(const QByteArray& salt, const QByteArray& ikm, const QByteArray& info, int length)
{
    if (length <= 0 || length > 255 * 32)
        throw ArgumentError(QStringLiteral("Invalid HKDF output length (%1 bytes)").arg(length));
    // HMAC pads its key with zeros, so HashLen zero bytes is the same salt as none at all.
    const QByteArray effectiveSalt = salt.isEmpty() ? QByteArray(32, '\0') : salt;
    // A fresh context per call from the fetched algorithm: OpenSSL 3.0 can neither duplicate an
    // HKDF context nor be trusted to reset one cleanly between derivations.
    KdfCtx ctx(EVP_KDF_CTX_new(algorithms().hkdf));
    if (!ctx)
        fail(QStringLiteral("HKDF context could not be created"));
    char sha256[] = "SHA256";
    // OSSL_PARAM entries hold pointers, not copies. The digest name, effectiveSalt and the inputs
    // must stay alive and unchanged until EVP_KDF_derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.constData()), size_t(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(effectiveSalt.constData()),
                                          size_t(effectiveSalt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()),
                                          size_t(info.size())),
        OSSL_PARAM_construct_end()};
    QByteArray out(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), bytes(out), size_t(length), params) != 1)
        fail(QStringLiteral("HKDF-SHA-256 failed"));
    return out;
}

QByteArray pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    // Rejecting negative counts here matters because of the unsigned cast below: -1 would turn
    // into 2^64 - 1 iterations.
    if (iterations <= 0 || length <= 0)
        throw ArgumentError(QStringLiteral("Invalid PBKDF2 parameters"));
    KdfCtx ctx(EVP_KDF_CTX_new(algorithms().pbkdf2));
    if (!ctx)
        fail(QStringLiteral("PBKDF2 context could not be created"));
    char sha256[] = "SHA256";
    // A separate variable because the parameter stores its address and OpenSSL reads it as 64
    // bits.
    uint64_t iter = uint64_t(iterations);
    int pkcs5 = 1;  // the salt length is the vault's to choose, not SP 800-132's
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.constData()),
                                          size_t(password.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()),
                                          size_t(salt.size())),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end()};
    QByteArray out(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), bytes(out), size_t(length), params) != 1)
        fail(QStringLiteral("PBKDF2-HMAC-SHA-256 failed"));
    return out;
}

// --- AES-256-GCM ------------------------------------------------------------------------------

void aesGcmEncryptTo(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, char* ciphertextOut,
                     char* tagOut)
{
    checkGcmArguments(key, nonce, plaintext.size());
    EVP_CIPHER_CTX* ctx = cipherContext();
    auto* out = reinterpret_cast<unsigned char*>(ciphertextOut);
    int len = 0;
    int finalLen = 0;
    // The order is fixed: the tag exists only after EncryptFinal. Update is skipped for empty
    // input, which leaves len at 0 and still yields a valid tag. GCM adds no padding, so the
    // output length must equal the input length.
    if (EVP_EncryptInit_ex2(ctx, algorithms().aesGcm, bytes(key), bytes(nonce), nullptr) != 1
        || (!plaintext.isEmpty() && EVP_EncryptUpdate(ctx, out, &len, bytes(plaintext), int(plaintext.size())) != 1)
        || EVP_EncryptFinal_ex(ctx, out + len, &finalLen) != 1 || len + finalLen != plaintext.size()
        || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tagOut) != 1)
        fail(QStringLiteral("AES-256-GCM encryption failed"));
}

// Allocates separate buffers for ciphertext and tag. Use aesGcmEncryptTo when both belong in one
// larger buffer.
GcmSealed aesGcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext)
{
    GcmSealed out;
    out.ciphertext = QByteArray(plaintext.size(), Qt::Uninitialized);
    out.tag = QByteArray(kGcmTagSize, Qt::Uninitialized);
    aesGcmEncryptTo(key, nonce, plaintext, out.ciphertext.data(), out.tag.data());
    return out;
}

QByteArray aesGcmDecrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& ciphertext,
                         const QByteArray& tag)
{
    checkGcmArguments(key, nonce, ciphertext.size());
    if (tag.size() != kGcmTagSize)
        throw ArgumentError(QStringLiteral("Invalid AES-GCM tag length (%1 bytes)").arg(tag.size()));
    EVP_CIPHER_CTX* ctx = cipherContext();
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    int len = 0;
    int finalLen = 0;
    // The expected tag has to be set before DecryptFinal, which does the comparison. A failure in
    // this chain is an OpenSSL error, not a forged message, so it is reported as CryptoError.
    if (EVP_DecryptInit_ex2(ctx, algorithms().aesGcm, bytes(key), bytes(nonce), nullptr) != 1
        || (!ciphertext.isEmpty()
            && EVP_DecryptUpdate(ctx, bytes(out), &len, bytes(ciphertext), int(ciphertext.size())) != 1)
        || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<char*>(tag.constData())) != 1)
        fail(QStringLiteral("AES-256-GCM decryption failed"));
    // Until this call succeeds the bytes in out are decrypted but unverified, so they must not
    // leave the function earlier.
    if (EVP_DecryptFinal_ex(ctx, bytes(out) + len, &finalLen) != 1) {
        // Release nothing unauthenticated.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        ERR_clear_error();
        throw AuthenticationError();
    }
    return out;
}

// Input and output are the same buffer, which GCM allows because it works as a stream cipher.
// After an ArgumentError the data is unchanged; after either later failure it has been
// overwritten, so the ciphertext is gone and a retry needs a new copy.
void aesGcmDecryptInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qsizetype size, const QByteArray& tag)
{
    checkGcmArguments(key, nonce, size);
    if (tag.size() != kGcmTagSize)
        throw ArgumentError(QStringLiteral("Invalid AES-GCM tag length (%1 bytes)").arg(tag.size()));
    EVP_CIPHER_CTX* ctx = cipherContext();
    auto* io = reinterpret_cast<unsigned char*>(data);
    int len = 0;
    int finalLen = 0;
    if (EVP_DecryptInit_ex2(ctx, algorithms().aesGcm, bytes(key), bytes(nonce), nullptr) != 1
        || (size > 0 && EVP_DecryptUpdate(ctx, io, &len, io, int(size)) != 1)
        || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<char*>(tag.constData())) != 1) {
        OPENSSL_cleanse(data, size_t(size));
        fail(QStringLiteral("AES-256-GCM decryption failed"));
    }
    if (EVP_DecryptFinal_ex(ctx, io + len, &finalLen) != 1) {
        OPENSSL_cleanse(data, size_t(size));
        ERR_clear_error();
        throw AuthenticationError();
    }
}

// Sets cipher and key but no nonce, so the key schedule is computed once and then reused by each
// open call.
GcmOpener::GcmOpener(const QByteArray& key)
{
    if (key.size() != kAesKeySize)
        throw ArgumentError(QStringLiteral("Invalid AES-256 key length (%1 bytes)").arg(key.size()));
    _ctx = EVP_CIPHER_CTX_new();
    if (!_ctx || EVP_DecryptInit_ex2(_ctx, algorithms().aesGcm, bytes(key), nullptr, nullptr) != 1) {
        // A throwing constructor skips the destructor, so the context is freed here. Freeing null
        // is allowed, which covers a failed allocation.
        EVP_CIPHER_CTX_free(_ctx);
        _ctx = nullptr;
        fail(QStringLiteral("AES-GCM context could not be created"));
    }
}

GcmOpener::~GcmOpener()
{
    EVP_CIPHER_CTX_free(_ctx);  // cleanses the key schedule
}

// Changes the opener's own context, so one opener must not be used by two threads at once. A
// failed open does not spoil it: the next call starts over with a new nonce.
QByteArray GcmOpener::open(const QByteArray& nonce, const QByteArray& ciphertext, const QByteArray& tag)
{
    if (nonce.size() != kGcmNonceSize)
        throw ArgumentError(QStringLiteral("Invalid AES-GCM nonce length (%1 bytes)").arg(nonce.size()));
    if (tag.size() != kGcmTagSize)
        throw ArgumentError(QStringLiteral("Invalid AES-GCM tag length (%1 bytes)").arg(tag.size()));
    if (ciphertext.size() > INT_MAX - 64)
        throw ArgumentError(QStringLiteral("AES-GCM input too large"));
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    int len = 0;
    int finalLen = 0;
    // Null for cipher and key means keep those already set; only the nonce is replaced.
    if (EVP_DecryptInit_ex2(_ctx, nullptr, nullptr, bytes(nonce), nullptr) != 1
        || (!ciphertext.isEmpty() && EVP_DecryptUpdate(_ctx, bytes(out), &len, bytes(ciphertext), int(ciphertext.size())) != 1)
        || EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<char*>(tag.constData())) != 1)
        fail(QStringLiteral("AES-256-GCM decryption failed"));
    if (EVP_DecryptFinal_ex(_ctx, bytes(out) + len, &finalLen) != 1) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        ERR_clear_error();
        throw AuthenticationError();
    }
    return out;
}

// --- Helpers ----------------------------------------------------------------------------------

QByteArray randomBytes(int count)
{
    if (count < 0)
        throw ArgumentError(QStringLiteral("Negative random byte count"));
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        fail(QStringLiteral("Secure random source failed"));
    return out;
}

namespace {

// The size is rounded down to whole nonces: 4096 % 12 is 4, so the pool has 4092 bytes, or 341
// nonces. Starting with used at kSize marks it empty, so the first request fills it.
struct NoncePool {
    static constexpr int kSize = 4096 - 4096 % kGcmNonceSize;
    unsigned char bytes[kSize];
    int used = kSize;
};

thread_local NoncePool t_nonces;

// The child handler runs in the thread that called fork, which is the only one the child has, so
// resetting this thread's pool is enough.
void dropNoncesInChild()
{
    // A forked child must not hand out the nonces its parent will use.
    t_nonces.used = NoncePool::kSize;
}

}  // namespace

QByteArray randomNonce()
{
    // A function-local static, so the handler is registered once per process and before this
    // function first fills a pool.
    static const bool atforkInstalled = (pthread_atfork(nullptr, nullptr, dropNoncesInChild) == 0);
    Q_UNUSED(atforkInstalled);
    NoncePool& pool = t_nonces;
    // With used at 4080 the sum is 4092 and the last nonce is still handed out; at 4092 it is 4104
    // and the pool is refilled. If the refill fails, used stays as it was, so the next call tries
    // again.
    if (pool.used + kGcmNonceSize > NoncePool::kSize) {
        if (RAND_bytes(pool.bytes, NoncePool::kSize) != 1)
            fail(QStringLiteral("Secure random source failed"));
        pool.used = 0;
    }
    QByteArray nonce(reinterpret_cast<const char*>(pool.bytes + pool.used), kGcmNonceSize);
    // Never hand out the same bytes twice.
    OPENSSL_cleanse(pool.bytes + pool.used, kGcmNonceSize);
    pool.used += kGcmNonceSize;
    return nonce;
}

// Overwrites the bytes only when this array is their sole owner. For a shared buffer, data() would
// detach and the wipe would hit a fresh copy, so just the reference is dropped. The array is empty
// afterwards in both cases.
void secureWipe(QByteArray& b)
{
    if (!b.isEmpty() && b.isDetached())
        OPENSSL_cleanse(b.data(), size_t(b.size()));
    b.clear();
}

void secureWipe(char* data, qsizetype size)
{
    if (size > 0)
        OPENSSL_cleanse(data, size_t(size));
}

QString decodeUtf8Strict(const QByteArray& b)
{
    // Keep a leading byte-order mark: it is part of the text that was sent.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The conversion happens on assignment to QString, because decode returns a lazy object;
    // hasError is only meaningful after that. Stateless makes a sequence cut off at the end count
    // as an error, for example the bytes E2 82 alone, where a stateful decoder would wait for more
    // input.
    QString text = decoder.decode(b);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 text"));
    return text;
}

}  // namespace qel
