// The direct chat end to end, offscreen, with every frame painted for real:
//   cold open 10,000 / 100,000   after a restart: the screen made, the stored history read,
//                                decrypted from the store and shown, until its first paint
//   warm open 100,000            the chat's window already in memory (opened before in the session)
//   scroll 100,000               from the first message to the last: paint and layout time of
//                                every frame, the pages of the window read between frames
//   receive in 10,000            a note to oneself arriving in the open chat: from its
//                                decryption to the end of the paint that shows it
// Wall-clock times in milliseconds. `--quick` runs the 10,000 figures only, `--open` leaves out
// the receive figure, `--no-scroll` the scroll; `--scroll-10k` scrolls the chat of 10,000 too.

#include "chat_bench.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "e2ee/crypto_service.h"
#include "history_view/history_view.h"
#include "screens/chat/chat_screen.h"
#include "shell/navigation.h"
#include "storage/local_store_service.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QLabel>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include <time.h>
#include <unistd.h>

using namespace qel;
using namespace qel::bench;

namespace {

// Waits until `view` has painted rows; the time from `clock`'s start to the end of that paint.
class PaintClock : public QObject {
public:
    PaintClock(HistoryView* view, QElapsedTimer& clock) : _view(view), _clock(clock)
    {
        view->viewport()->installEventFilter(this);
    }
    qint64 painted = -1;
    bool armed = true;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && armed && _view->source() && _view->source()->count() > 0
            && _view->firstVisible() >= 0) {
            _view->viewport()->removeEventFilter(this);
            QCoreApplication::sendEvent(watched, event);  // the paint itself, then the clock
            painted = _clock.nsecsElapsed();
            armed = false;
            return true;
        }
        return false;
    }

private:
    HistoryView* _view;
    QElapsedTimer& _clock;
};

// Opens the chat with the peer and gives the time to its first paint of messages.
double openToFirstPaint(App& app)
{
    AppUser peer;
    peer.id = kPeer;
    peer.displayName = QStringLiteral("Собеседник");
    QElapsedTimer clock;
    clock.start();
    auto* screen = new ChatScreen(*app.session, *app.nav, route_args::Chat{peer, {}, true}.toArgs());
    const qint64 made = clock.nsecsElapsed();
    qint64 shown = -1;
    const auto listed = [&] {
        if (shown < 0)
            shown = clock.nsecsElapsed();
    };
    const QMetaObject::Connection onReset = QObject::connect(&screen->history(), &ChatHistory::reset, screen, listed);
    const QMetaObject::Connection onInserted = QObject::connect(&screen->history(), &ChatHistory::inserted, screen, listed);
    PaintClock paint(screen->historyView(), clock);
    app.stack->push(screen);
    while (paint.painted < 0 && clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    // The screen outlives this frame: a warm open lists nothing before its first paint, and the
    // scroll's window read anew would write `shown` in whatever frame is there by then.
    QObject::disconnect(onReset);
    QObject::disconnect(onInserted);
    std::printf("  (screen made %.1f ms, history listed %.1f ms)\n", ms(made), ms(shown));
    return ms(paint.painted);
}

void closeChat(App& app)
{
    QWidget* top = app.stack->top();
    app.stack->remove(top);
    delete top;
    QApplication::processEvents();
}

struct Stats {
    double worst = 0, p99 = 0, p50 = 0;
    size_t frames = 0;
    size_t worstAt = 0;  // which frame
    size_t over8 = 0;    // frames over 8 ms
};

Stats stats(std::vector<qint64> ns)
{
    Stats s;
    if (ns.empty())
        return s;
    s.worstAt = size_t(std::max_element(ns.begin(), ns.end()) - ns.begin());
    s.over8 = size_t(std::count_if(ns.begin(), ns.end(), [](qint64 n) { return n > 8'000'000; }));
    std::sort(ns.begin(), ns.end());
    s.frames = ns.size();
    s.worst = ms(ns.back());
    s.p99 = ms(ns[std::min(ns.size() - 1, size_t(double(ns.size()) * 0.99))]);
    s.p50 = ms(ns[ns.size() / 2]);
    return s;
}

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double residentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(getpagesize()) / (1024.0 * 1024.0) : 0;
}

struct ScrollStats {
    Stats wall;  // as the user waits for the frame
    Stats cpu;   // the work of the frame itself, without the time the machine gave others
    Stats idle;  // thread CPU between frames: the rows made ready ahead of the scroll
};

// Every frame of a scroll from the chat's first message to its last, 90 pixels a frame (a fast
// fling). The chat holds a window of its messages: where the view meets the end of what is
// loaded, the next page comes from the store between frames, as the event loop turns.
ScrollStats scrollEndToEnd(HistoryView* view, ChatHistory& history)
{
    test::await(history.showAround(QStringLiteral("m-0000000")));
    QApplication::processEvents();
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(0);
    view->viewport()->repaint();
    std::vector<qint64> wall;
    std::vector<qint64> cpu;
    std::vector<qint64> idle;
    QElapsedTimer t;
    QElapsedTimer waiting;
    for (int guard = 0; guard < 400000; ++guard) {
        if (bar->value() >= bar->maximum()) {
            if (history.atEnd())
                break;
            // The end of the window: the page after it is read off the event loop.
            waiting.start();
            while (bar->value() >= bar->maximum() && !history.atEnd() && waiting.elapsed() < 10000)
                QApplication::processEvents(QEventLoop::AllEvents, 1);
            continue;
        }
        t.start();
        const qint64 cpu0 = threadCpuNs();
        bar->setValue(bar->value() + 90);
        const qint64 cpu1 = threadCpuNs();
        view->viewport()->repaint();
        cpu.push_back(threadCpuNs() - cpu0);
        wall.push_back(t.nsecsElapsed());
        if (cpu.back() > 8'000'000)
            std::printf("  (frame %zu at %d: layout %.2f ms, paint %.2f ms of thread CPU; rows %d-%d)\n", cpu.size() - 1,
                        bar->value(), ms(cpu1 - cpu0), ms(threadCpuNs() - cpu1), view->firstVisible(), view->lastVisible());
        // Outside the clock, as the event loop would between frames: left queued, the posted
        // events pile up and every new one scans them all.
        const qint64 idle0 = threadCpuNs();
        QApplication::processEvents();
        idle.push_back(threadCpuNs() - idle0);
        if (idle.back() > 8'000'000)
            std::printf("  (between frames %zu and %zu: %.2f ms of thread CPU)\n", idle.size() - 1, idle.size(), ms(idle.back()));
    }
    return {stats(std::move(wall)), stats(std::move(cpu)), stats(std::move(idle))};
}

// Turns the event loop until the chat's opening is done (its stored part shown, the server
// asked); the longest turn meanwhile.
double settle(App& app, ChatHistory& history)
{
    // Not on this frame: after the time-out the wait ends later, when this frame is gone.
    const auto drained = std::make_shared<bool>(false);
    spawn([](Session* session, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await session->steps().drained();
        *done = true;
    }(app.session.get(), drained));
    QElapsedTimer wait;
    wait.start();
    QElapsedTimer turn;
    double held = 0;
    while ((history.isLoading() || !*drained) && wait.elapsed() < 60000) {
        turn.start();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        held = std::max(held, ms(turn.nsecsElapsed()));
    }
    return held;
}

// A note to oneself arriving in the open notes chat of `count` messages: decryption to paint.
void receiveInOpenChat(const QString& folder, int count)
{
    App app(folder);
    {
        // The notes chat, stored: the same rows as any chat.
        std::mt19937 rng(3);
        QList<ChatMessage> messages;
        QHash<QString, QString> plains;
        qint64 t = QDateTime(QDate(2024, 1, 1), QTime(9, 0)).toMSecsSinceEpoch() * 1000;
        for (int i = 0; i < count; ++i) {
            ChatMessage m;
            m.id = QStringLiteral("n-%1").arg(i);
            m.senderId = m.receiverId = kMe;
            m.content = QStringLiteral("{}");
            t += 60'000'000;
            m.createdAt = IsoTime(t, true);
            plains.insert(m.id, kWords[int(rng() % kWords.size())]);
            messages.append(m);
        }
        test::await(app.session->localStore().saveChatHistory(kMe, messages, plains));
    }
    AppUser notes = AppUser::savedMessages(kMe);
    auto* screen = new ChatScreen(*app.session, *app.nav, route_args::Chat{notes, {}, true}.toArgs());
    app.stack->push(screen);
    ChatHistory& history = screen->history();
    settle(app, history);
    for (int i = 0; i < 30; ++i)
        QApplication::processEvents();

    std::vector<qint64> toPaint;
    std::vector<qint64> arrivalToPaint;
    for (int k = 0; k < 20; ++k) {
        const QString envelope = test::await(app.session->crypto().encryptForPeer(kMe, QStringLiteral("новое %1").arg(k)));
        ChatMessage m;
        m.id = QStringLiteral("live-%1").arg(k);
        m.senderId = m.receiverId = kMe;
        m.content = envelope;
        m.createdAt = IsoTime::nowUtc();
        QElapsedTimer clock;
        clock.start();
        qint64 decrypted = -1;
        PaintClock paint(screen->historyView(), clock);
        paint.armed = false;
        // The clock is armed by the decryption itself: the next paint after it is the one.
        auto c = QObject::connect(&history, &ChatHistory::changed, [&](int row) {
            if (decrypted < 0 && history.at(row).message.id == m.id && history.at(row).text) {
                decrypted = clock.nsecsElapsed();
                paint.armed = true;
            }
        });
        history.receiveNew(m);
        while ((decrypted < 0 || paint.painted < 0) && clock.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        QObject::disconnect(c);
        if (decrypted >= 0 && paint.painted >= 0) {
            toPaint.push_back(paint.painted - decrypted);
            arrivalToPaint.push_back(paint.painted);
        }
    }
    const Stats s = stats(toPaint);
    const Stats a = stats(arrivalToPaint);
    std::printf("receive in open chat of %d: decryption -> painted  p50 %.2f ms, worst %.2f ms (%zu messages); "
                "arrival -> painted p50 %.2f ms, worst %.2f ms\n",
                count, s.p50, s.worst, s.frames, a.p50, a.worst);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Cold opens each start the program anew over the same folder; warm opens reopen the chat in
// one program. Medians of `rounds`, and the slowest.
void openFigures(int count, bool scroll, int rounds)
{
    QTemporaryDir dir;
    {
        App app(dir.path());
        fillStore(app.session->localStore(), kPeer, count);
    }
    std::vector<double> cold;
    double held = 0;
    for (int i = 0; i < rounds; ++i) {
        App app(dir.path());
        cold.push_back(openToFirstPaint(app));
        // What comes behind the first paint (the ids, the server asked): how long the event
        // loop is held while it does.
        held = std::max(held, settle(app, app.session->chat(kPeer)));
        closeChat(app);
    }
    std::printf("cold open %d from the store: first paint median %.1f ms, slowest %.1f ms (%d starts); "
                "what comes behind it holds the event loop at most %.1f ms\n",
                count, median(cold), *std::max_element(cold.begin(), cold.end()), rounds, held);

    App app(dir.path());
    openToFirstPaint(app);
    ChatHistory& history = app.session->chat(kPeer);
    // The window in memory, as after the chat was shown once.
    settle(app, history);
    closeChat(app);
    std::vector<double> warm;
    for (int i = 0; i < rounds; ++i) {
        warm.push_back(openToFirstPaint(app));
        if (i + 1 < rounds)
            closeChat(app);
    }
    std::printf("warm open %d in memory: first paint median %.1f ms, slowest %.1f ms (%d opens)\n", count, median(warm),
                *std::max_element(warm.begin(), warm.end()), rounds);
    if (scroll) {
        auto* screen = static_cast<ChatScreen*>(app.stack->top());
        const double before = residentMiB();
        const ScrollStats s = scrollEndToEnd(screen->historyView(), history);
        std::printf("  (resident memory %.0f MiB before the scroll, %.0f MiB after it)\n", before, residentMiB());
        std::printf("scroll %d end to end: %zu frames; wall worst %.2f ms (frame %zu), p99 %.2f ms, p50 %.2f ms, "
                    "%zu over 8 ms; thread CPU worst %.2f ms (frame %zu), p99 %.2f ms, p50 %.2f ms, %zu over 8 ms\n",
                    count, s.wall.frames, s.wall.worst, s.wall.worstAt, s.wall.p99, s.wall.p50, s.wall.over8, s.cpu.worst,
                    s.cpu.worstAt, s.cpu.p99, s.cpu.p50, s.cpu.over8);
        std::printf("  (between frames, rows made ready ahead: thread CPU worst %.2f ms, p99 %.2f ms, p50 %.2f ms)\n",
                    s.idle.worst, s.idle.p99, s.idle.p50);
    }
    closeChat(app);
}

}  // namespace

int main(int argc, char** argv)
{
    benchEnvironment();
    QApplication app(argc, argv);
    AppTheme::apply();
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    const bool receiveOnly = app.arguments().contains(QStringLiteral("--receive"));
    const bool openOnly = app.arguments().contains(QStringLiteral("--open"));
    const int envRounds = qEnvironmentVariableIntValue("QEL_BENCH_ROUNDS");
    const int rounds = envRounds > 0 ? envRounds : 5;
    if (!receiveOnly)
        openFigures(10000, app.arguments().contains(QStringLiteral("--scroll-10k")), rounds);
    if (!openOnly) {
        QTemporaryDir dir;
        receiveInOpenChat(dir.path(), 10000);
    }
    if (!quick)
        openFigures(100000, !app.arguments().contains(QStringLiteral("--no-scroll")), rounds);
    return 0;
}
