// The chat's window over a long history, with the real store on disk (wall-clock and CPU in
// milliseconds; quote a RelWithDebInfo build):
//   --new     one note to oneself arriving in an open chat of 100,000 stored messages (or the
//             count after --stored): the CPU time of the whole process (every thread) from its
//             arrival until its text is in the window and its row with the text on disk, the first
//             after the open apart (it pays the process's first use of each path); then bursts of
//             50 at once, until all are
//   --memory  a chat of 100,000 open in its screen and scrolled from its first message to its
//             last: resident memory after the scroll and the peak (VmHWM) of this process, which
//             holds the session, the chat's source and view
//   --away    a peer's 10,000 messages (or the count after --away-count) waiting on the local test
//             server while the user was away: from the chat's screen made to the first paint of
//             the newest messages and of their texts, and the rate at which all of them are
//             decrypted; the memory at the screen made and its peak until all are open, and the
//             bytes the server sent meanwhile (what its process handed to write()). The peer
//             sends them through its own chat first: 10,000 take seconds, 100,000 about twenty
//             minutes (its store looks each acked id up over all its rows)
// Each mode is best run in a process of its own (the memory figure needs that).

#include "app_fixture.h"
#include "chat_bench.h"
#include "test_server.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "e2ee/crypto_service.h"
#include "history_view/history_view.h"
#include "screens/chat/chat_screen.h"
#include "shell/navigation.h"
#include "storage/local_store_service.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include <time.h>

using namespace qel;
using namespace qel::bench;

namespace {

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "VmRSS" or "VmHWM" of this process in MiB.
double statusMiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field)) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Starts this process's peak memory (VmHWM) over from what is resident now.
bool resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write("5") == 1;
}

// "wchar:" of another process: the bytes it handed to write() so far.
qint64 writtenBy(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return 0;
}

// Waits inside the event loop, asleep between events: a loop that polled beside it counted its own
// spinning as the CPU of what it waited for (10 ms of the first message after the open, while the
// worker prepared its statements).
template<typename F>
bool waitUntil(F done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs + 1);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void drain(Session& session)
{
    test::await(session.steps().drained());
    test::await(session.localStore().flush());
}

// --- one new message --------------------------------------------------------------------------

void newMessages(int stored)
{
    QTemporaryDir dir;
    {
        App app(dir.path());
        fillStore(app.session->localStore(), kMe, stored);
    }
    App app(dir.path());
    Session& session = *app.session;
    ChatHistory& notes = session.chat(kMe);
    test::await(notes.open());  // the stored window; the server is not there
    drain(session);
    int n = 0;
    const auto arriving = [&](int count) {
        QList<ChatMessage> out;
        for (int k = 0; k < count; ++k, ++n) {
            ChatMessage m;
            m.id = QStringLiteral("live-%1").arg(n);
            m.senderId = m.receiverId = kMe;
            m.content = test::await(session.crypto().encryptForPeer(kMe, QStringLiteral("новое сообщение %1").arg(n)));
            m.createdAt = IsoTime::nowUtc();
            out.append(m);
        }
        return out;
    };
    const auto shown = [&](const QList<ChatMessage>& messages) {
        for (const ChatMessage& m : messages) {
            const int row = notes.indexOf(m.id);
            if (row < 0 || !notes.at(row).text)
                return false;
        }
        return true;
    };
    std::vector<double> one;
    std::vector<double> oneWall;
    for (int i = 0; i < 20; ++i) {
        const QList<ChatMessage> m = arriving(1);
        drain(session);
        QElapsedTimer wall;
        wall.start();
        const double before = processCpuMs();
        notes.receiveNew(m.first());
        waitUntil([&] { return shown(m); }, 10000);
        drain(session);
        one.push_back(processCpuMs() - before);
        oneWall.push_back(ms(wall.nsecsElapsed()));
    }
    std::vector<double> burst;
    std::vector<double> burstWall;
    for (int i = 0; i < 5; ++i) {
        const QList<ChatMessage> messages = arriving(50);
        drain(session);
        QElapsedTimer wall;
        wall.start();
        const double before = processCpuMs();
        for (const ChatMessage& m : messages)
            notes.receiveNew(m);
        waitUntil([&] { return shown(messages); }, 20000);
        drain(session);
        burst.push_back(processCpuMs() - before);
        burstWall.push_back(ms(wall.nsecsElapsed()));
    }
    const std::vector<double> after(one.begin() + 1, one.end());
    std::printf("one new message into an open chat of %d: CPU of the first after the open %.2f ms, of the next %zu "
                "median %.2f ms, worst %.2f ms; wall median %.2f ms (the window %d rows)\n",
                stored, one.front(), after.size(), median(after), *std::max_element(after.begin(), after.end()),
                median(oneWall), notes.count());
    std::printf("a burst of 50 into it: CPU median %.1f ms, worst %.1f ms; wall median %.1f ms, worst %.1f ms (%zu bursts)\n",
                median(burst), *std::max_element(burst.begin(), burst.end()), median(burstWall),
                *std::max_element(burstWall.begin(), burstWall.end()), burst.size());
}

// --- memory -----------------------------------------------------------------------------------

// The store is filled here; the chat is opened and scrolled in a process of its own, so that its
// peak is its own.
void memoryScrolled()
{
    const QString peer = kPeer;
    QTemporaryDir dir;
    {
        App app(dir.path());
        fillStore(app.session->localStore(), peer, 100000);
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-open"), dir.path()});
    child.waitForFinished(600000);
}

void memoryOpen(const QString& folder)
{
    const QString peer = kPeer;
    App app(folder);
    const double started = statusMiB("VmRSS:");
    AppUser other;
    other.id = peer;
    other.displayName = QStringLiteral("Собеседник");
    auto* screen = new ChatScreen(*app.session, *app.nav, route_args::Chat{other, {}, true}.toArgs());
    app.stack->push(screen);
    ChatHistory& history = screen->history();
    waitUntil([&] { return !history.isLoading(); }, 20000);
    drain(*app.session);
    const double opened = statusMiB("VmRSS:");
    HistoryView* view = screen->historyView();
    test::await(history.showAround(QStringLiteral("m-0000000")));
    QApplication::processEvents();
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(0);
    int frames = 0;
    int pages = 0;
    QObject::connect(&history, &ChatHistory::inserted, &history, [&pages](int, int count) { pages += count > 1 ? 1 : 0; });
    while (!(history.atEnd() && bar->value() >= bar->maximum()) && frames < 2'000'000) {
        if (bar->value() >= bar->maximum()) {
            waitUntil([&] { return bar->value() < bar->maximum() || history.atEnd(); }, 10000);
            continue;
        }
        bar->setValue(bar->value() + 90);
        view->viewport()->repaint();
        QApplication::processEvents();
        ++frames;
    }
    drain(*app.session);
    std::printf("chat of 100,000 open and scrolled end to end (%d frames, %d pages read): resident %.0f MiB (%.0f MiB "
                "before the screen, %.0f MiB open), peak %.0f MiB; the window %d rows\n",
                frames, pages, statusMiB("VmRSS:"), started, opened, statusMiB("VmHWM:"), history.count());
}

// --- messages that came while away ------------------------------------------------------------

void cameWhileAway(int count)
{
    TestServer server;
    if (!server.isRunning()) {
        std::printf("the test server did not start: %s\n", qPrintable(server.errorString()));
        return;
    }
    const TestUser me = server.createUser(QStringLiteral("away_me"), {}, QStringLiteral("password123"),
                                          QStringLiteral("Я"), QStringLiteral("away_me"));
    const TestUser peer = server.createUser(QStringLiteral("away_peer"), {}, QStringLiteral("password123"),
                                            QStringLiteral("Собеседник"), QStringLiteral("away_peer"));
    if (!server.makeFriends(me, peer)) {
        std::printf("no friends made\n");
        return;
    }
    QTemporaryDir mine;
    QTemporaryDir theirs;
    {
        // The user's keys are on the server; then the user is away.
        auto root = test::makeRoot(mine.path(), server.address());
        auto session = test::makeSession(*root, me);
        test::await(session->crypto().ensureKeysPublished());
        test::closeSession(session);
        test::closeRoot(root);
    }
    {
        auto root = test::makeRoot(theirs.path(), server.address());
        auto sender = test::makeSession(*root, peer);
        test::await(sender->crypto().ensureKeysPublished());
        sender->connectSocket();
        waitUntil([&] { return sender->connection().isConnected(); }, 10000);
        ChatHistory& chat = sender->chat(me.id);
        QElapsedTimer sending;
        sending.start();
        QString last;
        for (int i = 0; i < count; ++i) {
            last = test::await(chat.send(QStringLiteral("сообщение %1, пока тебя не было").arg(i)));
            // Not too far ahead of the server's acks.
            if (i % 200 == 199)
                waitUntil([&] { return chat.indexOf(last) < 0; }, 30000);
        }
        waitUntil([&] { return chat.indexOf(last) < 0; }, 60000);
        std::printf("  (%d messages sent in %.1f s)\n", count, double(sending.elapsed()) / 1000.0);
        test::await(sender->steps().drained());
        test::closeSession(sender);
        test::closeRoot(root);
    }

    App app(mine.path(), server.address(), [&me](AppRoot& root) { return test::openSession(root, me); });
    AppUser other;
    other.id = peer.id;
    other.displayName = QStringLiteral("Собеседник");
    const double residentAtOpen = statusMiB("VmRSS:");
    const bool peakFromOpen = resetPeak();
    const qint64 sentAtOpen = writtenBy(server.processId());
    QElapsedTimer clock;
    clock.start();
    auto* screen = new ChatScreen(*app.session, *app.nav, route_args::Chat{other, {}, true}.toArgs());
    app.stack->push(screen);
    ChatHistory& history = screen->history();
    HistoryView* view = screen->historyView();
    qint64 newestShown = -1;
    qint64 newestTexts = -1;
    qint64 windowAt = -1;
    qint64 allTexts = -1;
    const auto newestVisible = [&] {
        return history.atEnd() && history.count() >= 1 && view->lastVisible() == view->source()->count() - 1
               && view->lastVisible() >= 0;
    };
    const auto visibleHaveTexts = [&] {
        for (int i = std::max(0, view->firstVisible()); i <= view->lastVisible() && i < history.count(); ++i)
            if (!history.at(i).text)
                return false;
        return view->lastVisible() >= 0;
    };
    QObject::connect(&history, &ChatHistory::reset, screen, [&] {
        if (windowAt < 0 && history.count() > 0)
            windowAt = clock.nsecsElapsed();
    });
    int opened = 0;
    qint64 lastFilled = -1;
    QObject::connect(&history, &ChatHistory::textsFilled, screen, [&] {
        ++opened;
        lastFilled = clock.nsecsElapsed();
    });
    // Each paint: is the newest screenful there, and with its texts?
    struct Painted : QObject {
        std::function<void()> after;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() != QEvent::Paint)
                return false;
            o->removeEventFilter(this);
            QCoreApplication::sendEvent(o, e);
            o->installEventFilter(this);
            after();
            return true;
        }
    } painted;
    painted.after = [&] {
        if (newestShown < 0 && newestVisible())
            newestShown = clock.nsecsElapsed();
        if (newestTexts < 0 && newestVisible() && visibleHaveTexts())
            newestTexts = clock.nsecsElapsed();
    };
    view->viewport()->installEventFilter(&painted);
    // The screen opens the chat itself: all are open once its steps are (the last run of texts,
    // which the newest no longer are), and stored once the store has written what they handed it.
    waitUntil([&] { return newestTexts >= 0; }, 600000);
    drain(*app.session);
    allTexts = std::max(lastFilled, newestTexts);
    const qint64 allStored = clock.nsecsElapsed();
    view->viewport()->removeEventFilter(&painted);
    std::printf("came while away, %d messages: the newest screenful painted at %.0f ms (texts at %.0f ms), the window "
                "read at %.0f ms; all opened at %.0f ms, their texts stored at %.0f ms: %.0f messages a second behind "
                "the first paint (%d parts)\n",
                count, ms(newestShown), ms(newestTexts), ms(windowAt), ms(allTexts), ms(allStored),
                double(count) / std::max(1e-9, double(allStored - windowAt) / 1e9), opened);
    drain(*app.session);
    std::printf("  the open of the %d: resident %.0f MiB at the screen made, peak %.0f MiB until all were open%s; "
                "received from the server %.1f MiB\n",
                count, residentAtOpen, statusMiB("VmHWM:"), peakFromOpen ? "" : " (the peak since the process started)",
                double(writtenBy(server.processId()) - sentAtOpen) / 1048576.0);
}

}  // namespace

int main(int argc, char** argv)
{
    benchEnvironment();
    QApplication app(argc, argv);
    AppTheme::apply();
    const QStringList args = app.arguments();
    const bool all = !args.contains(QStringLiteral("--new")) && !args.contains(QStringLiteral("--memory"))
                     && !args.contains(QStringLiteral("--away"));
    // The child of the memory figure does nothing else, so that its peak is the open chat's.
    const qsizetype open = args.indexOf(QStringLiteral("--memory-open"));
    if (open >= 0 && open + 1 < args.size()) {
        memoryOpen(args.at(open + 1));
        return 0;
    }
    const qsizetype stored = args.indexOf(QStringLiteral("--stored"));
    if (all || args.contains(QStringLiteral("--new")))
        newMessages(stored >= 0 && stored + 1 < args.size() ? args.at(stored + 1).toInt() : 100000);
    if (all || args.contains(QStringLiteral("--away"))) {
        const qsizetype away = args.indexOf(QStringLiteral("--away-count"));
        cameWhileAway(away >= 0 && away + 1 < args.size() ? args.at(away + 1).toInt() : 10000);
    }
    if (all || args.contains(QStringLiteral("--memory")))
        memoryScrolled();
    return 0;
}
