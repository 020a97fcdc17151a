#include "embedded_tags.h"

#include <QStringList>

#include <algorithm>

namespace qel::tags {

namespace {

using std::chrono::milliseconds;

constexpr qint64 kMaxTagBytes = 8 * 1024 * 1024;

// Header flags.
constexpr std::uint8_t kUnsynchronised = 0x80;
constexpr std::uint8_t kExtendedHeader = 0x40;
constexpr std::uint8_t kFooter = 0x10;

// Writers escape every FF that a decoder could take for a frame sync by putting 00 after it.
QByteArray undoUnsynchronisation(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        out.append(bytes[i]);
        if (std::uint8_t(bytes[i]) == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0)
            ++i;
    }
    return out;
}

// The frame's data as a decoder sees it, or none for compressed and encrypted frames, which
// cannot be read. `storage` keeps bytes that had to be rewritten.
std::optional<QByteArrayView> frameBody(QByteArrayView data, int major, std::uint8_t tagFlags,
                                        std::uint8_t formatFlags, QByteArray& storage)
{
    if (major == 3) {
        if (formatFlags & 0xC0)
            return {};
        if (formatFlags & 0x20)  // group id
            return data.size() >= 1 ? std::optional(data.sliced(1)) : std::nullopt;
        return data;
    }
    if (formatFlags & 0x0C)
        return {};
    if (formatFlags & 0x01) {  // data length indicator
        if (data.size() < 4)
            return {};
        data = data.sliced(4);
    }
    if ((formatFlags & 0x02) || (tagFlags & kUnsynchronised)) {
        storage = undoUnsynchronisation(data);
        return QByteArrayView(storage);
    }
    return data;
}

// Frames of a version 3 or 4 tag: TIT2, TPE1, TLEN and the first APIC that holds a picture.
EmbeddedTags parseId3v2(QByteArrayView tag, int major, std::uint8_t flags)
{
    EmbeddedTags tags;
    if (major != 3 && major != 4)
        return tags;
    QByteArray whole;
    if (major == 3 && (flags & kUnsynchronised)) {
        whole = undoUnsynchronisation(tag);
        tag = whole;
    }
    qsizetype pos = 0;
    if ((flags & kExtendedHeader) && tag.size() >= 4) {
        // Version 3 counts the size field out of the size, version 4 counts it in.
        const qint64 size = major == 3 ? 4 + qint64(bigEndian32(tag, 0)) : synchsafe32(tag, 0);
        pos = qsizetype(std::min<qint64>(size, tag.size()));
    }
    while (pos + 10 < tag.size() && tag[pos] != 0) {
        const QByteArrayView id = tag.sliced(pos, 4);
        const qint64 size = major == 4 ? synchsafe32(tag, pos + 4) : bigEndian32(tag, pos + 4);
        if (size == 0 || pos + 10 + size > tag.size())
            break;
        const QByteArrayView data = tag.sliced(pos + 10, qsizetype(size));
        QByteArray storage;
        const auto body = frameBody(data, major, flags, std::uint8_t(tag[pos + 9]), storage);
        pos += 10 + qsizetype(size);
        if (!body)
            continue;
        if (id == "TIT2" || id == "TPE1") {
            if (const auto text = decodeId3Text(*body))
                (id == "TIT2" ? tags.title : tags.artist) = *text;
        } else if (id == "TLEN") {
            bool ok = false;
            const auto text = decodeId3Text(*body);
            const qint64 ms = text ? text->trimmed().toLongLong(&ok) : 0;
            if (ok && ms > 0)
                tags.duration = milliseconds(ms);
        } else if (id == "APIC" && !tags.picture) {
            tags.picture = extractImageFromBytes(*body);
        }
    }
    if (!tags.picture)
        tags.picture = extractImageFromBytes(tag);
    return tags;
}

// UTF-16 code units in pairs (an odd last byte is dropped); byte-order marks are dropped wherever
// they stand, and NUL stays as the separator of values.
QString decodeUtf16(QByteArrayView bytes, bool bigEndian)
{
    QString text;
    text.reserve(bytes.size() / 2);
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto hi = std::uint8_t(bytes[bigEndian ? i : i + 1]);
        const auto lo = std::uint8_t(bytes[bigEndian ? i + 1 : i]);
        const char16_t unit = char16_t(hi << 8 | lo);
        if (unit != 0xFEFF)
            text.append(QChar(unit));
    }
    return text;
}

}  // namespace

std::optional<QString> decodeId3Text(QByteArrayView frame)
{
    if (frame.isEmpty())
        return {};
    const QByteArrayView bytes = frame.sliced(1);
    QString text;
    switch (std::uint8_t(frame[0])) {
    case 1:  // with a byte-order mark, little-endian without one
        text = decodeUtf16(bytes, bytes.size() >= 2 && std::uint8_t(bytes[0]) == 0xFE && std::uint8_t(bytes[1]) == 0xFF);
        break;
    case 2:
        text = decodeUtf16(bytes, true);
        break;
    case 3:
        text = QString::fromUtf8(bytes);
        break;
    default:
        text = QString::fromLatin1(bytes);
        break;
    }
    // Version 4 keeps several values in one frame, each ended by NUL.
    QStringList values = text.split(QChar(0), Qt::SkipEmptyParts);
    return values.join(QStringLiteral(" / "));
}

EmbeddedTags readId3Tag(BoundedFile& file, QByteArrayView head)
{
    if (head.size() < 10)
        return {};
    const int major = std::uint8_t(head[3]);
    const auto flags = std::uint8_t(head[5]);
    const qint64 size = synchsafe32(head, 6);
    const QByteArray tag = file.read(10, std::min(size, kMaxTagBytes));
    EmbeddedTags tags = parseId3v2(tag, major, flags);
    if (!tags.duration) {
        const qint64 footer = major == 4 && (flags & kFooter) ? 10 : 0;
        tags.duration = probeMpegDuration(file, 10 + size + footer);
    }
    return tags;
}

}  // namespace qel::tags
