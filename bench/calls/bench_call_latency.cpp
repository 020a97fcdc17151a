// How long speech takes from one client's microphone to the other client's speaker in a call
// through the test server on this machine, with a private sound server standing in for the sound
// cards. The caller's microphone gets rounds of quiet and then a tone; each tone's onset is timed
// where it enters the microphone and where it leaves the callee's output. Beside it, the hop of one frame:
// from the moment the caller's pipeline hands it out to its arrival at the callee's socket client.
//
// Usage: bench_call_latency [rounds]   (default 12); prints the figures in milliseconds.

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
#include "net/ws_client.h"
#include "storage/preferences_store.h"
#include "voice/voice_pipeline.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
        std::printf("%-44s n=%3lld  min %6.1f  median %6.1f  p90 %6.1f  max %6.1f ms\n", what,
                    static_cast<long long>(values.size()), at(0), at(0.5), at(0.9), at(1));
    }
};

SoundServer* gSound = nullptr;
TestServer* gServer = nullptr;

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "bench_call_latency: %s\n", why);
    std::fflush(stderr);
    if (gServer)
        gServer->stop();
    if (gSound)
        gSound->stop();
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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    qputenv("QEL_SECRET_BACKEND", "file");

    SoundServer sound;
    gSound = &sound;
    QString why;
    if (!sound.start(why))
        fail(qPrintable(QStringLiteral("no sound server: ") + why));
    if (QMediaDevices::audioOutputs().isEmpty())
        fail("the sound server's outputs are not visible");
    TestServer server;
    gServer = &server;
    if (!server.isRunning())
        fail("the test server did not start");
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root = makeRoot(dir.path(), server.address());
    await(root->preferences().setString(QStringLiteral("pref_audio_input_id"), QStringLiteral("qel_mic_in")));

    const TestUser anna = server.createUser(QStringLiteral("anna"), {}, QStringLiteral("password123"), QStringLiteral("Anna"));
    const TestUser boris = server.createUser(QStringLiteral("boris"), {}, QStringLiteral("password123"), QStringLiteral("Boris"));
    if (!anna.isValid() || !boris.isValid() || !server.makeFriends(anna, boris))
        fail("could not make the users");
    std::shared_ptr<Session> a = makeSession(*root, anna);
    std::shared_ptr<Session> b = makeSession(*root, boris);
    a->connectSocket();
    b->connectSocket();
    if (!waitFor([&] { return a->connection().isConnected() && b->connection().isConnected(); }))
        fail("the sockets did not connect");

    // The hop of each frame, paired by its text.
    QElapsedTimer clock;
    clock.start();
    QHash<QString, qint64> handedOut;
    Figures hop;
    QObject::connect(&a->calls().voice(), &CallVoicePipeline::audioFrameReady, &app,
                     [&](const QString&, const QString& extra) { handedOut.insert(extra, clock.nsecsElapsed()); });
    QObject::connect(&b->ws(), &WsClient::callSignals, &app, [&](const CallSignalEvent& e) {
        if (e.action != QLatin1String("audio") || !e.extra)
            return;
        if (const auto it = handedOut.constFind(*e.extra); it != handedOut.constEnd())
            hop.add(double(clock.nsecsElapsed() - *it) / 1e6);
    });

    AppUser borisForAnna;
    for (const AppUser& f : await(a->friendsApi().listFriends()))
        if (f.id == boris.id)
            borisForAnna = f;
    // One continuous feed: pacat holds back a short write until its buffer fills, so the rounds
    // are laid out ahead: quiet while the call sets up, then 1 s of quiet and 0.6 s of tone each.
    QByteArray feed(48000 * 4 * 6, '\0');
    for (int r = 0; r < rounds; ++r) {
        feed += QByteArray(48000 * 4, '\0');
        feed += sinePcm(48000, 2, 48000 * 6 / 10, 440.0, 0.3);
    }
    feed += QByteArray(48000 * 4 * 2, '\0');
    sound.feedMicrophone(feed);
    a->calls().startCall(borisForAnna);
    if (!waitFor([&] { return b->calls().status() == CallStatus::incomingRinging; }))
        fail("the call did not ring");
    b->calls().toggleMute();  // only the caller speaks
    await(b->calls().acceptCall());
    if (!waitFor([&] { return a->calls().status() == CallStatus::connected; }))
        fail("the call did not connect");
    const qsizetype micMark = sound.microphone().size();
    const qsizetype outMark = sound.output().size();
    if (!waitFor([&] { return onsets(sound.microphone().since(0), micMark).size() >= rounds; },
                 rounds * 1600 + 8000))
        fail("the tones did not reach the microphone");
    QTest::qWait(1500);
    const QList<qsizetype> spokenAt = onsets(sound.microphone().since(0), micMark);
    const QList<qsizetype> heardAt = onsets(sound.output().since(0), outMark);
    if (heardAt.size() != spokenAt.size()) {
        std::fprintf(stderr, "%lld tones spoken, %lld heard\n", static_cast<long long>(spokenAt.size()),
                     static_cast<long long>(heardAt.size()));
        fail("the tones heard do not pair with the tones spoken");
    }
    Figures endToEnd;
    for (qsizetype i = 0; i < spokenAt.size(); ++i) {
        const qint64 spoken = sound.microphone().arrivalOfFirstAbove(spokenAt[i], kLoud);
        const qint64 heard = sound.output().arrivalOfFirstAbove(heardAt[i], kLoud);
        endToEnd.add(double(heard - spoken));
    }

    a->calls().hangup();
    waitFor([&] { return b->calls().status() == CallStatus::idle; });
    const CallVoicePipeline::Counters sent = a->calls().voice().counters();
    const CallVoicePipeline::Counters got = b->calls().voice().counters();

    std::printf("call through the test server on 127.0.0.1, voice in 100 ms frames\n");
    endToEnd.print("microphone -> peer's speaker (sound server)");
    hop.print("frame handed out -> at the peer's socket");
    std::printf("frames sent %d, played %d, output restarts after running dry %d\n", sent.framesSent,
                got.framesPlayed, got.playoutRestarts);
    std::fflush(stdout);

    await(a->close());
    await(b->close());
    closeRoot(root);
    server.stop();
    sound.stop();
    // The audio back end can crash in its own shutdown; the figures are out.
    std::_Exit(0);
}
