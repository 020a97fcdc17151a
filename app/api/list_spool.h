#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <string_view>
#include <vector>

class QTemporaryFile;

namespace qel::api {

// The entries of a list answer kept out of memory as they come, for a reader that must know how
// many there are before it takes any (the newest of a long history): runs of entries, each sealed
// under a key only this object holds, in a temporary file of the user's own that goes with it. So
// an answer costs a run in memory, and what a crash leaves behind opens under no key that outlived
// it. Written by one thread, then read by one, from the start once. A file that cannot be written or read back throws std::runtime_error.
class ListSpool {
public:
    ListSpool();
    ~ListSpool();
    ListSpool(const ListSpool&) = delete;
    ListSpool& operator=(const ListSpool&) = delete;

    void add(const char* text, qsizetype size);
    // The last run written; reading may begin.
    void finish();
    qsizetype entries() const { return _entries; }

    // Passes over the first `count` entries (whole runs unopened).
    void skip(qsizetype count);
    // The next run of entries: their texts lie in `bytes`, which keeps enough room after the
    // last one for a reader that looks past the end. Empty at the end.
    std::vector<std::string_view> next(QByteArray& bytes);

private:
    void writeRun();
    bool readHeader(quint32& count, quint32& size);

    std::unique_ptr<QTemporaryFile> _file;
    QByteArray _key;
    QByteArray _run;
    quint32 _runEntries = 0;
    qsizetype _entries = 0;
    qsizetype _skip = 0;  // of the next run read
};

}  // namespace qel::api
