#pragma once

#include "models/app_user.h"
#include "models/iso_time.h"
#include "models/records.h"
#include "storage/media_cache.h"
#include "storage/message_rows.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qel {

class AsyncLock;
class KeyedAsyncLock;
class LocalStoreKey;
class PreferencesStore;
class SerialExecutor;
namespace localstore {
class ByteBuffer;
}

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
// decrypted media cache in `mediaDir`. Direct messages are rows of the message store beside the
// preferences, one sealed value per message; channels, reactions and the lists are sealed values
// in the preferences. Everything is sealed under the owner's local-store key. Saves never report
// failure and loads give empty results instead. The session of the user owns it; the next user
// gets a store of their own.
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
    // The stored chat with the texts, in one read.
    QCoro::Task<QList<StoredMessage>> loadChat(QString peerId);
    // The newest messages of the stored history, so that a chat shows at once while the whole
    // history is read. None when nothing is stored.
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

    // Reads the key ahead of the first value that needs it, then moves chats of the older layout
    // (one value per chat) into the message store.
    QCoro::Task<> warmUp();
    // Moves the owner's chats and kept texts of the older layout into the message store; the
    // older values go only once all of them are there. Chats read meanwhile wait for it. A key
    // vault restore, which writes the older layout, calls it too.
    QCoro::Task<> importLegacy();
    // Removes named sealed values of the message store (a key vault restore brings them anew).
    QCoro::Task<> forgetSealed(QStringList names);

    // The message store of this data folder, shared with the crypto store of the session.
    MessageRows& rows() { return *_rows; }
    // Called on the event loop when a write failed for a full disk.
    void setDiskFullHandler(std::function<void()> handler) { _rows->setDiskFullHandler(std::move(handler)); }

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

    static constexpr int kMediaMemoryMaxEntries = MediaCache::kMemoryMaxEntries;
    static constexpr qint64 kMediaMemoryMaxBytes = MediaCache::kMemoryMaxBytes;
    static constexpr qint64 kMediaDiskMaxItemBytes = MediaCache::kDiskMaxItemBytes;

    // The media cache of this user (its folder, what it holds in memory).
    MediaCache& mediaCache() { return *_media; }

private:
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

    // The owner's key, once an import that is running has finished.
    QCoro::Task<std::optional<QByteArray>> _rowsKey();
    QCoro::Task<QList<ChannelMessage>> _loadChannel(QString owner, QString channelId);
    struct ChannelState {
        QList<ChannelMessage> messages;
        bool loaded = false;
        bool dirty = false;
        bool writing = false;
    };
    QCoro::Task<ChannelState*> _channelState(QString channelId);
    void _scheduleChannelWrite(const QString& channelId);
    QCoro::Task<> _channelWriter(QString channelId);


    PreferencesStore& _prefs;
    LocalStoreKey& _keys;
    const QString _owner;
    const QString _mediaDir;
    std::optional<QByteArray> _storeKey;
    std::optional<QString> _storeKeyOwner;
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
    std::unique_ptr<MediaCache> _media;
    std::unique_ptr<MessageRows> _rows;
    std::shared_ptr<AsyncLock> _importLock;
    QHash<QString, ChannelState> _channels;
    std::unique_ptr<KeyedAsyncLock> _channelLocks;  // held by a channel's writer
    bool _importing = false;
    quint64 _generation = 0;  // bumped by resetSessionCache
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace qel
