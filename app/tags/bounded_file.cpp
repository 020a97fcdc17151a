/*
 * Reads byte ranges of a file, clamped to the size taken once at opening.
 */
#include "bounded_file.h"

#include <algorithm>

namespace qel::tags {

BoundedFile::BoundedFile(const QString& path) : _file(path)
{
    if (_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        _size = _file.size();
}

QByteArray BoundedFile::read(qint64 offset, qint64 maxBytes)
{
    if (!isOpen() || offset < 0 || offset >= _size || maxBytes <= 0 || !_file.seek(offset))
        return {};
    // The offset is already below the size, so this stays positive: at 990 of 1000 bytes, a
    // request for 100 becomes 10.
    const qint64 wanted = std::min(maxBytes, _size - offset);
    QByteArray bytes(wanted, Qt::Uninitialized);
    const qint64 got = _file.read(bytes.data(), wanted);
    if (got <= 0)
        return {};
    bytes.truncate(got);
    return bytes;
}

}  // namespace qel::tags
