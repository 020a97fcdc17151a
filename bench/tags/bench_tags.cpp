// bench_tags [TRACKS]: builds a folder of TRACKS files (1,000 by default; MP3 with a 60 KiB
// picture in its tag, VBR MP3, FLAC, M4A and WAV, from the test fixtures), then reads their tags
// through the import's reader while a 1 ms timer runs on the event loop. Prints the time of each
// pass and the longest gap between two ticks of the timer, i.e. the longest the loop was kept
// from its work.

#include "tag_bytes.h"
#include "tags/audio_metadata_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// An ID3v2.3 tag with title, artist and a JPEG-like picture of `pictureBytes`, before the audio
// frames of a bare MPEG file.
QByteArray taggedMp3(const QString& title, const QString& artist, int pictureBytes, const QByteArray& audio,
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

QStringList makeFolder(const QString& folder, int count)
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

struct Pass {
    qint64 ms = 0;
    qint64 longestTickGapMs = 0;
};

Pass readTracks(qel::AudioMetadataService& service, const QStringList& paths)
{
    Pass pass;
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] { pass.longestTickGapMs = std::max(pass.longestTickGapMs, sinceTick.restart()); });
    QFutureWatcher<qel::AudioTrack> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);

    QElapsedTimer total;
    total.start();
    sinceTick.start();
    ticker.start();
    watcher.setFuture(service.readTracks(paths, QStringLiteral("chat-bench"), QStringLiteral("Bench")));
    loop.exec();
    pass.ms = total.elapsed();
    pass.longestTickGapMs = std::max(pass.longestTickGapMs, sinceTick.elapsed());
    if (watcher.future().resultCount() != paths.size())
        qFatal("read %d of %lld tracks", watcher.future().resultCount(), qint64(paths.size()));
    // The first file is a tagged MP3 with a picture.
    const qel::AudioTrack first = watcher.future().resultAt(0);
    if (first.title != QStringLiteral("Песня 0") || !first.coverPath)
        qFatal("the tags of %s were not read", qPrintable(paths.first()));
    return pass;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    const QString folder = dir.filePath(QStringLiteral("music"));
    makeFolder(folder, count);
    // The files as a dialog or a drop hands them over.
    QStringList paths;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
        paths << file.filePath();
    std::printf("%d tracks, %d worker threads\n", count, QThread::idealThreadCount());

    for (int run = 1; run <= 3; ++run) {
        qel::AudioMetadataService service(dir.filePath(QStringLiteral("cache%1/qel_covers").arg(run)));
        const Pass first = readTracks(service, paths);
        const Pass again = readTracks(service, paths);
        std::printf("run %d: read %lld ms (longest event-loop stall %lld ms); again, remembered: %lld ms (%lld ms)\n",
                    run, first.ms, first.longestTickGapMs, again.ms, again.longestTickGapMs);
        std::fflush(stdout);
    }
    return 0;
}
