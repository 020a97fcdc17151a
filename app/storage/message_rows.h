#pragma once

#include "base/id_set.h"
#include "base/locked_ids.h"
#include "models/iso_time.h"
#include "models/records.h"
#include "storage/message_search.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qel {

class SerialExecutor;

// How a write ended. A full disk is told apart: the user hears of it, and nothing that depended
// on the write is taken as done.
enum class WriteOutcome { written, failed, diskFull };

// One stored message of a direct chat and its text (none: no text kept, e.g. while it could not be
// opened, or deleted for everyone).
struct StoredMessage {
    ChatMessage message;
    std::optional<QString> text;
};

// A named sealed value of one owner (a ratchet session, a kept plaintext); none removes it.
struct SealedEntry {
    QString name;
    std::optional<QString> value;
};

// Consecutive stored messages of one chat, oldest first, and whether the chat has more on either
// side of them.
struct ChatSlice {
    QList<StoredMessage> rows;
    bool atStart = true;  // nothing older
    bool atEnd = true;    // nothing newer
};

// Which part of a chat to read: the newest or the oldest messages, or those around a message (the
// message itself with `before` older and `after` newer ones; without it when `withAnchor` is false).
struct SliceRequest {
    std::optional<QString> anchor;  // none: the newest `before` + 1 (or the oldest, `fromStart`)
    int before = 0;
    int after = 0;
    bool withAnchor = true;
    bool fromStart = false;  // without an anchor: the oldest `after` + 1
};

// A text found for a message after it was stored without one. It is written only while the row
// still holds that content and is not deleted, so a later edit or deletion keeps its say.
struct TextUpdate {
    QString id;
    QString content;
    QString text;
    std::optional<IsoTime> readAt = std::nullopt;  // a read mark written with it on a row without one
};

// The server's copy of a chat, handed over on the worker in parts: each call gives the next
// messages in the server's order, an empty list at the end. It throws when the answer cannot be
// read; then nothing is written.
using MessageStream = std::function<QList<ChatMessage>()>;

// How the server's copy of a chat is laid over the stored one.
struct ReconcileRequest {
    QString selfId;
    // Ids that came over the real-time channel, read as the answer is laid over the rows: a row of
    // one is kept when the answer lacks it (it came after the server wrote its answer).
    std::shared_ptr<const LockedIds> keep;
    // Ids whose rows an edit, a deletion or a read mark of the real-time channel wrote since the
    // request went out: those rows stay as they are, the answer may be older.
    std::shared_ptr<const LockedIds> changed;
    // What the answer held beyond its messages, read once the stream has ended: the rows of the
    // records it could not read stay, and after a cut answer so do those older than its first.
    std::shared_ptr<const HistoryGaps> gaps;
};

// What a channel's writer hands to the worker in one transaction: a history that the channel's
// rows become first, when one was saved, then the posts saved since (the latest copy of each).
struct PostBatch {
    std::optional<QList<ChannelMessage>> history;
    HistoryGaps historyGaps;
    QList<ChannelMessage> posts;
};

// What changed when the server's copy was laid over the stored rows.
struct ReconcileResult {
    WriteOutcome outcome = WriteOutcome::written;
    qsizetype rowsWritten = 0;
    // Our sends whose copy the server has: the local id, the server's id and the text.
    struct Delivered {
        QString localId;
        QString serverId;
        std::optional<QString> text;
    };
    QList<Delivered> delivered;
    // Messages stored without a text that want one, in the server's order; `edited` are those
    // whose content changed (opened anew, never from a kept text).
    QStringList missing;
    QSet<QString> edited;
    // The peer's messages the server has not seen read, in its order.
    QStringList unread;
    // Every id the chat has now.
    std::shared_ptr<IdSet> ids;
};

// The direct messages of every user of this data folder as rows of an SQLite file
// (`<folder>/messages.sqlite`), one sealed value per message: AES-256-GCM under the owner's
// local-store key over the message record and its text. The columns in clear hold what orders and
// finds a row and nothing of its content: the owner, the peer, the message id and the order key
// (the creation time in microseconds, nudged so that a saved history keeps its given order).
// Named sealed values (ratchet sessions, kept plaintexts) live beside them in the same file, so a
// run of decrypted texts and the session that opened them go to disk in one transaction. The posts
// of channels and groups are rows of a table of their own, sealed the same way, one per post.
//
// All file work and all sealing runs on one worker thread, in call order; every call is one
// transaction. Reads of values that do not open under the key skip those rows.
class MessageRows {
public:
    explicit MessageRows(QString folder);
    ~MessageRows();
    MessageRows(const MessageRows&) = delete;
    MessageRows& operator=(const MessageRows&) = delete;

    static QString fileName() { return QStringLiteral("messages.sqlite"); }

    // Called on the event loop after a write failed (`failed` or `diskFull`).
    void setWriteFailedHandler(std::function<void(WriteOutcome)> handler) { _onWriteFailed = std::move(handler); }

    // Puts `message` where the row `oldId` stood (or the row with its own id), else by its time.
    // A row of another sender is never written over, and a deleted one stays deleted.
    QCoro::Task<WriteOutcome> put(QByteArray key, QString owner, QString peerId, QString oldId, ChatMessage message,
                                  std::optional<QString> text);
    // The texts of rows that still hold the given content, in one transaction.
    QCoro::Task<WriteOutcome> putTexts(QByteArray key, QString owner, QString peerId, QList<TextUpdate> texts);
    // The chat becomes exactly these messages in this order.
    QCoro::Task<WriteOutcome> replaceChat(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                          QHash<QString, QString> texts);
    // Lays the server's copy over the stored chat, message by message, writing only the rows that
    // change: the server's order and records stand, the texts of unchanged messages stay, our sends
    // the server has become its messages, and rows the server no longer has go (except our sends
    // on their way and the ids to keep).
    QCoro::Task<ReconcileResult> reconcile(QByteArray key, QString owner, QString peerId, MessageStream server,
                                           ReconcileRequest request);
    // Adds the messages that have no row yet (the import of an older layout).
    QCoro::Task<WriteOutcome> addMissing(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                         QHash<QString, QString> texts);
    // Sets the read time of the listed messages that have rows; gives how many changed.
    QCoro::Task<int> markRead(QByteArray key, QString owner, QString peerId, QStringList ids, IsoTime readAt);
    QCoro::Task<WriteOutcome> remove(QString owner, QString peerId, QString id);
    QCoro::Task<WriteOutcome> removeChat(QString owner, QString peerId);

    // Oldest first. `limit` > 0 gives only the newest `limit` rows.
    QCoro::Task<QList<StoredMessage>> chat(QByteArray key, QString owner, QString peerId, int limit = 0);
    QCoro::Task<ChatSlice> slice(QByteArray key, QString owner, QString peerId, SliceRequest request);
    // The stored messages of these ids that the chat has, in the order asked.
    QCoro::Task<QList<StoredMessage>> messages(QByteArray key, QString owner, QString peerId, QStringList ids);
    // Every id of the chat.
    QCoro::Task<std::shared_ptr<IdSet>> ids(QString owner, QString peerId);
    // The chat an id belongs to, of any of the owner's chats; none when no row has it.
    QCoro::Task<std::optional<QString>> chatOf(QString owner, QString id);
    QCoro::Task<qsizetype> count(QString owner, QString peerId);
    // Whether the owner has any stored message.
    QCoro::Task<bool> hasChats(QString owner);

    // Every message whose visible text (a text, an attachment's file name, a reply's text)
    // contains `needle` (lower case), at most one hit per message, newest first, with the text
    // around the match.
    QCoro::Task<QList<MessageSearchResult>> search(QByteArray key, QString owner, QString needle);
    // The same within one chat, in the chat's order.
    QCoro::Task<QList<ChatSearchHit>> searchChat(QByteArray key, QString owner, QString peerId, QString needle);

    // CryptoStoreError when the file cannot be read or the value does not open under the key.
    QCoro::Task<std::optional<QString>> sealed(QByteArray key, QString owner, QString name);
    // The values of those names that exist and open, in one read.
    QCoro::Task<QHash<QString, QString>> sealedMany(QByteArray key, QString owner, QStringList names);
    // Every entry in one transaction: all of them are on disk, or none.
    QCoro::Task<WriteOutcome> writeSealed(QByteArray key, QString owner, QList<SealedEntry> entries);
    // Names of the owner's sealed values that begin with `prefix`.
    QCoro::Task<QStringList> sealedNames(QString owner, QString prefix);

    // Channel posts. A post of a known id is written over in its place, unless it does not open
    // under the key; the others go by their time. A history makes the channel exactly its posts
    // in its order (the first copy of an id), writing only the rows that differ.
    QCoro::Task<WriteOutcome> writePosts(QByteArray key, QString owner, QString channelId, PostBatch batch);
    // Adds the posts that have no row yet (the import of an older layout).
    QCoro::Task<WriteOutcome> addMissingPosts(QByteArray key, QString owner, QString channelId, QList<ChannelMessage> posts);
    // The newest `newest` rows (all when negative), oldest first; posts that do not open under
    // the key are left out.
    QCoro::Task<QList<ChannelMessage>> posts(QByteArray key, QString owner, QString channelId, qsizetype newest = -1);

    // Marks of the owner's store (such as an import that has completed).
    QCoro::Task<std::optional<QString>> mark(QString owner, QString name);
    QCoro::Task<WriteOutcome> setMark(QString owner, QString name, QString value);

    // Waits for every call made so far.
    QCoro::Task<> flush();
    // Waits for every call made so far and for the log to be folded into the file as far as
    // they allow (tests).
    QCoro::Task<> logFolded();
    // Forgets the texts the search keeps (the key may change).
    void forgetSearchTexts();

    // The text of a message that a search looks at: its own text, an attachment's file name, a
    // reply's text; never an attachment's descriptor.
    static QString visibleText(const QString& plaintext);

    // The connection and what the search keeps, used on the worker only.
    struct Db;

private:
    QCoro::Task<WriteOutcome> report(WriteOutcome outcome);

    std::unique_ptr<SerialExecutor> _worker;
    std::shared_ptr<Db> _db;  // used on the worker only
    std::function<void(WriteOutcome)> _onWriteFailed;
};

}  // namespace qel
