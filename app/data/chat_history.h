#pragma once

#include "api/history_marks.h"
#include "base/async_chain.h"
#include "data/chat_reactions.h"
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

#include <functional>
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

// The direct chat with one peer, for the whole session: the stored messages, the server's, the
// ones the real-time channel brings, and our own sends from local echo to the server's copy.
// Messages of this chat are decrypted and stored from the moment the history exists (the
// session makes it for every conversation that receives a message), so a chat that opens later
// finds them in the local store before the server answers.
//
// The chat lives in the local store; in memory it holds a window of it: consecutive messages
// around what is on screen, at most kWindowRows of them. The window starts at the newest
// messages, moves a page at a time as the screen nears either of its ends (the far end is let
// go), and jumps to a message (a search hit, a quoted message). Live messages join it while it
// shows the newest; any other change to a message outside it goes to the store alone.
//
// Every change of the window is announced for the rows it touched (or as a reset when the window
// was read anew). Texts are decrypted at most once; an entry shows no text while its decryption
// runs.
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
    // The rows read when the window moves, and the most it holds.
    static constexpr int kPageRows = 120;
    static constexpr int kWindowRows = 480;
    // The messages opened together (one session read and one write for each run, and one
    // write of their rows): the writes' fixed cost is what a run of a long chat mostly pays.
    static constexpr int kRunMessages = 2000;

    ChatHistory(QString selfId, QString peerId, Services services);
    ~ChatHistory() override;

    const QString& peerId() const { return _peerId; }
    const QString& selfId() const { return _selfId; }
    bool isSavedMessages() const { return _peerId == _selfId; }

    // The window.
    int count() const { return int(_entries.size()); }
    const ChatEntry& at(int row) const { return _entries[row]; }
    const QList<ChatEntry>& entries() const { return _entries; }
    int indexOf(const QString& messageId) const;
    // The local id a send of ours had before the server's copy came; empty for any other message.
    QString localIdOf(const QString& messageId) const { return _sentFrom.value(messageId); }
    // The server's id of our send that had `localId` (empty when none came this session).
    QString serverIdOf(const QString& localId) const { return _sentAs.value(localId); }
    // The window begins at the chat's first message / ends at its newest.
    bool atStart() const { return _atStart; }
    bool atEnd() const { return _atEnd; }
    // True until the stored history is shown or the server's answer is in.
    bool isLoading() const { return _loading; }
    // Some message shows a decryption failure.
    bool hasDecryptErrors() const { return !_undecrypted.isEmpty(); }

    // The reactions of a message, emoji in the order they were first added.
    EmojiReactions reactionsOf(const QString& messageId) const { return _reactions.of(messageId); }
    const ReactionMap& reactions() const { return _reactions.all(); }

    // The message a reply quotes: from the window, else read from the store once (quoteLoaded
    // tells when); none while it is read (`reading` true) and when the chat has no such message.
    const ChatEntry* quoted(const QString& messageId, bool* reading = nullptr);

    // Shows the stored history (the first time), then takes the server's and its reactions, and
    // opens the messages that came without a text. The rows the last answer was laid over (by
    // the catch-up or an open before) serve instead of a new one, as long as the socket's
    // connection that was up when its request went out still is: every change since came over
    // it, and this object, which lives as long as the session whether a screen shows the chat or
    // not, wrote it into the rows. Never fails; a failed request leaves what is shown.
    QCoro::Task<> open();
    // What reads the marks of a history answer as it arrives, on the list reader's worker (the
    // list's unread count), and what gets their count on the event loop once the answer is in
    // hand, before it is laid over the rows.
    using MarksTake = api::HistoryMarksReader::Take;
    using MarksCounted = std::function<void(const api::MarksRead& marks)>;
    // The catch-up at start: the server's history is asked for, its marks handed to `take` as it
    // is spooled and their count to `counted`, and it is laid over the rows as an open lays it.
    // An open reads those rows instead of asking again (see open()) unless an entry of the
    // answer did not read. Errors of the request and of reading the marks reach the caller; then
    // nothing is laid.
    QCoro::Task<> catchUp(MarksTake take, MarksCounted counted);
    // A write into the store failed: the rows may lack a change, and the next open asks the
    // server again.
    void rowsMissedAChange();
    // While a screen shows the chat, incoming messages are reported read.
    void setViewed(bool viewed);

    // Moves the window a page towards the older / newer messages (the screen is near that end);
    // nothing while the window is moving or already there.
    void loadOlder();
    void loadNewer();
    // The window around the message; false when the chat has no such message.
    QCoro::Task<bool> showAround(QString messageId);
    // The window at the newest messages.
    QCoro::Task<> showNewest();
    // The ids of the messages whose visible text contains `query`, in the chat's order.
    QCoro::Task<QStringList> search(QString query);
    // The stored chat from its oldest message, a page at a time: each call gives the next page
    // after the cursor (empty at the end) and moves it on.
    struct Cursor {
        std::optional<QString> after;
        bool done = false;
    };
    QCoro::Task<QList<StoredMessage>> readPage(std::shared_ptr<Cursor> cursor);
    QCoro::Task<qsizetype> storedCount();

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
    void toggleReaction(const QString& messageId, const QString& emoji) { _reactions.toggle(messageId, emoji); }

    // The real-time events of this conversation; the session hands each to the chat it
    // belongs to.
    void receiveNew(const ChatMessage& m);
    void receiveEdit(const ChatMessage& m);
    void receiveDelete(const ChatMessage& m);
    // A message that waited for its session, opened now by the crypto service.
    void receiveOpened(const ChatMessage& message, const QString& text);
    void receiveRead(const MessagesReadEvent& e);
    void receiveReaction(const MessageReactionEvent& e) { _reactions.receive(e); }

Q_SIGNALS:
    // `count` rows from `first` on are new (live, or a page read in front or behind).
    void inserted(int first, int count);
    // A live message or a send of ours joined the window's end (after `inserted`).
    void arrived(int row);
    void removed(int first, int count);
    void changed(int row);
    void reset();
    // atStart() or atEnd() changed.
    void edgesChanged();
    void loadingChanged(bool loading);
    void reactionsChanged(const QString& messageId);
    void reactionsReset();
    void decryptErrorsChanged(bool any);
    // Texts of messages stored without one are in the store now (a search finds them).
    void textsFilled();
    // The quoted message asked for with quoted() is read (or known to be missing).
    void quoteLoaded(const QString& messageId);

private:
    // Our send on its way or failed, also while the window does not hold it.
    struct Outgoing {
        ChatMessage message;
        QString text;
        ChatEntry::State state = ChatEntry::State::pending;
    };

    bool belongsHere(const ChatMessage& m) const;
    bool isOwn(const ChatMessage& m) const { return m.senderId == _selfId; }
    void rebuildRows() const;
    ChatEntry entryOf(StoredMessage stored) const;
    void append(ChatEntry entry);
    void removeRows(int first, int count);
    void setText(int row, std::optional<QString> text);
    void noteText(const QString& id, const std::optional<QString>& text, bool deleted);
    void setEdges(bool atStart, bool atEnd);
    // The window becomes these rows (read anew), announced by row where the ids stayed.
    void replaceWindow(QList<ChatEntry> entries, bool atStart, bool atEnd);
    void trimFront();
    void trimBack();
    void save(const ChatMessage& message, const std::optional<QString>& text, const QString& oldId = {});
    void saveText(const ChatMessage& message, const QString& text);
    QCoro::Task<> movePage(bool older);
    QCoro::Task<> loadQuote(QString messageId);
    // The lock's turn as a step that guarded() can wait for; the step keeps the lock alive.
    static QCoro::Task<AsyncLock::Guard> turnOf(std::shared_ptr<AsyncLock> lock);
    void markIncomingAsRead(const QStringList& ids);
    QCoro::Task<> reportRead();
    bool isUnreadIncoming(const ChatMessage& m) const;

    // Live events and decrypting (chat_history_live.cpp).
    QCoro::Task<> decryptInto(ChatMessage message, bool isNew);
    QCoro::Task<QString> textOf(ChatMessage message, bool fresh);
    // An edit or a deletion of a message the window does not hold: the stored one says who wrote it.
    QCoro::Task<bool> byStoredSender(ChatMessage message, QString change);
    QCoro::Task<> checkedEdit(ChatMessage message);
    QCoro::Task<> checkedDelete(ChatMessage message);

    // Our sends, edits and deletions (chat_history_send.cpp).
    QString outgoingWithContent(const QString& content) const;
    void onAcked(const QString& messageId, quint64 ticket);
    void onUnacknowledged(quint64 ticket);
    void takeServerCopy(const QString& localId, const ChatMessage& server);
    bool idTakenHere(const QString& messageId) const;
    void refuseAck(const QString& messageId, const QString& localId);
    void setSendState(const QString& localId, ChatEntry::State state);
    QCoro::Task<> acceptAck(QString messageId, QString localId);

    // Opening (chat_history_load.cpp).
    QCoro::Task<> loadStored();
    QCoro::Task<> loadServer();
    // One answer asked for (its marks to `take` and `counted`, when given) and laid over the
    // rows; the connection it misses nothing of, or 0.
    QCoro::Task<quint64> fetchAndLay(MarksTake take, MarksCounted counted);
    QCoro::Task<> reloadWindow();
    void takeDelivered(const QList<ReconcileResult::Delivered>& delivered);
    QCoro::Task<> openMissing(QStringList ids, QSet<QString> edited);
    // Opens the messages of `ids` without a text and shows their texts; gives what their rows
    // take. `before` (the texts of the run before) is handed to the store on the way.
    QCoro::Task<QList<TextUpdate>> openPart(QStringList ids, QSet<QString> edited, QList<TextUpdate> before);
    QCoro::Task<> openNewestAhead(qsizetype missing, QSet<QString> edited);
    QCoro::Task<QList<std::pair<ChatMessage, QString>>> openRunTexts(QList<ChatMessage> run, std::function<void()> storeIdle);
    QList<TextUpdate> applyOpened(const QList<std::pair<ChatMessage, QString>>& opened);
    void saveOpened(QList<TextUpdate> updates);
    void noteChangedLive(const QString& id);

    const QString _selfId;
    const QString _peerId;
    const QString _owner;  // who the outbox reports this chat's acks to
    Services _s;
    ChatReactions _reactions;

    QList<ChatEntry> _entries;
    bool _atStart = true;
    bool _atEnd = true;
    bool _moving = false;
    quint64 _windowGeneration = 0;  // bumped when the window is read anew
    quint64 _liveArrivals = 0;      // live messages and our sends so far: a window read meanwhile may lack one
    mutable QHash<QString, int> _rows;
    mutable bool _rowsValid = true;
    QHash<QString, std::optional<ChatEntry>> _quotes;  // read from the store; none: not in the chat
    QSet<QString> _quoting;                            // being read
    QHash<QString, QString> _undecrypted;  // id -> the failure text shown for it, this session
    // Ids that came over the real-time channel this session; the store's worker reads them too.
    std::shared_ptr<LockedIds> _live = std::make_shared<LockedIds>();
    // Ids whose rows a live edit, deletion or read mark wrote while a history answer was on its
    // way: the answer may be older than what they wrote. None while no answer is awaited.
    std::shared_ptr<LockedIds> _changedLive;
    // The read marks among them, written again once the answer is in: a mark for a message the
    // rows did not hold yet found no row.
    QList<MessagesReadEvent> _readDuringLoad;
    QSet<QString> _reported;             // incoming ids reported read this session
    QStringList _unreadServer;           // the peer's unread messages the server listed
    QStringList _toReport;               // incoming ids to report read, in order
    bool _reporting = false;             // reportRead() runs
    // Read marks reported while the chat opens, written into the rows once its texts are: the
    // store writes one thing at a time, and the texts are what the window waits for.
    QSet<QString> _marksAfterOpen;
    IsoTime _marksAt;
    QStringList _missing;                // stored without a text after the server's answer
    QSet<QString> _shownAhead;           // their texts shown before they were opened in order
    QSet<QString> _missingEdited;
    // Held by each load of the server's answer, from the request to the rows read again.
    std::shared_ptr<AsyncLock> _serverLoad = AsyncLock::create();
    // The connection under which the last answer reached the rows; 0 when it serves no open.
    quint64 _servedOn = 0;
    quint64 _rowsMissed = 0;  // writes into the store that failed, this session
    QHash<quint64, QString> _tickets;    // outbox ticket -> local id
    QHash<QString, Outgoing> _outgoing;  // local id -> our send, this session
    QHash<QString, QString> _sentAs;     // local id -> the server's id, for our sends of this session
    QHash<QString, QString> _sentFrom;   // the server's id -> the local id
    // Acks being checked: the server's id -> the peer's read time if its report came meanwhile,
    // before the entry took that id.
    QHash<QString, std::optional<IsoTime>> _accepting;
    // Our edits of this session: message id -> (the new envelope, its text), so that the
    // server's report of the edit, before or after its answer, shows the text instead of what
    // another device would see.
    QHash<QString, std::pair<QString, QString>> _edits;
    bool _storedShown = false;
    bool _idsKnown = false;
    bool _loading = true;
    bool _opening = false;
    int _viewers = 0;
    // Held while the server's answer is laid over the rows until the window shows it, so that a
    // search never finds the rows under ids the window does not have yet.
    std::shared_ptr<AsyncLock> _applying = AsyncLock::create();
};

}  // namespace qel
