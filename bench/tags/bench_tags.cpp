// bench_tags [TRACKS]: builds a folder of TRACKS files (1,000 by default; MP3 with a 60 KiB
// picture in its tag, VBR MP3, FLAC, M4A and WAV, from the test fixtures), then reads their tags
// through the import's reader while a 1 ms timer runs on the event loop. Prints the time of each
// pass and the longest gap between two ticks of the timer, i.e. the longest the loop was kept
// from its work.

#include "track_folder.h"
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
    const QStringList paths = benchtracks::makeListedFolder(dir.filePath(QStringLiteral("music")), count);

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
