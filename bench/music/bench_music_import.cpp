// bench_music_import [TRACKS]: builds a folder of TRACKS files (1,000 by default), shows the music
// screen with one playlist, and drops the whole folder's files onto it, as the user would. The
// import reads the tags on the reader's workers, appends the tracks, shows them, saves the
// playlists and hands the queue to the player. A 1 ms timer on the event loop measures the longest
// the loop was kept from its work. Prints the time until the tracks are shown and saved.

#include "app_fixture.h"
#include "await_task.h"
#include "track_folder.h"

#include "core/app_root.h"
#include "core/session.h"
#include "screens/music/music_library.h"
#include "screens/music/music_lists.h"
#include "screens/music/music_screen.h"
#include "shell/navigation.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace qel;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QEL_SECRET_BACKEND", "file");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    const QStringList paths = benchtracks::makeListedFolder(dir.filePath(QStringLiteral("music")), count);

    for (int run = 1; run <= 3; ++run) {
        // A fresh profile each run: nothing remembered by the reader, no covers written yet.
        std::unique_ptr<AppRoot> root = test::makeRoot(dir.filePath(QStringLiteral("app%1").arg(run)));
        std::shared_ptr<Session> session = test::makeSession(*root, QStringLiteral("u1"));
        PageStack stack;
        Navigator nav(&stack);
        {
            MusicScreen screen(*session, nav, {{QStringLiteral("embedded"), true}});
            screen.resize(1280, 750);
            screen.show();
            test::await(screen.loaded());
            screen.library()->createPlaylist(QStringLiteral("Всё"));

            qint64 longestGap = 0;
            QElapsedTimer sinceTick;
            QTimer ticker;
            ticker.setTimerType(Qt::PreciseTimer);
            ticker.setInterval(1);
            QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
            QElapsedTimer total;
            total.start();
            sinceTick.start();
            ticker.start();
            test::await(screen.dropFiles(paths));
            const qint64 shownMs = total.elapsed();
            test::await(screen.library()->flush());
            const qint64 savedMs = total.elapsed();
            longestGap = std::max(longestGap, sinceTick.elapsed());
            ticker.stop();
            if (screen.trackList()->model()->rowCount() != count)
                qFatal("%d of %d tracks shown", screen.trackList()->model()->rowCount(), count);
            std::printf("run %d: shown %lld ms, saved %lld ms (longest event-loop stall %lld ms)\n", run, shownMs,
                        savedMs, longestGap);
            std::fflush(stdout);
        }
        test::closeSession(session);
        test::closeRoot(root);
    }
    return 0;
}
