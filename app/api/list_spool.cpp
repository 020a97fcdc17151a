#include "api/list_spool.h"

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
// A run in its file: the number of entries and the size of what follows (u32 each), then the
// nonce, the tag and the sealed entries.
constexpr qsizetype kFileHeader = 8;
constexpr qsizetype kSealOverhead = kGcmNonceSize + kGcmTagSize;
constexpr qsizetype kHead = kFileHeader + kSealOverhead;

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(what);
}

void putU32At(char* at, quint32 v)
{
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    std::memcpy(at, b, 4);
}

void putU32(QByteArray& out, quint32 v)
{
    char b[4];
    putU32At(b, v);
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
    if (_run.isEmpty()) {
        // The buffer is kept from run to run: a run sealed where it lies leaves only ciphertext.
        if (_run.capacity() == 0)
            _run.reserve(kHead + std::min<qsizetype>(kRunBytes, size * kRunEntries) + size + 4 + kRoom);
        _run.resize(kHead);
    }
    putU32(_run, quint32(size));
    _run.append(text, size);
    ++_runEntries;
    ++_entries;
    if (_runEntries >= kRunEntries || _run.size() - kHead >= kRunBytes)
        writeRun();
}

void ListSpool::writeRun()
{
    if (_runEntries == 0)
        return;
    // The room goes in with the run, so that the opened run has it without a copy.
    _run.append(kRoom, '\0');
    // The file's header, the nonce and the tag, then the run sealed in place: one write.
    char* head = _run.data();
    const qsizetype sealed = _run.size() - kFileHeader;
    const QByteArray nonce = randomNonce();
    std::memcpy(head + kFileHeader, nonce.constData(), kGcmNonceSize);
    char* plain = head + kHead;
    aesGcmEncryptTo(_key, nonce, QByteArray::fromRawData(plain, _run.size() - kHead), plain, head + kFileHeader + kGcmNonceSize);
    putU32At(head, _runEntries);
    putU32At(head + 4, quint32(sealed));
    if (_file->write(_run.constData(), _run.size()) != _run.size())
        fail("a list answer could not be written to its temporary file");
    _run.resize(0);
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
    if (!_file) {
        secureWipe(bytes);
        return texts;
    }
    quint32 count = 0;
    quint32 size = 0;
    while (readHeader(count, size)) {
        if (_skip >= qsizetype(count)) {
            _skip -= count;
            if (!_file->seek(_file->pos() + size))
                fail("a list answer's temporary file ends early");
            continue;
        }
        if (size < quint32(kSealOverhead + kRoom))
            fail("a list answer's temporary file is damaged");
        // The run is read and opened in the caller's buffer; what the run before left past its
        // end is wiped.
        const qsizetype before = bytes.size();
        if (bytes.capacity() < qsizetype(size))
            secureWipe(bytes);
        bytes.resize(size);
        if (before > qsizetype(size))
            secureWipe(bytes.data() + size, before - qsizetype(size));
        char* data = bytes.data();
        if (_file->read(data, size) != qint64(size))
            fail("a list answer's temporary file ends early");
        // AuthenticationError when it was changed on disk.
        aesGcmDecryptInPlace(_key, QByteArray::fromRawData(data, kGcmNonceSize), data + kSealOverhead, size - kSealOverhead,
                             QByteArray::fromRawData(data + kGcmNonceSize, kGcmTagSize));
        texts.reserve(count);
        const char* p = data + kSealOverhead;
        const char* end = data + size - kRoom;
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
    if (texts.empty()) {
        secureWipe(bytes);
        _file.reset();  // the answer has been read: its file goes
    }
    return texts;
}

}  // namespace qel::api
