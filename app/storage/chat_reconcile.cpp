// Writing whole chats into the message store: the import of an older layout, a history saved as
// a list, and the server's copy of a chat laid over the stored one.

#include "storage/message_rows_db.h"

#include "base/log_service.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"

#include <QHash>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>

namespace qel::rows {

namespace {

const QString kReconcileTag = QStringLiteral("MessageRows");

constexpr qint64 kNoOrder = std::numeric_limits<qint64>::min();
constexpr size_t kPerThread = 500;

// The order key of the next message of a list: its time, but never before the one before it.
qint64 nextOrder(qint64& last, const IsoTime& created)
{
    const qint64 t = created.microsSinceEpoch();
    last = last == kNoOrder ? t : std::max(t, last + 1);
    return last;
}

// Removes one row and its search text.
int dropRow(MessageRows::Db& rows, Stmt& drop, const QString& owner, qint64 rowid)
{
    drop.reset();
    drop.bind(1, rowid);
    const int rc = drop.step();
    if (stepOk(rc))
        rows.indexDrop(owner, rowid);
    return rc;
}

}  // namespace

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

int syncRows(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& parent, const RowList& list)
{
    sqlite3* db = rows.db;
    const auto sql = [&](const char* pattern) { return QByteArray(pattern).replace("%1", list.table).replace("%2", list.parentColumn); };
    struct Existing {
        qint64 rowid = 0;
        qint64 ord = 0;
        QByteArray value;
        bool wanted = false;
    };
    QHash<QString, Existing> existing;
    {
        Stmt q(db, sql("SELECT rowid, id, ord, value FROM %1 WHERE owner = ? AND %2 = ?").constData());
        q.bind(1, owner).bind(2, parent);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            existing.insert(q.text(1), {q.int64(0), q.int64(2), q.blob(3), false});
        if (rc != SQLITE_DONE)
            return rc;
    }
    enum Action : char { keep, insert, update, reorder, locked };
    const size_t n = list.size;
    std::vector<qint64> ords(n);
    std::vector<const Existing*> olds(n, nullptr);
    qint64 last = std::numeric_limits<qint64>::min();
    for (size_t i = 0; i < n; ++i) {
        // The given order stands, even where the times do not follow it.
        const qint64 t = list.time(i);
        ords[i] = last == std::numeric_limits<qint64>::min() ? t : std::max(t, last + 1);
        last = ords[i];
        const auto it = existing.find(list.id(i));
        if (it != existing.end() && !it->wanted) {
            it->wanted = true;
            olds[i] = &*it;
        }
    }
    std::vector<char> actions(n, keep);
    std::vector<QByteArray> sealed(n);
    std::atomic<bool> failed{false};
    spread(n, [&](size_t i) {
        QByteArray plain = list.plain(i);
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
        Stmt drop(db, sql("DELETE FROM %1 WHERE rowid = ?").constData());
        for (auto it = existing.cbegin(); it != existing.cend(); ++it) {
            if (it->wanted)
                continue;
            if (list.gaps && list.gaps->mayHold(it.key(), it->ord, n > 0 ? std::optional<qint64>(ords[0]) : std::nullopt))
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
            list.dropped(it->rowid);
        }
    }
    Stmt add(db, sql("INSERT OR IGNORE INTO %1 (owner, %2, id, ord, value) VALUES (?, ?, ?, ?, ?)").constData());
    Stmt change(db, sql("UPDATE %1 SET ord = ?, value = ? WHERE rowid = ?").constData());
    Stmt move(db, sql("UPDATE %1 SET ord = ? WHERE rowid = ?").constData());
    for (size_t i = 0; i < n; ++i) {
        int rc = SQLITE_DONE;
        switch (actions[i]) {
        case keep: break;
        case locked: ++kept; break;
        case insert:
            add.reset();
            add.bind(1, owner).bind(2, parent).bind(3, list.id(i)).bind(4, ords[i]).bindBlob(5, sealed[i]);
            rc = add.step();
            if (stepOk(rc) && sqlite3_changes(db) > 0)
                list.written(i, sqlite3_last_insert_rowid(db), ords[i]);
            break;
        case update:
            change.reset();
            change.bind(1, ords[i]).bindBlob(2, sealed[i]).bind(3, olds[i]->rowid);
            rc = change.step();
            if (stepOk(rc))
                list.written(i, olds[i]->rowid, ords[i]);
            break;
        case reorder:
            move.reset();
            move.bind(1, ords[i]).bind(2, olds[i]->rowid);
            rc = move.step();
            if (stepOk(rc))
                list.written(i, olds[i]->rowid, ords[i]);
            break;
        }
        if (!stepOk(rc))
            return rc;
    }
    if (kept > 0)
        Log::warn(kReconcileTag, QStringLiteral("%1 stored %2 do not open under this user's key; they are not written over")
                            .arg(kept)
                            .arg(QLatin1String(list.table)));
    return SQLITE_OK;
}

// Saving a history that gained three messages writes three rows.
int syncChat(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
             const QList<ChatMessage>& messages, const QHash<QString, QString>& texts)
{
    const auto textOf = [&](size_t i) -> std::optional<QString> {
        const auto t = texts.constFind(messages[qsizetype(i)].id);
        return t == texts.cend() ? std::nullopt : std::optional<QString>(*t);
    };
    RowList list;
    list.table = "messages";
    list.parentColumn = "peer";
    list.size = size_t(messages.size());
    list.id = [&](size_t i) { return messages[qsizetype(i)].id; };
    list.time = [&](size_t i) { return messages[qsizetype(i)].createdAt.microsSinceEpoch(); };
    list.plain = [&](size_t i) { return rowPlain(messages[qsizetype(i)], textOf(i)); };
    list.written = [&](size_t i, qint64 rowid, qint64 ord) { rows.indexRow(owner, peerId, messages[qsizetype(i)].id, rowid, ord, textOf(i)); };
    list.dropped = [&](qint64 rowid) { rows.indexDrop(owner, rowid); };
    return syncRows(rows, key, owner, peerId, list);
}

namespace {

// The digest is held in place: a long chat has a hundred thousand of them.
struct StoredRow {
    qint64 rowid = 0;
    qint64 ord = 0;
    std::array<char, kRowDigestSize> digest{};
    bool hasDigest = false;
    bool seen = false;
    quint32 idAt = 0;    // where its id lies in StoredRows' bytes, UTF-8
    quint32 idSize = 0;

    bool digestIs(const QByteArray& d) const
    {
        return hasDigest && d.size() == qsizetype(digest.size()) && std::memcmp(d.constData(), digest.data(), digest.size()) == 0;
    }
};

// The chat's stored rows by id. The ids lie in one block of bytes and a table of slots leads to
// the rows: a hundred thousand rows cost no string, node or rehash each, and a look no string
// compare but for the id that hashes alike.
class StoredRows {
public:
    void reserve(qint64 rows, qint64 idBytes)
    {
        _rows.reserve(size_t(rows));
        _bytes.reserve(qsizetype(idBytes));
    }
    void add(QByteArrayView id, const StoredRow& row)
    {
        StoredRow r = row;
        r.idAt = quint32(_bytes.size());
        r.idSize = quint32(id.size());
        _bytes.append(id);
        _rows.push_back(r);
    }
    // After the last add: the rows stay where they are from here on.
    void index()
    {
        size_t slots = 16;
        while (slots < _rows.size() * 2)
            slots *= 2;
        _slots.assign(slots, Slot{});
        for (size_t i = 0; i < _rows.size(); ++i) {
            const QByteArrayView id = idOf(_rows[i]);
            const size_t hash = hashOf(id);
            const size_t at = place(id, hash);
            // One id twice (which the table's key forbids): the last row read stands.
            _slots[at] = {quint32(i + 1), quint32(hash)};
        }
    }
    // The rows are read in the chat's order, and the server's copy comes in the same: the row
    // after the one found last is looked at first, beside it in memory, before the table.
    StoredRow* find(QByteArrayView id)
    {
        if (_slots.empty())
            return nullptr;
        if (_next < _rows.size() && idOf(_rows[_next]) == id)
            return &_rows[_next++];
        const Slot slot = _slots[place(id, hashOf(id))];
        if (slot.row == 0)
            return nullptr;
        _next = slot.row;
        return &_rows[slot.row - 1];
    }
    qsizetype size() const { return qsizetype(_rows.size()); }
    std::vector<StoredRow>& rows() { return _rows; }
    QByteArrayView idOf(const StoredRow& row) const { return QByteArrayView(_bytes.constData() + row.idAt, row.idSize); }
    QString idText(const StoredRow& row) const { return QString::fromUtf8(idOf(row)); }

private:
    struct Slot {
        quint32 row = 0;  // 1 + its index, 0 for none
        quint32 hash = 0;
    };
    // The slot of `id`, or the free one where it would go.
    size_t place(QByteArrayView id, size_t hash) const
    {
        const size_t mask = _slots.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = _slots[at];
            if (slot.row == 0 || (slot.hash == quint32(hash) && idOf(_rows[slot.row - 1]) == id))
                return at;
        }
    }

    // Seeded as QHash is: ids come from the server, and a table of colliding ones would be slow.
    static size_t hashOf(QByteArrayView id) { return qHashBits(id.data(), size_t(id.size()), QHashSeed::globalSeed()); }

    std::vector<StoredRow> _rows;
    QByteArray _bytes;
    std::vector<Slot> _slots;
    size_t _next = 0;  // the row after the one found last
};

// The UTF-8 of an id into `out`, whose room is kept from id to id: ids are nearly always ASCII.
void utf8Into(const QString& id, QByteArray& out)
{
    out.resize(id.size());
    char* bytes = out.data();
    const QChar* units = id.constData();
    for (qsizetype i = 0; i < id.size(); ++i) {
        if (units[i].unicode() >= 0x80) {
            out = id.toUtf8();
            return;
        }
        bytes[i] = char(units[i].unicode());
    }
}

// A send of ours kept under its local id, found again by its envelope in the server's copy.
struct LocalSend {
    QString id;
    qint64 rowid = 0;
    qint64 ord = 0;
    std::optional<QString> text;
    bool taken = false;
};

// A send of ours not yet acknowledged is stored under an id of its own.
bool isLocalId(QByteArrayView id)
{
    return id.startsWith("local-");
}

bool belongs(const ChatMessage& m, const QString& self, const QString& peer)
{
    if (peer == self)
        return m.senderId == self && m.receiverId == self;
    return (m.senderId == peer && m.receiverId == self) || (m.senderId == self && m.receiverId == peer);
}

// One message of the server's copy and what becomes of its row.
struct Incoming {
    // `stamp` keeps the row and writes its digest only.
    enum Action : char { keep, stamp, reorder, write, insert, locked };
    ChatMessage message;
    QByteArray id;  // the message's, UTF-8, when it has no row (which holds it)
    qint64 ord = 0;
    StoredRow* row = nullptr;
    LocalSend* local = nullptr;
    QByteArray was;  // the stored value
    Action action = keep;
    bool settled = false;  // kept by its digest, the row unopened
    bool texted = false;   // then: the row has a text
    QByteArray sealed;
    QByteArray digest;
    std::optional<QString> text;
    bool edited = false;
    bool live = false;  // kept as the real-time channel wrote it

    bool hasText() const { return texted || text.has_value(); }
};

struct Deciding {
    QByteArray key;
    HmacSha256 digestKey;
    QString self;
};

// A row whose digest says it holds the server's copy is kept unopened.
void settle(const Deciding& d, Incoming& in)
{
    if (!in.row || !in.row->hasDigest || in.row->ord != in.ord)
        return;
    const DigestMatch match = matchRowDigest(d.digestKey, in.message, d.self, in.row->digest.data());
    if (match == DigestMatch::none)
        return;
    in.settled = true;
    in.texted = match == DigestMatch::texted;
    in.action = Incoming::keep;
}

// Decides one message on a worker thread: nothing in it touches the connection.
void decide(const Deciding& d, Incoming& in, std::atomic<bool>& failed)
{
    const QByteArray& key = d.key;
    const QByteArray json = in.message.toJson();
    std::optional<QString> text;
    if (in.row) {
        OpenedRow old = openRow(key, in.was, true);
        in.was = QByteArray();
        if (!old.ok) {
            in.action = Incoming::locked;  // sealed under another key: kept for a key restore
            return;
        }
        std::optional<ChatMessage> before;
        bool same = old.json == json;
        if (!same) {
            before = decodeOne(old.json);
            same = before && comparable(*before, d.self) == comparable(in.message, d.self);
        }
        secureWipe(old.json);
        if (same) {
            in.text = std::move(old.text);
            in.digest = rowDigest(d.digestKey, in.message, in.text.has_value(), d.self);
            if (in.row->ord != in.ord)
                in.action = Incoming::reorder;
            else
                in.action = in.row->digestIs(in.digest) ? Incoming::keep : Incoming::stamp;
            return;
        }
        if (before && before->deletedAt && !in.message.deletedAt) {
            // Deleted for everyone here: it stays so.
            in.action = in.row->ord == in.ord ? Incoming::keep : Incoming::reorder;
            in.message = *before;
            in.digest = rowDigest(d.digestKey, in.message, old.text.has_value(), d.self);
            return;
        }
        in.edited = before && before->content != in.message.content;
        if (before && !in.edited)
            text = std::move(old.text);
        in.action = Incoming::write;
    } else if (in.local) {
        text = in.local->text;
        in.action = Incoming::write;
    } else {
        in.action = Incoming::insert;
    }
    if (in.message.deletedAt)
        text.reset();
    in.text = std::move(text);
    in.digest = rowDigest(d.digestKey, in.message, in.text.has_value(), d.self);
    try {
        in.sealed = encodeRow(key, in.message, in.text);
    } catch (const std::exception&) {
        failed.store(true);
    }
}

}  // namespace

ReconcileResult reconcileChat(MessageRows::Db& rows, const QByteArray& key, const QString& owner, const QString& peerId,
                              const MessageStream& server, const ReconcileRequest& request)
{
    ReconcileResult result;
    result.ids = std::make_shared<IdSet>();
    const QString& self = request.selfId;
    const bool selfChat = peerId == self;
    qsizetype skipped = 0;
    qsizetype lockedRows = 0;
    qsizetype given = 0;
    result.outcome = rows.transaction([&]() -> int {
        sqlite3* db = rows.db;
        StoredRows stored;
        {
            // Their number first: the table's blocks are made once, of their size, and go back
            // whole when the load ends instead of staying in the worker's heap.
            Stmt count(db, "SELECT count(*), total(length(id)) FROM messages WHERE owner = ? AND peer = ?");
            count.bind(1, owner).bind(2, peerId);
            if (count.step() == SQLITE_ROW)
                stored.reserve(count.int64(0), count.int64(1));
            Stmt q(db, kStoredRowsQuery);
            q.bind(1, owner).bind(2, peerId);
            int rc;
            while ((rc = q.step()) == SQLITE_ROW) {
                StoredRow row{q.int64(0), q.int64(2)};
                const QByteArray digest = q.blobView(3);
                if (digest.size() == qsizetype(row.digest.size())) {
                    std::memcpy(row.digest.data(), digest.constData(), row.digest.size());
                    row.hasDigest = true;
                }
                stored.add(q.textView(1), row);
            }
            if (rc != SQLITE_DONE)
                return rc;
            stored.index();
        }
        result.ids->reserve(stored.size() + 64);
        Stmt value(db, "SELECT value FROM messages WHERE rowid = ?");
        const auto valueOf = [&](qint64 rowid) {
            value.reset();
            value.bind(1, rowid);
            return value.step() == SQLITE_ROW ? value.blob(0) : QByteArray();
        };
        // Our sends still under their local ids, by envelope: the server may have them already.
        QHash<QString, LocalSend> locals;
        for (const StoredRow& local : stored.rows()) {
            if (!isLocalId(stored.idOf(local)))
                continue;
            OpenedRow row = openRow(key, valueOf(local.rowid), true);
            const std::optional<ChatMessage> m = row.ok ? decodeOne(row.json) : std::nullopt;
            secureWipe(row.json);
            if (!m || m->content.isEmpty())
                continue;
            const auto same = locals.find(m->content);
            if (same == locals.end() || same->ord > local.ord)
                locals.insert(m->content, {stored.idText(local), local.rowid, local.ord, row.text, false});
        }

        const Deciding deciding{key, HmacSha256(digestKey(key)), self};
        Stmt add(db, "INSERT OR IGNORE INTO messages (owner, peer, id, ord, value, digest) VALUES (?, ?, ?, ?, ?, ?)");
        Stmt change(db, "UPDATE messages SET id = ?, ord = ?, value = ?, digest = ? WHERE rowid = ?");
        Stmt move(db, "UPDATE messages SET ord = ? WHERE rowid = ?");
        Stmt moveStamped(db, "UPDATE messages SET ord = ?, digest = ? WHERE rowid = ?");
        Stmt stamp(db, "UPDATE messages SET digest = ? WHERE rowid = ?");
        QSet<QString> seen;  // ids of the answer without a row
        QByteArray id;       // of the message being taken
        QSet<QString> takenLocals;
        qint64 last = kNoOrder;
        qint64 first = kNoOrder;
        for (;;) {
            QList<ChatMessage> part;
            try {
                part = server();
            } catch (const std::exception& e) {
                // An answer that cannot be read changes nothing.
                Log::warn(kReconcileTag, QStringLiteral("History of %1 not read: %2").arg(peerId, QString::fromUtf8(e.what())));
                return SQLITE_ABORT;
            }
            if (part.isEmpty())
                break;
            std::vector<Incoming> items;
            items.reserve(size_t(part.size()));
            for (ChatMessage& m : part) {
                ++given;
                // A stored id seen is marked on its row; only the new ones are kept apart.
                utf8Into(m.id, id);
                StoredRow* const s = m.id.isEmpty() ? nullptr : stored.find(id);
                if (m.id.isEmpty() || !belongs(m, self, peerId) || (s ? s->seen : seen.contains(m.id))) {
                    ++skipped;
                    continue;
                }
                if (!s)
                    seen.insert(m.id);
                Incoming in;
                if (!s)
                    in.id = id;
                in.ord = nextOrder(last, m.createdAt);
                if (first == kNoOrder)
                    first = in.ord;
                if (s) {
                    s->seen = true;
                    in.row = s;
                    if (request.changed && request.changed->contains(m.id)) {
                        in.settled = true;
                        in.live = true;
                    }
                } else if (!selfChat && m.senderId == self && !m.content.isEmpty()) {
                    const auto l = locals.find(m.content);
                    if (l != locals.end() && !l->taken) {
                        l->taken = true;
                        takenLocals.insert(l->id);
                        in.local = &*l;
                    }
                }
                in.message = std::move(m);
                items.push_back(std::move(in));
            }
            part.clear();
            // A part is a run of the answer (about 2,000 messages of the usual size): a thread
            // for every 500 keeps it spread over as many cores as a larger part would be.
            spread(items.size(), [&](size_t i) {
                if (!items[i].settled)
                    settle(deciding, items[i]);
            }, kPerThread);
            for (Incoming& in : items)
                if (in.row && !in.settled)
                    in.was = valueOf(in.row->rowid);
            std::atomic<bool> failed{false};
            spread(items.size(), [&](size_t i) {
                if (!items[i].settled)
                    decide(deciding, items[i], failed);
            }, kPerThread);
            if (failed.load())
                return SQLITE_ERROR;
            for (Incoming& in : items) {
                int rc = SQLITE_DONE;
                switch (in.action) {
                case Incoming::keep:
                    break;
                case Incoming::stamp:
                    stamp.reset();
                    stamp.bindBlob(1, in.digest).bind(2, in.row->rowid);
                    rc = stamp.step();
                    break;
                case Incoming::locked:
                    ++lockedRows;
                    break;
                case Incoming::reorder:
                    moveStamped.reset();
                    moveStamped.bind(1, in.ord).bindBlob(2, in.digest).bind(3, in.row->rowid);
                    rc = moveStamped.step();
                    rows.indexRow(owner, peerId, in.message.id, in.row->rowid, in.ord, in.text);
                    ++result.rowsWritten;
                    break;
                case Incoming::write: {
                    const qint64 rowid = in.row ? in.row->rowid : in.local->rowid;
                    change.reset();
                    change.bind(1, in.message.id).bind(2, in.ord).bindBlob(3, in.sealed).bindBlob(4, in.digest).bind(5, rowid);
                    rc = change.step();
                    rows.indexRow(owner, peerId, in.message.id, rowid, in.ord, in.text);
                    ++result.rowsWritten;
                    break;
                }
                case Incoming::insert:
                    add.reset();
                    add.bind(1, owner).bind(2, peerId).bind(3, in.message.id).bind(4, in.ord).bindBlob(5, in.sealed).bindBlob(6, in.digest);
                    rc = add.step();
                    if (stepOk(rc) && sqlite3_changes(db) > 0)
                        rows.indexRow(owner, peerId, in.message.id, sqlite3_last_insert_rowid(db), in.ord, in.text);
                    ++result.rowsWritten;
                    break;
                }
                if (!stepOk(rc))
                    return rc;
                if (in.text)
                    in.text->fill(QLatin1Char(' '));
                const ChatMessage& m = in.message;
                if (in.local)
                    result.delivered.append({in.local->id, m.id, in.local->text});
                // A row changed live has its text opened by the change.
                if (in.action != Incoming::locked && !in.live && !m.deletedAt && !in.hasText()) {
                    result.missing.append(m.id);
                    if (in.edited)
                        result.edited.insert(m.id);
                }
                if (m.senderId == peerId && !m.readAt && !m.deletedAt)
                    result.unread.append(m.id);
                result.ids->insert(in.row ? stored.idOf(*in.row) : QByteArrayView(in.id));
            }
        }

        // The rows the answer does not have: our sends on their way and what came live stay,
        // after the answer's messages; those the answer may hold unseen (a record it could not
        // read, or older than a cut answer's first) stay where they are; the rest go.
        const std::optional<qint64> firstOrd = first == kNoOrder ? std::nullopt : std::optional<qint64>(first);
        struct Kept {
            QString id;
            qint64 rowid;
            qint64 ord;
        };
        std::vector<Kept> kept;
        Stmt drop(db, "DELETE FROM messages WHERE rowid = ?");
        for (const StoredRow& row : stored.rows()) {
            if (row.seen)
                continue;
            const QString id = stored.idText(row);
            if (takenLocals.contains(id))
                continue;
            if (isLocalId(stored.idOf(row)) || (request.keep && request.keep->contains(id))) {
                kept.push_back({id, row.rowid, row.ord});
                continue;
            }
            if (request.gaps && request.gaps->mayHold(id, row.ord, firstOrd)) {
                result.ids->insert(id);
                continue;
            }
            if (!opens(key, valueOf(row.rowid))) {
                ++lockedRows;
                result.ids->insert(id);
                continue;
            }
            const int rc = dropRow(rows, drop, owner, row.rowid);
            if (!stepOk(rc))
                return rc;
            ++result.rowsWritten;
        }
        std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.ord != b.ord ? a.ord < b.ord : a.rowid < b.rowid; });
        for (const Kept& k : kept) {
            result.ids->insert(k.id);
            const qint64 ord = last == kNoOrder ? k.ord : std::max(k.ord, last + 1);
            last = ord;
            if (ord == k.ord)
                continue;
            move.reset();
            move.bind(1, ord).bind(2, k.rowid);
            const int rc = move.step();
            if (!stepOk(rc))
                return rc;
            ++result.rowsWritten;
        }
        return SQLITE_OK;
    });
    if (result.outcome != WriteOutcome::written) {
        result.delivered.clear();
        result.missing.clear();
        result.edited.clear();
        result.rowsWritten = 0;
    }
    if (skipped > 0)
        Log::warn(kReconcileTag, QStringLiteral("History of %1: %2 of %3 messages skipped (another chat, no id or repeated)")
                            .arg(peerId)
                            .arg(skipped)
                            .arg(given));
    if (lockedRows > 0)
        Log::warn(kReconcileTag, QStringLiteral("%1 stored messages do not open under this user's key; they are not written over").arg(lockedRows));
    return result;
}

}  // namespace qel::rows
