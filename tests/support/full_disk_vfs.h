// A disk that can be full: an SQLite file layer over the real one whose writes fail with
// SQLITE_FULL while the test says so, under the program's real stores.
#pragma once

#include <QString>

namespace qel::test {

// Every SQLite connection opened after this goes through the layer (it passes everything on
// while the disk is not full).
void installFullDiskVfs();
// While `full`, writes to files under `folder` (to every file when it is empty) fail, for a full
// disk or, with `ioError`, as a failing device does.
void setDiskFull(bool full, const QString& folder = {}, bool ioError = false);

}  // namespace qel::test
