#pragma once

#include "crypto/crypto_error.h"
#include "crypto/crypto_store.h"
#include "crypto/identity.h"
#include "crypto/ratchet.h"
#include "crypto/self_envelope.h"
#include "models/records.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qel {

class AsyncLock;
class KeysApi;
class SerialExecutor;

// The one entry point for encrypting and decrypting direct messages of one user; the session of
// that user owns it.
//
// Every failure reaches the caller as an exception of its own kind: AuthenticationError (a tag
// that does not match), StateError (a state that refuses the operation), CryptoError with a
// CryptoFailure, FormatError for malformed envelopes or bundles, CryptoStoreError for storage,
// ApiError from the REST client. A failed decryption changes nothing that is stored.
//
// Operations on one peer run strictly one after another in call order; different peers
// interleave.
//
// When a first message ("prekey") replaces a session, the replaced one is kept beside it: if both
// users started a session at the same moment, each side takes the other's and the peer may still
// write on either. A message the current session cannot open is tried on the kept one, which
// becomes current once the peer answers on it with a new ratchet key, so the two sides end on one
// session without any message being lost between them. The object is owned by a shared_ptr
// (`create`): a running operation keeps it alive.
//
// Messages as the server keeps them go through openMessage(), which survives a crash at any
// point: the text of a message is kept before the session that decrypted it moves on, our own
// texts are kept under their envelope's nonce before they leave, and a message that came before
// its session's first message waits for that session.
class CryptoService : public QObject, public std::enable_shared_from_this<CryptoService> {
    Q_OBJECT
public:
    // Messages kept per peer while they wait for their session; the oldest go first.
    static constexpr int kMaxAwaitingPerPeer = 100;

    static std::shared_ptr<CryptoService> create(CryptoStore& store, KeysApi& keys);
    ~CryptoService() override;

    QString userId() const { return _store.userId(); }
    CryptoStore& store() const { return _store; }

    // The envelope for the peer. Our text is kept under the envelope's nonce before this returns.
    QCoro::Task<QString> encryptForPeer(QString peerId, QString plaintext);
    QCoro::Task<QString> decryptFromPeer(QString senderId, QString envelopeText);

    // The text of a direct message from the history or the socket. A text kept for its id comes
    // back without touching a session. Our own message is found by its envelope's nonce (and
    // moved under its id); without it, CryptoError ownTextMissing. A peer's message is decrypted,
    // its text kept first and its session saved second. A message that fails for want of its
    // session (no session, or one that cannot open it) is kept and tried again once a new session
    // with the peer starts: openedLater() then brings its text.
    QCoro::Task<QString> openMessage(ChatMessage message);
    // A history's messages from `senderId`, opened in order as openMessage() opens them one by
    // one, but in one turn of the peer: the session is read once, the messages it opens in a row
    // are decrypted on a worker and saved with it once, in one write (the texts and the session
    // that opened them reach the disk together or not at all; a failed write leaves those
    // messages to be opened again). Each entry is the message's text or its failure.
    // `storeIdle`, when given, is called once, when the run needs the store no more until its
    // texts are opened (the store may write something else meanwhile), or at its end.
    struct RunText {
        std::optional<QString> text;
        std::exception_ptr error;
    };
    QCoro::Task<QList<RunText>> openRun(QString senderId, QList<ChatMessage> messages, std::function<void()> storeIdle = {});
    // The texts of a history's newest messages from `senderId`, before the messages in front of
    // them are opened: their keys are derived from the stored session on a worker, at most
    // `reach` chain steps ahead, without moving the session on and without keeping a key or a
    // text. What counts is the same messages opened in order later (openRun), which moves the
    // session on exactly as before. An entry is none for a message not opened so (a first
    // message, one beyond the reach or behind its chain, one that does not authenticate).
    QCoro::Task<QList<std::optional<QString>>> openAhead(QString senderId, QList<ChatMessage> messages, qint64 reach);
    // Our message `envelopeText` was stored by the server as `messageId` (its ack, once checked):
    // its text moves from the nonce to the id. An id that already has another text keeps it.
    QCoro::Task<> sentMessageStored(QString messageId, QString envelopeText);
    // One of our messages to the peer was deleted for everyone. When the peer never answered the
    // session, that may have been its first message, without which the peer can read none of the
    // others: the next message starts a new session.
    QCoro::Task<> ownMessageDeleted(QString peerId);
    // Deletes the session with the peer (the next message starts a new one) and lowers its
    // key-change flag.
    QCoro::Task<> resetPeerSession(QString peerId);

    // A peer whose identity key changed stays flagged until acknowledged, also across restarts.
    bool hasKeyChanged(const QString& peerId) const;
    void acknowledgeKeyChange(const QString& peerId);

    QCoro::Task<> cacheMessagePlaintext(QString messageId, QString plaintext);
    QCoro::Task<std::optional<QString>> getMessagePlaintext(QString messageId);
    QCoro::Task<> forgetMessagePlaintext(QString messageId);
    // The plaintext of a stored message, decrypted at most once: inside the sender's turn the
    // cache is asked first (unless `fresh`: an edit brings new content under the same id), and a
    // decrypted text is cached before the turn ends. Failures as decryptFromPeer's.
    QCoro::Task<QString> openMessage(QString messageId, QString senderId, QString envelopeText, bool fresh);

    // Makes sure the own identity exists, tops up the one-time pre-keys and uploads the bundle.
    // One run at a time: a caller arriving during a run joins it and gets its outcome.
    QCoro::Task<> ensureKeysPublished();

    // Forgets the cached identity and the key-change flags in memory (after a key vault restore
    // wrote new entries under it).
    void reset();

    // Reads and writes of session entries by this service, for the benchmark and the tests that
    // hold the service to its one read and one write per message.
    struct SessionIo {
        qint64 loads = 0;
        qint64 saves = 0;
    };
    SessionIo sessionIo() const { return _io; }

Q_SIGNALS:
    // A message that openMessage() could not open for want of its session, opened now.
    void openedLater(const qel::ChatMessage& message, const QString& plaintext);
    // The peer's identity key is not the one first seen (also when it was already flagged).
    void keyChanged(const QString& peerId);

private:
    CryptoService(CryptoStore& store, KeysApi& keys);

    // Defined in crypto_service_parts.h, which the service's sources share.
    class PeerTurn;
    struct PrekeyInput;
    struct Decrypted;
    struct Opened;
    struct PublishRun;  // key_publication.cpp
    // What is kept of the message being decrypted: its id and envelope (none for decryptFromPeer).
    struct Keep {
        QString messageId;
        QString envelopeText;
    };

    QCoro::Task<PeerTurn> takePeerTurn(QString peerId);
    // The peer's turn, with an earlier first message whose session may not have been stored
    // (the process died in between) completed first.
    QCoro::Task<PeerTurn> enterPeer(QString peerId);
    void finishPeerTurn(const QString& peerId, const std::shared_ptr<AsyncLock>& lock);
    QCoro::Task<IdentityMaterial> ensureIdentity();
    QCoro::Task<QString> encryptLocked(QString peerId, QString plaintext);
    QCoro::Task<> raiseKeyChanged(QString peerId);
    QCoro::Task<std::optional<RatchetState>> loadSession(QString peerId);
    QCoro::Task<> saveSession(QString peerId, RatchetState state);
    QCoro::Task<bool> ephemeralSeen(QString peerId, QByteArray ephemeral);
    QCoro::Task<> rememberEphemeral(QString peerId, QByteArray ephemeral);

    // Decrypting (crypto_service_decrypt.cpp).
    QCoro::Task<Opened> decryptLocked(QString senderId, QString envelopeText, Keep keep);
    QCoro::Task<Opened> decryptPrekey(QString senderId, PrekeyInput in, EncryptedEnvelope envelope,
                                      std::optional<RatchetState> existing, IdentityMaterial identity, Keep keep);
    QCoro::Task<Decrypted> decryptWithFreshSession(QString senderId, PrekeyInput in, EncryptedEnvelope envelope,
                                                   IdentityMaterial identity);
    QCoro::Task<QString> decryptMessage(QString senderId, EncryptedEnvelope envelope, RatchetState existing, Keep keep);

    // Messages as the server keeps them (crypto_service_open.cpp).
    QCoro::Task<QString> openOwnMessage(ChatMessage message);
    QCoro::Task<QString> openLocked(ChatMessage message);
    QCoro::Task<> saveRun(QString senderId, RatchetState state, QList<std::pair<QString, QString>> texts);
    SerialExecutor& worker();

    // What is kept across a crash or a missing session (crypto_service_kept.cpp).
    QCoro::Task<> keepText(Keep keep, QString plaintext);
    QCoro::Task<> keepFirstMessage(QString senderId, Keep keep, QString plaintext, RatchetState state);
    QCoro::Task<> completeFirstMessage(QString peerId);
    QCoro::Task<> keepAwaiting(ChatMessage message);
    QCoro::Task<> retryAwaiting(QString peerId);

    QCoro::Task<> publishOnce();  // key_publication.cpp

    CryptoStore& _store;
    KeysApi& _keys;
    std::optional<IdentityMaterial> _identity;
    std::shared_ptr<AsyncLock> _identityLock;
    std::shared_ptr<AsyncLock> _publishLock;
    QSet<QString> _keyChangedPeers;
    QHash<QString, std::shared_ptr<AsyncLock>> _peerLocks;
    std::shared_ptr<PublishRun> _publishRun;
    SessionIo _io;
    std::unique_ptr<SerialExecutor> _worker;  // the decryptions of runs, made on first use
};

}  // namespace qel
