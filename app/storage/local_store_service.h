#pragma once

#include "models/app_user.h"
#include "models/iso_time.h"
#include "models/records.h"
#include "storage/media_cache.h"
#include "storage/message_rows.h"
#include "storage/stored_lists.h"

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

class LocalStoreKey;
class PreferencesStore;
class SealedValues;
class StoredChats;

// The newest messages of a chat with their plaintexts.
struct ChatTail {
    QList<ChatMessage> messages;
    QHash<QString, QString> plaintexts;
};

// This device's encrypted copy of one user's conversations, friends and channels, plus the
// decrypted media cache in `mediaDir`. Direct messages and channel posts are rows of the message
// store beside the preferences, one sealed value per message or post; reactions and the lists are
// sealed values in the preferences. Everything is sealed under the owner's local-store key. Saves never report
// failure and loads give empty results instead. The session of the user owns it; the next user
// gets a store of their own.
//
// The work is done by parts of one job each: SealedValues (the key and the sealed values in the
// preferences), StoredChats (the chats and channel posts as rows, in call order, with the import
// of the older layout and the search), StoredLists (reactions, the friend and channel lists) and
// MediaCache.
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
    // The texts of messages stored without one, where the rows still hold that content.
    QCoro::Task<> saveChatTexts(QString peerId, QList<TextUpdate> texts);
    // One message out of the chat (a send that never reached the server).
    QCoro::Task<> removeChatMessage(QString peerId, QString messageId);
    // Lays the server's copy of the chat over the stored rows on the store's worker (see
    // MessageRows::reconcile).
    QCoro::Task<ReconcileResult> reconcileChat(QString peerId, MessageStream server, ReconcileRequest request);
    // A part of the stored chat: the newest messages or those around one.
    QCoro::Task<ChatSlice> loadChatSlice(QString peerId, SliceRequest request);
    // The stored messages of these ids, in the order asked.
    QCoro::Task<QList<StoredMessage>> loadChatMessagesById(QString peerId, QStringList ids);
    QCoro::Task<std::shared_ptr<IdSet>> loadChatIds(QString peerId);
    QCoro::Task<qsizetype> chatMessageCount(QString peerId);
    // Which of the owner's chats has a message of this id; none when none has.
    QCoro::Task<std::optional<QString>> chatOfMessage(QString messageId);
    QCoro::Task<QList<ChatMessage>> loadChatMessages(QString peerId);
    QCoro::Task<QHash<QString, QString>> loadChatPlaintexts(QString peerId);
    // The stored chat with the texts, in one read.
    QCoro::Task<QList<StoredMessage>> loadChat(QString peerId);
    // The newest messages of the stored history, so that a chat shows at once while the whole
    // history is read. None when nothing is stored.
    QCoro::Task<std::optional<ChatTail>> loadChatTail(QString peerId);
    static constexpr int kChatTailMessages = 64;

    // Channels and groups (not end-to-end encrypted, but stored encrypted like the rest). A save
    // is complete once it is taken: the channel's writer stores it with those that come meanwhile.
    // The posts the gaps of the server's answer name stay (see HistoryGaps).
    QCoro::Task<> saveChannelHistory(QString channelId, QList<ChannelMessage> messages, HistoryGaps gaps = {});
    QCoro::Task<> saveChannelMessage(QString channelId, ChannelMessage message);
    // The newest `newest` posts (all when negative), oldest first: the older rows stay on disk.
    QCoro::Task<QList<ChannelMessage>> loadChannelMessages(QString channelId, qsizetype newest = -1);

    QCoro::Task<> saveReactions(QString peerId, ReactionMap reactions);
    QCoro::Task<ReactionMap> loadReactions(QString peerId);

    QCoro::Task<> saveFriends(QList<AppUser> friends);
    QCoro::Task<QList<AppUser>> loadFriends();
    QCoro::Task<> saveChannels(QList<ChannelInfo> channels);
    QCoro::Task<QList<ChannelInfo>> loadChannels();

    // Newest first, at most one hit per message, no limit.
    QCoro::Task<QList<MessageSearchResult>> searchAllMessages(QString query);
    // The messages of one chat that match, in the chat's order.
    QCoro::Task<QList<ChatSearchHit>> searchChat(QString peerId, QString query);
    QCoro::Task<bool> hasLocalChats();

    // Media cache (memory: 24 items / 64 MiB, disk: encrypted files in the temporary folder).
    QCoro::Task<> cacheMedia(QString mediaId, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> getCachedMedia(QString mediaId);

    // Reads the key ahead of the first value that needs it, then moves chats of the older layout
    // (one value per chat) into the message store.
    QCoro::Task<> warmUp();
    // Moves the owner's chats, kept texts and channel histories of the older layout into the
    // message store; the older values go only once all of them are there. Chats and channels read
    // meanwhile wait for it. A key
    // vault restore, which writes the older layout, calls it too.
    QCoro::Task<> importLegacy();
    // Removes named sealed values of the message store (a key vault restore brings them anew);
    // false when they could not be removed.
    QCoro::Task<bool> forgetSealed(QStringList names);

    // The message store of this data folder, shared with the crypto store of the session.
    MessageRows& rows();
    // Called on the event loop when a write of the message store failed.
    void setWriteFailedHandler(std::function<void(WriteOutcome)> handler);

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
    const QString _owner;
    std::unique_ptr<SealedValues> _values;
    std::unique_ptr<StoredChats> _chats;
    std::unique_ptr<StoredLists> _lists;
    std::unique_ptr<MediaCache> _media;
};

}  // namespace qel
