#pragma once

#include "crypto/identity.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace qel {

struct X3dhSenderResult {
    QByteArray sharedSecret;     // SK, 32 bytes
    QByteArray ephemeralPublic;  // 32 bytes; the ephemeral private key is dropped
};

// Initiator side: DH1 = DH(IK_a, SPK_b), DH2 = DH(EK, IK_b), DH3 = DH(EK, SPK_b)[, DH4 = DH(EK, OPK_b)].
X3dhSenderResult x3dhInitiate(const IdentityMaterial& own, const QByteArray& peerIdentityPublic,
                              const std::optional<QByteArray>& peerOneTimePreKey,
                              const QByteArray& peerSignedPreKey);

// Responder side, mirroring the initiator's pairs.
QByteArray x3dhReceive(const IdentityMaterial& own, const QByteArray& initiatorEphemeralPublic,
                       const QByteArray& initiatorIdentityPublic,
                       const std::optional<X25519KeyPair>& ownOneTimePreKey);

// SK = HKDF-SHA-256(salt = 32 zero bytes, IKM = DH1 | DH2 | DH3 [| DH4], info = "messenger-x3dh"), 32 bytes.
// No 0xFF prefix in front of IKM: peers derive it exactly this way.
QByteArray x3dhDeriveSecret(const QList<QByteArray>& dhOutputs);

}  // namespace qel
