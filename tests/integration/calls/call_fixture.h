#pragma once

// What the call tests share: a party of a call (a user with a connected session) and a tap, one
// more socket of a user on the real server, which sees every call signal relayed to that user and
// can send signals in that user's name (a second device, or a relay that plays frames back).

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "api/friends_api.h"
#include "core/session.h"
#include "data/connection_state.h"
#include "media/call_service.h"
#include "models/ordered_json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTest>
#include <QWebSocket>

#include <optional>

namespace qel::test {

// New users of one test, numbered: "<stem>N" signs in as "<Name> N", username "<stem>_N".
class UserSupply {
public:
    UserSupply(QString stem, QString name) : _stem(std::move(stem)), _name(std::move(name)) {}

    TestUser next(TestServer& server)
    {
        const int n = ++_count;
        const TestUser u = server.createUser(_stem + QString::number(n), {}, QStringLiteral("password123"),
                                             _name + QLatin1Char(' ') + QString::number(n),
                                             _stem + QLatin1Char('_') + QString::number(n));
        if (!u.isValid())
            qFatal("could not create a test user");
        return u;
    }

private:
    QString _stem;
    QString _name;
    int _count = 0;
};

class SignalTap : public QObject {
public:
    SignalTap(TestServer& server, const TestUser& user)
    {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            if (frame.value(QStringLiteral("type")).toString() == QLatin1String("call_signal"))
                _frames.append(frame);
        });
        _socket.open(server.wsUrl(user.token));
    }

    bool waitConnected() { return QTest::qWaitFor([this] { return _socket.state() == QAbstractSocket::ConnectedState; }, 5000); }

    const QList<QJsonObject>& frames() const { return _frames; }
    QList<QJsonObject> framesOf(const QString& action) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& f : _frames) {
            if (f.value(QStringLiteral("action")).toString() == action)
                out.append(f);
        }
        return out;
    }
    int count(const QString& action) const { return int(framesOf(action).size()); }
    void clear() { _frames.clear(); }

    void send(const QString& action, const QString& callId, const QString& peerId,
              const std::optional<QString>& extra = std::nullopt)
    {
        _socket.sendTextMessage(JsonWriter()
                                    .put(QStringLiteral("type"), QStringLiteral("call_signal"))
                                    .put(QStringLiteral("peer_id"), peerId)
                                    .put(QStringLiteral("call_id"), callId)
                                    .put(QStringLiteral("action"), action)
                                    .put(QStringLiteral("extra"), extra ? QJsonValue(*extra) : QJsonValue(QJsonValue::Null))
                                    .toString());
    }

private:
    QWebSocket _socket;
    QList<QJsonObject> _frames;
};

// One side of a call: the user, their session, and every status their call service went through.
// The session is closed with the party, so that none of its steps outlives it.
struct CallParty {
    TestUser user;
    std::shared_ptr<Session> session;
    QList<CallStatus> statuses;

    CallParty() = default;
    CallParty(const CallParty&) = delete;
    CallParty& operator=(const CallParty&) = delete;
    ~CallParty() { closeSession(session); }

    CallService& calls() const { return session->calls(); }

    void attach(std::shared_ptr<Session> s)
    {
        session = std::move(s);
        QObject::connect(&session->calls(), &CallService::changed, session.get(), [this] {
            const CallStatus now = session->calls().status();
            if (statuses.isEmpty() || statuses.last() != now)
                statuses.append(now);
        });
    }

    bool connectSocket()
    {
        session->connectSocket();
        return QTest::qWaitFor([this] { return session->connection().isConnected(); }, 5000);
    }

    // How `other` appears in this user's friend list.
    AppUser friendRecord(const TestUser& other) const
    {
        for (const AppUser& f : await(session->friendsApi().listFriends())) {
            if (f.id == other.id)
                return f;
        }
        AppUser stranger;
        stranger.id = other.id;
        return stranger;
    }
};

}  // namespace qel::test
