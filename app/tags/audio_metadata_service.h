#pragma once

#include "tags/audio_track.h"

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <chrono>
#include <optional>

class QFileInfo;

namespace qel {

namespace tags {
struct Picture;
}

// What the reader knows about one audio file; each field may be absent.
struct AudioMetadataResult {
    std::optional<QString> title;
    std::optional<QString> artist;
    std::optional<QString> coverPath;  // a picture file
    std::optional<std::chrono::milliseconds> duration;

    bool operator==(const AudioMetadataResult&) const = default;
};

// Reads titles, artists, lengths and covers of the user's audio files: MP3 with ID3v2 tags, bare
// MPEG audio, WAV, FLAC and Ogg (Vorbis, Opus, FLAC) with Vorbis comments, MP4/M4A, and in any
// other file an embedded picture. Reads run on the
// service's own worker threads and are remembered per path (exactly as given) while the service
// lives. A picture cut out of a file is written to the cover folder ("qel_covers" in the user's
// cache root), named by the MD5 of the audio file's path; a picture file beside the audio file
// wins over it.
class AudioMetadataService {
public:
    // The artist of a file that names none, unless the caller gives another.
    static inline const QString defaultFallbackArtist = QStringLiteral("QEL");
    // The length of an imported track whose length could not be read; a later pass re-reads it.
    static constexpr std::chrono::milliseconds importPlaceholderDuration{210000};

    // `coverFolder` is AppPaths::cachePath("qel_covers"); it is made owner-only on first use, and
    // no cover is written when it is a link or not the user's own.
    explicit AudioMetadataService(const QString& coverFolder);
    ~AudioMetadataService();  // waits for the reads in progress

    AudioMetadataService(const AudioMetadataService&) = delete;
    AudioMetadataService& operator=(const AudioMetadataService&) = delete;

    QString coverFolder() const { return _coverFolder; }

    // Title and artist are always set (the artist at worst `fallbackArtist`), cover and length when
    // found. Never fails: what cannot be read comes from the file name.
    QFuture<AudioMetadataResult> parseTrack(QString path, QString fallbackArtist = defaultFallbackArtist);
    // The same read on the calling thread, for workers and tools.
    AudioMetadataResult readTrack(const QString& path, const QString& fallbackArtist = defaultFallbackArtist);

    // Tracks imported from `paths` into a playlist, read in parallel off the calling thread. The
    // future's results are in the order of `paths`. A track without a readable length gets
    // `importPlaceholderDuration`; one without an artist is credited to the playlist's title.
    QFuture<AudioTrack> readTracks(QStringList paths, QString playlistId, QString playlistTitle);

private:
    std::optional<AudioMetadataResult> cached(const QString& path);
    AudioMetadataResult readFile(const QString& path, const QFileInfo& info);
    std::optional<QString> saveCover(const QString& audioPath, const tags::Picture& picture);

    const QString _coverFolder;
    QMutex _cacheLock;
    // Results before the fallback artist, which each caller supplies anew.
    QHash<QString, AudioMetadataResult> _cache;
    QThreadPool _pool;
};

}  // namespace qel
