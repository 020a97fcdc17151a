#include "storage/message_rows_db.h"

#include "base/app_paths.h"
#include "base/log_service.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "storage/local_store_json.h"

#include <QJsonDocument>
#include <QThread>

#include <thread>

namespace qel {

namespace {

const QString kRowsDbTag = QStringLiteral("MessageRows");

constexpr char kRowVersion = 1;
constexpr quint32 kNoText = 0xFFFFFFFFu;

}  // namespace

namespace rows {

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

namespace {

// The row in `plain` (opened), which is wiped.
OpenedRow readOpened(QByteArray& plain, bool withJson)
{
    OpenedRow r;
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

template<typename Open>
OpenedRow openedBy(const Open& open, bool withJson)
{
    QByteArray plain;
    try {
        plain = open();
    } catch (const std::exception&) {
        return {};
    }
    return readOpened(plain, withJson);
}

}  // namespace

OpenedRow openRow(const QByteArray& key, const QByteArray& sealed, bool withJson)
{
    return openedBy([&] { return openPayload(key, sealed); }, withJson);
}

OpenedRow openRow(GcmOpener& opener, const QByteArray& sealed, bool withJson)
{
    return openedBy([&] { return openPayload(opener, sealed); }, withJson);
}

namespace {

// When a peer's message was read is ours to report, not the server's to keep: only whether it was.
std::optional<IsoTime> comparableReadAt(const ChatMessage& m, const QString& selfId)
{
    return m.readAt && m.senderId != selfId ? std::optional<IsoTime>(IsoTime(0, true)) : m.readAt;
}

}  // namespace

ChatMessage comparable(const ChatMessage& m, const QString& selfId)
{
    ChatMessage c = m;
    c.readAt = comparableReadAt(m, selfId);
    return c;
}

QByteArray digestKey(const QByteArray& key)
{
    return hmacSha256(key, QByteArrayLiteral("qel message row digest"));
}

namespace {

// The fields as they are in memory, each with its length or presence: no text of the record is
// made (writing its times as text costs more than the digest), nor a copy of it. The time a peer's
// message was read is left out as comparable() leaves it. Whether the row has a text comes last.
void addRowFields(HmacSha256::Running& code, const ChatMessage& m, const QString& selfId)
{
    const auto number = [&](qint64 v) { code.add(&v, sizeof v); };
    const auto text = [&](const QString& t) {
        number(t.size());
        code.add(t.constData(), t.size() * qsizetype(sizeof(QChar)));
    };
    const auto time = [&](const std::optional<IsoTime>& t) {
        const char kind = t ? (t->isUtc() ? '\2' : '\1') : '\0';
        code.add(&kind, 1);
        number(t ? t->microsSinceEpoch() : 0);
    };
    text(m.id);
    text(m.senderId);
    text(m.receiverId);
    text(m.content);
    time(m.createdAt);
    time(m.editedAt);
    time(m.deletedAt);
    time(comparableReadAt(m, selfId));
}

void finishRow(HmacSha256::Running code, bool hasText, char* out)
{
    const char texted = hasText ? '\1' : '\0';
    code.add(&texted, 1);
    code.finish(out, kRowDigestSize);
}

}  // namespace

QByteArray rowDigest(const HmacSha256& digestKey, const ChatMessage& m, bool hasText, const QString& selfId)
{
    HmacSha256::Running code(digestKey);
    addRowFields(code, m, selfId);
    QByteArray digest(kRowDigestSize, Qt::Uninitialized);
    finishRow(code, hasText, digest.data());
    return digest;
}

DigestMatch matchRowDigest(const HmacSha256& digestKey, const ChatMessage& m, const QString& selfId, const char* digest)
{
    HmacSha256::Running code(digestKey);
    addRowFields(code, m, selfId);
    char mine[kRowDigestSize];
    for (const bool hasText : {true, false}) {
        finishRow(code, hasText, mine);
        if (std::memcmp(mine, digest, kRowDigestSize) == 0)
            return hasText ? DigestMatch::texted : DigestMatch::untexted;
    }
    return DigestMatch::none;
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
    // The record as one of a list, read as rows are read: parsing it into a JSON document first
    // cost most of writing a text into a row.
    if (json.startsWith('{')) {
        QByteArray list;
        list.reserve(json.size() + 2);
        list.append('[').append(json).append(']');
        QList<ChatMessage> one;
        try {
            one = localstore::decodeChatMessages(list);
        } catch (const std::exception&) {
            one.clear();
        }
        secureWipe(list);
        if (one.size() == 1)
            return std::move(one.first());
    }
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

size_t threadsFor(size_t count, size_t perThread)
{
    const size_t cores = size_t(std::max(1, QThread::idealThreadCount() - 1));
    return std::min(cores, std::max<size_t>(1, count / std::max<size_t>(1, perThread)));
}

namespace {

struct OpenedRows {
    QList<StoredMessage> rows;
    qsizetype skipped = 0;
};

// The rows of [from, to), opened and read in order.
OpenedRows openRange(const QByteArray& key, std::vector<RawRow>& raw, size_t from, size_t to)
{
    std::vector<OpenedRow> opened(to - from);
    for (size_t i = from; i < to; ++i)
        opened[i - from] = openRow(key, raw[i].value, true);
    QByteArray array;
    qsizetype total = 2;
    for (const OpenedRow& r : opened)
        total += r.json.size() + 1;
    array.reserve(total);
    array.append('[');
    std::vector<size_t> used;
    used.reserve(opened.size());
    for (size_t i = 0; i < opened.size(); ++i) {
        if (!opened[i].ok)
            continue;
        if (!used.empty())
            array.append(',');
        array.append(opened[i].json);
        secureWipe(opened[i].json);
        used.push_back(i);
    }
    array.append(']');
    QList<ChatMessage> messages;
    try {
        messages = localstore::decodeChatMessages(array);
    } catch (const std::exception&) {
        messages.clear();
    }
    if (messages.size() != qsizetype(used.size())) {
        // One record that does not read: each on its own, so that the others still show.
        messages.clear();
        for (size_t i : used) {
            const OpenedRow again = openRow(key, raw[from + i].value, true);
            std::optional<ChatMessage> one = decodeOne(again.json);
            messages.append(one.value_or(ChatMessage{}));
        }
    }
    secureWipe(array);
    OpenedRows out;
    out.rows.reserve(qsizetype(used.size()));
    out.skipped = qsizetype(opened.size() - used.size());
    for (size_t k = 0; k < used.size() && qsizetype(k) < messages.size(); ++k) {
        const size_t i = used[k];
        if (messages[qsizetype(k)].id != raw[from + i].id) {
            ++out.skipped;
            continue;
        }
        out.rows.append({std::move(messages[qsizetype(k)]), std::move(opened[i].text)});
    }
    return out;
}

}  // namespace

// A run of texts reads a few thousand rows: their records are read on several threads too, not
// only opened there.
QList<StoredMessage> openRows(const QByteArray& key, std::vector<RawRow>& raw)
{
    const size_t parts = threadsFor(raw.size(), 500);
    const size_t per = (raw.size() + parts - 1) / std::max<size_t>(1, parts);
    std::vector<OpenedRows> done(parts);
    spread(parts, [&](size_t p) { done[p] = openRange(key, raw, std::min(raw.size(), p * per), std::min(raw.size(), (p + 1) * per)); }, 1);
    QList<StoredMessage> out;
    out.reserve(qsizetype(raw.size()));
    qsizetype skipped = 0;
    for (OpenedRows& part : done) {
        skipped += part.skipped;
        for (StoredMessage& m : part.rows)
            out.append(std::move(m));
    }
    if (skipped > 0)
        Log::warn(kRowsDbTag, QStringLiteral("%1 stored messages do not open under this user's key and are left out").arg(skipped));
    return out;
}

}  // namespace rows

// --- the connection, on the worker ----------------------------------------------------------------

Checkpointer::~Checkpointer()
{
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        if (_db)
            sqlite3_interrupt(_db);
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void Checkpointer::request()
{
    {
        const std::lock_guard lock(_mutex);
        if (_stopping)
            return;
        _wanted = true;
        if (!_thread.joinable())
            _thread = std::thread([this] { run(); });
    }
    _wake.notify_all();
}

void Checkpointer::waitIdle()
{
    std::unique_lock lock(_mutex);
    _wake.wait(lock, [this] { return _stopping || (!_wanted && !_folding); });
}

int Checkpointer::afterCommit(void* self, sqlite3*, const char*, int pages)
{
    auto* checkpointer = static_cast<Checkpointer*>(self);
    // A log folded in whole stays as long as it is until a write starts it anew, and grows a few
    // pages a commit meanwhile: it is folded again only once a quarter of kPages more is in it,
    // not after every commit.
    const int folded = checkpointer->_folded.load();
    if (pages >= kPages && (pages < folded || pages - folded >= kPages / 4))
        checkpointer->request();
    return SQLITE_OK;
}

void Checkpointer::run()
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(_path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Log::warn(kRowsDbTag, QStringLiteral("The message store's log cannot be folded: ") + QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close_v2(db);
        db = nullptr;
    } else {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // A connection finds the log at its first read; before it, a fold does nothing.
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    }
    std::unique_lock lock(_mutex);
    _db = db;
    while (true) {
        _wake.wait(lock, [this] { return _stopping || _wanted; });
        if (_stopping || !_db)
            break;
        _wanted = false;
        _folding = true;
        lock.unlock();
        // Passive: it folds what no reader still needs and never waits for the writer.
        int logged = 0;
        int folded = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &folded);
        _folded.store(rc == SQLITE_OK ? folded : 0);
        if (rc == SQLITE_OK && logged > kLongLogPages && folded == logged) {
            // The log of a long write, folded in whole, is cut here rather than left on disk; only
            // while nothing reads or writes, so that nothing waits for it. (Cut by the next write
            // that starts it anew, freeing its pages took that write tens of milliseconds.)
            sqlite3_busy_timeout(db, 0);
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_busy_timeout(db, 1000);
        }
        lock.lock();
        _folding = false;
        _wake.notify_all();
    }
    // Ended (closing, or no connection): later requests are dropped.
    _db = nullptr;
    _stopping = true;
    _wanted = false;
    _wake.notify_all();
    lock.unlock();
    sqlite3_close_v2(db);
}

MessageRows::Db::~Db()
{
    checkpointer.reset();
    if (db)
        sqlite3_close_v2(db);
}

SearchTexts* MessageRows::Db::searchOf(const QString& owner)
{
    const auto it = search.find(owner.toStdString());
    return it == search.end() ? nullptr : &it->second;
}

void MessageRows::Db::indexRow(const QString& owner, const QString& peer, const QString& id, qint64 rowid, qint64 ord,
                               const std::optional<QString>& text)
{
    if (!searchOf(owner))
        return;
    QString visible;
    if (text)
        visible = MessageRows::visibleText(*text);
    afterCommit.push_back([this, o = owner.toStdString(), peer = peer.toUtf8(), id = id.toUtf8(), rowid, ord, visible] {
        const auto it = search.find(o);
        if (it != search.end())
            it->second.put(rowid, peer, id, ord, visible);
    });
}

void MessageRows::Db::indexDrop(const QString& owner, qint64 rowid)
{
    if (!searchOf(owner))
        return;
    afterCommit.push_back([this, o = owner.toStdString(), rowid] {
        const auto it = search.find(o);
        if (it != search.end())
            it->second.erase(rowid);
    });
}

void MessageRows::Db::indexDropChat(const QString& owner, const QString& peer)
{
    if (!searchOf(owner))
        return;
    afterCommit.push_back([this, o = owner.toStdString(), peer = peer.toUtf8()] {
        const auto it = search.find(o);
        if (it != search.end())
            it->second.eraseChat(peer);
    });
}

bool MessageRows::Db::exec(const char* sql, int* rc)
{
    const int r = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc)
        *rc = r;
    return r == SQLITE_OK;
}

qint64 MessageRows::Db::cacheSize()
{
    rows::Stmt q(db, "PRAGMA cache_size");
    return q.step() == SQLITE_ROW ? q.int64(0) : -2000;
}

void MessageRows::Db::setCacheSize(qint64 size)
{
    exec(QByteArray("PRAGMA cache_size = " + QByteArray::number(size)).constData());
}

bool MessageRows::Db::hasColumn(const char* table, const char* column)
{
    return sqlite3_table_column_metadata(db, nullptr, table, column, nullptr, nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool MessageRows::Db::ensure()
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
        Log::warn(kRowsDbTag, QStringLiteral("The message store could not be opened: ") + QString::fromUtf8(sqlite3_errmsg(db)));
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
                    // An ack names a message by its id alone: which chat has it is one look.
                    && exec("CREATE INDEX IF NOT EXISTS messages_id ON messages (owner, id)")
                    && exec("CREATE TABLE IF NOT EXISTS sealed (owner TEXT NOT NULL, name TEXT NOT NULL, "
                            "value BLOB NOT NULL, PRIMARY KEY (owner, name)) WITHOUT ROWID")
                    && exec("CREATE TABLE IF NOT EXISTS posts (owner TEXT NOT NULL, channel TEXT NOT NULL, id TEXT NOT NULL, "
                            "ord INTEGER NOT NULL, value BLOB NOT NULL, UNIQUE (owner, channel, id))")
                    && exec("CREATE INDEX IF NOT EXISTS posts_order ON posts (owner, channel, ord)")
                    && exec("CREATE TABLE IF NOT EXISTS marks (owner TEXT NOT NULL, name TEXT NOT NULL, "
                            "value TEXT NOT NULL, PRIMARY KEY (owner, name)) WITHOUT ROWID")
                    && (hasColumn("messages", "digest") || exec("ALTER TABLE messages ADD COLUMN digest BLOB"))
                    // A load compares every row of the chat by its digest: read from this index, it
                    // reads a tenth of the bytes that the rows with their values are, in the
                    // chat's order, which is the order of the server's copy.
                    && exec("CREATE INDEX IF NOT EXISTS messages_digests ON messages (owner, peer, ord, id, digest)")
                    // A value written without its digest leaves none: the row is opened to compare.
                    && exec("CREATE TRIGGER IF NOT EXISTS messages_digest AFTER UPDATE OF value ON messages "
                            "WHEN NEW.digest IS OLD.digest AND NEW.digest IS NOT NULL "
                            "BEGIN UPDATE messages SET digest = NULL WHERE rowid = NEW.rowid; END");
    if (!ok) {
        Log::warn(kRowsDbTag, QStringLiteral("The message store could not be prepared: ") + QString::fromUtf8(sqlite3_errmsg(db)));
        // A full disk is said as such, and the store opens once there is space.
        openFull = (sqlite3_errcode(db) & 0xFF) == SQLITE_FULL;
        sqlite3_close_v2(db);
        db = nullptr;
        tried = !openFull;
        return false;
    }
    openFull = false;
    // The log is folded in beside the writes, not after one of them (this replaces SQLite's own
    // checkpoint after a commit).
    checkpointer = std::make_unique<Checkpointer>(path);
    sqlite3_wal_hook(db, &Checkpointer::afterCommit, checkpointer.get());
    checkpointer->request();
    return true;
}

WriteOutcome MessageRows::Db::rolledBack(int rc)
{
    const QString why = QString::fromUtf8(sqlite3_errmsg(db));
    exec("ROLLBACK");
    Log::warn(kRowsDbTag, QStringLiteral("A write to the message store failed: ") + why);
    return (rc & 0xFF) == SQLITE_FULL ? WriteOutcome::diskFull : WriteOutcome::failed;
}

}  // namespace qel
