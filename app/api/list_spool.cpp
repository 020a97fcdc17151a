#include "api/list_spool.h"

#include "crypto/media_crypto.h"
#include "crypto/primitives.h"

#include <QDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qel::api {

namespace {

// A run is sealed once it holds this many entries or bytes: what the reconcile takes as one part.
// The bytes bound what one run costs in memory once parsed.
constexpr quint32 kRunEntries = 4096;
constexpr qsizetype kRunBytes = 1 << 20;
// What the quick reader may read past an entry's end.
constexpr qsizetype kRoom = 64;

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(what);
}

void putU32(QByteArray& out, quint32 v)
{
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

quint32 getU32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}

}  // namespace

ListSpool::ListSpool()
    : _file(std::make_unique<QTemporaryFile>(QDir::temp().filePath(QStringLiteral("qel-list-XXXXXX")))), _key(randomBytes(32))
{
    // QTemporaryFile makes it readable by its owner only.
    if (!_file->open())
        fail("no temporary file for a list answer");
}

ListSpool::~ListSpool()
{
    secureWipe(_key);
    secureWipe(_run);
}

void ListSpool::add(const char* text, qsizetype size)
{
    if (_run.isEmpty())
        _run.reserve(std::min<qsizetype>(kRunBytes, size * kRunEntries) + size + 4 + kRoom);
    putU32(_run, quint32(size));
    _run.append(text, size);
    ++_runEntries;
    ++_entries;
    if (_runEntries >= kRunEntries || _run.size() >= kRunBytes)
        writeRun();
}

void ListSpool::writeRun()
{
    if (_runEntries == 0)
        return;
    // The room goes in with the run, so that the opened run has it without a copy.
    _run.append(kRoom, '\0');
    const QByteArray sealed = sealPayload(_key, _run);
    QByteArray header;
    putU32(header, _runEntries);
    putU32(header, quint32(sealed.size()));
    if (_file->write(header) != header.size() || _file->write(sealed) != sealed.size())
        fail("a list answer could not be written to its temporary file");
    secureWipe(_run);
    _runEntries = 0;
}

void ListSpool::finish()
{
    writeRun();
    if (!_file->flush() || !_file->seek(0))
        fail("a list answer could not be read back from its temporary file");
}

void ListSpool::skip(qsizetype count)
{
    _skip += count;
}

bool ListSpool::readHeader(quint32& count, quint32& size)
{
    char header[8];
    const qint64 got = _file->read(header, sizeof header);
    if (got == 0)
        return false;
    if (got != qint64(sizeof header))
        fail("a list answer's temporary file ends early");
    count = getU32(header);
    size = getU32(header + 4);
    return true;
}

std::vector<std::string_view> ListSpool::next(QByteArray& bytes)
{
    std::vector<std::string_view> texts;
    secureWipe(bytes);
    if (!_file)
        return texts;
    quint32 count = 0;
    quint32 size = 0;
    while (readHeader(count, size)) {
        if (_skip >= qsizetype(count)) {
            _skip -= count;
            if (!_file->seek(_file->pos() + size))
                fail("a list answer's temporary file ends early");
            continue;
        }
        const QByteArray sealed = _file->read(size);
        if (sealed.size() != qsizetype(size))
            fail("a list answer's temporary file ends early");
        bytes = openPayload(_key, sealed);  // AuthenticationError when it was changed on disk
        if (bytes.size() < kRoom)
            fail("a list answer's temporary file is damaged");
        texts.reserve(count);
        const char* p = bytes.constData();
        const char* end = p + bytes.size() - kRoom;
        for (quint32 i = 0; i < count; ++i) {
            if (end - p < 4)
                fail("a list answer's temporary file is damaged");
            const quint32 n = getU32(p);
            p += 4;
            if (quint64(end - p) < n)
                fail("a list answer's temporary file is damaged");
            if (_skip > 0)
                --_skip;
            else
                texts.emplace_back(p, n);
            p += n;
        }
        if (!texts.empty())
            break;
    }
    if (texts.empty())
        _file.reset();  // the answer has been read: its file goes
    return texts;
}

}  // namespace qel::api
