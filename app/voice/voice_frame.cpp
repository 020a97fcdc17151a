/*
 * Derives a call's voice key, seals PCM frames into text and opens received ones. An incoming
 * frame passes the key, prefix and shape checks, then the nonce lookups, and is decrypted last;
 * each refusal raises its own counter. VoiceCipher holds the key and both nonce sets without a
 * lock, so calls on one object must not overlap.
 */
#include "voice/voice_frame.h"

#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "models/errors.h"

#include <cstring>

namespace qel {

namespace {

const QLatin1StringView kPrefix("e1:");
// Base64 of the largest body a frame may have; anything longer is refused before decoding.
constexpr qsizetype kMaxExtraLength = 3 + (kVoiceFrameOverhead + kVoiceFrameBytes + 2) / 3 * 4;

QString extraOf(const QByteArray& body)
{
    return kPrefix + QLatin1StringView(body.toBase64());
}

}  // namespace

// Both ends must pass the same callId, or their keys differ and no frame verifies. The raw shared
// secret is wiped here; the returned key is the caller's to wipe.
QByteArray deriveVoiceKey(const X25519KeyPair& own, const QByteArray& peerPublic, const QString& callId)
{
    if (peerPublic.size() != kX25519KeySize)
        throw ArgumentError(QStringLiteral("Invalid peer voice key length (%1 bytes)").arg(peerPublic.size()));
    QByteArray shared = own.dh(peerPublic);
    QByteArray key = hkdfSha256(callId.toUtf8(), shared, QByteArrayLiteral("qel-voice-e2ee-v1"), kVoiceKeySize);
    secureWipe(shared);
    return key;
}

// Records no nonce, unlike VoiceCipher::seal(), so a frame made here is not recognised when it
// comes back.
QString sealVoiceFrame(const QByteArray& key, const QByteArray& pcm)
{
    return extraOf(sealPayload(key, pcm));
}

VoiceFrameBody parseVoiceFrame(QStringView extra)
{
    if (!extra.startsWith(kPrefix))
        throw FormatError(QStringLiteral("Voice frame is not encrypted"));
    // A full frame is 28 + 3200 = 3228 bytes, hence 4304 Base64 characters and 4307 with the
    // prefix.
    if (extra.size() > kMaxExtraLength)
        throw FormatError(QStringLiteral("Voice frame too long"));
    VoiceFrameBody frame{b64d(extra.sliced(kPrefix.size()))};
    const qsizetype pcmBytes = frame.body.size() - kVoiceFrameOverhead;
    // A body shorter than the overhead makes pcmBytes negative and is refused here too, so nonce()
    // can take its first 12 bytes without a check of its own.
    if (pcmBytes <= 0 || pcmBytes > kVoiceFrameBytes || pcmBytes % 2 != 0)
        throw FormatError(QStringLiteral("Voice frame of %1 bytes").arg(frame.body.size()));
    return frame;
}

QByteArray openVoiceFrame(const QByteArray& key, const VoiceFrameBody& frame)
{
    return openPayload(key, frame.body);
}

VoiceCipher::VoiceCipher(const QByteArray& key)
{
    if (key.size() == kVoiceKeySize)
        _key = QByteArray(key.constData(), key.size());  // an own copy, so that wipe() reaches it
}

VoiceCipher::~VoiceCipher()
{
    wipe();
}

// Uses 8 of the 12 bytes; equality still compares all of them, so a collision costs only time.
std::size_t VoiceCipher::NonceHash::operator()(const Nonce& n) const noexcept
{
    // Nonces are random and only authentic ones are stored: their first bytes hash well enough.
    std::uint64_t h = 0;
    std::memcpy(&h, n.data(), sizeof h);
    return std::size_t(h);
}

VoiceCipher::Nonce VoiceCipher::nonceOf(QByteArrayView bytes)
{
    Nonce n{};
    std::memcpy(n.data(), bytes.data(), n.size());
    return n;
}

std::optional<QString> VoiceCipher::seal(const QByteArray& pcm)
{
    if (_key.isEmpty())
        return std::nullopt;
    const QByteArray body = sealPayload(_key, pcm);
    // Both directions use one key, so an own frame sent back would pass the tag check. Its nonce
    // is what lets open() tell it apart.
    _sent.insert(nonceOf(QByteArrayView(body).first(kGcmNonceSize)));
    return extraOf(body);
}

VoiceCipher::Result VoiceCipher::open(QStringView extra, QByteArray& pcm)
{
    auto drop = [this](Result r, int& counter) {
        ++counter;
        return r;
    };
    if (_key.isEmpty())
        return drop(Result::noKey, _drops.noKey);
    // parseVoiceFrame() throws the same FormatError for a missing prefix, so it is tested first to
    // be counted separately.
    if (!extra.startsWith(kPrefix))
        return drop(Result::notEncrypted, _drops.notEncrypted);
    VoiceFrameBody frame;
    try {
        frame = parseVoiceFrame(extra);
    } catch (const FormatError&) {
        return drop(Result::malformed, _drops.malformed);
    }
    const Nonce nonce = nonceOf(frame.nonce());
    // The nonce is not yet authenticated here: a forged frame carrying a known nonce counts as
    // reflected or replayed, not as forged.
    if (_sent.contains(nonce))
        return drop(Result::reflected, _drops.reflected);
    if (_received.contains(nonce))
        return drop(Result::replayed, _drops.replayed);
    try {
        // The assignment happens only if decryption returns, so the caller's pcm stays untouched
        // on failure.
        pcm = openVoiceFrame(_key, frame);
    } catch (const CryptoError&) {
        return drop(Result::forged, _drops.forged);
    }
    // Only authentic nonces are remembered: forged frames cannot fill the set or block real ones.
    _received.insert(nonce);
    return Result::played;
}

// Leaves the drop counters readable.
void VoiceCipher::wipe()
{
    secureWipe(_key);
    _sent = {};
    _received = {};
}

}  // namespace qel
