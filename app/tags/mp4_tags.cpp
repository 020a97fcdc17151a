// MP4 and QuickTime: the boxes of the movie box that say what a track is, wherever the movie box
// stands in the file (before or after the audio data).

#include "embedded_tags.h"

#include <algorithm>
#include <limits>

namespace qel::tags {

namespace {

// An item's text is a line or a few; a longer one is cut here.
constexpr qint64 kMaxItemText = 64 * 1024;
// The well-known types of a data box: text in UTF-8 and in UTF-16, big-endian.
constexpr std::uint32_t kUtf8Data = 1;
constexpr std::uint32_t kUtf16Data = 2;

struct Box {
    qint64 payload;  // first byte after the box header
    qint64 end;
};

// The first box named `type` among the boxes that fill [start, end); none when a box header is
// cut off or claims more than its parent holds.
std::optional<Box> findBox(BoundedFile& file, qint64 start, qint64 end, QByteArrayView type)
{
    qint64 pos = start;
    while (pos + 8 <= end) {
        const QByteArray header = file.read(pos, 16);
        if (header.size() < 8)
            return {};
        quint64 size = bigEndian32(header, 0);
        qint64 headerSize = 8;
        if (size == 1) {
            if (header.size() < 16)
                return {};
            size = quint64(bigEndian32(header, 8)) << 32 | bigEndian32(header, 12);
            headerSize = 16;
        } else if (size == 0) {
            size = quint64(end - pos);  // runs to the end of its parent
        }
        if (size < quint64(headerSize) || size > quint64(end - pos))
            return {};
        if (hasAt(header, 4, type))
            return Box{pos + headerSize, pos + qint64(size)};
        pos += qint64(size);
    }
    return {};
}

// moov/mvhd: the movie's length in its time scale. A length of all ones is unknown.
std::optional<std::chrono::milliseconds> movieDuration(BoundedFile& file, const Box& moov)
{
    const std::optional<Box> mvhd = findBox(file, moov.payload, moov.end, "mvhd");
    if (!mvhd)
        return {};
    const QByteArray head = file.read(mvhd->payload, std::min<qint64>(mvhd->end - mvhd->payload, 32));
    if (head.isEmpty())
        return {};
    // Version 1 has 64-bit times and length, version 0 32-bit ones; the flags follow the version.
    const bool wide = head[0] == 1;
    const qsizetype scaleAt = wide ? 20 : 12;
    if (head.size() < scaleAt + (wide ? 12 : 8))
        return {};
    const qint64 scale = bigEndian32(head, scaleAt);
    quint64 length = bigEndian32(head, scaleAt + 4);
    if (wide) {
        length = length << 32 | bigEndian32(head, scaleAt + 8);
        if (length == ~quint64(0))
            return {};
    } else if (length == 0xFFFFFFFF) {
        return {};
    }
    if (length > quint64(std::numeric_limits<qint64>::max()))
        return {};
    return samplesToDuration(qint64(length), 0, scale);
}

// The value of the item's first data box: its type and locale (4 bytes each), then the value.
std::optional<std::pair<std::uint32_t, QByteArray>> itemData(BoundedFile& file, const Box& ilst, QByteArrayView item,
                                                             qint64 maxBytes)
{
    std::optional<Box> box = findBox(file, ilst.payload, ilst.end, item);
    if (box)
        box = findBox(file, box->payload, box->end, "data");
    if (!box || box->end - box->payload < 8)
        return {};
    const QByteArray type = file.read(box->payload, 4);
    if (type.size() < 4)
        return {};
    const qint64 start = box->payload + 8;
    return std::pair{bigEndian32(type, 0) & 0xFFFFFF, file.read(start, std::min(box->end - start, maxBytes))};
}

QString itemText(BoundedFile& file, const Box& ilst, QByteArrayView item)
{
    const auto data = itemData(file, ilst, item, kMaxItemText);
    if (!data)
        return {};
    const auto& [type, bytes] = *data;
    QString text;
    if (type == kUtf8Data) {
        text = QString::fromUtf8(bytes);
    } else if (type == kUtf16Data) {
        text.reserve(bytes.size() / 2);
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            text.append(QChar(char16_t(std::uint8_t(bytes[i]) << 8 | std::uint8_t(bytes[i + 1]))));
    }
    text.remove(QChar(0));
    return text.trimmed();
}

}  // namespace

EmbeddedTags parseMp4(BoundedFile& file)
{
    EmbeddedTags tags;
    const std::optional<Box> moov = findBox(file, 0, file.size(), "moov");
    if (!moov)
        return tags;
    tags.duration = movieDuration(file, *moov);
    std::optional<Box> box = findBox(file, moov->payload, moov->end, "udta");
    if (box)
        box = findBox(file, box->payload, box->end, "meta");
    if (!box)
        return tags;
    // "meta" is a full box (version and flags first) in MP4, a plain one in older QuickTime files.
    Box meta = *box;
    if (!hasAt(file.read(meta.payload, 8), 4, "hdlr"))
        meta.payload += 4;
    const std::optional<Box> ilst = findBox(file, meta.payload, meta.end, "ilst");
    if (!ilst)
        return tags;
    tags.title = itemText(file, *ilst, "\xA9nam");
    tags.artist = itemText(file, *ilst, "\xA9" "ART");
    if (const auto cover = itemData(file, *ilst, "covr", kMaxPictureBytes))
        tags.picture = extractImageFromBytes(cover->second);
    return tags;
}

}  // namespace qel::tags
