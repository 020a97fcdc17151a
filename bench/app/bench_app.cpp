// The real program (`qel`, the build this tool belongs to) against the local test server, as a
// user meets it, on its own virtual display (Xvfb). Each scenario is an account whose chat with one
// friend holds some received messages (bench/app/seed.h); the friend is an independent client
// (qel_e2e_client). Every round starts from a copy of the seeded folders and measures:
//   - start to mapped window: process start to the main window's first expose; start to the main
//     layout's first paint; start to the first screen idle (the end of the last 50 ms in which the
//     event loop was 10% busy or the threads 20% of a core, before five seconds of quiet, time
//     for the unread catch-up's history answers); the memory then and at its peak until then; the
//     CPU until then of all the threads, of the worker that reads list answers (where the
//     catch-up counts) and the event loop's busy time; the bytes the server sent the program (what
//     the server's process handed to write(): it writes nothing else meanwhile);
//   - opening the chat: from the click until the program is quiet again (its history answered and
//     laid over the rows), the event loop's busy time, the CPU of all threads (those that ended on
//     the way too), the memory at the click and its peak since (the kernel's peak started over at
//     the click), the bytes read (sockets and files), handed to write() and received from the
//     server;
//   - for a held history all of the above twice: a first run over the seeded folder reads the
//     chat, and the run measured after it starts over the folder that one left; "100k-unread"
//     keeps the seeded messages unread, so its first run reads them, and measures only the run
//     after that one (the first run after the chat was read: what it rewrites);
//   - RSS after opening the chat, and after scrolling it to its oldest message and back (Home,
//     End);
//   - one new message from the friend into the open chat: event-loop busy time and CPU of the
//     program (all its threads) until it has shown the message and gone quiet;
//   - a burst of 50 messages: the same in all;
//   - "away" ("away-100k"): the first open of a chat whose 10,000 (100,000) messages came while the
//     program was closed: click to the newest message's bubble painted, with its text, until all
//     have rows (the rows of the chat in the message file, read beside the program), and until
//     all rows hold their texts (each row opened with the user's key from the secrets file), with
//     the rate of that.
// The program writes its side of the timing through QEL_BENCH_TRACE (embedding/bench_trace.h).
//
//   bench_app [--data DIR] [--rounds N] [--scenarios empty,10k,100k,away] [--program PATH] [--out FILE.json]
//
// "100k-unread" and "away-100k" run only when named in --scenarios.
//
// Seeding is done once per scenario into DIR (kept for later runs; delete it to seed anew).

#include "probes.h"
#include "seed.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <unistd.h>

using namespace bench;

namespace {

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

void say(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    const QDir source(from);
    for (const QFileInfo& entry : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString target = QDir(to).filePath(entry.fileName());
        if (entry.isDir())
            copyTree(entry.filePath(), target);
        else if (!QFile::copy(entry.filePath(), target))
            fail(QStringLiteral("cannot copy ") + entry.filePath());
    }
}

// Waits (polling the trace and the Qt events of this process) until `done` holds.
bool waitUntil(Trace& trace, int timeoutMs, const std::function<bool()>& done)
{
    const qint64 until = nowUs() + qint64(timeoutMs) * 1000;
    while (true) {
        trace.poll();
        if (done())
            return true;
        if (nowUs() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::msleep(2);
    }
}

// Waits until the program has been quiet for `quietMs`: every 50 ms its event loop under 10% busy
// and all its threads together under 20% of a core (work beside the loop counts too). Gives the
// end of the last busier stretch (the call itself at the earliest), none on time-out.
std::optional<qint64> waitIdle(Trace& trace, const ProcessProbe& probe, int quietMs = 1000, int timeoutMs = 600000)
{
    constexpr qint64 bucket = 50'000;
    qint64 lastActive = nowUs();
    qint64 sampled = nowUs();
    // Only the living threads, read to the nanosecond: the time of those that ended moves by
    // clock ticks, as much as the threshold of a quiet 50 ms.
    const auto living = [&] {
        QHash<qint64, qint64> cpu = probe.threadCpu();
        cpu.remove(ProcessProbe::kEnded);
        return cpu;
    };
    QHash<qint64, qint64> cpu = living();
    const bool ok = waitUntil(trace, timeoutMs, [&] {
        const qint64 now = nowUs();
        if (now - sampled < bucket)
            return false;
        const QHash<qint64, qint64> cpuNow = living();
        const bool busyThreads = ProcessProbe::cpuBetween(cpu, cpuNow) * 5 >= (now - sampled) * 1000;
        const bool busyLoop = (trace.busyAt(now) - trace.busyAt(sampled)) * 10 >= now - sampled;
        if (busyThreads || busyLoop)
            lastActive = now;
        sampled = now;
        cpu = cpuNow;
        return now - lastActive >= qint64(quietMs) * 1000;
    });
    if (!ok)
        return std::nullopt;
    return lastActive;
}

// The friend: one qel_e2e_client over its data folder.
class Friend {
public:
    Friend(const QString& folder, const QString& server, const Seeded& seeded)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QEL_DATA_DIR"), folder);
        env.insert(QStringLiteral("QEL_SERVER_ADDRESS"), server);
        env.insert(QStringLiteral("QEL_SECRET_BACKEND"), QStringLiteral("file"));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral(QEL_E2E_CLIENT_PATH), {seeded.friendLogin, seeded.password});
        const QJsonObject ready = answer(60000);
        if (!ready.value(QStringLiteral("ready")).toBool())
            fail(QStringLiteral("the friend did not start: ") + ready.value(QStringLiteral("error")).toString());
    }
    ~Friend()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.write("{\"cmd\":\"quit\"}\n");
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished(3000);
    }

    // Sends a text; with `ack` gives the server's id of it.
    QString send(const QString& to, const QString& text, bool ack)
    {
        const QJsonObject cmd{{QStringLiteral("cmd"), QStringLiteral("send")},
                              {QStringLiteral("to"), to},
                              {QStringLiteral("text"), text},
                              {QStringLiteral("wait_ack"), ack}};
        _process.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
        const QJsonObject reply = answer(30000);
        if (!reply.value(QStringLiteral("ok")).toBool())
            fail(QStringLiteral("the friend's send failed: ") + reply.value(QStringLiteral("error")).toString());
        return reply.value(QStringLiteral("sent")).toObject().value(QStringLiteral("message_id")).toString();
    }

private:
    QJsonObject answer(int timeoutMs)
    {
        const qint64 until = nowUs() + qint64(timeoutMs) * 1000;
        while (!_process.canReadLine()) {
            if (nowUs() > until || _process.state() == QProcess::NotRunning)
                fail(QStringLiteral("the friend did not answer"));
            _process.waitForReadyRead(100);
        }
        return QJsonDocument::fromJson(_process.readLine()).object();
    }

    QProcess _process;
};

// Figure -> one value per round, in the order they were first taken.
struct Figures {
    QList<std::pair<QString, QList<double>>> values;
    void add(const QString& name, double v)
    {
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& f) { return f.first == name; });
        if (it == values.end())
            it = values.insert(values.end(), {name, {}});
        it->second.append(v);
    }
};

double ms(qint64 us)
{
    return double(us) / 1000.0;
}

// One start of the program over the reader's folder; it ends with the object.
class Program {
public:
    Program(const QString& program, const QString& work, const QString& readerFolder, const QString& server, const QString& tracePath)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QEL_DATA_DIR"), readerFolder);
        env.insert(QStringLiteral("QEL_SERVER_ADDRESS"), server);
        env.insert(QStringLiteral("QEL_SECRET_BACKEND"), QStringLiteral("file"));
        env.insert(QStringLiteral("QEL_BENCH_TRACE"), tracePath);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        _process.setProcessEnvironment(env);
        _process.setStandardOutputFile(work + QStringLiteral("/qel.out"), QIODevice::Append);
        _process.setStandardErrorFile(work + QStringLiteral("/qel.err"), QIODevice::Append);
        started = nowUs();
        _process.start(program, {});
        if (!_process.waitForStarted(10000))
            fail(QStringLiteral("qel did not start"));
        probe.emplace(_process.processId());
    }
    ~Program()
    {
        _process.terminate();
        if (!_process.waitForFinished(20000))
            _process.kill();
        _process.waitForFinished(3000);
    }

    qint64 started = 0;
    std::optional<ProcessProbe> probe;

private:
    QProcess _process;
};

// One round of one scenario: the program started, its first screen, the chat opened; for a held
// history the same again in a second run over the folder the first one left (the chat read
// before), then the rest in the first run's place.
void runRound(const QString& program, const QString& pristine, const QString& work, const Scenario& scenario,
              const Seeded& seeded, Figures& out)
{
    QDir(work).removeRecursively();
    copyTree(pristine, work);
    const QString readerFolder = work + QStringLiteral("/reader");
    ServerProcess server(work + QStringLiteral("/server.json"));
    // What the server hands to write() is what the program receives: it writes nothing else while
    // it runs (its state only when it stops, its log only when verbose).
    const ProcessProbe serverProbe(server.processId());
    const auto received = [&] { return serverProbe.io("wchar:"); };
    const QString newest = seeded.newestId;
    XInput input;
    if (!input.isReady())
        fail(input.error());

    // Start to the first screen idle, and the chat opened until quiet; `prefix` names the run,
    // `receivedAtStart` is what the server had sent before the program started.
    const auto startAndOpen = [&](Trace& trace, Program& qel, const QString& prefix, qint64 receivedAtStart) {
        const ProcessProbe& probe = *qel.probe;
        const qint64 start = qel.started;
        if (!waitUntil(trace, 60000, [&] { return trace.mapped() && trace.painted(QStringLiteral("ChatsList")); }))
            fail(QStringLiteral("the main layout did not show"));
        out.add(prefix + QStringLiteral("start to mapped window, ms"), ms(*trace.mapped() - start));
        out.add(prefix + QStringLiteral("start to main layout painted, ms"), ms(trace.painted(QStringLiteral("MainLayout"))->first - start));
        // Long enough for the server to answer the unread catch-up's history requests.
        const std::optional<qint64> idle = waitIdle(trace, probe, 5000);
        if (!idle)
            fail(QStringLiteral("the first screen never went quiet"));
        out.add(prefix + QStringLiteral("start to first screen idle, ms"), ms(*idle - start));
        qint64 longest = 0;
        for (const auto& s : trace.stallsAfter(start))
            longest = std::max(longest, s.second);
        out.add(prefix + QStringLiteral("longest stall until idle, ms"), ms(longest));
        out.add(prefix + QStringLiteral("RSS at the first screen, MB"), double(probe.rssKb()) / 1024.0);
        out.add(prefix + QStringLiteral("peak RSS until then, MB"), double(probe.peakRssKb()) / 1024.0);
        out.add(prefix + QStringLiteral("CPU until then, ms"), double(ProcessProbe::cpuBetween({}, probe.threadCpu())) / 1e6);
        out.add(prefix + QStringLiteral("CPU of the list reader until then, ms"),
                double(ProcessProbe::cpuBetween({}, probe.threadCpu("list answers"))) / 1e6);
        out.add(prefix + QStringLiteral("event loop busy until then, ms"), ms(trace.busyAt(*idle)));
        out.add(prefix + QStringLiteral("read from sockets and files until then, MB"), double(probe.io("rchar:")) / 1048576.0);
        out.add(prefix + QStringLiteral("received from the server until then, MB"), double(received() - receivedAtStart) / 1048576.0);

        // The friend's row: below the notes row in a list without channels.
        const QRect list = trace.painted(QStringLiteral("ChatsList"))->second;
        const QHash<qint64, qint64> cpuAtClick = probe.threadCpu();
        const qint64 readAtClick = probe.io("rchar:");
        const qint64 writtenAtClick = probe.io("wchar:");
        const qint64 receivedAtClick = received();
        out.add(prefix + QStringLiteral("open: RSS at the click, MB"), double(probe.rssKb()) / 1024.0);
        const bool peakFromClick = probe.resetPeakRss();
        if (!peakFromClick)
            say(QStringLiteral("  the peak memory cannot be started over at the click"));
        const qint64 clicked = nowUs();
        input.click(list.x() + list.width() / 2, list.y() + 76 + 34);
        // An empty chat shows a notice instead of a history.
        auto chatPainted = [&] {
            if (newest.isEmpty())
                return trace.painted(QStringLiteral("chatTopBar")).has_value();
            const QList<Trace::Chat>& chats = trace.chats();
            return !chats.isEmpty() && chats.last().newestId == newest && chats.last().newestHasText;
        };
        if (!waitUntil(trace, 600000, chatPainted))
            fail(QStringLiteral("the chat did not show its newest message"));
        const qint64 shown = newest.isEmpty() ? trace.painted(QStringLiteral("chatTopBar"))->first : trace.chats().last().at;
        out.add(prefix + (scenario.away > 0 ? QStringLiteral("away: click to newest screenful painted, ms")
                                            : QStringLiteral("click to chat painted, ms")),
                ms(shown - clicked));
        if (scenario.away > 0) {
            // The newest message's bubble, with its text or still without.
            for (const Trace::Chat& chat : trace.chats())
                if (chat.at >= clicked && chat.newestId == newest) {
                    out.add(prefix + QStringLiteral("away: click to newest bubble painted, ms"), ms(chat.at - clicked));
                    break;
                }
            const qint64 all = scenario.held + scenario.away;
            std::optional<qint64> rows;
            const bool stored = waitUntil(trace, 600000, [&] {
                rows = storedRows(readerFolder, seeded.readerId, seeded.friendId);
                return rows && *rows >= all;
            });
            if (stored)
                out.add(prefix + QStringLiteral("away: click to all rows stored, ms"), ms(nowUs() - clicked));
            else
                say(QStringLiteral("  the away messages were not all stored (%1 rows)").arg(rows.value_or(-1)));
            // Their texts go into the rows a run at a time, the newest last: once the newest row
            // has its text, every row is counted (opened with the user's key).
            const StoredTexts texts(readerFolder, seeded.readerId, seeded.friendId);
            if (!texts.hasKey())
                say(QStringLiteral("  the reader's local-store key is not in its secrets file"));
            std::optional<qint64> withText;
            qint64 lookedAt = 0;
            const bool opened = stored && texts.hasKey() && waitUntil(trace, 600000, [&] {
                const qint64 now = nowUs();
                if (now - lookedAt < 20'000)
                    return false;
                lookedAt = now;
                if (!texts.hasText(newest).value_or(false))
                    return false;
                withText = texts.withText();
                return withText && *withText >= all;
            });
            if (opened) {
                const qint64 allTexts = lookedAt;
                out.add(prefix + QStringLiteral("away: messages opened and stored per s"),
                        double(scenario.away) / (double(allTexts - clicked) / 1e6));
                out.add(prefix + QStringLiteral("away: click to all texts stored, ms"), ms(allTexts - clicked));
            } else if (stored && texts.hasKey()) {
                say(QStringLiteral("  the away messages' texts were not all stored (%1 rows with one)").arg(withText.value_or(-1)));
            }
        }
        // Long enough for the server to answer the chat's history, which a long one takes seconds for.
        const std::optional<qint64> quiet = waitIdle(trace, probe, 5000);
        if (!quiet)
            fail(QStringLiteral("the open chat never went quiet"));
        out.add(prefix + QStringLiteral("open: event loop busy from the click until quiet, ms"),
                ms(trace.busyAt(*quiet) - trace.busyAt(clicked)));
        out.add(prefix + QStringLiteral("open: CPU from the click until quiet, ms"),
                double(ProcessProbe::cpuBetween(cpuAtClick, probe.threadCpu())) / 1e6);
        out.add(prefix + QStringLiteral("open: peak RSS until quiet, MB"), double(probe.peakRssKb()) / 1024.0);
        if (peakFromClick)
            out.add(prefix + QStringLiteral("open: peak RSS from the click, MB"), double(probe.peakRssKb()) / 1024.0);
        out.add(prefix + QStringLiteral("open: read from sockets and files, MB"), double(probe.io("rchar:") - readAtClick) / 1048576.0);
        out.add(prefix + QStringLiteral("open: handed to write(), MB"), double(probe.io("wchar:") - writtenAtClick) / 1048576.0);
        out.add(prefix + QStringLiteral("open: received from the server, MB"), double(received() - receivedAtClick) / 1048576.0);
        out.add(prefix + QStringLiteral("RSS after opening the chat, MB"), double(probe.rssKb()) / 1024.0);
    };

    // A whole run before the measured one, which ends when the chat is open and quiet.
    const auto runBefore = [&](const QString& traceName, const QString& prefix) {
        const QString path = work + QStringLiteral("/trace-%1.txt").arg(traceName);
        Trace before(path);
        const qint64 receivedBefore = received();
        Program qel(program, work, readerFolder, server.address(), path);
        startAndOpen(before, qel, prefix, receivedBefore);
    };
    // A run before the measured one reads the chat, as a user who has read it before.
    if (!newest.isEmpty() && scenario.away == 0)
        runBefore(QStringLiteral("first"), QStringLiteral("first run after the seed: "));
    if (scenario.unread) {
        // The seed left the chat unread and the run above read it: what the next run costs is
        // the figure; the steady state after it is the read scenario's.
        runBefore(QStringLiteral("second"), QStringLiteral("first run after the chat was read: "));
        return;
    }
    const QString tracePath = work + QStringLiteral("/trace.txt");
    Trace trace(tracePath);
    const qint64 receivedBefore = received();
    Program qel(program, work, readerFolder, server.address(), tracePath);
    const ProcessProbe& probe = *qel.probe;
    startAndOpen(trace, qel, QString(), receivedBefore);
    if (scenario.away > 0)
        return;
    auto showsNewest = [&](const QString& id) {
        const QList<Trace::Chat>& chats = trace.chats();
        return !chats.isEmpty() && chats.last().newestId == id && chats.last().newestHasText;
    };

    // To the oldest message and back, by keys, with the history focused.
    if (!newest.isEmpty()) {
    const QRect history = trace.painted(QStringLiteral("HistoryView"))->second;
    input.click(history.x() + history.width() / 2, history.y() + 8);
    input.key("Home");
    if (!waitIdle(trace, probe, 1500))
        fail(QStringLiteral("the chat never went quiet at its top"));
    input.key("End");
    if (!waitIdle(trace, probe, 1500))
        fail(QStringLiteral("the chat never went quiet at its end"));
    out.add(QStringLiteral("RSS after scrolling the chat end to end, MB"), double(probe.rssKb()) / 1024.0);
    }

    Friend peer(work + QStringLiteral("/friend"), server.address(), seeded);
    if (!waitIdle(trace, probe))
        fail(QStringLiteral("the program never went quiet after the friend came online"));

    // What the friend's sends cost the program: from the first send until it has shown the
    // newest one (the last, whose id its ack gives) and gone quiet.
    auto arrival = [&](const QString& figure, int count) {
        const qint64 from = nowUs();
        const QHash<qint64, qint64> cpu = probe.threadCpu();
        QString last;
        for (int i = 0; i < count; ++i)
            last = peer.send(seeded.readerId, QStringLiteral("новое сообщение %1 из %2").arg(i + 1).arg(count), i == count - 1);
        if (!waitUntil(trace, 600000, [&] { return showsNewest(last); }))
            fail(figure + QStringLiteral(": the message did not show"));
        const std::optional<qint64> end = waitIdle(trace, probe);
        if (!end)
            fail(figure + QStringLiteral(": the program never went quiet"));
        out.add(figure + QStringLiteral(": event loop busy, ms"), ms(trace.busyAt(*end) - trace.busyAt(from)));
        out.add(figure + QStringLiteral(": CPU, ms"), double(ProcessProbe::cpuBetween(cpu, probe.threadCpu())) / 1e6);
    };
    arrival(QStringLiteral("one new message"), 1);
    arrival(QStringLiteral("burst of 50"), 50);
}

// A display of our own: no other window, no window manager.
class Display {
public:
    Display()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            fail(QStringLiteral("no pipe"));
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        _process.setChildProcessModifier([fd = fds[1]] { ::dup2(fd, 3); });
        _process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("3"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                                               QStringLiteral("tcp")});
        ::close(fds[1]);
        if (!_process.waitForStarted(10000))
            fail(QStringLiteral("Xvfb did not start"));
        QByteArray number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.isEmpty())
            fail(QStringLiteral("Xvfb did not say its display"));
        qputenv("DISPLAY", ":" + number);
    }
    ~Display()
    {
        _process.terminate();
        _process.waitForFinished(5000);
    }

private:
    QProcess _process;
};

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QEL_SECRET_BACKEND", "file");
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dataOption(QStringLiteral("data"), QStringLiteral("Folder of the seeded scenarios."),
                                        QStringLiteral("DIR"), QDir::temp().filePath(QStringLiteral("qel-bench-app")));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds per scenario."), QStringLiteral("N"),
                                          QStringLiteral("5"));
    const QCommandLineOption scenariosOption(QStringLiteral("scenarios"), QStringLiteral("Scenarios to run."),
                                             QStringLiteral("LIST"), QStringLiteral("empty,10k,100k,away"));
    const QCommandLineOption programOption(QStringLiteral("program"), QStringLiteral("The program to measure."),
                                           QStringLiteral("PATH"), QStringLiteral(QEL_PROGRAM_PATH));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Write the figures as JSON."), QStringLiteral("FILE"));
    parser.addOptions({dataOption, roundsOption, scenariosOption, programOption, outOption});
    parser.process(app);

    const QList<Scenario> known{{QStringLiteral("empty"), 0, 0},
                                {QStringLiteral("10k"), 10'000, 0},
                                {QStringLiteral("100k"), 100'000, 0},
                                {QStringLiteral("away"), 10, 10'000},
                                {QStringLiteral("100k-unread"), 100'000, 0, true},
                                {QStringLiteral("away-100k"), 10, 100'000}};
    const QString data = parser.value(dataOption);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    QJsonObject results;
    try {
        Display display;
        for (const QString& name : parser.value(scenariosOption).split(u',', Qt::SkipEmptyParts)) {
            const auto it = std::find_if(known.begin(), known.end(), [&](const Scenario& s) { return s.name == name; });
            if (it == known.end())
                fail(QStringLiteral("no scenario ") + name);
            const QString pristine = QDir(data).filePath(name);
            say(QStringLiteral("%1: seeding (once)").arg(name));
            const Seeded seeded = seed(pristine, *it);
            Figures figures;
            for (int round = 1; round <= rounds; ++round) {
                say(QStringLiteral("%1: round %2 of %3").arg(name).arg(round).arg(rounds));
                runRound(parser.value(programOption), pristine, QDir(data).filePath(QStringLiteral("run-") + name), *it, seeded, figures);
            }
            QJsonObject scenario;
            std::printf("\n%s (%d held%s, %d away), %d rounds\n", qPrintable(name), it->held, it->unread ? " unread" : "", it->away,
                        rounds);
            for (const auto& [figure, values] : figures.values) {
                QString line;
                QJsonArray array;
                for (double v : values) {
                    line += QString::number(v, 'f', 1) + QLatin1Char(' ');
                    array.append(v);
                }
                std::printf("  %-48s median %10.1f   [ %s]\n", qPrintable(figure), median(values), qPrintable(line));
                scenario.insert(figure, array);
            }
            std::fflush(stdout);
            results.insert(name, scenario);
        }
    } catch (const std::exception& e) {
        say(QStringLiteral("bench_app: ") + QString::fromUtf8(e.what()));
        return 1;
    }
    if (parser.isSet(outOption)) {
        QFile file(parser.value(outOption));
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(results).toJson());
    }
    return 0;
}
