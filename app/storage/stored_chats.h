#pragma once

#include "base/async_chain.h"
#include "storage/message_rows.h"

#include <QHash>
#include <QObject>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <type_traits>

namespace qel {

class SealedValues;

// The owner's direct chats and channel posts in the message store (MessageRows): every call
// reaches the store's worker in the order it was made, so a read made after a write sees it, and
// chats read or written while the older layout is being moved in wait for that. Texts that stand
// for a failed decryption are shown, never kept: they are left out of every write.
//
// The posts saved for a channel wait for its writer, which hands all that waits to the worker in
// one transaction once the one before is done: a flood of posts costs a few writes of many rows.
// A read of the channel takes what waits along first. A QObject for guarded(): the steps of the
// import end with it.
class StoredChats : public QObject {
public:
    StoredChats(SealedValues& values, QString folder);
    ~StoredChats();
    StoredChats(const StoredChats&) = delete;
    StoredChats& operator=(const StoredChats&) = delete;

    MessageRows& rows() { return *_rows; }

    QCoro::Task<> saveHistory(QString peerId, QList<ChatMessage> messages, QHash<QString, QString> texts);
    QCoro::Task<> put(QString peerId, QString oldId, ChatMessage message, std::optional<QString> text);
    QCoro::Task<> putTexts(QString peerId, QList<TextUpdate> texts);
    QCoro::Task<> markRead(QString peerId, QStringList ids, IsoTime readAt);
    QCoro::Task<> remove(QString peerId, QString id);
    QCoro::Task<ReconcileResult> reconcile(QString peerId, MessageStream server, ReconcileRequest request);
    QCoro::Task<QList<StoredMessage>> all(QString peerId);
    QCoro::Task<ChatSlice> slice(QString peerId, SliceRequest request);
    QCoro::Task<QList<StoredMessage>> byIds(QString peerId, QStringList ids);
    QCoro::Task<std::shared_ptr<IdSet>> ids(QString peerId);
    QCoro::Task<qsizetype> count(QString peerId);
    QCoro::Task<std::optional<QString>> chatOf(QString messageId);
    QCoro::Task<bool> hasChats();

    // A saved history replaces the channel's posts; a post replaces the one of its id. Both are
    // taken at once: the writer stores them (see flush()).
    void saveChannelHistory(QString channelId, QList<ChannelMessage> posts, HistoryGaps gaps = {});
    void saveChannelPost(QString channelId, ChannelMessage post);
    // The newest `newest` posts (all when negative), oldest first.
    QCoro::Task<QList<ChannelMessage>> channelPosts(QString channelId, qsizetype newest = -1);

    // `needle` in lower case.
    QCoro::Task<QList<MessageSearchResult>> search(QString needle);
    QCoro::Task<QList<ChatSearchHit>> searchChat(QString peerId, QString needle);

    // Moves the owner's chats, kept texts and channel histories of the older layout into the
    // message store; the older values go only once all of them are there.
    QCoro::Task<> importLegacy();
    QCoro::Task<bool> forgetSealed(QStringList names);

    // Hands every channel's waiting posts to the worker and waits for all it was given.
    QCoro::Task<> flush();
    // Forgets the search texts (the key may change).
    void reset();

    // A text that stands for a failed decryption.
    static bool isFailureText(const QString& text);

private:
    // A turn at the rows: the key, and the order kept until the call is handed over.
    struct Turn {
        std::optional<QByteArray> key;
        AsyncLock::Guard guard;
    };
    QCoro::Task<Turn> turn();
    QCoro::Task<std::optional<QByteArray>> keyAfterImport();

    // What every call does: it takes its turn, starts its job on the rows with the key (none when
    // it is not available), hands the turn on and awaits the job. `start` returns the job.
    template<typename Start>
    std::invoke_result_t<Start, const std::optional<QByteArray>&> inTurn(Start start);

    void scheduleChannelWrite(const QString& channelId);
    QCoro::Task<> channelWriter(QString channelId);
    // Starts the write of what waits for the channel, in the caller's turn; none when nothing waits.
    std::optional<QCoro::Task<WriteOutcome>> handOverPosts(const std::optional<QByteArray>& key, const QString& channelId);
    // The same, not awaited: for a read or a flush that the worker runs behind it.
    void sendPostsAhead(const std::optional<QByteArray>& key, const QString& channelId);

    SealedValues& _values;
    const QString _owner;
    std::unique_ptr<MessageRows> _rows;
    std::shared_ptr<AsyncLock> _gate;
    std::shared_ptr<AsyncLock> _importLock;
    bool _importing = false;
    // Posts of each channel waiting for its writer.
    struct WaitingPosts {
        PostBatch batch;
        QHash<QString, qsizetype> at;  // post id -> its place in batch.posts
        bool writing = false;          // a writer runs for the channel
    };
    QHash<QString, WaitingPosts> _waiting;
};

}  // namespace qel
