#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace qel {

class X25519KeyPair;

// Voice on the wire: signed 16-bit little-endian mono at 16 kHz, cut into 100 ms frames.
constexpr int kVoiceSampleRate = 16000;
constexpr int kVoiceFrameBytes = 3200;
constexpr int kVoiceKeySize = 32;
// nonce (12) | tag (16) ahead of the ciphertext in a frame's body.
constexpr int kVoiceFrameOverhead = 28;

// The call's voice key: X25519 of the own ephemeral private key and the peer's 32-byte ephemeral
// public key, then HKDF-SHA-256 with the call identifier as salt. Throws ArgumentError for a
// peer key of another length or a degenerate one.
QByteArray deriveVoiceKey(const X25519KeyPair& own, const QByteArray& peerPublic, const QString& callId);

// The "audio" extra: "e1:" + standard Base64 of nonce | tag | ciphertext.
QString sealVoiceFrame(const QByteArray& key, const QByteArray& pcm);

struct VoiceFrameBody {
    QByteArray body;  // nonce | tag | ciphertext
    QByteArrayView nonce() const { return QByteArrayView(body).first(12); }
};

// Checks the shape of a received extra: the prefix, strict Base64 and a body that holds whole
// samples of at most one frame. Throws FormatError.
VoiceFrameBody parseVoiceFrame(QStringView extra);

// Decrypts a parsed body. Throws AuthenticationError when the tag does not verify and
// ArgumentError for a key that is not 32 bytes.
QByteArray openVoiceFrame(const QByteArray& key, const VoiceFrameBody& frame);

// Why a received frame was not played.
struct VoiceDropCounts {
    int noKey = 0;        // the call has no voice key
    int notEncrypted = 0; // no "e1:" prefix
    int malformed = 0;    // bad Base64, or a body of the wrong length
    int replayed = 0;     // a nonce already received in this call
    int reflected = 0;    // a nonce this client sent itself
    int forged = 0;       // the tag does not verify
    int total() const { return noKey + notEncrypted + malformed + replayed + reflected + forged; }
};

// The voice encryption of one call: the key, and the nonces seen in either direction, so that a
// frame the relay plays back (an old one of the peer's, or one of our own) is not played again.
// Random nonces carry no order, so every one of the call is kept: 12 bytes a frame, about 1 MB an
// hour for both directions.
class VoiceCipher {
public:
    enum class Result { played, noKey, notEncrypted, malformed, replayed, reflected, forged };

    VoiceCipher() = default;
    // A key that is not 32 bytes leaves the cipher without a key: nothing is sent or played.
    explicit VoiceCipher(const QByteArray& key);
    ~VoiceCipher();
    VoiceCipher(const VoiceCipher&) = delete;
    VoiceCipher& operator=(const VoiceCipher&) = delete;

    bool hasKey() const { return !_key.isEmpty(); }

    // The extra for one outgoing frame, or none without a key.
    std::optional<QString> seal(const QByteArray& pcm);
    // Opens one received extra; `pcm` is set only for Result::played. Counts every drop.
    Result open(QStringView extra, QByteArray& pcm);

    const VoiceDropCounts& drops() const { return _drops; }

    // Overwrites the key and forgets the nonces (the call is over).
    void wipe();

private:
    using Nonce = std::array<std::uint8_t, 12>;
    struct NonceHash {
        std::size_t operator()(const Nonce& n) const noexcept;
    };
    static Nonce nonceOf(QByteArrayView bytes);

    QByteArray _key;
    std::unordered_set<Nonce, NonceHash> _sent;
    std::unordered_set<Nonce, NonceHash> _received;
    VoiceDropCounts _drops;
};

}  // namespace qel
