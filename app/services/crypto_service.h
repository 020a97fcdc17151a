#pragma once

#include "crypto/crypto_error.h"
#include "crypto/crypto_store.h"
#include "crypto/identity.h"
#include "crypto/ratchet.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class AsyncLock;

// The error texts that the chat screens match on or show as they are.
namespace crypto_text {
inline const QString kNoSession = QStringLiteral("Нет сессии с этим собеседником — сообщение нельзя расшифровать");
inline const QString kBadSignature = QStringLiteral("Подпись ключа собеседника недействительна — возможна подмена");
inline const QString kNoUser = QStringLiteral("CryptoService requires a logged-in user");
inline const QString kSelfFromOther =
    QStringLiteral("Заметка для себя пришла от другого пользователя — сообщение отклонено");
inline const QString kSessionToSelf =
    QStringLiteral("В чате с самим собой принимаются только заметки — сообщение отклонено");
inline const QString kReplayedPrekey =
    QStringLiteral("Первое сообщение этой сессии уже было принято — повтор отклонён");
}  // namespace crypto_text

// --- notes to oneself: pure functions, also used by the probe -------------------------------

// HKDF-SHA-256(empty salt, the 32-byte X25519 identity seed, "qel-self-chat-v2"), 32 bytes.
QByteArray deriveSelfChatKey(const IdentityMaterial& identity);
// {"v":2,"type":"self","ciphertext": Base64(nonce | tag | AES-256-GCM ciphertext)}
QByteArray encryptSelfEnvelope(const IdentityMaterial& identity, const QString& plaintext);
// Reads version 2 and the older form that carries its key in "key" (a version below 2 only).
// The caller decides whether the envelope may come from where it came from.
QString decryptSelfEnvelope(const IdentityMaterial& identity, const QJsonObject& envelope);

// True when `a` sorts before `b`, bytes compared as unsigned values; a prefix sorts first.
bool isLexicographicallySmaller(const QByteArray& a, const QByteArray& b);

// The one entry point for encrypting and decrypting direct messages of the signed-in user.
//
// Every failure reaches the caller as an exception of its own kind: AuthenticationError (a tag
// that does not match), StateError (a state that refuses the operation), CryptoError with the
// texts above, FormatError for malformed envelopes or bundles, CryptoStoreError for storage,
// ApiException from the REST client. A failed decryption changes nothing that is stored.
//
// Operations on one peer run strictly one after another in call order; different peers
// interleave.
//
// When a first message ("prekey") replaces a session, the replaced one is kept beside it
// ("prev_session:"): if both users started a session at the same moment, each side takes the
// other's and the peer may still write on either. A message the current session cannot open is
// tried on the kept one, which becomes current once the peer answers on it with a new ratchet
// key, so the two sides end on one session without any message being lost between them. The object must be owned by a shared_ptr (`create`): running operations keep it
// alive after `resetSession` has dropped it.
class CryptoService : public std::enable_shared_from_this<CryptoService> {
public:
    // The service of the signed-in user; StateError kNoUser when nobody is signed in. A service
    // of another user is replaced (not reset).
    static std::shared_ptr<CryptoService> instance();
    // Clears the memory of the kept service and drops it; the stored state stays. Sign-out
    // reaches it through ApiService's logout hooks.
    static void resetSession();

    // A service for the given user without the REST session (tests, benchmarks).
    static std::shared_ptr<CryptoService> create(QString userId);
    ~CryptoService();

    QString userId() const { return _store.userId(); }
    const CryptoStore& store() const { return _store; }

    QCoro::Task<QString> encryptForPeer(QString peerId, QString plaintext);
    QCoro::Task<QString> decryptFromPeer(QString senderId, QString envelopeText);
    // Deletes the session with the peer (the next message starts a new one) and lowers its
    // key-change flag.
    QCoro::Task<> resetPeerSession(QString peerId);

    // A peer whose identity key changed stays flagged until acknowledged, also across restarts.
    bool hasKeyChanged(const QString& peerId) const;
    void acknowledgeKeyChange(const QString& peerId);

    QCoro::Task<> cacheMessagePlaintext(QString messageId, QString plaintext);
    QCoro::Task<std::optional<QString>> getMessagePlaintext(QString messageId);

    // Makes sure the own identity exists, tops up the one-time pre-keys and uploads the bundle.
    // One run at a time per user: a caller arriving during a run of this service joins it and
    // gets its outcome; a run of an older service of the same user is waited for first.
    QCoro::Task<> ensureKeysPublished();

    // Forgets the cached identity, the key-change flags in memory and the pending chains.
    void reset();

    // Reads and writes of session entries since the start of the process, for the benchmark
    // and the tests that hold the service to its one read and one write per message.
    struct SessionIo {
        qint64 loads = 0;
        qint64 saves = 0;
    };
    static SessionIo sessionIo();

    // Names of the entries this service keeps besides the crypto store's own (under "crypto:" +
    // user id + ":" like those).
    static QString keyChangedName(const QString& peerId) { return QStringLiteral("key_changed:") + peerId; }
    static QString seenEphemeralName(const QString& peerId) { return QStringLiteral("seen_ek:") + peerId; }
    static QString previousSessionName(const QString& peerId) { return QStringLiteral("prev_session:") + peerId; }

private:
    explicit CryptoService(QString userId);

    class PeerTurn;
    struct PublishRun;
    struct PrekeyInput;
    struct Decrypted;

    QCoro::Task<PeerTurn> takePeerTurn(QString peerId);
    void finishPeerTurn(const QString& peerId, const std::shared_ptr<AsyncLock>& lock);

    QCoro::Task<IdentityMaterial> ensureIdentity();
    QCoro::Task<QString> encryptLocked(QString peerId, QString plaintext);
    QCoro::Task<QString> decryptLocked(QString senderId, QString envelopeText);
    QCoro::Task<QString> decryptPrekey(QString senderId, PrekeyInput in, EncryptedEnvelope envelope,
                                       std::optional<RatchetState> existing, IdentityMaterial identity);
    QCoro::Task<Decrypted> decryptWithFreshSession(QString senderId, PrekeyInput in, EncryptedEnvelope envelope,
                                                   IdentityMaterial identity);
    QCoro::Task<QString> decryptMessage(QString senderId, EncryptedEnvelope envelope, RatchetState existing);
    QCoro::Task<> raiseKeyChanged(QString peerId);
    QCoro::Task<> publishOnce();

    QCoro::Task<std::optional<RatchetState>> loadSession(QString peerId);
    QCoro::Task<> saveSession(QString peerId, RatchetState state);
    QCoro::Task<std::optional<RatchetState>> loadPreviousSession(QString peerId);
    QCoro::Task<> savePreviousSession(QString peerId, RatchetState state);
    QCoro::Task<bool> ephemeralSeen(QString peerId, QByteArray ephemeral);
    QCoro::Task<> rememberEphemeral(QString peerId, QByteArray ephemeral);

    CryptoStore _store;
    std::optional<IdentityMaterial> _identity;
    QSet<QString> _keyChangedPeers;
    QHash<QString, std::shared_ptr<AsyncLock>> _peerLocks;
    std::shared_ptr<PublishRun> _publishRun;
};

}  // namespace qel
