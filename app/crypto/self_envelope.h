#pragma once

#include "crypto/identity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace qel {

// --- notes to oneself -------------------------------------------------------------------------

// HKDF-SHA-256(empty salt, the 32-byte X25519 identity seed, "qel-self-chat-v2"), 32 bytes.
QByteArray deriveSelfChatKey(const IdentityMaterial& identity);
// {"v":2,"type":"self","ciphertext": Base64(nonce | tag | AES-256-GCM ciphertext)}
QByteArray encryptSelfEnvelope(const IdentityMaterial& identity, const QString& plaintext);
// Reads version 2 (and an envelope without "v" under the self-chat key). The older form that
// carries its own key in "key" proves nothing, since anyone can write one: it is refused
// (CryptoError oldSelfNote); texts of such notes read before stay where they were kept. The
// caller decides whether the envelope may come from where it came from.
QString decryptSelfEnvelope(const IdentityMaterial& identity, const QJsonObject& envelope);

// True when `a` sorts before `b`, bytes compared as unsigned values; a prefix sorts first.
bool isLexicographicallySmaller(const QByteArray& a, const QByteArray& b);

}  // namespace qel
