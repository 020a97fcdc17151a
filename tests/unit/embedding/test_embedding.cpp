// The application behind the C interface, started the way the Windows host starts it: inside
// a loop that the host pumps, talking on "qel/desktop" through the messenger.

#include "host_loop.h"
#include "method_codec.h"
#include "qel_embedding.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

using qel::channel::Answer;
using qel::channel::MethodCall;
using qel::channel::Value;
using qel::test::pumpUntil;

namespace {

// Reaches the C callbacks as their user pointer. It is a member of the test object, so it outlives
// the handler registered with it.
struct HostEnd {
    QStringList calls;
    int frames = 0;
};

// Notes each call as channel and method, such as "qel/desktop initTray", and answers true. A call
// that cannot be decoded is noted as "<bad>" and answered too, so the sender is not left waiting.
void onHostCall(const char* channel, const uint8_t* data, size_t size, QelReply* reply, void* user)
{
    auto* host = static_cast<HostEnd*>(user);
    const auto call = qel::channel::decodeMethodCall(data, size);
    host->calls << QString::fromUtf8(channel) + QLatin1Char(' ') +
                       (call.ok() ? QString::fromStdString(call.value->method) : QStringLiteral("<bad>"));
    const auto answer = qel::channel::encodeAnswer(Answer::success(Value(true)));
    qel_reply_send(reply, answer.data(), answer.size());
}

// Two fields, because "no reply yet" and "replied, but nobody handles the channel" are different
// results; the second has called set and answer empty.
struct Answered {
    bool called = false;
    std::optional<Answer> answer;  // nullopt: nothing handled the channel
};

void onAnswer(const uint8_t* data, size_t size, void* user)
{
    auto* a = static_cast<Answered*>(user);
    a->called = true;
    if (data) {
        // Bytes that cannot be decoded become a failure, so that they are not mistaken for an
        // unhandled channel.
        const auto decoded = qel::channel::decodeAnswer(data, size);
        a->answer = decoded.ok() ? *decoded.value : Answer::failure("test", "undecodable answer");
    }
}


}  // namespace

// One engine serves all the tests, since a process may have only one. The slots run in the order
// they are declared and build on each other.
class TestEmbedding : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    HostEnd host;
    QelEngine* engine = nullptr;
    // Kept as a member because the project passes only a pointer into these bytes.
    QByteArray dataPath;

    // Sends one message and pumps the loop until the reply callback has run, for ten seconds at
    // most. After a timeout the result has called still false.
    Answered sendToApp(const QByteArray& bytes, const char* channel = "qel/desktop")
    {
        Answered a;
        qel_messenger_send(qel_engine_messenger(engine), channel, reinterpret_cast<const uint8_t*>(bytes.constData()),
                           size_t(bytes.size()), onAnswer, &a);
        pumpUntil([&] { return a.called; });
        return a;
    }

    static QByteArray encode(const MethodCall& call)
    {
        const auto b = qel::channel::encodeMethodCall(call);
        return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        dataPath = dir.path().toUtf8();
        // These buffers are gone when argumentsFollowTheProgramName() runs, so that test relies on
        // the engine having its own copies.
        QByteArray a1("--flag"), a2("two words");
        char* argv[] = {a1.data(), a2.data()};
        QelProject project{nullptr, dataPath.constData(), nullptr, 2, argv};
        engine = qel_engine_create(&project);
        QVERIFY(engine);
        QVERIFY(!qel_engine_create(&project));  // one engine per process
        // Registered before the start, because the application calls initTray while starting and
        // would otherwise find no handler.
        qel_messenger_set_handler(qel_engine_messenger(engine), "qel/desktop", onHostCall, &host);
        QVERIFY(qel_engine_start(engine, 1024, 640));
        QVERIFY(qel_engine_start(engine, 1024, 640));  // a second start changes nothing
    }

    void argumentsFollowTheProgramName()
    {
        QCOMPARE(QCoreApplication::arguments(), (QStringList{"qel", "--flag", "two words"}));
    }

    void startsInsideTheHostLoop()
    {
        // The C interface takes a plain function pointer, so the lambda captures nothing and gets
        // its state through user.
        qel_engine_on_next_frame(engine, [](void* user) { ++static_cast<HostEnd*>(user)->frames; }, &host);
        QVERIFY(pumpUntil([&] { return host.frames > 0; }));
        QVERIFY(qel_engine_view_window(engine) != 0);
        // The application asks the host for the tray as it starts.
        QVERIFY(pumpUntil([&] { return !host.calls.isEmpty(); }));
        QCOMPARE(host.calls.first(), QStringLiteral("qel/desktop initTray"));
        // The callback runs once.
        qel_engine_schedule_frame(engine);
        // The condition is never true, so this pumps for the full 200 ms and gives the requested
        // frame time to run the callback a second time if it were still registered.
        pumpUntil([] { return false; }, 200);
        QCOMPARE(host.frames, 1);
    }

    void hostEventsAreAnswered()
    {
        const Answered tray = sendToApp(encode(MethodCall{"trayAction", Value("playPause")}));
        QVERIFY(tray.answer);
        QCOMPARE(*tray.answer, Answer::success());
        const Answered unknown = sendToApp(encode(MethodCall{"somethingNew", Value()}));
        QVERIFY(unknown.answer && unknown.answer->isSuccess());
        // The literal is split because a and b are hex digits and would otherwise be read as part
        // of the escape. The three bytes are not a valid call and must bring an error answer, not
        // silence.
        const Answered garbage = sendToApp(QByteArray("\x05" "ab", 3));
        QVERIFY(garbage.answer);
        QCOMPARE(garbage.answer->kind, Answer::Kind::error);
        // A channel without a handler still gets its reply callback, but with null data.
        const Answered nobody = sendToApp(encode(MethodCall{"x", Value()}), "other/channel");
        QVERIFY(nobody.called);
        QVERIFY(!nobody.answer);
        // Events are sent without waiting for the answer.
        const QByteArray event = encode(MethodCall{"trayAction", Value("next")});
        qel_messenger_send(qel_engine_messenger(engine), "qel/desktop", reinterpret_cast<const uint8_t*>(event.constData()),
                           size_t(event.size()), nullptr, nullptr);
        // Gives the application time to handle the event while the engine is still alive.
        pumpUntil([] { return false; }, 100);
    }

    void windowMessagesAreLeftToTheHost()
    {
        // The 42 is a marker: a return of 0 means the message was not handled, and then the result
        // must be left untouched.
        intptr_t result = 42;
        QCOMPARE(qel_engine_handle_window_message(engine, qel_engine_view_window(engine), 0x0010, 0, 0, &result), 0);
        QCOMPARE(result, intptr_t(42));
    }

    void cleanupTestCase()
    {
        // The handler goes before the engine, so nothing sent during shutdown can reach the test's
        // callback.
        qel_messenger_set_handler(qel_engine_messenger(engine), "qel/desktop", nullptr, nullptr);
        qel_engine_destroy(engine);
    }
};

// The engine brings up the Qt application itself, so main must not create one.
QTEST_APPLESS_MAIN(TestEmbedding)
#include "test_embedding.moc"
