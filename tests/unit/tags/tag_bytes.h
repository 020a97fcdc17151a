#pragma once

// Builders of the byte layouts the tag reader meets, for files that no Debian tool writes.

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <algorithm>

namespace tagbytes {

inline QByteArray be32(quint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray le32(quint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToLittleEndian(v, b.data());
    return b;
}

inline QByteArray le16(quint16 v)
{
    QByteArray b(2, Qt::Uninitialized);
    qToLittleEndian(v, b.data());
    return b;
}

inline QByteArray synchsafe(quint32 v)
{
    const char b[4] = {char(v >> 21 & 0x7F), char(v >> 14 & 0x7F), char(v >> 7 & 0x7F), char(v & 0x7F)};
    return QByteArray(b, 4);
}

inline QByteArray id3Frame(int major, const QByteArray& id, const QByteArray& data, quint8 formatFlags = 0)
{
    return id + (major == 4 ? synchsafe(data.size()) : be32(data.size())) + char(0) + char(formatFlags) + data;
}

// A text frame's data: the encoding byte and the encoded text.
inline QByteArray text(char encoding, const QByteArray& bytes)
{
    return char(encoding) + bytes;
}

// A tag whose size field says `size` (at least the body's size); the rest is padding.
inline QByteArray id3Tag(int major, QByteArray body, quint8 flags = 0, int size = 0)
{
    if (size > body.size())
        body.append(QByteArray(size - body.size(), '\0'));
    return QByteArray("ID3") + char(major) + char(0) + char(flags) + synchsafe(body.size()) + body;
}

// An FF after every FF, which a reader of an unsynchronised tag takes out again.
inline QByteArray unsynchronise(const QByteArray& bytes)
{
    QByteArray out;
    for (char c : bytes) {
        out.append(c);
        if (quint8(c) == 0xFF)
            out.append('\0');
    }
    return out;
}

// An MPEG-1 Layer III frame of 128 kbit/s at 44.1 kHz, mono, silent.
inline QByteArray mpegFrame()
{
    return QByteArray("\xFF\xFB\x90\xC4", 4) + QByteArray(413, '\0');
}

// Pictures of exactly `size` bytes (at least 20).
inline QByteArray png(int size)
{
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(size - 20, 'p') + QByteArray("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
}

inline QByteArray jpeg(int size)
{
    return QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(size - 6, 'j') + QByteArray("\xFF\xD9", 2);
}

// RIFF/WAVE with a 16-byte format chunk of `byteRate` and a data chunk whose size field says
// `dataClaim`; the caller sizes the file.
inline QByteArray wavHeader(quint32 byteRate, quint32 dataClaim, const QByteArray& chunksBeforeFormat = {})
{
    const QByteArray format = le16(1) + le16(2) + le32(byteRate / 4) + le32(byteRate) + le16(4) + le16(16);
    return "RIFF" + le32(36 + dataClaim) + "WAVE" + chunksBeforeFormat + "fmt " + le32(16) + format + "data"
        + le32(dataClaim);
}

inline QByteArray flacBlock(bool last, int type, const QByteArray& data)
{
    return char((last ? 0x80 : 0) | type) + be32(data.size()).mid(1) + data;
}

inline QByteArray streamInfo(quint64 sampleRate, quint64 samples)
{
    const quint64 packed = sampleRate << 44 | quint64(1) << 41 | quint64(15) << 36 | samples;  // stereo, 16 bit
    QByteArray b(34, '\0');
    qToBigEndian(packed, b.data() + 10);
    return b;
}

inline QByteArray box(const QByteArray& type, const QByteArray& payload)
{
    return be32(8 + payload.size()) + type + payload;
}

// A box with the 64-bit size form.
inline QByteArray largeBox(const QByteArray& type, const QByteArray& payload)
{
    QByteArray size(8, Qt::Uninitialized);
    qToBigEndian(quint64(16 + payload.size()), size.data());
    return be32(1) + type + size + payload;
}

// An item of an MP4 item list: one data box of the well-known `dataType` (1 UTF-8, 2 UTF-16,
// 13 JPEG) holding `value`.
inline QByteArray mp4Item(const QByteArray& type, quint32 dataType, const QByteArray& value)
{
    return box(type, box("data", be32(dataType) + be32(0) + value));
}

// moov/mvhd and moov/udta/meta/ilst with `items`; `fullMeta` adds the version and flags that MP4
// puts before the meta box's children. The default mvhd says no length (a time scale of 0).
inline QByteArray moovWith(const QByteArray& items, bool fullMeta = true, const QByteArray& mvhd = QByteArray(100, '\0'))
{
    const QByteArray meta = QByteArray(fullMeta ? 4 : 0, '\0') + box("hdlr", QByteArray(25, '\0')) + box("ilst", items);
    return box("moov", box("mvhd", mvhd) + box("udta", box("meta", meta)));
}

inline QByteArray moovWithCover(const QByteArray& picture, bool fullMeta = true)
{
    return moovWith(mp4Item("covr", 13, picture), fullMeta);
}

inline QByteArray le64(quint64 v)
{
    QByteArray b(8, Qt::Uninitialized);
    qToLittleEndian(v, b.data());
    return b;
}

inline QByteArray be16(quint16 v)
{
    QByteArray b(2, Qt::Uninitialized);
    qToBigEndian(v, b.data());
    return b;
}

// An mvhd box's data: version 0 with 32-bit times and length, version 1 with 64-bit ones.
inline QByteArray mvhd(int version, quint32 scale, quint64 length)
{
    QByteArray head = char(version) + QByteArray(3, '\0');
    if (version == 1) {
        QByteArray length64(8, Qt::Uninitialized);
        qToBigEndian(length, length64.data());
        head += QByteArray(16, '\0') + be32(scale) + length64;
    } else {
        head += QByteArray(8, '\0') + be32(scale) + be32(quint32(length));
    }
    return head + QByteArray(80, '\0');
}

// A Vorbis comment: the vendor string, then the "KEY=value" fields.
inline QByteArray vorbisComment(const QList<QByteArray>& fields, const QByteArray& vendor = "qel tests")
{
    QByteArray b = le32(vendor.size()) + vendor + le32(fields.size());
    for (const QByteArray& f : fields)
        b += le32(f.size()) + f;
    return b;
}

// A FLAC PICTURE block's data (a front cover) around `picture`.
inline QByteArray flacPicture(const QByteArray& picture, const QByteArray& mime = "image/jpeg")
{
    return be32(3) + be32(mime.size()) + mime + be32(0) + be32(24) + be32(24) + be32(24) + be32(0)
        + be32(picture.size()) + picture;
}

// The pages of one Ogg stream carrying `packets`, each packet laced into segments of 255 bytes and
// at most `segmentsPerPage` segments to a page; the last page carries `granule`, the others 0.
inline QList<QByteArray> oggPages(quint32 serial, const QList<QByteArray>& packets, qint64 granule, int segmentsPerPage = 255)
{
    struct Segment {
        int size;
        bool packetStart;
    };
    QList<Segment> segments;
    QByteArray data;
    for (const QByteArray& packet : packets) {
        qsizetype left = packet.size();
        bool first = true;
        do {
            const int n = int(std::min<qsizetype>(left, 255));
            segments.append({n, first});
            first = false;
            left -= n;
            if (left == 0 && n == 255)
                segments.append({0, false});  // a packet of whole segments ends with an empty one
        } while (left > 0);
        data += packet;
    }
    QList<QByteArray> pages;
    qsizetype at = 0;
    for (qsizetype first = 0; first < segments.size(); first += segmentsPerPage) {
        const qsizetype count = std::min<qsizetype>(segmentsPerPage, segments.size() - first);
        const bool last = first + count == segments.size();
        const char flags = char((first == 0 ? 0x02 : 0) | (segments[first].packetStart ? 0 : 0x01) | (last ? 0x04 : 0));
        QByteArray lacing;
        qsizetype size = 0;
        for (qsizetype i = first; i < first + count; ++i) {
            lacing += char(segments[i].size);
            size += segments[i].size;
        }
        pages << "OggS" + QByteArray(1, '\0') + flags + le64(last ? quint64(granule) : 0) + le32(serial)
                + le32(quint32(pages.size())) + le32(0) + char(count) + lacing + data.mid(at, size);
        at += size;
    }
    return pages;
}

inline QByteArray oggStream(quint32 serial, const QList<QByteArray>& packets, qint64 granule, int segmentsPerPage = 255)
{
    QByteArray out;
    for (const QByteArray& page : oggPages(serial, packets, granule, segmentsPerPage))
        out += page;
    return out;
}

inline QByteArray vorbisIdentification(quint32 rate)
{
    return "\x01vorbis" + le32(0) + char(1) + le32(rate) + le32(0) + le32(0) + le32(0) + char(0xB8) + char(1);
}

inline QByteArray opusHead(quint16 preSkip)
{
    return "OpusHead" + QByteArray(1, '\1') + char(2) + le16(preSkip) + le32(48000) + le16(0) + char(0);
}

}  // namespace tagbytes
