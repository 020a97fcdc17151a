// LocalStoreService on the real preferences (SQLite) and secret stores in a temporary folder,
// with real AES-GCM: value format, per-chat ordering, the search, the user switch, the rule that
// an undecryptable value is never written over, and the media cache with its eviction and its
// refusal of hostile names and damaged files.

#include "app_fixture.h"
#include "await_task.h"
#include "base/app_paths.h"
#include "base/log_service.h"
#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "models/ordered_json.h"
#include "storage/local_store_json.h"
#include "storage/local_store_key.h"
#include "storage/local_store_service.h"
#include "storage/message_rows.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"
#include "storage/secret_store.h"

#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QStringDecoder>
#include <QTest>

#include <memory>
#include <vector>

#include <sqlite3.h>

using namespace qel;

namespace {

// Builds a chat record whose creation time is a fixed base plus `minute` minutes, so tests order
// messages with small numbers: minute 1 is 60 seconds after minute 0. Sender and receiver are
// constants, so the chat a record belongs to is decided by the peer id passed to the store, not by
// these fields. `content` is what the record itself carries; the readable text goes to the store
// as a separate argument.
ChatMessage msg(const QString& id, qint64 minute, const QString& content = QStringLiteral("envelope"))
{
    ChatMessage m;
    m.id = id;
    m.senderId = QStringLiteral("me");
    m.receiverId = QStringLiteral("peer");
    m.content = content;
    // The sum is in milliseconds and IsoTime takes microseconds, hence the last factor of 1000;
    // minute 1 gives 1700000060000000. The flag marks the time as UTC.
    m.createdAt = IsoTime((1700000000000LL + minute * 60000) * 1000, true);
    return m;
}

// The username is derived from the display name, so a null name gives a user with both fields
// empty, which the round-trip test uses on purpose.
AppUser user(const QString& id, const QString& name)
{
    AppUser u;
    u.id = id;
    u.displayName = name;
    u.username = name.toLower();
    u.isOnline = true;
    return u;
}

QStringList ids(const QList<ChatMessage>& list)
{
    QStringList out;
    for (const auto& m : list)
        out.append(m.id);
    return out;
}

QByteArray rawArray(const QList<QByteArray>& parts)
{
    return jsonArrayOfRaw(parts);
}

// Every file below `root` but the log's.
QStringList filesUnder(const QString& root)
{
    QStringList out;
    // Hidden and system entries are listed as well, because a file written under a name that
    // starts with a dot would otherwise be missed and an "is empty" check would pass wrongly.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The application logs while a test runs, so log files say nothing about what the store
        // wrote.
        if (!path.startsWith(root + QStringLiteral("/qel_logs/")))
            out.append(path);
    }
    return out;
}

// The rows of a table of the message store on disk (the direct messages, or the channel posts):
// "owner/peer/id" (or "owner/channel/id") -> sealed value.
std::map<QString, QByteArray> rowsOnDisk(const QString& folder, const char* query = "SELECT owner, peer, id, value FROM messages")
{
    // Reads through a second, read-only connection, so it sees what has been committed and nothing
    // that is still waiting in the store. Callers flush the store first. Any failure gives an
    // empty or shorter map, which a later `at()` turns into an exception and a size check into a
    // failed comparison.
    std::map<QString, QByteArray> out;
    sqlite3* db = nullptr;
    const QByteArray path = (folder + QLatin1Char('/') + MessageRows::fileName()).toUtf8();
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, and that handle has to be closed
        // too.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* q = nullptr;
    // The query must select three text columns and then the sealed value, in that order. If it
    // does not prepare, `q` stays null, the loop is skipped, and finalizing a null statement does
    // nothing.
    sqlite3_prepare_v2(db, query, -1, &q, nullptr);
    while (q && sqlite3_step(q) == SQLITE_ROW) {
        QStringList name;
        for (int c = 0; c < 3; ++c)
            name.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q, c))));
        // The blob pointer is valid only until the next step, so the bytes are copied here. The
        // length is passed explicitly because sealed bytes may contain zeros.
        out[name.join(QLatin1Char('/'))] = QByteArray(static_cast<const char*>(sqlite3_column_blob(q, 3)), sqlite3_column_bytes(q, 3));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

}  // namespace

// Each test works through `store`, the store of whoever is signed in, and checks the result from
// outside through `prefs`, `rows()` and the secret store. Several stores can be open at once over
// the same root, as with two sessions in one application.
class LocalStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Declared after `dir`, so that on destruction the root goes before the folder its files lie
    // in.
    std::unique_ptr<AppRoot> root;
    // The store of each user's session, as a session would make it.
    struct Owned {
        // The store is built on this key. Members are destroyed in reverse order, so declaring the
        // key first lets it outlive the store.
        std::unique_ptr<LocalStoreKey> key;
        std::unique_ptr<LocalStoreService> store;
    };
    // Stores are created on demand and stay here until their session ends or the test does.
    // Signing in again as the same user therefore finds the same store, with its memory still
    // filled.
    std::map<QString, Owned> owned;
    LocalStoreService* store = nullptr;
    PreferencesStore* prefs = nullptr;

    // Returns the owner's store and makes it on first use. The preferences, the secret store and
    // the media folder are common to all owners; just the key object, made with the owner's name,
    // tells one store from another.
    LocalStoreService& storeOf(const QString& owner)
    {
        // Looking up an unknown owner inserts an empty entry, which the next lines fill. A
        // std::map does not move its entries on insertion, so the reference stays valid.
        Owned& o = owned[owner];
        if (!o.store) {
            o.key = std::make_unique<LocalStoreKey>(root->secrets(), owner);
            o.store = std::make_unique<LocalStoreService>(root->preferences(), *o.key,
                                                          root->paths().cachePath(QStringLiteral("qel_media_cache")));
        }
        return *o.store;
    }
    // The current user's store ("guest" when nobody is signed in).
    void signInAs(const QString& id) { store = &storeOf(id); }
    // Switches `store` to the guest's without closing the previous user's store; `endSession` is
    // the call that does that.
    void signOut() { signInAs(QStringLiteral("guest")); }
    // The session of `owner` ends: its store goes with everything it held in memory.
    void endSession(const QString& owner)
    {
        // The order matters: pending writes are flushed while the store still exists, `store` is
        // cleared if it points at this one, and then the store is destroyed before its key. A test
        // must sign somebody in again before it uses `store`.
        Owned& o = owned[owner];
        if (o.store)
            test::await(o.store->flush());
        // The comparison has to come before the reset, since afterwards there is no address left
        // to compare and `store` would dangle.
        if (store == o.store.get())
            store = nullptr;
        o.store.reset();
        o.key.reset();
    }

    // Reads the owner's key with a key object of its own, independent of any open store. A key
    // that cannot be loaded comes back as an empty array, so callers that compare the size with 32
    // notice it.
    QByteArray keyOf(const QString& owner)
    {
        LocalStoreKey key(root->secrets(), owner);
        return test::await(key.load(false)).value_or(QByteArray());
    }

    // A missing preference and an empty one both read as an empty string. Tests that need to tell
    // them apart ask `prefs->contains()`.
    QString stored(const QString& key) { return prefs->getString(key).value_or(QString()); }
    // Direct messages as they lie on disk, for all owners. Flush the store before calling this, or
    // recent writes may be absent.
    std::map<QString, QByteArray> rows() { return rowsOnDisk(root->paths().appSupportDir); }

    // What is on disk, not what the memory caches hold.
    void dropMemory()
    {
        // The flush comes first so that the following load finds finished writes on disk. It
        // affects the current store alone; other open stores keep their memory.
        test::await(store->flush());
        store->resetSessionCache();
    }

    // Searches the messages logged since this test's root was made. It matches a plain fragment,
    // case included, so tests look for a stored name or a piece of wording.
    bool logged(const QString& fragment)
    {
        for (const LogEntry& e : root->log().logs()) {
            if (e.message.contains(fragment))
                return true;
        }
        return false;
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each data row, so rows share no
    // files, keys or log entries. Every test begins as the guest.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path());
        // A borrowed pointer into the root; it is valid until `cleanup` closes that root.
        prefs = &root->preferences();
        signOut();
    }

    // Runs after failed tests too, because the comparison macros return from the test function
    // early. All stores are flushed and destroyed while the preferences and secrets they were
    // built on still exist, and the root is closed last.
    void cleanup()
    {
        for (auto& [owner, o] : owned) {
            if (o.store)
                test::await(o.store->flush());
        }
        owned.clear();
        store = nullptr;
        test::closeRoot(root);
    }

    // Every kind of value survives a write and a cold read; what is stored is "enc:" +
    // Base64(nonce | tag | ciphertext) of exactly the records' JSON, under the owner's key.
    void valuesRoundTripInTheStoredFormat()
    {
        signInAs(QStringLiteral("alice"));
        // One string holds the cases JSON writing has to escape, namely quotes, a backslash, a
        // tab, a line feed and a bare control character, next to multi-byte text. The space after
        // \x01 ends the hex escape.
        ChatMessage a = msg(QStringLiteral("m1"), 1, QStringLiteral("quote \" backslash \\ tab\t nl\n ctl\x01 эмодзи 😀"));
        a.editedAt = IsoTime(1700000100123456LL, true);
        // A time without a zone must come back as local time with its half second intact, not
        // converted to UTC. The other times here are UTC, with `editedAt` going down to single
        // microseconds.
        a.readAt = IsoTime::parse(u"2024-02-29T23:59:59.5");  // local time, no zone
        ChatMessage b = msg(QStringLiteral("m2"), 2);
        b.deletedAt = IsoTime(1700000200000000LL, true);
        const QList<ChatMessage> history{a, b};
        const QHash<QString, QString> plains{{QStringLiteral("m1"), QStringLiteral("привет \"мир\"")},
                                             {QStringLiteral("m2"), QStringLiteral("second")}};
        ChannelMessage cm;
        cm.id = QStringLiteral("c1");
        cm.channelId = QStringLiteral("chan");
        cm.senderId = QStringLiteral("bob");
        cm.content = QStringLiteral("hello channel");
        cm.createdAt = IsoTime(1700000000000000LL, true);
        ChannelInfo info;
        info.id = QStringLiteral("chan");
        info.creatorId = QStringLiteral("bob");
        info.name = QStringLiteral("News");
        info.createdAt = IsoTime(1700000000000000LL, true);
        ReactionMap reactions;
        // The emoji in the order they came, which is not their sorted order.
        reactions[QStringLiteral("m1")] = {{QStringLiteral("👍"), QStringList{QStringLiteral("alice"), QStringLiteral("bob")}},
                                           {QStringLiteral("❤️"), QStringList{QStringLiteral("bob")}}};
        // Carol has neither display name nor username, so empty fields take part in the round trip
        // as well.
        const QList<AppUser> friends{user(QStringLiteral("bob"), QStringLiteral("Bob")), user(QStringLiteral("carol"), QString())};

        test::await(store->saveChatHistory(QStringLiteral("bob"), history, plains));
        test::await(store->saveChannelHistory(QStringLiteral("chan"), {cm}));
        test::await(store->saveReactions(QStringLiteral("bob"), reactions));
        test::await(store->saveFriends(friends));
        test::await(store->saveChannels({info}));
        // Without this the loads below could be answered from memory and would prove nothing about
        // the stored form.
        dropMemory();

        QCOMPARE(test::await(store->loadChatMessages(QStringLiteral("bob"))), history);
        QCOMPARE(test::await(store->loadChatPlaintexts(QStringLiteral("bob"))), plains);
        QCOMPARE(test::await(store->loadChannelMessages(QStringLiteral("chan"))), QList<ChannelMessage>{cm});
        QCOMPARE(test::await(store->loadReactions(QStringLiteral("bob"))), reactions);
        QCOMPARE(test::await(store->loadFriends()), friends);
        QCOMPARE(test::await(store->loadChannels()), QList<ChannelInfo>{info});

        // The exact plaintexts, opened with the reference decoder of the value format.
        const QByteArray key = keyOf(QStringLiteral("alice"));
        QCOMPARE(key.size(), 32);
        // The values that live in the preferences, with the exact JSON expected inside each. The
        // friends entry must stay first, because `expected[0]` is used again for the check by
        // hand. The reactions text is written out to pin the order of the emoji.
        const QList<QPair<QString, QByteArray>> expected{
            {QStringLiteral("qel:friends:alice"), rawArray({friends[0].toJson(), friends[1].toJson()})},
            {QStringLiteral("qel:channels:alice"), rawArray({info.toJson()})},
            {QStringLiteral("qel:react:alice:bob"), QByteArray("{\"m1\":{\"👍\":[\"alice\",\"bob\"],\"❤️\":[\"bob\"]}}")},
        };
        // A direct message is one row: nonce | tag | AES-256-GCM of version, text length, text, record.
        const auto onDisk = rows();
        // The two history records account for all message rows, so the channel post must not
        // appear in this table. The cast gives both sides of the comparison the same type.
        QCOMPARE(onDisk.size(), size_t(2));
        for (const auto& [m, text] : {std::pair{a, plains.value(QStringLiteral("m1"))}, std::pair{b, plains.value(QStringLiteral("m2"))}}) {
            const QByteArray sealed = onDisk.at(QStringLiteral("alice/bob/") + m.id);
            // The first 12 bytes are the nonce, the next 16 the tag, and the ciphertext starts at
            // 28. The decoder takes the ciphertext before the tag, so the arguments do not follow
            // the order on disk.
            const QByteArray plain = aesGcmDecrypt(key, sealed.left(12), sealed.mid(28), sealed.mid(12, 16));
            const QByteArray utf8 = text.toUtf8();
            QCOMPARE(plain.at(0), char(1));
            // The length counts UTF-8 bytes, not characters, and its low byte comes first. The
            // text of m1 has 21 bytes (two Cyrillic words of 12 and 6, a space and two quotes), so
            // byte 1 is 21, byte 2 is 0, the text starts at 5 and the record at 26.
            QCOMPARE(quint32(quint8(plain.at(1))) | quint32(quint8(plain.at(2))) << 8, quint32(utf8.size()));
            QCOMPARE(plain.mid(5, utf8.size()), utf8);
            QCOMPARE(plain.mid(5 + utf8.size()), m.toJson());
        }
        // A channel post is one row of its own: nonce | tag | AES-256-GCM of version and record.
        const auto posts = rowsOnDisk(root->paths().appSupportDir, "SELECT owner, channel, id, value FROM posts");
        QCOMPARE(posts.size(), size_t(1));
        const QByteArray sealedPost = posts.at(QStringLiteral("alice/chan/c1"));
        // There is no length field here: a post has no separate text, so the record follows the
        // version byte directly.
        QCOMPARE(aesGcmDecrypt(key, sealedPost.left(12), sealedPost.mid(28), sealedPost.mid(12, 16)), QByteArray(1, char(1)) + cm.toJson());
        // Messages and posts belong in the database, and none of these three names may appear in
        // the preferences beside it.
        QVERIFY(!prefs->contains(QStringLiteral("qel:chan:alice:chan")));
        QVERIFY(!prefs->contains(QStringLiteral("qel:chats:alice:bob")));
        QVERIFY(!prefs->contains(QStringLiteral("qel:plains:alice:bob")));
        for (const auto& [name, json] : expected) {
            const QString value = stored(name);
            QVERIFY2(value.startsWith(QStringLiteral("enc:")), qPrintable(name));
            // Comparing bytes instead of parsed JSON also fixes the field order and the escaping,
            // which a parse would hide.
            QCOMPARE(openValueText(key, value).toUtf8(), json);
        }
        // The layout by hand: nonce (12) | tag (16) | ciphertext, AES-256-GCM, no associated data.
        const QByteArray raw = b64d(QStringView(stored(QStringLiteral("qel:friends:alice"))).mid(4));
        QCOMPARE(aesGcmDecrypt(key, raw.left(12), raw.mid(28), raw.mid(12, 16)), expected[0].second);
        // The key is a secret: in the secret store, never in the preferences.
        QVERIFY(!prefs->contains(QStringLiteral("qel:store:key:alice")));
        // The secret store holds text, so the 32 key bytes are kept there as Base64.
        QCOMPARE(test::await(root->secrets().read(QStringLiteral("qel:store:key:alice"))).value, b64e(key));

        // A fresh nonce for every write, and values written by the reference encoder read back.
        const QString before = stored(QStringLiteral("qel:friends:alice"));
        // The same list is saved again with the same key, so a changed stored value can come only
        // from a new nonce. It also shows that saving unchanged data still writes.
        test::await(store->saveFriends(friends));
        QVERIFY(stored(QStringLiteral("qel:friends:alice")) != before);
        // Written past the store and without a reset afterwards: the next load has to return the
        // new value although this store wrote the previous one itself.
        test::await(prefs->setString(QStringLiteral("qel:friends:alice"),
                                    sealValue(key, QString::fromUtf8(rawArray({friends[1].toJson()})))));
        QCOMPARE(test::await(store->loadFriends()), QList<AppUser>{friends[1]});

        // Loads hand out copies.
        QList<ChatMessage> copy = test::await(store->loadChatMessages(QStringLiteral("bob")));
        // Changing an element and appending to the list cover both ways a caller could alter the
        // store's own data if it were shared.
        copy[0].content = QStringLiteral("changed");
        copy.append(msg(QStringLiteral("m3"), 3));
        QCOMPARE(test::await(store->loadChatMessages(QStringLiteral("bob"))), history);
    }

    void guestOwnsTheKeysWhenNobodyIsSignedIn()
    {
        // `init` has already signed in the guest, so these calls use a store whose owner is the
        // literal name "guest".
        test::await(store->saveFriends({user(QStringLiteral("bob"), QStringLiteral("Bob"))}));
        test::await(store->saveChatHistory(QStringLiteral("p"), {msg(QStringLiteral("m"), 1)}, {}));
        test::await(store->flush());
        QVERIFY(prefs->contains(QStringLiteral("qel:friends:guest")));
        QVERIFY(rows().count(QStringLiteral("guest/p/m")));
        QVERIFY(keyOf(QStringLiteral("guest")).size() == 32);
    }

    // Stored values that are not (or no longer) what this user's key wrote.
    void foreignStoredValues_data()
    {
        // `loaded` is the number of friends the first load must return, and `replacedBySave` tells
        // whether a later save may write over the value. The dividing line: a value that cannot be
        // a sealed one is replaced, while a well-formed one that fails authentication is kept.
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("loaded");
        QTest::addColumn<bool>("replacedBySave");
        const QString plain = QString::fromUtf8(rawArray({user(QStringLiteral("u1"), QStringLiteral("U")).toJson()}));
        QTest::newRow("plaintext of an older version") << plain << 1 << true;
        // A nonce of 12 and a tag of 16 make 28 bytes the shortest possible sealed value, so 27 is
        // one too few.
        QTest::newRow("27 bytes") << (QStringLiteral("enc:") + b64e(QByteArray(27, 'x'))) << 0 << true;
        QTest::newRow("not Base64") << QStringLiteral("enc:@@@@") << 0 << true;
        QTest::newRow("malformed JSON in plaintext") << QStringLiteral("[{\"id\":") << 0 << true;
        // Correct in form and length but sealed with a random key, so the failure shows up at the
        // authentication step.
        QTest::newRow("another key's value")
            << sealValue(randomBytes(32), plain) << 0 << false;
        // The empty text is a signal: this value needs the key of the store under test, so the
        // test function builds it itself.
        QTest::newRow("flipped ciphertext bit") << QString() << 0 << false;
    }

    void foreignStoredValues()
    {
        QFETCH(QString, raw);
        QFETCH(int, loaded);
        QFETCH(bool, replacedBySave);
        signInAs(QStringLiteral("alice"));
        const QString name = QStringLiteral("qel:friends:alice");
        if (raw.isEmpty()) {
            test::await(store->saveFriends({user(QStringLiteral("u1"), QStringLiteral("U"))}));
            test::await(store->flush());
            QByteArray bytes = b64d(QStringView(stored(name)).mid(4));
            // The ciphertext starts at byte 28, so byte 40 lies inside it. One flipped bit leaves
            // length and encoding valid and makes the tag check fail.
            bytes[40] = char(bytes[40] ^ 1);
            raw = QStringLiteral("enc:") + b64e(bytes);
            // Drops what the save above left in memory, so the damaged value is what the next load
            // meets.
            store->resetSessionCache();
        }
        test::await(prefs->setString(name, raw));
        QCOMPARE(test::await(store->loadFriends()).size(), loaded);

        test::await(store->saveFriends({user(QStringLiteral("u2"), QStringLiteral("V"))}));
        test::await(store->flush());
        if (replacedBySave) {
            QVERIFY(stored(name).startsWith(QStringLiteral("enc:")));
            // `value(0)` yields a default record when the list is empty, so a failed load ends in
            // a failed comparison and not in an access out of range.
            QCOMPARE(test::await(store->loadFriends()).value(0).id, QStringLiteral("u2"));
        } else {
            // The text must be identical, not just still unreadable: a rewrite under the present
            // key would destroy what the right key could open.
            QCOMPARE(stored(name), raw);  // kept for a key restore
            QVERIFY(logged(name));
        }
    }

    // A history that does not open under the current key (the key was lost or replaced) reads as
    // empty, and no later save of that chat replaces it; with the right key back it is all there.
    void undecryptableHistoryIsNeverOverwritten_data()
    {
        QTest::addColumn<bool>("keyLost");
        QTest::newRow("key replaced") << false;
        QTest::newRow("key lost, a new one made") << true;
    }

    void undecryptableHistoryIsNeverOverwritten()
    {
        QFETCH(bool, keyLost);
        signInAs(QStringLiteral("alice"));
        const QList<ChatMessage> history{msg(QStringLiteral("m1"), 1), msg(QStringLiteral("m2"), 2)};
        const QHash<QString, QString> plains{{QStringLiteral("m1"), QStringLiteral("one")}, {QStringLiteral("m2"), QStringLiteral("two")}};
        test::await(store->saveChatHistory(QStringLiteral("bob"), history, plains));
        test::await(store->flush());
        const QString keyName = localStoreKeyName(QStringLiteral("alice"));
        // Kept so the test can put the original key back at the end.
        const QString oldKey = test::await(root->secrets().read(keyName)).value;
        const auto rowsBefore = rows();

        // Two ways for the rows to stop opening. With the secret removed, the store has to make a
        // new key; with another 32-byte key written, it loads one that is valid in form but does
        // not match.
        if (keyLost)
            test::await(root->secrets().remove(keyName));
        else
            test::await(root->secrets().write(keyName, b64e(randomBytes(32))));
        // The reset has to make the store read its key from the secret store again as well as
        // forget the messages. A key still held in memory would open the old rows and the test
        // would show nothing.
        store->resetSessionCache();

        QVERIFY(test::await(store->loadChatMessages(QStringLiteral("bob"))).isEmpty());
        QVERIFY(logged(QStringLiteral("do not open under this user's key")));
        // The next three calls cover the writing paths: one added message, a read mark, and a
        // whole history. The last matters most, because a full save normally stands for everything
        // the chat contains.
        test::await(store->saveChatMessage(QStringLiteral("bob"), msg(QStringLiteral("m3"), 3), QStringLiteral("three")));
        test::await(store->markMessagesAsRead(QStringLiteral("bob"), {QStringLiteral("m3")}, IsoTime::nowUtc()));
        test::await(store->saveChatHistory(QStringLiteral("bob"), {msg(QStringLiteral("m9"), 9)}, {}));
        QVERIFY(!test::await(store->searchAllMessages(QStringLiteral("one"))).size());
        test::await(store->flush());
        // Only the two old rows are compared, byte for byte. Rows that the calls above added for
        // other ids may be present as well.
        const auto rowsAfter = rows();
        for (const QString& id : {QStringLiteral("m1"), QStringLiteral("m2")})
            QCOMPARE(rowsAfter.at(QStringLiteral("alice/bob/") + id), rowsBefore.at(QStringLiteral("alice/bob/") + id));

        // The session still works from memory meanwhile, and a fresh chat is stored as usual.
        QCOMPARE(ids(test::await(store->loadChatMessages(QStringLiteral("bob")))), QStringList{QStringLiteral("m9")});
        // The protection applies to the chat whose rows do not open, not to the user: another chat
        // gets its row under the current key.
        test::await(store->saveChatMessage(QStringLiteral("carol"), msg(QStringLiteral("c1"), 1), QStringLiteral("hi")));
        test::await(store->flush());
        QVERIFY(rows().count(QStringLiteral("alice/carol/c1")));

        test::await(root->secrets().write(keyName, oldKey));
        store->resetSessionCache();
        // Exact equality shows two things: the old messages are readable again, and nothing saved
        // meanwhile under the other key turns up among them.
        QCOMPARE(test::await(store->loadChatMessages(QStringLiteral("bob"))), history);
        QCOMPARE(test::await(store->loadChatPlaintexts(QStringLiteral("bob"))), plains);
    }

    void saveChatMessageReplacesInPlaceOrSorts()
    {
        const QString peer = QStringLiteral("bob");
        test::await(store->saveChatHistory(peer, {msg(QStringLiteral("a"), 10), msg(QStringLiteral("b"), 20)},
                                          {{QStringLiteral("a"), QStringLiteral("A")}}));
        // Known id: replaced where it stands, even with a later time.
        ChatMessage moved = msg(QStringLiteral("a"), 30, QStringLiteral("edited"));
        test::await(store->saveChatMessage(peer, moved, QStringLiteral("A2")));
        QCOMPARE(ids(test::await(store->loadChatMessages(peer))), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        // New ids: put where their creation time falls; the others keep their places (one row
        // is written, the history is not sorted again).
        test::await(store->saveChatMessage(peer, msg(QStringLiteral("early"), 5), QStringLiteral("E")));
        test::await(store->saveChatMessage(peer, msg(QStringLiteral("late"), 40), QStringLiteral("L")));
        // a still counts by the place it got at minute 10, although its record now says 30. That
        // is why middle, at minute 15, comes after a and before b; judged by 30, a would belong
        // behind both.
        test::await(store->saveChatMessage(peer, msg(QStringLiteral("middle"), 15), QStringLiteral("M")));
        const QStringList expected{QStringLiteral("early"), QStringLiteral("a"), QStringLiteral("middle"), QStringLiteral("b"),
                                   QStringLiteral("late")};
        QCOMPARE(ids(test::await(store->loadChatMessages(peer))), expected);
        // The same order must come from disk, so a's original place has to survive in storage and
        // cannot be worked out from its record.
        dropMemory();
        const QList<ChatMessage> onDisk = test::await(store->loadChatMessages(peer));
        QCOMPARE(ids(onDisk), expected);
        QCOMPARE(onDisk[1].content, QStringLiteral("edited"));
        const QHash<QString, QString> plains = test::await(store->loadChatPlaintexts(peer));
        QCOMPARE(plains.value(QStringLiteral("a")), QStringLiteral("A2"));
        // The texts of a, early, middle and late. b was saved without one and must not appear with
        // an empty string.
        QCOMPARE(plains.size(), 4);
    }

    void markMessagesAsReadWritesOnlyWhatChanged()
    {
        const QString peer = QStringLiteral("bob");
        ChatMessage first = msg(QStringLiteral("a"), 1);
        // a is already marked as read, so the test covers a changed read time as well as a first
        // one.
        first.readAt = IsoTime(1700000000000000LL, true);
        test::await(store->saveChatHistory(peer, {first, msg(QStringLiteral("b"), 2)}, {{QStringLiteral("a"), QStringLiteral("x")}}));
        test::await(store->flush());
        const auto before = rows();

        test::await(store->markMessagesAsRead(peer, {QStringLiteral("nope")}, IsoTime::nowUtc()));
        test::await(store->flush());
        // Each write uses a fresh nonce, so even a rewrite with the same content would change the
        // bytes. Equal maps therefore prove that no row was written for the unknown id.
        QVERIFY(rows() == before);

        const IsoTime when(1700000999000000LL, true);
        test::await(store->markMessagesAsRead(peer, {QStringLiteral("a"), QStringLiteral("b")}, when));
        test::await(store->flush());
        const auto after = rows();
        QVERIFY(after.at(QStringLiteral("guest/bob/a")) != before.at(QStringLiteral("guest/bob/a")));
        QVERIFY(after.at(QStringLiteral("guest/bob/b")) != before.at(QStringLiteral("guest/bob/b")));
        // The text shares a row with the record, so rewriting the row for the read mark must carry
        // the text along.
        QCOMPARE(test::await(store->loadChatPlaintexts(peer)).value(QStringLiteral("a")), QStringLiteral("x"));
        dropMemory();
        for (const ChatMessage& m : test::await(store->loadChatMessages(peer)))
            QCOMPARE(m.readAt, std::optional<IsoTime>(when));  // an earlier read time is overwritten
    }

    // The newest part of a history is read on its own, with its texts, and follows every change.
    void chatTailIsTheNewestRows()
    {
        const QString peer = QStringLiteral("bob");
        // A chat with nothing stored gives no tail at all, which differs from a tail with an empty
        // list.
        QVERIFY(!test::await(store->loadChatTail(peer)));
        // The history is 36 messages longer than a tail, so indexes 0 to 35 must be left out and
        // the tail starts at index 36.
        const int total = LocalStoreService::kChatTailMessages + 36;
        QList<ChatMessage> history;
        QHash<QString, QString> plains;
        for (int i = 0; i < total; ++i) {
            history.append(msg(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), i));
            // Just the odd indexes get a text. A run of neighbouring indexes of even length has
            // exactly half of them odd, which is the count of texts expected below; messages
            // without a text must have no entry.
            if (i % 2)
                plains.insert(history.last().id, QStringLiteral("text %1").arg(i));
        }
        test::await(store->saveChatHistory(peer, history, plains));
        dropMemory();
        std::optional<ChatTail> tail = test::await(store->loadChatTail(peer));
        QVERIFY(tail);
        QCOMPARE(tail->messages, history.mid(total - LocalStoreService::kChatTailMessages));
        QCOMPARE(tail->plaintexts.size(), LocalStoreService::kChatTailMessages / 2);
        QCOMPARE(tail->plaintexts.value(history.last().id), plains.value(history.last().id));

        // A read mark and a new message reach the tail.
        const IsoTime when(1700000999000000LL, true);
        test::await(store->markMessagesAsRead(peer, {history.last().id}, when));
        // Minute `total` + 1 is later than all others, so n1 becomes the last message. The tail
        // keeps its size and therefore loses its oldest one.
        test::await(store->saveChatMessage(peer, msg(QStringLiteral("n1"), total + 1), QStringLiteral("new")));
        tail = test::await(store->loadChatTail(peer));
        QVERIFY(tail);
        QCOMPARE(tail->messages.size(), LocalStoreService::kChatTailMessages);
        QCOMPARE(tail->messages.last().id, QStringLiteral("n1"));
        QCOMPARE(tail->plaintexts.value(QStringLiteral("n1")), QStringLiteral("new"));
        // n1 now stands last, so the message marked as read has moved to the place before it.
        QCOMPARE(tail->messages[tail->messages.size() - 2].readAt, std::optional<IsoTime>(when));
        QCOMPARE(test::await(store->loadChatMessages(peer)).size(), total + 1);
    }

    // Writes of one chat run in call order, whatever their own waits; other chats interleave.
    void concurrentWritesKeepCallOrder()
    {
        // A QCoro task starts running when its function is called, not when it is awaited.
        // Collecting the tasks first therefore makes the writes overlap, while the calls
        // themselves have a definite order.
        std::vector<QCoro::Task<>> tasks;
        for (int i = 0; i < 15; ++i) {
            tasks.push_back(store->saveChatMessage(QStringLiteral("bob"), msg(QStringLiteral("m%1").arg(i), i), QStringLiteral("t%1").arg(i)));
            tasks.push_back(store->saveChatMessage(QStringLiteral("carol"), msg(QStringLiteral("c%1").arg(i), i), QString()));
        }
        // Called after m0 to m14 and before m15, so it must wipe exactly the first fifteen. If one
        // of those writes ran late, its message would reappear behind the reset.
        tasks.push_back(store->saveChatHistory(QStringLiteral("bob"), {msg(QStringLiteral("reset"), 100)},
                                              {{QStringLiteral("reset"), QStringLiteral("r")}}));
        for (int i = 15; i < 25; ++i)
            tasks.push_back(store->saveChatMessage(QStringLiteral("bob"), msg(QStringLiteral("m%1").arg(i), i), QStringLiteral("t%1").arg(i)));
        // The message it marks exists only once the reset above has run, so this call also depends
        // on the order.
        tasks.push_back(store->markMessagesAsRead(QStringLiteral("bob"), {QStringLiteral("reset")}, IsoTime(1, true)));
        // Tasks can be moved but not copied, hence the move into `await`.
        for (auto& t : tasks)
            test::await(std::move(t));

        QStringList expected;
        for (int i = 15; i < 25; ++i)
            expected.append(QStringLiteral("m%1").arg(i));
        // m15 to m24 lie at minutes 15 to 24 and reset at minute 100, so reset sorts last although
        // it was saved first.
        expected.append(QStringLiteral("reset"));
        dropMemory();
        const QList<ChatMessage> bob = test::await(store->loadChatMessages(QStringLiteral("bob")));
        QCOMPARE(ids(bob), expected);
        QCOMPARE(bob.last().readAt, std::optional<IsoTime>(IsoTime(1, true)));
        // Ten texts saved after the reset and the reset's own. Carol's fifteen messages below were
        // not touched by Bob's reset.
        QCOMPARE(test::await(store->loadChatPlaintexts(QStringLiteral("bob"))).size(), 11);
        QCOMPARE(test::await(store->loadChatMessages(QStringLiteral("carol"))).size(), 15);
    }

    // Overlapping channel saves, each older than the one before: none is lost, and they read in time order.
    void overlappingChannelSavesLoseNothing()
    {
        std::vector<QCoro::Task<>> tasks;
        for (int i = 0; i < 20; ++i) {
            ChannelMessage m;
            m.id = QStringLiteral("c%1").arg(i);
            m.channelId = QStringLiteral("chan");
            m.senderId = QStringLiteral("bob");
            m.content = QStringLiteral("post %1").arg(i);
            // The times run backwards: c0 is the newest and c19 is 19 seconds older. Each save
            // must therefore go in at the front, and an implementation that merely appended would
            // give the reverse order.
            m.createdAt = IsoTime((1700000000000LL - i * 1000) * 1000, true);  // each older than the last
            tasks.push_back(store->saveChannelMessage(QStringLiteral("chan"), m));
        }
        for (auto& t : tasks)
            test::await(std::move(t));
        const QList<ChannelMessage> loaded = test::await(store->loadChannelMessages(QStringLiteral("chan")));
        QCOMPARE(loaded.size(), 20);
        QCOMPARE(loaded.first().id, QStringLiteral("c19"));
        QCOMPARE(loaded.last().id, QStringLiteral("c0"));
    }

    // A flood of posts into a channel, none awaited (as the feed spawns them), edits among them:
    // after a flush every post is stored, in time order, each once, with its latest content.
    void aFloodOfPostsLosesNothing()
    {
        // Post number i lies i seconds after a fixed start, so the number alone sets the position.
        // Number -1 is one second before p0, and calling this again with the same number makes an
        // edit of the same post.
        const auto post = [](int i, const QString& text) {
            ChannelMessage m;
            m.id = QStringLiteral("p%1").arg(i);
            m.channelId = QStringLiteral("chan");
            m.senderId = QStringLiteral("bob");
            m.content = text;
            m.createdAt = IsoTime((1700000000000LL + i * 1000) * 1000, true);
            return m;
        };
        test::await(store->saveChannelHistory(QStringLiteral("chan"), {post(0, QStringLiteral("first"))}));
        // The flood then meets a channel that has a stored post but nothing in memory, so the
        // first saves must not lose what is on disk.
        dropMemory();
        std::vector<QCoro::Task<>> tasks;
        // Edits come at 500, 1000 and so on up to 3000 and concern posts 250, 750, up to 2750,
        // whose first save was started 250 posts earlier and may still be pending.
        for (int i = 1; i <= 3000; ++i) {
            tasks.push_back(store->saveChannelMessage(QStringLiteral("chan"), post(i, QStringLiteral("post %1").arg(i))));
            if (i % 500 == 0)  // an edit of an earlier post, and one older post arriving late
                tasks.push_back(store->saveChannelMessage(QStringLiteral("chan"), post(i - 250, QStringLiteral("edited %1").arg(i - 250))));
        }
        tasks.push_back(store->saveChannelMessage(QStringLiteral("chan"), post(-1, QStringLiteral("late"))));
        for (auto& t : tasks)
            test::await(std::move(t));
        dropMemory();
        const QList<ChannelMessage> loaded = test::await(store->loadChannelMessages(QStringLiteral("chan")));
        // p0, the 3000 posts and the late one make 3002; the six edits replace posts and add none.
        QCOMPARE(loaded.size(), 3002);
        QCOMPARE(loaded.first().content, QStringLiteral("late"));
        QCOMPARE(loaded[1].content, QStringLiteral("first"));
        QCOMPARE(loaded.last().id, QStringLiteral("p3000"));
        // The late post has index 0 and p0 has index 1, so post i stands at index i + 1 and the
        // edited p250 at 251.
        QCOMPARE(loaded[251].content, QStringLiteral("edited 250"));
        for (qsizetype i = 1; i < loaded.size(); ++i)
            QVERIFY(loaded[i - 1].createdAt <= loaded[i].createdAt);
    }

    void searchSnippets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("snippet");  // empty: no hit
        // 10 + 6 + 84 characters. A snippet reaches 25 characters to either side of the match:
        // from 10 - 25, cut to 0, up to 10 + 6 + 25 = 41. Nothing is lost on the left, so dots
        // follow on the right alone.
        const QString hundred = QString(10, QLatin1Char('a')) + QStringLiteral("needle") + QString(84, QLatin1Char('b'));
        QTest::newRow("needle at 10 of 100") << hundred << QStringLiteral("needle") << (hundred.left(41) + QStringLiteral("..."));
        // The query is trimmed and compared without regard to case, but the snippet shows the text
        // as it was written.
        QTest::newRow("capitals and spaces in the query") << QStringLiteral("say hello there") << QStringLiteral("  HeLLo ")
                                                          << QStringLiteral("say hello there");
        // The match covers 40 to 44 of 100 characters, so the window runs from 15 to 69, which is
        // 54 characters, and both ends get dots.
        const QString middle = QString(40, QLatin1Char('x')) + QStringLiteral("word") + QString(56, QLatin1Char('y'));
        QTest::newRow("both sides cut") << middle << QStringLiteral("word")
                                        << (QStringLiteral("...") + middle.mid(15, 54) + QStringLiteral("..."));
        // The match ends at 63, the end of the text. The window starts at 60 - 25 = 35, and no
        // dots follow because nothing is cut there.
        const QString tail = QString(60, QLatin1Char('x')) + QStringLiteral("end");
        QTest::newRow("match at the end") << tail << QStringLiteral("END") << (QStringLiteral("...") + tail.mid(35));
        QTest::newRow("line feeds become spaces") << QStringLiteral("first\nsecond\nthird") << QStringLiteral("second")
                                                  << QStringLiteral("first second third");
        QTest::newRow("cyrillic in any case") << QStringLiteral("Ну ПРИВЕТ всем") << QStringLiteral("привет")
                                              << QStringLiteral("Ну ПРИВЕТ всем");
        // Two occurrences in one message still make a single result.
        QTest::newRow("first occurrence only") << QStringLiteral("ab ab") << QStringLiteral("ab") << QStringLiteral("ab ab");
        QTest::newRow("no match") << QStringLiteral("nothing here") << QStringLiteral("absent") << QString();
        // After trimming nothing is left to look for, and this must find nothing instead of
        // matching every text.
        QTest::newRow("blank query") << QStringLiteral("anything") << QStringLiteral("   ") << QString();
    }

    void searchSnippets()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, snippet);
        test::await(store->saveChatHistory(QStringLiteral("bob"), {msg(QStringLiteral("m1"), 1)}, {{QStringLiteral("m1"), text}}));
        // The first pass searches right after the save, with the chat possibly still in memory;
        // the second has to read it back from disk. Both must give the same result.
        for (bool cold : {false, true}) {
            if (cold)
                dropMemory();
            const QList<MessageSearchResult> results = test::await(store->searchAllMessages(query));
            if (snippet.isEmpty()) {
                QVERIFY(results.isEmpty());
                continue;
            }
            QCOMPARE(results.size(), 1);
            QCOMPARE(results[0].peerId, QStringLiteral("bob"));
            QCOMPARE(results[0].snippet, snippet);
            QCOMPARE(results[0].time, msg(QStringLiteral("m1"), 1).createdAt);
            QCOMPARE(results[0].messageId, QStringLiteral("m1"));
        }
    }

    void searchSpansChatsNewestFirst()
    {
        test::await(store->saveChatHistory(QStringLiteral("bob"), {msg(QStringLiteral("b1"), 10), msg(QStringLiteral("b2"), 30)},
                                          {{QStringLiteral("b1"), QStringLiteral("lunch at noon")},
                                           {QStringLiteral("b2"), QStringLiteral("Lunch again, lunch!")},
                                           {QStringLiteral("orphan"), QStringLiteral("lunch without a record")}}));
        test::await(store->saveChatHistory(QStringLiteral("carol"), {msg(QStringLiteral("c1"), 20)},
                                          {{QStringLiteral("c1"), QStringLiteral("no LUNCH today")},
                                           {QStringLiteral("c2"), QStringLiteral("dinner")}}));
        // The text of this owner would match too and is the newest of all, so a search that
        // crossed owners would show it in first place.
        signInAs(QStringLiteral("other"));  // another owner's chats are not searched
        test::await(store->saveChatHistory(QStringLiteral("dave"), {msg(QStringLiteral("d1"), 50)}, {{QStringLiteral("d1"), QStringLiteral("lunch")}}));
        signOut();

        for (bool cold : {false, true}) {
            if (cold)
                dropMemory();
            const QList<MessageSearchResult> results = test::await(store->searchAllMessages(QStringLiteral("lunch")));
            // A text without its message is kept nowhere: only messages are found.
            QCOMPARE(results.size(), 3);
            // Hits from both chats are merged by time: b2 at minute 30, Carol's c1 at 20, b1 at
            // 10. Bob's chat appears twice because each matching message is a result of its own.
            QCOMPARE(results[0].time, msg(QStringLiteral("b2"), 30).createdAt);
            QCOMPARE(results[0].snippet, QStringLiteral("Lunch again, lunch!"));
            QCOMPARE(results[1].peerId, QStringLiteral("carol"));
            QCOMPARE(results[2].time, msg(QStringLiteral("b1"), 10).createdAt);
        }
    }

    void hasLocalChatsSeesAnyChatKeyOfTheOwner()
    {
        QVERIFY(!test::await(store->hasLocalChats()));
        // An empty history leaves no message behind, yet saving it counts as having the chat, so
        // the answer cannot rest on message rows alone.
        test::await(store->saveChatHistory(QStringLiteral("bob"), {}, {}));
        QVERIFY(test::await(store->hasLocalChats()));
        signInAs(QStringLiteral("alice"));
        QVERIFY(!test::await(store->hasLocalChats()));
    }

    // Each user's store sees none of another user's data, and each writes under its own names
    // with its own key.
    void eachUserHasAStoreOfTheirOwn()
    {
        signInAs(QStringLiteral("alice"));
        test::await(store->saveFriends({user(QStringLiteral("f1"), QStringLiteral("F"))}));
        test::await(store->saveChatMessage(QStringLiteral("p"), msg(QStringLiteral("m1"), 1), QStringLiteral("secret words")));
        test::await(store->saveReactions(QStringLiteral("p"), {{QStringLiteral("m1"), {{QStringLiteral("x"), {QStringLiteral("alice")}}}}}));
        test::await(store->cacheMedia(QStringLiteral("media1"), QByteArray("alice's photo")));

        signInAs(QStringLiteral("bob"));  // alice's store is still open
        // Alice and Bob both have a peer called p and share one preferences store and one media
        // folder, so a name built without the owner would show up in these loads.
        QVERIFY(test::await(store->loadFriends()).isEmpty());
        QVERIFY(test::await(store->loadChatMessages(QStringLiteral("p"))).isEmpty());
        QVERIFY(test::await(store->loadChatPlaintexts(QStringLiteral("p"))).isEmpty());
        QVERIFY(test::await(store->loadReactions(QStringLiteral("p"))).isEmpty());
        QVERIFY(test::await(store->searchAllMessages(QStringLiteral("secret"))).isEmpty());
        QVERIFY(!test::await(store->getCachedMedia(QStringLiteral("media1"))));
        test::await(store->saveFriends({user(QStringLiteral("f2"), QStringLiteral("G"))}));
        test::await(store->flush());

        const QByteArray aliceKey = keyOf(QStringLiteral("alice"));
        const QByteArray bobKey = keyOf(QStringLiteral("bob"));
        // The sizes are checked first, because two keys that failed to load would both be empty.
        QVERIFY(aliceKey.size() == 32 && bobKey.size() == 32 && aliceKey != bobKey);
        // Each value is opened with its owner's key; a wrong key would make this throw.
        QVERIFY(openValueText(aliceKey, stored(QStringLiteral("qel:friends:alice"))).contains(QStringLiteral("f1")));
        QVERIFY(openValueText(bobKey, stored(QStringLiteral("qel:friends:bob"))).contains(QStringLiteral("f2")));

        signInAs(QStringLiteral("alice"));
        QCOMPARE(test::await(store->loadFriends()).value(0).id, QStringLiteral("f1"));
        QCOMPARE(test::await(store->searchAllMessages(QStringLiteral("SECRET"))).size(), 1);
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("media1"))), std::optional<QByteArray>("alice's photo"));

        // The next session of alice starts with nothing of the last one in memory.
        QVERIFY(store->mediaCache().memoryCount() > 0);
        endSession(QStringLiteral("alice"));
        signInAs(QStringLiteral("alice"));
        QCOMPARE(store->mediaCache().memoryCount(), 0);
        // The memory is empty, so these bytes come from the file on disk, opened with the key
        // loaded again for the new session.
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("media1"))), std::optional<QByteArray>("alice's photo"));
        signOut();
        QVERIFY(test::await(store->loadFriends()).isEmpty());
    }

    // ---------------------------------------------------------------- value codec

    // The fast writer gives the bytes of the record writer for every kind of text and time.
    void encoderMatchesTheRecordWriter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<bool>("utc");
        // All 32 code units below the space, the null character included, since JSON does not
        // allow them unescaped.
        QString controls;
        for (char16_t c = 0; c < 0x20; ++c)
            controls += QChar(c);
        QTest::newRow("plain") << QStringLiteral("hello") << 1700000000123000LL << true;
        QTest::newRow("quotes and backslash") << QStringLiteral("a\"b\\c/d") << 1700000000123456LL << true;
        QTest::newRow("control characters") << controls << 0LL << true;
        // The creation time is the last microsecond of the year 9999. The test sets the read time
        // one microsecond later, which already falls in the year 10000.
        QTest::newRow("DEL and U+2028") << QStringLiteral("\x7f\u2028") << 253402300799999999LL << true;
        // One microsecond into 29 February 2000, a leap day in a year divisible by 400.
        QTest::newRow("cyrillic and emoji") << QStringLiteral("Привет 😀") << 951782400000001LL << true;
        QTest::newRow("local time") << QStringLiteral("x") << 1700000000123456LL << false;
        // Exactly one day before the epoch, so the split into days and time of day has to work
        // with negative numbers.
        QTest::newRow("before 1970") << QStringLiteral("x") << -86400000000LL << true;
        QTest::newRow("empty") << QString() << 1LL << true;
        // Halves of surrogate pairs have no valid UTF-8 form. The writers must agree on how to
        // store them, and the reader must give back the same code units.
        QTest::newRow("lone surrogates") << (QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00))
                                         << 1LL << true;
    }

    void encoderMatchesTheRecordWriter()
    {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        QFETCH(bool, utc);
        // The text serves as id and as content, so two fields go through the escaping.
        ChatMessage m = msg(text, 0, text);
        m.createdAt = IsoTime(micros, utc);
        m.readAt = IsoTime(micros + 1, utc);
        localstore::ByteBuffer out;
        // The record is encoded twice so that the separator between elements is part of the
        // comparison.
        localstore::encodeChatMessages({m, m}, out);
        QCOMPARE(out.toByteArray(), rawArray({m.toJson(), m.toJson()}));
        QCOMPARE(localstore::decodeChatMessages(out.toByteArray()), (QList<ChatMessage>{m, m}));
    }

    // The fast readers agree with QJsonDocument and the records' readers, including where those
    // refuse the text.
    void fastReadersMatchTheReference_data()
    {
        QTest::addColumn<QByteArray>("json");
        // The creation time is left out here, so that each row can add its own form of it or omit
        // it.
        const QByteArray base = "\"id\":\"m1\",\"sender_id\":\"a\",\"receiver_id\":\"b\",\"content\":\"c\"";
        const auto one = [&](const QByteArray& extra) { return "[{" + base + extra + "}]"; };
        // The rows carry no expected result. The reference reader decides at run time whether a
        // text is accepted and what it means, and the fast readers have to follow it in both
        // respects.
        QTest::newRow("canonical") << one(",\"created_at\":\"2024-01-01T10:00:00.000Z\",\"read_at\":\"2024-01-01T10:00:01.5Z\"");
        QTest::newRow("white space") << QByteArray(" [ {\n\"id\" : \"m\" , \"sender_id\":\"a\",\"receiver_id\":\"b\",\"content\":\"c\",\t\"created_at\":\"2024-01-01T10:00:00Z\" } ] ");
        QTest::newRow("escapes") << QByteArray("[{\"id\":\"\\u00e9\\ud83d\\ude00\\/\\n\\\"\",\"sender_id\":\"a\",\"receiver_id\":\"b\",\"content\":\"x\\\\y\",\"created_at\":\"2024-01-01T10:00:00Z\"}]");
        QTest::newRow("lone surrogate escape") << QByteArray("[{\"id\":\"\\ud800\",\"sender_id\":\"a\",\"receiver_id\":\"b\",\"content\":\"c\",\"created_at\":\"2024-01-01T10:00:00Z\"}]");
        QTest::newRow("unknown keys") << one(",\"created_at\":\"2024-01-01T10:00:00Z\",\"x\":\"y\",\"n\":5,\"o\":{\"a\":[1]}");
        QTest::newRow("null optional times") << one(",\"created_at\":\"2024-01-01T10:00:00Z\",\"edited_at\":null,\"deleted_at\":null");
        QTest::newRow("null required") << QByteArray("[{\"id\":null,\"sender_id\":\"a\",\"receiver_id\":\"b\",\"content\":\"c\",\"created_at\":\"2024-01-01T10:00:00Z\"}]");
        QTest::newRow("missing time") << one("");
        QTest::newRow("number id") << QByteArray("[{\"id\":5,\"sender_id\":\"a\",\"receiver_id\":\"b\",\"content\":\"c\",\"created_at\":\"2024-01-01T10:00:00Z\"}]");
        // `content` appears a second time with another value; which one counts is taken from the
        // reference.
        QTest::newRow("repeated key") << one(",\"created_at\":\"2024-01-01T10:00:00Z\",\"content\":\"d\"");
        QTest::newRow("offset time") << one(",\"created_at\":\"2024-01-01T10:00:00+03:00\"");
        QTest::newRow("local time") << one(",\"created_at\":\"2024-01-01T10:00:00.123456\"");
        QTest::newRow("basic form, small z") << one(",\"created_at\":\"20240101T100000z\"");
        QTest::newRow("nine fraction digits") << one(",\"created_at\":\"2024-01-01T10:00:00.123456789Z\"");
        QTest::newRow("30 February") << one(",\"created_at\":\"2024-02-30T10:00:00Z\"");
        // 2100 is divisible by 100 but not by 400, so it has no 29 February, which a plain test
        // for division by four would miss.
        QTest::newRow("29 February 2100") << one(",\"created_at\":\"2100-02-29T10:00:00Z\"");
        QTest::newRow("trailing garbage") << (one(",\"created_at\":\"2024-01-01T10:00:00Z\"") + "x");
        QTest::newRow("not an array") << QByteArray("{\"a\":\"b\"}");
        QTest::newRow("element not an object") << QByteArray("[1]");
        QTest::newRow("empty array") << QByteArray("[]");
        QTest::newRow("truncated") << QByteArray("[{\"id\":\"m1\",\"sender_id");
    }

    void fastReadersMatchTheReference()
    {
        QFETCH(QByteArray, json);
        // Stays empty when the reference refuses the text. Other exceptions than FormatError are
        // not caught and fail the test.
        std::optional<QList<ChatMessage>> reference;
        try {
            reference = localstore::decodeChatMessagesReference(json);
        } catch (const FormatError&) {
        }
        if (reference) {
            QCOMPARE(localstore::decodeChatMessages(json), *reference);
            // The readers are held to the same accepted texts, but the second one returns just id
            // and creation time, so its expected result is built from the reference's records.
            QHash<QString, IsoTime> times;
            for (const ChatMessage& m : *reference)
                times.insert(m.id, m.createdAt);
            QCOMPARE(localstore::decodeMessageTimes(json), times);
        } else {
            QVERIFY_THROWS_EXCEPTION(FormatError, localstore::decodeChatMessages(json));
            QVERIFY_THROWS_EXCEPTION(FormatError, localstore::decodeMessageTimes(json));
        }
    }

    void plaintextReaderMatchesTheReference_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("strings") << QByteArray("{\"b\":\"two\",\"a\":\"one \\\"q\\\" \\u00e9\"}");
        // The values are meant to be strings; these rows show what becomes of numbers, booleans,
        // null and nested values, again as the reference has it.
        QTest::newRow("other value kinds") << QByteArray("{\"n\":5,\"f\":1.5,\"t\":true,\"z\":null,\"o\":{\"k\":[1,\"x\"]}}");
        QTest::newRow("repeated key") << QByteArray("{\"a\":\"1\",\"a\":\"2\"}");
        QTest::newRow("empty") << QByteArray("{}");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("broken") << QByteArray("{\"a\":");
    }

    void plaintextReaderMatchesTheReference()
    {
        QFETCH(QByteArray, json);
        // Works like the message readers' test: an empty optional means that the reference refused
        // the text, and the fast reader must then throw as well.
        std::optional<QHash<QString, QString>> reference;
        try {
            reference = localstore::decodePlaintextsReference(json);
        } catch (const FormatError&) {
        }
        if (reference)
            QCOMPARE(localstore::decodePlaintexts(json), *reference);
        else
            QVERIFY_THROWS_EXCEPTION(FormatError, localstore::decodePlaintexts(json));
    }

    void storedValueCodecMatchesTheReference()
    {
        const QByteArray key = randomBytes(32);
        // The small sizes go through the Base64 endings: 28 extra bytes make size 0 end with two
        // padding signs (28 bytes), size 1 with one (29) and size 2 with none (30). The last size
        // tests a long text.
        for (int size : {0, 1, 2, 3, 4, 100, 100001}) {
            QByteArray text(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                text[i] = char('a' + i % 26);
            const QString sealed = sealValue(key, text.constData(), text.size());
            QCOMPARE(openValueText(key, sealed).toUtf8(), text);
            // Exactly 28 bytes of overhead, whatever the length: the encryption adds no padding.
            QCOMPARE(b64d(QStringView(sealed).mid(4)).size(), size + 28);
            QCOMPARE(openValue(key, sealValue(key, QString::fromUtf8(text))), text);
        }
        // A value without the "enc:" mark is handed back as it is, which is how unsealed text in
        // the preferences still loads.
        QCOMPARE(openValue(key, QStringLiteral("[\"plain\"]")), QByteArray("[\"plain\"]"));
        // In turn: a length that is no full group, padding in the middle, nothing but padding, a
        // non-ASCII character, and a space. In the last two, the groups around the odd character
        // are valid, so a decoder that skipped unknown characters would accept them.
        for (const QString& bad : {QStringLiteral("enc:abc"), QStringLiteral("enc:ab=c"), QStringLiteral("enc:===="),
                                   QStringLiteral("enc:QUJD\u00e9QUJD"), QStringLiteral("enc:QUJD QUJD")})
            QVERIFY_THROWS_EXCEPTION(FormatError, openValue(key, bad));
        QVERIFY_THROWS_EXCEPTION(FormatError, openValue(key, QStringLiteral("enc:") + b64e(QByteArray(27, 'k'))));
        const QString other = sealValue(randomBytes(32), "x", 1);
        // The kind of exception matters to callers: a malformed value and one sealed with another
        // key are different cases, and the store replaces the first and keeps the second.
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, openValue(key, other));
        // 16 bytes is a valid AES key length in general, but here the key must have 32, and that
        // is checked before any attempt to open the value.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, openValue(randomBytes(16), other));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, sealValue(QByteArray(), "x", 1));
        // Sealing takes arbitrary bytes, so this value authenticates correctly. Opening it then
        // refuses it because the content is not UTF-8.
        QVERIFY_THROWS_EXCEPTION(FormatError, openValue(key, sealValue(key, "\xff\xfe", 2)));
    }

    void utf8CheckIsStrict_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << QByteArray("hello, world: long enough for the 8-byte steps");
        QTest::newRow("two, three and four bytes") << QString::fromUtf8("é€😀 mixed with ascii text").toUtf8();
        // The slash fits in one byte, so longer forms of it are forbidden even though their bits
        // add up to the same character.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf");
        QTest::newRow("overlong three") << QByteArray("\xe0\x80\xaf");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80");
        // The bytes would stand for U+110000, one past the last code point.
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
        // Eight ASCII bytes come first, so the bad byte stands right behind the part that can be
        // checked in one 8-byte step.
        QTest::newRow("lone continuation") << QByteArray("abcdefgh\x80");
        QTest::newRow("cut at the end") << QByteArray("abc\xe2\x82");
        QTest::newRow("byte FF") << QByteArray("\xff");
    }

    void utf8CheckIsStrict()
    {
        QFETCH(QByteArray, bytes);
        // Stateless makes a sequence cut off at the end an error; otherwise the decoder would keep
        // the bytes and wait for more input.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // `decode()` returns a lazy object, and the work is done when it is converted to a
        // QString. The variable is needed for that, because `hasError()` says nothing about the
        // input before it.
        const QString decoded = decoder.decode(bytes);
        Q_UNUSED(decoded);
        QCOMPARE(isValidUtf8(bytes.constData(), bytes.size()), !decoder.hasError());
    }

    void isoFastPathMatchesTheParser_data()
    {
        QTest::addColumn<QString>("text");
        // The list mixes accepted and refused forms, among them leap days, the edges of the year
        // range, out-of-range fields, odd fractions and times before the epoch. The full parser
        // decides which is which, and the text itself names the row.
        for (const char* t : {"2024-01-01T10:00:00Z", "2024-02-29T23:59:59.999999Z", "1970-01-01T00:00:00.0Z", "1969-12-31T23:59:59.5Z",
                              "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.9Z", "2024-01-01T10:00:00.1234567Z", "2023-02-29T00:00:00Z",
                              "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T10:60:00Z", "2024-01-01T10:00:60Z",
                              "2024-01-01T10:00:00.Z", "2024-01-01 10:00:00Z", "2024-01-01T10:00:00", "0000-01-01T00:00:00Z",
                              "2024-01-01T10:00:00,5Z", "2024-1-01T10:00:00Z", "2024-01-01T10:00:00.5+01:00"})
            QTest::newRow(t) << QString::fromLatin1(t);
    }

    void isoFastPathMatchesTheParser()
    {
        QFETCH(QString, text);
        const std::optional<IsoTime> reference = IsoTime::tryParse(text);
        if (reference) {
            // Instant and zone flag are compared separately, so a mismatch shows which of the two
            // is wrong.
            const IsoTime fast = localstore::parseIsoTime(text);
            QCOMPARE(fast.microsSinceEpoch(), reference->microsSinceEpoch());
            QCOMPARE(fast.isUtc(), reference->isUtc());
        } else {
            QVERIFY_THROWS_EXCEPTION(FormatError, localstore::parseIsoTime(text));
        }
    }

    // ---------------------------------------------------------------- media cache

    void mediaMemoryCacheEvictsLeastRecentlyUsed()
    {
        // Fills the memory to its limit of 24 items, with m0 the oldest. Each item is filled with
        // a letter derived from its number, so a mix-up between items would show.
        for (int i = 0; i < 24; ++i)
            test::await(store->cacheMedia(QStringLiteral("m%1").arg(i), QByteArray(1024, char('a' + i % 26))));
        QCOMPARE(store->mediaCache().memoryCount(), 24);
        // Without this read m0 would be the one to go; with it, m1 is the least recently used when
        // m24 arrives.
        QVERIFY(test::await(store->getCachedMedia(QStringLiteral("m0"))));  // now the most recent
        test::await(store->cacheMedia(QStringLiteral("m24"), QByteArray(1024, 'z')));
        QCOMPARE(store->mediaCache().memoryCount(), 24);
        QVERIFY(store->mediaCache().inMemory(QStringLiteral("m0")));
        QVERIFY(!store->mediaCache().inMemory(QStringLiteral("m1")));
        QCOMPARE(store->mediaCache().memoryBytes(), 24 * 1024);
        // Evicted from memory, still on disk.
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("m1"))), std::optional<QByteArray>(QByteArray(1024, 'b')));

        // An item of exactly the byte limit still fits, but there is no room beside it, so all
        // others have to leave.
        const QByteArray exact(int(LocalStoreService::kMediaMemoryMaxBytes), 'x');
        test::await(store->cacheMedia(QStringLiteral("exact"), exact));
        QCOMPARE(store->mediaCache().memoryCount(), 1);
        QCOMPARE(store->mediaCache().memoryBytes(), LocalStoreService::kMediaMemoryMaxBytes);

        const QByteArray tooBig(int(LocalStoreService::kMediaMemoryMaxBytes) + 1, 'y');
        // One byte over the limit: the item goes to disk alone, and the exact one stays, because
        // nothing is evicted for an item that can never fit.
        test::await(store->cacheMedia(QStringLiteral("big"), tooBig));
        QVERIFY(!store->mediaCache().inMemory(QStringLiteral("big")));
        QVERIFY(store->mediaCache().inMemory(QStringLiteral("exact")));
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("big"))), std::optional<QByteArray>(tooBig));
        // Reading it from disk must not bring it into memory either.
        QVERIFY(!store->mediaCache().inMemory(QStringLiteral("big")));
    }

    void hostileMediaIdsNeverReachTheDisk_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("mediaId");
        QTest::addColumn<bool>("heldInMemory");
        // The ids cover path separators, dots, a space, a non-ASCII letter, a line feed, a drive
        // prefix and the empty name. The row name spells the line feed out so that the test output
        // stays on one line.
        for (const char* id : {"../x", "a/b", "", "a.b", "..", "a b", "x\\y", "ü", "a\n", "C:x"})
            QTest::newRow(qPrintable(QStringLiteral("id \"%1\"").arg(QString::fromUtf8(id).replace(QLatin1Char('\n'), QStringLiteral("\\n")))))
                << QStringLiteral("guest") << QString::fromUtf8(id) << false;
        // The id is fine here and the owner is not. Such a pair has no file, but the bytes are
        // still held in memory, unlike those of a bad id.
        QTest::newRow("owner \"../evil\"") << QStringLiteral("../evil") << QStringLiteral("ok") << true;
        QTest::newRow("owner \"a/b\"") << QStringLiteral("a/b") << QStringLiteral("ok") << true;
    }

    void hostileMediaIdsNeverReachTheDisk()
    {
        QFETCH(QString, owner);
        QFETCH(QString, mediaId);
        QFETCH(bool, heldInMemory);
        if (owner != QStringLiteral("guest"))
            signInAs(owner);
        test::await(store->cacheMedia(mediaId, QByteArray("payload")));
        // The search starts at the parent of the cache folder, so a file that got out by one level
        // would be found too.
        QVERIFY(filesUnder(dir->path() + QStringLiteral("/tmp")).isEmpty());
        QCOMPARE(store->mediaCache().inMemory(mediaId), heldInMemory);
        QCOMPARE(bool(test::await(store->getCachedMedia(mediaId))), heldInMemory);
    }

    void damagedCacheFilesAreMisses_data()
    {
        // Selects the damage done in the switch below. The first two files are too short for nonce
        // and tag, the next three fail authentication, and the last two are refused by size or
        // because no file is there.
        QTest::addColumn<int>("kind");
        QTest::newRow("10 bytes") << 0;
        QTest::newRow("27 bytes") << 1;
        QTest::newRow("random bytes") << 2;
        QTest::newRow("under another key") << 3;
        QTest::newRow("cut short by one byte") << 4;
        QTest::newRow("larger than the cache holds") << 5;
        QTest::newRow("a directory in its place") << 6;
    }

    void damagedCacheFilesAreMisses()
    {
        QFETCH(int, kind);
        const QByteArray bytes(5000, 'p');
        test::await(store->cacheMedia(QStringLiteral("pic"), bytes));
        // A cache file is named after its owner and the media id, joined by an underscore.
        const QString path = store->mediaCache().folder() + QStringLiteral("/guest_pic.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray good = file.readAll();
        file.close();
        // The file holds raw bytes, with no prefix and no Base64, so it is longer than the media
        // by nonce and tag alone.
        QCOMPARE(good.size(), 5000 + 28);
        QCOMPARE(openPayload(keyOf(QStringLiteral("guest")), good), bytes);  // nonce | tag | ciphertext
        // The picture is still in memory at this point and would hide the damage.
        store->resetSessionCache();

        QVERIFY(QFile::remove(path));
        if (kind == 6) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(file.open(QIODevice::WriteOnly));
            switch (kind) {
            case 0: file.write(good.left(10)); break;
            case 1: file.write(good.left(27)); break;
            case 2: file.write(randomBytes(200)); break;
            case 3: file.write(sealPayload(randomBytes(32), bytes)); break;
            case 4: file.write(good.chopped(1)); break;
            // Nonce and tag take 28 bytes, so 29 more than the item limit is the smallest file
            // that is too large. Resizing sets the length without writing the data.
            case 5: QVERIFY(file.resize(LocalStoreService::kMediaDiskMaxItemBytes + 29)); break;  // sparse
            }
            file.close();
        }
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("pic"))), std::nullopt);
        QVERIFY(logged(QStringLiteral("pic")));
        // Kind 6 is left out, since there a directory occupies the path where the file would go.
        if (kind != 6) {
            // The next cache write replaces it.
            test::await(store->cacheMedia(QStringLiteral("pic"), bytes));
            store->resetSessionCache();
            QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("pic"))), std::optional<QByteArray>(bytes));
        }
    }

    void cacheFileWithoutOwnerAndColdReads()
    {
        const QString folder = store->mediaCache().folder();
        // Nothing has been cached yet, so the folder has to be made before a file can be put into
        // it.
        QVERIFY(AppPaths::ensurePrivateDir(folder));
        LocalStoreKey guestKey(root->secrets(), QStringLiteral("guest"));
        // No store has needed the guest's key so far, hence the `true` here, in contrast to
        // `keyOf`. The store then has to load this same key to read the file.
        const QByteArray key = test::await(guestKey.load(true)).value();
        // The name lacks the "guest_" prefix. The lookup has to fall back to it, and the content
        // must still open with the current user's key.
        QFile legacy(folder + QStringLiteral("/old.bin"));
        QVERIFY(legacy.open(QIODevice::WriteOnly));
        legacy.write(sealPayload(key, QByteArray("legacy")));
        legacy.close();
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("old"))), std::optional<QByteArray>("legacy"));

        // After a reset the memory is empty and the file is read again: remove it to prove it.
        test::await(store->cacheMedia(QStringLiteral("fresh"), QByteArray("new")));
        store->resetSessionCache();
        // With memory and file both gone, a hit could come only from memory that the reset failed
        // to clear.
        QVERIFY(QFile::remove(folder + QStringLiteral("/guest_fresh.bin")));
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("fresh"))), std::nullopt);
    }

    void cacheFolderIsPrivateAndNotFollowedThroughALink()
    {
        const QString folder = store->mediaCache().folder();
        QCOMPARE(folder, dir->path() + QStringLiteral("/tmp/qel_media_cache"));
        test::await(store->cacheMedia(QStringLiteral("one"), QByteArray("1")));
        // The mask picks the rights others must not have, and the result has to be the empty set.
        // The owner's own rights are not part of the check.
        QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                 QFileDevice::Permissions());
        // Removed (the settings clear the cache): made again on the next write.
        QVERIFY(QDir(folder).removeRecursively());
        // The store has used the folder before, so it may not rely on the folder still being
        // there.
        test::await(store->cacheMedia(QStringLiteral("two"), QByteArray("2")));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/guest_two.bin")));

        // A link planted in the folder's place is refused: nothing is written to or read from
        // its target.
        QVERIFY(QDir(folder).removeRecursively());
        const QString target = dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(target));
        const QByteArray key = keyOf(QStringLiteral("guest"));
        // The planted file has the right name and is sealed with the guest's real key. If the link
        // were followed, it would load without trouble, so a miss can come only from refusing the
        // link.
        QFile planted(target + QStringLiteral("/guest_bait.bin"));
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.write(sealPayload(key, QByteArray("bait")));
        planted.close();
        // The link takes the folder's own path, which is why the real folder had to be removed
        // first.
        QVERIFY(QFile::link(target, folder));
        store->resetSessionCache();
        test::await(store->cacheMedia(QStringLiteral("three"), QByteArray("3")));
        QVERIFY(!QFileInfo::exists(target + QStringLiteral("/guest_three.bin")));
        QCOMPARE(test::await(store->getCachedMedia(QStringLiteral("bait"))), std::nullopt);
    }
};

// Gives the tests an application object without a window system. The class is declared in a source
// file, so the code moc generates for it has to be included below.
QTEST_GUILESS_MAIN(LocalStoreTest)
#include "tst_local_store.moc"
