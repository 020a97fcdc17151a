#pragma once

#include <QString>

namespace qel {

// Where the program keeps its files. Tests point both folders at a temporary directory; the
// environment variable QEL_DATA_DIR does the same for a whole process (two clients on one machine).
class AppPaths {
public:
    static QString appSupportDir();  // preferences, secrets
    static QString tempDir();        // logs, caches
    static void setOverride(const QString& appSupportDir, const QString& tempDir);
    static void clearOverride();

    // Creates `path` (and missing parents) readable by the owner only. Refuses a path that is, or
    // lies under a folder that was planted as, a symbolic link or that belongs to someone else.
    static bool ensurePrivateDir(const QString& path);
};

}  // namespace qel
