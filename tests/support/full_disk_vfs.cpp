/*
 * Registers a default SQLite VFS that wraps the previous default and can make writes fail on
 * demand. shimOpen opens the real file in the memory behind its own ShimFile and points the handle
 * at g_fullMethods, so later calls reach the shim functions, which forward them. Only shimWrite
 * can refuse: it asks isFull first. setDiskFull changes the globals that both of them read, so
 * files already open are affected too.
 */
#include "full_disk_vfs.h"

#include <QDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace qel::test {

namespace {

std::atomic<bool> g_diskFull{false};
std::atomic<int> g_writeError{SQLITE_FULL};
// Guards g_fullFolder, which SQLite may read on one thread while a test replaces it on another;
// the flag and the error code are atomic and need no lock.
std::mutex g_folderLock;
std::string g_fullFolder;  // empty: every file
sqlite3_vfs* g_realVfs = nullptr;
sqlite3_vfs g_fullVfs;
sqlite3_io_methods g_fullMethods;

// The shims cast the sqlite3_file* they are given to this type, so base has to stay the first
// member.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;  // SQLite keeps it valid until the file is closed
};

// The flag is read first, so writes take no lock while the disk is not full. A file without a name
// matches only when g_fullFolder is empty.
bool isFull(const ShimFile* f)
{
    if (!g_diskFull.load())
        return false;
    const std::lock_guard<std::mutex> lock(g_folderLock);
    return g_fullFolder.empty() || (f->name && std::string_view(f->name).substr(0, g_fullFolder.size()) == g_fullFolder);
}

sqlite3_file* realOf(sqlite3_file* f)
{
    return reinterpret_cast<ShimFile*>(f)->real;
}

int shimClose(sqlite3_file* f)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o)
{
    return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o)
{
    if (isFull(reinterpret_cast<ShimFile*>(f)))
        return g_writeError.load();
    return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int shimSync(sqlite3_file* f, int flags)
{
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int shimFileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int shimLock(sqlite3_file* f, int l)
{
    return realOf(f)->pMethods->xLock(realOf(f), l);
}
int shimUnlock(sqlite3_file* f, int l)
{
    return realOf(f)->pMethods->xUnlock(realOf(f), l);
}
int shimCheckReserved(sqlite3_file* f, int* out)
{
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg)
{
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int shimSectorSize(sqlite3_file* f)
{
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int shimDeviceCharacteristics(sqlite3_file* f)
{
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int shimShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
int shimShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* f)
{
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int shimShmUnmap(sqlite3_file* f, int del)
{
    return realOf(f)->pMethods->xShmUnmap(realOf(f), del);
}
int shimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p)
{
    return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
}
int shimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p)
{
    return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags)
{
    auto* shim = reinterpret_cast<ShimFile*>(f);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->name = name;
    const int rc = g_realVfs->xOpen(g_realVfs, name, shim->real, flags, outFlags);
    // A null pMethods tells SQLite that nothing was opened and that xClose must not be called.
    shim->base.pMethods = rc == SQLITE_OK && shim->real->pMethods ? &g_fullMethods : nullptr;
    // SQLite uses the shared memory methods from version 2 and xFetch from version 3, so the
    // number follows the real file's, capped at the 3 this table fills.
    if (shim->base.pMethods)
        g_fullMethods.iVersion = std::min(shim->real->pMethods->iVersion, 3);
    return rc;
}

}  // namespace

void installFullDiskVfs()
{
    // A second install would find this layer as the default and wrap it in itself, and shimOpen
    // would then recurse without end.
    if (g_realVfs)
        return;
    g_realVfs = sqlite3_vfs_find(nullptr);
    g_fullMethods = sqlite3_io_methods{3,
                                       shimClose,
                                       shimRead,
                                       shimWrite,
                                       shimTruncate,
                                       shimSync,
                                       shimFileSize,
                                       shimLock,
                                       shimUnlock,
                                       shimCheckReserved,
                                       shimFileControl,
                                       shimSectorSize,
                                       shimDeviceCharacteristics,
                                       shimShmMap,
                                       shimShmLock,
                                       shimShmBarrier,
                                       shimShmUnmap,
                                       shimFetch,
                                       shimUnfetch};
    g_fullVfs = *g_realVfs;
    g_fullVfs.zName = "qel-test-full-disk";
    // SQLite allocates szOsFile bytes per file, which must cover both structs: a 24-byte ShimFile
    // over a real size of 120 needs 144.
    g_fullVfs.szOsFile = int(sizeof(ShimFile)) + g_realVfs->szOsFile;
    g_fullVfs.xOpen = shimOpen;
    g_fullVfs.pNext = nullptr;
    sqlite3_vfs_register(&g_fullVfs, 1);
}

void setDiskFull(bool full, const QString& folder, bool ioError)
{
    g_writeError = ioError ? SQLITE_IOERR_WRITE : SQLITE_FULL;
    {
        const std::lock_guard<std::mutex> lock(g_folderLock);
        // The trailing slash keeps siblings out: /tmp/a becomes /tmp/a/, which matches /tmp/a/x.db
        // but not /tmp/ab/x.db.
        g_fullFolder = folder.isEmpty() ? std::string() : QDir(folder).absolutePath().toStdString() + '/';
    }
    g_diskFull = full;
}

}  // namespace qel::test
