/*
 * Starts a server process, learns its port from the first line it prints, and then drives it
 * through blocking HTTP requests. The constructor claims a port by file lock and launches the
 * process; the claim is held until destruction, across stops and restarts. Nearly all the account
 * and test-endpoint helpers go through `request` and `rawRequest`, which build one network manager
 * on demand and drop it whenever the process changes. `_port` stays 0 until a start has succeeded,
 * and this is what marks the server as usable. Failures are gathered in `_error` together with the
 * tail of the server's stderr.
 */
#include "test_server.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtDebug>

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
// This limit applies twice in a start: once to launching the program and once to waiting for its
// first line.
constexpr int kStartMs = 15000;
constexpr int kStopMs = 10000;
constexpr int kRequestMs = 15000;
constexpr int kPortTries = 64;
constexpr int kPortTaken = 3;  // qel-testserver's exit code when it cannot listen
constexpr qsizetype kSaidKept = 4096;

// The ports a server may take: below the range the system hands to outgoing connections, where
// a port the kernel picked for the server would be (a client's connection could take it while
// the server is down for a restart, and the server could not come back on it).
std::pair<int, int> serverPorts()
{
    // Used when the system's range cannot be read or parsed.
    int low = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // The file holds the lowest and the highest port, separated by white space; only the first
        // number matters here.
        const int read = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toInt(&ok);
        if (ok && read > 2048)
            low = read;
    }
    // The second value is exclusive. With 32768 the ports are 20768 to 32767; the lower bound
    // never falls below 1024, which keeps out the privileged ports.
    return {std::max(1024, low - 12000), low};
}

// Claims a port among the test servers of this machine with a lock that lasts as long as the
// returned descriptor is open; -1 when another test server holds it.
int claimPort(quint16 port)
{
    // The folder is common to the test processes that use the same temporary path, so their locks
    // meet there.
    const QString dir = QDir::tempPath() + QStringLiteral("/qel-testserver-ports");
    QDir().mkpath(dir);
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/%1.lock").arg(port));
    // O_CLOEXEC keeps the descriptor out of the server process; if the server inherited it, the
    // lock would outlast the closing here. A lock file left on disk claims nothing, since only the
    // lock counts.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // The lock belongs to this opening of the file, so two servers within one test process also
    // exclude each other. LOCK_NB makes a held port fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

TestServer::TestServer(const QStringList &extraArgs, const QString &program)
    : _program(program.isEmpty() ? QStringLiteral(QEL_TESTSERVER_PATH) : program),
      _dir(std::make_unique<QTemporaryDir>())
{
    for (qsizetype i = 0; i < extraArgs.size(); ++i) {
        // The state file is taken out of the list because `start` passes its own "--state". A last
        // "--state" without a value is handed on unchanged.
        if (extraArgs[i] == QLatin1String("--state") && i + 1 < extraArgs.size())
            _stateFile = extraArgs[++i];
        else if (extraArgs[i].startsWith(QLatin1String("--state=")))
            _stateFile = extraArgs[i].mid(8);
        else
            _extraArgs << extraArgs[i];
    }
    // The default file lives in the temporary folder, which goes away with this object.
    if (_stateFile.isEmpty())
        _stateFile = _dir->filePath(QStringLiteral("state.json"));
    // A failure does not throw: the object exists, `isRunning` is false and `errorString` tells
    // the cause.
    startOnFreePort();
}

TestServer::~TestServer()
{
    // The process is killed without saving its state, and waited for before its port claim is
    // released.
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->kill();
        _process->waitForFinished(3000);
    }
    if (_claim >= 0)
        ::close(_claim);
}

// Tries random ports, claiming each before the server is started on it. A port claimed elsewhere,
// or one the server reports as taken, costs one of the kPortTries attempts; any other failure ends
// the search with the error `start` has set.
bool TestServer::startOnFreePort()
{
    const auto [first, end] = serverPorts();
    for (int i = 0; i < kPortTries; ++i) {
        // The upper bound is excluded, matching the pair from `serverPorts`.
        const auto port = quint16(QRandomGenerator::global()->bounded(first, end));
        const int claim = claimPort(port);
        if (claim < 0)
            continue;
        if (start(port)) {
            // The descriptor is kept open from here on, so that `restart` finds the port still
            // claimed.
            _claim = claim;
            return true;
        }
        ::close(claim);
        // Anything but a port taken by a program other than a test server is an error of its own.
        if (!_process || _process->exitStatus() != QProcess::NormalExit || _process->exitCode() != kPortTaken)
            return false;
    }
    _error = QStringLiteral("no free port for qel-testserver in %1-%2").arg(first).arg(end - 1);
    return false;
}

bool TestServer::isRunning() const
{
    // The port test leaves out a process that runs but has not yet reported where it listens.
    return _process && _process->state() == QProcess::Running && _port != 0;
}

qint64 TestServer::processId() const
{
    return _process ? _process->processId() : 0;
}

QString TestServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(_port);
}

QUrl TestServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://%1%2").arg(address(), path));
}

QUrl TestServer::wsUrl(const QString &token) const
{
    QUrl u(QStringLiteral("ws://%1/ws").arg(address()));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), token);
    u.setQuery(q);
    return u;
}

// Launches a new process on `port` and returns once it has reported that it listens. It is used
// for the first start and by `restart`, and it does not touch the port claim.
bool TestServer::start(quint16 port)
{
    // Cleared first, so that a start that fails at any step leaves the server marked as not
    // running.
    _port = 0;
    _network.reset();  // no kept-alive connection may outlive a server process
    _process = std::make_unique<QProcess>();
    // What the server writes on stderr still reaches the test's output, and its last part is
    // kept, so that a failure to start or stop says what the server said.
    _said.clear();
    QProcess *writer = _process.get();
    // The process is both sender and context, so the connection ends with it when the next start
    // replaces the object.
    QObject::connect(writer, &QProcess::readyReadStandardError, writer, [this, writer] { takeSaid(writer); });
    QStringList args{QStringLiteral("--port"), QString::number(port), QStringLiteral("--test-endpoints"),
                     QStringLiteral("--state"), _stateFile};
    args << _extraArgs;
    _process->start(_program, args);
    if (!_process->waitForStarted(kStartMs))
        return failed(QStringLiteral("cannot start %1: %2").arg(_program, _process->errorString()));
    const QDeadlineTimer deadline(kStartMs);
    // A read can bring only part of a line, so the loop waits for a whole one, with one deadline
    // for all rounds rather than a fresh limit each.
    while (!_process->canReadLine()) {
        if (_process->state() != QProcess::Running || deadline.hasExpired()
            || !_process->waitForReadyRead(int(deadline.remainingTime()))) {
            // The line may have arrived together with the end of the process or of the time, so it
            // is looked for once more before giving up.
            if (_process->canReadLine())
                break;
            // Noted before the kill, which would make a server that was merely slow look like one
            // that ended by itself.
            const bool ended = _process->state() != QProcess::Running;
            _process->kill();
            _process->waitForFinished(3000);
            return failed(ended ? QStringLiteral("qel-testserver on port %1 %2 before it reported its port").arg(port).arg(howItEnded())
                                : QStringLiteral("qel-testserver on port %1 did not report its port in %2 ms").arg(port).arg(kStartMs));
        }
    }
    const QString line = QString::fromUtf8(_process->readLine()).trimmed();
    const QString prefix = QStringLiteral("listening 127.0.0.1:");
    bool ok = false;
    const uint bound = line.startsWith(prefix) ? line.mid(prefix.size()).toUInt(&ok) : 0;
    if (!ok || bound == 0 || bound > 65535) {
        _process->kill();
        _process->waitForFinished(3000);
        return failed(QStringLiteral("unexpected first line: %1").arg(line));
    }
    _port = quint16(bound);
    // The rest of stdout (verification codes) is read through the test endpoint.
    QProcess *process = _process.get();
    // Reading and discarding keeps the output from piling up in the process object's buffer.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process] { process->readAllStandardOutput(); });
    _error.clear();
    return true;
}

// Waits for the process to end after it was told to, and counts only a normal exit with code 0 as
// success. A server that overstays kStopMs is killed and reported as failed.
bool TestServer::waitForExit()
{
    // A server that ended while the shutdown was answered is seen as ended by now, and waiting
    // for it would fail at once.
    if (_process->state() != QProcess::NotRunning && !_process->waitForFinished(kStopMs)) {
        _process->kill();
        _process->waitForFinished(3000);
        return failed(QStringLiteral("qel-testserver did not stop in %1 ms").arg(kStopMs));
    }
    if (_process->exitStatus() != QProcess::NormalExit || _process->exitCode() != 0)
        return failed(QStringLiteral("qel-testserver %1 on stopping").arg(howItEnded()));
    return true;
}

void TestServer::takeSaid(QProcess *process)
{
    const QByteArray text = process->readAllStandardError();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    _said += text;
    // Only the end is kept, so a talkative server cannot grow the buffer without limit, and error
    // messages show its last words.
    if (_said.size() > kSaidKept)
        _said = _said.right(kSaidKept);
}

QString TestServer::howItEnded() const
{
    if (_process->exitStatus() == QProcess::CrashExit)
        return QStringLiteral("was ended by signal %1").arg(_process->exitCode());
    return QStringLiteral("exited with code %1").arg(_process->exitCode());
}

bool TestServer::failed(const QString &what)
{
    // Output that has arrived but not yet been signalled is fetched first, so that the message
    // includes it.
    takeSaid(_process.get());
    const QString said = QString::fromLocal8Bit(_said).trimmed();
    _error = said.isEmpty() ? what : QStringLiteral("%1; it said: %2").arg(what, said);
    return false;
}

bool TestServer::stop()
{
    // With nothing running there is nothing to stop and the result is true; a process that has not
    // reported a port gives false.
    if (!isRunning())
        return !_process || _process->state() == QProcess::NotRunning;
    const TestReply r = request("POST", QStringLiteral("/__test/shutdown"));
    if (r.status != 200)
        _process->terminate();  // SIGTERM saves the state as well
    const bool clean = waitForExit();
    // Kept-alive connections to the ended process are useless. `_port` is left as it was, which
    // lets `restart` bring back a server that was stopped earlier.
    _network.reset();
    return clean;
}

bool TestServer::restart()
{
    // Copied because `start` sets `_port` to 0 before anything else.
    const quint16 port = _port;
    // The steps stop at the first failure: after an unclean stop no new process is started.
    const bool back = port != 0 && stop() && start(port);
    if (!back)
        qWarning().noquote() << "TestServer: the restart failed:" << (port == 0 ? QStringLiteral("the server was not running") : _error);
    return back;
}

TestReply TestServer::request(const QByteArray &method, const QString &path, const QJsonValue &body,
                              const QString &token)
{
    QByteArray data;
    if (body.isObject())
        data = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        data = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    else if (!body.isUndefined() && !body.isNull())  // a bare value: written as the one element of a list, brackets cut off
        data = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return rawRequest(method, path, data, token);
}

TestReply TestServer::rawRequest(const QByteArray &method, const QString &path, const QByteArray &data,
                                 const QString &token)
{
    TestReply result;
    // Without a port the reply keeps status 0, the same as for a server that does not answer.
    if (_port == 0)
        return result;
    if (!_network) {
        _network = std::make_unique<QNetworkAccessManager>();
        // Keeps a proxy set for the application from coming between the test and the local server.
        _network->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest req(url(path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A stalled transfer is aborted, which also emits `finished` and so ends the event loop below.
    req.setTransferTimeout(kRequestMs);
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *reply = _network->sendCustomRequest(req, method, data);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not signal again, and the loop would never quit.
    // While it runs, other events of the test are handled too.
    if (!reply->isFinished())
        loop.exec();
    // Without an HTTP answer the attribute is absent and converts to 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    reply->deleteLater();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(result.body, &error);
    // A body that does not parse is no failure here: `body` still has the bytes and `json` keeps
    // its default.
    if (error.error == QJsonParseError::NoError)
        result.json = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    return result;
}

QString TestServer::lastCode(const QString &userId)
{
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("user_id"), userId);
    // The query is part of the path and is already encoded, so characters such as & in the id
    // cannot split it.
    const TestReply r = request("GET", QStringLiteral("/__test/last-code?") + q.toString(QUrl::FullyEncoded));
    return r.status == 200 ? r.object().value(QStringLiteral("code")).toString() : QString();
}

bool TestServer::placeVault(const QString &userId, const QJsonObject &vault)
{
    return request("POST", QStringLiteral("/__test/vault"), QJsonObject{{"user_id", userId}, {"vault", vault}})
               .status
        == 200;
}

bool TestServer::makeAdmin(const QString &userId)
{
    return request("POST", QStringLiteral("/__test/make-admin"), QJsonObject{{"user_id", userId}}).status == 200;
}

bool TestServer::dropSockets()
{
    return request("POST", QStringLiteral("/__test/drop-sockets")).status == 200;
}

bool TestServer::expireCodes(const QString &userId)
{
    return request("POST", QStringLiteral("/__test/expire-code"), QJsonObject{{"user_id", userId}}).status == 200;
}

bool TestServer::pause()
{
    // A stopped process still counts as running for QProcess, so `resume` passes the same check.
    // Requests made meanwhile get no answer and end with status 0 after kRequestMs.
    return isRunning() && ::kill(pid_t(_process->processId()), SIGSTOP) == 0;
}

bool TestServer::resume()
{
    return isRunning() && ::kill(pid_t(_process->processId()), SIGCONT) == 0;
}

QJsonObject TestServer::stats()
{
    return request("GET", QStringLiteral("/__test/stats")).object();
}

// Registers, reads the code through the test endpoint, confirms the e-mail with it, then sets the
// optional names using the new token. A failed step warns and returns an empty user, whose
// `isValid` is false; the account made on the server by then remains.
TestUser TestServer::createUser(const QString &login, const QString &email, const QString &password,
                                const QString &displayName, const QString &username)
{
    TestUser user{QString(), QString(), login, email.isEmpty() ? login + QStringLiteral("@example.test") : email,
                  password};
    const TestReply reg = request("POST", QStringLiteral("/auth/register"),
                                  QJsonObject{{"login", login}, {"email", user.email}, {"password", password}});
    if (reg.status != 201) {
        qWarning() << "TestServer: register" << login << "failed:" << reg.status << reg.error();
        return {};
    }
    user.id = reg.object().value(QStringLiteral("user_id")).toString();
    const TestReply verify = request("POST", QStringLiteral("/auth/verify-email"),
                                     QJsonObject{{"user_id", user.id}, {"code", lastCode(user.id)}});
    if (verify.status != 200) {
        qWarning() << "TestServer: verify" << login << "failed:" << verify.status << verify.error();
        return {};
    }
    user.token = verify.object().value(QStringLiteral("token")).toString();
    // An empty name skips the request altogether, since the right side of && is then not
    // evaluated.
    if (!displayName.isEmpty()
        && request("PATCH", QStringLiteral("/me/display-name"), QJsonObject{{"display_name", displayName}}, user.token)
                   .status
            != 200) {
        qWarning() << "TestServer: display name of" << login << "refused";
        return {};
    }
    if (!username.isEmpty()
        && request("PATCH", QStringLiteral("/me/username"), QJsonObject{{"username", username}}, user.token).status
            != 200) {
        qWarning() << "TestServer: username of" << login << "refused";
        return {};
    }
    return user;
}

// Sends the request with a's token and accepts it with b's, so both must be signed in. A request
// answered with 201 is new and needs b's acceptance by its id; other answers besides 200 count as
// failure.
bool TestServer::makeFriends(const TestUser &a, const TestUser &b)
{
    const TestReply sent =
        request("POST", QStringLiteral("/friends/request"), QJsonObject{{"to_user_id", b.id}}, a.token);
    if (sent.status == 200)
        return true;  // b had already asked: accepted at once
    if (sent.status != 201)
        return false;
    const QString requestId = sent.object().value(QStringLiteral("id")).toString();
    return request("POST", QStringLiteral("/friends/respond"), QJsonObject{{"request_id", requestId}, {"accept", true}},
                   b.token)
               .status
        == 200;
}
