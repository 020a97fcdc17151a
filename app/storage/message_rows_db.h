#pragma once

// What the message store's worker works with: the SQLite connection and its statements, the
// sealed form of a row, and the search texts it keeps. Used on the worker thread only.

#include "crypto/primitives.h"
#include "storage/message_rows.h"
#include "storage/message_search.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel {
class GcmOpener;
}

namespace qel::rows {

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &_s, nullptr); }
    ~Stmt() { sqlite3_finalize(_s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return _s != nullptr; }
    Stmt& bind(int i, const QString& v)
    {
        const QByteArray u = v.toUtf8();
        sqlite3_bind_text(_s, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, qint64 v)
    {
        sqlite3_bind_int64(_s, i, v);
        return *this;
    }
    Stmt& bindBlob(int i, const QByteArray& b)
    {
        sqlite3_bind_blob(_s, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return _s ? sqlite3_step(_s) : SQLITE_ERROR; }
    void reset()
    {
        sqlite3_reset(_s);
        sqlite3_clear_bindings(_s);
    }
    QString text(int c) const
    {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(_s, c)), sqlite3_column_bytes(_s, c));
    }
    // The column's UTF-8 in place: valid until the next step or reset.
    QByteArrayView textView(int c) const
    {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(_s, c));
        return QByteArrayView(text, sqlite3_column_bytes(_s, c));
    }
    QByteArray blob(int c) const
    {
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(_s, c)), sqlite3_column_bytes(_s, c));
    }
    // The column's bytes in place: valid until the next step or reset.
    QByteArray blobView(int c) const
    {
        const char* bytes = static_cast<const char*>(sqlite3_column_blob(_s, c));
        return QByteArray::fromRawData(bytes, sqlite3_column_bytes(_s, c));
    }
    sqlite3_stmt* handle() const { return _s; }
    qint64 int64(int c) const { return sqlite3_column_int64(_s, c); }

private:
    sqlite3_stmt* _s = nullptr;
};

inline bool stepOk(int rc)
{
    return rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK;
}

// What a row seals: version, the text's length (or none), the text, the record.
QByteArray rowPlain(const ChatMessage& m, const std::optional<QString>& text);
QByteArray encodeRow(const QByteArray& key, const ChatMessage& m, const std::optional<QString>& text);

struct OpenedRow {
    bool ok = false;
    std::optional<QString> text;
    QByteArray json;  // the record
};
// Opens one row; `withJson` false skips copying the record (the search needs only the text).
OpenedRow openRow(const QByteArray& key, const QByteArray& sealed, bool withJson);
OpenedRow openRow(GcmOpener& opener, const QByteArray& sealed, bool withJson);
bool opens(const QByteArray& key, const QByteArray& sealed);
std::optional<ChatMessage> decodeOne(const QByteArray& json);

// A message as the server's copy is compared with a row: the time a peer's message was read is
// left out (this device reports the reading, the server stamps its own time), whether it was is not.
ChatMessage comparable(const ChatMessage& m, const QString& selfId);
// What tells, without opening a row, that the server's copy of its message is what it holds: a
// keyed digest of the message as compared and of whether the row has a text, kept in the clear
// beside the row (`digest`; none until the row is laid over the server's copy once).
QByteArray digestKey(const QByteArray& key);
inline constexpr int kRowDigestSize = 16;
QByteArray rowDigest(const HmacSha256& digestKey, const ChatMessage& m, bool hasText, const QString& selfId);
// Which of the message's digests `digest` (kRowDigestSize bytes) is: with a text, without, or
// neither. The message is hashed once for both.
enum class DigestMatch : char { none, texted, untexted };
DigestMatch matchRowDigest(const HmacSha256& digestKey, const ChatMessage& m, const QString& selfId, const char* digest);

// The chat of a message id. Named: the planner takes the covering (owner, peer, id) index by
// its owner alone and walks every row of the owner, where (owner, id) is one look.
inline constexpr char kChatOfQuery[] = "SELECT peer FROM messages INDEXED BY messages_id WHERE owner = ? AND id = ? LIMIT 1";

// A chat's rows as a load compares them with the server's copy, read from the index that holds
// these columns without the rows' values.
inline constexpr char kStoredRowsQuery[] = "SELECT rowid, id, ord, digest FROM messages WHERE owner = ? AND peer = ?";

struct RawRow {
    QString id;
    QByteArray value;
};
// Opens rows in order; those that do not open under the key, or whose record names another id,
// are left out.
QList<StoredMessage> openRows(const QByteArray& key, std::vector<RawRow>& raw);

// The positions of `keys` in their order: rows looked up by key in that order walk the index
// forwards, page after page, instead of all over it.
template<typename Key>
std::vector<qsizetype> inKeyOrder(qsizetype count, Key key)
{
    std::vector<qsizetype> order(static_cast<size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return key(a) < key(b); });
    return order;
}

// Runs `job(i)` for i in [0, count), spread over the cores when there is much to do: a thread
// for every `perThread` items.
size_t threadsFor(size_t count, size_t perThread);
template<typename F>
void spread(size_t count, F job, size_t perThread = 4000)
{
    const size_t threads = threadsFor(count, perThread);
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i)
            job(i);
        return;
    }
    std::vector<std::thread> running;
    running.reserve(threads);
    const size_t per = (count + threads - 1) / threads;
    for (size_t t = 0; t < threads; ++t) {
        const size_t from = t * per;
        const size_t to = std::min(count, from + per);
        running.emplace_back([from, to, &job] {
            for (size_t i = from; i < to; ++i)
                job(i);
        });
    }
    for (auto& th : running)
        th.join();
}

}  // namespace qel::rows

namespace qel {

// Folds the write-ahead log into the file on a thread and a connection of its own, once the log
// has grown past kPages (and once after opening, for the log the last run left): no commit waits
// for it, as it would for SQLite's own checkpoint after a commit (the log of a long import made
// the next message take a third of a second). The fold is passive: writes go on meanwhile, and a
// fold still running when the store closes is interrupted.
class Checkpointer {
public:
    static constexpr int kPages = 1000;
    static constexpr int kLongLogPages = 4 * kPages;

    explicit Checkpointer(QByteArray path) : _path(std::move(path)) {}
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // A fold soon; requests while one runs make one more after it.
    void request();
    // Waits until no fold is wanted or running (tests).
    void waitIdle();
    // The commit hook of the writing connection.
    static int afterCommit(void* self, sqlite3* db, const char* name, int pages);

private:
    void run();

    const QByteArray _path;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _wanted = false;
    bool _folding = false;
    bool _stopping = false;
    std::atomic<int> _folded{0};  // pages of the log the last fold took in
    sqlite3* _db = nullptr;  // of the thread; interrupted under the mutex
    std::thread _thread;
};

// The connection and what the search keeps, used on the worker only.
struct MessageRows::Db {
    QString folder;
    sqlite3* db = nullptr;
    bool tried = false;
    // The last open failed for want of space: it is tried again by the next call.
    bool openFull = false;

    // The texts the search looks at, per owner, once a search or a warm-up has read them. Kept
    // up to date by every write (after its commit), so a later search reads nothing from the file.
    std::unordered_map<std::string, SearchTexts> search;
    std::vector<std::function<void()>> afterCommit;
    std::unique_ptr<Checkpointer> checkpointer;

    ~Db();

    SearchTexts* searchOf(const QString& owner);
    // Queues the row's new visible text (none: the row is gone or shows nothing).
    void indexRow(const QString& owner, const QString& peer, const QString& id, qint64 rowid, qint64 ord,
                  const std::optional<QString>& text);
    void indexDrop(const QString& owner, qint64 rowid);
    void indexDropChat(const QString& owner, const QString& peer);

    bool exec(const char* sql, int* rc = nullptr);
    bool hasColumn(const char* table, const char* column);
    bool ensure();

    // Runs `body` in one transaction; the first failing code decides the outcome.
    template<typename F>
    WriteOutcome transaction(F body)
    {
        if (!ensure())
            return openFull ? WriteOutcome::diskFull : WriteOutcome::failed;
        int rc = SQLITE_OK;
        afterCommit.clear();
        if (!exec("BEGIN IMMEDIATE", &rc))
            return rc == SQLITE_FULL ? WriteOutcome::diskFull : WriteOutcome::failed;
        rc = body();
        if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
            exec("COMMIT", &rc);
        if (rc == SQLITE_OK) {
            for (const auto& apply : afterCommit)
                apply();
        }
        afterCommit.clear();
        if (rc != SQLITE_OK)
            return rolledBack(rc);
        return WriteOutcome::written;
    }

    // Runs `body` in one read transaction: its statements share one snapshot of the file and
    // one lock of the log, where each would otherwise take its own (most of a look-up by key).
    template<typename F>
    auto reading(F body)
    {
        const bool began = exec("BEGIN");
        auto result = body();
        if (began)
            exec("COMMIT");
        return result;
    }

    // Runs `body` with a page cache wide enough for `rows` rows at random places (a run of texts
    // and their kept copies), then gives the pages beyond the usual cache back: with the usual
    // one, a transaction that touches a few thousand pages writes them to the log before it ends
    // and reads them back.
    template<typename F>
    auto widened(qsizetype rows, F body)
    {
        if (rows < kWideRows)
            return body();
        const qint64 usual = cacheSize();
        setCacheSize(kWideCacheKiB);
        auto result = body();
        setCacheSize(usual);
        return result;
    }
    static constexpr qsizetype kWideRows = 1000;
    static constexpr qint64 kWideCacheKiB = -8 * 1024;  // as the pragma takes it: negative, in KiB
    qint64 cacheSize();
    void setCacheSize(qint64 size);

private:
    WriteOutcome rolledBack(int rc);
};

}  // namespace qel

namespace qel::rows {

// Inside a transaction of `rows`; each gives the first failing SQLite code, or SQLITE_OK.
int insertAll(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
              const QList<ChatMessage>& messages, const QHash<QString, QString>& texts, bool orIgnore);
// A list that the rows of one chat or one channel become: where its rows are and what they seal,
// and what follows a row written or dropped (the search's texts).
struct RowList {
    const char* table = "messages";
    const char* parentColumn = "peer";
    size_t size = 0;
    std::function<QString(size_t)> id;
    std::function<qint64(size_t)> time;       // microseconds since the epoch
    std::function<QByteArray(size_t)> plain;  // what the row seals
    std::function<void(size_t, qint64 rowid, qint64 ord)> written;
    std::function<void(qint64 rowid)> dropped;
    const HistoryGaps* gaps = nullptr;  // of the answer the list came from
};
// The rows become exactly the list in its order (the first copy of an id), writing only those
// that differ; a row that does not open under the key is neither written over nor dropped, nor is
// one that the gaps of the list's answer may hold.
int syncRows(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& parent, const RowList& list);
// Makes the chat's rows exactly `messages` in their order, writing only the rows that differ.
int syncChat(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
             const QList<ChatMessage>& messages, const QHash<QString, QString>& texts);
// One transaction of its own.
ReconcileResult reconcileChat(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
                              const MessageStream& server, const ReconcileRequest& request);

}  // namespace qel::rows
