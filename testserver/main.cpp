// qel-testserver: a local, in-memory server of the messenger's REST and WebSocket
// interface on 127.0.0.1, for the integration tests and for trying the program on one
// machine. The first line on stdout tells where it listens; verification codes are
// printed there too, in place of mail.

#include "options.h"
#include "rest.h"
#include "store.h"
#include "ws.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler writes to end 1 and the notifier in main reads end 0. Both stay -1 until main
// creates the pair, which it does before installing the handlers.
int signalFds[2] = {-1, -1};

// Only async-signal-safe work here: the event loop does the rest.
void onSignal(int)
{
    // Only the arrival of the byte matters; the reader ignores its value. The result is tested but
    // a signal handler has nothing useful to do about a failed write.
    const char c = 1;
    if (::write(signalFds[1], &c, 1) < 0) {
    }
}

// The exit code when the port is taken, so that a caller can try another.
constexpr int kPortTaken = 3;

// Prints the message and gives back the exit code, so main can report and leave in one statement.
// Code 2 stays apart from 1 (state file or socketpair trouble) and kPortTaken.
int usage(const QString &message)
{
    std::fprintf(stderr, "qel-testserver: %s\n", message.toLocal8Bit().constData());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qel-testserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "In-memory server of the QEL REST and WebSocket interface on 127.0.0.1 (plain HTTP and WS)."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one."),
                                        QStringLiteral("N"), QStringLiteral("8787"));
    const QCommandLineOption echoOption(QStringLiteral("echo-to-sender"),
                                        QStringLiteral("Deliver new_message to the sender's own sockets too."));
    const QCommandLineOption testOption(QStringLiteral("test-endpoints"),
                                        QStringLiteral("Enable the unauthenticated /__test/ endpoints."));
    const QCommandLineOption stateOption(QStringLiteral("state"),
                                         QStringLiteral("Load state from FILE at start; save it there on exit."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption delayOption(QStringLiteral("delay-ms"), QStringLiteral("Delay every REST answer."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption adminOption(QStringLiteral("admin"),
                                         QStringLiteral("LOGIN is an administrator once registered (repeatable)."),
                                         QStringLiteral("LOGIN"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Log each request's method, path and status on stderr."));
    parser.addOptions({portOption, echoOption, testOption, stateOption, delayOption, adminOption, verboseOption});
    // process() ends the program itself for --help and for options it does not know, so the code
    // below only has to check the values.
    parser.process(app);

    ServerOptions options;
    bool ok = false;
    // toUInt clears ok for text, for an empty value and for a negative number. The range test has
    // to come before the cast to quint16, where 65536 would wrap to 0 and mean "pick a free port".
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535)
        return usage(QStringLiteral("--port needs a number from 0 to 65535"));
    options.port = quint16(port);
    options.delayMs = parser.value(delayOption).toInt(&ok);
    if (!ok || options.delayMs < 0)
        return usage(QStringLiteral("--delay-ms needs a number of milliseconds"));
    options.echoToSender = parser.isSet(echoOption);
    options.testEndpoints = parser.isSet(testOption);
    options.verbose = parser.isSet(verboseOption);
    options.stateFile = parser.value(stateOption);
    // registerUser looks a login up in lower case, so the names are normalized here: "--admin
    // Alice" and "--admin alice" leave the one entry "alice".
    for (const QString &login : parser.values(adminOption))
        options.adminLogins.insert(login.trimmed().toLower());

    // Declared before the hub and the server, which take it by reference, so it is destroyed after
    // both.
    Store store;
    // A state file that does not exist yet is no error: the server starts empty and creates it on
    // shutdown.
    if (!options.stateFile.isEmpty() && QFile::exists(options.stateFile)) {
        QString error;
        // A state file that cannot be read is never overwritten with an empty state.
        if (!store.load(options.stateFile, &error)) {
            std::fprintf(stderr, "qel-testserver: cannot load %s: %s\n", options.stateFile.toLocal8Bit().constData(),
                         error.toLocal8Bit().constData());
            return 1;
        }
    }

    WsHub hub(store, options);
    RestServer server(store, hub, options);
    // The result is the port really bound, which differs from options.port when that is 0; 0 as
    // the result means failure.
    const quint16 bound = server.listen(QHostAddress::LocalHost, options.port);
    if (bound == 0) {
        std::fprintf(stderr, "qel-testserver: cannot listen on 127.0.0.1:%u\n", port);
        return kPortTaken;
    }

    int exitCode = 0;
    bool stopping = false;
    // Reached from a signal and from RestServer::shutdownRequested, possibly both. The flag makes
    // the first call the one that counts, so the state is saved once. A failed save still ends the
    // event loop, but with exit code 1.
    const auto shutdown = [&] {
        if (stopping)
            return;
        stopping = true;
        if (!options.stateFile.isEmpty()) {
            QString error;
            if (!store.save(options.stateFile, &error)) {
                std::fprintf(stderr, "qel-testserver: cannot save %s: %s\n",
                             options.stateFile.toLocal8Bit().constData(), error.toLocal8Bit().constData());
                exitCode = 1;
            }
        }
        QCoreApplication::exit(exitCode);
    };
    QObject::connect(&server, &RestServer::shutdownRequested, &app, shutdown);

    // The pair must exist before sigaction() below, or an early signal would make the handler
    // write to descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalFds) != 0) {
        std::perror("qel-testserver: socketpair");
        return 1;
    }
    QSocketNotifier signalNotifier(signalFds[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        // Taking the byte out of the socket stops the notifier from firing again for the same
        // signal.
        if (::read(signalFds[0], &c, 1) < 0) {
        }
        shutdown();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets a system call that the signal interrupts resume where it can, instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Printed only when the port is bound and the signal handlers are in place, so a caller that
    // waits for this line may connect or send SIGTERM at once. The flush is needed because stdout
    // is buffered when it goes to a pipe.
    std::printf("listening 127.0.0.1:%u\n", unsigned(bound));
    std::fflush(stdout);
    const int rc = app.exec();
    return exitCode != 0 ? exitCode : rc;
}
