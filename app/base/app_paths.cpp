#include "base/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace qel {

AppPaths AppPaths::fromEnvironment()
{
    const QString env = qEnvironmentVariable("QEL_DATA_DIR");
    if (!env.isEmpty())
        return under(env);
    return {QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/QEL"), QDir::tempPath()};
}

AppPaths AppPaths::under(const QString& root)
{
    return {root + QStringLiteral("/support"), root + QStringLiteral("/tmp")};
}

bool AppPaths::ensurePrivateDir(const QString& path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat st {};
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
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), S_IRWXU) != 0)
        return false;
    return true;
}

}  // namespace qel
