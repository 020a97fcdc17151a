/*
 * Measures and deletes cache folders by walking open folder descriptors, with each entry examined
 * and unlinked relative to the folder that holds it. forEachEntry() is the common walk; sizeOf()
 * and emptyFolder() recurse by opening a child and handing over its descriptor, which the walk
 * closes. A failure is noted while the walk goes on, so one stubborn entry does not keep the
 * others. Clearing reports such failures, measuring passes over them.
 */
#include "base/cache_folders.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

// Cache folders are one or two levels deep; anything far deeper is left alone rather than
// followed into exhaustion of descriptors.
constexpr int kMaxDepth = 64;

// The open fails when `name` itself is a link or is no folder, so an entry replaced after its stat
// is not entered.
int openFolderAt(int parent, const char* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Without this test the walk would recurse into the folder itself and its parent. Names such as
// ".a" or "..." still count as entries.
bool isDotEntry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls `visit(folderFd, name, stat)` for each entry of the open folder `fd` (which it closes).
template<typename Visit>
bool forEachEntry(int fd, Visit&& visit)
{
    // From here the stream owns `fd` and closedir() closes it; only when fdopendir() fails must it
    // be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        if (isDotEntry(entry->d_name))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        // `visit` stands first so that it runs even after an earlier failure; the other way round,
        // && would skip all later entries.
        ok = visit(::dirfd(dir), entry->d_name, st) && ok;
    }
    ::closedir(dir);
    return ok;
}

qint64 sizeOf(int fd, int depth)
{
    qint64 total = 0;
    // The walk's result is ignored: what cannot be opened adds nothing, and the total covers what
    // could be read.
    forEachEntry(fd, [&](int folder, const char* name, const struct stat& st) {
        if (S_ISREG(st.st_mode)) {
            total += qint64(st.st_size);
        } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
            const int child = openFolderAt(folder, name);
            if (child < 0)
                return false;
            total += sizeOf(child, depth + 1);
        }
        return true;
    });
    return total;
}

// Empties the open folder `fd` (which it closes); links and other non-folders are unlinked.
bool emptyFolder(int fd, int depth)
{
    return forEachEntry(fd, [&](int folder, const char* name, const struct stat& st) {
        if (!S_ISDIR(st.st_mode))
            return ::unlinkat(folder, name, 0) == 0;
        // The top folder has depth 0, so a folder at depth 64 still loses its files but keeps its
        // subfolders. Its parents then stay too, as they are not empty.
        if (depth >= kMaxDepth)
            return false;
        const int child = openFolderAt(folder, name);
        // Swapped for a link since it was looked at: O_NOFOLLOW refused it, and it stays.
        if (child < 0)
            return false;
        const bool emptied = emptyFolder(child, depth + 1);
        return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 && emptied;
    });
}

bool removeFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // A folder that is already missing counts as removed; any other failure does not.
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(native.constData()) == 0;
    const int fd = openFolderAt(AT_FDCWD, native.constData());
    if (fd < 0)
        return false;
    const bool emptied = emptyFolder(fd, 0);
    return ::rmdir(native.constData()) == 0 && emptied;
}

}  // namespace

qint64 CacheFolders::measure(const QStringList& folders)
{
    qint64 total = 0;
    for (const QString& folder : folders) {
        const int fd = openFolderAt(AT_FDCWD, QFile::encodeName(folder).constData());
        if (fd >= 0)
            total += sizeOf(fd, 0);
    }
    return total;
}

bool CacheFolders::clear(const QStringList& folders, const QStringList& fileFolders, const QStringList& filePrefixes,
                         const QStringList& keep)
{
    // Paths are compared as text, so both sides are cleaned first: "/c/./a" and "/c/a" then match.
    QStringList kept;
    for (const QString& path : keep)
        kept << QDir::cleanPath(path);
    bool ok = true;
    for (const QString& folder : folders)
        ok = removeFolder(folder) && ok;
    QList<QByteArray> prefixes;
    for (const QString& prefix : filePrefixes)
        prefixes << QFile::encodeName(prefix);
    for (const QString& fileFolder : fileFolders) {
        const int fd = openFolderAt(AT_FDCWD, QFile::encodeName(fileFolder).constData());
        if (fd < 0) {
            // A missing folder has no files to delete and leaves the result as it was.
            ok = ok && errno == ENOENT;
            continue;
        }
        const bool filesGone = forEachEntry(fd, [&](int folder, const char* name, const struct stat& st) {
            if (!S_ISREG(st.st_mode))
                return true;
            const QByteArrayView entry(name);
            // Asked before the prefixes, so a file in use stays even when its name matches, and
            // does not count as a failure.
            if (kept.contains(QDir::cleanPath(fileFolder + QLatin1Char('/') + QFile::decodeName(name))))
                return true;
            for (const QByteArray& prefix : prefixes) {
                if (entry.startsWith(prefix))
                    return ::unlinkat(folder, name, 0) == 0;
            }
            return true;
        });
        ok = filesGone && ok;
    }
    return ok;
}

}  // namespace qel
