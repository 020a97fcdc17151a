/*
 * Names an audio format from the signature in its leading bytes, then builds on that for a track's
 * badge and for a file on disk. Container signatures are tested before the bare MPEG sync, which
 * is only a few bits long. An empty name means unrecognised, and each caller supplies its own
 * substitute.
 */
#include "tags/audio_format.h"

#include "embedded_tags.h"
#include "tags/audio_track.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace qel {

using tags::hasAt;

QString audioFormatName(QByteArrayView head)
{
    if (head.size() < 4)
        return {};
    if (hasAt(head, 0, "ID3"))
        return QStringLiteral("MP3");
    if (hasAt(head, 0, "fLaC"))
        return QStringLiteral("FLAC");
    if (hasAt(head, 0, "OggS")) {
        // The first packet follows the first page's 27-byte header and its segment table.
        const qsizetype packet = head.size() > 26 ? 27 + std::uint8_t(head[26]) : head.size();
        // With one entry in the segment table the packet starts at byte 28. A head too short to
        // hold the entry count puts the offset at its end, where no signature can match.
        if (hasAt(head, packet, "OpusHead"))
            return QStringLiteral("OPUS");
        if (hasAt(head, packet, "\x7F" "FLAC"))
            return QStringLiteral("FLAC");
        return QStringLiteral("OGG");
    }
    if (hasAt(head, 0, "RIFF") && hasAt(head, 8, "WAVE"))
        return QStringLiteral("WAV");
    if (hasAt(head, 0, "FORM") && (hasAt(head, 8, "AIFF") || hasAt(head, 8, "AIFC")))
        return QStringLiteral("AIFF");
    if (hasAt(head, 4, "ftyp") || hasAt(head, 4, "moov"))
        return QStringLiteral("M4A");
    if (hasAt(head, 0, "#!AMR"))
        return QStringLiteral("AMR");
    if (hasAt(head, 0, "\x1A\x45\xDF\xA3"))
        return QStringLiteral("MKA");
    const auto b0 = std::uint8_t(head[0]);
    const auto b1 = std::uint8_t(head[1]);
    // The mask ignores the version and protection bits: 0xF1 gives 0xF0 and is AAC, while 0xFB
    // gives 0xF2 and goes on to the layer test.
    if (b0 == 0xFF && (b1 & 0xF6) == 0xF0)
        return QStringLiteral("AAC");  // ADTS: the MPEG sync with layer 0
    if (b0 == 0xFF && (b1 & 0xE0) == 0xE0) {
        // The two layer bits count downwards: 0xFB yields 1, which is MP3, and 0xFD yields 2,
        // which is MP2. Layer 0 matches no case and ends as unrecognised.
        switch ((b1 >> 1) & 3) {
        case 1: return QStringLiteral("MP3");
        case 2: return QStringLiteral("MP2");
        case 3: return QStringLiteral("MP1");
        }
    }
    return {};
}

namespace {

QString extensionBadge(const QString& name)
{
    // The limit keeps ordinary words after a dot out of the badge: "song.flac" gives FLAC, but
    // "Mr. Smith" gives nothing.
    static const QRegularExpression shortWord(QStringLiteral("^[A-Za-z0-9]{2,4}$"));
    const QString suffix = QFileInfo(name).suffix();
    return shortWord.match(suffix).hasMatch() ? suffix.toUpper() : QString();
}

}  // namespace

QString audioFormatBadge(const AudioTrack& track)
{
    if (track.isVoice)
        return QStringLiteral("ГС");
    if (track.bytes) {
        // first() requires a length within the array, hence the min for short buffers.
        const QString named = audioFormatName(QByteArrayView(*track.bytes).first(std::min(track.bytes->size(), kAudioFormatHeadBytes)));
        if (!named.isEmpty())
            return named;
    }
    QString badge = extensionBadge(track.filePath.value_or(QString()));
    if (badge.isEmpty())
        badge = extensionBadge(track.title);
    return badge.isEmpty() ? QStringLiteral("AUDIO") : badge;
}

QFuture<QString> readAudioFormatName(QString path, QString fallback)
{
    // Path and fallback are captured by value because the task can outlive this call.
    return QtConcurrent::run([path, fallback] {
        tags::BoundedFile file(path);
        const QString named = file.isOpen() ? audioFormatName(file.read(0, kAudioFormatHeadBytes)) : QString();
        return named.isEmpty() ? fallback : named;
    });
}

}  // namespace qel
