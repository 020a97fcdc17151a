#include "tags/audio_metadata_service.h"

#include "base/app_paths.h"
#include "embedded_tags.h"
#include "models/display_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>

namespace qel {

namespace {

using std::chrono::milliseconds;

std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

// Picture files beside the audio file, in the order they are tried; the audio file's own name
// follows them.
const QStringList kCoverNames = {
    QStringLiteral("cover.jpg"),   QStringLiteral("cover.png"),   QStringLiteral("cover.jpeg"),
    QStringLiteral("folder.jpg"),  QStringLiteral("folder.png"),  QStringLiteral("folder.jpeg"),
    QStringLiteral("front.jpg"),   QStringLiteral("front.png"),   QStringLiteral("album.jpg"),
    QStringLiteral("album.png"),   QStringLiteral("albumart.jpg"), QStringLiteral("albumart.png"),
};

std::optional<QString> findAdjacentCover(const QFileInfo& audio)
{
    QStringList names = kCoverNames;
    const QString base = audio.completeBaseName();
    const QString lower = base.toLower();
    for (const char* extension : {".jpg", ".png", ".jpeg"}) {
        names << lower + QLatin1String(extension);
        // Found through the lower-case name where the file system ignores case; elsewhere the
        // name as it stands must be tried too.
        if (base != lower)
            names << base + QLatin1String(extension);
    }
    const QDir folder = audio.dir();
    for (const QString& name : names) {
        const QFileInfo candidate(folder, name);
        if (candidate.isFile())
            return QDir::toNativeSeparators(candidate.filePath());
    }
    return {};
}

// "Artist - Title" in the base name when the file names no title.
void takeNamesFromFileName(const QFileInfo& audio, AudioMetadataResult& result)
{
    const QString base = audio.completeBaseName();
    const QString separator = QStringLiteral(" - ");
    QStringList parts = base.split(separator);
    if (parts.size() < 2) {
        result.title = base;
        return;
    }
    const QString first = parts.takeFirst().trimmed();
    if (!result.artist)
        result.artist = nonEmpty(first);
    result.title = parts.join(separator).trimmed();
}

// Microseconds since the epoch, never the same twice in the process, so that tracks imported in
// parallel from files of the same name still get distinct ids.
qint64 uniqueMicroseconds()
{
    static std::atomic<qint64> last{0};
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    qint64 previous = last.load();
    qint64 next = 0;
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

AudioTrack importedTrack(const QString& path, const AudioMetadataResult& read, const QString& playlistId,
                         const QString& playlistTitle)
{
    const QString fileName = QFileInfo(path).fileName();
    AudioTrack track;
    track.id = QStringLiteral("local-%1-%2").arg(uniqueMicroseconds()).arg(fileName);
    // Tags and file names come with the file: their direction controls could make them read backwards.
    track.title = withoutDirectionControls(read.title && !read.title->isEmpty() ? *read.title : fileName);
    track.author = withoutDirectionControls(read.artist && !read.artist->isEmpty() ? *read.artist : playlistTitle);
    track.duration = read.duration.value_or(AudioMetadataService::importPlaceholderDuration);
    track.coverPath = read.coverPath;
    track.filePath = path;
    track.playlistId = playlistId;
    return track;
}

}  // namespace

AudioMetadataService::AudioMetadataService(const QString& coverFolder)
    : _coverFolder(QDir::toNativeSeparators(coverFolder))
{
}

AudioMetadataService::~AudioMetadataService()
{
    _pool.waitForDone();
}

QFuture<AudioMetadataResult> AudioMetadataService::parseTrack(QString path, QString fallbackArtist)
{
    return QtConcurrent::run(&_pool, [this, path, fallbackArtist] { return readTrack(path, fallbackArtist); });
}

QFuture<AudioTrack> AudioMetadataService::readTracks(QStringList paths, QString playlistId, QString playlistTitle)
{
    return QtConcurrent::mapped(&_pool, std::move(paths), [this, playlistId, playlistTitle](const QString& path) {
        return importedTrack(path, readTrack(path, playlistTitle), playlistId, playlistTitle);
    });
}

AudioMetadataResult AudioMetadataService::readTrack(const QString& path, const QString& fallbackArtist)
{
    AudioMetadataResult result;
    if (auto known = cached(path)) {
        result = *known;
    } else {
        const QFileInfo info(path);
        if (!info.exists())  // not remembered: the file may appear later
            return {info.completeBaseName(), fallbackArtist, {}, {}};
        result = readFile(path, info);
        const QMutexLocker lock(&_cacheLock);
        _cache.insert(path, result);
    }
    if (!result.artist)
        result.artist = fallbackArtist;
    return result;
}

std::optional<AudioMetadataResult> AudioMetadataService::cached(const QString& path)
{
    std::optional<AudioMetadataResult> result;
    {
        const QMutexLocker lock(&_cacheLock);
        const auto found = _cache.constFind(path);
        if (found == _cache.cend())
            return {};
        result = *found;
    }
    // A cover removed since (the cache was cleared) sends the file to be read again.
    if (result->coverPath && !result->coverPath->isEmpty() && !QFileInfo::exists(*result->coverPath))
        return {};
    return result;
}

AudioMetadataResult AudioMetadataService::readFile(const QString& path, const QFileInfo& info)
{
    const std::optional<QString> besideCover = findAdjacentCover(info);
    // Only regular files are opened: a pipe or a device would block the read or never end.
    const tags::EmbeddedTags tags = info.isFile() ? tags::extractMetadataFromFile(path) : tags::EmbeddedTags{};

    AudioMetadataResult result;
    result.title = nonEmpty(tags.title.trimmed());
    result.artist = nonEmpty(tags.artist.trimmed());
    result.duration = tags.duration;
    if (besideCover)
        result.coverPath = besideCover;
    else if (tags.picture)
        result.coverPath = saveCover(path, *tags.picture);
    if (!result.title)
        takeNamesFromFileName(info, result);
    return result;
}

std::optional<QString> AudioMetadataService::saveCover(const QString& audioPath, const tags::Picture& picture)
{
    if (!AppPaths::ensurePrivateDir(QDir::fromNativeSeparators(_coverFolder)))
        return {};
    const QString name = QString::fromLatin1(QCryptographicHash::hash(audioPath.toUtf8(), QCryptographicHash::Md5).toHex())
        + (picture.format == tags::PictureFormat::Png ? QStringLiteral(".png") : QStringLiteral(".jpg"));
    // Written aside and renamed, so that a view or a second read of the same path never sees half
    // a picture.
    QSaveFile file(QDir(_coverFolder).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(picture.bytes) != picture.bytes.size() || !file.commit())
        return {};
    return QDir::toNativeSeparators(file.fileName());
}

}  // namespace qel
