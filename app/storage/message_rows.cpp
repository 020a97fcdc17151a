/*
 * Keeps the chat messages of each owner in an SQLite database, with message values sealed under a
 * key that the caller passes in, together with named sealed values and plain marks. An
 * asynchronous method copies or moves its arguments into a job for one worker, which alone uses
 * the main connection; the coroutine then awaits the job's result. Writes run in a transaction,
 * and their outcome passes through `report()`, which tells a handler of failures. Beside the
 * value, a row may carry a digest, which has to fit the value or be empty, so code that changes a
 * value must take care of both. Search works on visible texts held in memory for each owner: the
 * first search builds them, and the writes below keep them in step with the table.
 */
#include "storage/message_rows.h"

#include "base/log_service.h"
#include "base/serial_executor.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "storage/message_rows_db.h"

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <atomic>
#include <optional>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qel {

using namespace rows;

namespace {

const QString kMessageRowsTag = QStringLiteral("MessageRows");

// Reading every row of a long chat, or the server's whole history of it, leaves tens of megabytes
// free in the heaps of the threads that did it (this worker's and those that helped); they go back.
void giveBackFreedHeap()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Whether a row's digest is that of the row as it stands (laid over the server's copy): then a read
// mark or a text this device writes into it comes with the digest of the row as now written, so
// the next load finds it unchanged. Otherwise it is cleared, as the trigger would leave it.
bool digestHolds(const HmacSha256& rowKey, const QByteArray& old, const ChatMessage& m, bool hasText, const QString& self)
{
    // A row without a digest, or with one of another length, answers false here before anything is
    // hashed.
    return old.size() == kRowDigestSize && rowDigest(rowKey, m, hasText, self) == old;
}

// Writes a row's value and its new digest together (none: NULL). A digest equal to the old one is
// cleared by the trigger, as after any other write of the value, and is written again on its own.
int writeOwn(Stmt& update, Stmt& stamp, qint64 rowid, const QByteArray& sealed, const QByteArray& old, const QByteArray& digest)
{
    // `sqlite3_reset` leaves the bindings of the previous row in place, which is why parameter 2
    // is bound on both paths below, to NULL when there is no digest.
    update.reset();
    update.bindBlob(1, sealed).bind(3, rowid);
    if (digest.isEmpty())
        sqlite3_bind_null(update.handle(), 2);
    else
        update.bindBlob(2, digest);
    const int rc = update.step();
    // The digest takes in whether a row has a text, not the text itself. Replacing one text by
    // another without a new read mark therefore gives the same digest as before, and that is the
    // case that goes on to the second statement.
    if (!stepOk(rc) || digest.isEmpty() || digest != old)
        return rc;
    stamp.reset();
    stamp.bindBlob(1, digest).bind(2, rowid);
    return stamp.step();
}

// Reads the owner's rows of [from, to] (rowids) over `conn` and packs their texts into `out`,
// each row opened as it is read: no sealed value is kept past its row.
void readSearchTexts(sqlite3* conn, const QByteArray& key, const QString& owner, qint64 from, qint64 to, SearchTexts& out)
{
    // By rowid, not by the owner's index: the table is read in its own order, page after page.
    Stmt q(conn, "SELECT rowid, peer, id, ord, value FROM messages WHERE rowid BETWEEN ? AND ? AND +owner = ?");
    q.bind(1, from).bind(2, to).bind(3, owner);
    // One opener serves the whole range, so the key is set up once and not again for each row.
    std::optional<GcmOpener> opener;
    try {
        opener.emplace(key);
    } catch (const std::exception&) {
        return;  // no row opens under it
    }
    QByteArray peer;
    while (q.step() == SQLITE_ROW) {
        // The view points into SQLite's own memory and holds until the next step, which is long
        // enough to open the row. Callers that go on to decode the message pass true as the last
        // argument; here only the text is used.
        OpenedRow r = openRow(*opener, q.blobView(4), false);
        // Rows that do not open under this key, or have no text yet, stay out of the search.
        if (!r.ok || !r.text)
            continue;
        QString visible = MessageRows::visibleText(*r.text);
        if (q.blobView(1) != peer)
            peer = q.blob(1);  // one copy shared by the rows of a chat
        out.put(q.int64(0), peer, q.blob(2), q.int64(3), visible);
        // Qt strings share a buffer until one of them is changed. When the visible text is the
        // whole text, the first fill detaches `visible` and writes to its copy only, so `r.text`
        // needs a fill of its own.
        visible.fill(QLatin1Char(' '));
        r.text->fill(QLatin1Char(' '));
    }
}

// A connection of its own for a thread that reads beside the worker; none when it cannot open.
sqlite3* readerOf(const char* path)
{
    sqlite3* reader = nullptr;
    // SQLite gives no file name for a database in memory, and a second connection could not see
    // such a database anyway. Without the CREATE flag a missing file is an error and is not made
    // anew. NOMUTEX requires that one thread at a time uses the connection.
    if (!path || !*path || sqlite3_open_v2(path, &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be closed; closing a null one does
        // nothing.
        sqlite3_close_v2(reader);
        return nullptr;
    }
    // A lock held by another connection is waited for, up to five seconds, before a read gives up.
    sqlite3_busy_timeout(reader, 5000);
    // The last connection to close normally runs a checkpoint of the write-ahead log. This keeps a
    // short-lived reader from ever doing that work.
    sqlite3_db_config(reader, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return reader;
}

// The texts the search looks at, read once from every row of the owner at the first search, not
// before: for 100,000 messages they hold 35 MiB that a chat read without a search never needs.
// Opening the rows is most of the first search's time (about 80 ms for 100,000): the table is
// read in ranges of rowids by a few threads, each over its own connection, while the worker waits
// (so no write comes between). The ranges are more than the threads, taken in turn, so that a
// thread the machine runs slower holds up none.
SearchTexts& searchTextsOf(MessageRows::Db& db, const QByteArray& key, const QString& owner)
{
    // Later searches end here, until `forgetSearchTexts()` clears the map.
    if (SearchTexts* built = db.searchOf(owner))
        return *built;
    // These values stand for an empty table: MIN and MAX are then NULL, the span becomes 0, and
    // the one query that follows asks for rowids between 0 and -1, which matches nothing.
    qint64 first = 0;
    qint64 last = -1;
    {
        // The bounds are those of the whole table, other owners included; `readSearchTexts()`
        // picks out the owner's rows.
        Stmt q(db.db, "SELECT MIN(rowid), MAX(rowid) FROM messages");
        if (q.step() == SQLITE_ROW && sqlite3_column_type(q.handle(), 0) != SQLITE_NULL) {
            first = q.int64(0);
            last = q.int64(1);
        }
    }
    const size_t span = last >= first ? size_t(last - first + 1) : 0;
    const size_t threads = threadsFor(span, 4000);
    const size_t ranges = threads == 1 ? 1 : threads * 4;
    // Rounded up so that the ranges cover the last rowid. With rowids 1 to 100,000 and 4 threads
    // there are 16 ranges, and (100,000 + 15) / 16 gives 6,250: range 0 reads 1 to 6,250 and range
    // 15 reads 93,751 to 100,000. Gaps left by deleted rows count too, so ranges can differ in how
    // many rows they hold.
    const qint64 per = qint64((span + ranges - 1) / ranges);
    const auto readRange = [&](sqlite3* conn, size_t range, SearchTexts& out) {
        const qint64 from = first + qint64(range) * per;
        readSearchTexts(conn, key, owner, from, std::min(last, from + per - 1), out);
    };
    // Each range fills its own element, so the threads need no lock and the pieces can be merged
    // in range order afterwards.
    std::vector<SearchTexts> read(ranges);
    // Bytes and not `vector<bool>`: threads set different elements at the same time, and packed
    // bits would share a byte. With a single thread the flag starts at 1, which sends the whole
    // table to the worker's loop below.
    std::vector<uint8_t> unread(ranges, threads == 1 ? 1 : 0);
    if (threads > 1) {
        // Asked here: the worker's connection is used on the worker only.
        const char* path = sqlite3_db_filename(db.db, "main");
        std::atomic<size_t> next{0};
        spread(threads, [&](size_t) {
            sqlite3* reader = readerOf(path);
            // The shared counter hands out each range once. A thread that got no connection takes
            // ranges as well, but only flags them for the worker.
            for (size_t range = next++; range < ranges; range = next++) {
                if (reader)
                    readRange(reader, range, read[range]);
                else
                    unread[range] = 1;
            }
            sqlite3_close_v2(reader);
        }, 1);
    }
    // What no connection of its own could read is read over the worker's.
    for (size_t range = 0; range < ranges; ++range)
        if (unread[range])
            readRange(db.db, range, read[range]);
    // The entry is created only now, after the reads, because its presence is what the check at
    // the top takes as "built".
    SearchTexts& built = db.search[owner.toStdString()];
    built.absorb(read);
    // Swapping with an empty vector releases its storage, which `clear()` would keep, so that the
    // trim on the next line can hand it back.
    std::vector<SearchTexts>().swap(read);
    giveBackFreedHeap();
    // The reference points into `db.search`, which `forgetSearchTexts()` clears on this same
    // worker. It must be used within the current job and not carried out of it.
    return built;
}

// A chat's row as a look-up by id finds it.
struct RowOfId {
    bool found = false;
    qint64 rowid = 0;
    // The row's place in its chat. `put()` sets it to the creation time in microseconds when it
    // inserts a row and leaves it alone when it updates one.
    qint64 ord = 0;
    QByteArray value;
    QByteArray digest;
};

// The rows of `ids`, in their places (one per id; `found` false for an id the chat lacks). Many
// ids that lie close together in the chat's order (a run of texts: consecutive messages) are
// read in one pass over that stretch of it, which walks the table forwards; what that pass does
// not find, and a few ids, are looked up one by one, in key order. `failed` gets the first code
// of a read that failed.
std::vector<RowOfId> rowsOfIds(sqlite3* db, const QString& owner, const QString& peer, const QStringList& ids, int& failed)
{
    // Shorter lists go straight to the single look-ups.
    constexpr qsizetype kStretchFrom = 64;
    std::vector<RowOfId> rows(size_t(ids.size()));
    Stmt find(db, "SELECT rowid, ord, value, digest FROM messages WHERE owner = ? AND peer = ? AND id = ?");
    const auto lookUp = [&](qsizetype i) {
        // The statement is prepared once and reused for each id; it has to be reset before it can
        // take new bindings.
        find.reset();
        find.bind(1, owner).bind(2, peer).bind(3, ids[i]);
        const int rc = find.step();
        if (rc == SQLITE_ROW)
            rows[size_t(i)] = {true, find.int64(0), find.int64(1), find.blob(2), find.blob(3)};
        else if (rc != SQLITE_DONE && failed == SQLITE_OK)
            failed = rc;
        return rc;
    };
    qsizetype left = ids.size();
    // The first and the last id mark the ends of the stretch, so both must exist. If only the
    // first is found, `left` keeps the full count and the last loop passes over the place already
    // filled.
    if (ids.size() >= kStretchFrom && lookUp(0) == SQLITE_ROW && lookUp(ids.size() - 1) == SQLITE_ROW) {
        left -= 2;
        QHash<QByteArray, qsizetype> wanted;
        wanted.reserve(ids.size());
        // Holds the ids between the two ends. When an id occurs twice, the later place wins in the
        // hash; the earlier one stays open and is filled by a look-up at the end.
        for (qsizetype i = 1; i + 1 < ids.size(); ++i)
            wanted.insert(ids[i].toUtf8(), i);
        // The ids may run from old to new or from new to old, hence min and max. Rows whose `ord`
        // lies outside these bounds are not lost, they are left to the look-ups.
        const qint64 from = std::min(rows.front().ord, rows.back().ord);
        const qint64 to = std::max(rows.front().ord, rows.back().ord);
        // Rows between them that are not asked for (they have their texts) are read too, up to
        // as many again as asked: a wider stretch is left to the look-ups.
        Stmt stretch(db, "SELECT rowid, ord, id, value, digest FROM messages WHERE owner = ? AND peer = ? "
                         "AND ord BETWEEN ? AND ? LIMIT ?");
        // For 100 ids at most 200 rows are read, the two ends among them, however many rows the
        // stretch holds.
        stretch.bind(1, owner).bind(2, peer).bind(3, from).bind(4, to).bind(5, 2 * ids.size());
        int rc;
        while (left > 0 && (rc = stretch.step()) == SQLITE_ROW) {
            const auto at = wanted.constFind(stretch.blobView(2));
            // Several rows can lie at the same `ord` as the ends or between them without being
            // asked for; a place already filled is not filled again.
            if (at == wanted.cend() || rows[size_t(*at)].found)
                continue;
            // `blob()` and not `blobView()`, since these bytes are kept beyond the next step.
            rows[size_t(*at)] = {true, stretch.int64(0), stretch.int64(1), stretch.blob(3), stretch.blob(4)};
            --left;
        }
        // With ids still open the loop can only have ended on a step, so `rc` is set. SQLITE_DONE
        // stands for the end of the stretch as well as for the limit, and neither is a failure.
        if (left > 0 && rc != SQLITE_DONE && failed == SQLITE_OK)
            failed = rc;
    }
    if (left > 0) {
        for (const qsizetype i : inKeyOrder(ids.size(), [&](qsizetype at) -> const QString& { return ids[at]; }))
            if (!rows[size_t(i)].found)
                lookUp(i);
    }
    return rows;
}

}  // namespace

// --- the interface ---------------------------------------------------------------------------------

MessageRows::MessageRows(QString folder)
    : _worker(std::make_unique<SerialExecutor>("qel-messages")), _db(std::make_shared<Db>())
{
    // Nothing is opened here. The reading jobs call `ensure()` first, on the worker, and answer
    // with an empty result or an error when it fails.
    _db->folder = std::move(folder);
}

// The close is queued like any other job, so it comes after the work already waiting and runs on
// the thread that uses the connection. The job holds its own share of `_db`, and `drain()` waits
// for it before the members go.
MessageRows::~MessageRows()
{
    _worker->run([db = _db] {
        if (db->db) {
            sqlite3_close_v2(db->db);
            db->db = nullptr;
        }
    });
    _worker->drain();
}

// Hands the outcome through unchanged, so callers can end with it. It runs in the awaiting
// coroutine after the job is done, not within the job, and the handler may be unset.
QCoro::Task<WriteOutcome> MessageRows::report(WriteOutcome outcome)
{
    if (outcome != WriteOutcome::written && _onWriteFailed)
        _onWriteFailed(outcome);
    co_return outcome;
}

// Gives what a reader would see of a text. Only texts that begin with a brace are parsed: an
// attachment yields its file name, or an empty string if it has none, and a reply yields its own
// text. Anything that parses as neither, such as "{hello", comes back whole.
QString MessageRows::visibleText(const QString& plaintext)
{
    if (plaintext.startsWith(QLatin1Char('{'))) {
        if (const std::optional<MediaAttachment> a = MediaAttachment::tryParse(plaintext))
            return a->filename.value_or(QString());
        if (const std::optional<ReplyText> r = ReplyText::tryParse(plaintext))
            return r->text;
    }
    return plaintext;
}

// Stores one message, with `oldId` as the id its row may still have and `message.id` as the one it
// gets. An existing row is rewritten in place after checks on what it holds; otherwise a new one
// is inserted.
QCoro::Task<WriteOutcome> MessageRows::put(QByteArray key, QString owner, QString peerId, QString oldId, ChatMessage message,
                                           std::optional<QString> text)
{
    auto job = _worker->run([db = _db, key, owner, peerId, oldId, message, text] {
        QByteArray sealed;
        try {
            // Sealed before the transaction begins, so a failure here leaves the table untouched
            // and the transaction does not last longer for it.
            sealed = encodeRow(key, message, text);
        } catch (const std::exception&) {
            return WriteOutcome::failed;
        }
        return db->transaction([&]() -> int {
            Stmt find(db->db, "SELECT rowid, value FROM messages WHERE owner = ? AND peer = ? AND id = ?");
            find.bind(1, owner).bind(2, peerId).bind(3, oldId);
            int rc = find.step();
            std::optional<qint64> at;
            QByteArray was;
            if (rc == SQLITE_ROW) {
                at = find.int64(0);
                was = find.blob(1);
            } else if (rc != SQLITE_DONE) {
                return rc;
            }
            // The row may already have its new id. If a message went from "a" to "b" and the same
            // call comes again, nothing is found under "a", and without this second look a
            // duplicate would be inserted.
            if (!at && oldId != message.id) {
                find.reset();
                find.bind(1, owner).bind(2, peerId).bind(3, message.id);
                rc = find.step();
                if (rc == SQLITE_ROW) {
                    at = find.int64(0);
                    was = find.blob(1);
                } else if (rc != SQLITE_DONE) {
                    return rc;
                }
            }
            if (at) {
                const OpenedRow old = openRow(key, was, true);
                if (!old.ok) {
                    // Sealed under another key (lost or replaced): kept for a key restore.
                    Log::warn(kMessageRowsTag, QStringLiteral("A stored message does not open under this user's key; it is not written over"));
                    // An OK and not an error code: keeping the old row is a decision, not a failed
                    // write.
                    return SQLITE_OK;
                }
                // The sender and deletion checks need the stored message; if its JSON does not
                // decode, they are passed over.
                if (const std::optional<ChatMessage> stored = decodeOne(old.json)) {
                    if (stored->senderId != message.senderId) {
                        Log::warn(kMessageRowsTag, QStringLiteral("Message %1 of another sender is not written over").arg(message.id));
                        return SQLITE_OK;
                    }
                    if (stored->deletedAt && !message.deletedAt)
                        return SQLITE_OK;  // deleted for everyone: a late write of its text stays out
                }
                // In place, also when its time changed; a copy under the new id goes.
                Stmt copy(db->db, "SELECT rowid FROM messages WHERE owner = ? AND peer = ? AND id = ? AND rowid <> ?");
                // The last condition leaves out the row being updated, which would otherwise be
                // found as its own copy whenever the id stays the same.
                copy.bind(1, owner).bind(2, peerId).bind(3, message.id).bind(4, *at);
                rc = copy.step();
                if (rc == SQLITE_ROW) {
                    const qint64 other = copy.int64(0);
                    Stmt drop(db->db, "DELETE FROM messages WHERE rowid = ?");
                    drop.bind(1, other);
                    rc = drop.step();
                    if (!stepOk(rc))
                        return rc;
                    // The row's text must leave the search too, or a hit would point at a row that
                    // is gone.
                    db->indexDrop(owner, other);
                } else if (rc != SQLITE_DONE) {
                    return rc;
                }
                // `ord` is left as it is and read back for the search entry. The digest is not
                // written here, so it is cleared by the trigger and cannot vouch for the new
                // value.
                Stmt update(db->db, "UPDATE messages SET id = ? , value = ? WHERE rowid = ? RETURNING ord");
                update.bind(1, message.id).bindBlob(2, sealed).bind(3, *at);
                rc = update.step();
                if (rc == SQLITE_ROW) {
                    db->indexRow(owner, peerId, message.id, *at, update.int64(0), text);
                    // The first step returned the row of RETURNING; this one brings the statement
                    // to its end, and its code is the one that counts.
                    rc = update.step();
                }
                return rc;
            }
            Stmt insert(db->db, "INSERT INTO messages (owner, peer, id, ord, value) VALUES (?, ?, ?, ?, ?)");
            insert.bind(1, owner).bind(2, peerId).bind(3, message.id).bind(4, message.createdAt.microsSinceEpoch()).bindBlob(5, sealed);
            rc = insert.step();
            // The new rowid is asked for at once, since the next insert on this connection would
            // replace it.
            if (stepOk(rc))
                db->indexRow(owner, peerId, message.id, sqlite3_last_insert_rowid(db->db), message.createdAt.microsSinceEpoch(), text);
            return rc;
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

// Adds texts, and read marks where there are none, to rows already stored. It works in three
// passes: the worker reads the rows, several threads open and seal them again, and the worker
// writes the changed ones. SQLite is thus used by one thread while the costly cryptography is
// shared out.
QCoro::Task<WriteOutcome> MessageRows::putTexts(QByteArray key, QString owner, QString peerId, QList<TextUpdate> texts)
{
    auto job = _worker->run([db = _db, key, owner, peerId, texts = std::move(texts)] {
        const WriteOutcome outcome = db->widened(texts.size(), [&] { return db->transaction([&]() -> int {
            struct Found {
                qint64 rowid = 0;
                qint64 ord = 0;
                QByteArray value;
                QByteArray old;  // digest
                QByteArray sealed;
                QByteArray digest;
                bool write = false;
            };
            std::vector<Found> found(size_t(texts.size()));
            const HmacSha256 rowKey(digestKey(key));
            QStringList ids;
            ids.reserve(texts.size());
            for (const TextUpdate& t : texts)
                ids.append(t.id);
            int unread = SQLITE_OK;
            std::vector<RowOfId> rows = rowsOfIds(db->db, owner, peerId, ids, unread);
            // A failed read must not pass for missing ids, so it ends the batch before anything is
            // written.
            if (unread != SQLITE_OK)
                return unread;
            // Ids without a row keep an empty `value`, which the next pass takes as the sign to
            // skip them. The index still matches that of `texts`.
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].found)
                    found[i] = {rows[i].rowid, rows[i].ord, std::move(rows[i].value), std::move(rows[i].digest), {}, {}, false};
            std::vector<RowOfId>().swap(rows);
            std::atomic<bool> failed{false};
            // Call i touches only `found[i]`, so no lock is needed; the one thing the calls share
            // for writing is the atomic flag.
            spread(found.size(), [&](size_t i) {
                Found& f = found[i];
                if (f.value.isEmpty())
                    return;
                OpenedRow row = openRow(key, f.value, true);
                // The sealed bytes are released as soon as they are opened, so a large batch does
                // not hold the old and the new values of all its rows together.
                f.value = QByteArray();
                if (!row.ok)
                    return;
                std::optional<ChatMessage> m = decodeOne(row.json);
                secureWipe(row.json);
                const TextUpdate& t = texts[qsizetype(i)];
                // The update applies only to the message it was made for. If the row has since
                // been deleted for everyone or holds other content, it stays as it is.
                if (!m || m->id != t.id || m->deletedAt || m->content != t.content)
                    return;
                // A read mark is only added here; one that is already set keeps its time, unlike
                // in `markRead()`.
                const bool marks = t.readAt && !m->readAt;
                if (row.text == t.text && !marks)
                    return;
                // Must be asked before `readAt` changes: the old digest describes the row as it
                // was loaded and would not match the altered message.
                const bool holds = digestHolds(rowKey, f.old, *m, row.text.has_value(), owner);
                if (marks)
                    m->readAt = t.readAt;
                // True because the row has a text once this write is done. A row that had none and
                // a digest that held gets one for its new state here; where the old one did not
                // hold, `digest` stays empty and NULL is written.
                if (holds)
                    f.digest = rowDigest(rowKey, *m, true, owner);
                try {
                    f.sealed = encodeRow(key, *m, t.text);
                    f.write = true;
                } catch (const std::exception&) {
                    failed.store(true);
                }
            }, 500);
            // Nothing has been written up to this point, so one value that cannot be sealed stops
            // the batch as a whole.
            if (failed.load())
                return SQLITE_ERROR;
            Stmt update(db->db, "UPDATE messages SET value = ?, digest = ? WHERE rowid = ?");
            Stmt stamp(db->db, "UPDATE messages SET digest = ? WHERE rowid = ?");
            // Writing by rowid goes through the table in one direction. Ids that were not found
            // sort first with rowid 0 and are skipped because `write` is false.
            for (const qsizetype at : inKeyOrder(texts.size(), [&](qsizetype k) { return found[size_t(k)].rowid; })) {
                const size_t i = size_t(at);
                if (!found[i].write)
                    continue;
                const int rc = writeOwn(update, stamp, found[i].rowid, found[i].sealed, found[i].old, found[i].digest);
                if (!stepOk(rc))
                    return rc;
                // Comes after the row is written, so a failed update does not put its text into
                // the search.
                db->indexRow(owner, peerId, texts[qsizetype(i)].id, found[i].rowid, found[i].ord, texts[qsizetype(i)].text);
            }
            return SQLITE_OK;
        }); });
        return outcome;
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<WriteOutcome> MessageRows::replaceChat(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                                   QHash<QString, QString> texts)
{
    auto job = _worker->run([db = _db, key, owner, peerId, messages = std::move(messages), texts = std::move(texts)] {
        return db->transaction([&]() -> int {
            const int rc = rows::syncChat(*db, key, owner, peerId, messages, texts);
            // A chat with messages shows itself by its rows, so the mark is written only for an
            // empty list, in the same transaction as the sync.
            if (!stepOk(rc) || !messages.isEmpty())
                return rc;
            // A chat saved empty is still a chat of this device.
            Stmt mark(db->db, "INSERT OR REPLACE INTO marks (owner, name, value) VALUES (?, ?, '1')");
            // `hasChats()` looks for this "chat:" prefix; the two must be changed together.
            mark.bind(1, owner).bind(2, QStringLiteral("chat:") + peerId);
            return mark.step();
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<ReconcileResult> MessageRows::reconcile(QByteArray key, QString owner, QString peerId, MessageStream server,
                                                    ReconcileRequest request)
{
    auto job = _worker->run([db = _db, key, owner, peerId, server = std::move(server), request = std::move(request)] {
        // The result travels behind a shared pointer because a future keeps a copy of its result;
        // this way only the pointer is copied.
        auto result = std::make_shared<ReconcileResult>(rows::reconcileChat(*db, key, owner, peerId, server, request));
        giveBackFreedHeap();
        return result;
    });
    const std::shared_ptr<ReconcileResult> result = co_await job;
    // Awaited for the call to the handler; the outcome itself reaches the caller within the
    // result.
    co_await report(result->outcome);
    ReconcileResult out = std::move(*result);
    co_return out;
}

QCoro::Task<WriteOutcome> MessageRows::addMissing(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                                  QHash<QString, QString> texts)
{
    auto job = _worker->run([db = _db, key, owner, peerId, messages = std::move(messages), texts = std::move(texts)] {
        return db->transaction([&]() -> int { return rows::insertAll(*db, key, owner, peerId, messages, texts, true); });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

// Sets the read time on the given messages and returns how many rows changed. Ids without a row,
// rows that do not open or decode, and rows that already have this time are skipped and not
// counted. A different earlier time is replaced.
QCoro::Task<int> MessageRows::markRead(QByteArray key, QString owner, QString peerId, QStringList ids, IsoTime readAt)
{
    struct Result {
        WriteOutcome outcome = WriteOutcome::written;
        int changed = 0;
    };
    auto job = _worker->run([db = _db, key, owner, peerId, ids, readAt] {
        Result result;
        result.outcome = db->transaction([&]() -> int {
            Stmt find(db->db, "SELECT rowid, value, digest FROM messages WHERE owner = ? AND peer = ? AND id = ?");
            Stmt update(db->db, "UPDATE messages SET value = ?, digest = ? WHERE rowid = ?");
            Stmt stamp(db->db, "UPDATE messages SET digest = ? WHERE rowid = ?");
            const HmacSha256 rowKey(digestKey(key));
            for (const QString& id : ids) {
                find.reset();
                find.bind(1, owner).bind(2, peerId).bind(3, id);
                const int rc = find.step();
                if (rc == SQLITE_DONE)
                    continue;
                if (rc != SQLITE_ROW)
                    return rc;
                const qint64 rowid = find.int64(0);
                OpenedRow row = openRow(key, find.blob(1), true);
                if (!row.ok)
                    continue;
                std::optional<ChatMessage> m = decodeOne(row.json);
                secureWipe(row.json);
                if (!m || m->id != id || m->readAt == readAt)
                    continue;
                const QByteArray old = find.blob(2);
                // As in `putTexts()`, the question comes before the change to `readAt`.
                const bool holds = digestHolds(rowKey, old, *m, row.text.has_value(), owner);
                m->readAt = readAt;
                QByteArray sealed;
                try {
                    sealed = encodeRow(key, *m, row.text);
                } catch (const std::exception&) {
                    return SQLITE_ERROR;
                }
                // The text goes back as it was, so whether there is one does not change; only the
                // read mark makes the digest differ.
                const QByteArray digest = holds ? rowDigest(rowKey, *m, row.text.has_value(), owner) : QByteArray();
                const int u = writeOwn(update, stamp, rowid, sealed, old, digest);
                if (!stepOk(u))
                    return u;
                ++result.changed;
            }
            return SQLITE_OK;
        });
        return result;
    });
    const Result result = co_await job;
    co_await report(result.outcome);
    // The count was taken while the transaction was still open, so it means something only if the
    // transaction went through.
    co_return result.outcome == WriteOutcome::written ? result.changed : 0;
}

// RETURNING names the deleted rowids, which the search needs to drop its entries. Stepping goes on
// until the statement ends; for an unknown id it ends at once, and that is no failure.
QCoro::Task<WriteOutcome> MessageRows::remove(QString owner, QString peerId, QString id)
{
    auto job = _worker->run([db = _db, owner, peerId, id] {
        return db->transaction([&]() -> int {
            Stmt drop(db->db, "DELETE FROM messages WHERE owner = ? AND peer = ? AND id = ? RETURNING rowid");
            drop.bind(1, owner).bind(2, peerId).bind(3, id);
            int rc = drop.step();
            while (rc == SQLITE_ROW) {
                db->indexDrop(owner, drop.int64(0));
                rc = drop.step();
            }
            return rc;
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<WriteOutcome> MessageRows::removeChat(QString owner, QString peerId)
{
    auto job = _worker->run([db = _db, owner, peerId] {
        return db->transaction([&]() -> int {
            Stmt drop(db->db, "DELETE FROM messages WHERE owner = ? AND peer = ?");
            drop.bind(1, owner).bind(2, peerId);
            // The search drops the whole chat by its peer, so no rowids have to be collected here.
            db->indexDropChat(owner, peerId);
            return drop.step();
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

// Returns a chat from old to new: the newest `limit` messages, or all of them when `limit` is zero
// or less. A store that cannot be opened gives the same empty list as an empty chat.
QCoro::Task<QList<StoredMessage>> MessageRows::chat(QByteArray key, QString owner, QString peerId, int limit)
{
    auto job = _worker->run([db = _db, key, owner, peerId, limit] {
        if (!db->ensure())
            return QList<StoredMessage>();
        std::vector<RawRow> raw;
        if (limit > 0) {
            // The inner query picks the newest rows and the outer one turns them round. With `ord`
            // 10, 20, 30 and a limit of 2, the inner one gives 30, 20 and the result is 20, 30.
            // The rowid settles the order of rows with equal `ord`.
            Stmt q(db->db, "SELECT id, value FROM (SELECT id, value, ord, rowid AS r FROM messages WHERE owner = ? AND peer = ? "
                           "ORDER BY ord DESC, r DESC LIMIT ?) ORDER BY ord, r");
            q.bind(1, owner).bind(2, peerId).bind(3, qint64(limit));
            while (q.step() == SQLITE_ROW)
                raw.push_back({q.text(0), q.blob(1)});
        } else {
            Stmt q(db->db, "SELECT id, value FROM messages WHERE owner = ? AND peer = ? ORDER BY ord, rowid");
            q.bind(1, owner).bind(2, peerId);
            while (q.step() == SQLITE_ROW)
                raw.push_back({q.text(0), q.blob(1)});
        }
        return openRows(key, raw);
    });
    co_return co_await job;
}

// Returns a window of a chat from old to new: around an anchor message, at the start of the chat,
// or at its end. Each query asks for one row more than is wanted; if that row arrives there is
// more to load, and it is dropped again.
QCoro::Task<ChatSlice> MessageRows::slice(QByteArray key, QString owner, QString peerId, SliceRequest request)
{
    auto job = _worker->run([db = _db, key, owner, peerId, request] {
        ChatSlice out;
        if (!db->ensure())
            return out;
        std::vector<RawRow> older;  // newest first
        std::vector<RawRow> anchor;
        std::vector<RawRow> newer;
        // SQLite takes a negative LIMIT as no limit, so an unclamped -5 would read the whole chat.
        const int before = std::max(0, request.before);
        const int after = std::max(0, request.after);
        if (!request.anchor && request.fromStart) {
            Stmt q(db->db, "SELECT id, value FROM messages WHERE owner = ? AND peer = ? ORDER BY ord, rowid LIMIT ?");
            // The oldest row stands for the anchor, then come `after` more and the extra one. For
            // `after` = 20 the limit is 22: with 22 rows the end is not reached and 21 are kept,
            // while 21 or fewer mean that the chat ends here.
            q.bind(1, owner).bind(2, peerId).bind(3, qint64(after) + 2);
            while (q.step() == SQLITE_ROW)
                newer.push_back({q.text(0), q.blob(1)});
            out.atEnd = newer.size() <= size_t(after) + 1;
            if (!out.atEnd)
                newer.pop_back();
        } else if (!request.anchor) {
            Stmt q(db->db, "SELECT id, value FROM messages WHERE owner = ? AND peer = ? ORDER BY ord DESC, rowid DESC LIMIT ?");
            q.bind(1, owner).bind(2, peerId).bind(3, qint64(before) + 2);
            while (q.step() == SQLITE_ROW)
                older.push_back({q.text(0), q.blob(1)});
            out.atEnd = true;
            // The newest row stands for the anchor: `before` more beside it.
            out.atStart = older.size() <= size_t(before) + 1;
            // The list runs from new to old, so the extra row at its back is the oldest.
            if (!out.atStart)
                older.pop_back();
        } else {
            Stmt find(db->db, "SELECT rowid, ord, value FROM messages WHERE owner = ? AND peer = ? AND id = ?");
            find.bind(1, owner).bind(2, peerId).bind(3, *request.anchor);
            if (find.step() != SQLITE_ROW) {
                // Both flags are false so that an anchor that was not found cannot be mistaken for
                // an empty chat, which has its start and end in view.
                out.atStart = out.atEnd = false;
                return out;
            }
            const qint64 rowid = find.int64(0);
            const qint64 ord = find.int64(1);
            if (request.withAnchor)
                anchor.push_back({*request.anchor, find.blob(2)});
            // Comparing the pair keeps messages of the same microsecond apart. For an anchor at
            // (500, 7), the row (500, 5) is older and (500, 9) newer; comparing `ord` alone would
            // lose both.
            Stmt up(db->db, "SELECT id, value FROM messages WHERE owner = ? AND peer = ? AND (ord, rowid) < (?, ?) "
                            "ORDER BY ord DESC, rowid DESC LIMIT ?");
            up.bind(1, owner).bind(2, peerId).bind(3, ord).bind(4, rowid).bind(5, qint64(before) + 1);
            while (up.step() == SQLITE_ROW)
                older.push_back({up.text(0), up.blob(1)});
            Stmt down(db->db, "SELECT id, value FROM messages WHERE owner = ? AND peer = ? AND (ord, rowid) > (?, ?) "
                              "ORDER BY ord, rowid LIMIT ?");
            down.bind(1, owner).bind(2, peerId).bind(3, ord).bind(4, rowid).bind(5, qint64(after) + 1);
            while (down.step() == SQLITE_ROW)
                newer.push_back({down.text(0), down.blob(1)});
            out.atEnd = newer.size() <= size_t(after);
            if (!out.atEnd)
                newer.pop_back();
        }
        if (request.anchor) {
            // Without an anchor the branches above have already dealt with `older`, and with
            // another limit, so this applies to the anchor case only.
            out.atStart = older.size() <= size_t(before);
            if (!out.atStart)
                older.pop_back();
        }
        std::vector<RawRow> raw;
        raw.reserve(older.size() + anchor.size() + newer.size());
        // `older` was read from the anchor backwards and is turned round here, so that the three
        // parts join into one ascending run.
        std::move(older.rbegin(), older.rend(), std::back_inserter(raw));
        std::move(anchor.begin(), anchor.end(), std::back_inserter(raw));
        std::move(newer.begin(), newer.end(), std::back_inserter(raw));
        out.rows = openRows(key, raw);
        return out;
    });
    co_return co_await job;
}

// Returns the messages in the order of `ids`, not in that of the chat; ids without a row are left
// out, so places in the two lists need not match.
QCoro::Task<QList<StoredMessage>> MessageRows::messages(QByteArray key, QString owner, QString peerId, QStringList ids)
{
    auto job = _worker->run([db = _db, key, owner, peerId, ids] {
        if (!db->ensure())
            return QList<StoredMessage>();
        int failed = SQLITE_OK;
        std::vector<RowOfId> found = db->reading([&] { return rowsOfIds(db->db, owner, peerId, ids, failed); });
        std::vector<RawRow> raw;
        raw.reserve(size_t(ids.size()));
        for (qsizetype i = 0; i < ids.size(); ++i)
            if (found[size_t(i)].found)
                raw.push_back({ids[i], std::move(found[size_t(i)].value)});
        return openRows(key, raw);
    });
    co_return co_await job;
}

QCoro::Task<std::shared_ptr<IdSet>> MessageRows::ids(QString owner, QString peerId)
{
    auto job = _worker->run([db = _db, owner, peerId] {
        auto out = std::make_shared<IdSet>();
        if (!db->ensure())
            return out;
        // The count only sizes the set in advance; if it cannot be read, the set grows as it is
        // filled.
        Stmt count(db->db, "SELECT COUNT(*) FROM messages WHERE owner = ? AND peer = ?");
        count.bind(1, owner).bind(2, peerId);
        if (count.step() == SQLITE_ROW)
            out->reserve(count.int64(0));
        Stmt q(db->db, "SELECT id FROM messages WHERE owner = ? AND peer = ?");
        q.bind(1, owner).bind(2, peerId);
        // Ids go in as the stored bytes, without a conversion to QString for each row.
        while (q.step() == SQLITE_ROW)
            out->insert(q.blob(0));
        return out;
    });
    co_return co_await job;
}

// Finds the chat that holds a message id. No value is returned for an unknown id, and equally when
// the store cannot be opened.
QCoro::Task<std::optional<QString>> MessageRows::chatOf(QString owner, QString id)
{
    auto job = _worker->run([db = _db, owner, id]() -> std::optional<QString> {
        if (!db->ensure())
            return std::nullopt;
        Stmt q(db->db, kChatOfQuery);
        q.bind(1, owner).bind(2, id);
        if (q.step() != SQLITE_ROW)
            return std::nullopt;
        return q.text(0);
    });
    co_return co_await job;
}

QCoro::Task<qsizetype> MessageRows::count(QString owner, QString peerId)
{
    auto job = _worker->run([db = _db, owner, peerId]() -> qsizetype {
        if (!db->ensure())
            return 0;
        Stmt q(db->db, "SELECT COUNT(*) FROM messages WHERE owner = ? AND peer = ?");
        q.bind(1, owner).bind(2, peerId);
        return q.step() == SQLITE_ROW ? qsizetype(q.int64(0)) : 0;
    });
    co_return co_await job;
}

QCoro::Task<bool> MessageRows::hasChats(QString owner)
{
    auto job = _worker->run([db = _db, owner] {
        if (!db->ensure())
            return false;
        // The LIMIT applies to both halves together, so the query stops at the first row found in
        // either. The second half finds the chats that `replaceChat()` saved empty.
        Stmt q(db->db, "SELECT 1 FROM messages WHERE owner = ? UNION ALL "
                       "SELECT 1 FROM marks WHERE owner = ? AND substr(name, 1, 5) = 'chat:' LIMIT 1");
        q.bind(1, owner).bind(2, owner);
        return q.step() == SQLITE_ROW;
    });
    co_return co_await job;
}

QCoro::Task<QList<MessageSearchResult>> MessageRows::search(QByteArray key, QString owner, QString needle)
{
    // The list comes back in a box: a future keeps a copy of its result, and the event loop
    // should neither copy nor free 100,000 hits.
    using Box = std::shared_ptr<QList<MessageSearchResult>>;
    auto job = _worker->run([db = _db, key, owner, needle]() -> Box {
        auto out = std::make_shared<QList<MessageSearchResult>>();
        if (!db->ensure())
            return out;
        *out = searchTextsOf(*db, key, owner).find(needle);
        return out;
    });
    const Box box = co_await job;
    // Moving takes the list out of the box, so the copy of the pointer that the future holds
    // refers to an emptied list and not to all the hits.
    QList<MessageSearchResult> results = std::move(*box);
    co_return results;
}

QCoro::Task<QList<ChatSearchHit>> MessageRows::searchChat(QByteArray key, QString owner, QString peerId, QString needle)
{
    auto job = _worker->run([db = _db, key, owner, peerId, needle] {
        if (!db->ensure())
            return QList<ChatSearchHit>();
        // The search keeps each peer as the bytes read from the table, hence the conversion to
        // UTF-8.
        return searchTextsOf(*db, key, owner).findInChat(needle, peerId.toUtf8());
    });
    co_return co_await job;
}

// Reads one sealed value. An empty result means only that there is no such entry; a store that is
// unavailable, a failed read and a value that does not open all throw, so a caller can tell a
// missing value from one it cannot get at.
QCoro::Task<std::optional<QString>> MessageRows::sealed(QByteArray key, QString owner, QString name)
{
    auto job = _worker->run([db = _db, key, owner, name]() -> std::optional<QString> {
        if (!db->ensure())
            throw CryptoStoreError(QStringLiteral("The message store is not available"));
        Stmt q(db->db, "SELECT value FROM sealed WHERE owner = ? AND name = ?");
        q.bind(1, owner).bind(2, name);
        const int rc = q.step();
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW)
            throw CryptoStoreError(QStringLiteral("A stored value could not be read"));
        QByteArray plain;
        try {
            plain = openPayload(key, q.blob(0));
        } catch (const std::exception&) {
            throw CryptoStoreError(QStringLiteral("A stored value does not open under this user's key"));
        }
        QString text = QString::fromUtf8(plain);
        // The decrypted bytes are overwritten once the string has been made from them.
        secureWipe(plain);
        return text;
    });
    co_return co_await job;
}

// Reads many sealed values in one job and returns those that were found and opened. In contrast to
// `sealed()` it does not throw for the others: a name missing from the result may be absent,
// unreadable or sealed under another key.
QCoro::Task<QHash<QString, QString>> MessageRows::sealedMany(QByteArray key, QString owner, QStringList names)
{
    auto job = _worker->run([db = _db, key, owner, names] {
        QHash<QString, QString> out;
        if (!db->ensure())
            return out;
        return db->reading([&] {
            Stmt q(db->db, "SELECT value FROM sealed WHERE owner = ? AND name = ?");
            // Names are looked up in key order, so that neighbouring entries are read one after
            // another; the result is a hash, where that order does not show.
            for (const qsizetype i : inKeyOrder(names.size(), [&](qsizetype at) -> const QString& { return names[at]; })) {
                q.reset();
                q.bind(1, owner).bind(2, names[i]);
                if (q.step() != SQLITE_ROW)
                    continue;
                try {
                    QByteArray plain = openPayload(key, q.blobView(0));
                    out.insert(names[i], QString::fromUtf8(plain));
                    secureWipe(plain);
                } catch (const std::exception&) {
                    // Left out: the one-by-one read reports it.
                }
            }
            return out;
        });
    });
    co_return co_await job;
}

// Stores a batch of named values; an entry without a value deletes its name. Sealing is shared
// among threads before the transaction starts, and a single failure there means that none of the
// batch is written.
QCoro::Task<WriteOutcome> MessageRows::writeSealed(QByteArray key, QString owner, QList<SealedEntry> entries)
{
    auto job = _worker->run([db = _db, key, owner, entries = std::move(entries)] {
        std::vector<QByteArray> sealed(size_t(entries.size()));
        std::atomic<bool> unsealed{false};
        spread(sealed.size(), [&](size_t i) {
            const std::optional<QString>& value = entries[qsizetype(i)].value;
            if (!value)
                return;
            QByteArray utf8 = value->toUtf8();
            try {
                // Each call fills the slot of its own entry, which the write loop later finds by
                // the same index. Slots of deletions stay empty and are not read.
                sealed[i] = sealPayload(key, utf8);
            } catch (const std::exception&) {
                unsealed.store(true);
            }
            secureWipe(utf8);
        }, 500);
        if (unsealed.load())
            return WriteOutcome::failed;
        return db->widened(entries.size(), [&] { return db->transaction([&]() -> int {
            Stmt put(db->db, "INSERT OR REPLACE INTO sealed (owner, name, value) VALUES (?, ?, ?)");
            Stmt drop(db->db, "DELETE FROM sealed WHERE owner = ? AND name = ?");
            for (const qsizetype i : inKeyOrder(entries.size(), [&](qsizetype at) -> const QString& { return entries[at].name; })) {
                int rc;
                if (entries[i].value) {
                    put.reset();
                    put.bind(1, owner).bind(2, entries[i].name).bindBlob(3, sealed[size_t(i)]);
                    rc = put.step();
                } else {
                    // Deleting a name that is not there also counts as success, so a batch can be
                    // repeated.
                    drop.reset();
                    drop.bind(1, owner).bind(2, entries[i].name);
                    rc = drop.step();
                }
                if (!stepOk(rc))
                    return rc;
            }
            return SQLITE_OK;
        }); });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<QStringList> MessageRows::sealedNames(QString owner, QString prefix)
{
    auto job = _worker->run([db = _db, owner, prefix] {
        QStringList out;
        if (!db->ensure())
            return out;
        // Comparing the leading characters takes the prefix literally; with LIKE, a `%` or `_` in
        // it would act as a wildcard.
        Stmt q(db->db, "SELECT name FROM sealed WHERE owner = ? AND substr(name, 1, ?) = ?");
        q.bind(1, owner).bind(2, qint64(prefix.size())).bind(3, prefix);
        while (q.step() == SQLITE_ROW)
            out.append(q.text(0));
        return out;
    });
    co_return co_await job;
}

// Marks are stored as plain text and need no key, unlike the entries of `sealed`. No value is
// returned when the mark is missing or the store cannot be opened.
QCoro::Task<std::optional<QString>> MessageRows::mark(QString owner, QString name)
{
    auto job = _worker->run([db = _db, owner, name]() -> std::optional<QString> {
        if (!db->ensure())
            return std::nullopt;
        Stmt q(db->db, "SELECT value FROM marks WHERE owner = ? AND name = ?");
        q.bind(1, owner).bind(2, name);
        if (q.step() != SQLITE_ROW)
            return std::nullopt;
        return q.text(0);
    });
    co_return co_await job;
}

// Replaces an earlier value of the same name. A name beginning with "chat:" also makes
// `hasChats()` answer true for the owner.
QCoro::Task<WriteOutcome> MessageRows::setMark(QString owner, QString name, QString value)
{
    auto job = _worker->run([db = _db, owner, name, value] {
        return db->transaction([&]() -> int {
            Stmt put(db->db, "INSERT OR REPLACE INTO marks (owner, name, value) VALUES (?, ?, ?)");
            put.bind(1, owner).bind(2, name).bind(3, value);
            return put.step();
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

// Queued and not waited for: searches already in line still use the texts, and the next one after
// it reads the rows again.
void MessageRows::forgetSearchTexts()
{
    _worker->run([db = _db] { db->search.clear(); });
}

// An empty job at the end of the queue; when it has run, the jobs queued before it are done as
// well.
QCoro::Task<> MessageRows::flush()
{
    auto job = _worker->run([] {});
    co_await job;
}

// Waits until the checkpointer, if there is one, is idle. The wait takes place on the worker, so
// jobs queued later are held up until it ends.
QCoro::Task<> MessageRows::logFolded()
{
    auto job = _worker->run([db = _db] {
        if (db->ensure() && db->checkpointer)
            db->checkpointer->waitIdle();
    });
    co_await job;
}

}  // namespace qel
