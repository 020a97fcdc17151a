#pragma once

#include <QString>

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

    // Creates `path` (and missing parents) readable by the owner only. Refuses a path that is, or
    // lies under a folder that was planted as, a symbolic link or that belongs to someone else.
    static bool ensurePrivateDir(const QString& path);
};

}  // namespace qel
