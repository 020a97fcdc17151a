// A large attachment in a direct chat, end to end against the local test server over HTTP on
// 127.0.0.1, offscreen, each figure the median of a few runs (wall-clock, milliseconds):
//   bubble shown     from the drop of a 28.6 MB file to the end of the first paint that shows
//                    its bubble
//   message listed   to the first paint that shows the chat's own pending message, after the
//                    upload and the encryption (the first thing a send used to show)
//   delivered        until the peer's chat lists it
//   longest stall    the longest the sender's event loop went without turning meanwhile
//   save             the peer's download, decryption and write of it, from the click
// `--runs N` sets the count (3 by default).

#include "chat_clients.h"

#include "screens/chat/media_controller.h"
#include "screens/chat/pending_uploads.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace qel;
using namespace qel::test;

namespace {

constexpr qsizetype kBytes = 30'000'000;  // "28.6 МБ"

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void dropFile(QWidget* screen, const QString& path)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPointF at(screen->width() / 2.0, screen->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &enter);
    QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &dropped);
}

// Turns the event loop until `done` holds; false after `timeoutMs`.
template<typename F>
bool spinUntil(F done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace

// Run under QtTest, whose waits the two clients' start uses; a failed step ends the run.
class BenchTransfers : public QObject {
    Q_OBJECT
public:
    int runs = 3;
    int result = 1;

private Q_SLOTS:
    void measure() { result = run(); }

private:
    int run();
};

int BenchTransfers::run()
{
    AppTheme::apply();

    TestServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "no test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const TestUser ua = server.createUser(QStringLiteral("benchsender"), {}, QStringLiteral("password123"),
                                          QStringLiteral("Отправитель"), QStringLiteral("bench_sender"));
    const TestUser ub = server.createUser(QStringLiteral("benchpeer"), {}, QStringLiteral("password123"),
                                          QStringLiteral("Получатель"), QStringLiteral("bench_peer"));
    server.makeFriends(ua, ub);
    ChatClient a, b;
    a.start(server, ua, QStringLiteral("Отправитель"));
    b.start(server, ub, QStringLiteral("Получатель"));
    a.openChat(b.record);
    b.openChat(a.record);
    if (!spinUntil([&] { return !a.screen->isLoading() && !b.screen->isLoading(); }, 20000))
        return 1;

    QByteArray bytes(kBytes, Qt::Uninitialized);
    QRandomGenerator rng(5);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), kBytes / 4);
    const QString path = a.dir->filePath(QStringLiteral("large.bin"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != kBytes)
            return 1;
    }

    HistoryView* view = a.screen->historyView();
    std::vector<double> shown, listed, delivered, stalls, saves;
    for (int run = 0; run < runs; ++run) {
        const int before = a.chatWith(b).count();
        const int peerBefore = b.chatWith(a).count();
        qint64 shownNs = -1;
        qint64 listedNs = -1;
        QElapsedTimer clock;
        // The bubble counts as shown when a paint ends with its row on screen.
        const QMetaObject::Connection painted = QObject::connect(view, &HistoryView::rowsPainted, view, [&] {
            if (shownNs < 0 && a.screen->attachments().uploads().count() > 0 && view->lastVisible() >= before)
                shownNs = clock.nsecsElapsed();
            if (listedNs < 0 && a.chatWith(b).count() > before && view->lastVisible() >= before)
                listedNs = clock.nsecsElapsed();
        });
        qint64 stallNs = 0;
        qint64 lastTick = 0;
        QTimer ticker;
        ticker.setInterval(2);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
            const qint64 now = clock.nsecsElapsed();
            stallNs = std::max(stallNs, now - lastTick);
            lastTick = now;
        });
        clock.start();
        ticker.start();
        dropFile(a.screen, path);
        const bool ok = spinUntil([&] { return b.chatWith(a).count() > peerBefore && b.chatWith(a).at(peerBefore).text; }, 60000);
        const qint64 deliveredNs = clock.nsecsElapsed();
        ticker.stop();
        QObject::disconnect(painted);
        if (!ok || shownNs < 0 || listedNs < 0) {
            std::fprintf(stderr, "run %d did not complete\n", run);
            return 1;
        }
        shown.push_back(ms(shownNs));
        listed.push_back(ms(listedNs));
        delivered.push_back(ms(deliveredNs));
        stalls.push_back(ms(stallNs));

        // The peer saves it: downloaded, decrypted, written.
        const int row = b.chatWith(a).count() - 1;
        const QString saved = b.dir->filePath(QStringLiteral("saved-%1.bin").arg(run));
        b.screen->setSavePathChooser([saved](SaveDialogRequest) -> QCoro::Task<std::optional<QString>> { co_return saved; });
        QElapsedTimer save;
        save.start();
        b.screen->mediaControl(row, int(MediaControl::download));
        if (!spinUntil([&] { return QFileInfo(saved).size() == kBytes; }, 60000))
            return 1;
        saves.push_back(ms(save.nsecsElapsed()));
        std::printf("run %d: bubble %.1f, message %.1f, delivered %.1f, stall %.1f, save %.1f\n", run, shown.back(),
                    listed.back(), delivered.back(), stalls.back(), saves.back());
    }
    std::printf("28.6 MB file, median of %d runs (ms):\n", runs);
    std::printf("  bubble shown    %8.1f\n", median(shown));
    std::printf("  message listed  %8.1f\n", median(listed));
    std::printf("  delivered       %8.1f\n", median(delivered));
    std::printf("  longest stall   %8.1f\n", median(stalls));
    std::printf("  save            %8.1f\n", median(saves));
    a.stop();
    b.stop();
    return 0;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BenchTransfers bench;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--runs"));
    if (at > 0 && at + 1 < args.size())
        bench.runs = std::max(1, args[at + 1].toInt());
    char* testArgs[] = {argv[0], const_cast<char*>("-silent")};
    QTest::qExec(&bench, 2, testArgs);
    return bench.result;
}

#include "bench_transfers.moc"
