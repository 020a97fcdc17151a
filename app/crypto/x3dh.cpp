/*
 * Lets two sides reach the same secret without sending it: each computes three or four
 * Diffie-Hellman outputs in one agreed order, and x3dhDeriveSecret joins them and runs them
 * through HKDF. The outputs and the joined input are wiped once the secret exists.
 */
#include "crypto/x3dh.h"

#include "crypto/codec.h"

namespace qel {

QByteArray x3dhDeriveSecret(const QList<QByteArray>& dhOutputs)
{
    QByteArray ikm = concatBytes(dhOutputs);
    QByteArray sk = hkdfSha256(QByteArray(32, '\0'), ikm, QByteArrayLiteral("messenger-x3dh"), 32);
    secureWipe(ikm);
    return sk;
}

X3dhSenderResult x3dhInitiate(const IdentityMaterial& own, const QByteArray& peerIdentityPublic,
                              const std::optional<QByteArray>& peerOneTimePreKey,
                              const QByteArray& peerSignedPreKey)
{
    const X25519KeyPair ephemeral = X25519KeyPair::generate();
    QList<QByteArray> dh;
    dh.reserve(4);
    // The order of these appends is part of the agreement. The outputs are concatenated, so
    // swapping two would give a secret the responder does not reach.
    dh.append(own.identityKeyPair.dh(peerSignedPreKey));
    dh.append(ephemeral.dh(peerIdentityPublic));
    dh.append(ephemeral.dh(peerSignedPreKey));
    // The input is 128 bytes with a one-time pre-key and 96 without, so both sides must agree on
    // whether one was used.
    if (peerOneTimePreKey)
        dh.append(ephemeral.dh(*peerOneTimePreKey));
    X3dhSenderResult result{x3dhDeriveSecret(dh), ephemeral.publicKey()};
    for (auto& v : dh)
        secureWipe(v);
    return result;
}

QByteArray x3dhReceive(const IdentityMaterial& own, const QByteArray& initiatorEphemeralPublic,
                       const QByteArray& initiatorIdentityPublic,
                       const std::optional<X25519KeyPair>& ownOneTimePreKey)
{
    QList<QByteArray> dh;
    dh.reserve(4);
    // This is the initiator's first output seen from the other side; the next two lines match its
    // second and third.
    dh.append(own.signedPreKeyPair.dh(initiatorIdentityPublic));
    dh.append(own.identityKeyPair.dh(initiatorEphemeralPublic));
    dh.append(own.signedPreKeyPair.dh(initiatorEphemeralPublic));
    if (ownOneTimePreKey)
        dh.append(ownOneTimePreKey->dh(initiatorEphemeralPublic));
    QByteArray sk = x3dhDeriveSecret(dh);
    for (auto& v : dh)
        secureWipe(v);
    return sk;
}

}  // namespace qel
