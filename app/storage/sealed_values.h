#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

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

// The owner's values sealed into the preferences store (reactions, the friend and channel lists,
// and the chats and channel histories of the older layout), and the owner's local-store key.
// Values are opened and parsed, encoded and sealed on a worker; one value of a key is written at
// a time, the newest replacing one still waiting. A stored value that exists but does not open
// under the key reads as none and is never written over (it may open again after a key restore).
class SealedValues {
public:
    SealedValues(PreferencesStore& preferences, LocalStoreKey& key);
    ~SealedValues();
    SealedValues(const SealedValues&) = delete;
    SealedValues& operator=(const SealedValues&) = delete;

    const QString& owner() const { return _owner; }
    PreferencesStore& preferences() { return _prefs; }

    // The owner's key, read (or made) once; none when it is not available.
    QCoro::Task<std::optional<QByteArray>> key();
    // The key when it has been read, without waiting.
    const std::optional<QByteArray>& knownKey() const { return _key; }

    // Reads, opens and parses one stored value on the worker. Absent, empty, unopenable or
    // malformed values give none.
    template<typename T>
    QCoro::Task<std::optional<T>> load(QString storageKey, std::function<T(const QByteArray&)> parse)
    {
        auto out = std::make_shared<std::optional<T>>();
        std::function<void(const QByteArray&)> into = [out, parse](const QByteArray& json) { *out = parse(json); };
        co_await loadWith(std::move(storageKey), std::move(into));
        std::optional<T> value = std::move(*out);
        co_return value;
    }
    // Encodes and seals on the worker, then hands the one row to the preferences store. Skipped
    // (false) without a key and for a stored value that exists but does not open.
    QCoro::Task<bool> store(QString storageKey, std::function<void(localstore::ByteBuffer&)> encode);
    // Whether the stored value may be replaced: absent, in clear, or opening under `key`.
    QCoro::Task<bool> mayOverwrite(QString storageKey, QByteArray key);
    // The value as it stands (the one waiting to be written first).
    std::optional<QString> storedValue(const QString& storageKey) const;
    // The text of a stored value under `key` (in clear when not sealed); none when it does not
    // open. On the calling thread: for a few short values.
    static std::optional<QString> openText(const QByteArray& key, const QString& stored);
    // Values removed from the preferences: what was known of them goes.
    void forget(const QStringList& storageKeys);

    // Every value handed over so far is on disk.
    QCoro::Task<> flush();
    // Forgets the key and what opened under it (a key vault restore may bring another key).
    void reset();
    quint64 generation() const { return _generation; }

private:
    QCoro::Task<> loadWith(QString storageKey, std::function<void(const QByteArray&)> parse);
    void queueWrite(const QString& storageKey, const QString& value);
    QCoro::Task<> writer(QString storageKey);

    PreferencesStore& _prefs;
    LocalStoreKey& _keys;
    const QString _owner;
    std::optional<QByteArray> _key;
    // Stored values known to open under the current key (read or written in this session), and
    // those that exist but do not: the latter are never written over.
    QSet<QString> _verified;
    QSet<QString> _protected;
    // Values sealed but not yet handed to the preferences store (a write of the key is running).
    QHash<QString, QString> _pending;
    QSet<QString> _writersRunning;
    std::unique_ptr<KeyedAsyncLock> _diskLocks;
    std::unique_ptr<SerialExecutor> _worker;  // JSON and AES work of the values, in call order
    quint64 _generation = 0;                  // bumped by reset
};

}  // namespace qel
