#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class SerialExecutor;

// Decrypted media of one user: the newest items in memory (24 items / 64 MiB, least recently used
// go first) and every item as a file sealed under the user's key in `folder`, named by the owner
// and the media id. Ids and owners are checked before they become part of a file name; a file
// that is not a regular file of the cache, too large or damaged is a miss.
class MediaCache {
public:
    static constexpr int kMemoryMaxEntries = 24;
    static constexpr qint64 kMemoryMaxBytes = 67108864;  // 64 MiB
    // Larger items are not written to the disk cache, and a cache file is never read into memory
    // beyond this size plus its 28 bytes of nonce and tag.
    static constexpr qint64 kDiskMaxItemBytes = 256LL * 1024 * 1024;

    MediaCache(QString folder, QString owner);
    ~MediaCache();
    MediaCache(const MediaCache&) = delete;
    MediaCache& operator=(const MediaCache&) = delete;

    // Letters, digits, "_" and "-" only.
    static bool isSafeId(const QString& id);

    // Into memory, the least recently used making room.
    void putInMemory(const QString& mediaId, const QByteArray& bytes);
    // Sealed onto the disk under `key`.
    QCoro::Task<> putOnDisk(QString mediaId, QByteArray bytes, QByteArray key);
    std::optional<QByteArray> fromMemory(const QString& mediaId);
    QCoro::Task<std::optional<QByteArray>> fromDisk(QString mediaId, QByteArray key);
    void clearMemory();

    const QString& folder() const { return _folder; }
    int memoryCount() const { return int(_memory.size()); }
    qint64 memoryBytes() const { return _memoryBytes; }
    bool inMemory(const QString& mediaId) const;

private:
    struct Entry {
        QString id;
        QByteArray bytes;
    };

    const QString _folder;
    const QString _owner;
    QList<Entry> _memory;  // front: least recently used
    qint64 _memoryBytes = 0;
    quint64 _generation = 0;  // bumped by clearMemory
    std::unique_ptr<SerialExecutor> _files;
};

}  // namespace qel
