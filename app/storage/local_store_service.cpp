/*
 * Passes the storage calls of one user on to four parts and adds little of its own. Direct chats
 * and channel posts go to StoredChats, reactions and lists to StoredLists; both are built on one
 * SealedValues, which also supplies the key for the files of MediaCache. The work done here is
 * splitting rows into messages and texts, preparing search queries, and choosing between memory
 * and disk for media. warmUp opens the preferences before it asks for the key and imports older
 * chats last. resetSessionCache drops what was read under the current key, and the destructor runs
 * it too.
 */
#include "storage/local_store_service.h"

#include "storage/local_store_key.h"
#include "storage/media_cache.h"
#include "storage/preferences_store.h"
#include "storage/sealed_values.h"
#include "storage/store_names.h"
#include "storage/stored_chats.h"

namespace qel {

// ---------------------------------------------------------------- instance, names

LocalStoreService::LocalStoreService(PreferencesStore& preferences, LocalStoreKey& key, QString mediaDir)
    : _owner(key.owner()),
      _values(std::make_unique<SealedValues>(preferences, key)),
      _chats(std::make_unique<StoredChats>(*_values, preferences.folder())),
      _lists(std::make_unique<StoredLists>(*_values)),
      _media(std::make_unique<MediaCache>(std::move(mediaDir), _owner))
{
}

LocalStoreService::~LocalStoreService()
{
    // Runs while all four parts still exist. Afterwards the members go in reverse order of
    // declaration, so the chats and lists are destroyed before the SealedValues they were built
    // on; keep _values declared ahead of them.
    resetSessionCache();
}

// This and the name functions below are static and take the owner as an argument, so a caller can
// name a value without having a store for that user.
QString LocalStoreService::chatKey(const QString& owner, const QString& peerId)
{
    return store_names::chat(owner, peerId);
}

QString LocalStoreService::plainKey(const QString& owner, const QString& peerId)
{
    return store_names::plains(owner, peerId);
}

QString LocalStoreService::tailKey(const QString& owner, const QString& peerId)
{
    return store_names::tail(owner, peerId);
}

QString LocalStoreService::channelKey(const QString& owner, const QString& channelId)
{
    return store_names::channel(owner, channelId);
}

QString LocalStoreService::reactionsKey(const QString& owner, const QString& peerId)
{
    return store_names::reactions(owner, peerId);
}

QString LocalStoreService::friendsKey(const QString& owner)
{
    return store_names::friends(owner);
}

QString LocalStoreService::channelsKey(const QString& owner)
{
    return store_names::channels(owner);
}

bool LocalStoreService::isSafeMediaId(const QString& mediaId)
{
    return MediaCache::isSafeId(mediaId);
}

MessageRows& LocalStoreService::rows()
{
    return _chats->rows();
}

void LocalStoreService::setWriteFailedHandler(std::function<void(WriteOutcome)> handler)
{
    _chats->rows().setWriteFailedHandler(std::move(handler));
}

QCoro::Task<> LocalStoreService::warmUp()
{
    // The steps run strictly one after another: the preferences are open before the key is asked
    // for, and the import starts last.
    co_await _values->preferences().open();
    // The result is dropped, as the call is made only to have the key fetched early. An empty
    // result does not stop the import.
    co_await _values->key();
    co_await _chats->importLegacy();
}

void LocalStoreService::resetSessionCache()
{
    _values->reset();
    // Besides emptying the memory, this changes the cache's generation, so a disk read begun
    // before the reset does not put its bytes back into memory.
    _media->clearMemory();
    _chats->reset();
}

QCoro::Task<> LocalStoreService::flush()
{
    // The chats are flushed only after the flush of the sealed values has finished; the two never
    // overlap within one call.
    co_await _values->flush();
    co_await _chats->flush();
}

// ---------------------------------------------------------------- direct chats

QCoro::Task<QList<StoredMessage>> LocalStoreService::loadChat(QString peerId)
{
    // No coroutine of its own: the task of StoredChats is handed straight to the caller, with its
    // result or exception. StoredChats therefore receives such calls in the order they are made
    // here. The other one-line forwards work the same way.
    return _chats->all(std::move(peerId));
}

QCoro::Task<QList<ChatMessage>> LocalStoreService::loadChatMessages(QString peerId)
{
    // Reads the whole chat, texts included, and then drops the texts. A caller that needs both
    // gets them from loadChat in one read.
    QList<StoredMessage> rows = co_await _chats->all(std::move(peerId));
    QList<ChatMessage> messages;
    messages.reserve(rows.size());
    // The loop takes the rows by non-const reference so that the messages can be moved out instead
    // of copied.
    for (StoredMessage& r : rows)
        messages.append(std::move(r.message));
    co_return messages;
}

QCoro::Task<QHash<QString, QString>> LocalStoreService::loadChatPlaintexts(QString peerId)
{
    const QList<StoredMessage> rows = co_await _chats->all(std::move(peerId));
    QHash<QString, QString> texts;
    texts.reserve(rows.size());
    // A message stored without a text gets no entry, so a missing id means "no text", while a
    // stored empty text is still an entry.
    for (const StoredMessage& r : rows)
        if (r.text)
            texts.insert(r.message.id, *r.text);
    co_return texts;
}

QCoro::Task<std::optional<ChatTail>> LocalStoreService::loadChatTail(QString peerId)
{
    SliceRequest newest;
    // With kChatTailMessages at 64 this asks for 63, leaving one place for the message the count
    // starts from.
    newest.before = kChatTailMessages - 1;
    ChatSlice slice = co_await _chats->slice(std::move(peerId), newest);
    // An empty chat gives no tail at all rather than a tail with empty lists, so the caller can
    // tell that nothing is stored.
    if (slice.rows.isEmpty())
        co_return std::nullopt;
    ChatTail tail;
    tail.messages.reserve(slice.rows.size());
    // The text is filed under the message's id before the message is moved into the tail. In the
    // other order the id would be read from a moved-from message.
    for (StoredMessage& r : slice.rows) {
        if (r.text)
            tail.plaintexts.insert(r.message.id, *r.text);
        tail.messages.append(std::move(r.message));
    }
    co_return tail;
}

QCoro::Task<ChatSlice> LocalStoreService::loadChatSlice(QString peerId, SliceRequest request)
{
    return _chats->slice(std::move(peerId), std::move(request));
}

QCoro::Task<QList<StoredMessage>> LocalStoreService::loadChatMessagesById(QString peerId, QStringList ids)
{
    return _chats->byIds(std::move(peerId), std::move(ids));
}

QCoro::Task<std::shared_ptr<IdSet>> LocalStoreService::loadChatIds(QString peerId)
{
    return _chats->ids(std::move(peerId));
}

QCoro::Task<qsizetype> LocalStoreService::chatMessageCount(QString peerId)
{
    return _chats->count(std::move(peerId));
}

QCoro::Task<std::optional<QString>> LocalStoreService::chatOfMessage(QString messageId)
{
    return _chats->chatOf(std::move(messageId));
}

QCoro::Task<> LocalStoreService::saveChatHistory(QString peerId, QList<ChatMessage> messages,
                                                 QHash<QString, QString> plaintexts)
{
    return _chats->saveHistory(std::move(peerId), std::move(messages), std::move(plaintexts));
}

QCoro::Task<> LocalStoreService::saveChatMessage(QString peerId, ChatMessage message, QString plaintext)
{
    // Copied first because the order in which call arguments are evaluated is not fixed: the
    // message could be moved from before its id was read.
    const QString id = message.id;
    // The message's own id is passed as the one to replace. The plaintext arrives as a present
    // value even when it is empty, whereas replaceChatMessage can pass none, which removes the
    // text.
    return _chats->put(std::move(peerId), id, std::move(message), std::move(plaintext));
}

QCoro::Task<> LocalStoreService::replaceChatMessage(QString peerId, QString oldId, ChatMessage message,
                                                   std::optional<QString> plaintext)
{
    return _chats->put(std::move(peerId), std::move(oldId), std::move(message), std::move(plaintext));
}

QCoro::Task<> LocalStoreService::saveChatTexts(QString peerId, QList<TextUpdate> texts)
{
    return _chats->putTexts(std::move(peerId), std::move(texts));
}

QCoro::Task<> LocalStoreService::markMessagesAsRead(QString peerId, QStringList messageIds, IsoTime readAt)
{
    return _chats->markRead(std::move(peerId), std::move(messageIds), readAt);
}

QCoro::Task<> LocalStoreService::removeChatMessage(QString peerId, QString messageId)
{
    return _chats->remove(std::move(peerId), std::move(messageId));
}

QCoro::Task<ReconcileResult> LocalStoreService::reconcileChat(QString peerId, MessageStream server, ReconcileRequest request)
{
    return _chats->reconcile(std::move(peerId), std::move(server), std::move(request));
}

QCoro::Task<> LocalStoreService::importLegacy()
{
    return _chats->importLegacy();
}

QCoro::Task<bool> LocalStoreService::forgetSealed(QStringList names)
{
    return _chats->forgetSealed(std::move(names));
}

// ---------------------------------------------------------------- search

QCoro::Task<QList<MessageSearchResult>> LocalStoreService::searchAllMessages(QString query)
{
    // Both searches prepare the query alike: "  Hello " becomes "hello", and a query of nothing
    // but spaces gives an empty list without asking the store.
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        co_return QList<MessageSearchResult>();
    // The early co_return makes this function a coroutine, so the inner task has to be awaited
    // here and cannot simply be returned.
    co_return co_await _chats->search(trimmed.toLower());
}

QCoro::Task<QList<ChatSearchHit>> LocalStoreService::searchChat(QString peerId, QString query)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        co_return QList<ChatSearchHit>();
    co_return co_await _chats->searchChat(std::move(peerId), trimmed.toLower());
}

QCoro::Task<bool> LocalStoreService::hasLocalChats()
{
    // The colon after the owner closes the name: the prefix "qel:chats:ann:" does not match a chat
    // stored for "anna". One such key answers the question without asking the message store.
    PreferencesStore& prefs = _values->preferences();
    co_await prefs.open();
    // Chats of the older layout count until they are moved.
    if (!prefs.keys(QStringLiteral("qel:chats:") + _owner + QLatin1Char(':')).isEmpty())
        co_return true;
    co_return co_await _chats->hasChats();
}

// ---------------------------------------------------------------- channels, reactions, lists

QCoro::Task<> LocalStoreService::saveChannelHistory(QString channelId, QList<ChannelMessage> messages, HistoryGaps gaps)
{
    // Nothing is awaited, so the posts are handed over before the caller gets the task back, and
    // awaiting that task says nothing about the disk. Call flush when the posts must be there.
    // saveChannelMessage behaves the same.
    _chats->saveChannelHistory(std::move(channelId), std::move(messages), std::move(gaps));
    co_return;
}

QCoro::Task<> LocalStoreService::saveChannelMessage(QString channelId, ChannelMessage message)
{
    _chats->saveChannelPost(std::move(channelId), std::move(message));
    co_return;
}

QCoro::Task<QList<ChannelMessage>> LocalStoreService::loadChannelMessages(QString channelId, qsizetype newest)
{
    return _chats->channelPosts(std::move(channelId), newest);
}

QCoro::Task<> LocalStoreService::saveReactions(QString peerId, ReactionMap reactions)
{
    return _lists->saveReactions(std::move(peerId), std::move(reactions));
}

QCoro::Task<ReactionMap> LocalStoreService::loadReactions(QString peerId)
{
    return _lists->loadReactions(std::move(peerId));
}

QCoro::Task<> LocalStoreService::saveFriends(QList<AppUser> friends)
{
    return _lists->saveFriends(std::move(friends));
}

QCoro::Task<QList<AppUser>> LocalStoreService::loadFriends()
{
    return _lists->loadFriends();
}

QCoro::Task<> LocalStoreService::saveChannels(QList<ChannelInfo> channels)
{
    return _lists->saveChannels(std::move(channels));
}

QCoro::Task<QList<ChannelInfo>> LocalStoreService::loadChannels()
{
    return _lists->loadChannels();
}

// ---------------------------------------------------------------- media cache

QCoro::Task<> LocalStoreService::cacheMedia(QString mediaId, QByteArray bytes)
{
    // An id that could not be part of a file name is dropped silently, from memory as well as from
    // disk.
    if (!MediaCache::isSafeId(mediaId))
        co_return;
    // In memory at once; the file once the key is there.
    _media->putInMemory(mediaId, bytes);
    // The two limits are independent: an item of 100 MiB is too large for memory but still gets a
    // file, and one of 300 MiB is kept in neither. An owner unfit for a file name leaves the cache
    // in memory only.
    if (!MediaCache::isSafeId(_owner) || bytes.size() > kMediaDiskMaxItemBytes)
        co_return;
    // Asked for only when a file is to be written. Without a key the item stays in memory and no
    // file is made, so nothing is written unsealed.
    const std::optional<QByteArray> key = co_await _values->key();
    if (!key)
        co_return;
    co_await _media->putOnDisk(std::move(mediaId), std::move(bytes), *key);
}

QCoro::Task<std::optional<QByteArray>> LocalStoreService::getCachedMedia(QString mediaId)
{
    if (!MediaCache::isSafeId(mediaId))
        co_return std::nullopt;
    // A hit in memory needs neither the key nor a usable owner name, so this comes before both
    // checks.
    if (std::optional<QByteArray> bytes = _media->fromMemory(mediaId))
        co_return bytes;
    if (!MediaCache::isSafeId(_owner))
        co_return std::nullopt;
    const std::optional<QByteArray> key = co_await _values->key();
    if (!key)
        co_return std::nullopt;
    // Bytes found on disk are also put into memory by fromDisk when they fit, so the next request
    // can be answered above.
    co_return co_await _media->fromDisk(std::move(mediaId), *key);
}

}  // namespace qel
