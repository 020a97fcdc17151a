#pragma once

#include "data/message_index.h"
#include "models/records.h"
#include "models/socket_events.h"
#include "storage/local_store_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class CryptoService;
class MessageOutbox;
class MessagesApi;
class TaskGroup;
class WsClient;

// One message of a direct chat as the chat holds it.
struct ChatEntry {
    enum class State { pending, sent, failed };

    // `message.id` is the server's id, or a local one ("local-...") until the server has the
    // message; `message.content` is the envelope that travels.
    ChatMessage message;
    // The plaintext, or the text that stands in for it (another device, a decryption failure);
    // none while it is being decrypted and for a message deleted for everyone.
    std::optional<QString> text;
    State state = State::sent;

    bool isLocal() const { return message.id.startsWith(QLatin1String("local-")); }
    bool isDeleted() const { return message.deletedAt.has_value(); }
    bool isRead() const { return message.readAt.has_value(); }
};

// A local id no other local id of this process has: "local-" and the time in microseconds, one
// more than the last one handed out when the clock has not moved on.
QString newLocalMessageId();

// The history of the direct chat with one peer, for the whole session: the stored messages, the
// server's, the ones the real-time channel brings, and our own sends from local echo to the
// server's copy. Messages of this chat are decrypted, kept and stored from the moment the
// history exists (the session makes it for every conversation that receives a message), so a
// chat that opens later finds them in the local store before the server answers.
//
// Every change is announced for the row it touched (or as a reset when many rows moved). Texts
// are decrypted at most once; an entry shows no text while its decryption runs.
class ChatHistory : public QObject {
    Q_OBJECT
public:
    struct Services {
        WsClient& ws;
        MessageOutbox& outbox;
        LocalStoreService& store;
        std::shared_ptr<CryptoService> crypto;
        MessagesApi& api;
        TaskGroup& steps;
        MessageIndex& index;
    };

    ChatHistory(QString selfId, QString peerId, Services services);
    ~ChatHistory() override;

    const QString& peerId() const { return _peerId; }
    const QString& selfId() const { return _selfId; }
    bool isSavedMessages() const { return _peerId == _selfId; }

    int count() const { return int(_entries.size()); }
    const ChatEntry& at(int row) const { return _entries[row]; }
    const QList<ChatEntry>& entries() const { return _entries; }
    int indexOf(const QString& messageId) const;
    // True until the stored history is shown or the server's answer is in.
    bool isLoading() const { return _loading; }
    // Some message shows a decryption failure.
    bool hasDecryptErrors() const { return !_undecrypted.isEmpty(); }

    // The reactions of a message, emoji in the order they were first added.
    EmojiReactions reactionsOf(const QString& messageId) const { return _reactions.value(messageId); }
    const ReactionMap& reactions() const { return _reactions; }

    // Shows the stored history (the first time), then takes the server's and its reactions.
    // Never fails; a failed request leaves what is shown.
    QCoro::Task<> open();
    // While a screen shows the chat, incoming messages are reported read.
    void setViewed(bool viewed);

    // Encrypts `plaintext` for the peer and sends it; the entry shows at once as pending and is
    // stored with its text. Encryption failures reach the caller, and then nothing is shown,
    // stored or sent. A plaintext over json::kMaxMessageTextChars raises MessageTooLong (and
    // logs it). Gives the entry's local id.
    QCoro::Task<QString> send(QString plaintext);
    // Sends a failed entry again (the same envelope).
    void resend(const QString& localId);
    // Removes a failed entry here and from the store; the server never had it.
    void discard(const QString& localId);
    // Errors of the encryption and of the server reach the caller; then nothing changes. The
    // same length limit as for sending.
    QCoro::Task<> edit(QString messageId, QString text);
    QCoro::Task<> deleteForEveryone(QString messageId);
    // Adds or removes the user's reaction at once and sends one "react" frame either way.
    void toggleReaction(const QString& messageId, const QString& emoji);

    // The real-time events of this conversation; the session hands each to the chat it
    // belongs to.
    void receiveNew(const ChatMessage& m);
    void receiveEdit(const ChatMessage& m);
    void receiveDelete(const ChatMessage& m);
    // A message that waited for its session, opened now by the crypto service.
    void receiveOpened(const ChatMessage& message, const QString& text);
    void receiveRead(const MessagesReadEvent& e);
    void receiveReaction(const MessageReactionEvent& e);

Q_SIGNALS:
    void inserted(int row);
    // `count` older rows were put in front of those there were.
    void prepended(int count);
    void removed(int row);
    void changed(int row);
    void reset();
    void loadingChanged(bool loading);
    void reactionsChanged(const QString& messageId);
    void reactionsReset();
    void decryptErrorsChanged(bool any);

private:
    bool belongsHere(const ChatMessage& m) const;
    bool isOwn(const ChatMessage& m) const { return m.senderId == _selfId; }
    void rebuildRows() const;
    void append(ChatEntry entry);
    void removeRow(int row);
    void setText(int row, std::optional<QString> text);
    void replaceAll(QList<ChatEntry> entries);
    void prepend(QList<ChatEntry> older, MessageIndex::Senders senders);
    QCoro::Task<> showStored(QList<ChatMessage> stored, QHash<QString, QString> plains);
    int pendingWithContent(const QString& content) const;
    void save(const ChatMessage& message, const std::optional<QString>& text, const QString& oldId = {});

    void onAcked(const QString& messageId, quint64 ticket);
    void onUnacknowledged(quint64 ticket);
    void takeServerCopy(int row, const ChatMessage& server);
    bool idTaken(const QString& messageId) const;
    void refuseAck(const QString& messageId, int row);

    QCoro::Task<> acceptAck(QString messageId, QString localId);
    QCoro::Task<> decryptInto(ChatMessage message, bool isNew);
    QCoro::Task<QString> textOf(ChatMessage message, bool fresh);
    QCoro::Task<> loadStored();
    QCoro::Task<> loadServer();
    QCoro::Task<> loadReactions();
    void markIncomingAsRead(const QList<ChatMessage>& messages);
    void collectUnread(const ChatMessage& m, QStringList& ids);
    void applyReaction(const QString& messageId, const QString& userId, const QString& emoji, bool added);
    void saveReactions();

    const QString _selfId;
    const QString _peerId;
    const QString _owner;  // who the outbox reports this chat's acks to
    Services _s;

    QList<ChatEntry> _entries;
    mutable QHash<QString, int> _rows;
    mutable bool _rowsValid = true;
    ReactionMap _reactions;
    QSet<QString> _undecrypted;          // ids whose text is a decryption failure
    QSet<QString> _live;                 // ids that came over the real-time channel this session
    QSet<QString> _reported;             // incoming ids reported read this session
    QHash<quint64, QString> _tickets;    // outbox ticket -> local id
    // Our edits of this session: message id -> (the new envelope, its text), so that the
    // server's report of the edit, before or after its answer, shows the text instead of what
    // another device would see.
    QHash<QString, std::pair<QString, QString>> _edits;
    bool _storedShown = false;
    bool _loading = true;
    bool _opening = false;
    int _viewers = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace qel
