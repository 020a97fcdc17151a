/*
 * Picks a parser by the first bytes of a file and returns whatever tags, length or picture that
 * parser finds. WAV and bare MPEG audio yield only a length, and an unrecognised container is
 * searched for an embedded picture. The parsers read through one BoundedFile, so a length field
 * that overstates its block gives a short or empty result, which they check for.
 */
#include "embedded_tags.h"

#include <algorithm>

namespace qel::tags {

namespace {

using std::chrono::milliseconds;

constexpr qint64 kUnknownContainerBytes = 2 * 1024 * 1024;
constexpr qsizetype kMinPictureBytes = 128;
constexpr qint64 kWavFormatBytes = 40;
constexpr qint64 kCanonicalWavHeader = 44;

// Whole seconds of the data after a canonical 44-byte header, at the "fmt " chunk's byte rate.
std::optional<milliseconds> parseWavDuration(BoundedFile& file)
{
    // Chunks begin after the 12 bytes of "RIFF", the size and "WAVE".
    qint64 pos = 12;
    while (pos < file.size() - 8) {
        const QByteArray header = file.read(pos, 8);
        if (header.size() < 8)
            return {};
        const qint64 size = littleEndian32(header, 4);
        if (size <= 0)
            return {};
        if (!hasAt(header, 0, "fmt ")) {
            // RIFF pads chunks to an even length: a 5-byte chunk advances the position by 8 + 5 +
            // 1 = 14.
            pos += 8 + size + (size & 1);
            continue;
        }
        const QByteArray format = file.read(pos + 8, std::min(size, kWavFormatBytes));
        if (format.size() < 12)
            return {};
        const qint64 byteRate = littleEndian32(format, 8);
        if (byteRate <= 0)
            return {};
        // Integer division drops the fraction: 1764044 bytes at 176400 bytes per second give 10
        // seconds. Anything under one second counts as unknown.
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
        // The first header byte holds the last-block flag and the type, so the mask keeps the
        // other 24 bits: 84 00 00 28 is a final block of type 4 with 40 bytes.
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
        // Advances by the full declared length even when the comment was read only in part or a
        // picture was too large to read, so the next header is found.
        pos += length;
        if (last)
            break;
    }
    return tags;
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
    // The closing PNG chunk: zero length, its name and its checksum. The search passes 12
    // explicitly because the array also holds a terminator.
    static constexpr char pngEnd[] = "\0\0\0\0IEND\xAE\x42\x60\x82";
    const qsizetype n = bytes.size();
    qsizetype start = 0;
    std::optional<PictureFormat> format;
    // The sizes are signed, so input of 8 bytes or fewer skips the loop. The first signature found
    // decides, and no later one is tried.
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
        // Takes the last end marker, since a thumbnail inside the JPEG can carry its own and the
        // first would cut the picture short. With no marker the rest of the bytes are kept.
        const qsizetype end = picture.lastIndexOf(QByteArrayView("\xFF\xD9"));
        if (end >= 2)
            picture.truncate(end + 2);
    }
    // Drops a fragment too small to be a real picture, such as a chance signature match near the
    // end.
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
        return parseMp4(file);
    if (std::uint8_t(head[0]) == 0xFF && (std::uint8_t(head[1]) & 0xE0) == 0xE0)
        return onlyDuration(probeMpegDuration(file, 0));
    // Only the first 2 MiB are searched, which bounds the memory used for a large unknown file.
    return onlyPicture(extractImageFromBytes(file.read(0, kUnknownContainerBytes)));
}

}  // namespace qel::tags
