// The local store at the sizes a long-used account reaches: one conversation of 10,000 or
// 100,000 messages (a new message saved into it, a burst of 50, and the history opened), a flood
// of channel posts and the flush behind it, and the search over 100 conversations holding 100,000 messages. Real files, real SQLite, real AES-GCM;
// wall-clock times, since the work runs on worker threads, and for the saves the CPU time of the
// whole process (every thread) per save, until the rows are on disk. The search also reports the
// longest stall of the event loop and the CPU time of every thread per search.

#include "await_task.h"
#include "core/app_root.h"
#include "storage/local_store_key.h"
#include "storage/local_store_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <time.h>

using namespace qel;

namespace {

const QStringList kWords = {QStringLiteral("привет"), QStringLiteral("завтра"), QStringLiteral("встреча"),
                            QStringLiteral("hello"),  QStringLiteral("project"), QStringLiteral("deadline"),
                            QStringLiteral("кофе"),   QStringLiteral("music"),   QStringLiteral("weekend"),
                            QStringLiteral("report"), QStringLiteral("фото"),    QStringLiteral("ok")};

QString plaintextFor(int i)
{
    QString text;
    for (int w = 0; w < 8; ++w) {
        if (w)
            text += QLatin1Char(' ');
        text += kWords[(i * 7 + w * 3) % kWords.size()];
    }
    if (i % 100 == 0)
        text += QStringLiteral(" keyword-rare");
    return text;
}

ChatMessage messageFor(const QString& peer, int i)
{
    ChatMessage m;
    m.id = QStringLiteral("%1-m%2").arg(peer).arg(i, 6, 10, QLatin1Char('0'));
    m.senderId = i % 2 ? QStringLiteral("me") : peer;
    m.receiverId = i % 2 ? peer : QStringLiteral("me");
    // An envelope-sized content: what the server stores for an end-to-end encrypted message.
    m.content = QStringLiteral("{\"v\":1,\"h\":\"") + QString(120, QLatin1Char('A' + i % 26)) + QStringLiteral("\",\"c\":\"") +
                QString(160, QLatin1Char('a' + i % 26)) + QStringLiteral("\"}");
    m.createdAt = IsoTime((1700000000000LL + qint64(i) * 60000) * 1000, true);
    if (i % 3 == 0)
        m.readAt = IsoTime((1700000000000LL + qint64(i) * 60000 + 5000) * 1000, true);
    return m;
}

LocalStoreService* g_store = nullptr;

void fillChat(const QString& peer, int count)
{
    QList<ChatMessage> messages;
    QHash<QString, QString> plains;
    messages.reserve(count);
    for (int i = 0; i < count; ++i) {
        messages.append(messageFor(peer, i));
        plains.insert(messages.last().id, plaintextFor(i));
    }
    test::await(g_store->saveChatHistory(peer, messages, plains));
    test::await(g_store->flush());
}

// A root over a fresh folder and the local store of one user, as a session makes it.
struct Fixture {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<LocalStoreKey> key;
    std::unique_ptr<LocalStoreService> store;
    Fixture()
    {
        AppOptions options;
        options.paths = AppPaths::under(dir->path());
        options.server = ServerEndpoint(QStringLiteral("127.0.0.1:1"));
        root = std::make_unique<AppRoot>(options);
        test::await(root->start());
        key = std::make_unique<LocalStoreKey>(root->secrets(), QStringLiteral("me"));
        store = std::make_unique<LocalStoreService>(root->preferences(), *key, options.paths.tempDir + QStringLiteral("/media"));
        g_store = store.get();
    }
    ~Fixture()
    {
        test::await(store->flush());
        g_store = nullptr;
        store.reset();
        test::await(root->shutdown());
    }
};

// Longest gap between the ticks of a 1 ms timer while `task` runs: how long the loop was blocked.
template<typename T>
double maxLoopGapMs(QCoro::Task<T>&& task)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 worst = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    timer.start();
    test::await(std::move(task));
    worst = std::max(worst, clock.nsecsElapsed() - last);
    return double(worst) / 1e6;
}

// CPU time of the whole process, every thread.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// What the process has handed to write() so far (every thread), in MB.
double processWrittenMb()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toDouble() / 1e6;
    return 0;
}

// One new message into a long chat, until it is on disk; `cpu_ms` is the CPU time per message.
void saveIntoLongChat(benchmark::State& st, int length)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), length);
    auto& store = *f.store;
    // The chat as an open screen has it: read once, and one message in after the long fill
    // (whose first write after it folds the fill into the file).
    test::await(store.loadChatMessages(QStringLiteral("peer")));
    test::await(store.saveChatMessage(QStringLiteral("peer"), messageFor(QStringLiteral("peer"), length), plaintextFor(length)));
    test::await(store.flush());
    int i = length + 1;
    double cpu = 0;
    for (auto _ : st) {
        const double before = processCpuMs();
        ChatMessage m = messageFor(QStringLiteral("peer"), i);
        test::await(store.saveChatMessage(QStringLiteral("peer"), m, plaintextFor(i)));
        test::await(store.flush());
        cpu += processCpuMs() - before;
        ++i;
    }
    st.counters["cpu_ms"] = cpu / double(st.iterations());
}

void BM_NewMessageInto100k(benchmark::State& st) { saveIntoLongChat(st, 100000); }
BENCHMARK(BM_NewMessageInto100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// 50 messages arriving at once into a chat of 100,000, until all are on disk.
void BM_Burst50Into100k(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 100000);
    auto& store = *f.store;
    test::await(store.loadChatMessages(QStringLiteral("peer")));
    int i = 100000;
    double cpu = 0;
    for (auto _ : st) {
        const double before = processCpuMs();
        std::vector<QCoro::Task<>> saves;
        for (int k = 0; k < 50; ++k, ++i)
            saves.push_back(store.saveChatMessage(QStringLiteral("peer"), messageFor(QStringLiteral("peer"), i), plaintextFor(i)));
        for (auto& save : saves)
            test::await(std::move(save));
        test::await(store.flush());
        cpu += processCpuMs() - before;
    }
    st.counters["cpu_ms"] = cpu / double(st.iterations());
}
BENCHMARK(BM_Burst50Into100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Sends into a chat of 100,000, each with its acknowledgement: the send stored under its local id,
// the chat of the server's id looked up (as the ack path does, by the id alone), and the send
// written over as the server's message. `per_s` is the sends a second.
void BM_SendAndAckInto100k(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 100000);
    auto& store = *f.store;
    int i = 100000;
    for (auto _ : st) {
        for (int k = 0; k < 100; ++k, ++i) {
            ChatMessage m = messageFor(QStringLiteral("peer"), i);
            m.senderId = QStringLiteral("me");
            m.receiverId = QStringLiteral("peer");
            const QString serverId = m.id;
            m.id = QStringLiteral("local-%1").arg(i);
            test::await(store.saveChatMessage(QStringLiteral("peer"), m, plaintextFor(i)));
            if (test::await(store.chatOfMessage(serverId)))
                st.SkipWithError("the server's id is stored already");
            const QString localId = std::exchange(m.id, serverId);
            test::await(store.replaceChatMessage(QStringLiteral("peer"), localId, m, plaintextFor(i)));
        }
        test::await(store.flush());
    }
    st.counters["per_s"] = benchmark::Counter(double(st.iterations()) * 100, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendAndAckInto100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

ChannelMessage postFor(int n)
{
    ChannelMessage m;
    m.id = QStringLiteral("post%1").arg(n);
    m.channelId = QStringLiteral("chan");
    m.senderId = QStringLiteral("bob");
    m.content = plaintextFor(n);
    m.createdAt = IsoTime((1700000000000LL + qint64(n) * 1000) * 1000, true);
    return m;
}

// 5,000 posts into a channel as fast as they come, none awaited, until all are on disk.
void BM_ChannelFlood5000(benchmark::State& st)
{
    Fixture f;
    auto& store = *f.store;
    int n = 0;
    for (auto _ : st) {
        std::vector<QCoro::Task<>> saves;
        for (int k = 0; k < 5000; ++k, ++n)
            saves.push_back(store.saveChannelMessage(QStringLiteral("chan"), postFor(n)));
        for (auto& save : saves)
            test::await(std::move(save));
        test::await(store.flush());
    }
}
BENCHMARK(BM_ChannelFlood5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The last flush at the end of a flood: a channel that holds 10,000 posts takes 500 more without
// waiting, and the time is what the flush behind them takes, as when the program ends then.
void BM_ChannelFlushAfter500Into10k(benchmark::State& st)
{
    Fixture f;
    auto& store = *f.store;
    QList<ChannelMessage> history;
    for (int n = 0; n < 10000; ++n)
        history.append(postFor(n));
    test::await(store.saveChannelHistory(QStringLiteral("chan"), history));
    test::await(store.flush());
    int n = 10000;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<QCoro::Task<>> saves;
        for (int k = 0; k < 500; ++k, ++n)
            saves.push_back(store.saveChannelMessage(QStringLiteral("chan"), postFor(n)));
        for (auto& save : saves)
            test::await(std::move(save));
        st.ResumeTiming();
        test::await(store.flush());
    }
}
BENCHMARK(BM_ChannelFlushAfter500Into10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SaveChatMessageInto10k(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 10000);
    auto& store = *f.store;
    int i = 10000;
    for (auto _ : st) {
        ChatMessage m = messageFor(QStringLiteral("peer"), i);
        test::await(store.saveChatMessage(QStringLiteral("peer"), m, plaintextFor(i)));
        ++i;
    }
}
BENCHMARK(BM_SaveChatMessageInto10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The same until both rows are on disk in SQLite (the save itself returns before that).
void BM_SaveChatMessageInto10kOnDisk(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 10000);
    auto& store = *f.store;
    test::await(store.flush());
    int i = 10000;
    for (auto _ : st) {
        ChatMessage m = messageFor(QStringLiteral("peer"), i);
        test::await(store.saveChatMessage(QStringLiteral("peer"), m, plaintextFor(i)));
        test::await(store.flush());
        ++i;
    }
}
BENCHMARK(BM_SaveChatMessageInto10kOnDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The first open after start-up or sign-in: read, decrypt and parse the whole history.
void BM_LoadChatMessages10kCold(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 10000);
    auto& store = *f.store;
    qsizetype n = 0;
    for (auto _ : st) {
        store.resetSessionCache();
        n = test::await(store.loadChatMessages(QStringLiteral("peer"))).size();
    }
    st.counters["messages"] = double(n);
}
BENCHMARK(BM_LoadChatMessages10kCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// What an opening chat reads first after a restart: its newest messages with their texts.
void BM_OpenChat10kFirstScreenCold(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 10000);
    auto& store = *f.store;
    qsizetype n = 0;
    for (auto _ : st) {
        store.resetSessionCache();
        const std::optional<ChatTail> tail = test::await(store.loadChatTail(QStringLiteral("peer")));
        n = tail ? tail->messages.size() : 0;
    }
    st.counters["messages"] = double(n);
}
BENCHMARK(BM_OpenChat10kFirstScreenCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_LoadChatMessages10kWarm(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 10000);
    auto& store = *f.store;
    for (auto _ : st)
        benchmark::DoNotOptimize(test::await(store.loadChatMessages(QStringLiteral("peer"))).size());
}
BENCHMARK(BM_LoadChatMessages10kWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The server's copy of a chat as the history reader hands it over, in parts.
MessageStream streamOf(const QList<ChatMessage>& server)
{
    auto at = std::make_shared<qsizetype>(0);
    return [server, at]() -> QList<ChatMessage> {
        const QList<ChatMessage> part = server.mid(*at, 4096);
        *at += part.size();
        return part;
    };
}

ReconcileRequest selfRequest()
{
    ReconcileRequest request;
    request.selfId = QStringLiteral("me");
    return request;
}

// The server's whole history of a chat of 100,000 laid over the stored rows, as a chat does when
// it opens: nothing changed (every row read and compared, none written), and 10,000 new messages
// at its end (the ones that came while away: inserted without their texts).
void reconcileBench(benchmark::State& st, int arrived)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 100000);
    auto& store = *f.store;
    QList<ChatMessage> server;
    server.reserve(100000 + arrived);
    for (int i = 0; i < 100000 + arrived; ++i)
        server.append(messageFor(QStringLiteral("peer"), i));
    qsizetype written = 0;
    qsizetype missing = 0;
    for (auto _ : st) {
        const ReconcileResult result = test::await(store.reconcileChat(QStringLiteral("peer"), streamOf(server), selfRequest()));
        test::await(store.flush());
        written = result.rowsWritten;
        missing = result.missing.size();
    }
    st.counters["rows_written"] = double(written);
    st.counters["missing"] = double(missing);
}
void BM_ReconcileUnchanged100k(benchmark::State& st) { reconcileBench(st, 0); }
void BM_Reconcile10kArrivedInto100k(benchmark::State& st) { reconcileBench(st, 10000); }
BENCHMARK(BM_ReconcileUnchanged100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Reconcile10kArrivedInto100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The load after the chat was read: the history laid over the rows once (the digests stamped), the
// peer's unread messages marked read here, and the server's copy, which has them read (at its own
// time), laid over again. `write_mb` is what that load handed to write(), with its log folded into the file.
void BM_ReconcileAfterReading100k(benchmark::State& st)
{
    Fixture f;
    fillChat(QStringLiteral("peer"), 100000);
    auto& store = *f.store;
    QList<ChatMessage> server;
    server.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        server.append(messageFor(QStringLiteral("peer"), i));
    test::await(store.reconcileChat(QStringLiteral("peer"), streamOf(server), selfRequest()));
    qsizetype written = 0;
    double writeMb = 0;
    for (auto _ : st) {
        st.PauseTiming();
        QStringList unread;
        for (ChatMessage& m : server) {
            if (m.senderId == QStringLiteral("peer") && !m.readAt) {
                unread.append(m.id);
                m.readAt = IsoTime(m.createdAt.microsSinceEpoch() + 7000000, true);
            }
        }
        test::await(store.markMessagesAsRead(QStringLiteral("peer"), unread, IsoTime::nowUtc()));
        test::await(store.flush());
        test::await(store.rows().logFolded());
        const double writtenBefore = processWrittenMb();
        st.ResumeTiming();
        const ReconcileResult result = test::await(store.reconcileChat(QStringLiteral("peer"), streamOf(server), selfRequest()));
        test::await(store.flush());
        st.PauseTiming();
        // With what folding its log into the file writes.
        test::await(store.rows().logFolded());
        written = result.rowsWritten;
        writeMb += processWrittenMb() - writtenBefore;
        // The next round reads them anew.
        for (int i = 0; i < server.size(); ++i)
            server[i].readAt = messageFor(QStringLiteral("peer"), i).readAt;
        test::await(store.reconcileChat(QStringLiteral("peer"), streamOf(server), selfRequest()));
        st.ResumeTiming();
    }
    st.counters["rows_written"] = double(written);
    st.counters["write_mb"] = writeMb / double(st.iterations());
}
BENCHMARK(BM_ReconcileAfterReading100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void searchBench(benchmark::State& st, const QString& query, bool cold)
{
    Fixture f;
    for (int c = 0; c < 100; ++c)
        fillChat(QStringLiteral("peer%1").arg(c, 3, 10, QLatin1Char('0')), 1000);
    auto& store = *f.store;
    qsizetype hits = 0;
    double worstGap = 0;
    double cpu = 0;
    for (auto _ : st) {
        if (cold) {
            st.PauseTiming();
            store.resetSessionCache();
            st.ResumeTiming();
        }
        QList<MessageSearchResult> results;
        auto run = [&]() -> QCoro::Task<> { results = co_await store.searchAllMessages(query); };
        const double before = processCpuMs();
        worstGap = std::max(worstGap, maxLoopGapMs(run()));
        cpu += processCpuMs() - before;
        hits = results.size();
    }
    st.counters["hits"] = double(hits);
    st.counters["max_loop_gap_ms"] = worstGap;
    // Every thread's: on a busy machine the wall time says more of the others than of the search.
    st.counters["cpu_ms"] = cpu / double(st.iterations());
}

void BM_Search100kRareCold(benchmark::State& st) { searchBench(st, QStringLiteral("KEYWORD-rare"), true); }
void BM_Search100kRareWarm(benchmark::State& st) { searchBench(st, QStringLiteral("keyword-rare"), false); }
void BM_Search100kCommonCold(benchmark::State& st) { searchBench(st, QStringLiteral("привет"), true); }
BENCHMARK(BM_Search100kRareCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Search100kRareWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Search100kCommonCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
