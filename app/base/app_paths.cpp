#include "base/app_paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

}  // namespace

AppPaths AppPaths::fromEnvironment()
{
    const QString env = qEnvironmentVariable("QEL_DATA_DIR");
    if (!env.isEmpty())
        return under(env);
    const QString temp = QDir::tempPath();
    return {QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/QEL"), temp,
            userCacheRoot(temp, qEnvironmentVariable("XDG_RUNTIME_DIR"))};
}

AppPaths AppPaths::under(const QString& root)
{
    const QString temp = root + QStringLiteral("/tmp");
    return {root + QStringLiteral("/support"), temp, temp};
}

QString AppPaths::cachePath(const QString& name) const
{
    return cacheRoot + QLatin1Char('/') + name;
}

QString AppPaths::userCacheRoot(const QString& tempDir, const QString& runtimeDir)
{
    const QString own = tempDir + QStringLiteral("/qel-") + QString::number(::geteuid());
    if (ensurePrivateDir(own))
        return own;
    if (!runtimeDir.isEmpty()) {
        const QString runtime = runtimeDir + QStringLiteral("/qel");
        if (ensurePrivateDir(runtime))
            return runtime;
    }
    // Someone else holds the name: a folder of a new name for this run (caches start empty).
    QByteArray pattern = QFile::encodeName(own + QStringLiteral("-XXXXXX"));
    if (::mkdtemp(pattern.data()))
        return QFile::decodeName(pattern);
    std::fprintf(stderr, "[AppPaths] No private folder for logs and caches under %s\n", qPrintable(tempDir));
    return own;  // refused by every user of it: logs stay in memory, caches miss
}

bool AppPaths::ensurePrivateDir(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    // Walked one folder at a time from the root, each opened relative to the one before, so
    // nothing on the way can be swapped between the check and the use.
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir >= 0;
    for (qsizetype i = 0; ok && i < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        const bool last = i == parts.size() - 1;
        struct stat st {};
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = errno == ENOENT && (::mkdirat(dir, name.constData(), S_IRWXU) == 0 || errno == EEXIST)
                 && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!ok)
                break;
        }
        const bool link = S_ISLNK(st.st_mode);
        // A link or folder planted by someone else would send our files wherever they chose.
        if (!trustedOwner(st.st_uid) || (link && last) || (!link && !S_ISDIR(st.st_mode))) {
            ok = false;
            break;
        }
        const int next = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
        ::close(dir);
        dir = next;
        struct stat real {};
        ok = dir >= 0 && ::fstat(dir, &real) == 0 && trustedOwner(real.st_uid);
        if (ok && last) {
            ok = real.st_uid == ::geteuid() && ((real.st_mode & 077) == 0 || ::fchmod(dir, S_IRWXU) == 0);
        }
    }
    if (dir >= 0)
        ::close(dir);
    return ok;
}

}  // namespace qel
