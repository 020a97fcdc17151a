// The message store: direct messages as rows of their own SQLite file, one sealed row per
// message. What a save touches, what the search sees, the import of the older layout from a store
// that the previous version wrote (tests/fixtures/legacy_store), and a full disk: an SQLite VFS
// that fails every write while the test says the disk is full, under the real stores.

#include "app_fixture.h"
#include "await_task.h"
#include "crypto/codec.h"
#include "crypto/primitives.h"
#include "crypto/ratchet.h"
#include "e2ee/crypto_service.h"
#include "e2ee/persistent_crypto_store.h"
#include "full_disk_vfs.h"
#include "models/ordered_json.h"
#include "models/errors.h"
#include "storage/local_store_json.h"
#include "storage/local_store_key.h"
#include "storage/local_store_service.h"
#include "storage/message_rows.h"
#include "storage/message_rows_db.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"
#include "storage/secret_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <map>

using namespace qel;

namespace {

// --- records ------------------------------------------------------------------------------------

ChatMessage message(const QString& id, const QString& from, const QString& to, qint64 minute, const QString& content = QStringLiteral("envelope"))
{
    ChatMessage m;
    m.id = id;
    m.senderId = from;
    m.receiverId = to;
    m.content = content;
    m.createdAt = IsoTime((1700000000000LL + minute * 60000) * 1000, true);
    return m;
}

QString attachment(const QString& fileName, const QString& mediaKey)
{
    MediaAttachment a;
    a.kind = QStringLiteral("file");
    a.mediaId = QStringLiteral("media-1");
    a.key = mediaKey;
    a.mime = QStringLiteral("application/pdf");
    a.size = 10;
    a.filename = fileName;
    return a.toPlaintext();
}

// The rows of the message file as they are on disk: "peer/id" (or "channel/id" of the posts) ->
// sealed value.
std::map<QString, QByteArray> rowsOnDisk(const QString& folder, const char* query = "SELECT peer, id, value FROM messages")
{
    std::map<QString, QByteArray> out;
    sqlite3* db = nullptr;
    const QByteArray path = (folder + QLatin1Char('/') + MessageRows::fileName()).toUtf8();
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, query, -1, &q, nullptr);
    while (q && sqlite3_step(q) == SQLITE_ROW) {
        const QString key = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + QLatin1Char('/')
                            + QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
        out[key] = QByteArray(static_cast<const char*>(sqlite3_column_blob(q, 2)), sqlite3_column_bytes(q, 2));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

const char* const kPosts = "SELECT channel, id, value FROM posts";

// The rows that differ between two reads of the file: written, added or gone.
QStringList changedRows(const std::map<QString, QByteArray>& a, const std::map<QString, QByteArray>& b)
{
    QStringList changed;
    for (const auto& [k, v] : b)
        if (!a.count(k) || a.at(k) != v)
            changed.append(k);
    for (const auto& [k, v] : a)
        if (!b.count(k))
            changed.append(k);
    changed.sort();
    return changed;
}

// The server's copy of a chat as the history reader hands it over: in parts, or one that
// cannot be read past its first part.
MessageStream inParts(const QList<ChatMessage>& server, bool broken = false)
{
    auto at = std::make_shared<qsizetype>(0);
    return [server, at, broken]() -> QList<ChatMessage> {
        if (broken && *at > 0)
            throw FormatError(QStringLiteral("not a list"));
        const QList<ChatMessage> part = server.mid(*at, 64);
        *at += part.size();
        return part;
    };
}

ChannelMessage post(const QString& id, qint64 minute, const QString& content)
{
    ChannelMessage m;
    m.id = id;
    m.channelId = QStringLiteral("news");
    m.senderId = QStringLiteral("editor");
    m.content = content;
    m.createdAt = IsoTime((1700000000000LL + minute * 60000) * 1000, true);
    return m;
}

QStringList idsOf(const QList<ChannelMessage>& posts)
{
    QStringList ids;
    for (const ChannelMessage& m : posts)
        ids.append(m.id);
    return ids;
}

QByteArray fileBytes(const QString& folder)
{
    QByteArray all;
    for (const QString& name : {MessageRows::fileName(), MessageRows::fileName() + QStringLiteral("-wal")}) {
        QFile f(folder + QLatin1Char('/') + name);
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

QString envelopeText(const EncryptedEnvelope& e)
{
    return JsonWriter()
        .put(QStringLiteral("v"), 1)
        .put(QStringLiteral("type"), QStringLiteral("msg"))
        .put(QStringLiteral("dh"), b64e(e.header.dh))
        .put(QStringLiteral("pn"), e.header.pn)
        .put(QStringLiteral("n"), e.header.n)
        .put(QStringLiteral("ciphertext"), b64e(e.ciphertext))
        .put(QStringLiteral("nonce"), b64e(e.nonce))
        .put(QStringLiteral("mac"), b64e(e.mac))
        .toString();
}

void copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(path, target);
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace

class MessageStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;

    QString supportDir() const { return root->paths().appSupportDir; }

    void open(const QString& user)
    {
        root = test::makeRoot(dir->path());
        session = test::makeSession(*root, user);
    }

private Q_SLOTS:
    void initTestCase() { test::installFullDiskVfs(); }

    void init()
    {
        test::setDiskFull(false);
        dir = std::make_unique<QTemporaryDir>();
    }

    void cleanup()
    {
        test::setDiskFull(false);
        test::closeSession(session);
        test::closeRoot(root);
    }

    // Many ids at once (a run of texts) are read in one pass over their stretch of the chat: the
    // rows found and written are those asked for, wherever in the chat they lie and in whatever
    // order they are asked.
    void manyIdsFoundWhereverTheyLie()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        const auto id = [](int i) { return QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')); };
        const auto span = [&](int from, int to, int step) {
            QStringList ids;
            for (int i = from; i < to; i += step)
                ids.append(id(i));
            return ids;
        };
        QStringList shuffled = span(100, 300, 1);
        std::reverse(shuffled.begin() + 50, shuffled.end());
        shuffled.move(0, 120);
        QStringList sparse = span(0, 400, 5);
        std::swap(sparse.first(), sparse[40]);
        QStringList lacking = span(100, 200, 1);
        lacking.prepend(QStringLiteral("none-1"));
        lacking.append(QStringLiteral("none-2"));
        const QStringList aFew{id(7), id(300), id(5)};
        const std::vector<std::pair<const char*, QStringList>> cases{
            {"a stretch in order", span(100, 300, 1)},
            {"the same stretch out of order", shuffled},
            {"far apart", sparse},
            {"ids the chat lacks at both ends", lacking},
            {"a few", aFew},
        };
        int chat = 0;
        for (const auto& [what, ids] : cases) {
            const QString peer = QStringLiteral("peer%1").arg(++chat);
            QList<ChatMessage> messages;
            for (int i = 0; i < 400; ++i)
                messages.append(message(id(i), peer, QStringLiteral("me"), i, QStringLiteral("envelope %1").arg(i)));
            test::await(store.saveChatHistory(peer, messages, {}));
            QStringList present = ids;
            present.removeIf([](const QString& i) { return i.startsWith(QLatin1String("none")); });

            const QList<StoredMessage> read = test::await(store.loadChatMessagesById(peer, ids));
            QStringList readIds;
            for (const StoredMessage& r : read)
                readIds.append(r.message.id);
            QVERIFY2(readIds == present, what);

            QList<TextUpdate> updates;
            for (const QString& i : ids)
                updates.append({i, QStringLiteral("envelope %1").arg(i.mid(1).toInt()), QStringLiteral("text of ") + i});
            test::await(store.saveChatTexts(peer, updates));
            const QList<StoredMessage> stored = test::await(store.loadChat(peer));
            QCOMPARE(stored.size(), 400);
            for (const StoredMessage& r : stored) {
                const std::optional<QString> expected =
                    present.contains(r.message.id) ? std::optional<QString>(QStringLiteral("text of ") + r.message.id) : std::nullopt;
                QVERIFY2(r.text == expected, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(what), r.message.id)));
            }
        }
    }

    // Saving, editing, marking and deleting one message in a long chat changes that one row; a
    // local message that becomes the server's copy keeps its place.
    void oneMessageTouchesOneRow()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        QList<ChatMessage> chat;
        QHash<QString, QString> texts;
        for (int i = 0; i < 200; ++i) {
            chat.append(message(QStringLiteral("m%1").arg(i), i % 2 ? QStringLiteral("me") : QStringLiteral("peer"),
                                i % 2 ? QStringLiteral("peer") : QStringLiteral("me"), i));
            texts.insert(chat.last().id, QStringLiteral("text %1").arg(i));
        }
        test::await(store.saveChatHistory(QStringLiteral("peer"), chat, texts));
        test::await(store.flush());
        auto before = rowsOnDisk(supportDir());
        QCOMPARE(before.size(), size_t(200));

        struct Step {
            const char* what;
            std::function<QCoro::Task<>()> run;
            QStringList rows;
        };
        ChatMessage edited = chat[10];
        edited.content = QStringLiteral("edited envelope");
        ChatMessage local = message(QStringLiteral("local-1"), QStringLiteral("me"), QStringLiteral("peer"), 300);
        ChatMessage acked = local;
        acked.id = QStringLiteral("s-1");
        ChatMessage deleted = chat[20];
        deleted.deletedAt = IsoTime::nowUtc();
        deleted.content.clear();
        const IsoTime readNow = IsoTime::nowUtc();
        const QString failure = QStringLiteral("⚠️ Не удалось расшифровать: нет ключа");
        const std::vector<Step> steps{
            {"new", [&] { return store.saveChatMessage(QStringLiteral("peer"), message(QStringLiteral("m200"), QStringLiteral("peer"), QStringLiteral("me"), 200), QStringLiteral("new")); },
             {QStringLiteral("peer/m200")}},
            {"edit", [&] { return store.saveChatMessage(QStringLiteral("peer"), edited, QStringLiteral("edited")); }, {QStringLiteral("peer/m10")}},
            {"read", [&] { return store.markMessagesAsRead(QStringLiteral("peer"), {QStringLiteral("m4")}, IsoTime::nowUtc()); }, {QStringLiteral("peer/m4")}},
            {"delete", [&] { return store.replaceChatMessage(QStringLiteral("peer"), deleted.id, deleted, std::nullopt); }, {QStringLiteral("peer/m20")}},
            {"local", [&] { return store.saveChatMessage(QStringLiteral("peer"), local, QStringLiteral("mine")); }, {QStringLiteral("peer/local-1")}},
            {"ack", [&] { return store.replaceChatMessage(QStringLiteral("peer"), local.id, acked, QStringLiteral("mine")); },
             {QStringLiteral("peer/s-1"), QStringLiteral("peer/local-1")}},
            // A text found later goes where the row still holds that envelope, and only there.
            {"text", [&] { return store.saveChatTexts(QStringLiteral("peer"), {{chat[5].id, chat[5].content, QStringLiteral("late")}}); },
             {QStringLiteral("peer/m5")}},
            {"stale text", [&] { return store.saveChatTexts(QStringLiteral("peer"), {{edited.id, chat[10].content, QStringLiteral("stale")}}); }, {}},
            {"text of a deleted one", [&] { return store.saveChatTexts(QStringLiteral("peer"), {{deleted.id, chat[20].content, QStringLiteral("back")}}); }, {}},
            // A read mark that comes with a text is written with it, also with a failure text
            // (which itself is not kept); once there, the same again writes nothing.
            {"text with a read mark", [&] { return store.saveChatTexts(QStringLiteral("peer"), {{chat[6].id, chat[6].content, QStringLiteral("six"), readNow}}); },
             {QStringLiteral("peer/m6")}},
            {"failure with a read mark", [&] { return store.saveChatTexts(QStringLiteral("peer"), {{chat[8].id, chat[8].content, failure, readNow}}); },
             {QStringLiteral("peer/m8")}},
            {"the same again", [&] { return store.saveChatTexts(QStringLiteral("peer"), {{chat[6].id, chat[6].content, QStringLiteral("six"), readNow}}); }, {}},
            // A row is its sender's, and a deletion for everyone stays.
            {"another sender", [&] {
                 ChatMessage forged = chat[11];
                 forged.senderId = QStringLiteral("mallory");
                 return store.saveChatMessage(QStringLiteral("peer"), forged, QStringLiteral("forged"));
             }, {}},
            {"undeleted", [&] { return store.saveChatMessage(QStringLiteral("peer"), chat[20], QStringLiteral("again")); }, {}},
            {"discard", [&] { return store.removeChatMessage(QStringLiteral("peer"), QStringLiteral("m199")); }, {QStringLiteral("peer/m199")}},
        };
        for (const Step& step : steps) {
            test::await(step.run());
            test::await(store.flush());
            const auto after = rowsOnDisk(supportDir());
            const QStringList changed = changedRows(before, after);
            QStringList expected = step.rows;
            expected.sort();
            QVERIFY2(changed == expected, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(step.what), changed.join(u','))));
            before = after;
        }

        const QList<StoredMessage> stored = test::await(store.loadChat(QStringLiteral("peer")));
        QCOMPARE(stored.size(), 201);
        QCOMPARE(stored[5].text, std::optional<QString>(QStringLiteral("late")));
        QCOMPARE(stored[11].message.senderId, chat[11].senderId);
        QCOMPARE(stored[10].message.content, QStringLiteral("edited envelope"));
        QCOMPARE(stored[10].text, std::optional<QString>(QStringLiteral("edited")));
        QVERIFY(stored[4].message.readAt.has_value());
        QCOMPARE(stored[6].text, std::optional<QString>(QStringLiteral("six")));
        QCOMPARE(stored[6].message.readAt, std::optional<IsoTime>(readNow));
        QCOMPARE(stored[8].text, std::optional<QString>(QStringLiteral("text 8")));
        QCOMPARE(stored[8].message.readAt, std::optional<IsoTime>(readNow));
        QVERIFY(stored[20].message.deletedAt.has_value());
        QVERIFY(!stored[20].text.has_value());
        QCOMPARE(stored.last().message.id, QStringLiteral("s-1"));
        QCOMPARE(stored.last().text, std::optional<QString>(QStringLiteral("mine")));
        // Nothing of a text is in the file in clear.
        const QByteArray file = fileBytes(supportDir());
        QVERIFY(!file.contains("text 1"));
        QVERIFY(!file.contains("edited envelope"));
    }

    // Saving, editing and losing one post of a long channel changes that one row; a history saved
    // again as it is changes none, nor does one whose answer may hold the posts it lacks.
    void onePostTouchesOneRow()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        QList<ChannelMessage> history;
        for (int i = 0; i < 200; ++i)
            history.append(post(QStringLiteral("p%1").arg(i), i, QStringLiteral("post text %1").arg(i)));
        test::await(store.saveChannelHistory(QStringLiteral("news"), history));
        test::await(store.flush());
        auto before = rowsOnDisk(supportDir(), kPosts);
        QCOMPARE(before.size(), size_t(200));

        ChannelMessage edited = history[10];
        edited.content = QStringLiteral("edited text");
        const ChannelMessage added = post(QStringLiteral("p200"), 200, QStringLiteral("new text"));
        QList<ChannelMessage> server = history;
        server[10] = edited;
        server.append(added);
        server.removeAt(50);
        QList<ChannelMessage> serverEdited = server;
        serverEdited[59].content = QStringLiteral("changed on the server");
        struct Step {
            const char* what;
            std::function<QCoro::Task<>()> run;
            QStringList rows;
        };
        const std::vector<Step> steps{
            {"same history", [&] { return store.saveChannelHistory(QStringLiteral("news"), history); }, {}},
            {"an id twice", [&] { return store.saveChannelHistory(QStringLiteral("news"), history + QList<ChannelMessage>{edited}); }, {}},
            {"new", [&] { return store.saveChannelMessage(QStringLiteral("news"), added); }, {QStringLiteral("news/p200")}},
            {"edit", [&] { return store.saveChannelMessage(QStringLiteral("news"), edited); }, {QStringLiteral("news/p10")}},
            {"gone from the server", [&] { return store.saveChannelHistory(QStringLiteral("news"), server); }, {QStringLiteral("news/p50")}},
            {"edited on the server", [&] { return store.saveChannelHistory(QStringLiteral("news"), serverEdited); }, {QStringLiteral("news/p60")}},
            // What the server's answer may hold unseen stays.
            {"older than a cut answer", [&] { return store.saveChannelHistory(QStringLiteral("news"), serverEdited.mid(100), {true, {}}); }, {}},
            {"unreadable in the answer", [&] {
                 QList<ChannelMessage> without = serverEdited;
                 without.removeAt(20);
                 return store.saveChannelHistory(QStringLiteral("news"), without, {false, {QStringLiteral("p20")}});
             }, {}},
            {"an older post late", [&] { return store.saveChannelMessage(QStringLiteral("news"), post(QStringLiteral("late"), 55, QStringLiteral("late"))); },
             {QStringLiteral("news/late")}},
        };
        for (const Step& step : steps) {
            test::await(step.run());
            test::await(store.flush());
            const auto after = rowsOnDisk(supportDir(), kPosts);
            const QStringList changed = changedRows(before, after);
            QVERIFY2(changed == step.rows, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(step.what), changed.join(u','))));
            before = after;
        }

        // By time, a late post after those of its time; each with its latest content.
        QStringList expected = idsOf(serverEdited);
        expected.insert(expected.indexOf(QStringLiteral("p55")) + 1, QStringLiteral("late"));
        session->localStore().resetSessionCache();
        const QList<ChannelMessage> stored = test::await(store.loadChannelMessages(QStringLiteral("news")));
        QCOMPARE(idsOf(stored), expected);
        QCOMPARE(stored[10], edited);
        QCOMPARE(stored[expected.indexOf(QStringLiteral("p60"))].content, QStringLiteral("changed on the server"));
        QVERIFY(!fileBytes(supportDir()).contains("post text 1"));
    }

    // Channel histories of the older layout (one sealed value each) become rows at the first
    // start: every post, a post saved meanwhile keeping its newer content, a value that does not
    // open under the key left where it is; the values that moved are gone.
    void channelHistoriesOfTheOlderLayoutMove()
    {
        root = test::makeRoot(dir->path());
        const QByteArray key = test::await(LocalStoreKey(root->secrets(), QStringLiteral("me")).load(true)).value_or(QByteArray());
        QCOMPARE(key.size(), 32);
        QList<ChannelMessage> news;
        for (int i = 0; i < 300; ++i)
            news.append(post(QStringLiteral("n%1").arg(i), i, QStringLiteral("новость %1").arg(i)));
        news[7].senderUsername = QStringLiteral("editor");
        const QList<ChannelMessage> other{post(QStringLiteral("o1"), 1, QStringLiteral("one")), post(QStringLiteral("o2"), 2, QStringLiteral("two"))};
        PreferencesStore& prefs = root->preferences();
        const auto oldValue = [](const QByteArray& sealingKey, const QList<ChannelMessage>& posts) {
            return sealValue(sealingKey, QString::fromUtf8(localstore::encodeChannelMessages(posts)));
        };
        QVERIFY(test::await(prefs.setString(QStringLiteral("qel:chan:me:news"), oldValue(key, news))));
        QVERIFY(test::await(prefs.setString(QStringLiteral("qel:chan:me:other"), oldValue(key, other))));
        QVERIFY(test::await(prefs.setString(QStringLiteral("qel:chan:me:locked"), oldValue(randomBytes(32), other))));

        session = test::makeSession(*root, QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        ChannelMessage newer = news[42];
        newer.content = QStringLiteral("edited since");
        test::await(store.saveChannelMessage(QStringLiteral("news"), newer));
        test::await(store.warmUp());
        test::await(store.flush());

        QList<ChannelMessage> expected = news;
        expected[42] = newer;
        QCOMPARE(test::await(store.loadChannelMessages(QStringLiteral("news"))), expected);
        QCOMPARE(test::await(store.loadChannelMessages(QStringLiteral("other"))), other);
        QVERIFY(test::await(store.loadChannelMessages(QStringLiteral("locked"))).isEmpty());
        QCOMPARE(prefs.keys(QStringLiteral("qel:chan:me:")), QStringList{QStringLiteral("qel:chan:me:locked")});

        // The next start has nothing left to move and the same posts.
        test::closeSession(session);
        test::closeRoot(root);
        open(QStringLiteral("me"));
        test::await(session->localStore().warmUp());
        QCOMPARE(test::await(session->localStore().loadChannelMessages(QStringLiteral("news"))), expected);
    }

    // The server's copy laid over the stored chat writes the rows that change and no other: a
    // read mark, an edit (its text goes: the message is opened anew), a deletion, a message the
    // store lacks, our send the server has (it becomes the server's message, with its text) and a
    // row the server no longer has; one that came live stays. The same answer again writes
    // nothing, and one that cannot be read changes nothing.
    void theServersCopyWritesOnlyWhatChanged()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        const QString me = QStringLiteral("me");
        const QString peer = QStringLiteral("peer");
        QList<ChatMessage> chat;
        QHash<QString, QString> texts;
        for (int i = 0; i < 300; ++i) {
            chat.append(message(QStringLiteral("m%1").arg(i), i % 2 ? me : peer, i % 2 ? peer : me, i));
            chat.last().readAt = IsoTime((1800000000000LL + i) * 1000, true);
            texts.insert(chat.last().id, QStringLiteral("text %1").arg(i));
        }
        test::await(store.saveChatHistory(peer, chat, texts));
        test::await(store.saveChatMessage(peer, message(QStringLiteral("local-7"), me, peer, 400, QStringLiteral("my envelope")),
                                          QStringLiteral("mine")));
        test::await(store.saveChatMessage(peer, message(QStringLiteral("live-1"), peer, me, 401), QStringLiteral("live text")));
        test::await(store.flush());
        const auto stored = rowsOnDisk(supportDir());

        QList<ChatMessage> server = chat;
        server[3].readAt = IsoTime(1900000000000000LL, true);
        server[4].content = QStringLiteral("new envelope");
        server[4].editedAt = IsoTime(1900000000000000LL, true);
        server[5].content.clear();
        server[5].deletedAt = IsoTime(1900000000000000LL, true);
        server.removeAt(6);
        server.append(message(QStringLiteral("s-9"), me, peer, 402, QStringLiteral("my envelope")));
        server.append(message(QStringLiteral("m300"), peer, me, 403));
        const auto answer = [&](bool broken) { return inParts(server, broken); };
        ReconcileRequest request;
        request.selfId = me;
        request.keep = std::make_shared<LockedIds>(QSet<QString>{QStringLiteral("live-1")});

        const ReconcileResult broken = test::await(store.reconcileChat(peer, answer(true), request));
        QCOMPARE(broken.outcome, WriteOutcome::failed);
        test::await(store.flush());
        QVERIFY(rowsOnDisk(supportDir()) == stored);

        const ReconcileResult first = test::await(store.reconcileChat(peer, answer(false), request));
        QCOMPARE(first.outcome, WriteOutcome::written);
        test::await(store.flush());
        const auto after = rowsOnDisk(supportDir());
        QStringList changed;
        for (const auto& [k, v] : after)
            if (!stored.count(k) || stored.at(k) != v)
                changed.append(k);
        for (const auto& [k, v] : stored)
            if (!after.count(k))
                changed.append(k);
        changed.sort();
        QCOMPARE(changed, (QStringList{QStringLiteral("peer/local-7"), QStringLiteral("peer/m3"), QStringLiteral("peer/m300"),
                                       QStringLiteral("peer/m4"), QStringLiteral("peer/m5"), QStringLiteral("peer/m6"),
                                       QStringLiteral("peer/s-9")}));
        QCOMPARE(first.delivered.size(), 1);
        QCOMPARE(first.delivered[0].localId, QStringLiteral("local-7"));
        QCOMPARE(first.delivered[0].serverId, QStringLiteral("s-9"));
        QCOMPARE(first.delivered[0].text, std::optional<QString>(QStringLiteral("mine")));
        QCOMPARE(first.missing, (QStringList{QStringLiteral("m4"), QStringLiteral("m300")}));
        QCOMPARE(first.edited, QSet<QString>{QStringLiteral("m4")});
        QCOMPARE(first.unread, QStringList{QStringLiteral("m300")});
        QCOMPARE(first.ids->size(), 302);
        QVERIFY(first.ids->contains(QStringLiteral("live-1")));
        QVERIFY(!first.ids->contains(QStringLiteral("m6")));

        const QList<StoredMessage> rows = test::await(store.loadChat(peer));
        QCOMPARE(rows.size(), 302);
        QCOMPARE(rows[3].message.readAt, server[3].readAt);
        QCOMPARE(rows[3].text, std::optional<QString>(QStringLiteral("text 3")));
        QCOMPARE(rows[4].message.content, QStringLiteral("new envelope"));
        QVERIFY(!rows[4].text);
        QVERIFY(rows[5].message.deletedAt.has_value());
        QVERIFY(!rows[5].text);
        QCOMPARE(rows[6].message.id, QStringLiteral("m7"));
        QCOMPARE(rows[299].message.id, QStringLiteral("s-9"));
        QCOMPARE(rows[299].text, std::optional<QString>(QStringLiteral("mine")));
        QCOMPARE(rows[300].message.id, QStringLiteral("m300"));
        QCOMPARE(rows[301].message.id, QStringLiteral("live-1"));

        const ReconcileResult again = test::await(store.reconcileChat(peer, answer(false), request));
        QCOMPARE(again.rowsWritten, 0);
        QCOMPARE(again.missing, first.missing);
        test::await(store.flush());
        QVERIFY(rowsOnDisk(supportDir()) == after);

        // A row written since in any other way is compared anew, not taken as the server's copy.
        ChatMessage changedHere = server[8];
        changedHere.content = QStringLiteral("changed here");
        test::await(store.saveChatMessage(peer, changedHere, QStringLiteral("here")));
        const ReconcileResult back = test::await(store.reconcileChat(peer, answer(false), request));
        QCOMPARE(back.rowsWritten, 1);
        QCOMPARE(back.missing, (QStringList{QStringLiteral("m4"), server[8].id, QStringLiteral("m300")}));
        const QList<StoredMessage> backRows = test::await(store.loadChat(peer));
        QCOMPARE(backRows[8].message, server[8]);
        test::await(store.flush());
        const auto restored = rowsOnDisk(supportDir());

        // The time the server stamps on a peer's message that this device read is no change; on
        // one of ours it is.
        QStringList ours;
        for (ChatMessage& m : server) {
            if (!m.readAt)
                continue;
            m.readAt = IsoTime(m.readAt->microsSinceEpoch() + 1000000, true);
            if (m.senderId == me)
                ours.append(QStringLiteral("peer/") + m.id);
        }
        ours.sort();
        QVERIFY(ours.size() > 100);
        const ReconcileResult stamped = test::await(store.reconcileChat(peer, answer(false), request));
        QCOMPARE(stamped.rowsWritten, ours.size());
        test::await(store.flush());
        QCOMPARE(changedRows(restored, rowsOnDisk(supportDir())), ours);
    }

    // The read marks and texts this device writes into rows laid over the server's copy keep
    // them unchanged for the next load of that copy: no row is opened to compare, none written,
    // not even its digest. A row changed here in another way is still compared and mended.
    void ownMarksAndTextsKeepTheRowsSettled_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("written");
        QTest::newRow("read marks") << QStringLiteral("read") << 0;
        QTest::newRow("texts") << QStringLiteral("texts") << 0;
        QTest::newRow("texts with read marks") << QStringLiteral("texts read") << 0;
        QTest::newRow("read again later") << QStringLiteral("read again") << 0;
        QTest::newRow("another text") << QStringLiteral("another text") << 0;
        QTest::newRow("changed here, then read") << QStringLiteral("changed") << 1;
    }

    void ownMarksAndTextsKeepTheRowsSettled()
    {
        QFETCH(QString, what);
        QFETCH(int, written);
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        const QString me = QStringLiteral("me");
        const QString peer = QStringLiteral("peer");
        QList<ChatMessage> server;
        QHash<QString, QString> texts;
        QStringList theirs;
        for (int i = 0; i < 200; ++i) {
            const bool mine = i % 2;
            server.append(message(QStringLiteral("m%1").arg(i), mine ? me : peer, mine ? peer : me, i, QStringLiteral("envelope %1").arg(i)));
            if (!mine)
                theirs.append(server.last().id);
            if (i % 4 == 3)
                texts.insert(server.last().id, QStringLiteral("kept %1").arg(i));
        }
        test::await(store.saveChatHistory(peer, server, texts));
        ReconcileRequest request;
        request.selfId = me;
        const auto load = [&] { return inParts(server); };
        // The server stamps its own read time, never the one this device reported.
        const auto serverRead = [&] {
            for (ChatMessage& m : server)
                if (theirs.contains(m.id))
                    m.readAt = IsoTime(1900000000000000LL, true);
        };
        QCOMPARE(test::await(store.reconcileChat(peer, load(), request)).outcome, WriteOutcome::written);
        const auto newTexts = [&](const QString& prefix, bool withMarks) {
            QList<TextUpdate> updates;
            for (const ChatMessage& m : std::as_const(server)) {
                TextUpdate u{m.id, m.content, prefix + m.id};
                if (withMarks && theirs.contains(m.id))
                    u.readAt = IsoTime(1850000000000000LL, true);
                updates.append(u);
            }
            return updates;
        };
        const IsoTime readHere(1850000000000000LL, true);
        if (what == QLatin1String("read") || what == QLatin1String("read again")) {
            test::await(store.markMessagesAsRead(peer, theirs, readHere));
            serverRead();
            if (what == QLatin1String("read again")) {
                QCOMPARE(test::await(store.reconcileChat(peer, load(), request)).rowsWritten, 0);
                test::await(store.markMessagesAsRead(peer, theirs, IsoTime(1860000000000000LL, true)));
            }
        } else if (what == QLatin1String("texts") || what == QLatin1String("texts read")) {
            test::await(store.saveChatTexts(peer, newTexts(QStringLiteral("text of "), what == QLatin1String("texts read"))));
            if (what == QLatin1String("texts read"))
                serverRead();
        } else if (what == QLatin1String("another text")) {
            test::await(store.saveChatTexts(peer, newTexts(QStringLiteral("text of "), false)));
            QCOMPARE(test::await(store.reconcileChat(peer, load(), request)).rowsWritten, 0);
            test::await(store.saveChatTexts(peer, newTexts(QStringLiteral("another text of "), false)));
        } else {
            ChatMessage changedHere = server[2];
            changedHere.content = QStringLiteral("changed here");
            test::await(store.saveChatMessage(peer, changedHere, QStringLiteral("here")));
            test::await(store.markMessagesAsRead(peer, {changedHere.id}, readHere));
        }
        test::await(store.flush());
        const char* const digests = "SELECT peer, id, digest FROM messages";
        const auto values = rowsOnDisk(supportDir());
        const auto stamps = rowsOnDisk(supportDir(), digests);
        QCOMPARE(values.size(), size_t(200));

        const ReconcileResult next = test::await(store.reconcileChat(peer, load(), request));
        QCOMPARE(next.outcome, WriteOutcome::written);
        QCOMPARE(next.rowsWritten, written);
        test::await(store.flush());
        const QStringList changed = written ? QStringList{QStringLiteral("peer/m2")} : QStringList();
        QCOMPARE(changedRows(values, rowsOnDisk(supportDir())), changed);
        QCOMPARE(changedRows(stamps, rowsOnDisk(supportDir(), digests)), changed);

        const QList<StoredMessage> rows = test::await(store.loadChat(peer));
        QCOMPARE(rows.size(), 200);
        QCOMPARE(rows[2].message.content, server[2].content);
        QCOMPARE(rows[0].message.readAt.has_value(), what.contains(QLatin1String("read")));
        if (what == QLatin1String("another text"))
            QCOMPARE(rows[0].text, std::optional<QString>(QStringLiteral("another text of m0")));
        // Settled rows are still taken anew once the server's copy differs.
        server[0].content = QStringLiteral("edited there");
        QCOMPARE(test::await(store.reconcileChat(peer, load(), request)).rowsWritten, 1);
    }

    // The digest a row was stamped with stays what it is for the same message: a row stamped by
    // an earlier build is still found settled, not opened and stamped again.
    void aRowsDigestIsWhatEarlierBuildsStamped_data()
    {
        QTest::addColumn<ChatMessage>("m");
        QTest::addColumn<bool>("hasText");
        QTest::addColumn<QByteArray>("digest");
        const QString self = QStringLiteral("me");
        ChatMessage theirs = message(QStringLiteral("m-1"), QStringLiteral("ann"), self, 3, QStringLiteral("конверт {\"a\":1}"));
        QTest::newRow("theirs, unread, with a text") << theirs << true << QByteArray("041473ff290750d79a172529391dedd1");
        QTest::newRow("theirs, without a text") << theirs << false << QByteArray("04132bf06a77bac6506f1ec5667709b6");
        theirs.readAt = IsoTime(1700000999000000LL, true);
        QTest::newRow("theirs, read") << theirs << true << QByteArray("829b14d7086291caab523fc3d54c4fbf");
        ChatMessage ours = message(QStringLiteral("m-2"), self, QStringLiteral("ann"), 4);
        ours.readAt = IsoTime(1700000999000000LL, false);
        ours.editedAt = IsoTime(1700000888000000LL, true);
        QTest::newRow("ours, read and edited") << ours << true << QByteArray("039dfe0e266bcfb71795ebfbf54fe10c");
        ours.deletedAt = IsoTime(1700000777000000LL, true);
        QTest::newRow("ours, deleted") << ours << false << QByteArray("870351aeb75f115cae3bb83a36105d4f");
    }

    void aRowsDigestIsWhatEarlierBuildsStamped()
    {
        QFETCH(ChatMessage, m);
        QFETCH(bool, hasText);
        QFETCH(QByteArray, digest);
        const HmacSha256 key(rows::digestKey(QByteArray(32, '\x42')));
        QCOMPARE(rows::rowDigest(key, m, hasText, QStringLiteral("me")).toHex(), digest);
        const QByteArray stamped = QByteArray::fromHex(digest);
        QCOMPARE(rows::matchRowDigest(key, m, QStringLiteral("me"), stamped.constData()),
                 hasText ? rows::DigestMatch::texted : rows::DigestMatch::untexted);
        QByteArray other = stamped;
        other[15] = char(other[15] ^ 1);
        QCOMPARE(rows::matchRowDigest(key, m, QStringLiteral("me"), other.constData()), rows::DigestMatch::none);
    }

    // The chat of an acknowledged send is found by its id in one look, not by walking every row
    // of the owner; and the rows a load compares are read from an index alone, without their
    // values (a tenth of the bytes).
    void theChatOfAnIdIsOneLook()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        for (const QString& peer : {QStringLiteral("ann"), QStringLiteral("bob")}) {
            QList<ChatMessage> chat;
            for (int i = 0; i < 50; ++i)
                chat.append(message(peer + QString::number(i), QStringLiteral("me"), peer, i));
            test::await(store.saveChatHistory(peer, chat, {}));
        }
        QCOMPARE(test::await(store.chatOfMessage(QStringLiteral("bob7"))), std::optional<QString>(QStringLiteral("bob")));
        QCOMPARE(test::await(store.chatOfMessage(QStringLiteral("ann49"))), std::optional<QString>(QStringLiteral("ann")));
        QCOMPARE(test::await(store.chatOfMessage(QStringLiteral("carl1"))), std::nullopt);
        test::await(store.flush());

        sqlite3* db = nullptr;
        const QByteArray path = (supportDir() + QLatin1Char('/') + MessageRows::fileName()).toUtf8();
        QCOMPARE(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        const auto planOf = [db](const char* query) {
            sqlite3_stmt* q = nullptr;
            const QByteArray explain = QByteArray("EXPLAIN QUERY PLAN ") + query;
            QStringList plan;
            if (sqlite3_prepare_v2(db, explain.constData(), -1, &q, nullptr) != SQLITE_OK)
                return plan;
            while (sqlite3_step(q) == SQLITE_ROW)
                plan.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q, 3))));
            sqlite3_finalize(q);
            return plan;
        };
        const QStringList plan = planOf(rows::kChatOfQuery);
        const QStringList compared = planOf(rows::kStoredRowsQuery);
        sqlite3_close(db);
        QCOMPARE(plan.size(), 1);
        QVERIFY2(plan[0].contains(QLatin1String("owner=? AND id=?")), qPrintable(plan[0]));
        QCOMPARE(compared.size(), 1);
        QVERIFY2(compared[0].contains(QLatin1String("COVERING INDEX")), qPrintable(compared[0]));
    }

    // A chat is read a part at a time: the newest, the oldest, around a message (with it or
    // without it), and the edges are told.
    void aChatIsReadInSlices()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        QList<ChatMessage> chat;
        for (int i = 0; i < 1000; ++i)
            chat.append(message(QStringLiteral("m%1").arg(i), QStringLiteral("peer"), QStringLiteral("me"), i));
        test::await(store.saveChatHistory(QStringLiteral("peer"), chat, {}));
        const auto ids = [](const ChatSlice& s) {
            QStringList out;
            for (const StoredMessage& r : s.rows)
                out.append(r.message.id);
            return out;
        };
        const auto range = [](int from, int to) {
            QStringList out;
            for (int i = from; i <= to; ++i)
                out.append(QStringLiteral("m%1").arg(i));
            return out;
        };
        const auto read = [&](SliceRequest r) { return test::await(store.loadChatSlice(QStringLiteral("peer"), r)); };
        SliceRequest newest;
        newest.before = 99;
        ChatSlice s = read(newest);
        QCOMPARE(ids(s), range(900, 999));
        QVERIFY(!s.atStart && s.atEnd);
        SliceRequest oldest;
        oldest.fromStart = true;
        oldest.after = 49;
        s = read(oldest);
        QCOMPARE(ids(s), range(0, 49));
        QVERIFY(s.atStart && !s.atEnd);
        SliceRequest around;
        around.anchor = QStringLiteral("m500");
        around.before = 10;
        around.after = 10;
        s = read(around);
        QCOMPARE(ids(s), range(490, 510));
        QVERIFY(!s.atStart && !s.atEnd);
        around.anchor = QStringLiteral("m5");
        around.after = 3;
        around.withAnchor = false;
        s = read(around);
        QCOMPARE(ids(s), range(0, 4) + range(6, 8));
        QVERIFY(s.atStart && !s.atEnd);
        SliceRequest after;
        after.anchor = QStringLiteral("m995");
        after.withAnchor = false;
        after.after = 10;
        s = read(after);
        QCOMPARE(ids(s), range(996, 999));
        QVERIFY(s.atEnd);
        after.anchor = QStringLiteral("no-such-message");
        QVERIFY(read(after).rows.isEmpty());
        const std::shared_ptr<IdSet> all = test::await(store.loadChatIds(QStringLiteral("peer")));
        QCOMPARE(all->size(), 1000);
        QVERIFY(all->contains(QStringLiteral("m0")) && !all->contains(QStringLiteral("m1000")));
        QCOMPARE(test::await(store.chatOfMessage(QStringLiteral("m7"))), std::optional<QString>(QStringLiteral("peer")));
        QVERIFY(!test::await(store.chatOfMessage(QStringLiteral("m1000"))));
    }

    // The search covers what the user sees: texts and file names, never a descriptor or its media
    // key; results are newest first with their snippet.
    void searchSeesOnlyWhatTheUserSees()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        const QString mediaKey = QStringLiteral("c2VjcmV0LW1lZGlhLWtleS0wMTIzNDU2Nzg5YWJjZGU=");
        test::await(store.saveChatHistory(QStringLiteral("a"),
                                          {message(QStringLiteral("a1"), QStringLiteral("a"), QStringLiteral("me"), 1),
                                           message(QStringLiteral("a2"), QStringLiteral("a"), QStringLiteral("me"), 2)},
                                          {{QStringLiteral("a1"), attachment(QStringLiteral("Отчёт за май.pdf"), mediaKey)},
                                           {QStringLiteral("a2"), QStringLiteral("см. отчёт, там mime-типы")}}));
        test::await(store.saveChatMessage(QStringLiteral("b"), message(QStringLiteral("b1"), QStringLiteral("b"), QStringLiteral("me"), 3),
                                          QStringLiteral("Отчёт готов")));
        const struct {
            const char* query;
            QStringList ids;
        } cases[] = {
            {"ОТЧЁТ", {QStringLiteral("b1"), QStringLiteral("a2"), QStringLiteral("a1")}},
            {"mime", {QStringLiteral("a2")}},
            {"media_id", {}},
            {"c2VjcmV0", {}},
            {"application/pdf", {}},
            {"май.pdf", {QStringLiteral("a1")}},
        };
        for (const auto& c : cases) {
            const QList<MessageSearchResult> hits = test::await(store.searchAllMessages(QString::fromUtf8(c.query)));
            QStringList ids;
            for (const MessageSearchResult& h : hits) {
                ids.append(h.messageId);
                QVERIFY(!h.snippet.contains(mediaKey));
                QVERIFY(!h.snippet.contains(QStringLiteral("media_id")));
            }
            QVERIFY2(ids == c.ids, c.query);
        }
        const QList<MessageSearchResult> hits = test::await(store.searchAllMessages(QStringLiteral("май")));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits[0].snippet, QStringLiteral("Отчёт за май.pdf"));
        QCOMPARE(hits[0].peerId, QStringLiteral("a"));
    }

    // The texts of a chat longer than what the search reads at once are all found, in the chat's
    // order, and messages that come after the read join them.
    void searchReadsALongChatWhole()
    {
        open(QStringLiteral("me"));
        LocalStoreService& store = session->localStore();
        const QString peer = QStringLiteral("peer");
        QList<ChatMessage> chat;
        QHash<QString, QString> texts;
        for (int i = 0; i < 20000; ++i) {
            chat.append(message(QStringLiteral("m%1").arg(i), peer, QStringLiteral("me"), i));
            texts.insert(chat.last().id, QStringLiteral("Текст %1").arg(i));
        }
        test::await(store.saveChatHistory(peer, chat, texts));
        const auto idsOf = [](const QList<ChatSearchHit>& hits) {
            QStringList ids;
            for (const ChatSearchHit& h : hits)
                ids.append(h.messageId);
            return ids;
        };
        QStringList expected{QStringLiteral("m1999")};
        for (int i = 19990; i < 20000; ++i)
            expected.append(QStringLiteral("m%1").arg(i));
        QCOMPARE(idsOf(test::await(store.searchChat(peer, QStringLiteral("текст 1999")))), expected);
        QCOMPARE(test::await(store.searchAllMessages(QStringLiteral("текст 0"))).size(), 1);
        test::await(store.saveChatMessage(peer, message(QStringLiteral("later"), peer, QStringLiteral("me"), 30000), QStringLiteral("Текст 19990 ещё раз")));
        QCOMPARE(idsOf(test::await(store.searchChat(peer, QStringLiteral("текст 19990")))),
                 (QStringList{QStringLiteral("m19990"), QStringLiteral("later")}));
    }

    // A store the previous version wrote opens with everything in it; its chats, kept texts and
    // channel history move to the message store and the older values go only after that.
    void opensAStoreOfThePreviousLayout()
    {
        copyTree(QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/legacy_store"), dir->path() + QStringLiteral("/support"));
        open(QStringLiteral("fixture-me"));
        LocalStoreService& store = session->localStore();
        PreferencesStore& prefs = root->preferences();
        QVERIFY(!prefs.keys(QStringLiteral("qel:chats:fixture-me:")).isEmpty());
        test::await(store.warmUp());
        test::await(store.flush());

        QVERIFY(prefs.keys(QStringLiteral("qel:chats:fixture-me:")).isEmpty());
        QVERIFY(prefs.keys(QStringLiteral("qel:plains:fixture-me:")).isEmpty());
        QVERIFY(prefs.keys(QStringLiteral("qel:tail:fixture-me:")).isEmpty());
        QVERIFY(prefs.keys(QStringLiteral("crypto:fixture-me:pt:")).isEmpty());

        const QList<StoredMessage> chat = test::await(store.loadChat(QStringLiteral("fixture-peer")));
        QStringList ids;
        for (const StoredMessage& m : chat)
            ids.append(m.message.id);
        QCOMPARE(ids, (QStringList{"p1", "p2", "p3", "p4", "p5"}));
        QCOMPARE(chat[0].text, std::optional<QString>(QStringLiteral("Привет! Как дела?")));
        QVERIFY(chat[1].message.readAt.has_value());
        QVERIFY(MediaAttachment::tryParse(chat[2].text.value_or(QString())).has_value());
        // A failure text is not kept: the message is opened again.
        QVERIFY(!chat[3].text.has_value());
        QVERIFY(chat[4].message.deletedAt.has_value());
        QCOMPARE(test::await(store.loadChatMessages(QStringLiteral("fixture-other"))).size(), 1);

        // The search finds the moved texts, and no descriptor.
        QCOMPARE(test::await(store.searchAllMessages(QStringLiteral("встреча"))).size(), 1);
        QCOMPARE(test::await(store.searchAllMessages(QStringLiteral("отчёт.pdf"))).size(), 1);
        QCOMPARE(test::await(store.searchAllMessages(QStringLiteral("media_key"))).size(), 0);
        QVERIFY(test::await(store.hasLocalChats()));

        // The channel's history is rows of its posts now.
        QVERIFY(prefs.keys(QStringLiteral("qel:chan:fixture-me:")).isEmpty());
        const QList<ChannelMessage> posts = test::await(store.loadChannelMessages(QStringLiteral("fixture-channel")));
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts[0].id, QStringLiteral("c1"));
        QCOMPARE(posts[0].content, QStringLiteral("новости канала"));

        // The values that stay in their place still read.
        QCOMPARE(test::await(store.loadReactions(QStringLiteral("fixture-peer"))).size(), 1);
        QCOMPARE(test::await(store.loadFriends()).size(), 1);
        QCOMPARE(test::await(store.loadChannels()).size(), 1);

        // The crypto store finds its texts and its session; the session moves on its next save.
        PersistentCryptoStore& crypto = session->cryptoStore();
        QCOMPARE(test::await(crypto.loadPlaintext(QStringLiteral("p1"))), std::optional<QString>(QStringLiteral("Привет! Как дела?")));
        const std::optional<RatchetState> state = test::await(crypto.loadSession(QStringLiteral("fixture-peer")));
        QVERIFY(state.has_value());
        test::await(crypto.saveSession(QStringLiteral("fixture-peer"), *state));
        QCOMPARE(test::await(root->secrets().read(PersistentCryptoStore::entryKey(QStringLiteral("fixture-me"), QStringLiteral("session:fixture-peer")))).status,
                 SecretRead::Absent);
        QCOMPARE(test::await(crypto.loadSession(QStringLiteral("fixture-peer")))->toJson(), state->toJson());

        // A second start finds nothing left to move and the same chats.
        test::closeSession(session);
        test::closeRoot(root);
        open(QStringLiteral("fixture-me"));
        test::await(session->localStore().warmUp());
        QCOMPARE(test::await(session->localStore().loadChatMessages(QStringLiteral("fixture-peer"))).size(), 5);
        QCOMPARE(test::await(session->localStore().loadChannelMessages(QStringLiteral("fixture-channel"))).size(), 1);
    }

    // A long log is folded into the file beside the writes and cut back: the log of a long write,
    // and the log the last run left (folded after the next open); what was in it reads the same
    // from the file.
    void theLogIsFoldedBesideTheWrites()
    {
        const QString peer = QStringLiteral("peer");
        // Longer than a log that steady writes leave (it is cut only after a long write).
        const qint64 longLog = 20 * 1024 * 1024;
        const auto sizeOf = [](const QString& path) { return QFileInfo(path).size(); };
        const auto file = [&] { return supportDir() + QLatin1Char('/') + MessageRows::fileName(); };
        QList<ChatMessage> chat;
        QHash<QString, QString> texts;
        for (int i = 0; i < 12000; ++i) {
            chat.append(message(QStringLiteral("m%1").arg(i), peer, QStringLiteral("me"), i, QString(1800, QLatin1Char('e'))));
            texts.insert(chat.last().id, QStringLiteral("text %1").arg(i));
        }
        // A log that a run left without folding it in (as an end does not fold it).
        const auto leftByTheLastRun = [&](const QString& path) {
            sqlite3* db = nullptr;
            QVERIFY(sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK);
            sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            QCOMPARE(sqlite3_exec(db, "CREATE TABLE scratch (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                      "FROM n WHERE i < 14000) INSERT INTO scratch SELECT zeroblob(1500) FROM n",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(db);
        };
        struct Case {
            const char* what;
            bool reopen;
        };
        for (const Case& c : {Case{"a long write", false}, Case{"the log of the last run", true}}) {
            open(QStringLiteral("me"));
            test::await(session->localStore().saveChatMessage(peer, chat[0], texts[chat[0].id]));
            test::await(session->localStore().rows().logFolded());
            const qint64 before = sizeOf(file());
            if (c.reopen) {
                const QString path = file();
                test::closeSession(session);
                test::closeRoot(root);
                leftByTheLastRun(path);
                QVERIFY2(sizeOf(path + QStringLiteral("-wal")) > longLog, c.what);
                open(QStringLiteral("me"));
            } else {
                test::await(session->localStore().saveChatHistory(peer, chat, texts));
            }
            test::await(session->localStore().rows().logFolded());
            QVERIFY2(sizeOf(file()) > before + longLog, c.what);
            QVERIFY2(sizeOf(file() + QStringLiteral("-wal")) <= 64 * 1024, c.what);
            test::await(session->localStore().saveChatMessage(peer, message(QStringLiteral("one more"), peer, QStringLiteral("me"), 9000),
                                                              QStringLiteral("one")));
            const QList<StoredMessage> stored = test::await(session->localStore().loadChat(peer));
            QCOMPARE(stored.size(), c.reopen ? 2 : 12001);
            QCOMPARE(stored.first().text, std::optional<QString>(QStringLiteral("text 0")));
            test::closeSession(session);
            test::closeRoot(root);
            init();
        }
    }

    // A full disk: the run's texts and its session are kept together or not at all, a failure
    // text never becomes a stored text, the session says so once, and once there is space again
    // every message opens.
    // The store's file is first made while the disk is full: the session says so as of any
    // other write, and the store opens once there is space.
    void fullDiskBeforeTheStoreOpens()
    {
        root = test::makeRoot(dir->path());
        test::setDiskFull(true, supportDir());
        session = test::makeSession(*root, QStringLiteral("me"));
        QSignalSpy full(session.get(), &Session::diskFull);
        LocalStoreService& store = session->localStore();
        const QString peer = QStringLiteral("peer");
        test::await(store.saveChatMessage(peer, message(QStringLiteral("a"), peer, QStringLiteral("me"), 1), QStringLiteral("первое")));
        QTRY_VERIFY(full.count() >= 1);
        test::setDiskFull(false);
        test::await(store.saveChatMessage(peer, message(QStringLiteral("b"), peer, QStringLiteral("me"), 2), QStringLiteral("второе")));
        test::await(store.flush());
        const QList<StoredMessage> kept = test::await(store.loadChat(peer));
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().message.id, QStringLiteral("b"));
        QCOMPARE(kept.first().text, std::optional<QString>(QStringLiteral("второе")));
    }

    void fullDiskLosesNothing()
    {
        open(QStringLiteral("me"));
        const QString peer = QStringLiteral("peer");
        // A session as the peer's first message would have made it, and that peer's side.
        const X25519KeyPair spk = X25519KeyPair::generate();
        const QByteArray secret = randomBytes(32);
        RatchetState theirs = ratchetInitSender(spk.publicKey(), secret);
        const RatchetState ours = ratchetInitReceiver(spk, secret);
        test::await(session->cryptoStore().saveSession(peer, ours));
        QList<ChatMessage> messages;
        for (int i = 0; i < 6; ++i) {
            const EncryptedEnvelope e = ratchetEncrypt(theirs, QStringLiteral("сообщение %1").arg(i).toUtf8());
            messages.append(message(QStringLiteral("d%1").arg(i), peer, QStringLiteral("me"), i, envelopeText(e)));
        }
        QSignalSpy full(session.get(), &Session::diskFull);
        auto crypto = session->cryptoRef();

        test::setDiskFull(true);
        const QList<CryptoService::RunText> failed = test::await(crypto->openRun(peer, messages.mid(0, 4)));
        QCOMPARE(failed.size(), 4);
        for (const auto& r : failed) {
            QVERIFY(!r.text);
            QVERIFY(r.error);
        }
        // The stored chat never takes a failure text as a text.
        LocalStoreService& store = session->localStore();
        test::await(store.saveChatMessage(peer, messages[0], QStringLiteral("⚠️ Не удалось расшифровать: disk")));
        QTRY_VERIFY(full.count() >= 1);
        test::setDiskFull(false);
        test::await(store.saveChatMessage(peer, messages[1], QStringLiteral("⚠️ Не удалось расшифровать: x")));
        test::await(store.flush());
        for (const StoredMessage& m : test::await(store.loadChat(peer)))
            QVERIFY(!m.text.has_value());
        QCOMPARE(test::await(crypto->getMessagePlaintext(QStringLiteral("d0"))), std::nullopt);

        // With space again, the same messages and the later ones open in one run, one save.
        const qint64 savesBefore = crypto->sessionIo().saves;
        const QList<CryptoService::RunText> opened = test::await(crypto->openRun(peer, messages));
        QCOMPARE(opened.size(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(opened[i].text, std::optional<QString>(QStringLiteral("сообщение %1").arg(i)));
        QCOMPARE(crypto->sessionIo().saves - savesBefore, 1);
        // Kept, with the session past them: nothing is decrypted twice after a restart.
        test::closeSession(session);
        test::closeRoot(root);
        open(QStringLiteral("me"));
        auto again = session->cryptoRef();
        const QList<CryptoService::RunText> kept = test::await(again->openRun(peer, messages));
        for (int i = 0; i < 6; ++i)
            QCOMPARE(kept[i].text, std::optional<QString>(QStringLiteral("сообщение %1").arg(i)));
        QCOMPARE(again->sessionIo().saves, 0);
        const EncryptedEnvelope next = ratchetEncrypt(theirs, QByteArrayLiteral("ещё"));
        QCOMPARE(test::await(again->openMessage(message(QStringLiteral("d6"), peer, QStringLiteral("me"), 7, envelopeText(next)))),
                 QStringLiteral("ещё"));
    }

    // A long run of the peer's messages: its newest opened ahead of the rest change nothing that
    // is stored, and the run opened in order afterwards leaves the session exactly as opening it
    // in order alone does; a gap beyond the limit, a tampered message, a replay and a ratchet
    // turn inside the run as well.
    void newestOpenAheadOfTheirRun_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("one long chain") << QStringLiteral("chain");
        QTest::newRow("a gap beyond the limit") << QStringLiteral("gap");
        QTest::newRow("a tampered message in the middle and among the newest") << QStringLiteral("tampered");
        QTest::newRow("a replay among the newest") << QStringLiteral("replay");
        QTest::newRow("a ratchet turn inside the run") << QStringLiteral("turn");
    }

    void newestOpenAheadOfTheirRun()
    {
        QFETCH(QString, shape);
        open(QStringLiteral("me"));
        const QString peer = QStringLiteral("peer");
        const X25519KeyPair spk = X25519KeyPair::generate();
        const QByteArray secret = randomBytes(32);
        RatchetState theirs = ratchetInitSender(spk.publicKey(), secret);
        RatchetState ours = ratchetInitReceiver(spk, secret);
        QList<ChatMessage> run;
        QStringList expected;  // the text each message of the run opens to in order, or none
        QStringList sent;      // what the peer wrote
        int minute = 0;
        const auto send = [&](int i) {
            const QString text = QStringLiteral("сообщение %1").arg(i);
            const EncryptedEnvelope e = ratchetEncrypt(theirs, text.toUtf8());
            run.append(message(QStringLiteral("r%1").arg(i), peer, QStringLiteral("me"), ++minute, envelopeText(e)));
            expected.append(text);
            sent.append(text);
        };
        // The session has seen the peer's first message; in the turn's shape we answered it too.
        QCOMPARE(ratchetDecrypt(ours, ratchetEncrypt(theirs, "первое")), QByteArray("первое"));
        int i = 0;
        if (shape == QLatin1String("turn")) {
            for (; i < 300; ++i)
                send(i);  // before our answer reached the peer
            QCOMPARE(ratchetDecrypt(theirs, ratchetEncrypt(ours, "ответ")), QByteArray("ответ"));
        }
        for (; i < 1200; ++i) {
            if (shape == QLatin1String("gap") && i >= 900 && i < 1150) {
                ratchetEncrypt(theirs, "удалено");  // deleted on the server
                continue;
            }
            send(i);
        }
        if (shape == QLatin1String("gap")) {
            for (qsizetype k = run.size() - 50; k < run.size(); ++k)
                expected[k].clear();  // 250 skipped at once: refused
        }
        if (shape == QLatin1String("tampered")) {
            for (const qsizetype k : {qsizetype(600), run.size() - 3}) {
                QJsonObject o = QJsonDocument::fromJson(run[k].content.toUtf8()).object();
                QByteArray bytes = b64d(o.value(QStringLiteral("ciphertext")).toString());
                bytes[0] = char(bytes[0] ^ 1);
                o.insert(QStringLiteral("ciphertext"), b64e(bytes));
                run[k].content = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
                expected[k].clear();
                sent[k].clear();
            }
        }
        if (shape == QLatin1String("replay")) {
            ChatMessage again = run[10];
            again.id = QStringLiteral("replayed");
            run.append(again);
            expected.append(QString());
            sent.append(sent[10]);
        }
        test::await(session->cryptoStore().saveSession(peer, ours));
        auto crypto = session->cryptoRef();
        const QByteArray stored = test::await(session->cryptoStore().loadSession(peer))->toJson();

        // The newest, ahead: what opens is the peer's own text, and nothing is stored. What the
        // order refuses past a gap may open ahead (it is authentic); the order has the last word.
        const qsizetype first = run.size() - 50;
        const QList<ChatMessage> newest = run.mid(first);
        const QList<std::optional<QString>> ahead =
            test::await(crypto->openAhead(peer, newest, run.size() + kMaxSkippedMessageKeys));
        QCOMPARE(ahead.size(), newest.size());
        int openedAhead = 0;
        for (qsizetype k = 0; k < newest.size(); ++k) {
            if (!ahead[k])
                continue;
            QCOMPARE(*ahead[k], sent[first + k]);
            ++openedAhead;
        }
        // The tampered one does not authenticate; the replayed copy repeats a number.
        const int refused = shape == QLatin1String("tampered") || shape == QLatin1String("replay") ? 1 : 0;
        if (shape != QLatin1String("gap"))
            QCOMPARE(openedAhead, 50 - refused);
        if (shape == QLatin1String("replay"))
            QVERIFY(!ahead.last());
        QCOMPARE(test::await(session->cryptoStore().loadSession(peer))->toJson(), stored);
        QCOMPARE(test::await(crypto->getMessagePlaintext(newest.last().id)), std::nullopt);

        // Then in order, as the chat opens them: every text as opening in order alone gives it.
        RatchetState reference = ours;
        for (const ChatMessage& m : std::as_const(run)) {
            try {
                const QJsonObject o = QJsonDocument::fromJson(m.content.toUtf8()).object();
                EncryptedEnvelope e;
                e.header = RatchetHeader::fromJson(o);
                e.ciphertext = b64d(o.value(QStringLiteral("ciphertext")).toString());
                e.nonce = b64d(o.value(QStringLiteral("nonce")).toString());
                e.mac = b64d(o.value(QStringLiteral("mac")).toString());
                ratchetDecrypt(reference, e);
            } catch (const std::exception&) {
            }
        }
        for (qsizetype from = 0; from < run.size(); from += 500) {
            const QList<CryptoService::RunText> texts = test::await(crypto->openRun(peer, run.mid(from, 500)));
            for (qsizetype k = 0; k < texts.size(); ++k) {
                const QString& want = expected[from + k];
                QVERIFY2(want.isEmpty() ? !texts[k].text && texts[k].error : texts[k].text == want,
                         qPrintable(run[from + k].id));
            }
        }
        const RatchetState after = *test::await(session->cryptoStore().loadSession(peer));
        if (shape == QLatin1String("turn")) {
            // Our new ratchet key is random: the receiving side is what must match.
            QCOMPARE(after.dhr, reference.dhr);
            QCOMPARE(after.ckr, reference.ckr);
            QCOMPARE(after.nr, reference.nr);
            QCOMPARE(after.skippedOrder, reference.skippedOrder);
        } else {
            QCOMPARE(after.toJson(), reference.toJson());
        }
        // And the next live message opens (past the gap, no more than in order alone).
        const EncryptedEnvelope next = ratchetEncrypt(theirs, QByteArrayLiteral("ещё"));
        const ChatMessage live = message(QStringLiteral("next"), peer, QStringLiteral("me"), ++minute, envelopeText(next));
        if (shape == QLatin1String("gap"))
            QVERIFY_THROWS_EXCEPTION(StateError, test::await(crypto->openMessage(live)));
        else
            QCOMPARE(test::await(crypto->openMessage(live)), QStringLiteral("ещё"));
    }
};

QTEST_GUILESS_MAIN(MessageStoreTest)
#include "tst_message_store.moc"
