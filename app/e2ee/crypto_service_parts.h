// The parts of CryptoService that its source files share: the peer's turn, what a decryption
// gives, and the reading of an envelope's fields. Only those files include it.

#pragma once

#include "base/async_chain.h"
#include "e2ee/crypto_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace qel {

// The envelope's JSON object; FormatError when it is not one.
QJsonObject parseEnvelopeText(const QString& text);
// The Base64 member `key` of an envelope or a bundle, decoded; FormatError when it is missing.
QByteArray bytesMember(const QJsonObject& o, const QString& key);
// The header, ciphertext, nonce and tag of a session message's envelope.
EncryptedEnvelope envelopeOf(const QJsonObject& o);

// Holds a peer's turn: while it lives, no other operation on that peer runs.
class CryptoService::PeerTurn {
public:
    PeerTurn(std::weak_ptr<CryptoService> service, QString peerId, std::shared_ptr<AsyncLock> lock,
             AsyncLock::Guard guard)
        : _service(std::move(service)), _peerId(std::move(peerId)), _lock(std::move(lock)), _guard(std::move(guard))
    {
    }
    PeerTurn(PeerTurn&&) noexcept = default;
    PeerTurn& operator=(PeerTurn&&) = delete;
    PeerTurn(const PeerTurn&) = delete;
    ~PeerTurn()
    {
        if (!_lock)
            return;
        _guard.release();
        if (auto service = _service.lock())
            service->finishPeerTurn(_peerId, _lock);
    }

private:
    std::weak_ptr<CryptoService> _service;
    QString _peerId;
    std::shared_ptr<AsyncLock> _lock;
    AsyncLock::Guard _guard;
};

struct CryptoService::PrekeyInput {
    QString identityString;
    QByteArray senderIdentityKey;  // X25519, 32 bytes
    QByteArray ephemeral;
    std::optional<qint64> otpkId;
};

struct CryptoService::Decrypted {
    RatchetState state;
    QString plaintext;
    std::optional<qint64> otpkUsed;
};

struct CryptoService::Opened {
    QString plaintext;
    bool newSession = false;  // a first message started a new session with the sender
};

}  // namespace qel
