#include "storage/message_rows.h"

#include "base/app_paths.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "storage/local_store_json.h"

#include <QJsonDocument>
#include <QThread>

#include <QCoro/QCoroFuture>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <atomic>
#include <limits>
#include <cstring>
#include <thread>
#include <vector>

namespace qel {

namespace {

const QString kTag = QStringLiteral("MessageRows");

constexpr char kRowVersion = 1;
constexpr quint32 kNoText = 0xFFFFFFFFu;
// Fewer rows than this are opened on the worker alone; more are spread over the cores.
constexpr size_t kRowsPerThread = 4000;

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
    QByteArray blob(int c) const
    {
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(_s, c)), sqlite3_column_bytes(_s, c));
    }
    qint64 int64(int c) const { return sqlite3_column_int64(_s, c); }

private:
    sqlite3_stmt* _s = nullptr;
};

// What a row seals: version, the text's length (or none), the text, the record.
QByteArray rowPlain(const ChatMessage& m, const std::optional<QString>& text)
{
    const QByteArray json = m.toJson();
    QByteArray utf8 = text ? text->toUtf8() : QByteArray();
    QByteArray plain;
    plain.reserve(5 + utf8.size() + json.size());
    plain.append(kRowVersion);
    const quint32 length = text ? quint32(utf8.size()) : kNoText;
    for (int i = 0; i < 4; ++i)
        plain.append(char((length >> (8 * i)) & 0xFF));
    plain.append(utf8);
    plain.append(json);
    secureWipe(utf8);
    return plain;
}

QByteArray encodeRow(const QByteArray& key, const ChatMessage& m, const std::optional<QString>& text)
{
    QByteArray plain = rowPlain(m, text);
    QByteArray sealed = sealPayload(key, plain);
    secureWipe(plain);
    return sealed;
}

struct OpenedRow {
    bool ok = false;
    std::optional<QString> text;
    QByteArray json;
};

// Opens one row; `withJson` false skips copying the record (the search needs only the text).
OpenedRow openRow(const QByteArray& key, const QByteArray& sealed, bool withJson)
{
    OpenedRow r;
    QByteArray plain;
    try {
        plain = openPayload(key, sealed);
    } catch (const std::exception&) {
        return r;
    }
    if (plain.size() < 5 || plain.at(0) != kRowVersion) {
        secureWipe(plain);
        return r;
    }
    quint32 length = 0;
    for (int i = 0; i < 4; ++i)
        length |= quint32(quint8(plain.at(1 + i))) << (8 * i);
    qsizetype jsonAt = 5;
    if (length != kNoText) {
        if (qsizetype(length) > plain.size() - 5) {
            secureWipe(plain);
            return r;
        }
        r.text = QString::fromUtf8(plain.constData() + 5, qsizetype(length));
        jsonAt += qsizetype(length);
    }
    if (withJson)
        r.json = plain.mid(jsonAt);
    secureWipe(plain);
    r.ok = true;
    return r;
}

bool opens(const QByteArray& key, const QByteArray& sealed)
{
    try {
        QByteArray plain = openPayload(key, sealed);
        secureWipe(plain);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<ChatMessage> decodeOne(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    try {
        return ChatMessage::fromJson(doc.object());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs `job(i)` for i in [0, count), spread over the cores when there is much to do.
template<typename F>
void spread(size_t count, F job)
{
    const size_t cores = size_t(std::max(1, QThread::idealThreadCount() - 1));
    const size_t threads = std::min(cores, std::max<size_t>(1, count / kRowsPerThread));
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

}  // namespace

// --- the connection, on the worker ----------------------------------------------------------------

struct MessageRows::Db {
    QString folder;
    sqlite3* db = nullptr;
    bool tried = false;

    // What the search looks at, per owner, once a search has read it: rowid -> the chat, the
    // message id, the order key and the text the user sees. Kept up to date by every write
    // (after its commit), so a later search reads nothing from the file.
    struct Visible {
        qint64 rowid = 0;
        QByteArray peer;
        QByteArray id;
        qint64 ord = 0;
        QString text;
        QString lower;  // what the needle is looked for in
    };
    // Side by side in one block, so a search walks memory in order.
    struct OwnerTexts {
        std::vector<Visible> rows;
        std::unordered_map<qint64, size_t> at;

        void put(Visible v)
        {
            const auto it = at.find(v.rowid);
            if (it != at.end()) {
                rows[it->second] = std::move(v);
                return;
            }
            at.emplace(v.rowid, rows.size());
            rows.push_back(std::move(v));
        }
        void erase(qint64 rowid)
        {
            const auto it = at.find(rowid);
            if (it == at.end())
                return;
            const size_t i = it->second;
            at.erase(it);
            if (i + 1 != rows.size()) {
                rows[i] = std::move(rows.back());
                at[rows[i].rowid] = i;
            }
            rows.pop_back();
        }
    };
    std::unordered_map<std::string, OwnerTexts> index;
    std::vector<std::function<void()>> afterCommit;

    OwnerTexts* indexOf(const QString& owner)
    {
        const auto it = index.find(owner.toStdString());
        return it == index.end() ? nullptr : &it->second;
    }
    // Queues the row's new visible text (none: the row is gone or shows nothing).
    void indexRow(const QString& owner, const QString& peer, const QString& id, qint64 rowid, qint64 ord,
                  const std::optional<QString>& text)
    {
        if (!indexOf(owner))
            return;
        std::optional<QString> visible;
        if (text)
            visible = MessageRows::visibleText(*text);
        afterCommit.push_back([this, o = owner.toStdString(), peer = peer.toUtf8(), id = id.toUtf8(), rowid, ord, visible] {
            auto it = index.find(o);
            if (it == index.end())
                return;
            if (!visible || visible->isEmpty())
                it->second.erase(rowid);
            else
                it->second.put({rowid, peer, id, ord, *visible, visible->toLower()});
        });
    }
    void indexDrop(const QString& owner, qint64 rowid)
    {
        if (!indexOf(owner))
            return;
        afterCommit.push_back([this, o = owner.toStdString(), rowid] {
            auto it = index.find(o);
            if (it != index.end())
                it->second.erase(rowid);
        });
    }

    ~Db()
    {
        if (db)
            sqlite3_close_v2(db);
    }

    bool exec(const char* sql, int* rc = nullptr)
    {
        const int r = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc)
            *rc = r;
        return r == SQLITE_OK;
    }

    bool ensure()
    {
        if (db)
            return true;
        if (tried)
            return false;
        tried = true;
        if (!AppPaths::ensurePrivateDir(folder))
            return false;
        const QByteArray path = (folder + QLatin1Char('/') + MessageRows::fileName()).toUtf8();
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
            != SQLITE_OK) {
            Log::warn(kTag, QStringLiteral("The message store could not be opened: ") + QString::fromUtf8(sqlite3_errmsg(db)));
            sqlite3_close_v2(db);
            db = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db, 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // Closing would fold the log into the file and sync it: the log stays for the next open.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const bool ok = exec("CREATE TABLE IF NOT EXISTS messages (owner TEXT NOT NULL, peer TEXT NOT NULL, id TEXT NOT NULL, "
                             "ord INTEGER NOT NULL, value BLOB NOT NULL, UNIQUE (owner, peer, id))")
                        && exec("CREATE INDEX IF NOT EXISTS messages_order ON messages (owner, peer, ord)")
                        && exec("CREATE TABLE IF NOT EXISTS sealed (owner TEXT NOT NULL, name TEXT NOT NULL, "
                                "value BLOB NOT NULL, PRIMARY KEY (owner, name)) WITHOUT ROWID")
                        && exec("CREATE TABLE IF NOT EXISTS marks (owner TEXT NOT NULL, name TEXT NOT NULL, "
                                "value TEXT NOT NULL, PRIMARY KEY (owner, name)) WITHOUT ROWID");
        if (!ok) {
            Log::warn(kTag, QStringLiteral("The message store could not be prepared: ") + QString::fromUtf8(sqlite3_errmsg(db)));
            sqlite3_close_v2(db);
            db = nullptr;
            return false;
        }
        return true;
    }

    // Runs `body` in one transaction; the first failing code decides the outcome.
    template<typename F>
    WriteOutcome transaction(F body)
    {
        if (!ensure())
            return WriteOutcome::failed;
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
        if (rc != SQLITE_OK) {
            const QString why = QString::fromUtf8(sqlite3_errmsg(db));
            exec("ROLLBACK");
            Log::warn(kTag, QStringLiteral("A write to the message store failed: ") + why);
            return (rc & 0xFF) == SQLITE_FULL ? WriteOutcome::diskFull : WriteOutcome::failed;
        }
        return WriteOutcome::written;
    }
};

namespace {

bool stepOk(int rc)
{
    return rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK;
}

struct RawRow {
    QString id;
    QByteArray value;
};

// Opens rows in order; those that do not open under the key, or whose record names another id,
// are left out.
QList<StoredMessage> openRows(const QByteArray& key, std::vector<RawRow>& raw)
{
    std::vector<OpenedRow> opened(raw.size());
    spread(raw.size(), [&](size_t i) { opened[i] = openRow(key, raw[i].value, true); });
    QByteArray array;
    qsizetype total = 2;
    for (const OpenedRow& r : opened)
        total += r.json.size() + 1;
    array.reserve(total);
    array.append('[');
    std::vector<size_t> used;
    used.reserve(raw.size());
    for (size_t i = 0; i < opened.size(); ++i) {
        if (!opened[i].ok)
            continue;
        if (!used.empty())
            array.append(',');
        array.append(opened[i].json);
        used.push_back(i);
    }
    array.append(']');
    QList<ChatMessage> messages;
    try {
        messages = localstore::decodeChatMessages(array);
    } catch (const std::exception&) {
        messages.clear();
        for (size_t i : used) {
            std::optional<ChatMessage> one = decodeOne(opened[i].json);
            messages.append(one.value_or(ChatMessage{}));
        }
    }
    secureWipe(array);
    QList<StoredMessage> out;
    out.reserve(qsizetype(used.size()));
    qsizetype skipped = qsizetype(raw.size() - used.size());
    for (size_t k = 0; k < used.size() && qsizetype(k) < messages.size(); ++k) {
        const size_t i = used[k];
        if (messages[qsizetype(k)].id != raw[i].id) {
            ++skipped;
            continue;
        }
        out.append({std::move(messages[qsizetype(k)]), std::move(opened[i].text)});
    }
    if (skipped > 0)
        Log::warn(kTag, QStringLiteral("%1 stored messages do not open under this user's key and are left out").arg(skipped));
    return out;
}

}  // namespace

// --- the interface ---------------------------------------------------------------------------------

MessageRows::MessageRows(QString folder)
    : _worker(std::make_unique<SerialExecutor>("qel-messages")), _db(std::make_shared<Db>())
{
    _db->folder = std::move(folder);
}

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

QCoro::Task<WriteOutcome> MessageRows::report(WriteOutcome outcome)
{
    if (outcome == WriteOutcome::diskFull && _onDiskFull)
        _onDiskFull();
    co_return outcome;
}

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

QCoro::Task<WriteOutcome> MessageRows::put(QByteArray key, QString owner, QString peerId, QString oldId, ChatMessage message,
                                           std::optional<QString> text)
{
    auto job = _worker->run([db = _db, key, owner, peerId, oldId, message, text] {
        QByteArray sealed;
        try {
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
            if (at && !opens(key, was)) {
                // Sealed under another key (lost or replaced): kept for a key restore.
                Log::warn(kTag, QStringLiteral("A stored message does not open under this user's key; it is not written over"));
                return SQLITE_OK;
            }
            if (at) {
                // In place, also when its time changed; a copy under the new id goes.
                Stmt copy(db->db, "SELECT rowid FROM messages WHERE owner = ? AND peer = ? AND id = ? AND rowid <> ?");
                copy.bind(1, owner).bind(2, peerId).bind(3, message.id).bind(4, *at);
                rc = copy.step();
                if (rc == SQLITE_ROW) {
                    const qint64 other = copy.int64(0);
                    Stmt drop(db->db, "DELETE FROM messages WHERE rowid = ?");
                    drop.bind(1, other);
                    rc = drop.step();
                    if (!stepOk(rc))
                        return rc;
                    db->indexDrop(owner, other);
                } else if (rc != SQLITE_DONE) {
                    return rc;
                }
                Stmt update(db->db, "UPDATE messages SET id = ? , value = ? WHERE rowid = ? RETURNING ord");
                update.bind(1, message.id).bindBlob(2, sealed).bind(3, *at);
                rc = update.step();
                if (rc == SQLITE_ROW) {
                    db->indexRow(owner, peerId, message.id, *at, update.int64(0), text);
                    rc = update.step();
                }
                return rc;
            }
            Stmt insert(db->db, "INSERT INTO messages (owner, peer, id, ord, value) VALUES (?, ?, ?, ?, ?)");
            insert.bind(1, owner).bind(2, peerId).bind(3, message.id).bind(4, message.createdAt.microsSinceEpoch()).bindBlob(5, sealed);
            rc = insert.step();
            if (stepOk(rc))
                db->indexRow(owner, peerId, message.id, sqlite3_last_insert_rowid(db->db), message.createdAt.microsSinceEpoch(), text);
            return rc;
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

namespace {

int insertAll(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
              const QList<ChatMessage>& messages, const QHash<QString, QString>& texts, bool orIgnore)
{
    sqlite3* db = rows.db;
    std::vector<QByteArray> sealed(size_t(messages.size()));
    std::atomic<bool> failed{false};
    spread(sealed.size(), [&](size_t i) {
        const ChatMessage& m = messages[qsizetype(i)];
        const auto t = texts.constFind(m.id);
        try {
            sealed[i] = encodeRow(key, m, t == texts.cend() ? std::nullopt : std::optional<QString>(*t));
        } catch (const std::exception&) {
            failed.store(true);
        }
    });
    if (failed.load())
        return SQLITE_ERROR;
    Stmt insert(db, orIgnore ? "INSERT OR IGNORE INTO messages (owner, peer, id, ord, value) VALUES (?, ?, ?, ?, ?)"
                             : "INSERT OR REPLACE INTO messages (owner, peer, id, ord, value) VALUES (?, ?, ?, ?, ?)");
    if (!insert.ok())
        return sqlite3_errcode(db);
    qint64 last = std::numeric_limits<qint64>::min();
    for (qsizetype i = 0; i < messages.size(); ++i) {
        // The given order stands, even where the times do not follow it.
        const qint64 ord = std::max(messages[i].createdAt.microsSinceEpoch(), last == std::numeric_limits<qint64>::min() ? last : last + 1);
        last = ord;
        insert.reset();
        insert.bind(1, owner).bind(2, peerId).bind(3, messages[i].id).bind(4, ord).bindBlob(5, sealed[size_t(i)]);
        const int rc = insert.step();
        if (!stepOk(rc))
            return rc;
        if (sqlite3_changes(db) > 0) {
            const auto t = texts.constFind(messages[i].id);
            rows.indexRow(owner, peerId, messages[i].id, sqlite3_last_insert_rowid(db), ord,
                          t == texts.cend() ? std::nullopt : std::optional<QString>(*t));
        }
    }
    return SQLITE_OK;
}

}  // namespace

namespace {

// Makes the chat's rows exactly `messages` in their order, writing only the rows that differ:
// saving a history that gained three messages writes three rows.
int syncChat(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
             const QList<ChatMessage>& messages, const QHash<QString, QString>& texts)
{
    sqlite3* db = rows.db;
    struct Existing {
        qint64 rowid = 0;
        qint64 ord = 0;
        QByteArray value;
        bool wanted = false;
    };
    QHash<QString, Existing> existing;
    {
        Stmt q(db, "SELECT rowid, id, ord, value FROM messages WHERE owner = ? AND peer = ?");
        q.bind(1, owner).bind(2, peerId);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            existing.insert(q.text(1), {q.int64(0), q.int64(2), q.blob(3), false});
        if (rc != SQLITE_DONE)
            return rc;
    }
    enum Action : char { keep, insert, update, reorder, locked };
    const size_t n = size_t(messages.size());
    std::vector<qint64> ords(n);
    std::vector<const Existing*> olds(n, nullptr);
    qint64 last = std::numeric_limits<qint64>::min();
    for (size_t i = 0; i < n; ++i) {
        const ChatMessage& m = messages[qsizetype(i)];
        // The given order stands, even where the times do not follow it.
        const qint64 t = m.createdAt.microsSinceEpoch();
        ords[i] = last == std::numeric_limits<qint64>::min() ? t : std::max(t, last + 1);
        last = ords[i];
        const auto it = existing.find(m.id);
        if (it != existing.end() && !it->wanted) {
            it->wanted = true;
            olds[i] = &*it;
        }
    }
    std::vector<char> actions(n, keep);
    std::vector<QByteArray> sealed(n);
    std::atomic<bool> failed{false};
    spread(n, [&](size_t i) {
        const ChatMessage& m = messages[qsizetype(i)];
        const auto t = texts.constFind(m.id);
        QByteArray plain = rowPlain(m, t == texts.cend() ? std::nullopt : std::optional<QString>(*t));
        if (olds[i]) {
            QByteArray was;
            try {
                was = openPayload(key, olds[i]->value);
            } catch (const std::exception&) {
                actions[i] = locked;  // sealed under another key: kept for a key restore
                secureWipe(plain);
                return;
            }
            const bool same = was == plain;
            secureWipe(was);
            if (same) {
                actions[i] = olds[i]->ord == ords[i] ? keep : reorder;
                secureWipe(plain);
                return;
            }
            actions[i] = update;
        } else {
            actions[i] = insert;
        }
        try {
            sealed[i] = sealPayload(key, plain);
        } catch (const std::exception&) {
            failed.store(true);
        }
        secureWipe(plain);
    });
    if (failed.load())
        return SQLITE_ERROR;
    qsizetype kept = 0;
    {
        Stmt drop(db, "DELETE FROM messages WHERE rowid = ?");
        for (auto it = existing.cbegin(); it != existing.cend(); ++it) {
            if (it->wanted)
                continue;
            if (!opens(key, it->value)) {
                ++kept;
                continue;
            }
            drop.reset();
            drop.bind(1, it->rowid);
            const int rc = drop.step();
            if (!stepOk(rc))
                return rc;
            rows.indexDrop(owner, it->rowid);
        }
    }
    const auto textOf = [&](size_t i) -> std::optional<QString> {
        const auto t = texts.constFind(messages[qsizetype(i)].id);
        return t == texts.cend() ? std::nullopt : std::optional<QString>(*t);
    };
    Stmt add(db, "INSERT OR IGNORE INTO messages (owner, peer, id, ord, value) VALUES (?, ?, ?, ?, ?)");
    Stmt change(db, "UPDATE messages SET ord = ?, value = ? WHERE rowid = ?");
    Stmt move(db, "UPDATE messages SET ord = ? WHERE rowid = ?");
    for (size_t i = 0; i < n; ++i) {
        int rc = SQLITE_DONE;
        switch (actions[i]) {
        case keep: break;
        case locked: ++kept; break;
        case insert:
            add.reset();
            add.bind(1, owner).bind(2, peerId).bind(3, messages[qsizetype(i)].id).bind(4, ords[i]).bindBlob(5, sealed[i]);
            rc = add.step();
            if (stepOk(rc) && sqlite3_changes(db) > 0)
                rows.indexRow(owner, peerId, messages[qsizetype(i)].id, sqlite3_last_insert_rowid(db), ords[i], textOf(i));
            break;
        case update:
            change.reset();
            change.bind(1, ords[i]).bindBlob(2, sealed[i]).bind(3, olds[i]->rowid);
            rc = change.step();
            if (stepOk(rc))
                rows.indexRow(owner, peerId, messages[qsizetype(i)].id, olds[i]->rowid, ords[i], textOf(i));
            break;
        case reorder:
            move.reset();
            move.bind(1, ords[i]).bind(2, olds[i]->rowid);
            rc = move.step();
            if (stepOk(rc))
                rows.indexRow(owner, peerId, messages[qsizetype(i)].id, olds[i]->rowid, ords[i], textOf(i));
            break;
        }
        if (!stepOk(rc))
            return rc;
    }
    if (kept > 0)
        Log::warn(kTag, QStringLiteral("%1 stored messages do not open under this user's key; they are not written over").arg(kept));
    return SQLITE_OK;
}

}  // namespace

QCoro::Task<WriteOutcome> MessageRows::replaceChat(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                                   QHash<QString, QString> texts)
{
    auto job = _worker->run([db = _db, key, owner, peerId, messages = std::move(messages), texts = std::move(texts)] {
        return db->transaction([&]() -> int {
            const int rc = syncChat(*db, key, owner, peerId, messages, texts);
            if (!stepOk(rc) || !messages.isEmpty())
                return rc;
            // A chat saved empty is still a chat of this device.
            Stmt mark(db->db, "INSERT OR REPLACE INTO marks (owner, name, value) VALUES (?, ?, '1')");
            mark.bind(1, owner).bind(2, QStringLiteral("chat:") + peerId);
            return mark.step();
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<WriteOutcome> MessageRows::addMissing(QByteArray key, QString owner, QString peerId, QList<ChatMessage> messages,
                                                  QHash<QString, QString> texts)
{
    auto job = _worker->run([db = _db, key, owner, peerId, messages = std::move(messages), texts = std::move(texts)] {
        return db->transaction([&]() -> int { return insertAll(*db, key, owner, peerId, messages, texts, true); });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<int> MessageRows::markRead(QByteArray key, QString owner, QString peerId, QStringList ids, IsoTime readAt)
{
    struct Result {
        WriteOutcome outcome = WriteOutcome::written;
        int changed = 0;
    };
    auto job = _worker->run([db = _db, key, owner, peerId, ids, readAt] {
        Result result;
        result.outcome = db->transaction([&]() -> int {
            Stmt find(db->db, "SELECT rowid, value FROM messages WHERE owner = ? AND peer = ? AND id = ?");
            Stmt update(db->db, "UPDATE messages SET value = ? WHERE rowid = ?");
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
                if (!m || m->id != id)
                    continue;
                m->readAt = readAt;
                QByteArray sealed;
                try {
                    sealed = encodeRow(key, *m, row.text);
                } catch (const std::exception&) {
                    return SQLITE_ERROR;
                }
                update.reset();
                update.bindBlob(1, sealed).bind(2, rowid);
                const int u = update.step();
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
    co_return result.outcome == WriteOutcome::written ? result.changed : 0;
}

QCoro::Task<WriteOutcome> MessageRows::removeChat(QString owner, QString peerId)
{
    auto job = _worker->run([db = _db, owner, peerId] {
        return db->transaction([&]() -> int {
            Stmt drop(db->db, "DELETE FROM messages WHERE owner = ? AND peer = ?");
            drop.bind(1, owner).bind(2, peerId);
            if (db->indexOf(owner)) {
                db->afterCommit.push_back([db = db.get(), o = owner.toStdString(), peer = peerId.toUtf8()] {
                    auto it = db->index.find(o);
                    if (it == db->index.end())
                        return;
                    std::vector<qint64> gone;
                    for (const Db::Visible& v : it->second.rows)
                        if (v.peer == peer)
                            gone.push_back(v.rowid);
                    for (qint64 rowid : gone)
                        it->second.erase(rowid);
                });
            }
            return drop.step();
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<QList<StoredMessage>> MessageRows::chat(QByteArray key, QString owner, QString peerId, int limit)
{
    auto job = _worker->run([db = _db, key, owner, peerId, limit] {
        if (!db->ensure())
            return QList<StoredMessage>();
        std::vector<RawRow> raw;
        if (limit > 0) {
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

QCoro::Task<bool> MessageRows::hasChats(QString owner)
{
    auto job = _worker->run([db = _db, owner] {
        if (!db->ensure())
            return false;
        Stmt q(db->db, "SELECT 1 FROM messages WHERE owner = ? UNION ALL "
                       "SELECT 1 FROM marks WHERE owner = ? AND substr(name, 1, 5) = 'chat:' LIMIT 1");
        q.bind(1, owner).bind(2, owner);
        return q.step() == SQLITE_ROW;
    });
    co_return co_await job;
}

namespace {

QString makeSnippet(const QString& text, qsizetype i, qsizetype needleLength)
{
    const qsizetype length = text.size();
    const qsizetype start = std::clamp<qsizetype>(i - 25, 0, length);
    const qsizetype end = std::clamp<qsizetype>(i + needleLength + 25, 0, length);
    QString snippet = text.mid(start, std::max<qsizetype>(0, end - start));
    snippet.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (start > 0)
        snippet.prepend(QStringLiteral("..."));
    if (end < length)
        snippet.append(QStringLiteral("..."));
    return snippet;
}

}  // namespace

QCoro::Task<QList<MessageSearchResult>> MessageRows::search(QByteArray key, QString owner, QString needle)
{
    // The list comes back in a box: a future keeps a copy of its result, and the event loop
    // should neither copy nor free 100,000 hits.
    using Box = std::shared_ptr<QList<MessageSearchResult>>;
    auto job = _worker->run([db = _db, key, owner, needle]() -> Box {
        auto out = std::make_shared<QList<MessageSearchResult>>();
        if (!db->ensure())
            return out;
        auto* visible = db->indexOf(owner);
        if (!visible) {
            // The first search reads every row once; the writes keep what it read.
            struct Raw {
                qint64 rowid = 0;
                QByteArray peer;
                QByteArray id;
                qint64 ord = 0;
                QByteArray value;
            };
            std::vector<Raw> raw;
            {
                Stmt q(db->db, "SELECT rowid, peer, id, ord, value FROM messages WHERE owner = ?");
                q.bind(1, owner);
                QByteArray lastPeer;
                while (q.step() == SQLITE_ROW) {
                    const QByteArray peer = q.blob(1);
                    if (peer != lastPeer)
                        lastPeer = peer;  // one copy shared by the rows of a chat
                    raw.push_back({q.int64(0), lastPeer, q.blob(2), q.int64(3), q.blob(4)});
                }
            }
            std::vector<std::optional<std::pair<QString, QString>>> texts(raw.size());
            spread(raw.size(), [&](size_t i) {
                OpenedRow r = openRow(key, raw[i].value, false);
                if (!r.ok || !r.text)
                    return;
                QString shown = visibleText(*r.text);
                if (!shown.isEmpty()) {
                    QString lower = shown.toLower();
                    texts[i] = std::pair{std::move(shown), std::move(lower)};
                }
                r.text->fill(QLatin1Char(' '));
            });
            auto& built = db->index[owner.toStdString()];
            built.rows.reserve(raw.size());
            built.at.reserve(raw.size());
            for (size_t i = 0; i < raw.size(); ++i)
                if (texts[i])
                    built.put({raw[i].rowid, std::move(raw[i].peer), std::move(raw[i].id), raw[i].ord, std::move(texts[i]->first),
                               std::move(texts[i]->second)});
            visible = &built;
        }
        const std::vector<Db::Visible>& all = visible->rows;
        std::vector<const Db::Visible*> rows;
        rows.reserve(all.size());
        for (const Db::Visible& v : all)
            rows.push_back(&v);
        std::vector<std::optional<QString>> found(rows.size());
        spread(rows.size(), [&](size_t i) {
            const qsizetype at = rows[i]->lower.indexOf(needle);
            if (at >= 0)
                found[i] = makeSnippet(rows[i]->text, at, needle.size());
        });
        std::vector<size_t> order;
        for (size_t i = 0; i < rows.size(); ++i)
            if (found[i])
                order.push_back(i);
        // Newest first; the same time in the order of the rows.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return rows[a]->ord != rows[b]->ord ? rows[a]->ord > rows[b]->ord : a < b;
        });
        out->reserve(qsizetype(order.size()));
        for (size_t i : order)
            out->append({QString::fromUtf8(rows[i]->peer), std::move(*found[i]), IsoTime(rows[i]->ord, true),
                         QString::fromUtf8(rows[i]->id)});
        return out;
    });
    const Box box = co_await job;
    QList<MessageSearchResult> results = std::move(*box);
    co_return results;
}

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
        secureWipe(plain);
        return text;
    });
    co_return co_await job;
}

QCoro::Task<QHash<QString, QString>> MessageRows::sealedMany(QByteArray key, QString owner, QStringList names)
{
    auto job = _worker->run([db = _db, key, owner, names] {
        QHash<QString, QString> out;
        if (!db->ensure())
            return out;
        Stmt q(db->db, "SELECT value FROM sealed WHERE owner = ? AND name = ?");
        for (const QString& name : names) {
            q.reset();
            q.bind(1, owner).bind(2, name);
            if (q.step() != SQLITE_ROW)
                continue;
            try {
                QByteArray plain = openPayload(key, q.blob(0));
                out.insert(name, QString::fromUtf8(plain));
                secureWipe(plain);
            } catch (const std::exception&) {
                // Left out: the one-by-one read reports it.
            }
        }
        return out;
    });
    co_return co_await job;
}

QCoro::Task<WriteOutcome> MessageRows::writeSealed(QByteArray key, QString owner, QList<SealedEntry> entries)
{
    auto job = _worker->run([db = _db, key, owner, entries = std::move(entries)] {
        std::vector<QByteArray> sealed(size_t(entries.size()));
        try {
            for (qsizetype i = 0; i < entries.size(); ++i) {
                if (entries[i].value) {
                    QByteArray utf8 = entries[i].value->toUtf8();
                    sealed[size_t(i)] = sealPayload(key, utf8);
                    secureWipe(utf8);
                }
            }
        } catch (const std::exception&) {
            return WriteOutcome::failed;
        }
        return db->transaction([&]() -> int {
            Stmt put(db->db, "INSERT OR REPLACE INTO sealed (owner, name, value) VALUES (?, ?, ?)");
            Stmt drop(db->db, "DELETE FROM sealed WHERE owner = ? AND name = ?");
            for (qsizetype i = 0; i < entries.size(); ++i) {
                int rc;
                if (entries[i].value) {
                    put.reset();
                    put.bind(1, owner).bind(2, entries[i].name).bindBlob(3, sealed[size_t(i)]);
                    rc = put.step();
                } else {
                    drop.reset();
                    drop.bind(1, owner).bind(2, entries[i].name);
                    rc = drop.step();
                }
                if (!stepOk(rc))
                    return rc;
            }
            return SQLITE_OK;
        });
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
        Stmt q(db->db, "SELECT name FROM sealed WHERE owner = ? AND substr(name, 1, ?) = ?");
        q.bind(1, owner).bind(2, qint64(prefix.size())).bind(3, prefix);
        while (q.step() == SQLITE_ROW)
            out.append(q.text(0));
        return out;
    });
    co_return co_await job;
}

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

void MessageRows::forgetSearchTexts()
{
    _worker->run([db = _db] { db->index.clear(); });
}

QCoro::Task<> MessageRows::flush()
{
    auto job = _worker->run([] {});
    co_await job;
}

}  // namespace qel
