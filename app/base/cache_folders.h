#pragma once

#include <QString>
#include <QStringList>

namespace qel {

// Measuring and clearing the cache folders. Blocking file-system work: run it on a worker.
// Nothing here follows a symbolic link: a link inside a folder is removed as a link and never
// entered, and a cache folder that is itself a link is removed without touching what it points
// at, so a planted link cannot make the program count or delete files outside its caches.
namespace CacheFolders {

// Bytes of every regular file under the folders that exist (recursively).
qint64 measure(const QStringList& folders);

// Deletes every folder of `folders` with everything in it, and the regular files lying directly
// in one of `fileFolders` whose names begin with one of `filePrefixes`, but for the files at the
// paths `keep` (in use). An entry that cannot be removed is left and the rest goes on. Returns
// whether everything went.
bool clear(const QStringList& folders, const QStringList& fileFolders, const QStringList& filePrefixes,
           const QStringList& keep = {});

}  // namespace CacheFolders

}  // namespace qel
