// A message through CryptoService with an existing session, next to the same ratchet work without
// the service. The service may add one read and one write of the peer's session per message and
// no network: the counters say how many it did, and the server address points at a closed port,
// so any request would fail the run.

#include "core/app_root.h"
#include "core/session.h"
#include "crypto/identity.h"
#include "crypto/ratchet.h"
#include "crypto/x3dh.h"
#include "crypto/codec.h"
#include "e2ee/crypto_service.h"
#include "models/ordered_json.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <exception>
#include <optional>

using namespace qel;

namespace {

template<typename T>
T run(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                result = true;
            } else {
                result = co_await task;
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

const QString kText(100, QLatin1Char('m'));

AppRoot* g_root = nullptr;

std::shared_ptr<Session> sessionOf(const QString& userId)
{
    AppUser user;
    user.id = userId;
    return Session::create(*g_root, QStringLiteral("no-token"), user);
}

// The sessions of two users on one device; no server (nothing here may need one).
struct Pair {
    std::shared_ptr<Session> aliceSession = sessionOf(QStringLiteral("alice"));
    std::shared_ptr<Session> bobSession = sessionOf(QStringLiteral("bob"));
    std::shared_ptr<CryptoService> alice = aliceSession->cryptoRef();
    std::shared_ptr<CryptoService> bob = bobSession->cryptoRef();
    RatchetState a;
    RatchetState b;

    // Identities and a session in both stores, built with the core so that no bundle is fetched.
    Pair()
    {
        const IdentityMaterial ia = generateIdentityMaterial();
        const IdentityMaterial ib = generateIdentityMaterial();
        run(alice->store().saveIdentity(ia));
        run(bob->store().saveIdentity(ib));
        const auto init = x3dhInitiate(ia, ib.identityPublic, std::nullopt, ib.signedPreKeyPublic);
        a = ratchetInitSender(ib.signedPreKeyPublic, init.sharedSecret);
        b = ratchetInitReceiver(ib.signedPreKeyPair, x3dhReceive(ib, init.ephemeralPublic, ia.identityPublic, std::nullopt));
        ratchetDecrypt(b, ratchetEncrypt(a, "hello"));
        ratchetDecrypt(a, ratchetEncrypt(b, "hi"));
        run(alice->store().saveSession(QStringLiteral("bob"), a));
        run(bob->store().saveSession(QStringLiteral("alice"), b));
    }
};

// One message one way, no DH turn: the service loads the session, encrypts, saves; the peer's
// service loads, decrypts, saves.
void BM_ServiceRoundTrip100(benchmark::State& st)
{
    Pair p;
    const auto io = [&] {
        return CryptoService::SessionIo{p.alice->sessionIo().loads + p.bob->sessionIo().loads,
                                        p.alice->sessionIo().saves + p.bob->sessionIo().saves};
    };
    const CryptoService::SessionIo before = io();
    for (auto _ : st) {
        const QString envelope = run(p.alice->encryptForPeer(QStringLiteral("bob"), kText));
        benchmark::DoNotOptimize(run(p.bob->decryptFromPeer(QStringLiteral("alice"), envelope)));
    }
    const CryptoService::SessionIo after = io();
    const double n = double(st.iterations());
    st.counters["session_reads"] = double(after.loads - before.loads) / n;
    st.counters["session_writes"] = double(after.saves - before.saves) / n;
    if (after.loads - before.loads != 2 * st.iterations() || after.saves - before.saves != 2 * st.iterations())
        st.SkipWithError("more than one read and one write of the session per side and message");
}
BENCHMARK(BM_ServiceRoundTrip100)->Unit(benchmark::kMicrosecond);

// The same without the service and the stores: the state as JSON text in, the ratchet step, the
// state as JSON text out, on both sides, and the envelope parsed from its Base64 fields.
void BM_RatchetWithStateJson100(benchmark::State& st)
{
    Pair p;
    QByteArray aJson = p.a.toJson();
    QByteArray bJson = p.b.toJson();
    const QByteArray plaintext = kText.toUtf8();
    for (auto _ : st) {
        RatchetState a = RatchetState::fromJsonText(aJson);
        const EncryptedEnvelope env = ratchetEncrypt(a, plaintext);
        aJson = a.toJson();
        RatchetState b = RatchetState::fromJsonText(bJson);
        benchmark::DoNotOptimize(ratchetDecrypt(b, env));
        bJson = b.toJson();
    }
}
BENCHMARK(BM_RatchetWithStateJson100)->Unit(benchmark::kMicrosecond);

// The envelope of one ratchet message as the server keeps it.
QString envelopeText(const EncryptedEnvelope& e)
{
    return JsonWriter()
        .put(QStringLiteral("v"), 1)
        .put(QStringLiteral("type"), QStringLiteral("msg"))
        .put(QStringLiteral("dh"), b64e(e.header.dh))
        .put(QStringLiteral("pn"), e.header.pn)
        .put(QStringLiteral("n"), e.header.n)
        .put(QStringLiteral("ciphertext"), b64e(e.ciphertext))
        .put(QStringLiteral("nonce"), b64e(e.nonce))
        .put(QStringLiteral("mac"), b64e(e.mac))
        .toString();
}

// 10,000 messages of Alice's session with Bob, in order, under ids beginning with `prefix`.
QList<ChatMessage> tenThousand(Pair& p, const QString& prefix)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < 10000; ++i) {
        ChatMessage m;
        m.id = prefix + QString::number(i);
        m.senderId = QStringLiteral("alice");
        m.receiverId = QStringLiteral("bob");
        m.content = envelopeText(ratchetEncrypt(p.a, kText.toUtf8()));
        m.createdAt = IsoTime(1700000000000000LL + qint64(i) * 1000000, true);
        messages.append(m);
    }
    return messages;
}

// A chat whose 10,000 messages came while the program was closed, opened one message after the
// other as the history does it: each text kept and the session saved. `messages_per_s` is the
// rate of the whole run, store writes included.
void BM_OpenHistoryOneByOne10k(benchmark::State& st)
{
    for (auto _ : st) {
        st.PauseTiming();
        Pair p;
        const QList<ChatMessage> messages = tenThousand(p, QStringLiteral("h"));
        st.ResumeTiming();
        for (const ChatMessage& m : std::as_const(messages))
            benchmark::DoNotOptimize(run(p.bob->openMessage(m)));
        st.counters["messages_per_s"] = benchmark::Counter(10000, benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_OpenHistoryOneByOne10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same 10,000 messages as the history opens them now: one run, the session read once and
// saved once with all the texts.
void BM_OpenHistoryRun10k(benchmark::State& st)
{
    for (auto _ : st) {
        st.PauseTiming();
        Pair p;
        const QList<ChatMessage> messages = tenThousand(p, QStringLiteral("r"));
        st.ResumeTiming();
        const QList<CryptoService::RunText> texts = run(p.bob->openRun(QStringLiteral("alice"), messages));
        if (texts.size() != 10000 || !texts.last().text)
            st.SkipWithError("a message did not open");
        st.counters["messages_per_s"] = benchmark::Counter(10000, benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_OpenHistoryRun10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same as a chat opens them behind its first screen: runs of 500, each with one session read
// and one write, so that the texts show as they come.
void BM_OpenHistoryRunsOf500_10k(benchmark::State& st)
{
    for (auto _ : st) {
        st.PauseTiming();
        Pair p;
        const QList<ChatMessage> messages = tenThousand(p, QStringLiteral("p"));
        st.ResumeTiming();
        for (qsizetype from = 0; from < messages.size(); from += 500) {
            const QList<CryptoService::RunText> texts = run(p.bob->openRun(QStringLiteral("alice"), messages.mid(from, 500)));
            if (texts.size() != 500 || !texts.last().text)
                st.SkipWithError("a message did not open");
        }
        st.counters["messages_per_s"] = benchmark::Counter(10000, benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_OpenHistoryRunsOf500_10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A self note: no session, the key derived anew each time.
void BM_ServiceSelfNote100(benchmark::State& st)
{
    Pair p;
    for (auto _ : st) {
        const QString envelope = run(p.alice->encryptForPeer(QStringLiteral("alice"), kText));
        benchmark::DoNotOptimize(run(p.alice->decryptFromPeer(QStringLiteral("alice"), envelope)));
    }
}
BENCHMARK(BM_ServiceSelfNote100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QEL_SECRET_BACKEND", "file");
    QTemporaryDir dir;
    AppOptions options;
    options.paths = AppPaths::under(dir.path());
    options.server = ServerEndpoint(QStringLiteral("127.0.0.1:1"));
    {
        AppRoot root(options);
        g_root = &root;
        run(root.start());
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        run(root.shutdown());
        g_root = nullptr;
    }
    return 0;
}
