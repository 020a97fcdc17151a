// Decrypting what a peer sent: a message on the current or the kept session, and a first message
// ("prekey") that starts a session.

#include "e2ee/crypto_service.h"

#include "base/log_service.h"
#include "crypto/codec.h"
#include "crypto/primitives.h"
#include "crypto/x3dh.h"
#include "e2ee/crypto_service_parts.h"
#include "models/errors.h"
#include "models/json_read.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace qel {

QJsonObject parseEnvelopeText(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw FormatError(QStringLiteral("Invalid message envelope JSON"));
    return doc.object();
}

QByteArray bytesMember(const QJsonObject& o, const QString& key)
{
    return b64d(QStringView(json::requireString(o, key)));
}

EncryptedEnvelope envelopeOf(const QJsonObject& o)
{
    EncryptedEnvelope envelope;
    envelope.header = RatchetHeader::fromJson(o);
    envelope.ciphertext = bytesMember(o, QStringLiteral("ciphertext"));
    envelope.nonce = bytesMember(o, QStringLiteral("nonce"));
    envelope.mac = bytesMember(o, QStringLiteral("mac"));
    return envelope;
}

// --- decrypting --------------------------------------------------------------------------------

QCoro::Task<QString> CryptoService::decryptFromPeer(QString senderId, QString envelopeText)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await enterPeer(senderId);
    // Bound to a local: GCC 12 destroys a braced temporary in a co_await expression twice.
    const Keep keep;
    const Opened opened = co_await decryptLocked(senderId, envelopeText, keep);
    co_return opened.plaintext;
}

QCoro::Task<CryptoService::Opened> CryptoService::decryptLocked(QString senderId, QString envelopeText, Keep keep)
{
    const QJsonObject object = parseEnvelopeText(envelopeText);
    const IdentityMaterial identity = co_await ensureIdentity();
    const QString type = json::requireString(object, QStringLiteral("type"));

    if (type == QLatin1String("self")) {
        // Anyone can write a self envelope (the older form even carries its key), so one that
        // does not come from the user's own id would be a message that was never encrypted.
        if (senderId != userId())
            throw CryptoError(CryptoFailure::selfFromOther, QStringLiteral("A note to oneself came from another user"));
        Opened note{decryptSelfEnvelope(identity, object)};
        co_await keepText(keep, note.plaintext);
        co_return note;
    }
    // The self-chat holds only self envelopes; a session "with oneself" could only be planted.
    if (senderId == userId())
        throw CryptoError(CryptoFailure::sessionToSelf, QStringLiteral("A session message in the chat with oneself"));

    EncryptedEnvelope envelope = envelopeOf(object);
    const std::optional<RatchetState> existing = co_await loadSession(senderId);

    Opened opened;
    if (type == QLatin1String("prekey")) {
        PrekeyInput in;
        in.identityString = json::requireString(object, QStringLiteral("identity_key"));
        in.senderIdentityKey = decodeIdentityPublic(in.identityString).first;
        in.ephemeral = bytesMember(object, QStringLiteral("ephemeral_key"));
        in.otpkId = json::optInt(object, QStringLiteral("otpk_id"));
        keep.envelopeText = envelopeText;
        opened = co_await decryptPrekey(senderId, in, envelope, existing, identity, keep);
    } else {
        if (!existing)
            throw CryptoError(CryptoFailure::noSession, QStringLiteral("No session with this peer"));
        opened.plaintext = co_await decryptMessage(senderId, envelope, *existing, keep);
    }
    Log::crypto(QStringLiteral("Ratchet"),
                    QStringLiteral("Decrypted incoming message from peer %1 (type: %2)").arg(senderId, type));
    co_return opened;
}

QCoro::Task<CryptoService::Decrypted> CryptoService::decryptWithFreshSession(QString senderId, PrekeyInput in,
                                                                             EncryptedEnvelope envelope,
                                                                             IdentityMaterial identity)
{
    // An ephemeral key starts one session only. Building a second one from a replayed first
    // message would throw away the session that the conversation has moved on with.
    const bool replayed = co_await ephemeralSeen(senderId, in.ephemeral);
    if (replayed)
        throw StateError(CryptoFailure::replayedPrekey, QStringLiteral("The first message of this session was taken already"));
    std::optional<X25519KeyPair> otpk;
    if (in.otpkId) {
        otpk = co_await _store.peekOneTimePreKey(*in.otpkId);
        if (!otpk) {
            Log::warn(QStringLiteral("PreKeys"),
                          QStringLiteral("Missing local OTPK #%1 for peer %2 while establishing receiver session")
                              .arg(*in.otpkId)
                              .arg(senderId));
        }
    }
    QByteArray sk = x3dhReceive(identity, in.ephemeral, in.senderIdentityKey, otpk);
    Decrypted result;
    result.state = ratchetInitReceiver(identity.signedPreKeyPair, sk);
    secureWipe(sk);
    const QByteArray plaintext = ratchetDecrypt(result.state, envelope);
    result.plaintext = decodeUtf8Strict(plaintext);
    if (otpk)
        result.otpkUsed = in.otpkId;
    co_return result;
}

QCoro::Task<CryptoService::Opened> CryptoService::decryptPrekey(QString senderId, PrekeyInput in,
                                                                EncryptedEnvelope envelope,
                                                                std::optional<RatchetState> existing,
                                                                IdentityMaterial identity, Keep keep)
{
    const std::optional<QString> storedIdentity = co_await _store.loadPeerIdentity(senderId);
    const bool changed = storedIdentity && *storedIdentity != in.identityString;
    const bool freshFirst =
        !existing || changed || isLexicographicallySmaller(in.senderIdentityKey, identity.identityPublic);

    std::optional<Decrypted> fresh;
    std::optional<RatchetState> kept;
    QString keptPlaintext;
    if (freshFirst) {
        std::exception_ptr freshError;
        try {
            fresh = co_await decryptWithFreshSession(senderId, in, envelope, identity);
        } catch (const AuthenticationError&) {
            freshError = std::current_exception();
        } catch (const StateError&) {
            freshError = std::current_exception();
        }
        if (freshError) {
            if (!existing || changed)
                std::rethrow_exception(freshError);
            RatchetState copy = *existing;
            const QByteArray plaintext = ratchetDecrypt(copy, envelope);
            keptPlaintext = decodeUtf8Strict(plaintext);
            kept = std::move(copy);
        }
    } else {
        QString existingError;
        try {
            RatchetState copy = *existing;
            const QByteArray plaintext = ratchetDecrypt(copy, envelope);
            keptPlaintext = decodeUtf8Strict(plaintext);
            kept = std::move(copy);
        } catch (const AuthenticationError& e) {
            existingError = e.message();
        } catch (const StateError& e) {
            existingError = e.message();
        }
        if (!kept) {
            Log::warn(QStringLiteral("Ratchet"),
                          QStringLiteral("Existing session failed on prekey from %1 (%2); re-establishing receiver session")
                              .arg(senderId, existingError));
            fresh = co_await decryptWithFreshSession(senderId, in, envelope, identity);
        }
    }

    // From here on the text is kept first, the sessions second, and the ephemeral key (which
    // marks the first message as taken) last.
    if (kept) {
        co_await keepFirstMessage(senderId, keep, keptPlaintext, *kept);
        co_await saveSession(senderId, *kept);
        // Its keys are used up in this session: a fresh one must not be built from it later.
        co_await rememberEphemeral(senderId, in.ephemeral);
        if (!keep.messageId.isEmpty())
            co_await _store.clearPendingFirstMessage(senderId);
        Opened opened{keptPlaintext, false};
        co_return opened;
    }

    co_await keepFirstMessage(senderId, keep, fresh->plaintext, fresh->state);
    if (changed)
        co_await raiseKeyChanged(senderId);
    co_await _store.savePeerIdentity(senderId, in.identityString);
    // The session that gives way is kept beside the new one: when both users started a session
    // at the same moment, the peer may go on with it (see decryptMessage).
    if (existing)
        co_await _store.savePreviousSession(senderId, *existing);
    co_await saveSession(senderId, fresh->state);
    if (fresh->otpkUsed)
        co_await _store.consumeOneTimePreKey(*fresh->otpkUsed);
    co_await rememberEphemeral(senderId, in.ephemeral);
    if (!keep.messageId.isEmpty())
        co_await _store.clearPendingFirstMessage(senderId);
    Opened opened{fresh->plaintext, true};
    co_return opened;
}

QCoro::Task<QString> CryptoService::decryptMessage(QString senderId, EncryptedEnvelope envelope, RatchetState existing,
                                                   Keep keep)
{
    RatchetState active = existing;
    std::exception_ptr activeError;
    QByteArray plaintext;
    try {
        plaintext = ratchetDecrypt(active, envelope);
    } catch (const CryptoError&) {
        activeError = std::current_exception();
    }
    if (!activeError) {
        const QString text = decodeUtf8Strict(plaintext);
        QList<std::pair<QString, QString>> texts;
        if (!keep.messageId.isEmpty())
            texts.append({keep.messageId, text});
        // The text and the session that opened it, in one write.
        ++_io.saves;
        co_await _store.saveSessionWithPlaintexts(senderId, active, texts);
        co_return text;
    }

    // Two sessions exist when both users sent their first message at the same moment: each side
    // took the other's, so each may go on writing on either. The one that gave way decrypts
    // what the peer still sends on it; once the peer answers on it (a new ratchet key, which
    // it sends only after decrypting a message of ours there), it is the one the peer uses,
    // and it becomes ours too.
    std::optional<RatchetState> previous;
    try {
        previous = co_await _store.loadPreviousSession(senderId);
    } catch (const std::exception&) {
        previous.reset();
    }
    if (!previous)
        std::rethrow_exception(activeError);
    const std::optional<QByteArray> ratchetKeyBefore = previous->dhr;
    try {
        plaintext = ratchetDecrypt(*previous, envelope);
    } catch (const CryptoError&) {
        std::rethrow_exception(activeError);
    }
    const QString text = decodeUtf8Strict(plaintext);
    co_await keepText(keep, text);
    if (previous->dhr != ratchetKeyBefore) {
        co_await _store.savePreviousSession(senderId, existing);
        co_await saveSession(senderId, *previous);
        Log::crypto(QStringLiteral("Ratchet"),
                        QStringLiteral("Peer %1 answers on the other session; switched to it").arg(senderId));
    } else {
        co_await _store.savePreviousSession(senderId, *previous);
    }
    co_return text;
}

QCoro::Task<> CryptoService::resetPeerSession(QString peerId)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await enterPeer(peerId);
    co_await _store.deleteSession(peerId);
    co_await _store.deletePreviousSession(peerId);
    acknowledgeKeyChange(peerId);
    Log::crypto(QStringLiteral("Ratchet"), QStringLiteral("Reset local session for peer ") + peerId);
}

}  // namespace qel
