// Costs of the encryption core next to the floor of the primitives it is made of, so that the
// overhead of the ratchet's bookkeeping (state copy, skipped-key lookup, Base64 names) shows.

#include "crypto/identity.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto/ratchet.h"
#include "crypto/x3dh.h"

#include <benchmark/benchmark.h>

using namespace qel;

namespace {

struct Session {
    RatchetState a;
    RatchetState b;
};

Session newSession()
{
    const IdentityMaterial alice = generateIdentityMaterial();
    const IdentityMaterial bob = generateIdentityMaterial();
    const auto init = x3dhInitiate(alice, bob.identityPublic, std::nullopt, bob.signedPreKeyPublic);
    const QByteArray sk = x3dhReceive(bob, init.ephemeralPublic, alice.identityPublic, std::nullopt);
    Session s{ratchetInitSender(bob.signedPreKeyPublic, init.sharedSecret), ratchetInitReceiver(bob.signedPreKeyPair, sk)};
    ratchetDecrypt(s.b, ratchetEncrypt(s.a, "hello"));
    ratchetDecrypt(s.a, ratchetEncrypt(s.b, "hi"));
    return s;
}

const QByteArray kMessage(100, 'm');

// One message one way, no DH turn: KDF_CK + seal on one side, KDF_CK + open on the other.
void BM_RatchetRoundTrip100(benchmark::State& st)
{
    Session s = newSession();
    for (auto _ : st) {
        const EncryptedEnvelope env = ratchetEncrypt(s.a, kMessage);
        benchmark::DoNotOptimize(ratchetDecrypt(s.b, env));
    }
}
BENCHMARK(BM_RatchetRoundTrip100);

// The floor as the target names it: two HMAC-SHA-256 and one AES-256-GCM seal and open.
void BM_FloorTwoHmacSealOpen100(benchmark::State& st)
{
    const QByteArray ck = randomBytes(32);
    const QByteArray nonce = randomBytes(12);
    const QByteArray one(1, '\x01');
    const QByteArray two(1, '\x02');
    for (auto _ : st) {
        const QByteArray mk = hmacSha256(ck, one);
        benchmark::DoNotOptimize(hmacSha256(ck, two));
        const GcmSealed sealed = aesGcmEncrypt(mk, nonce, kMessage);
        benchmark::DoNotOptimize(aesGcmDecrypt(mk, nonce, sealed.ciphertext, sealed.tag));
    }
}
BENCHMARK(BM_FloorTwoHmacSealOpen100);

// Everything the round trip must compute: KDF_CK on both sides (four HMACs), a fresh nonce,
// seal and open.
void BM_FloorFullRoundTrip100(benchmark::State& st)
{
    const QByteArray ck = randomBytes(32);
    const QByteArray one(1, '\x01');
    const QByteArray two(1, '\x02');
    for (auto _ : st) {
        const QByteArray mk = hmacSha256(ck, one);
        benchmark::DoNotOptimize(hmacSha256(ck, two));
        const QByteArray nonce = randomNonce();
        const GcmSealed sealed = aesGcmEncrypt(mk, nonce, kMessage);
        const QByteArray mk2 = hmacSha256(ck, one);
        benchmark::DoNotOptimize(hmacSha256(ck, two));
        benchmark::DoNotOptimize(aesGcmDecrypt(mk2, nonce, sealed.ciphertext, sealed.tag));
    }
}
BENCHMARK(BM_FloorFullRoundTrip100);

// Every message changes direction, so every decryption takes a DH ratchet step. Per message:
// one encrypt plus one decrypt with a turn.
void BM_RatchetPingPong100(benchmark::State& st)
{
    Session s = newSession();
    bool aliceSends = true;
    for (auto _ : st) {
        RatchetState& from = aliceSends ? s.a : s.b;
        RatchetState& to = aliceSends ? s.b : s.a;
        const EncryptedEnvelope env = ratchetEncrypt(from, kMessage);
        benchmark::DoNotOptimize(ratchetDecrypt(to, env));
        aliceSends = !aliceSends;
    }
}
BENCHMARK(BM_RatchetPingPong100);

// The floor of one DH turn: one X25519 key generation, two X25519 derivations, two HKDF calls.
void BM_FloorDhTurn(benchmark::State& st)
{
    const X25519KeyPair own = X25519KeyPair::generate();
    const QByteArray peer = X25519KeyPair::generate().publicKey();
    const QByteArray rk = randomBytes(32);
    const QByteArray info("messenger-double-ratchet-root");
    for (auto _ : st) {
        benchmark::DoNotOptimize(hkdfSha256(rk, own.dh(peer), info, 64));
        const X25519KeyPair next = X25519KeyPair::generate();
        benchmark::DoNotOptimize(hkdfSha256(rk, next.dh(peer), info, 64));
    }
}
BENCHMARK(BM_FloorDhTurn);

void BM_X3dhBothSides(benchmark::State& st)
{
    const IdentityMaterial alice = generateIdentityMaterial();
    const IdentityMaterial bob = generateIdentityMaterial();
    const OneTimePreKey otpk = generateOneTimePreKeys(0, 1).first();
    for (auto _ : st) {
        const auto init = x3dhInitiate(alice, bob.identityPublic, otpk.publicKey, bob.signedPreKeyPublic);
        benchmark::DoNotOptimize(x3dhReceive(bob, init.ephemeralPublic, alice.identityPublic, otpk.keyPair));
    }
}
BENCHMARK(BM_X3dhBothSides);

void BM_RatchetStateJsonRoundTrip(benchmark::State& st)
{
    Session s = newSession();
    for (auto _ : st)
        benchmark::DoNotOptimize(RatchetState::fromJsonText(s.a.toJson()));
}
BENCHMARK(BM_RatchetStateJsonRoundTrip);

void BM_MediaEncrypt1MiB(benchmark::State& st)
{
    const QByteArray data = randomBytes(1 << 20);
    for (auto _ : st)
        benchmark::DoNotOptimize(encryptMediaBytes(data));
    st.SetBytesProcessed(int64_t(st.iterations()) * data.size());
}
BENCHMARK(BM_MediaEncrypt1MiB);

void BM_MediaDecrypt1MiB(benchmark::State& st)
{
    const EncryptedMedia m = encryptMediaBytes(randomBytes(1 << 20));
    for (auto _ : st)
        benchmark::DoNotOptimize(decryptMediaBytes(m.payload, m.key));
    st.SetBytesProcessed(int64_t(st.iterations()) * (1 << 20));
}
BENCHMARK(BM_MediaDecrypt1MiB);

}  // namespace

BENCHMARK_MAIN();
