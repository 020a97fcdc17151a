/*
 * Chooses the support and temporary folders and prepares private directories. A lookup takes a
 * non-empty override first, then a subfolder of QEL_DATA_DIR, then the platform's standard
 * location. ensurePrivateDir is independent of both lookups and works on whatever path it is
 * given.
 */
#include "services/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {
QString g_support;
QString g_temp;
}  // namespace

QString AppPaths::appSupportDir()
{
    if (!g_support.isEmpty())
        return g_support;
    const QString env = qEnvironmentVariable("QEL_DATA_DIR");
    if (!env.isEmpty())
        return env + QStringLiteral("/support");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/QEL");
}

QString AppPaths::tempDir()
{
    if (!g_temp.isEmpty())
        return g_temp;
    const QString env = qEnvironmentVariable("QEL_DATA_DIR");
    if (!env.isEmpty())
        return env + QStringLiteral("/tmp");
    return QDir::tempPath();
}

void AppPaths::setOverride(const QString& appSupportDir, const QString& tempDir)
{
    g_support = appSupportDir;
    g_temp = tempDir;
}

void AppPaths::clearOverride()
{
    g_support.clear();
    g_temp.clear();
}

bool AppPaths::ensurePrivateDir(const QString& path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report its target, so the link
    // check below could not work.
    if (::lstat(native.constData(), &st) != 0) {
        if (!QDir().mkpath(path))
            return false;
        if (::lstat(native.constData(), &st) != 0)
            return false;
        ::chmod(native.constData(), S_IRWXU);
        st.st_mode = (st.st_mode & ~07777) | S_IRWXU;
    }
    // A link or foreign folder planted in a shared temporary folder must not receive our files.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // An existing folder of ours with group or other bits, such as 0755, is narrowed to 0700
    // before it is accepted.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), S_IRWXU) != 0)
        return false;
    return true;
}

}  // namespace qel
