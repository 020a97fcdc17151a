// Shared by the crypto service tests: one test server, a fresh data folder per test, and one
// session per user over that folder (the stores keep every user's entries apart, so one process
// can play both sides of a conversation).
#pragma once

#include "app_fixture.h"
#include "await_task.h"
#include "base/log_service.h"
#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "e2ee/crypto_service.h"
#include "e2ee/persistent_crypto_store.h"
#include "base/spawn.h"
#include "net/api_error.h"
#include "net/http_client.h"
#include "models/errors.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "test_server.h"

#include <map>

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <typeinfo>

namespace qel::test {

// The member names of a JSON object text in the order they are written.
inline QStringList topLevelKeys(const QByteArray& json)
{
    QStringList keys;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    QByteArray current;
    bool expectKey = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
                if (expectKey && depth == 1)
                    keys.append(QString::fromUtf8(current));
                expectKey = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

inline QJsonObject objectOf(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The text of the exception of type E that the task raises; a readable marker otherwise.
template<typename E, typename T>
QString errorOf(QCoro::Task<T>&& task)
{
    try {
        await(std::move(task));
    } catch (const E& e) {
        return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return QStringLiteral("<%1: %2>").arg(QLatin1String(typeid(e).name()), QString::fromUtf8(e.what()));
    }
    return QStringLiteral("<no error>");
}

// The CryptoFailure of the CryptoError the task raises; `general` for any other outcome.
template<typename T>
CryptoFailure failureOf(QCoro::Task<T>&& task)
{
    try {
        await(std::move(task));
    } catch (const CryptoError& e) {
        return e.failure();
    } catch (...) {
    }
    return CryptoFailure::general;
}

inline bool hasLog(const QString& tag, const QString& message)
{
    for (const LogEntry& e : LogService::installed()->logs()) {
        if (e.tag == tag && e.message == message)
            return true;
    }
    return false;
}

inline int countLogs(const QString& tag, const QString& prefix)
{
    int n = 0;
    for (const LogEntry& e : LogService::installed()->logs()) {
        if (e.tag == tag && e.message.startsWith(prefix))
            ++n;
    }
    return n;
}

class CryptoFixture {
public:
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::map<QString, std::shared_ptr<Session>> sessions;
    std::map<QString, QString> tokens;  // user id -> token
    QString address;

    void startServer()
    {
        qputenv("QEL_SECRET_BACKEND", "file");
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void freshStores()
    {
        done();
        dir = std::make_unique<QTemporaryDir>();
        address = server->address();
        root = makeRoot(dir->path(), address);
    }

    void done()
    {
        endSessions();
        closeRoot(root);
        dir.reset();
    }

    // Every session ends; the next use of a user opens a new one (the stored state stays).
    void endSessions()
    {
        for (auto& [id, session] : sessions)
            closeSession(session);
        sessions.clear();
    }

    // What a restart does to the memory of the program: the stores read their files again.
    void restartProcess() { useServer(address); }

    // The same, with the program talking to `serverAddress` from now on.
    void useServer(const QString& serverAddress)
    {
        endSessions();
        closeRoot(root);
        address = serverAddress;
        root = makeRoot(dir->path(), address);
    }

    PreferencesStore& prefs() { return root->preferences(); }
    SecretStore& secrets() { return root->secrets(); }

    Session& sessionOf(const QString& userId)
    {
        std::shared_ptr<Session>& session = sessions[userId];
        if (!session)
            session = makeSession(*root, userId, tokens.count(userId) ? tokens[userId] : QStringLiteral("no-token"));
        return *session;
    }
    Session& sessionOf(const TestUser& user)
    {
        tokens[user.id] = user.token;
        return sessionOf(user.id);
    }
    PersistentCryptoStore& storeOf(const QString& userId) { return sessionOf(userId).cryptoStore(); }
    PersistentCryptoStore& storeOf(const TestUser& user) { return sessionOf(user).cryptoStore(); }

    TestUser newUser(const char* prefix = "user")
    {
        static int counter = 0;
        const QString login = QStringLiteral("%1%2x%3").arg(QLatin1String(prefix)).arg(++counter).arg(QCoreApplication::applicationPid());
        const TestUser u = server->createUser(login);
        if (!u.isValid())
            qFatal("could not create a test user");
        tokens[u.id] = u.token;
        return u;
    }

    std::shared_ptr<CryptoService> as(const TestUser& user) { return sessionOf(user).cryptoRef(); }

    void publish(const TestUser& user) { await(as(user)->ensureKeysPublished()); }

    // Both give a readable marker instead of raising, so that a failure fails the comparison
    // it feeds rather than the whole run.
    QString encrypt(const TestUser& from, const TestUser& to, const QString& text)
    {
        return orError(as(from)->encryptForPeer(to.id, text));
    }

    QString decrypt(const TestUser& at, const TestUser& from, const QString& envelope)
    {
        return orError(as(at)->decryptFromPeer(from.id, envelope));
    }

    static QString orError(QCoro::Task<QString>&& task)
    {
        try {
            return await(std::move(task));
        } catch (const std::exception& e) {
            return QStringLiteral("<%1: %2>").arg(QLatin1String(typeid(e).name()), QString::fromUtf8(e.what()));
        }
    }

    QString storedSecret(const QString& key)
    {
        const SecretRead r = await(secrets().read(key));
        return r.ok() ? r.value : QString();
    }

    QByteArray secretsFile() const
    {
        QFile f(root->paths().appSupportDir + QStringLiteral("/secrets.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QByteArray ownIdentityKey(const TestUser& user)
    {
        const auto identity = await(storeOf(user).loadIdentity());
        return identity ? identity->identityPublic : QByteArray();
    }

    // The two users after publishing, the one whose identity key sorts first first.
    std::pair<TestUser, TestUser> byKeyOrder(const TestUser& x, const TestUser& y)
    {
        publish(x);
        publish(y);
        if (isLexicographicallySmaller(ownIdentityKey(x), ownIdentityKey(y)))
            return {x, y};
        return {y, x};
    }

    // Takes every one-time pre-key of `owner` off the server.
    void drainOneTimePreKeys(const TestUser& owner, const TestUser& by)
    {
        for (int i = 0; i < 100; ++i) {
            const TestReply r = server->request("GET", QStringLiteral("/keys/bundle/") + owner.id, QJsonValue::Undefined, by.token);
            QCOMPARE(r.status, 200);
            if (r.object().value(QStringLiteral("one_time_prekey_id")).isNull())
                return;
        }
        QFAIL("the one-time pre-keys did not run out");
    }

    qint64 serverCount(const TestUser& owner)
    {
        const TestReply r = server->request("GET", QStringLiteral("/keys/count"), QJsonValue::Undefined, owner.token);
        return r.status == 200 ? r.object().value(QStringLiteral("count")).toInteger() : -1;
    }

    void failNext(const QString& path, const QString& method, int status, int times = 1)
    {
        const TestReply r = server->request(
            "POST", QStringLiteral("/__test/fail-next"),
            QJsonObject{{"path", path}, {"method", method}, {"status", status}, {"times", times}});
        QCOMPARE(r.status, 200);
    }

    void delayNext(const QString& path, const QString& method, int delayMs)
    {
        const TestReply r = server->request("POST", QStringLiteral("/__test/fail-next"),
                                            QJsonObject{{"path", path}, {"method", method}, {"delay_ms", delayMs}});
        QCOMPARE(r.status, 200);
    }
};

}  // namespace qel::test
