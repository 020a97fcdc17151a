#pragma once

#include "models/iso_time.h"
#include "models/records.h"

#include <QByteArray>
#include <QHash>
#include <QList>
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

// One hit of the local full-text search.
struct MessageSearchResult {
    QString peerId;
    QString snippet;
    IsoTime time;
    QString messageId;  // the chat opens at it

    bool operator==(const MessageSearchResult&) const = default;
};

// The direct messages of every user of this data folder as rows of an SQLite file
// (`<folder>/messages.sqlite`), one sealed value per message: AES-256-GCM under the owner's
// local-store key over the message record and its text. The columns in clear hold what orders and
// finds a row and nothing of its content: the owner, the peer, the message id and the order key
// (the creation time in microseconds, nudged so that a saved history keeps its given order).
// Named sealed values (ratchet sessions, kept plaintexts) live beside them in the same file, so a
// run of decrypted texts and the session that opened them go to disk in one transaction.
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

    // Called on the event loop after a write failed for a full disk.
    void setDiskFullHandler(std::function<void()> handler) { _onDiskFull = std::move(handler); }

    // Puts `message` where the row `oldId` stood (or the row with its own id), else by its time.
    QCoro::Task<WriteOutcome> put(QByteArray key, QString owner, QString peerId, QString oldId, ChatMessage message,
                                  std::optional<QString> text);
    // The chat becomes exactly these messages in this order.
    QCoro::Task<WriteOutcome> replaceChat(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                          QHash<QString, QString> texts);
    // Adds the messages that have no row yet (the import of an older layout).
    QCoro::Task<WriteOutcome> addMissing(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                         QHash<QString, QString> texts);
    // Sets the read time of the listed messages that have rows; gives how many changed.
    QCoro::Task<int> markRead(QByteArray key, QString owner, QString peerId, QStringList ids, IsoTime readAt);
    QCoro::Task<WriteOutcome> removeChat(QString owner, QString peerId);

    // Oldest first. `limit` > 0 gives only the newest `limit` rows.
    QCoro::Task<QList<StoredMessage>> chat(QByteArray key, QString owner, QString peerId, int limit = 0);
    // Whether the owner has any stored message.
    QCoro::Task<bool> hasChats(QString owner);
    // Every message whose visible text (a text, an attachment's file name) contains `needle`
    // (lower case), at most one hit per message, newest first, with the text around the match.
    QCoro::Task<QList<MessageSearchResult>> search(QByteArray key, QString owner, QString needle);

    // CryptoStoreError when the file cannot be read or the value does not open under the key.
    QCoro::Task<std::optional<QString>> sealed(QByteArray key, QString owner, QString name);
    // The values of those names that exist and open, in one read.
    QCoro::Task<QHash<QString, QString>> sealedMany(QByteArray key, QString owner, QStringList names);
    // Every entry in one transaction: all of them are on disk, or none.
    QCoro::Task<WriteOutcome> writeSealed(QByteArray key, QString owner, QList<SealedEntry> entries);
    // Names of the owner's sealed values that begin with `prefix`.
    QCoro::Task<QStringList> sealedNames(QString owner, QString prefix);

    // Marks of the owner's store (such as an import that has completed).
    QCoro::Task<std::optional<QString>> mark(QString owner, QString name);
    QCoro::Task<WriteOutcome> setMark(QString owner, QString name, QString value);

    // Waits for every call made so far.
    QCoro::Task<> flush();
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
    std::function<void()> _onDiskFull;
};

}  // namespace qel
