// Vorbis comments, as FLAC keeps them in a metadata block and Ogg Vorbis and Opus in their second
// header packet, and the Ogg pages around those packets.

#include "embedded_tags.h"

#include <QStringList>

#include <algorithm>

namespace qel::tags {

namespace {

using std::chrono::milliseconds;

// Header packets sit on the first pages; a stream that has not given them by then has none.
constexpr int kMaxHeaderPages = 1024;
// The last page, which holds the stream's final granule position, is at most 65,307 bytes.
constexpr qint64 kOggTailBytes = 128 * 1024;
constexpr qsizetype kOggPageHeader = 27;

std::uint16_t littleEndian16(QByteArrayView b, qsizetype at)
{
    return std::uint16_t(std::uint8_t(b[at + 1]) << 8 | std::uint8_t(b[at]));
}

qint64 littleEndian64(QByteArrayView b, qsizetype at)
{
    return qint64(quint64(littleEndian32(b, at + 4)) << 32 | littleEndian32(b, at));
}

// The packets of the logical stream that begins the file, in order. Pages of other streams
// multiplexed into the file are passed over.
class OggPackets {
public:
    explicit OggPackets(BoundedFile& file) : _file(file) {}

    // The next whole packet; none when the pages end or are damaged, or the packet is too large.
    std::optional<QByteArray> next()
    {
        QByteArray packet;
        for (;;) {
            while (_lace < _lacing.size()) {
                const int n = std::uint8_t(_lacing[_lace++]);
                if (packet.size() + n > kMaxCommentBytes)
                    return {};
                packet.append(_body.constData() + _at, n);
                _at += n;
                if (n < 255)
                    return packet;
            }
            if (!readPage())
                return {};
        }
    }

    std::optional<quint32> serial() const { return _serial; }

private:
    bool readPage()
    {
        while (_pages++ < kMaxHeaderPages) {
            const QByteArray header = _file.read(_pos, kOggPageHeader);
            if (header.size() < kOggPageHeader || !hasAt(header, 0, "OggS") || header[4] != 0)
                return false;
            const int segments = std::uint8_t(header[26]);
            QByteArray lacing = _file.read(_pos + kOggPageHeader, segments);
            if (lacing.size() < segments)
                return false;
            qint64 bodySize = 0;
            for (char c : std::as_const(lacing))
                bodySize += std::uint8_t(c);
            const qint64 bodyAt = _pos + kOggPageHeader + segments;
            _pos = bodyAt + bodySize;
            const quint32 serial = littleEndian32(header, 14);
            if (!_serial)
                _serial = serial;
            if (serial != *_serial)
                continue;
            QByteArray body = _file.read(bodyAt, bodySize);
            if (body.size() < bodySize)
                return false;
            _lacing = std::move(lacing);
            _body = std::move(body);
            _lace = 0;
            _at = 0;
            return true;
        }
        return false;
    }

    BoundedFile& _file;
    qint64 _pos = 0;
    int _pages = 0;
    std::optional<quint32> _serial;
    QByteArray _lacing;
    QByteArray _body;
    qsizetype _lace = 0;
    qsizetype _at = 0;
};

// The granule position of the stream's last page that has one: the count of samples it ends on.
std::optional<qint64> lastGranule(BoundedFile& file, quint32 serial)
{
    const qint64 start = std::max<qint64>(0, file.size() - kOggTailBytes);
    const QByteArray tail = file.read(start, kOggTailBytes);
    for (qsizetype at = tail.lastIndexOf("OggS"); at >= 0; at = at > 0 ? tail.lastIndexOf("OggS", at - 1) : -1) {
        if (tail.size() - at < kOggPageHeader || tail[at + 4] != 0 || littleEndian32(tail, at + 14) != serial)
            continue;
        const qint64 granule = littleEndian64(tail, at + 6);
        if (granule >= 0)  // -1: no packet ends on this page
            return granule;
    }
    return {};
}

// FLAC's STREAMINFO block (without its header): the sample rate and the total of samples.
std::pair<qint64, qint64> streamInfoRateAndSamples(QByteArrayView info)
{
    const auto b = [&](int i) { return qint64(std::uint8_t(info[i])); };
    const qint64 rate = b(10) << 12 | b(11) << 4 | b(12) >> 4;
    const qint64 samples = (b(13) & 0x0F) << 32 | qint64(bigEndian32(info, 14));
    return {rate, samples};
}

}  // namespace

std::optional<milliseconds> samplesToDuration(std::optional<qint64> samples, qint64 skipped, qint64 rate)
{
    // A granule position of a damaged page can be anything: a length past a year is none.
    if (!samples || rate <= 0 || *samples - skipped <= 0 || (*samples - skipped) / rate > 366LL * 24 * 3600)
        return {};
    // In two steps: a damaged rate and count can make the product with 1000 pass the range.
    const qint64 n = *samples - skipped;
    return milliseconds(n / rate * 1000 + n % rate * 1000 / rate);
}

void readVorbisComment(QByteArrayView comment, EmbeddedTags& tags)
{
    QStringList titles;
    QStringList artists;
    qsizetype pos = 0;
    const auto take32 = [&](quint32& value) {
        if (comment.size() - pos < 4)
            return false;
        value = littleEndian32(comment, pos);
        pos += 4;
        return true;
    };
    quint32 vendor = 0;
    quint32 count = 0;
    if (take32(vendor) && vendor <= quint64(comment.size() - pos)) {
        pos += vendor;
        if (!take32(count))
            count = 0;
    }
    // A count that claims more fields than there are ends with the bytes.
    for (quint32 i = 0; i < count; ++i) {
        quint32 length = 0;
        if (!take32(length) || length > quint64(comment.size() - pos))
            break;
        const QByteArrayView field = comment.sliced(pos, length);
        pos += length;
        const qsizetype eq = field.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = field.first(eq).toByteArray().toUpper();
        const QByteArrayView value = field.sliced(eq + 1);
        if (key == "TITLE" || key == "ARTIST") {
            const QString text = QString::fromUtf8(value).trimmed();
            if (!text.isEmpty())
                (key == "TITLE" ? titles : artists) << text;
        } else if (key == "METADATA_BLOCK_PICTURE" && !tags.picture) {
            // A FLAC PICTURE block in Base64; the picture is cut out of it as out of the block.
            const auto decoded = QByteArray::fromBase64Encoding(value.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
            if (decoded)
                tags.picture = extractImageFromBytes(*decoded);
        }
    }
    if (!titles.isEmpty())
        tags.title = titles.join(QStringLiteral(" / "));
    if (!artists.isEmpty())
        tags.artist = artists.join(QStringLiteral(" / "));
}

std::optional<EmbeddedTags> parseOgg(BoundedFile& file)
{
    OggPackets packets(file);
    const std::optional<QByteArray> id = packets.next();
    if (!id || !packets.serial())
        return {};
    EmbeddedTags tags;
    qint64 rate = 0;
    qint64 skipped = 0;
    if (hasAt(*id, 0, "\x01vorbis") && id->size() >= 16) {
        rate = littleEndian32(*id, 12);
        if (const auto comment = packets.next(); comment && hasAt(*comment, 0, "\x03vorbis"))
            readVorbisComment(QByteArrayView(*comment).sliced(7), tags);
    } else if (hasAt(*id, 0, "OpusHead") && id->size() >= 19) {
        rate = 48000;  // granule positions of Opus count at 48 kHz, whatever the input was
        skipped = littleEndian16(*id, 10);
        if (const auto comment = packets.next(); comment && hasAt(*comment, 0, "OpusTags"))
            readVorbisComment(QByteArrayView(*comment).sliced(8), tags);
    } else if (hasAt(*id, 0, "\x7F" "FLAC") && id->size() >= 13 + 4 + 18 && hasAt(*id, 9, "fLaC")) {
        // FLAC in Ogg: STREAMINFO in the first packet, then one metadata block per header packet.
        rate = streamInfoRateAndSamples(QByteArrayView(*id).sliced(17)).first;
        for (int block = 0; block < 64; ++block) {
            const std::optional<QByteArray> packet = packets.next();
            if (!packet || packet->size() < 4)
                break;
            const int type = std::uint8_t(packet->at(0)) & 0x7F;
            if (type == 4)
                readVorbisComment(QByteArrayView(*packet).sliced(4), tags);
            else if (type == 6)
                tags.picture = extractImageFromBytes(QByteArrayView(*packet).sliced(4));
            if (std::uint8_t(packet->at(0)) & 0x80)
                break;
        }
    } else {
        return {};
    }
    tags.duration = samplesToDuration(lastGranule(file, *packets.serial()), skipped, rate);
    return tags;
}

std::optional<milliseconds> flacStreamDuration(QByteArrayView info)
{
    const auto [rate, samples] = streamInfoRateAndSamples(info);
    return samplesToDuration(samples, 0, rate);
}

}  // namespace qel::tags
