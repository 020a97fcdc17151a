#pragma once

#include <QString>
#include <QStringList>

namespace qel {

// Where the program keeps its files: the application-support folder (preferences, secrets) and
// the temporary folder (logs, caches). The application root holds one; tests point both at a
// temporary directory. QEL_DATA_DIR keeps both under one folder (two clients on one machine).
struct AppPaths {
    QString appSupportDir;
    QString tempDir;

    // The user's folders, or those under QEL_DATA_DIR.
    static AppPaths fromEnvironment();
    // Both under `root`: "<root>/support" and "<root>/tmp".
    static AppPaths under(const QString& root);

    // The caches under the temporary folder, each named once here: the local store's encrypted
    // media files and the covers cut out of audio tags. Temporary audio files lie directly in the
    // temporary folder, their names beginning with one of `tempAudioPrefixes()`.
    QString mediaCacheDir() const { return tempDir + QStringLiteral("/qel_media_cache"); }
    QString coverCacheDir() const { return tempDir + QStringLiteral("/qel_covers"); }
    static QStringList tempAudioPrefixes() { return {QStringLiteral("qel_audio_"), QStringLiteral("qel_voice_")}; }

    // Creates `path` (and missing parents) readable by the owner only. Refuses a path that is, or
    // lies under a folder that was planted as, a symbolic link or that belongs to someone else.
    static bool ensurePrivateDir(const QString& path);
};

}  // namespace qel
