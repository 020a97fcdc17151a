#pragma once

#include <QString>
#include <QStringList>

namespace qel {

// Where the program keeps its files: the application-support folder (preferences, secrets) and,
// for logs and caches, a folder of the user's own inside the temporary folder. The application
// root holds one; tests point everything at a temporary directory. QEL_DATA_DIR keeps it all under
// one folder (two clients on one machine).
struct AppPaths {
    QString appSupportDir;
    // The system's temporary folder: on Linux every user shares it.
    QString tempDir;
    // The folder of this user's own that holds the log and cache folders (see userCacheRoot).
    QString cacheRoot;

    // The user's folders, or those under QEL_DATA_DIR.
    static AppPaths fromEnvironment();
    // Everything under `root`: "<root>/support", and "<root>/tmp" as both temporary folder and
    // cache root.
    static AppPaths under(const QString& root);

    // The one place every log and cache path comes from: `name` inside the cache root, a folder
    // ("qel_logs", "qel_media_cache", "qel_covers", "qel_audio") or a file ("qel_audio_...", "voice_...").
    QString cachePath(const QString& name) const;

    // The caches a user can clear: the local store's encrypted media files and the covers cut out
    // of audio tags, and the temporary audio files, whose names begin with one of
    // `tempAudioPrefixes()`: the player's in `audioFileDir()`, older ones directly in the cache root.
    QString mediaCacheDir() const { return cachePath(QStringLiteral("qel_media_cache")); }
    QString coverCacheDir() const { return cachePath(QStringLiteral("qel_covers")); }
    QString audioFileDir() const { return cachePath(QStringLiteral("qel_audio")); }
    static QStringList tempAudioPrefixes() { return {QStringLiteral("qel_audio_"), QStringLiteral("qel_voice_")}; }

    // The cache root of the user under `tempDir`: "<tempDir>/qel-<uid>" made owner-only. When
    // another user holds that name, "<runtimeDir>/qel" (the per-user runtime folder, empty when
    // the system gives none); when that fails too, a new owner-only "<tempDir>/qel-<uid>-XXXXXX".
    static QString userCacheRoot(const QString& tempDir, const QString& runtimeDir);

    // Creates `path` (and missing parents) readable by the owner only, checking the whole path
    // on the way down: a folder that belongs to someone else (root excepted) or a link that does
    // is refused, and so is `path` itself when it is a link. A link of root's own or the user's
    // (such as /tmp pointing elsewhere) is followed above `path`.
    static bool ensurePrivateDir(const QString& path);
};

}  // namespace qel
