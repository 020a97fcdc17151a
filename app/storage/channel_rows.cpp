// The posts of channels and groups in the message store: one sealed row per post, ordered by its
// time; a flood of posts is a few transactions of many rows, never a rewrite of the channel.

#include "storage/message_rows.h"

#include "base/log_service.h"
#include "base/serial_executor.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "storage/local_store_json.h"
#include "storage/message_rows_db.h"

#include <QCoro/QCoroFuture>

#include <QJsonDocument>

#include <atomic>
#include <limits>

namespace qel {

using namespace rows;

namespace {

const QString kChannelRowsTag = QStringLiteral("MessageRows");

constexpr char kPostVersion = 1;
// Sealing a post is most of what its write costs: a flood's batch is sealed on every core.
constexpr size_t kPostsPerThread = 250;

// What a post's row seals: the version, then the record.
QByteArray postPlain(const ChannelMessage& m)
{
    QByteArray plain;
    const QByteArray json = m.toJson();
    plain.reserve(1 + json.size());
    plain.append(kPostVersion);
    plain.append(json);
    return plain;
}

// The record of a row; none when it does not open under the key or is of another version.
std::optional<QByteArray> openPost(const QByteArray& key, const QByteArray& sealed)
{
    QByteArray plain;
    try {
        plain = openPayload(key, sealed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (plain.isEmpty() || plain.at(0) != kPostVersion)
        return std::nullopt;
    return plain.mid(1);
}

std::optional<ChannelMessage> decodePost(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    try {
        return ChannelMessage::fromJson(doc.object());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Seals every post, spread over the cores for a long list; false when one could not be sealed.
bool sealAll(const QByteArray& key, const QList<ChannelMessage>& posts, std::vector<QByteArray>& sealed)
{
    sealed.assign(size_t(posts.size()), QByteArray());
    std::atomic<bool> failed{false};
    spread(sealed.size(), [&](size_t i) {
        try {
            sealed[i] = sealPayload(key, postPlain(posts[qsizetype(i)]));
        } catch (const std::exception&) {
            failed.store(true);
        }
    }, kPostsPerThread);
    return !failed.load();
}

// The order keys of a list kept in its given order: each post's time, never before the one before it.
std::vector<qint64> ordersOf(const QList<ChannelMessage>& posts)
{
    std::vector<qint64> ords(size_t(posts.size()));
    qint64 last = std::numeric_limits<qint64>::min();
    for (qsizetype i = 0; i < posts.size(); ++i) {
        const qint64 t = posts[i].createdAt.microsSinceEpoch();
        last = last == std::numeric_limits<qint64>::min() ? t : std::max(t, last + 1);
        ords[size_t(i)] = last;
    }
    return ords;
}

// Each post in the row of its id (in place), or a row of its own by its time.
int putPosts(sqlite3* db, const QByteArray& key, const QString& owner, const QString& channelId,
             const QList<ChannelMessage>& posts, const std::vector<QByteArray>& sealed, bool onlyMissing)
{
    // A new post is one statement; only one that has a row already is looked at.
    Stmt add(db, "INSERT INTO posts (owner, channel, id, ord, value) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
    Stmt find(db, "SELECT rowid, value FROM posts WHERE owner = ? AND channel = ? AND id = ?");
    Stmt change(db, "UPDATE posts SET value = ? WHERE rowid = ?");
    const std::vector<qint64> ords = ordersOf(posts);
    for (qsizetype i = 0; i < posts.size(); ++i) {
        add.reset();
        add.bind(1, owner).bind(2, channelId).bind(3, posts[i].id).bind(4, onlyMissing ? ords[size_t(i)] : posts[i].createdAt.microsSinceEpoch());
        add.bindBlob(5, sealed[size_t(i)]);
        int rc = add.step();
        if (!stepOk(rc))
            return rc;
        if (sqlite3_changes(db) > 0 || onlyMissing)
            continue;
        find.reset();
        find.bind(1, owner).bind(2, channelId).bind(3, posts[i].id);
        rc = find.step();
        if (rc == SQLITE_DONE)
            continue;
        if (rc != SQLITE_ROW)
            return rc;
        if (!opens(key, find.blob(1))) {
            Log::warn(kChannelRowsTag, QStringLiteral("A stored post does not open under this user's key; it is not written over"));
            continue;
        }
        change.reset();
        change.bindBlob(1, sealed[size_t(i)]).bind(2, find.int64(0));
        rc = change.step();
        if (!stepOk(rc))
            return rc;
    }
    return SQLITE_OK;
}

}  // namespace

QCoro::Task<WriteOutcome> MessageRows::writePosts(QByteArray key, QString owner, QString channelId, PostBatch batch)
{
    auto job = _worker->run([db = _db, key, owner, channelId, batch = std::move(batch)] {
        std::vector<QByteArray> sealed;
        if (!sealAll(key, batch.posts, sealed))
            return WriteOutcome::failed;
        return db->transaction([&]() -> int {
            if (batch.history) {
                const QList<ChannelMessage>& history = *batch.history;
                RowList list;
                list.table = "posts";
                list.parentColumn = "channel";
                list.size = size_t(history.size());
                list.id = [&](size_t i) { return history[qsizetype(i)].id; };
                list.time = [&](size_t i) { return history[qsizetype(i)].createdAt.microsSinceEpoch(); };
                list.plain = [&](size_t i) { return postPlain(history[qsizetype(i)]); };
                list.written = [](size_t, qint64, qint64) {};
                list.dropped = [](qint64) {};
                list.gaps = &batch.historyGaps;
                const int rc = syncRows(*db, key, owner, channelId, list);
                if (!stepOk(rc))
                    return rc;
            }
            return putPosts(db->db, key, owner, channelId, batch.posts, sealed, false);
        });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<WriteOutcome> MessageRows::addMissingPosts(QByteArray key, QString owner, QString channelId, QList<ChannelMessage> posts)
{
    auto job = _worker->run([db = _db, key, owner, channelId, posts = firstOfEachId(posts)] {
        std::vector<QByteArray> sealed;
        if (!sealAll(key, posts, sealed))
            return WriteOutcome::failed;
        return db->transaction([&]() -> int { return putPosts(db->db, key, owner, channelId, posts, sealed, true); });
    });
    const WriteOutcome outcome = co_await job;
    co_return co_await report(outcome);
}

QCoro::Task<QList<ChannelMessage>> MessageRows::posts(QByteArray key, QString owner, QString channelId, qsizetype newest)
{
    auto job = _worker->run([db = _db, key, owner, channelId, newest] {
        QList<ChannelMessage> out;
        if (!db->ensure())
            return out;
        std::vector<RawRow> raw;
        // The newest rows by the order index, then oldest first; a negative limit is none.
        Stmt q(db->db, "SELECT id, value FROM (SELECT id, value, ord, rowid AS r FROM posts WHERE owner = ? AND channel = ? "
                       "ORDER BY ord DESC, rowid DESC LIMIT ?) ORDER BY ord, r");
        q.bind(1, owner).bind(2, channelId).bind(3, qint64(newest));
        while (q.step() == SQLITE_ROW)
            raw.push_back({q.text(0), q.blob(1)});
        std::vector<std::optional<QByteArray>> opened(raw.size());
        spread(raw.size(), [&](size_t i) { opened[i] = openPost(key, raw[i].value); });
        // One parse of the whole list; a record that does not read is looked at on its own.
        QByteArray array;
        array.append('[');
        std::vector<size_t> used;
        used.reserve(raw.size());
        for (size_t i = 0; i < opened.size(); ++i) {
            if (!opened[i])
                continue;
            if (!used.empty())
                array.append(',');
            array.append(*opened[i]);
            used.push_back(i);
        }
        array.append(']');
        QList<ChannelMessage> posts;
        try {
            posts = localstore::decodeChannelMessages(array);
        } catch (const std::exception&) {
            posts.clear();
        }
        if (posts.size() != qsizetype(used.size())) {
            posts.clear();
            for (size_t i : used)
                posts.append(decodePost(*opened[i]).value_or(ChannelMessage{}));
        }
        qsizetype skipped = qsizetype(raw.size() - used.size());
        out.reserve(posts.size());
        for (qsizetype k = 0; k < posts.size(); ++k) {
            if (posts[k].id != raw[used[size_t(k)]].id) {
                ++skipped;
                continue;
            }
            out.append(std::move(posts[k]));
        }
        if (skipped > 0)
            Log::warn(kChannelRowsTag, QStringLiteral("%1 stored posts do not open under this user's key and are left out").arg(skipped));
        return out;
    });
    co_return co_await job;
}

}  // namespace qel
