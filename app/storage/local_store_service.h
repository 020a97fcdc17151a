#pragma once

#include "models/app_user.h"
#include "models/iso_time.h"
#include "models/records.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

class QThreadPool;

#include <functional>
#include <memory>
#include <optional>

namespace qel {

class KeyedAsyncLock;
class LocalStoreKey;
class PreferencesStore;
class SerialExecutor;
namespace localstore {
class ByteBuffer;
}

// One hit of the local full-text search.
struct MessageSearchResult {
    QString peerId;
    QString snippet;
    IsoTime time;
    QString messageId;  // the chat opens at it

    bool operator==(const MessageSearchResult&) const = default;
};

// The newest messages of a chat with their plaintexts.
struct ChatTail {
    QList<ChatMessage> messages;
    QHash<QString, QString> plaintexts;
};

// The reactions of one message: emoji -> ids of the users who chose it, the emoji in the order
// they were first added.
using EmojiReactions = QList<std::pair<QString, QStringList>>;
// message id -> its reactions
using ReactionMap = QMap<QString, EmojiReactions>;

// This device's encrypted copy of one user's conversations, friends and channels, plus the
// decrypted media cache in `mediaDir`. Every stored value is a sealed value under the owner's
// local-store key. Saves never report failure and loads give empty results instead. The session
// of the user owns it; the next user gets a store of their own.
class LocalStoreService {
public:
    LocalStoreService(PreferencesStore& preferences, LocalStoreKey& key, QString mediaDir);
    ~LocalStoreService();
    LocalStoreService(const LocalStoreService&) = delete;
    LocalStoreService& operator=(const LocalStoreService&) = delete;

    const QString& owner() const { return _owner; }

    // Direct chats. The three writes of one chat run one after another in call order.
    QCoro::Task<> saveChatHistory(QString peerId, QList<ChatMessage> messages, QHash<QString, QString> plaintexts);
    QCoro::Task<> saveChatMessage(QString peerId, ChatMessage message, QString plaintext);
    // Puts `message` where the message `oldId` stood (or where one with its own id stood, else by
    // its time) and its plaintext under its id; no plaintext removes the entry. A local message
    // becomes the server's copy this way, and a message deleted for everyone loses its text.
    QCoro::Task<> replaceChatMessage(QString peerId, QString oldId, ChatMessage message, std::optional<QString> plaintext);
    QCoro::Task<> markMessagesAsRead(QString peerId, QStringList messageIds, IsoTime readAt);
    QCoro::Task<QList<ChatMessage>> loadChatMessages(QString peerId);
    QCoro::Task<QHash<QString, QString>> loadChatPlaintexts(QString peerId);
    // The newest messages of the stored history, kept beside it so that a chat shows at once
    // while the whole history is read. None when the history is in memory already, when nothing
    // is stored, or when the stored tail was not cut from the stored history (a write that did
    // not finish, a restored history).
    QCoro::Task<std::optional<ChatTail>> loadChatTail(QString peerId);
    static constexpr int kChatTailMessages = 64;

    // Channels and groups (not end-to-end encrypted, but stored encrypted like the rest).
    QCoro::Task<> saveChannelHistory(QString channelId, QList<ChannelMessage> messages);
    QCoro::Task<> saveChannelMessage(QString channelId, ChannelMessage message);
    QCoro::Task<QList<ChannelMessage>> loadChannelMessages(QString channelId);

    QCoro::Task<> saveReactions(QString peerId, ReactionMap reactions);
    QCoro::Task<ReactionMap> loadReactions(QString peerId);

    QCoro::Task<> saveFriends(QList<AppUser> friends);
    QCoro::Task<QList<AppUser>> loadFriends();
    QCoro::Task<> saveChannels(QList<ChannelInfo> channels);
    QCoro::Task<QList<ChannelInfo>> loadChannels();

    // Newest first, at most one hit per message, no limit.
    QCoro::Task<QList<MessageSearchResult>> searchAllMessages(QString query);
    QCoro::Task<bool> hasLocalChats();

    // Media cache (memory: 24 items / 64 MiB, disk: encrypted files in the temporary folder).
    QCoro::Task<> cacheMedia(QString mediaId, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> getCachedMedia(QString mediaId);

    // Reads the key ahead of the first value that needs it.
    QCoro::Task<> warmUp();

    // Forgets the key and the memory caches (a key vault restore may bring another key).
    void resetSessionCache();

    // A save is complete once its value is in the preferences store; the row reaches the disk
    // behind it, the newest value of a key replacing one still waiting. This waits until every
    // value saved so far is on disk (tests, benchmarks, shutdown).
    QCoro::Task<> flush();

    // --- names, as other parts of the program (the key vault restore) rely on them ---
    static QString chatKey(const QString& owner, const QString& peerId);
    static QString plainKey(const QString& owner, const QString& peerId);
    static QString tailKey(const QString& owner, const QString& peerId);
    static QString channelKey(const QString& owner, const QString& channelId);
    static QString reactionsKey(const QString& owner, const QString& peerId);
    static QString friendsKey(const QString& owner);
    static QString channelsKey(const QString& owner);
    static bool isSafeMediaId(const QString& mediaId);

    static constexpr int kMediaMemoryMaxEntries = 24;
    static constexpr qint64 kMediaMemoryMaxBytes = 67108864;  // 64 MiB
    // Larger items are not written to the disk cache, and a cache file is never read into memory
    // beyond this size plus its 28 bytes of nonce and tag.
    static constexpr qint64 kMediaDiskMaxItemBytes = 256LL * 1024 * 1024;

    // Test hooks: the media folder in use and the memory cache's state.
    QString mediaDirForTests();
    int mediaMemoryCountForTests() const { return int(_mediaMemory.size()); }
    qint64 mediaMemoryBytesForTests() const { return _mediaMemoryBytes; }
    bool mediaMemoryContainsForTests(const QString& mediaId) const;

private:
    struct MediaEntry {
        QString key;
        QByteArray bytes;
    };

    static QString _memKey(const QString& owner, const QString& id) { return owner + QLatin1Char(':') + id; }
    QCoro::Task<std::optional<QByteArray>> _getOrCreateLocalKey(QString owner);

    // Reads, decrypts and parses one stored value on the worker. Absent, empty, undecryptable
    // or malformed values give none; an undecryptable one is remembered as protected.
    template<typename T>
    QCoro::Task<std::optional<T>> _load(QString owner, QString storageKey, std::function<T(const QByteArray&)> parse);
    // Encodes and encrypts on the worker, then hands the one row to the preferences store.
    // Skipped (false) without a key and for a stored value that exists but cannot be decrypted.
    QCoro::Task<bool> _store(QString owner, QString storageKey, std::function<void(localstore::ByteBuffer&)> encode);
    QCoro::Task<bool> _mayOverwrite(QString storageKey, QByteArray key);
    std::optional<QString> _storedValue(const QString& storageKey) const;
    void _queueWrite(const QString& storageKey, const QString& value);
    QCoro::Task<> _writer(QString storageKey);

    QCoro::Task<QList<ChatMessage>> _loadChat(QString owner, QString peerId);
    QCoro::Task<> _upsertChat(QString owner, QString peerId, QString oldId, ChatMessage message,
                              std::optional<QString> plaintext);
    QCoro::Task<> _commitChat(QString owner, QString peerId, quint64 generation, QList<ChatMessage> messages,
                              QHash<QString, QString> plaintexts);
    QCoro::Task<QHash<QString, QString>> _loadPlains(QString owner, QString peerId);
    QCoro::Task<> _storeTail(QString owner, QString peerId, QList<ChatMessage> messages,
                             QHash<QString, QString> plaintexts);
    QCoro::Task<QList<ChannelMessage>> _loadChannel(QString owner, QString channelId);

    void _putMediaMemory(const QString& memKey, const QByteArray& bytes);
    QString _getMediaDir();

    PreferencesStore& _prefs;
    LocalStoreKey& _keys;
    const QString _owner;
    const QString _mediaDir;
    std::optional<QByteArray> _storeKey;
    std::optional<QString> _storeKeyOwner;
    QHash<QString, QList<ChatMessage>> _messageCache;
    QHash<QString, QHash<QString, QString>> _plaintextCache;
    QList<MediaEntry> _mediaMemory;  // front: least recently used
    qint64 _mediaMemoryBytes = 0;
    std::unique_ptr<KeyedAsyncLock> _writeLocks;  // per storage key: chats, channels and the other values
    // Stored values known to open under the current key (read or written in this session), and
    // those that exist but do not: the latter are never written over.
    QSet<QString> _verified;
    QSet<QString> _protected;
    // Values sealed but not yet handed to the preferences store (a write of the key is running).
    QHash<QString, QString> _pendingValues;
    QSet<QString> _writersRunning;
    std::unique_ptr<KeyedAsyncLock> _diskLocks;
    std::unique_ptr<SerialExecutor> _worker;      // JSON and AES work of the values, in call order
    std::unique_ptr<SerialExecutor> _fileWorker;  // media cache files
    std::unique_ptr<QThreadPool> _searchPool;     // leaves a core to the event loop
    quint64 _generation = 0;                      // bumped by resetSessionCache
};

}  // namespace qel
