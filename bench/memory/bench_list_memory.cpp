// Peak memory of a session whose server misbehaves with huge answers: 200,000 friends (each id
// twice; each friend's history, asked for to count what is unread, is empty), 200,000 incoming
// and 200,000 outgoing requests fetched five times over (the live refresh), 200,000 channels,
// a direct history of 200,000 records (also in a chat that is shown, so that its unread messages
// are reported read), 12 friends with such a history each (asked for to count their unread
// messages, a few at a time), and a channel of 200,000 posts opened twice on a device that kept
// 2,000 older ones (the answer is cut, so those stay; the feed holds the newest posts).
//
// Run without arguments: the tool serves the answers from a stand-in server in this process and
// measures each case in a child process of its own (so that the answers' bytes here do not count
// there), printing one line per case: its peak RSS, the entries kept, the time taken (and the
// CPU of all the process's threads), and the event loop's longest stall meanwhile (the longest
// gap between two turns of a 1 ms timer, and the most CPU time its thread spent between two
// turns).
//   bench_list_memory [--entries N] [--case CASE,CASE...]
// A child: bench_list_memory --case friends|requests|channels|history|viewed|catchup|feed --server ADDRESS

#include "app_fixture.h"
#include "await_task.h"
#include "stand_in_server.h"

#include "base/spawn.h"
#include "core/session.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "data/friends.h"
#include "storage/local_store_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <time.h>

using namespace qel;

namespace {

const QString kSelf = QStringLiteral("self-0000-0000");
const QString kPeer = QStringLiteral("peer-0000-0000");

// The high-water mark of this process's resident memory since it started (getrusage would
// carry over what the parent had when it forked us).
double peakRssMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

QByteArray user(qint64 i)
{
    return "{\"id\":\"user-" + QByteArray::number(i) + "-4f0c-9a51-6b3e2d1c0a99\",\"display_name\":\"Пользователь номер "
           + QByteArray::number(i) + "\",\"username\":\"user_" + QByteArray::number(i)
           + "\",\"bio\":\"Немного о себе: люблю музыку, путешествия и хорошие книги\",\"is_admin\":false,"
             "\"is_banned\":false,\"badge\":null,\"is_online\":false}";
}

QByteArray list(qint64 n, const std::function<QByteArray(qint64)>& entry)
{
    QByteArray out = "[";
    for (qint64 i = 0; i < n; ++i) {
        if (i)
            out += ',';
        out += entry(i);
    }
    return out + ']';
}

// Requests carry a short user, so that 200,000 of them stay under the largest answer taken.
QByteArray request(qint64 i)
{
    return "{\"id\":\"req-" + QByteArray::number(i) + "\",\"user\":{\"id\":\"user-" + QByteArray::number(i)
           + "\",\"display_name\":\"Имя " + QByteArray::number(i) + "\"},\"created_at\":\"2026-01-01T10:00:00Z\"}";
}

QByteArray channel(qint64 i)
{
    return "{\"id\":\"chan-" + QByteArray::number(i) + "-4f0c-9a51\",\"creator_id\":\"user-1\",\"name\":\"Канал номер "
           + QByteArray::number(i) + "\",\"description\":\"Новости, обсуждения и объявления\",\"is_channel\":true,"
                                     "\"invite_code\":\"INV" + QByteArray::number(i)
           + "\",\"created_at\":\"2026-01-01T10:00:00Z\",\"member_count\":12,\"role\":\"member\"}";
}

// A record with a short envelope that opens with no session here, so that 200,000 of them stay
// under the largest answer taken.
QByteArray record(qint64 i)
{
    const bool mine = i % 2 == 0;
    const QByteArray sender = (mine ? kSelf : kPeer).toUtf8();
    const QByteArray receiver = (mine ? kPeer : kSelf).toUtf8();
    const QByteArray envelope = "{\\\"v\\\":1,\\\"type\\\":\\\"msg\\\",\\\"n\\\":" + QByteArray::number(i) + "}";
    return "{\"id\":\"msg-" + QByteArray::number(i) + "-4f0c-9a51\",\"sender_id\":\"" + sender + "\",\"receiver_id\":\""
           + receiver + "\",\"content\":\"" + envelope + "\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
}

const QString kChannel = QStringLiteral("news-0000-0000");
constexpr qint64 kOlderPosts = 2'000;

QByteArray post(qint64 i)
{
    return "{\"id\":\"post-" + QByteArray::number(i) + "-4f0c-9a51\",\"channel_id\":\"" + kChannel.toUtf8()
           + "\",\"sender_id\":\"" + kPeer.toUtf8() + "\",\"content\":\"Новости дня номер " + QByteArray::number(i)
           + "\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
}

qint64 cpuUs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

qint64 threadCpuUs()
{
    return cpuUs(CLOCK_THREAD_CPUTIME_ID);
}

int runCase(const QString& which, const QString& server)
{
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root = test::makeRoot(dir.path(), server);
    std::shared_ptr<Session> session = test::makeSession(*root, kSelf, QStringLiteral("token"));
    if (which == QLatin1String("feed")) {
        // Stored before the answer is asked for: posts of 2025, older than all the server gives.
        QList<ChannelMessage> older;
        for (qint64 i = 0; i < kOlderPosts; ++i) {
            ChannelMessage m;
            m.id = QStringLiteral("older-%1").arg(i);
            m.channelId = kChannel;
            m.senderId = kPeer;
            m.content = QStringLiteral("Старый пост %1").arg(i);
            m.createdAt = IsoTime((1735689600000LL + i * 60000) * 1000, true);
            older.append(m);
        }
        test::await(session->localStore().saveChannelHistory(kChannel, older));
        test::await(session->localStore().flush());
    }
    const double before = peakRssMb();
    QElapsedTimer timer;
    timer.start();
    const qint64 cpuBefore = cpuUs(CLOCK_PROCESS_CPUTIME_ID);
    // The loop turns every millisecond when nothing holds it up.
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    // The loop's own work between two turns (its thread's CPU time): on a busy machine the wall
    // time between them also holds the time the machine gave other programs.
    qint64 lastCpu = threadCpuUs();
    qint64 longestWork = 0;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = timer.elapsed();
        longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
        const qint64 cpu = threadCpuUs();
        longestWork = std::max(longestWork, cpu - lastCpu);
        lastCpu = cpu;
    });
    ticks.start();
    qsizetype kept = 0;
    int changes = 0;
    if (which == QLatin1String("friends")) {
        test::await(session->friends().reloadFriends());
        kept = session->friends().friends().size();
    } else if (which == QLatin1String("requests")) {
        QObject::connect(&session->friends(), &Friends::requestsChanged, [&] { ++changes; });
        for (int i = 0; i < 5; ++i)
            test::await(session->friends().reloadRequests());
        kept = session->friends().incoming().size() + session->friends().outgoing().size();
    } else if (which == QLatin1String("channels")) {
        test::await(session->channels().reload());
        kept = session->channels().channels().size();
    } else if (which == QLatin1String("catchup")) {
        // Every friend's history is asked for to count what is unread, a few at a time.
        test::await(session->friends().reloadFriends());
        test::await(session->steps().drained());
        kept = session->friends().friends().size();
    } else if (which == QLatin1String("history") || which == QLatin1String("viewed")) {
        ChatHistory& chat = session->chat(kPeer);
        // As the chat's screen has it: shown, so the peer's unread messages are reported read.
        if (which == QLatin1String("viewed"))
            chat.setViewed(true);
        test::await(chat.open());
        kept = chat.count();
    } else if (which == QLatin1String("feed")) {
        ChannelFeed& feed = session->channelFeed(kChannel);
        QObject::connect(&feed, &ChannelFeed::reset, [&] { ++changes; });
        for (int i = 0; i < 2; ++i)
            test::await(feed.load());
        kept = feed.messages().size();
    } else {
        std::fprintf(stderr, "unknown case %s\n", qPrintable(which));
        return 2;
    }
    const qint64 ms = timer.elapsed();
    test::await(session->steps().drained());
    const qint64 cpu = cpuUs(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
    ticks.stop();
    longestStall = std::max(longestStall, timer.elapsed() - lastTick);
    std::printf("%-9s peak RSS %7.1f MB (%6.1f MB before the answers), %7lld entries kept, %d change signals, %lld ms "
                "(CPU %lld ms), longest event-loop stall %lld ms (its own work at most %.1f ms)\n",
                qPrintable(which), peakRssMb(), before, qlonglong(kept), changes, qlonglong(ms), qlonglong(cpu / 1000),
                qlonglong(longestStall), double(longestWork) / 1000.0);
    std::fflush(stdout);
    test::closeSession(session);
    test::closeRoot(root);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype caseAt = args.indexOf(QStringLiteral("--case"));
    const qsizetype serverAt = args.indexOf(QStringLiteral("--server"));
    if (caseAt > 0 && serverAt > 0 && serverAt + 1 < args.size() && caseAt + 1 < args.size())
        return runCase(args.at(caseAt + 1), args.at(serverAt + 1));

    const qsizetype entriesAt = args.indexOf(QStringLiteral("--entries"));
    const qint64 n = entriesAt > 0 && entriesAt + 1 < args.size() ? args.at(entriesAt + 1).toLongLong() : 200'000;
    StandInServer server;
    // Every friend twice: duplicates are one entry.
    const QByteArray friends = list(n, [](qint64 i) { return user(i / 2); });
    server.answer(QStringLiteral("/friends/requests"), list(n, request));
    server.answer(QStringLiteral("/friends/requests/outgoing"), list(n, [n](qint64 i) { return request(n + i); }));
    server.answer(QStringLiteral("/channels"), list(n, channel));
    server.answer(QStringLiteral("/channels/") + kChannel + QStringLiteral("/messages"), list(n, post));
    const QByteArray history = list(n, record);
    server.answer(QStringLiteral("/messages/reactions"), "[]");
    std::printf("%lld entries per answer, stand-in at %s\n", qlonglong(n), qPrintable(server.address()));
    std::fflush(stdout);
    int failures = 0;
    const QStringList only = caseAt > 0 && caseAt + 1 < args.size() ? args.at(caseAt + 1).split(QLatin1Char(',')) : QStringList();
    for (const char* which : {"friends", "requests", "channels", "history", "viewed", "catchup", "feed"}) {
        if (!only.isEmpty() && !only.contains(QLatin1String(which)))
            continue;
        // The friends' histories (asked for to count what is unread) are empty but in the
        // catch-up case, where 12 friends have the whole history each.
        const bool catchUp = qstrcmp(which, "catchup") == 0;
        server.answer(QStringLiteral("/friends"), catchUp ? list(12, user) : friends);
        const bool withHistory = catchUp || qstrcmp(which, "history") == 0 || qstrcmp(which, "viewed") == 0;
        server.answer(QStringLiteral("/messages/history"), withHistory ? history : QByteArray("[]"));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        child.start(app.applicationFilePath(),
                    {QStringLiteral("--case"), QString::fromLatin1(which), QStringLiteral("--server"), server.address()});
        loop.exec();
        failures += child.exitCode() != 0 ? 1 : 0;
    }
    return failures;
}
