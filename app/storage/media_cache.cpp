/*
 * Keeps media bytes in a list ordered by use and, sealed, in files that are read and written
 * through a separate executor. A caller tries fromMemory first and then fromDisk, which puts what
 * it finds back into memory. The file functions get copies of the folder, owner, id and key and
 * never touch the cache object; the list, its byte total and the generation change only in the
 * member functions. The generation ties a disk read to the memory state it began with.
 */
#include "storage/media_cache.h"

#include "base/app_paths.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "crypto/media_crypto.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace qel {

namespace {

const QString kMediaCacheTag = QStringLiteral("LocalStore");

// --- media cache files, on the file worker ---

struct MediaRead {
    // Set only when the file opened under the key. With both fields empty the result is a plain
    // miss, which fromDisk does not log.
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
    // Owner "ann" and id "x1" give "ann_x1.bin".
    QString path = dir + QLatin1Char('/') + owner + QLatin1Char('_') + mediaId + QStringLiteral(".bin");
    QFileInfo info(path);
    // exists() follows links and is false for a dangling one. Asking isSymLink() as well sends
    // such a link to the refusal below instead of treating it as absent.
    if (!info.exists() && !info.isSymLink()) {
        // The second name carries no owner, here "x1.bin". Whether the file belongs to this user
        // shows only when it opens under the key.
        path = dir + QLatin1Char('/') + mediaId + QStringLiteral(".bin");
        info = QFileInfo(path);
        if (!info.exists() && !info.isSymLink())
            return r;
    }
    // isFile() follows links too, so a link to a regular file would pass without the first test.
    if (info.isSymLink() || !info.isFile()) {
        r.problem = QStringLiteral("a cached media entry is not a regular file");
        return r;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return r;
    // The size of the open file, checked before anything is read.
    const qint64 size = file.size();
    // With 28 bytes of overhead, a file of 27 bytes is refused, while one of 28 is the sealed form
    // of an empty item and goes on.
    if (size < kMediaPayloadOverhead) {
        r.problem = QStringLiteral("Corrupted cached media payload");
        return r;
    }
    // The overhead is added to the limit so that an item of exactly the largest size can be read
    // back.
    if (size > MediaCache::kDiskMaxItemBytes + kMediaPayloadOverhead) {
        r.problem = QStringLiteral("a cached media file is larger than the cache holds");
        return r;
    }
    QByteArray payload = file.read(size);
    if (payload.size() != size) {
        r.problem = QStringLiteral("a cached media file could not be read whole");
        return r;
    }
    // A wrong key or damaged content ends as a miss with a reason, not as an exception in the
    // caller.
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
    // A missing file is fine here; a link, a folder or another special entry under this name is
    // left alone and the write fails.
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
    // Only the commit puts the new file in place. On each earlier return the previous file stays
    // as it was.
    return file.commit();
}

}  // namespace

MediaCache::MediaCache(QString folder, QString owner)
    : _folder(std::move(folder)), _owner(std::move(owner)), _files(std::make_unique<SerialExecutor>("qel-mediacache"))
{
}

MediaCache::~MediaCache() = default;

bool MediaCache::isSafeId(const QString& id)
{
    if (id.isEmpty())
        return false;
    // Compares ASCII ranges, so letters of other alphabets fail, as do "." and "/": "../x" can
    // never become part of a path.
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
                        u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

void MediaCache::putInMemory(const QString& mediaId, const QByteArray& bytes)
{
    // Without this check an oversized item would push out every other entry and still not fit.
    if (bytes.size() > kMemoryMaxBytes)
        return;
    // An older entry of the same id goes first, so an id is listed once and its bytes are counted
    // once.
    for (qsizetype i = 0; i < _memory.size(); ++i) {
        if (_memory[i].id == mediaId) {
            _memoryBytes -= _memory[i].bytes.size();
            _memory.removeAt(i);
            break;
        }
    }
    // With 24 entries one is removed, making the new one the 24th. With 60 MiB held and 10 MiB
    // coming, entries go from the front until at most 54 MiB remain.
    while (!_memory.isEmpty() && (_memory.size() >= kMemoryMaxEntries || _memoryBytes + bytes.size() > kMemoryMaxBytes)) {
        _memoryBytes -= _memory.first().bytes.size();
        _memory.removeFirst();
    }
    _memory.append({mediaId, bytes});
    _memoryBytes += bytes.size();
}

bool MediaCache::inMemory(const QString& mediaId) const
{
    // Leaves the order of use unchanged, unlike fromMemory.
    return std::any_of(_memory.cbegin(), _memory.cend(), [&](const Entry& e) { return e.id == mediaId; });
}

void MediaCache::clearMemory()
{
    _memory.clear();
    _memoryBytes = 0;
    ++_generation;
}

QCoro::Task<> MediaCache::putOnDisk(QString mediaId, QByteArray bytes, QByteArray key)
{
    // The owner becomes part of a file name too: it obeys the same rule as the media id.
    if (!isSafeId(mediaId) || !isSafeId(_owner) || bytes.size() > kDiskMaxItemBytes)
        co_return;
    auto job = _files->run([dir = _folder, owner = _owner, mediaId, k = key, bytes] {
        return writeMediaFile(dir, owner, mediaId, k, bytes);
    });
    // The outcome is ignored: a failed write costs only a later miss on disk.
    co_await job;
}

std::optional<QByteArray> MediaCache::fromMemory(const QString& mediaId)
{
    for (qsizetype i = 0; i < _memory.size(); ++i) {
        if (_memory[i].id == mediaId) {
            // The entry moves to the back with its size unchanged, so the byte total needs no
            // update.
            Entry entry = _memory.takeAt(i);
            const QByteArray bytes = entry.bytes;
            _memory.append(std::move(entry));  // now the most recently used
            return bytes;
        }
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> MediaCache::fromDisk(QString mediaId, QByteArray key)
{
    if (!isSafeId(mediaId) || !isSafeId(_owner))
        co_return std::nullopt;
    // Taken before the wait, since clearMemory may run while the file is being read.
    const quint64 generation = _generation;
    // The folder is checked and, when removed, made again by the file worker at every use.
    auto job = _files->run([dir = _folder, owner = _owner, mediaId, key] { return readMediaFile(dir, owner, mediaId, key); });
    const MediaRead read = co_await job;
    if (!read.problem.isEmpty())
        Log::warn(kMediaCacheTag, QStringLiteral("Media cache miss for %1: %2").arg(mediaId, read.problem));
    if (!read.bytes)
        co_return std::nullopt;
    // After a clearMemory in between, the caller still gets the bytes, but they do not return to
    // the emptied memory.
    if (generation == _generation)
        putInMemory(mediaId, *read.bytes);
    co_return read.bytes;
}

}  // namespace qel
