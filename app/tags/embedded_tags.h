#pragma once

// What the tag reader finds inside one audio file, before the service turns it into a result.

#include "bounded_file.h"

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qel::tags {

enum class PictureFormat { Jpeg, Png };

struct Picture {
    QByteArray bytes;
    PictureFormat format = PictureFormat::Jpeg;
};

struct EmbeddedTags {
    QString title;  // empty when the file names none
    QString artist;
    std::optional<std::chrono::milliseconds> duration;
    std::optional<Picture> picture;
};

// Recognises the container by its first bytes and reads what it holds; an unreadable or unknown
// file gives what could be read, at worst nothing.
EmbeddedTags extractMetadataFromFile(const QString& path);

// The first JPEG or PNG in `bytes`, cut at its end marker; pictures below 128 bytes do not count.
std::optional<Picture> extractImageFromBytes(QByteArrayView bytes);

// ID3v2 at the start of `file`; `head` holds the file's first bytes (10 at least to say anything).
EmbeddedTags readId3Tag(BoundedFile& file, QByteArrayView head);
// An ID3v2 text frame's value; values separated by NUL are joined with " / ".
std::optional<QString> decodeId3Text(QByteArrayView frame);

// A picture block or box is read only up to this size.
inline constexpr qint64 kMaxPictureBytes = 10 * 1024 * 1024;
// A comment block or packet holds at most this much (a FLAC block's length field cannot say more).
inline constexpr qint64 kMaxCommentBytes = 16 * 1024 * 1024;

// The fields of a Vorbis comment (from its vendor length on): TITLE and ARTIST, several values
// joined with " / ", and, unless `tags` has a picture, the first one of METADATA_BLOCK_PICTURE. A
// comment cut short gives what came before the cut.
void readVorbisComment(QByteArrayView comment, EmbeddedTags& tags);
// The length given by a FLAC STREAMINFO block's data.
std::optional<std::chrono::milliseconds> flacStreamDuration(QByteArrayView info);
// An Ogg Vorbis, Opus or FLAC stream: its comment, picture and length (from the last page). None
// when the file does not begin with such a stream.
std::optional<EmbeddedTags> parseOgg(BoundedFile& file);

// An MP4 or QuickTime file: the title, artist and picture of its item list and the movie's length.
EmbeddedTags parseMp4(BoundedFile& file);

// `samples` less `skipped` at `rate` a second; none when that is not positive or past a year
// (what a damaged header says).
std::optional<std::chrono::milliseconds> samplesToDuration(std::optional<qint64> samples, qint64 skipped, qint64 rate);

// Length of the MPEG audio starting at `offset`: a Xing, Info or VBRI header's frame count when
// the first frame carries one, else the first frame's bit rate over the rest of the file.
std::optional<std::chrono::milliseconds> probeMpegDuration(BoundedFile& file, qint64 offset);

inline bool hasAt(QByteArrayView bytes, qsizetype at, QByteArrayView magic)
{
    return at >= 0 && bytes.size() >= at + magic.size() && bytes.sliced(at, magic.size()) == magic;
}

inline std::uint32_t bigEndian32(QByteArrayView b, qsizetype at)
{
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16
        | std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

inline std::uint32_t littleEndian32(QByteArrayView b, qsizetype at)
{
    return std::uint32_t(std::uint8_t(b[at + 3])) << 24 | std::uint32_t(std::uint8_t(b[at + 2])) << 16
        | std::uint32_t(std::uint8_t(b[at + 1])) << 8 | std::uint8_t(b[at]);
}

// Seven low bits of each of four bytes, most significant first.
inline std::uint32_t synchsafe32(QByteArrayView b, qsizetype at)
{
    return std::uint32_t(std::uint8_t(b[at]) & 0x7F) << 21 | std::uint32_t(std::uint8_t(b[at + 1]) & 0x7F) << 14
        | std::uint32_t(std::uint8_t(b[at + 2]) & 0x7F) << 7 | (std::uint8_t(b[at + 3]) & 0x7F);
}

}  // namespace qel::tags
