#include "storage/local_store_service.h"

#include "base/async_chain.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "base/spawn.h"
#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "storage/local_store_json.h"
#include "storage/local_store_key.h"
#include "storage/media_cache.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"


#include <QCoro/QCoroFuture>

#include <algorithm>
#include <exception>

namespace qel {

namespace {

const QString kTag = QStringLiteral("LocalStore");

// How a stored value turned out when it was opened.
enum class Opened {
    Ok,         // decrypted (or stored as plaintext) and decoded
    Empty,      // decrypted to an empty text
    Locked,     // exists but does not open under the current key: never written over
    Damaged,    // not Base64, too short, or opened but not the expected JSON
};

struct OpenResult {
    Opened outcome = Opened::Ok;
    QByteArray json;  // UTF-8
    QString problem;
};

// Runs on a worker: decrypts one stored value without throwing.
OpenResult openStored(const QByteArray& key, const QString& stored)
{
    OpenResult r;
    try {
        r.json = openValue(key, stored);
        r.outcome = r.json.isEmpty() ? Opened::Empty : Opened::Ok;
    } catch (const CryptoError& e) {
        // A wrong key (AuthenticationError) or no usable key (ArgumentError).
        r.outcome = Opened::Locked;
        r.problem = e.message();
    } catch (const FormatError& e) {
        r.outcome = Opened::Damaged;
        r.problem = e.message();
    } catch (const std::exception& e) {
        r.outcome = Opened::Locked;
        r.problem = QString::fromUtf8(e.what());
    }
    return r;
}

bool isEncrypted(const QString& stored)
{
    return isSealedValue(stored);
}

// The encoding buffer a worker keeps between values: large enough for a long history, and
// wiped after every value (it held plaintext).
constexpr qsizetype kKeptBufferBytes = 16 * 1024 * 1024;


}  // namespace

// ---------------------------------------------------------------- instance, names

LocalStoreService::LocalStoreService(PreferencesStore& preferences, LocalStoreKey& key, QString mediaDir)
    : _prefs(preferences),
      _keys(key),
      _owner(key.owner()),
      _mediaDir(std::move(mediaDir)),
      _writeLocks(std::make_unique<KeyedAsyncLock>()),
      _diskLocks(std::make_unique<KeyedAsyncLock>()),
      _worker(std::make_unique<SerialExecutor>("qel-localstore")),
      _media(std::make_unique<MediaCache>(_mediaDir, _owner)),
      _rows(std::make_unique<MessageRows>(preferences.folder())),
      _importLock(AsyncLock::create()),
      _channelLocks(std::make_unique<KeyedAsyncLock>())
{
}

LocalStoreService::~LocalStoreService()
{
    *_alive = false;
    resetSessionCache();
}

QString LocalStoreService::chatKey(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:chats:") + owner + QLatin1Char(':') + peerId;
}

QString LocalStoreService::plainKey(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:plains:") + owner + QLatin1Char(':') + peerId;
}

QString LocalStoreService::tailKey(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:tail:") + owner + QLatin1Char(':') + peerId;
}

QString LocalStoreService::channelKey(const QString& owner, const QString& channelId)
{
    return QStringLiteral("qel:chan:") + owner + QLatin1Char(':') + channelId;
}

QString LocalStoreService::reactionsKey(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:react:") + owner + QLatin1Char(':') + peerId;
}

QString LocalStoreService::friendsKey(const QString& owner)
{
    return QStringLiteral("qel:friends:") + owner;
}

QString LocalStoreService::channelsKey(const QString& owner)
{
    return QStringLiteral("qel:channels:") + owner;
}

bool LocalStoreService::isSafeMediaId(const QString& mediaId)
{
    return MediaCache::isSafeId(mediaId);
}

QCoro::Task<> LocalStoreService::warmUp()
{
    co_await _prefs.open();
    co_await _getOrCreateLocalKey(_owner);
    co_await importLegacy();
}

void LocalStoreService::resetSessionCache()
{
    if (_storeKey)
        secureWipe(*_storeKey);
    _storeKey.reset();
    _storeKeyOwner.reset();
    _media->clearMemory();
    _rows->forgetSearchTexts();
    // What is being written goes on; what was read may belong to another key.
    _channels.removeIf([](const QHash<QString, ChannelState>::iterator it) { return !it->writing && !it->dirty; });
    // The key may come back different (a key vault restore): what opened or failed to open
    // under the old one says nothing about the new one.
    _verified.clear();
    _protected.clear();
    ++_generation;
}

// ---------------------------------------------------------------- key and values

QCoro::Task<std::optional<QByteArray>> LocalStoreService::_getOrCreateLocalKey(QString owner)
{
    if (_storeKey && _storeKeyOwner == owner) {
        // A copy: QCoro's co_return moves from a non-const lvalue, which would empty the member.
        std::optional<QByteArray> cached = _storeKey;
        co_return cached;
    }
    const quint64 generation = _generation;
    std::optional<QByteArray> key;
    try {
        key = co_await _keys.load(true);
    } catch (const std::exception& e) {
        Log::warn(kTag, QStringLiteral("The local store key is not available; nothing is stored: ") +
                                              QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
    if (key && generation == _generation) {
        _storeKey = key;
        _storeKeyOwner = owner;
    }
    co_return key;
}

template<typename T>
QCoro::Task<std::optional<T>> LocalStoreService::_load(QString owner, QString storageKey,
                                                       std::function<T(const QByteArray&)> parse)
{
    co_await _prefs.open();
    const std::optional<QString> stored = _storedValue(storageKey);
    if (!stored || stored->isEmpty())
        co_return std::nullopt;
    if (_protected.contains(storageKey))
        co_return std::nullopt;
    const bool encrypted = isEncrypted(*stored);
    QByteArray key;
    if (encrypted) {
        const std::optional<QByteArray> k = co_await _getOrCreateLocalKey(owner);
        if (!k)
            co_return std::nullopt;
        key = *k;
    }
    const quint64 generation = _generation;

    struct Loaded {
        OpenResult opened;
        std::optional<T> value;
    };
    auto job = _worker->run([key, value = *stored, parse]() -> Loaded {
        Loaded l{openStored(key, value), std::nullopt};
        if (l.opened.outcome != Opened::Ok)
            return l;
        try {
            l.value = parse(l.opened.json);
        } catch (const std::exception& e) {
            l.opened.outcome = Opened::Damaged;
            l.opened.problem = QString::fromUtf8(e.what());
        }
        l.opened.json.clear();
        return l;
    });
    Loaded loaded = co_await job;
    if (generation != _generation)
        co_return std::move(loaded.value);
    switch (loaded.opened.outcome) {
    case Opened::Ok:
    case Opened::Empty:
        if (encrypted)
            _verified.insert(storageKey);
        break;
    case Opened::Locked:
        // Most likely a lost or replaced key: the value may open again after a key restore,
        // so it is kept as it is instead of being replaced by the next save.
        _protected.insert(storageKey);
        Log::warn(kTag, QStringLiteral("Stored value %1 cannot be decrypted (%2); it reads as empty and "
                                                         "is not overwritten")
                                              .arg(storageKey, loaded.opened.problem));
        break;
    case Opened::Damaged:
        Log::warn(
            kTag, QStringLiteral("Stored value %1 is unreadable (%2); it reads as empty").arg(storageKey, loaded.opened.problem));
        break;
    }
    co_return std::move(loaded.value);
}

std::optional<QString> LocalStoreService::_storedValue(const QString& storageKey) const
{
    const auto pending = _pendingValues.constFind(storageKey);
    if (pending != _pendingValues.cend())
        return *pending;
    return _prefs.getString(storageKey);
}

QCoro::Task<bool> LocalStoreService::_mayOverwrite(QString storageKey, QByteArray key)
{
    if (_verified.contains(storageKey))
        co_return true;
    if (_protected.contains(storageKey))
        co_return false;
    const std::optional<QString> stored = _storedValue(storageKey);
    if (!stored || stored->isEmpty() || !isEncrypted(*stored))
        co_return true;
    const quint64 generation = _generation;
    // A value this session has not opened yet: check that it opens before it is replaced.
    auto job = _worker->run([key, value = *stored] {
        OpenResult r = openStored(key, value);
        r.json.clear();
        return r;
    });
    const OpenResult opened = co_await job;
    if (generation != _generation)
        co_return false;
    if (opened.outcome == Opened::Locked) {
        _protected.insert(storageKey);
        Log::warn(kTag, QStringLiteral("Stored value %1 cannot be decrypted (%2); it is not overwritten")
                                              .arg(storageKey, opened.problem));
        co_return false;
    }
    if (opened.outcome == Opened::Damaged)
        Log::warn(kTag, QStringLiteral("Stored value %1 is damaged (%2) and is replaced")
                                              .arg(storageKey, opened.problem));
    co_return true;
}

QCoro::Task<bool> LocalStoreService::_store(QString owner, QString storageKey,
                                            std::function<void(localstore::ByteBuffer&)> encode)
{
    co_await _prefs.open();
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(owner);
    if (!key)
        co_return false;
    const bool mayWrite = co_await _mayOverwrite(storageKey, *key);
    if (!mayWrite)
        co_return false;
    struct Sealed {
        bool ok = false;
        QString value;
    };
    auto job = _worker->run([k = *key, encode]() -> Sealed {
        // The worker's own buffer: a long history is encoded into memory that is already there.
        thread_local localstore::ByteBuffer json;
        json.clear();
        Sealed sealed;
        try {
            encode(json);
            sealed = {true, sealValue(k, json.data(), json.size())};
        } catch (const std::exception&) {
        }
        json.wipeAndTrim(kKeptBufferBytes);
        return sealed;
    });
    const Sealed sealed = co_await job;
    if (!sealed.ok)
        co_return false;
    _queueWrite(storageKey, sealed.value);
    _verified.insert(storageKey);
    co_return true;
}

void LocalStoreService::_queueWrite(const QString& storageKey, const QString& value)
{
    _pendingValues.insert(storageKey, value);
    if (_writersRunning.contains(storageKey))
        return;  // the running writer takes the newest value when its row is on disk
    _writersRunning.insert(storageKey);
    qel::spawn(_writer(storageKey), QStringLiteral("local store write"));
}

QCoro::Task<> LocalStoreService::_writer(QString storageKey)
{
    auto guard = co_await _diskLocks->acquire(storageKey);
    auto& prefs = _prefs;
    for (;;) {
        const auto it = _pendingValues.find(storageKey);
        if (it == _pendingValues.end())
            break;
        const QString value = std::move(*it);
        _pendingValues.erase(it);
        // The preferences store holds the value from this call on; the await is its row.
        const bool written = co_await prefs.setString(storageKey, value);
        if (!written)
            Log::warn(kTag, QStringLiteral("Stored value %1 could not be written to disk").arg(storageKey));
    }
    _writersRunning.remove(storageKey);
}

QCoro::Task<> LocalStoreService::flush()
{
    // Every channel writer, until none is left: a post may come while one is awaited.
    for (;;) {
        QString busy;
        for (auto c = _channels.cbegin(); c != _channels.cend(); ++c) {
            if (c->writing || c->dirty) {
                busy = c.key();
                break;
            }
        }
        if (busy.isEmpty())
            break;
        if (!_channels[busy].writing)
            _scheduleChannelWrite(busy);
        auto guard = co_await _channelLocks->acquire(channelKey(_owner, busy));
    }
    while (!_writersRunning.isEmpty()) {
        const QString key = *_writersRunning.cbegin();
        auto guard = co_await _diskLocks->acquire(key);
    }
    co_await _rows->flush();
}

// ---------------------------------------------------------------- direct chats

namespace {

// A text that stands for a failed decryption is shown, never kept: a later open tries again.
bool isFailureText(const QString& text)
{
    return text.startsWith(QStringLiteral("⚠️ Не удалось расшифровать:"));
}

QHash<QString, QString> keptTexts(QHash<QString, QString> texts)
{
    texts.removeIf([](const QHash<QString, QString>::iterator it) { return isFailureText(it.value()); });
    return texts;
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> LocalStoreService::_rowsKey()
{
    // A chat read or written while older values are being moved in waits for them.
    if (_importing) {
        auto guard = co_await _importLock->acquire();
    }
    co_return co_await _getOrCreateLocalKey(_owner);
}

QCoro::Task<QList<StoredMessage>> LocalStoreService::loadChat(QString peerId)
{
    const std::optional<QByteArray> key = co_await _rowsKey();
    if (!key)
        co_return {};
    co_return co_await _rows->chat(*key, _owner, peerId);
}

QCoro::Task<QList<ChatMessage>> LocalStoreService::loadChatMessages(QString peerId)
{
    QList<StoredMessage> rows = co_await loadChat(std::move(peerId));
    QList<ChatMessage> messages;
    messages.reserve(rows.size());
    for (StoredMessage& r : rows)
        messages.append(std::move(r.message));
    co_return messages;
}

QCoro::Task<QHash<QString, QString>> LocalStoreService::loadChatPlaintexts(QString peerId)
{
    const QList<StoredMessage> rows = co_await loadChat(std::move(peerId));
    QHash<QString, QString> texts;
    texts.reserve(rows.size());
    for (const StoredMessage& r : rows)
        if (r.text)
            texts.insert(r.message.id, *r.text);
    co_return texts;
}

QCoro::Task<std::optional<ChatTail>> LocalStoreService::loadChatTail(QString peerId)
{
    const std::optional<QByteArray> key = co_await _rowsKey();
    if (!key)
        co_return std::nullopt;
    QList<StoredMessage> rows = co_await _rows->chat(*key, _owner, peerId, kChatTailMessages);
    if (rows.isEmpty())
        co_return std::nullopt;
    ChatTail tail;
    tail.messages.reserve(rows.size());
    for (StoredMessage& r : rows) {
        if (r.text)
            tail.plaintexts.insert(r.message.id, *r.text);
        tail.messages.append(std::move(r.message));
    }
    co_return tail;
}

QCoro::Task<> LocalStoreService::saveChatHistory(QString peerId, QList<ChatMessage> messages,
                                                 QHash<QString, QString> plaintexts)
{
    const QString chat = chatKey(_owner, peerId);
    auto guard = co_await _writeLocks->acquire(chat);
    const std::optional<QByteArray> key = co_await _rowsKey();
    if (!key)
        co_return;
    co_await _rows->replaceChat(*key, _owner, peerId, std::move(messages), keptTexts(std::move(plaintexts)));
}

QCoro::Task<> LocalStoreService::saveChatMessage(QString peerId, ChatMessage message, QString plaintext)
{
    const QString id = message.id;
    co_await replaceChatMessage(std::move(peerId), id, std::move(message), std::move(plaintext));
}

QCoro::Task<> LocalStoreService::replaceChatMessage(QString peerId, QString oldId, ChatMessage message,
                                                   std::optional<QString> plaintext)
{
    const QString chat = chatKey(_owner, peerId);
    auto guard = co_await _writeLocks->acquire(chat);
    const std::optional<QByteArray> key = co_await _rowsKey();
    if (!key)
        co_return;
    if (plaintext && isFailureText(*plaintext))
        plaintext.reset();
    co_await _rows->put(*key, _owner, peerId, oldId, std::move(message), std::move(plaintext));
}

QCoro::Task<> LocalStoreService::markMessagesAsRead(QString peerId, QStringList messageIds, IsoTime readAt)
{
    const QString chat = chatKey(_owner, peerId);
    auto guard = co_await _writeLocks->acquire(chat);
    const std::optional<QByteArray> key = co_await _rowsKey();
    if (!key)
        co_return;
    co_await _rows->markRead(*key, _owner, peerId, std::move(messageIds), readAt);
}

// ---------------------------------------------------------------- the older layout

QCoro::Task<> LocalStoreService::importLegacy()
{
    if (_importing) {
        auto wait = co_await _importLock->acquire();
        co_return;
    }
    auto& prefs = _prefs;
    co_await prefs.open();
    const QString owner = _owner;
    const QString chatsPrefix = QStringLiteral("qel:chats:") + owner + QLatin1Char(':');
    const QString cryptoPrefix = QStringLiteral("crypto:") + owner + QLatin1Char(':');
    const QStringList chatKeys = prefs.keys(chatsPrefix);
    // Texts kept under "sent_pt:" first, so that one under "pt:" for the same id wins.
    QStringList textKeys = prefs.keys(cryptoPrefix + QStringLiteral("sent_pt:"));
    textKeys += prefs.keys(cryptoPrefix + QStringLiteral("pt:"));
    if (chatKeys.isEmpty() && textKeys.isEmpty())
        co_return;
    _importing = true;
    auto guard = co_await _importLock->acquire();
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(owner);
    if (!*alive)
        co_return;
    QStringList done;  // older values whose content is in the rows now
    bool complete = key.has_value();
    if (key) {
        for (const QString& chat : chatKeys) {
            const QString peerId = chat.mid(chatsPrefix.size());
            if (peerId.isEmpty())
                continue;
            const QString plains = plainKey(owner, peerId);
            // Values that do not open under this key stay where they are, for a key restore.
            const bool chatOpens = co_await _mayOverwrite(chat, *key);
            if (!*alive)
                co_return;
            const bool plainsOpen = co_await _mayOverwrite(plains, *key);
            if (!*alive)
                co_return;
            if (!chatOpens || !plainsOpen) {
                complete = false;
                continue;
            }
            std::optional<QList<ChatMessage>> messages =
                co_await _load<QList<ChatMessage>>(owner, chat, &localstore::decodeChatMessages);
            std::optional<QHash<QString, QString>> texts =
                co_await _load<QHash<QString, QString>>(owner, plains, &localstore::decodePlaintexts);
            if (!*alive)
                co_return;
            // A value that is there but did not read stays where it is.
            const bool chatRead = messages || _storedValue(chat).value_or(QString()).isEmpty();
            const bool textsRead = texts || _storedValue(plains).value_or(QString()).isEmpty();
            if (!chatRead) {
                complete = false;
                continue;
            }
            const WriteOutcome outcome = co_await _rows->addMissing(*key, owner, peerId, messages.value_or(QList<ChatMessage>()),
                                                                     keptTexts(texts.value_or(QHash<QString, QString>())));
            if (!*alive)
                co_return;
            if (outcome != WriteOutcome::written) {
                complete = false;
                continue;
            }
            done << chat << tailKey(owner, peerId);
            if (textsRead)
                done << plains;
            else
                complete = false;
        }
        // The texts the crypto service kept, by message id.
        QList<SealedEntry> entries;
        QStringList moved;
        for (const QString& name : std::as_const(textKeys)) {
            const std::optional<QString> stored = _storedValue(name);
            if (!stored)
                continue;
            QString text;
            if (isEncrypted(*stored)) {
                const OpenResult opened = openStored(*key, *stored);
                if (opened.outcome != Opened::Ok && opened.outcome != Opened::Empty) {
                    complete = false;
                    continue;
                }
                text = QString::fromUtf8(opened.json);
            } else {
                text = *stored;
            }
            QString entry = name.mid(cryptoPrefix.size());
            if (entry.startsWith(QStringLiteral("sent_pt:")))
                entry = QStringLiteral("pt:") + entry.mid(8);
            entries.append({entry, text});
            moved.append(name);
        }
        if (!entries.isEmpty()) {
            const WriteOutcome outcome = co_await _rows->writeSealed(*key, owner, entries);
            if (!*alive)
                co_return;
            if (outcome == WriteOutcome::written)
                done += moved;
            else
                complete = false;
        }
    }
    // Only what is in the rows goes, and only once all of it is there.
    if (!done.isEmpty()) {
        const bool removed = co_await prefs.removeAll(done);
        if (!*alive)
            co_return;
        if (!removed)
            Log::warn(kTag, QStringLiteral("Older chat values were moved but could not be removed"));
    }
    for (const QString& name : std::as_const(done)) {
        _verified.remove(name);
        _protected.remove(name);
    }
    if (!complete)
        Log::warn(kTag, QStringLiteral("Some older chat values could not be moved yet; they stay and are tried again"));
    else
        Log::info(kTag, QStringLiteral("%1 chats moved to the message store").arg(chatKeys.size()));
    _importing = false;
}

QCoro::Task<> LocalStoreService::forgetSealed(QStringList names)
{
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(_owner);
    if (!key)
        co_return;
    QList<SealedEntry> entries;
    for (const QString& name : std::as_const(names))
        entries.append({name, std::nullopt});
    co_await _rows->writeSealed(*key, _owner, entries);
}

// ---------------------------------------------------------------- channels, reactions, lists

QCoro::Task<QList<ChannelMessage>> LocalStoreService::_loadChannel(QString owner, QString channelId)
{
    auto loaded =
        co_await _load<QList<ChannelMessage>>(owner, channelKey(owner, channelId), &localstore::decodeChannelMessages);
    co_return loaded.value_or(QList<ChannelMessage>());
}

QCoro::Task<QList<ChannelMessage>> LocalStoreService::loadChannelMessages(QString channelId)
{
    const auto it = _channels.constFind(channelId);
    if (it != _channels.cend() && it->loaded)
        co_return it->messages;
    co_return co_await _loadChannel(_owner, std::move(channelId));
}

// A channel's latest state is in memory once it has been read; a post changes it there and the
// writer stores whatever state is the latest when it gets to it, so a flood of posts costs a few
// writes, not one rewrite of the whole history per post.
QCoro::Task<LocalStoreService::ChannelState*> LocalStoreService::_channelState(QString channelId)
{
    auto it = _channels.find(channelId);
    if (it != _channels.end() && it->loaded)
        co_return &*it;
    auto guard = co_await _writeLocks->acquire(channelKey(_owner, channelId));
    const quint64 generation = _generation;
    it = _channels.find(channelId);
    if (it == _channels.end() || !it->loaded) {
        QList<ChannelMessage> stored = co_await _loadChannel(_owner, channelId);
        if (generation != _generation)
            co_return nullptr;
        ChannelState& state = _channels[channelId];
        if (!state.loaded) {
            state.messages = std::move(stored);
            state.loaded = true;
        }
    }
    co_return &_channels[channelId];
}

void LocalStoreService::_scheduleChannelWrite(const QString& channelId)
{
    ChannelState& state = _channels[channelId];
    state.dirty = true;
    if (state.writing)
        return;
    state.writing = true;
    qel::spawn(_channelWriter(channelId), QStringLiteral("channel save"));
}

QCoro::Task<> LocalStoreService::_channelWriter(QString channelId)
{
    const QString owner = _owner;
    const QString key = channelKey(owner, channelId);
    auto running = co_await _channelLocks->acquire(key);
    const std::shared_ptr<bool> alive = _alive;
    for (;;) {
        const auto it = _channels.find(channelId);
        if (it == _channels.end() || !it->dirty)
            break;
        it->dirty = false;
        const QList<ChannelMessage> latest = it->messages;  // shared until the next post
        auto write = _store(owner, key, [latest](localstore::ByteBuffer& out) { out.append(localstore::encodeChannelMessages(latest)); });
        co_await write;
        if (!*alive)
            co_return;
    }
    const auto it = _channels.find(channelId);
    if (it != _channels.end())
        it->writing = false;
}

QCoro::Task<> LocalStoreService::saveChannelHistory(QString channelId, QList<ChannelMessage> messages)
{
    ChannelState& state = _channels[channelId];
    state.messages = std::move(messages);
    state.loaded = true;
    _scheduleChannelWrite(channelId);
    co_return;
}

QCoro::Task<> LocalStoreService::saveChannelMessage(QString channelId, ChannelMessage message)
{
    ChannelState* state = co_await _channelState(channelId);
    if (!state)
        co_return;
    QList<ChannelMessage>& history = state->messages;
    // The newest posts are the ones saved again (a live post after the history): looked for from the end.
    qsizetype same = -1;
    for (qsizetype i = history.size() - 1; i >= 0 && i >= history.size() - 64; --i) {
        if (history[i].id == message.id) {
            same = i;
            break;
        }
    }
    if (same < 0 && (history.isEmpty() || history.last().createdAt > message.createdAt)) {
        for (qsizetype i = 0; i < history.size(); ++i)
            if (history[i].id == message.id) {
                same = i;
                break;
            }
    }
    if (same >= 0) {
        history[same] = std::move(message);
    } else if (history.isEmpty() || !(message.createdAt < history.last().createdAt)) {
        history.append(std::move(message));
    } else {
        // An older post: where its time puts it, after those of the same time.
        const auto at = std::upper_bound(history.begin(), history.end(), message.createdAt,
                                         [](const IsoTime& t, const ChannelMessage& m) { return t < m.createdAt; });
        history.insert(at, std::move(message));
    }
    _scheduleChannelWrite(channelId);
}

QCoro::Task<> LocalStoreService::saveReactions(QString peerId, ReactionMap reactions)
{
    const QString owner = _owner;
    const QString key = reactionsKey(owner, peerId);
    auto guard = co_await _writeLocks->acquire(key);  // saves of one key land in call order
    auto write = _store(owner, key, [reactions](localstore::ByteBuffer& out) { localstore::encodeReactions(reactions, out); });
    co_await write;
}

QCoro::Task<ReactionMap> LocalStoreService::loadReactions(QString peerId)
{
    const QString owner = _owner;
    auto loaded = co_await _load<ReactionMap>(owner, reactionsKey(owner, peerId), &localstore::decodeReactions);
    co_return loaded.value_or(ReactionMap());
}

QCoro::Task<> LocalStoreService::saveFriends(QList<AppUser> friends)
{
    const QString owner = _owner;
    const QString key = friendsKey(owner);
    auto guard = co_await _writeLocks->acquire(key);
    auto write = _store(owner, key, [friends](localstore::ByteBuffer& out) { out.append(localstore::encodeUsers(friends)); });
    co_await write;
}

QCoro::Task<QList<AppUser>> LocalStoreService::loadFriends()
{
    const QString owner = _owner;
    auto loaded = co_await _load<QList<AppUser>>(owner, friendsKey(owner), &localstore::decodeUsers);
    co_return loaded.value_or(QList<AppUser>());
}

QCoro::Task<> LocalStoreService::saveChannels(QList<ChannelInfo> channels)
{
    const QString owner = _owner;
    const QString key = channelsKey(owner);
    auto guard = co_await _writeLocks->acquire(key);
    auto write = _store(owner, key, [channels](localstore::ByteBuffer& out) { out.append(localstore::encodeChannels(channels)); });
    co_await write;
}

QCoro::Task<QList<ChannelInfo>> LocalStoreService::loadChannels()
{
    const QString owner = _owner;
    auto loaded = co_await _load<QList<ChannelInfo>>(owner, channelsKey(owner), &localstore::decodeChannels);
    co_return loaded.value_or(QList<ChannelInfo>());
}

// ---------------------------------------------------------------- search

QCoro::Task<QList<MessageSearchResult>> LocalStoreService::searchAllMessages(QString query)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        co_return {};
    const QString needle = trimmed.toLower();
    const std::optional<QByteArray> key = co_await _rowsKey();
    if (!key)
        co_return {};
    co_return co_await _rows->search(*key, _owner, needle);
}

QCoro::Task<bool> LocalStoreService::hasLocalChats()
{
    auto& prefs = _prefs;
    co_await prefs.open();
    // Chats of the older layout count until they are moved.
    if (!prefs.keys(QStringLiteral("qel:chats:") + _owner + QLatin1Char(':')).isEmpty())
        co_return true;
    const bool any = co_await _rows->hasChats(_owner);
    co_return any;
}

// ---------------------------------------------------------------- media cache

QCoro::Task<> LocalStoreService::cacheMedia(QString mediaId, QByteArray bytes)
{
    if (!MediaCache::isSafeId(mediaId))
        co_return;
    // In memory at once; the file once the key is there.
    _media->putInMemory(mediaId, bytes);
    if (!MediaCache::isSafeId(_owner) || bytes.size() > kMediaDiskMaxItemBytes)
        co_return;
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(_owner);
    if (!key)
        co_return;
    co_await _media->putOnDisk(std::move(mediaId), std::move(bytes), *key);
}

QCoro::Task<std::optional<QByteArray>> LocalStoreService::getCachedMedia(QString mediaId)
{
    if (!MediaCache::isSafeId(mediaId))
        co_return std::nullopt;
    if (std::optional<QByteArray> bytes = _media->fromMemory(mediaId))
        co_return bytes;
    if (!MediaCache::isSafeId(_owner))
        co_return std::nullopt;
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(_owner);
    if (!key)
        co_return std::nullopt;
    co_return co_await _media->fromDisk(std::move(mediaId), *key);
}

}  // namespace qel
