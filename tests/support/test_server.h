// TestServer runs qel-testserver for one test: on a free port of 127.0.0.1, with the
// test endpoints on and a state file in its own temporary folder, so that restart()
// brings it back on the same port with every account and token kept. The port lies
// below the system's range for outgoing connections and is claimed for the server's
// lifetime, so that nothing takes it while the server is down for a restart. The calls here
// block (test code only); each one waits at most a few seconds.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QProcess;
class QTemporaryDir;

// A signed-in account made through plain HTTP.
struct TestUser {
    QString id;
    QString token;
    QString login;
    QString email;
    QString password;
    bool isValid() const { return !id.isEmpty() && !token.isEmpty(); }
};

struct TestReply {
    int status = 0;  // 0: no answer (connection failure or time-out)
    QByteArray body;
    QJsonValue json;  // undefined when the body is not JSON
    QJsonObject object() const { return json.toObject(); }
    QJsonArray array() const { return json.toArray(); }
    QString error() const { return json.toObject().value(QStringLiteral("error")).toString(); }
};

class TestServer {
public:
    // Starts the server with "--port 0 --test-endpoints --state <file>" and extraArgs (a
    // "--state" among them replaces the default file). An empty program means the
    // qel-testserver built with this tree.
    explicit TestServer(const QStringList &extraArgs = {}, const QString &program = {});
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    bool isRunning() const;
    qint64 processId() const;
    QString errorString() const { return _error; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return _port; }
    QString address() const;           // "127.0.0.1:<port>"
    QUrl url(const QString &path) const;  // http://127.0.0.1:<port> + path (may carry a query)
    QUrl wsUrl(const QString &token) const;
    QString stateFile() const { return _stateFile; }

    // Test endpoints.
    QString lastCode(const QString &userId);
    bool placeVault(const QString &userId, const QJsonObject &vault);
    bool makeAdmin(const QString &userId);
    bool dropSockets();
    bool expireCodes(const QString &userId);
    QJsonObject stats();

    // Stops the process where it is (SIGSTOP) and lets it go on (SIGCONT): while it is stopped,
    // its sockets take what the system buffers and no more, so a long transfer stands still
    // part of the way.
    bool pause();
    bool resume();

    // Saves the state and stops, then starts again on the same port with the same state. A
    // failure warns with its cause and what the server said, and errorString() keeps it.
    bool restart();
    // Saves the state and stops. Returns true when the server exited cleanly.
    bool stop();

    // One blocking request. The body is sent as JSON unless it is undefined or null.
    TestReply request(const QByteArray &method, const QString &path, const QJsonValue &body = QJsonValue::Undefined,
                      const QString &token = {});
    // The same with the body bytes as given (for malformed bodies).
    TestReply rawRequest(const QByteArray &method, const QString &path, const QByteArray &body,
                         const QString &token = {});

    // Registers an account and confirms its e-mail; the result carries the session token.
    // A display name or username, when given, is set as well. An empty e-mail becomes
    // <login>@example.test.
    TestUser createUser(const QString &login, const QString &email = {},
                        const QString &password = QStringLiteral("password123"), const QString &displayName = {},
                        const QString &username = {});
    // A friend request from a, accepted by b.
    bool makeFriends(const TestUser &a, const TestUser &b);

private:
    bool start(quint16 port);
    bool startOnFreePort();
    bool waitForExit();
    // Forwards what the server wrote on stderr and keeps its last part.
    void takeSaid(QProcess *process);
    QString howItEnded() const;
    // Sets the error, with what the server said, and returns false.
    bool failed(const QString &what);

    QString _program;
    QStringList _extraArgs;
    QString _stateFile;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QProcess> _process;
    std::unique_ptr<QNetworkAccessManager> _network;
    quint16 _port = 0;
    int _claim = -1;  // the lock that keeps other test servers off the port
    QString _error;
    QByteArray _said;  // the end of the server's stderr since it started
};
