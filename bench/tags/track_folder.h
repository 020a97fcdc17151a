#pragma once

// A folder of tracks like a user's music: MP3 with a 60 KiB picture in its tag, VBR MP3, FLAC, M4A
// and WAV from the test fixtures, each padded to the size of a real track.

#include "tag_bytes.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>

#include <random>

namespace benchtracks {

inline QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// An ID3v2.3 tag with title, artist and a JPEG-like picture of `pictureBytes`, before the audio
// frames of a bare MPEG file.
inline QByteArray taggedMp3(const QString& title, const QString& artist, int pictureBytes, const QByteArray& audio,
                     std::mt19937& random)
{
    QByteArray picture("\xFF\xD8\xFF\xE0", 4);
    picture.reserve(pictureBytes);
    while (picture.size() < pictureBytes - 2)
        picture.append(char(random()));
    picture.append("\xFF\xD9", 2);
    using namespace tagbytes;
    const QByteArray frames = id3Frame(3, "TIT2", text(3, title.toUtf8())) + id3Frame(3, "TPE1", text(3, artist.toUtf8()))
        + id3Frame(3, "APIC", text(0, QByteArray("image/jpeg\0\x03\0", 13)) + picture);
    return id3Tag(3, frames, 0, frames.size() + 1024) + audio;
}

inline QStringList makeFolder(const QString& folder, int count)
{
    QDir().mkpath(folder);
    std::mt19937 random(7);
    const QByteArray audio = fixture("cbr_mpeg1.mp3");
    const QByteArray kinds[] = {fixture("id3v24_utf8_jpeg.mp3"), fixture("streaminfo_picture.flac"),
                                fixture("covr_moov_last.m4a"), fixture("tone.wav")};
    const char* extensions[] = {"mp3", "flac", "m4a", "wav"};
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const int kind = i % 10;  // four in ten tagged MP3, the rest shared among the fixtures
        QString name;
        QByteArray bytes;
        if (kind < 4) {
            name = QStringLiteral("%1.mp3").arg(i, 4, 10, QLatin1Char('0'));
            bytes = taggedMp3(QStringLiteral("Песня %1").arg(i), QStringLiteral("Artist %1").arg(i % 37), 60 * 1024,
                              audio, random);
        } else {
            const int k = (kind - 4) % 4;
            name = QStringLiteral("%1 Artist %2 - Track %1.%3").arg(i, 4, 10, QLatin1Char('0')).arg(i % 37).arg(QLatin1String(extensions[k]));
            bytes = kinds[k];
        }
        const QString path = QDir(folder).filePath(name);
        QFile file(path);
        // Padded to the size of a real track; the padding is a hole and costs no disk.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.resize(4 * 1024 * 1024))
            qFatal("cannot write %s", qPrintable(path));
        paths << path;
    }
    return paths;
}

// The folder made, its files as a dialog or a drop hands them over (by name), and a line saying
// how many there are and how many workers read them.
inline QStringList makeListedFolder(const QString& folder, int count)
{
    makeFolder(folder, count);
    QStringList paths;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
        paths << file.filePath();
    std::printf("%d tracks, %d worker threads\n", count, QThread::idealThreadCount());
    return paths;
}

}  // namespace benchtracks
