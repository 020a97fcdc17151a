// qel_e2e_client <login> <password>: one real client in its own process (the REST client and the
// WebSocket client are per process), for tests that need two of them. QEL_DATA_DIR and
// QEL_SERVER_ADDRESS come from the environment, so a restart with the same folder is the same
// installation.
//
// After signing in (or taking the stored session) and publishing its keys it prints
// {"ready":true,"user_id":...}; then it reads one JSON command per line and answers one line each:
//   {"cmd":"send","to":id,"text":t}             -> {"ok":true,"sent":{"message_id","type":"prekey"|"msg"|"self"}}
//   {"cmd":"receive","from":id,"count":n[,"order":[i,...]]}
//        waits for n undecrypted messages from `from` (the WebSocket, else the history) and
//        decrypts them in the given order -> {"ok":true,"results":[{"id","text"}|{"id","error","kind"}]}
//   {"cmd":"key_changed","peer":id}             -> {"ok":true,"changed":bool}
//   {"cmd":"reset","peer":id}                   -> {"ok":true}
//   {"cmd":"quit"}                              -> {"ok":true}, then exits
// Failures answer {"ok":false,"error":text,"kind":...}.

#include "crypto/crypto_error.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "api/messages_api.h"
#include "base/async_chain.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/message_outbox.h"
#include "e2ee/crypto_service.h"
#include "net/api_error.h"
#include "net/ws_client.h"
#include "base/spawn.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace qel;
using namespace std::chrono_literals;

namespace {

void answer(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString kindOf(const std::exception& e)
{
    if (dynamic_cast<const AuthenticationError*>(&e))
        return QStringLiteral("auth");
    if (dynamic_cast<const StateError*>(&e))
        return QStringLiteral("state");
    if (dynamic_cast<const CryptoError*>(&e))
        return QStringLiteral("crypto");
    if (dynamic_cast<const FormatError*>(&e))
        return QStringLiteral("format");
    if (dynamic_cast<const ApiError*>(&e))
        return QStringLiteral("api");
    return QStringLiteral("other");
}

class Client : public QObject {
public:
    Client(QString login, QString password) : _login(std::move(login)), _password(std::move(password)) {}

    // The stored session when there is one (a restarted client), a sign-in otherwise.
    QCoro::Task<> start()
    {
        co_await _root.start();
        const StoredSession stored = co_await _root.loadStoredSession();
        if (stored.token && stored.user)
            _session = co_await _root.openSession(*stored.token, *stored.user, false);
        else
            _session = co_await _root.signIn(_login, _password);
        // This client decrypts what arrives itself, in the order a test asks for.
        _session->setChatRouting(false);
        QObject::connect(&_session->ws(), &WsClient::newMessages, this, [this](const ChatMessage& m) { enqueue(m); });
        QObject::connect(&_session->outbox(), &MessageOutbox::acked, this,
                         [this](const QString& id, quint64 ticket, const QString&) { _acks.insert(ticket, id); });
        co_await _session->crypto().ensureKeysPublished();
        _session->connectSocket();
        for (int i = 0; i < 100 && !_session->ws().isConnected(); ++i)
            co_await QCoro::sleepFor(50ms);
        answer(JsonWriter().put("ready", true).put("user_id", _session->userId()).toJson());
    }

    // Everything written before the process ends.
    QCoro::Task<> stop()
    {
        _session.reset();
        co_await _root.shutdown();
        QCoreApplication::exit(0);
    }

    // Lines run one after another in arrival order.
    QCoro::Task<> handle(QByteArray line)
    {
        auto turn = co_await _commands->acquire();
        JsonWriter out;
        try {
            const QJsonObject cmd = QJsonDocument::fromJson(line).object();
            const QString name = json::requireString(cmd, "cmd");
            out.put("ok", true);
            if (name == "send") {
                const QByteArray sent = co_await send(json::requireString(cmd, "to"), json::requireString(cmd, "text"));
                out.putRaw("sent", sent);
            } else if (name == "receive") {
                const QByteArray results = co_await receive(json::requireString(cmd, "from"), json::requireInt(cmd, "count"),
                                                            cmd.value("order").toArray());
                out.putRaw("results", results);
            } else if (name == "key_changed")
                out.put("changed", _session->crypto().hasKeyChanged(json::requireString(cmd, "peer")));
            else if (name == "reset")
                co_await _session->crypto().resetPeerSession(json::requireString(cmd, "peer"));
            else if (name == "quit")
                QTimer::singleShot(0, qApp, [this] { spawn(stop(), QStringLiteral("quit")); });
            else
                throw FormatError("unknown command " + name);
        } catch (const std::exception& e) {
            out = JsonWriter();
            out.put("ok", false).put("error", QString::fromUtf8(e.what())).put("kind", kindOf(e));
        }
        answer(out.toJson());
    }

private:
    void enqueue(const ChatMessage& m)
    {
        if (_seen.contains(m.id))
            return;
        _seen.insert(m.id);
        _queues[m.senderId].append(m);
    }

    // {"message_id","type"}
    QCoro::Task<QByteArray> send(QString to, QString text)
    {
        const auto service = _session->cryptoRef();
        const QString envelope = co_await service->encryptForPeer(to, text);
        const quint64 ticket = _session->outbox().send(envelope, to);
        for (int i = 0; i < 200 && !_acks.contains(ticket); ++i)
            co_await QCoro::sleepFor(25ms);
        if (!_acks.contains(ticket))
            throw FormatError(QStringLiteral("no ack"));
        const QString id = _acks.take(ticket);
        co_await service->cacheMessagePlaintext(id, text);
        co_return JsonWriter()
            .put("message_id", id)
            .put("type", QJsonDocument::fromJson(envelope.toUtf8()).object().value("type"))
            .toJson();
    }

    // The results array.
    QCoro::Task<QByteArray> receive(QString from, qint64 count, QJsonArray order)
    {
        const auto service = _session->cryptoRef();
        for (int i = 0; i < 40 && _queues[from].size() < count; ++i)
            co_await QCoro::sleepFor(25ms);
        if (_queues[from].size() < count) {
            // Sent while this client was not running: the history has it.
            const QList<ChatMessage> history = co_await _session->messagesApi().history(from);
            for (const ChatMessage& m : history) {
                if (m.senderId != from || _seen.contains(m.id))
                    continue;
                const std::optional<QString> cached = co_await service->getMessagePlaintext(m.id);
                if (!cached)
                    enqueue(m);
            }
        }
        for (int i = 0; i < 400 && _queues[from].size() < count; ++i)
            co_await QCoro::sleepFor(25ms);
        std::stable_sort(_queues[from].begin(), _queues[from].end(),
                         [](const ChatMessage& x, const ChatMessage& y) { return x.createdAt < y.createdAt; });
        if (_queues[from].size() < count)
            throw FormatError(QStringLiteral("only %1 messages arrived").arg(_queues[from].size()));
        const QList<ChatMessage> batch = _queues[from].mid(0, count);
        _queues[from].remove(0, count);
        QList<int> indexes;
        for (const QJsonValue& v : order)
            indexes << v.toInt();
        if (indexes.isEmpty()) {
            for (int i = 0; i < count; ++i)
                indexes << i;
        }
        QList<QByteArray> results;
        for (int i : indexes) {
            const ChatMessage& m = batch.at(i);
            JsonWriter r;
            r.put("id", m.id);
            try {
                const QString text = co_await service->decryptFromPeer(from, m.content);
                co_await service->cacheMessagePlaintext(m.id, text);
                r.put("text", text);
            } catch (const std::exception& e) {
                r.put("error", QString::fromUtf8(e.what())).put("kind", kindOf(e));
            }
            results << r.toJson();
        }
        co_return jsonArrayOfRaw(results);
    }

    QString _login;
    QString _password;
    AppRoot _root;
    std::shared_ptr<Session> _session;
    std::shared_ptr<AsyncLock> _commands = AsyncLock::create();
    QHash<QString, QList<ChatMessage>> _queues;
    QSet<QString> _seen;
    QHash<quint64, QString> _acks;
};

QCoro::Task<> run(Client* client, QByteArray line)
{
    co_await client->handle(line);
}

QCoro::Task<> boot(Client* client)
{
    try {
        co_await client->start();
    } catch (const std::exception& e) {
        answer(JsonWriter().put("ready", false).put("error", QString::fromUtf8(e.what())).toJson());
        QCoreApplication::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel_e2e_client <login> <password>\n");
        return 64;
    }
    Client client(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    spawn(boot(&client), QStringLiteral("boot"));
    // Standard input is read on a thread of its own; each line is handled on the event loop.
    std::thread reader([&client] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QByteArray bytes = QByteArray::fromStdString(line);
            QMetaObject::invokeMethod(qApp, [&client, bytes] { spawn(run(&client, bytes), QStringLiteral("command")); },
                                      Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    reader.detach();
    return app.exec();
}
