#include "storage/local_store_service.h"

#include "base/app_paths.h"
#include "base/async_chain.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "base/spawn.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "storage/local_store_json.h"
#include "storage/local_store_key.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QSaveFile>
#include <QThread>
#include <QThreadPool>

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

// A job on a thread pool, awaited like a SerialExecutor job: the search spreads its chats over
// the cores.
template<typename F>
auto runPooled(QThreadPool* pool, F job) -> QFuture<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    pool->start([promise, job = std::move(job)]() mutable {
        promise->addResult(job());
        promise->finish();
    });
    return future;
}

bool isSafeId(QStringView id)
{
    if (id.isEmpty())
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
                        u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

// --- the search, one chat per job ---

struct SearchHit {
    QString peerId;
    QString snippet;
    std::optional<IsoTime> time;
    QString messageId;
};

struct ChatSearchInput {
    QString peerId;
    QString plainsKey;
    QString chatKey;
    std::optional<QHash<QString, QString>> plains;  // from memory, else `plainsValue` is opened
    QString plainsValue;
    std::optional<QList<ChatMessage>> history;  // from memory, else `historyValue` when needed
    QString historyValue;
};

struct ChatSearchOutput {
    QList<SearchHit> hits;
    bool plainsLocked = false;
    bool historyLocked = false;
    bool plainsOpened = false;
    bool historyOpened = false;
};

QString makeSnippet(const QString& text, qsizetype i, qsizetype needleLength)
{
    const qsizetype length = text.size();
    const qsizetype start = std::clamp<qsizetype>(i - 25, 0, length);
    const qsizetype end = std::clamp<qsizetype>(i + needleLength + 25, 0, length);
    QString snippet = text.mid(start, std::max<qsizetype>(0, end - start));
    snippet.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (start > 0)
        snippet.prepend(QStringLiteral("..."));
    if (end < length)
        snippet.append(QStringLiteral("..."));
    return snippet;
}

ChatSearchOutput searchChat(const ChatSearchInput& in, const QString& needle, const QByteArray& key)
{
    ChatSearchOutput out;
    QHash<QString, QString> plains;
    QStringList order;
    if (in.plains) {
        plains = *in.plains;
        order = plains.keys();
        std::sort(order.begin(), order.end());  // the order in which the store writes them
    } else {
        const OpenResult opened = openStored(key, in.plainsValue);
        if (opened.outcome == Opened::Locked) {
            out.plainsLocked = true;
            return out;
        }
        if (opened.outcome != Opened::Ok)
            return out;
        try {
            plains = localstore::decodePlaintexts(opened.json);
        } catch (const FormatError&) {
            return out;
        }
        out.plainsOpened = isEncrypted(in.plainsValue);
        order = plains.keys();
        std::sort(order.begin(), order.end());
    }

    struct Match {
        QString id;
        QString snippet;
    };
    QList<Match> matches;
    for (const QString& id : std::as_const(order)) {
        const QString text = plains.value(id);
        const QString lower = text.toLower();
        const qsizetype i = lower.indexOf(needle);
        if (i < 0)
            continue;
        matches.append({id, makeSnippet(text, i, needle.size())});
    }
    if (matches.isEmpty())
        return out;

    // Only a chat with hits needs its history, and of it only the times of the messages.
    QHash<QString, IsoTime> times;
    if (in.history) {
        times.reserve(in.history->size());
        for (const ChatMessage& m : std::as_const(*in.history))
            times.insert(m.id, m.createdAt);
    } else if (!in.historyValue.isEmpty()) {
        const OpenResult opened = openStored(key, in.historyValue);
        if (opened.outcome == Opened::Locked) {
            out.historyLocked = true;
        } else if (opened.outcome == Opened::Ok) {
            try {
                times = localstore::decodeMessageTimes(opened.json);
                out.historyOpened = isEncrypted(in.historyValue);
            } catch (const FormatError&) {
            }
        }
    }
    for (Match& m : matches) {
        const auto it = times.constFind(m.id);
        out.hits.append({in.peerId, std::move(m.snippet), it == times.cend() ? std::nullopt : std::optional<IsoTime>(*it),
                         m.id});
    }
    return out;
}

// On a pool thread, like everything the chat jobs built: the event loop neither copies nor
// frees the intermediate hits of 100,000 messages.
QList<MessageSearchResult> sortResults(QList<ChatSearchOutput>& perChat, IsoTime now)
{
    QList<MessageSearchResult> results;
    qsizetype total = 0;
    for (const auto& chat : std::as_const(perChat))
        total += chat.hits.size();
    results.reserve(total);
    for (auto& chat : perChat) {
        for (SearchHit& h : chat.hits)
            results.append({std::move(h.peerId), std::move(h.snippet), h.time.value_or(now), std::move(h.messageId)});
    }
    perChat.clear();
    std::stable_sort(results.begin(), results.end(),
                     [](const MessageSearchResult& a, const MessageSearchResult& b) { return a.time > b.time; });
    return results;
}

// --- media cache files, on the file worker ---

struct MediaRead {
    std::optional<QByteArray> bytes;
    QString problem;  // set for a file that exists but is refused or damaged
};

MediaRead readMediaFile(const QString& dir, const QString& owner, const QString& mediaId, const QByteArray& key)
{
    MediaRead r;
    if (!AppPaths::ensurePrivateDir(dir)) {
        r.problem = QStringLiteral("the media cache folder is not a private folder of this user");
        return r;
    }
    QString path = dir + QLatin1Char('/') + owner + QLatin1Char('_') + mediaId + QStringLiteral(".bin");
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        path = dir + QLatin1Char('/') + mediaId + QStringLiteral(".bin");
        info = QFileInfo(path);
        if (!info.exists() && !info.isSymLink())
            return r;
    }
    if (info.isSymLink() || !info.isFile()) {
        r.problem = QStringLiteral("a cached media entry is not a regular file");
        return r;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return r;
    // The size of the open file, checked before anything is read.
    const qint64 size = file.size();
    if (size < kMediaPayloadOverhead) {
        r.problem = QStringLiteral("Corrupted cached media payload");
        return r;
    }
    if (size > LocalStoreService::kMediaDiskMaxItemBytes + kMediaPayloadOverhead) {
        r.problem = QStringLiteral("a cached media file is larger than the cache holds");
        return r;
    }
    QByteArray payload = file.read(size);
    if (payload.size() != size) {
        r.problem = QStringLiteral("a cached media file could not be read whole");
        return r;
    }
    try {
        r.bytes = openPayload(key, payload);
    } catch (const std::exception&) {
        r.problem = QStringLiteral("a cached media file does not open under this user's key");
    }
    return r;
}

bool writeMediaFile(const QString& dir, const QString& owner, const QString& mediaId, const QByteArray& key,
                    const QByteArray& bytes)
{
    if (!AppPaths::ensurePrivateDir(dir))
        return false;
    const QString path = dir + QLatin1Char('/') + owner + QLatin1Char('_') + mediaId + QStringLiteral(".bin");
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isFile()))
        return false;
    QByteArray payload;
    try {
        payload = sealPayload(key, bytes);
    } catch (const std::exception&) {
        return false;
    }
    // Written beside the old file and renamed over it, so a reader never sees half a file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(payload) != payload.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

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
      _fileWorker(std::make_unique<SerialExecutor>("qel-mediacache")),
      _searchPool(std::make_unique<QThreadPool>())
{
    _searchPool->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
}

LocalStoreService::~LocalStoreService()
{
    resetSessionCache();
    _searchPool->waitForDone();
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
    return isSafeId(mediaId);
}

QCoro::Task<> LocalStoreService::warmUp()
{
    co_await _prefs.open();
    co_await _getOrCreateLocalKey(_owner);
}

void LocalStoreService::resetSessionCache()
{
    if (_storeKey)
        secureWipe(*_storeKey);
    _storeKey.reset();
    _storeKeyOwner.reset();
    _messageCache.clear();
    _plaintextCache.clear();
    _mediaMemory.clear();
    _mediaMemoryBytes = 0;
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
    while (!_writersRunning.isEmpty()) {
        const QString key = *_writersRunning.cbegin();
        auto guard = co_await _diskLocks->acquire(key);
    }
}

// ---------------------------------------------------------------- direct chats

QCoro::Task<QList<ChatMessage>> LocalStoreService::_loadChat(QString owner, QString peerId)
{
    const QString mem = _memKey(owner, peerId);
    const auto cached = _messageCache.constFind(mem);
    if (cached != _messageCache.cend())
        co_return *cached;
    const quint64 generation = _generation;
    std::optional<QList<ChatMessage>> loaded =
        co_await _load<QList<ChatMessage>>(owner, chatKey(owner, peerId), &localstore::decodeChatMessages);
    if (!loaded)
        co_return {};
    if (generation == _generation) {
        // A chained write that ran meanwhile put newer content there.
        const auto now = _messageCache.constFind(mem);
        if (now != _messageCache.cend())
            co_return *now;
        _messageCache.insert(mem, *loaded);
    }
    co_return *loaded;
}

QCoro::Task<QHash<QString, QString>> LocalStoreService::_loadPlains(QString owner, QString peerId)
{
    const QString mem = _memKey(owner, peerId);
    const auto cached = _plaintextCache.constFind(mem);
    if (cached != _plaintextCache.cend())
        co_return *cached;
    const quint64 generation = _generation;
    std::optional<QHash<QString, QString>> loaded =
        co_await _load<QHash<QString, QString>>(owner, plainKey(owner, peerId), &localstore::decodePlaintexts);
    if (!loaded)
        co_return {};
    if (generation == _generation) {
        const auto now = _plaintextCache.constFind(mem);
        if (now != _plaintextCache.cend())
            co_return *now;
        _plaintextCache.insert(mem, *loaded);
    }
    co_return *loaded;
}

QCoro::Task<QList<ChatMessage>> LocalStoreService::loadChatMessages(QString peerId)
{
    return _loadChat(_owner, std::move(peerId));
}

QCoro::Task<QHash<QString, QString>> LocalStoreService::loadChatPlaintexts(QString peerId)
{
    return _loadPlains(_owner, std::move(peerId));
}

QCoro::Task<> LocalStoreService::saveChatHistory(QString peerId, QList<ChatMessage> messages,
                                                 QHash<QString, QString> plaintexts)
{
    const QString owner = _owner;
    const QString chat = chatKey(owner, peerId);
    const quint64 generation = _generation;
    auto guard = co_await _writeLocks->acquire(chat);
    co_await _commitChat(owner, peerId, generation, messages, plaintexts);
}

// Caches a chat's history and plaintexts (unless the user changed meanwhile) and stores both.
QCoro::Task<> LocalStoreService::_commitChat(QString owner, QString peerId, quint64 generation, QList<ChatMessage> messages,
                                             QHash<QString, QString> plaintexts)
{
    if (generation == _generation) {
        const QString mem = _memKey(owner, peerId);
        _messageCache.insert(mem, messages);
        _plaintextCache.insert(mem, plaintexts);
    }
    auto writeChat = _store(owner, chatKey(owner, peerId),
                            [messages](localstore::ByteBuffer& out) { localstore::encodeChatMessages(messages, out); });
    const bool written = co_await writeChat;
    auto writePlains = _store(owner, plainKey(owner, peerId),
                              [plaintexts](localstore::ByteBuffer& out) { localstore::encodePlaintexts(plaintexts, out); });
    co_await writePlains;
    if (written)
        co_await _storeTail(owner, peerId, messages, plaintexts);
}

namespace {

// Which sealed history value a tail was cut from: the end of its text, where the value's
// authentication tag lies, which no other sealing gives again.
QString valueMark(const QString& sealed)
{
    return sealed.right(32);
}

}  // namespace

// After the history's own write, so that a tail on disk never runs ahead of its history.
QCoro::Task<> LocalStoreService::_storeTail(QString owner, QString peerId, QList<ChatMessage> messages,
                                            QHash<QString, QString> plaintexts)
{
    const std::optional<QString> history = _storedValue(chatKey(owner, peerId));
    if (!history || history->isEmpty())
        co_return;
    localstore::ChatTailValue tail;
    tail.of = valueMark(*history);
    tail.messages = messages.mid(std::max<qsizetype>(0, messages.size() - kChatTailMessages));
    for (const ChatMessage& m : std::as_const(tail.messages)) {
        const auto text = plaintexts.constFind(m.id);
        if (text != plaintexts.cend())
            tail.plaintexts.insert(m.id, *text);
    }
    auto write = _store(owner, tailKey(owner, peerId),
                        [tail](localstore::ByteBuffer& out) { localstore::encodeChatTail(tail, out); });
    co_await write;
}

QCoro::Task<std::optional<ChatTail>> LocalStoreService::loadChatTail(QString peerId)
{
    const QString owner = _owner;
    if (_messageCache.contains(_memKey(owner, peerId)))
        co_return std::nullopt;
    std::optional<localstore::ChatTailValue> loaded =
        co_await _load<localstore::ChatTailValue>(owner, tailKey(owner, peerId), &localstore::decodeChatTail);
    if (!loaded)
        co_return std::nullopt;
    const std::optional<QString> history = _storedValue(chatKey(owner, peerId));
    if (!history || valueMark(*history) != loaded->of)
        co_return std::nullopt;
    co_return ChatTail{std::move(loaded->messages), std::move(loaded->plaintexts)};
}

QCoro::Task<> LocalStoreService::saveChatMessage(QString peerId, ChatMessage message, QString plaintext)
{
    const QString id = message.id;
    co_await _upsertChat(_owner, std::move(peerId), id, std::move(message), std::move(plaintext));
}

QCoro::Task<> LocalStoreService::replaceChatMessage(QString peerId, QString oldId, ChatMessage message,
                                                   std::optional<QString> plaintext)
{
    co_await _upsertChat(_owner, std::move(peerId), std::move(oldId), std::move(message), std::move(plaintext));
}

QCoro::Task<> LocalStoreService::_upsertChat(QString owner, QString peerId, QString oldId, ChatMessage message,
                                            std::optional<QString> plaintext)
{
    const QString chat = chatKey(owner, peerId);
    const quint64 generation = _generation;
    auto guard = co_await _writeLocks->acquire(chat);
    QList<ChatMessage> history = co_await _loadChat(owner, peerId);
    QHash<QString, QString> plains = co_await _loadPlains(owner, peerId);
    const QString mem = _memKey(owner, peerId);
    if (generation == _generation) {
        // The caches share these; dropping them first spares copying 10,000 records below.
        _messageCache.remove(mem);
        _plaintextCache.remove(mem);
    }

    auto same = std::find_if(history.begin(), history.end(), [&](const ChatMessage& m) { return m.id == oldId; });
    if (same == history.end() && oldId != message.id)
        same = std::find_if(history.begin(), history.end(), [&](const ChatMessage& m) { return m.id == message.id; });
    if (same != history.end()) {
        *same = message;  // in place, even when its time changed
        // A copy under the new id that was already stored goes: one message, one record.
        if (oldId != message.id) {
            const auto at = same - history.begin();
            for (qsizetype i = history.size() - 1; i >= 0; --i)
                if (i != at && history[i].id == message.id)
                    history.removeAt(i);
        }
    } else {
        history.append(message);
        const auto byTime = [](const ChatMessage& a, const ChatMessage& b) { return a.createdAt < b.createdAt; };
        if (!std::is_sorted(history.cbegin(), history.cend(), byTime))
            std::stable_sort(history.begin(), history.end(), byTime);
    }
    if (oldId != message.id)
        plains.remove(oldId);
    if (plaintext)
        plains.insert(message.id, *plaintext);
    else
        plains.remove(message.id);

    co_await _commitChat(owner, peerId, generation, history, plains);
}

QCoro::Task<> LocalStoreService::markMessagesAsRead(QString peerId, QStringList messageIds, IsoTime readAt)
{
    const QString owner = _owner;
    const QString chat = chatKey(owner, peerId);
    const quint64 generation = _generation;
    auto guard = co_await _writeLocks->acquire(chat);
    QList<ChatMessage> history = co_await _loadChat(owner, peerId);
    const QSet<QString> ids(messageIds.cbegin(), messageIds.cend());
    bool changed = false;
    for (ChatMessage& m : history) {
        if (ids.contains(m.id)) {
            m.readAt = readAt;
            changed = true;
        }
    }
    if (!changed)
        co_return;
    if (generation == _generation)
        _messageCache.insert(_memKey(owner, peerId), history);
    auto writeChat = _store(owner, chat, [history](localstore::ByteBuffer& out) { localstore::encodeChatMessages(history, out); });
    const bool written = co_await writeChat;
    if (!written)
        co_return;
    QHash<QString, QString> plains = co_await _loadPlains(owner, peerId);
    co_await _storeTail(owner, peerId, history, plains);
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
    return _loadChannel(_owner, std::move(channelId));
}

QCoro::Task<> LocalStoreService::saveChannelHistory(QString channelId, QList<ChannelMessage> messages)
{
    const QString owner = _owner;
    const QString key = channelKey(owner, channelId);
    // Shares the channel's chain with saveChannelMessage, so a history saved meanwhile is
    // neither lost nor written under a message added after it.
    auto guard = co_await _writeLocks->acquire(key);
    auto write = _store(owner, key, [messages](localstore::ByteBuffer& out) { out.append(localstore::encodeChannelMessages(messages)); });
    co_await write;
}

QCoro::Task<> LocalStoreService::saveChannelMessage(QString channelId, ChannelMessage message)
{
    const QString owner = _owner;
    const QString key = channelKey(owner, channelId);
    // Two overlapping saves each read, change and rewrite the whole history: one after the
    // other, neither loses the other's message.
    auto guard = co_await _writeLocks->acquire(key);
    QList<ChannelMessage> history = co_await _loadChannel(owner, channelId);
    const auto same = std::find_if(history.begin(), history.end(), [&](const ChannelMessage& m) { return m.id == message.id; });
    if (same != history.end()) {
        *same = message;
    } else {
        history.append(message);
        const auto byTime = [](const ChannelMessage& a, const ChannelMessage& b) { return a.createdAt < b.createdAt; };
        if (!std::is_sorted(history.cbegin(), history.cend(), byTime))
            std::stable_sort(history.begin(), history.end(), byTime);
    }
    auto write = _store(owner, key, [history](localstore::ByteBuffer& out) { out.append(localstore::encodeChannelMessages(history)); });
    co_await write;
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
    const QString owner = _owner;
    auto& prefs = _prefs;
    co_await prefs.open();

    const QString prefix = QStringLiteral("qel:plains:") + owner + QLatin1Char(':');
    QStringList peers;
    for (const QString& key : prefs.keys(prefix))
        peers.append(key.mid(prefix.size()));
    // Chats whose plaintexts are in memory but not (yet) stored are searched as well.
    const QString memPrefix = owner + QLatin1Char(':');
    for (auto it = _plaintextCache.cbegin(); it != _plaintextCache.cend(); ++it) {
        if (it.key().startsWith(memPrefix))
            peers.append(it.key().mid(memPrefix.size()));
    }
    std::sort(peers.begin(), peers.end());
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());

    QList<ChatSearchInput> inputs;
    bool needKey = false;
    for (const QString& peerId : std::as_const(peers)) {
        ChatSearchInput in;
        in.peerId = peerId;
        in.plainsKey = plainKey(owner, peerId);
        in.chatKey = chatKey(owner, peerId);
        const QString mem = _memKey(owner, peerId);
        if (const auto p = _plaintextCache.constFind(mem); p != _plaintextCache.cend()) {
            in.plains = *p;
        } else {
            if (_protected.contains(in.plainsKey))
                continue;
            in.plainsValue = _storedValue(in.plainsKey).value_or(QString());
            if (in.plainsValue.isEmpty())
                continue;
            needKey = needKey || isEncrypted(in.plainsValue);
        }
        if (const auto h = _messageCache.constFind(mem); h != _messageCache.cend()) {
            in.history = *h;
        } else if (!_protected.contains(in.chatKey)) {
            in.historyValue = _storedValue(in.chatKey).value_or(QString());
            needKey = needKey || isEncrypted(in.historyValue);
        }
        inputs.append(std::move(in));
    }
    if (inputs.isEmpty())
        co_return {};
    QByteArray key;
    if (needKey) {
        const std::optional<QByteArray> k = co_await _getOrCreateLocalKey(owner);
        if (!k)
            co_return {};  // no key, nothing opens; not a sign of damaged values
        key = *k;
    }
    const quint64 generation = _generation;

    // Every chat on a pool thread, each writing its own slot; the event loop only looks at the
    // flags of each outcome.
    auto outputs = std::make_shared<QList<ChatSearchOutput>>(inputs.size());
    QList<QFuture<bool>> jobs;
    jobs.reserve(inputs.size());
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        ChatSearchOutput* slot = outputs->data() + i;
        jobs.append(runPooled(_searchPool.get(), [outputs, slot, in = inputs[i], needle, key] {
            *slot = searchChat(in, needle, key);
            return true;
        }));
    }
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        co_await jobs[i];
        if (generation != _generation)
            continue;
        const ChatSearchOutput& out = outputs->at(i);
        const ChatSearchInput& in = inputs[i];
        for (const auto& [locked, name] : {std::pair{out.plainsLocked, in.plainsKey}, std::pair{out.historyLocked, in.chatKey}}) {
            if (locked && !_protected.contains(name)) {
                _protected.insert(name);
                Log::warn(kTag, QStringLiteral("Stored value %1 cannot be decrypted; it is skipped and not "
                                                                 "overwritten")
                                                      .arg(name));
            }
        }
        if (out.plainsOpened)
            _verified.insert(in.plainsKey);
        if (out.historyOpened)
            _verified.insert(in.chatKey);
    }
    jobs.clear();
    // The list comes back through a slot, not as the future's result: a future keeps a copy of
    // its result until its last watcher is deleted later, and that copy could be the one that
    // frees 100,000 hits on the event loop.
    auto sorted = std::make_shared<QList<MessageSearchResult>>();
    auto sorting = runPooled(_searchPool.get(), [outputs, sorted] {
        *sorted = sortResults(*outputs, IsoTime::nowLocal());
        return true;
    });
    co_await sorting;
    QList<MessageSearchResult> results = std::move(*sorted);
    co_return results;
}

QCoro::Task<bool> LocalStoreService::hasLocalChats()
{
    auto& prefs = _prefs;
    co_await prefs.open();
    co_return !prefs.keys(QStringLiteral("qel:chats:") + _owner + QLatin1Char(':')).isEmpty();
}

// ---------------------------------------------------------------- media cache

void LocalStoreService::_putMediaMemory(const QString& memKey, const QByteArray& bytes)
{
    if (bytes.size() > kMediaMemoryMaxBytes)
        return;
    for (qsizetype i = 0; i < _mediaMemory.size(); ++i) {
        if (_mediaMemory[i].key == memKey) {
            _mediaMemoryBytes -= _mediaMemory[i].bytes.size();
            _mediaMemory.removeAt(i);
            break;
        }
    }
    while (!_mediaMemory.isEmpty() &&
           (_mediaMemory.size() >= kMediaMemoryMaxEntries || _mediaMemoryBytes + bytes.size() > kMediaMemoryMaxBytes)) {
        _mediaMemoryBytes -= _mediaMemory.first().bytes.size();
        _mediaMemory.removeFirst();
    }
    _mediaMemory.append({memKey, bytes});
    _mediaMemoryBytes += bytes.size();
}

QString LocalStoreService::_getMediaDir()
{
    // Checked and, when removed, made again by the file worker at every use.
    return _mediaDir;
}

QString LocalStoreService::mediaDirForTests()
{
    return _getMediaDir();
}

bool LocalStoreService::mediaMemoryContainsForTests(const QString& mediaId) const
{
    const QString mem = _memKey(_owner, mediaId);
    return std::any_of(_mediaMemory.cbegin(), _mediaMemory.cend(), [&](const MediaEntry& e) { return e.key == mem; });
}

QCoro::Task<> LocalStoreService::cacheMedia(QString mediaId, QByteArray bytes)
{
    if (!isSafeId(mediaId))
        co_return;
    const QString owner = _owner;
    _putMediaMemory(_memKey(owner, mediaId), bytes);
    // The owner becomes part of a file name too: it obeys the same rule as the media id.
    if (!isSafeId(owner) || bytes.size() > kMediaDiskMaxItemBytes)
        co_return;
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(owner);
    if (!key)
        co_return;
    auto job = _fileWorker->run([dir = _getMediaDir(), owner, mediaId, k = *key, bytes] {
        return writeMediaFile(dir, owner, mediaId, k, bytes);
    });
    co_await job;
}

QCoro::Task<std::optional<QByteArray>> LocalStoreService::getCachedMedia(QString mediaId)
{
    if (!isSafeId(mediaId))
        co_return std::nullopt;
    const QString owner = _owner;
    const QString mem = _memKey(owner, mediaId);
    for (qsizetype i = 0; i < _mediaMemory.size(); ++i) {
        if (_mediaMemory[i].key == mem) {
            MediaEntry entry = _mediaMemory.takeAt(i);
            const QByteArray bytes = entry.bytes;
            _mediaMemory.append(std::move(entry));  // now the most recently used
            co_return bytes;
        }
    }
    if (!isSafeId(owner))
        co_return std::nullopt;
    const std::optional<QByteArray> key = co_await _getOrCreateLocalKey(owner);
    if (!key)
        co_return std::nullopt;
    const quint64 generation = _generation;
    auto job = _fileWorker->run([dir = _getMediaDir(), owner, mediaId, k = *key] { return readMediaFile(dir, owner, mediaId, k); });
    const MediaRead read = co_await job;
    if (!read.problem.isEmpty())
        Log::warn(kTag, QStringLiteral("Media cache miss for %1: %2").arg(mediaId, read.problem));
    if (!read.bytes)
        co_return std::nullopt;
    if (generation == _generation)
        _putMediaMemory(mem, *read.bytes);
    co_return read.bytes;
}

}  // namespace qel
