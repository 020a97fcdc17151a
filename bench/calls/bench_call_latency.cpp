// How long speech takes from one program's microphone to the other program's speaker in a call
// through the test server on this machine. Caller and callee are two processes, each with a
// private sound server standing in for its sound card, so that nothing is shared but the server.
// The caller's microphone gets rounds of quiet and then a tone; each tone's onset is timed where
// it enters the caller's microphone and where it leaves the callee's output, on the monotonic
// clock both sound servers' recorders share.
//
// Usage: bench_call_latency [rounds]   (default 12); prints the figures in milliseconds.
// The same binary is each side: bench_call_latency --side caller|callee <address> <user id>
// <token> <peer id>, driven through its standard input and output.

#include "app_fixture.h"
#include "await_task.h"
#include "pcm_samples.h"
#include "sound_server.h"
#include "test_server.h"

#include "api/friends_api.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/connection_state.h"
#include "media/call_service.h"
#include "storage/preferences_store.h"
#include "voice/voice_pipeline.h"

#include <QCoreApplication>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

using namespace qel;
using namespace qel::test;

namespace {

struct Figures {
    QList<double> values;
    void add(double v) { values.append(v); }
    double at(double q) const
    {
        QList<double> s = values;
        std::sort(s.begin(), s.end());
        return s.isEmpty() ? 0.0 : s.at(qMin(s.size() - 1, qsizetype(q * double(s.size() - 1) + 0.5)));
    }
    void print(const char* what) const
    {
        std::printf("%-46s n=%3lld  min %6.1f  median %6.1f  p90 %6.1f  max %6.1f ms\n", what,
                    static_cast<long long>(values.size()), at(0), at(0.5), at(0.9), at(1));
    }
};

std::function<void()> gCleanup;

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "bench_call_latency: %s\n", why);
    std::fflush(stderr);
    if (gCleanup)
        gCleanup();
    std::_Exit(2);
}

bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    return QTest::qWaitFor(done, ms);
}

constexpr int kLoud = 3000;  // of 32767; the tone peaks near 9800

// Byte offsets, in a 16 kHz mono recording from `mark` on, where sound starts after at least
// 200 ms of quiet.
QList<qsizetype> onsets(const QByteArray& pcm, qsizetype mark)
{
    QList<qsizetype> found;
    int quiet = 0;
    for (qsizetype i = mark & ~qsizetype(1); i + 1 < pcm.size(); i += 2) {
        const int v = std::abs(int(qFromLittleEndian<qint16>(pcm.constData() + i)));
        if (v > kLoud) {
            if (quiet >= 3200)
                found.append(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// One side of the call: signs in, says "ready", calls (caller) or answers muted (callee), says
// "connected", and on "hangup" on its input prints its counters and ends.
int side(bool caller, const QString& address, const QString& userId, const QString& token, const QString& peerId)
{
    qputenv("QEL_SECRET_BACKEND", "file");
    if (QMediaDevices::audioOutputs().isEmpty())
        fail("the sound server's outputs are not visible");
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root = makeRoot(dir.path(), address);
    await(root->preferences().setString(QStringLiteral("pref_audio_input_id"), QStringLiteral("qel_mic_in")));
    std::shared_ptr<Session> s = makeSession(*root, userId, token);
    s->connectSocket();
    if (!waitFor([&] { return s->connection().isConnected(); }))
        fail("the socket did not connect");

    bool hangup = false;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "hangup", 6) == 0)
            hangup = true;
    });
    say("ready");
    if (caller) {
        AppUser peer;
        for (const AppUser& f : await(s->friendsApi().listFriends()))
            if (f.id == peerId)
                peer = f;
        if (peer.id.isEmpty())
            fail("the peer is not a friend");
        s->calls().startCall(peer);
    } else {
        if (!waitFor([&] { return s->calls().status() == CallStatus::incomingRinging; }, 15000))
            fail("the call did not ring");
        s->calls().toggleMute();  // only the caller speaks
        await(s->calls().acceptCall());
    }
    if (!waitFor([&] { return s->calls().status() == CallStatus::connected; }, 15000))
        fail("the call did not connect");
    say("connected");
    waitFor([&] { return hangup; }, 600000);
    const CallVoicePipeline::Counters c = s->calls().voice().counters();
    std::printf("frames sent %d, played %d, output restarts after running dry %d\n", c.framesSent, c.framesPlayed,
                c.playoutRestarts);
    std::fflush(stdout);
    // The audio back end can crash in its own shutdown; the figures are out.
    std::_Exit(0);
}

// A side as a child process on its own sound server.
class Side {
public:
    Side(const QString& role, const SoundServer& sound, const QStringList& args)
    {
        _p.setProcessEnvironment(sound.environment());
        _p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&_p, &QProcess::readyReadStandardOutput, [this] { _out += _p.readAllStandardOutput(); });
        _p.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--side"), role} + args);
    }
    ~Side() { end(); }
    bool said(const char* line) const { return _out.contains(QByteArray(line) + '\n'); }
    bool wait(const char* line, int ms)
    {
        return waitFor([&] { return said(line) || _p.state() == QProcess::NotRunning; }, ms) && said(line);
    }
    QByteArray hangup()
    {
        _p.write("hangup\n");
        _p.waitForFinished(10000);
        _out += _p.readAllStandardOutput();
        return _out;
    }
    void end()
    {
        if (_p.state() != QProcess::NotRunning) {
            _p.kill();
            _p.waitForFinished(3000);
        }
    }

private:
    QProcess _p;
    QByteArray _out;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 7 && std::strcmp(argv[1], "--side") == 0)
        return side(std::strcmp(argv[2], "caller") == 0, QString::fromUtf8(argv[3]), QString::fromUtf8(argv[4]),
                    QString::fromUtf8(argv[5]), QString::fromUtf8(argv[6]));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;

    SoundServer callerSound;
    SoundServer calleeSound;
    TestServer server;
    gCleanup = [&] {
        server.stop();
        callerSound.stop();
        calleeSound.stop();
    };
    QString why;
    if (!callerSound.start(why) || !calleeSound.start(why))
        fail(qPrintable(QStringLiteral("no sound server: ") + why));
    if (!server.isRunning())
        fail("the test server did not start");
    const TestUser anna = server.createUser(QStringLiteral("anna"), {}, QStringLiteral("password123"), QStringLiteral("Anna"));
    const TestUser boris = server.createUser(QStringLiteral("boris"), {}, QStringLiteral("password123"), QStringLiteral("Boris"));
    if (!anna.isValid() || !boris.isValid() || !server.makeFriends(anna, boris))
        fail("could not make the users");

    // One continuous feed: pacat holds back a short write until its buffer fills, so the rounds
    // are laid out ahead: quiet while the call sets up, then 1 s of quiet and 0.6 s of tone each.
    QByteArray feed(48000 * 4 * 8, '\0');
    for (int r = 0; r < rounds; ++r) {
        feed += QByteArray(48000 * 4, '\0');
        feed += sinePcm(48000, 2, 48000 * 6 / 10, 440.0, 0.3);
    }
    feed += QByteArray(48000 * 4 * 2, '\0');

    Side callee(QStringLiteral("callee"), calleeSound, {server.address(), boris.id, boris.token, anna.id});
    if (!callee.wait("ready", 20000))
        fail("the callee did not sign in");
    Side caller(QStringLiteral("caller"), callerSound, {server.address(), anna.id, anna.token, boris.id});
    if (!caller.wait("ready", 20000))
        fail("the caller did not sign in");
    callerSound.feedMicrophone(feed);
    if (!caller.wait("connected", 20000) || !callee.wait("connected", 20000))
        fail("the call did not connect");
    const qsizetype micMark = callerSound.microphone().size();
    const qsizetype outMark = calleeSound.output().size();
    if (!waitFor([&] { return onsets(callerSound.microphone().since(0), micMark).size() >= rounds; },
                 rounds * 1600 + 10000))
        fail("the tones did not reach the microphone");
    // The last tone's way through the call, with room to spare.
    if (!waitFor([&] { return onsets(calleeSound.output().since(0), outMark).size() >= rounds; }, 3000))
        std::fprintf(stderr, "not every tone was heard\n");
    const QList<qsizetype> spokenAt = onsets(callerSound.microphone().since(0), micMark);
    const QList<qsizetype> heardAt = onsets(calleeSound.output().since(0), outMark);
    if (heardAt.size() != spokenAt.size()) {
        std::fprintf(stderr, "%lld tones spoken, %lld heard\n", static_cast<long long>(spokenAt.size()),
                     static_cast<long long>(heardAt.size()));
        fail("the tones heard do not pair with the tones spoken");
    }
    const qint64 skew = calleeSound.clockReference() - callerSound.clockReference();
    Figures endToEnd;
    for (qsizetype i = 0; i < spokenAt.size(); ++i) {
        const qint64 spoken = callerSound.microphone().arrivalOfFirstAbove(spokenAt[i], kLoud);
        const qint64 heard = calleeSound.output().arrivalOfFirstAbove(heardAt[i], kLoud) + skew;
        endToEnd.add(double(heard - spoken));
    }
    const QByteArray callerSaid = caller.hangup();
    const QByteArray calleeSaid = callee.hangup();

    std::printf("call between two processes through the test server on 127.0.0.1, voice in 100 ms frames\n");
    endToEnd.print("caller's microphone -> callee's speaker");
    auto counters = [](const QByteArray& out) {
        const qsizetype at = out.indexOf("frames sent");
        return at < 0 ? QByteArray("(no counters)") : out.mid(at).trimmed();
    };
    std::printf("caller: %s\ncallee: %s\n", counters(callerSaid).constData(), counters(calleeSaid).constData());
    std::fflush(stdout);
    gCleanup();
    std::_Exit(0);
}
