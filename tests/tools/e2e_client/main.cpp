// qel_e2e_client <login> <password>: one real client in its own process (the REST client and the
// WebSocket client are per process), for tests that need two of them. QEL_DATA_DIR and
// QEL_SERVER_ADDRESS come from the environment, so a restart with the same folder is the same
// installation.
//
// After signing in (or taking the stored session) and publishing its keys it prints
// {"ready":true,"user_id":...}; then it reads one JSON command per line and answers one line each:
//   {"cmd":"send","to":id,"text":t[,"wait_ack":false]}
//        -> {"ok":true,"sent":{"message_id","type":"prekey"|"msg"|"self"}}; without waiting for the
//        ack it answers once the frame is written, and the ack is never handled
//   {"cmd":"receive","from":id,"count":n[,"order":[i,...]]}
//        waits for n unread messages from `from` (the WebSocket, else the history) and opens
//        them in the given order -> {"ok":true,"results":[{"id","text"}|{"id","error","kind"}]}
//   {"cmd":"history","peer":id}                 -> {"ok":true,"results":[{"id","from","text"}|{"id","from","error","kind"}]}
//        every message of the chat as the server keeps it, opened in order
//   {"cmd":"key_changed","peer":id}             -> {"ok":true,"changed":bool}
//   {"cmd":"reset","peer":id}                   -> {"ok":true}
//   {"cmd":"quit"}                              -> {"ok":true}, then exits
// Failures answer {"ok":false,"error":text,"kind":...}.
//
// QEL_KILL_AFTER="<step>:<n>" makes the process kill itself with SIGKILL right after the n-th
// such step of its crypto store has reached the disk: "session" (a ratchet session saved) or
// "plaintext" (a message text kept). Tests use it to die exactly between two writes.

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
#include "e2ee/persistent_crypto_store.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace qel;
using namespace std::chrono_literals;

namespace {

// Writes by length and not as a C string. The flush matters because stdout is usually fully
// buffered when it is a pipe, and a test waiting for this line would otherwise wait on.
void answer(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Maps an exception to the "kind" of an answer. The casts are tried in order and the first that
// fits decides, so a derived class must be tested before its base. Anything not listed, including
// a plain std::exception, becomes "other".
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

// The store of the session, passed through, with the process killed after a chosen write.
class KillingStore : public CryptoStore {
public:
    // With "session:2" the step is "session" and two saves are left to count. When the variable is
    // unset, split() yields one empty part, the size check fails and no step ever matches. The
    // inner store is held by reference and must outlive this object.
    explicit KillingStore(CryptoStore& inner) : _inner(inner)
    {
        const QStringList spec = qEnvironmentVariable("QEL_KILL_AFTER").split(u':');
        if (spec.size() == 2) {
            _step = spec[0];
            _left = spec[1].toInt();
        }
    }

    QString userId() const override { return _inner.userId(); }
    QCoro::Task<> saveIdentity(IdentityMaterial i) override { return _inner.saveIdentity(std::move(i)); }
    QCoro::Task<std::optional<IdentityMaterial>> loadIdentity() override { return _inner.loadIdentity(); }
    QCoro::Task<> saveOneTimePreKeys(QList<OneTimePreKey> k) override { return _inner.saveOneTimePreKeys(std::move(k)); }
    QCoro::Task<std::optional<X25519KeyPair>> peekOneTimePreKey(qint64 id) override { return _inner.peekOneTimePreKey(id); }
    QCoro::Task<> consumeOneTimePreKey(qint64 id) override { return _inner.consumeOneTimePreKey(id); }
    QCoro::Task<bool> hasAnyOneTimePreKeys() override { return _inner.hasAnyOneTimePreKeys(); }
    QCoro::Task<qint64> nextPreKeyId() override { return _inner.nextPreKeyId(); }
    QCoro::Task<> setNextPreKeyId(qint64 id) override { return _inner.setNextPreKeyId(id); }
    QCoro::Task<qint64> otpkPoolVersion() override { return _inner.otpkPoolVersion(); }
    QCoro::Task<> setOtpkPoolVersion(qint64 v) override { return _inner.setOtpkPoolVersion(v); }
    QCoro::Task<> saveSession(QString peer, RatchetState state) override
    {
        // The step counts only once the inner save has finished; if that throws, after() is not
        // reached. savePreviousSession is plain forwarding and does not count as a "session" step.
        co_await _inner.saveSession(peer, state);
        after(QStringLiteral("session"));
    }
    QCoro::Task<std::optional<RatchetState>> loadSession(QString peer) override { return _inner.loadSession(std::move(peer)); }
    QCoro::Task<> deleteSession(QString peer) override { return _inner.deleteSession(std::move(peer)); }
    QCoro::Task<> savePreviousSession(QString peer, RatchetState s) override { return _inner.savePreviousSession(std::move(peer), std::move(s)); }
    QCoro::Task<std::optional<RatchetState>> loadPreviousSession(QString peer) override { return _inner.loadPreviousSession(std::move(peer)); }
    QCoro::Task<> deletePreviousSession(QString peer) override { return _inner.deletePreviousSession(std::move(peer)); }
    QCoro::Task<> savePeerIdentity(QString peer, QString id) override { return _inner.savePeerIdentity(std::move(peer), std::move(id)); }
    QCoro::Task<std::optional<QString>> loadPeerIdentity(QString peer) override { return _inner.loadPeerIdentity(std::move(peer)); }
    QCoro::Task<QStringList> seenEphemerals(QString peer) override { return _inner.seenEphemerals(std::move(peer)); }
    QCoro::Task<> saveSeenEphemerals(QString peer, QStringList e) override { return _inner.saveSeenEphemerals(std::move(peer), std::move(e)); }
    QStringList keyChangedPeers() const override { return _inner.keyChangedPeers(); }
    QCoro::Task<> setKeyChanged(QString peer) override { return _inner.setKeyChanged(std::move(peer)); }
    QCoro::Task<> clearKeyChanged(QString peer) override { return _inner.clearKeyChanged(std::move(peer)); }
    QCoro::Task<> savePlaintext(QString id, QString text) override
    {
        // Same order as in saveSession: the text must be stored before the process may die, or a
        // test would see the state before the write and not after it.
        co_await _inner.savePlaintext(id, text);
        after(QStringLiteral("plaintext"));
    }
    QCoro::Task<std::optional<QString>> loadPlaintext(QString id) override { return _inner.loadPlaintext(std::move(id)); }
    QCoro::Task<> deletePlaintext(QString id) override { return _inner.deletePlaintext(std::move(id)); }
    QCoro::Task<> saveSentText(QString n, QString t) override { return _inner.saveSentText(std::move(n), std::move(t)); }
    QCoro::Task<std::optional<QString>> loadSentText(QString n) override { return _inner.loadSentText(std::move(n)); }
    QCoro::Task<> removeSentText(QString n) override { return _inner.removeSentText(std::move(n)); }
    QCoro::Task<> savePendingFirstMessage(QString p, QString r) override { return _inner.savePendingFirstMessage(std::move(p), std::move(r)); }
    std::optional<QString> pendingFirstMessage(const QString& p) const override { return _inner.pendingFirstMessage(p); }
    QCoro::Task<> clearPendingFirstMessage(QString p) override { return _inner.clearPendingFirstMessage(std::move(p)); }
    QCoro::Task<> saveAwaitingMessages(QString p, QString l) override { return _inner.saveAwaitingMessages(std::move(p), std::move(l)); }
    QCoro::Task<std::optional<QString>> awaitingMessages(QString p) override { return _inner.awaitingMessages(std::move(p)); }

private:
    void after(const QString& step)
    {
        // The counter moves only for the chosen step, thanks to the short circuit. With
        // "session:2" the first save takes it from 2 to 1 and the second to 0, which kills.
        // SIGKILL cannot be caught, so no destructor or buffer flush runs afterwards.
        if (step == _step && --_left == 0)
            std::raise(SIGKILL);
    }

    CryptoStore& _inner;
    QString _step;
    int _left = 0;
};

// Holds one signed-in session with a CryptoService of its own and carries out the commands.
// Signals from the socket and the outbox fill _queues, _written and _acks, and the command
// coroutines poll these between short sleeps. All of this runs on the event loop thread, so the
// containers need no mutex. start() must have finished before handle() is used, because it sets
// _session and _crypto.
class Client : public QObject {
public:
    Client(QString login, QString password) : _login(std::move(login)), _password(std::move(password)) {}

    // The stored session when there is one (a restarted client), a sign-in otherwise.
    QCoro::Task<> start()
    {
        co_await _root.start();
        // Both the token and the user are needed to reopen a session; with either missing, the
        // login and password are used.
        const StoredSession stored = co_await _root.loadStoredSession();
        if (stored.token && stored.user)
            _session = co_await _root.openSession(*stored.token, *stored.user, false);
        else
            _session = co_await _root.signIn(_login, _password);
        // This client decrypts what arrives itself, in the order a test asks for.
        _session->setChatRouting(false);
        // The service is built on the wrapper and not on the session's store, so that its writes
        // pass through KillingStore and can be counted.
        _store = std::make_unique<KillingStore>(_session->cryptoStore());
        _crypto = CryptoService::create(*_store, _session->keysApi());
        // These connections are made before connectSocket(), so that a message delivered as soon
        // as the socket opens is not missed.
        QObject::connect(&_session->ws(), &WsClient::newMessages, this, [this](const ChatMessage& m) { enqueue(m); });
        QObject::connect(&_session->outbox(), &MessageOutbox::acked, this,
                         [this](const QString& id, quint64 ticket, const QString&) { _acks.insert(ticket, id); });
        QObject::connect(&_session->ws(), &WsClient::written, this, [this](quint64 ticket, quint64) { _written.insert(ticket); });
        co_await _crypto->ensureKeysPublished();
        _session->connectSocket();
        // Waits up to 100 times 50 ms, about 5 seconds, for the socket. The ready line follows
        // when it connects or when the time is up.
        for (int i = 0; i < 100 && !_session->ws().isConnected(); ++i)
            co_await QCoro::sleepFor(50ms);
        answer(JsonWriter().put("ready", true).put("user_id", _session->userId()).toJson());
    }

    // Everything written before the process ends.
    QCoro::Task<> stop()
    {
        // The service goes first because it works on the session's store and keys API. The
        // shutdown is awaited before exit(), since the event loop must still be running for it to
        // complete.
        _crypto.reset();
        _session.reset();
        co_await _root.shutdown();
        QCoreApplication::exit(0);
    }

    // Lines run one after another in arrival order.
    QCoro::Task<> handle(QByteArray line)
    {
        // The lock is held until the coroutine ends, answer included. Without it, a second command
        // could start while the first is suspended in a co_await, and the answers could come out
        // of order.
        auto turn = co_await _commands->acquire();
        JsonWriter out;
        try {
            // A line that is not a JSON object becomes an empty object here, so it fails on the
            // missing "cmd" and gets an ordinary error answer.
            const QJsonObject cmd = QJsonDocument::fromJson(line).object();
            const QString name = json::requireString(cmd, "cmd");
            out.put("ok", true);
            if (name == "send") {
                const QByteArray sent = co_await send(json::requireString(cmd, "to"), json::requireString(cmd, "text"),
                                                      json::optBool(cmd, "wait_ack", true));
                out.putRaw("sent", sent);
            } else if (name == "history") {
                const QByteArray results = co_await history(json::requireString(cmd, "peer"));
                out.putRaw("results", results);
            } else if (name == "receive") {
                // A missing "order" turns into an empty array, which receive() takes as the sorted
                // order.
                const QByteArray results = co_await receive(json::requireString(cmd, "from"), json::requireInt(cmd, "count"),
                                                            cmd.value("order").toArray());
                out.putRaw("results", results);
            } else if (name == "key_changed")
                out.put("changed", _crypto->hasKeyChanged(json::requireString(cmd, "peer")));
            else if (name == "reset")
                co_await _crypto->resetPeerSession(json::requireString(cmd, "peer"));
            else if (name == "quit")
                QTimer::singleShot(0, qApp, [this] { spawn(stop(), QStringLiteral("quit")); });
            else
                throw FormatError("unknown command " + name);
        } catch (const std::exception& e) {
            // The writer may already hold "ok": true, so it is replaced and not added to.
            out = JsonWriter();
            out.put("ok", false).put("error", QString::fromUtf8(e.what())).put("kind", kindOf(e));
        }
        // For "quit" this line is out before stop() begins: the zero timer can fire only after
        // control has returned to the event loop.
        answer(out.toJson());
    }

private:
    // The same message can come from the socket and from the history, so ids are checked first.
    // _seen keeps an id even after receive() has taken the message, which stops it from being
    // queued a second time.
    void enqueue(const ChatMessage& m)
    {
        if (_seen.contains(m.id))
            return;
        _seen.insert(m.id);
        _queues[m.senderId].append(m);
    }

    // {"message_id","type"}
    QCoro::Task<QByteArray> send(QString to, QString text, bool waitAck)
    {
        // The local copy keeps the service alive across the suspensions below, even if stop()
        // resets _crypto in the meantime.
        const auto service = _crypto;
        const QString envelope = co_await service->encryptForPeer(to, text);
        const quint64 ticket = _session->outbox().send(envelope, to);
        if (!waitAck) {
            // Up to 200 times 5 ms, about a second, for the frame to be written. The answer has no
            // "message_id", because that id comes with the ack.
            for (int i = 0; i < 200 && !_written.contains(ticket); ++i)
                co_await QCoro::sleepFor(5ms);
            co_return JsonWriter().put("type", QJsonDocument::fromJson(envelope.toUtf8()).object().value("type")).toJson();
        }
        // Up to 200 times 25 ms, about 5 seconds. The ticket returned by the outbox is what links
        // the ack to this message.
        for (int i = 0; i < 200 && !_acks.contains(ticket); ++i)
            co_await QCoro::sleepFor(25ms);
        if (!_acks.contains(ticket))
            throw FormatError(QStringLiteral("no ack"));
        // Taking the id also removes the entry, so _acks does not keep acks that were dealt with.
        const QString id = _acks.take(ticket);
        co_await service->sentMessageStored(id, envelope);
        co_return JsonWriter()
            .put("message_id", id)
            .put("type", QJsonDocument::fromJson(envelope.toUtf8()).object().value("type"))
            .toJson();
    }

    // The results array.
    QCoro::Task<QByteArray> receive(QString from, qint64 count, QJsonArray order)
    {
        const auto service = _crypto;
        // Gives the socket about a second (40 times 25 ms) before the history is asked. The queue
        // is looked up anew on each pass, since enqueue() may change the hash during a sleep.
        for (int i = 0; i < 40 && _queues[from].size() < count; ++i)
            co_await QCoro::sleepFor(25ms);
        if (_queues[from].size() < count) {
            // Sent while this client was not running: the history has it.
            const QList<ChatMessage> history = co_await _session->messagesApi().history(from);
            for (const ChatMessage& m : history) {
                // The history holds both sides of the chat, so the client's own messages are
                // skipped along with those already queued.
                if (m.senderId != from || _seen.contains(m.id))
                    continue;
                // After a restart _seen is empty, but a message opened earlier may have its text
                // in the store. Such a message is not new and must not count towards the requested
                // number.
                const std::optional<QString> cached = co_await service->getMessagePlaintext(m.id);
                if (!cached)
                    enqueue(m);
            }
        }
        // A second wait of up to 400 times 25 ms, about 10 seconds, for messages still on their
        // way by socket.
        for (int i = 0; i < 400 && _queues[from].size() < count; ++i)
            co_await QCoro::sleepFor(25ms);
        // Socket and history messages may be mixed in the queue, so they are put in order of
        // creation. The stable sort leaves messages with equal times in the order they were
        // queued.
        std::stable_sort(_queues[from].begin(), _queues[from].end(),
                         [](const ChatMessage& x, const ChatMessage& y) { return x.createdAt < y.createdAt; });
        if (_queues[from].size() < count)
            throw FormatError(QStringLiteral("only %1 messages arrived").arg(_queues[from].size()));
        // Takes the oldest messages and leaves any surplus for the next "receive". They leave the
        // queue before being opened, so one that fails to open is reported once and not offered
        // again.
        const QList<ChatMessage> batch = _queues[from].mid(0, count);
        _queues[from].remove(0, count);
        // The numbers are positions in the sorted batch, counted from 0, and must be below count.
        // With count 3 and order [2,0,1] the newest message is opened first, which is how a test
        // produces out-of-order decryption. A shorter list opens only the messages it names.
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
            // Each message has its own catch, so one that cannot be opened yields an error entry
            // and the rest are still tried. The results follow the opening order.
            try {
                const QString text = co_await service->openMessage(m);
                r.put("text", text);
            } catch (const std::exception& e) {
                r.put("error", QString::fromUtf8(e.what())).put("kind", kindOf(e));
            }
            results << r.toJson();
        }
        co_return jsonArrayOfRaw(results);
    }

    // The results array.
    QCoro::Task<QByteArray> history(QString peer)
    {
        const auto service = _crypto;
        // Works from the server's list alone and leaves _queues and _seen untouched, so it does
        // not use up messages waiting for "receive".
        const QList<ChatMessage> messages = co_await _session->messagesApi().history(peer);
        QList<QByteArray> results;
        for (const ChatMessage& m : messages) {
            JsonWriter r;
            r.put("id", m.id).put("from", m.senderId);
            try {
                const QString text = co_await service->openMessage(m);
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
    // Declared before the session so that it is destroyed after it.
    AppRoot _root;
    std::shared_ptr<Session> _session;
    // Stands between _session and _crypto on purpose: members are destroyed in reverse order, so
    // the service goes before the store it refers to, and the store before the session whose store
    // it wraps.
    std::unique_ptr<KillingStore> _store;
    std::shared_ptr<CryptoService> _crypto;
    // Outbox tickets whose frame has been written; send() checks it when no ack is wanted.
    QSet<quint64> _written;
    std::shared_ptr<AsyncLock> _commands = AsyncLock::create();
    // Unread messages by sender id, filled by enqueue() and emptied by receive().
    QHash<QString, QList<ChatMessage>> _queues;
    QSet<QString> _seen;
    // Message id by outbox ticket, for acks that send() has not yet picked up.
    QHash<quint64, QString> _acks;
};

// A coroutine copies its by-value parameters into its own frame, so the line survives after the
// lambda that started it has returned.
QCoro::Task<> run(Client* client, QByteArray line)
{
    co_await client->handle(line);
}

QCoro::Task<> boot(Client* client)
{
    try {
        co_await client->start();
    } catch (const std::exception& e) {
        // A failed start still prints one line, so a test waiting for "ready" gets an answer with
        // the reason, and the process ends with exit code 2.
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
    // Lives on the stack of main() for as long as the event loop runs, which is why the coroutines
    // and the reader can use a plain pointer or reference to it.
    Client client(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    spawn(boot(&client), QStringLiteral("boot"));
    // Standard input is read on a thread of its own; each line is handled on the event loop.
    std::thread reader([&client] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QByteArray bytes = QByteArray::fromStdString(line);
            // The queued call moves the work to the thread of the application object and keeps the
            // order of the lines. The bytes are captured by value because the reader goes on to
            // its next line at once.
            QMetaObject::invokeMethod(qApp, [&client, bytes] { spawn(run(&client, bytes), QStringLiteral("command")); },
                                      Qt::QueuedConnection);
        }
        // End of input ends the program as well. The call is queued behind the lines already read,
        // so those are handed over first.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    // The thread may be blocked in getline() when "quit" arrives, and joining it would keep the
    // process from exiting until the input closes.
    reader.detach();
    return app.exec();
}
