#include "storage/sealed_values.h"

#include "base/async_chain.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "base/spawn.h"
#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "storage/local_store_json.h"
#include "storage/local_store_key.h"
#include "storage/preferences_store.h"
#include "storage/sealed_value.h"

#include <QCoro/QCoroFuture>

namespace qel {

namespace {

const QString kSealedValuesTag = QStringLiteral("LocalStore");

// How a stored value turned out when it was opened.
enum class Opened {
    Ok,       // decrypted (or stored as plaintext) and decoded
    Empty,    // decrypted to an empty text
    Locked,   // exists but does not open under the current key: never written over
    Damaged,  // not Base64, too short, or opened but not the expected JSON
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

// The encoding buffer a worker keeps between values: large enough for a long history, and
// wiped after every value (it held plaintext).
constexpr qsizetype kKeptBufferBytes = 16 * 1024 * 1024;

}  // namespace

SealedValues::SealedValues(PreferencesStore& preferences, LocalStoreKey& key)
    : _prefs(preferences),
      _keys(key),
      _owner(key.owner()),
      _diskLocks(std::make_unique<KeyedAsyncLock>()),
      _worker(std::make_unique<SerialExecutor>("qel-localstore"))
{
}

SealedValues::~SealedValues()
{
    reset();
}

void SealedValues::reset()
{
    if (_key)
        secureWipe(*_key);
    _key.reset();
    // The key may come back different (a key vault restore): what opened or failed to open
    // under the old one says nothing about the new one.
    _verified.clear();
    _protected.clear();
    ++_generation;
}

QCoro::Task<std::optional<QByteArray>> SealedValues::key()
{
    if (_key) {
        // A copy: QCoro's co_return moves from a non-const lvalue, which would empty the member.
        std::optional<QByteArray> cached = _key;
        co_return cached;
    }
    const quint64 generation = _generation;
    std::optional<QByteArray> loaded;
    try {
        loaded = co_await _keys.load(true);
    } catch (const std::exception& e) {
        Log::warn(kSealedValuesTag, QStringLiteral("The local store key is not available; nothing is stored: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
    if (loaded && generation == _generation)
        _key = loaded;
    co_return loaded;
}

QCoro::Task<> SealedValues::loadWith(QString storageKey, std::function<void(const QByteArray&)> parse)
{
    co_await _prefs.open();
    const std::optional<QString> stored = storedValue(storageKey);
    if (!stored || stored->isEmpty() || _protected.contains(storageKey))
        co_return;
    const bool encrypted = isSealedValue(*stored);
    QByteArray sealingKey;
    if (encrypted) {
        const std::optional<QByteArray> k = co_await key();
        if (!k)
            co_return;
        sealingKey = *k;
    }
    const quint64 generation = _generation;
    auto job = _worker->run([sealingKey, value = *stored, parse]() -> OpenResult {
        OpenResult opened = openStored(sealingKey, value);
        if (opened.outcome != Opened::Ok)
            return opened;
        try {
            parse(opened.json);
        } catch (const std::exception& e) {
            opened.outcome = Opened::Damaged;
            opened.problem = QString::fromUtf8(e.what());
        }
        opened.json.clear();
        return opened;
    });
    const OpenResult opened = co_await job;
    if (generation != _generation)
        co_return;
    switch (opened.outcome) {
    case Opened::Ok:
    case Opened::Empty:
        if (encrypted)
            _verified.insert(storageKey);
        break;
    case Opened::Locked:
        // Most likely a lost or replaced key: the value may open again after a key restore,
        // so it is kept as it is instead of being replaced by the next save.
        _protected.insert(storageKey);
        Log::warn(kSealedValuesTag, QStringLiteral("Stored value %1 cannot be decrypted (%2); it reads as empty and is not overwritten")
                            .arg(storageKey, opened.problem));
        break;
    case Opened::Damaged:
        Log::warn(kSealedValuesTag, QStringLiteral("Stored value %1 is unreadable (%2); it reads as empty").arg(storageKey, opened.problem));
        break;
    }
}

std::optional<QString> SealedValues::storedValue(const QString& storageKey) const
{
    const auto pending = _pending.constFind(storageKey);
    if (pending != _pending.cend())
        return *pending;
    return _prefs.getString(storageKey);
}

std::optional<QString> SealedValues::openText(const QByteArray& key, const QString& stored)
{
    if (!isSealedValue(stored))
        return stored;
    const OpenResult opened = openStored(key, stored);
    if (opened.outcome != Opened::Ok && opened.outcome != Opened::Empty)
        return std::nullopt;
    return QString::fromUtf8(opened.json);
}

QCoro::Task<bool> SealedValues::mayOverwrite(QString storageKey, QByteArray sealingKey)
{
    if (_verified.contains(storageKey))
        co_return true;
    if (_protected.contains(storageKey))
        co_return false;
    const std::optional<QString> stored = storedValue(storageKey);
    if (!stored || stored->isEmpty() || !isSealedValue(*stored))
        co_return true;
    const quint64 generation = _generation;
    // A value this session has not opened yet: check that it opens before it is replaced.
    auto job = _worker->run([sealingKey, value = *stored] {
        OpenResult r = openStored(sealingKey, value);
        r.json.clear();
        return r;
    });
    const OpenResult opened = co_await job;
    if (generation != _generation)
        co_return false;
    if (opened.outcome == Opened::Locked) {
        _protected.insert(storageKey);
        Log::warn(kSealedValuesTag, QStringLiteral("Stored value %1 cannot be decrypted (%2); it is not overwritten").arg(storageKey, opened.problem));
        co_return false;
    }
    if (opened.outcome == Opened::Damaged)
        Log::warn(kSealedValuesTag, QStringLiteral("Stored value %1 is damaged (%2) and is replaced").arg(storageKey, opened.problem));
    co_return true;
}

QCoro::Task<bool> SealedValues::store(QString storageKey, std::function<void(localstore::ByteBuffer&)> encode)
{
    co_await _prefs.open();
    const std::optional<QByteArray> sealingKey = co_await key();
    if (!sealingKey)
        co_return false;
    const bool mayWrite = co_await mayOverwrite(storageKey, *sealingKey);
    if (!mayWrite)
        co_return false;
    struct Sealed {
        bool ok = false;
        QString value;
    };
    auto job = _worker->run([k = *sealingKey, encode]() -> Sealed {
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
    queueWrite(storageKey, sealed.value);
    _verified.insert(storageKey);
    co_return true;
}

void SealedValues::queueWrite(const QString& storageKey, const QString& value)
{
    _pending.insert(storageKey, value);
    if (_writersRunning.contains(storageKey))
        return;  // the running writer takes the newest value when its row is on disk
    _writersRunning.insert(storageKey);
    qel::spawn(writer(storageKey), QStringLiteral("local store write"));
}

QCoro::Task<> SealedValues::writer(QString storageKey)
{
    auto guard = co_await _diskLocks->acquire(storageKey);
    auto& prefs = _prefs;
    for (;;) {
        const auto it = _pending.find(storageKey);
        if (it == _pending.end())
            break;
        const QString value = std::move(*it);
        _pending.erase(it);
        // The preferences store holds the value from this call on; the await is its row.
        const bool written = co_await prefs.setString(storageKey, value);
        if (!written)
            Log::warn(kSealedValuesTag, QStringLiteral("Stored value %1 could not be written to disk").arg(storageKey));
    }
    _writersRunning.remove(storageKey);
}

void SealedValues::forget(const QStringList& storageKeys)
{
    for (const QString& name : storageKeys) {
        _verified.remove(name);
        _protected.remove(name);
    }
}

QCoro::Task<> SealedValues::flush()
{
    while (!_writersRunning.isEmpty()) {
        const QString key = *_writersRunning.cbegin();
        auto guard = co_await _diskLocks->acquire(key);
    }
}

}  // namespace qel
