#pragma once

#include <QByteArrayView>
#include <QFuture>
#include <QString>

namespace qel {

struct AudioTrack;

// The bytes the format of an audio file is told by.
inline constexpr qsizetype kAudioFormatHeadBytes = 64;

// The short name of the format of audio that begins with `head` ("MP3", "FLAC", "OGG", "OPUS",
// "WAV", "M4A", "AAC", ...); empty when the bytes name none.
QString audioFormatName(QByteArrayView head);

// What a track's badge says before (or without) a look at its file: "ГС" for a voice note, the
// format of bytes held in memory, else the extension of its file or of its name, else "AUDIO".
QString audioFormatBadge(const AudioTrack& track);

// The format of the file at `path`, read off the calling thread; `fallback` when the file cannot
// be read or names no format.
QFuture<QString> readAudioFormatName(QString path, QString fallback);

}  // namespace qel
