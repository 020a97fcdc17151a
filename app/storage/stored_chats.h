#pragma once

#include "base/async_chain.h"
#include "storage/message_rows.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class SealedValues;

// The owner's direct chats in the message store (MessageRows): every call reaches the store's
// worker in the order it was made, so a read made after a write sees it, and chats read or
// written while the older layout is being moved in wait for that. Texts that stand for a failed
// decryption are shown, never kept: they are left out of every write.
class StoredChats {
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

    // `needle` in lower case.
    QCoro::Task<QList<MessageSearchResult>> search(QString needle);
    QCoro::Task<QList<ChatSearchHit>> searchChat(QString peerId, QString needle);
    QCoro::Task<> warmSearch();

    // Moves the owner's chats and kept texts of the older layout into the message store; the
    // older values go only once all of them are there.
    QCoro::Task<> importLegacy();
    QCoro::Task<> forgetSealed(QStringList names);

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

    SealedValues& _values;
    const QString _owner;
    std::unique_ptr<MessageRows> _rows;
    std::shared_ptr<AsyncLock> _gate;
    std::shared_ptr<AsyncLock> _importLock;
    bool _importing = false;
    bool _searchWarmed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace qel
