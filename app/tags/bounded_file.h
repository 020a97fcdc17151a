#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace qel::tags {

// A file opened for reading whose reads stop at its end. Lengths read out of a file are not to be
// trusted, so every read is cut to what remains before its buffer is allocated.
class BoundedFile {
public:
    explicit BoundedFile(const QString& path);

    bool isOpen() const { return _file.isOpen(); }
    qint64 size() const { return _size; }

    // Up to `maxBytes` from `offset`: fewer at the end of the file, none past it or on an error.
    QByteArray read(qint64 offset, qint64 maxBytes);

private:
    QFile _file;
    qint64 _size = 0;
};

}  // namespace qel::tags
