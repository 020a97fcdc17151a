#include "embedded_tags.h"

#include <algorithm>

namespace qel::tags {

namespace {

using std::chrono::milliseconds;

constexpr qint64 kUnknownContainerBytes = 2 * 1024 * 1024;
constexpr qint64 kMaxPictureBytes = 10 * 1024 * 1024;
constexpr qsizetype kMinPictureBytes = 128;
constexpr qint64 kWavFormatBytes = 40;
constexpr qint64 kCanonicalWavHeader = 44;

// Whole seconds of the data after a canonical 44-byte header, at the "fmt " chunk's byte rate.
std::optional<milliseconds> parseWavDuration(BoundedFile& file)
{
    qint64 pos = 12;
    while (pos < file.size() - 8) {
        const QByteArray header = file.read(pos, 8);
        if (header.size() < 8)
            return {};
        const qint64 size = littleEndian32(header, 4);
        if (size <= 0)
            return {};
        if (!hasAt(header, 0, "fmt ")) {
            pos += 8 + size + (size & 1);
            continue;
        }
        const QByteArray format = file.read(pos + 8, std::min(size, kWavFormatBytes));
        if (format.size() < 12)
            return {};
        const qint64 byteRate = littleEndian32(format, 8);
        if (byteRate <= 0)
            return {};
        const qint64 seconds = (file.size() - kCanonicalWavHeader) / byteRate;
        if (seconds <= 0)
            return {};
        return milliseconds(seconds * 1000);
    }
    return {};
}

// STREAMINFO gives the length and the VORBIS_COMMENT block the title and artist; each PICTURE
// block replaces the picture of an earlier one.
EmbeddedTags parseFlac(BoundedFile& file)
{
    EmbeddedTags tags;
    qint64 pos = 4;
    for (;;) {
        const QByteArray header = file.read(pos, 4);
        if (header.size() < 4)
            break;
        const bool last = std::uint8_t(header[0]) & 0x80;
        const int type = std::uint8_t(header[0]) & 0x7F;
        const qint64 length = bigEndian32(header, 0) & 0xFFFFFF;
        pos += 4;
        if (type == 0 && length >= 18) {
            const QByteArray info = file.read(pos, 18);
            if (info.size() == 18)
                tags.duration = flacStreamDuration(info);
        } else if (type == 4) {
            readVorbisComment(file.read(pos, std::min(length, kMaxCommentBytes)), tags);
        } else if (type == 6 && length <= kMaxPictureBytes) {
            tags.picture = extractImageFromBytes(file.read(pos, length));
        }
        pos += length;
        if (last)
            break;
    }
    return tags;
}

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

// The picture of moov/udta/meta/ilst/covr/data, wherever the moov box stands in the file.
std::optional<Picture> parseMp4(BoundedFile& file)
{
    auto box = findBox(file, 0, file.size(), "moov");
    if (box)
        box = findBox(file, box->payload, box->end, "udta");
    if (box)
        box = findBox(file, box->payload, box->end, "meta");
    if (!box)
        return {};
    // "meta" is a full box (version and flags first) in MP4, a plain one in older QuickTime files.
    Box meta = *box;
    if (!hasAt(file.read(meta.payload, 8), 4, "hdlr"))
        meta.payload += 4;
    box = findBox(file, meta.payload, meta.end, "ilst");
    if (box)
        box = findBox(file, box->payload, box->end, "covr");
    if (box)
        box = findBox(file, box->payload, box->end, "data");
    if (!box || box->end - box->payload < 8)
        return {};
    // The data box starts with its type and locale, 4 bytes each.
    const qint64 start = box->payload + 8;
    return extractImageFromBytes(file.read(start, std::min(box->end - start, kMaxPictureBytes)));
}

EmbeddedTags onlyDuration(std::optional<milliseconds> duration)
{
    EmbeddedTags tags;
    tags.duration = duration;
    return tags;
}

EmbeddedTags onlyPicture(std::optional<Picture> picture)
{
    EmbeddedTags tags;
    tags.picture = std::move(picture);
    return tags;
}

}  // namespace

std::optional<Picture> extractImageFromBytes(QByteArrayView bytes)
{
    static constexpr char pngEnd[] = "\0\0\0\0IEND\xAE\x42\x60\x82";
    const qsizetype n = bytes.size();
    qsizetype start = 0;
    std::optional<PictureFormat> format;
    for (; start < n - 8; ++start) {
        const auto b = std::uint8_t(bytes[start]);
        if (b == 0xFF && hasAt(bytes, start + 1, "\xD8\xFF")) {
            format = PictureFormat::Jpeg;
            break;
        }
        if (b == 0x89 && hasAt(bytes, start + 1, "PNG")) {
            format = PictureFormat::Png;
            break;
        }
    }
    if (!format)
        return {};
    QByteArrayView picture = bytes.sliced(start);
    if (*format == PictureFormat::Png && picture.size() >= 12) {
        const qsizetype end = picture.indexOf(QByteArrayView(pngEnd, 12), 8);
        if (end >= 0)
            picture.truncate(end + 12);
    } else if (*format == PictureFormat::Jpeg && picture.size() >= 4) {
        const qsizetype end = picture.lastIndexOf(QByteArrayView("\xFF\xD9"));
        if (end >= 2)
            picture.truncate(end + 2);
    }
    if (picture.size() < kMinPictureBytes)
        return {};
    return Picture{picture.toByteArray(), *format};
}

EmbeddedTags extractMetadataFromFile(const QString& path)
{
    BoundedFile file(path);
    if (!file.isOpen())
        return {};
    const QByteArray head = file.read(0, 16);
    if (head.size() < 4)
        return {};
    if (hasAt(head, 0, "ID3"))
        return readId3Tag(file, head);
    if (hasAt(head, 0, "RIFF") && hasAt(head, 8, "WAVE"))
        return onlyDuration(parseWavDuration(file));
    if (hasAt(head, 0, "fLaC"))
        return parseFlac(file);
    if (hasAt(head, 0, "OggS")) {
        if (std::optional<EmbeddedTags> ogg = parseOgg(file))
            return std::move(*ogg);
        // Not a stream it knows: a picture inside is all it can give.
    }
    if (hasAt(head, 4, "ftyp") || hasAt(head, 4, "moov"))
        return onlyPicture(parseMp4(file));
    if (std::uint8_t(head[0]) == 0xFF && (std::uint8_t(head[1]) & 0xE0) == 0xE0)
        return onlyDuration(probeMpegDuration(file, 0));
    return onlyPicture(extractImageFromBytes(file.read(0, kUnknownContainerBytes)));
}

}  // namespace qel::tags
