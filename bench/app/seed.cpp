/*
 * Builds a folder with two befriended accounts, the device data of both and a server state holding
 * their encrypted messages, or returns the record of a folder built earlier. The accounts and keys
 * are made on a live test server, the friend's messages are encrypted in memory, and they are then
 * written into the state file while no server runs on it. The held messages go in first and are
 * opened once on the reader's device; the away ones follow after that, so the device has not seen
 * them. The order of these steps matters throughout, and a failed check throws before the folder
 * is marked as finished.
 */
#include "seed.h"

#include "probes.h"

#include "app_fixture.h"
#include "await_task.h"

#include "crypto/memory_crypto_store.h"
#include "data/account.h"
#include "data/chat_history.h"
#include "data/friends.h"
#include "data/stored_session.h"
#include "e2ee/crypto_service.h"
#include "e2ee/persistent_crypto_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

#include <optional>
#include <stdexcept>

using namespace qel;

namespace bench {

namespace {

const QString kPassword = QStringLiteral("password123");

// Ends the seeding with an exception that carries the text, so later steps can rely on what was
// checked.
void check(bool ok, const QString& what)
{
    if (!ok)
        throw std::runtime_error(what.toStdString());
}

// Texts of many lengths, as a conversation has them: short answers, sentences, a paragraph.
QString messageText(int i)
{
    static const QStringList words{
        QStringLiteral("привет"),  QStringLiteral("как"),      QStringLiteral("дела"),     QStringLiteral("сегодня"),
        QStringLiteral("вечером"), QStringLiteral("встреча"),  QStringLiteral("проект"),   QStringLiteral("договорились"),
        QStringLiteral("завтра"),  QStringLiteral("отправлю"), QStringLiteral("файлы"),    QStringLiteral("посмотри"),
        QStringLiteral("пожалуйста"), QStringLiteral("ссылку"), QStringLiteral("хорошо"),  QStringLiteral("спасибо"),
        QStringLiteral("the"),     QStringLiteral("build"),    QStringLiteral("passed"),   QStringLiteral("review")};
    // The text depends on the number alone. seed() uses this to work out again what the last held
    // message must say, without keeping the texts.
    quint32 state = quint32(i) * 2654435761u + 12345u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    // 2 to 10 words, and in about one text of eight up to 39 more, so 49 at most.
    const int count = 2 + int(next() % 9) + (next() % 8 == 0 ? int(next() % 40) : 0);
    // The number in front keeps any two messages different, even if their words came out alike.
    QString text = QStringLiteral("#%1 ").arg(i);
    for (int w = 0; w < count; ++w) {
        if (w > 0)
            text += (w % 12 == 0) ? QStringLiteral("\n") : QStringLiteral(" ");
        // The index is taken from the size of the list, so words can be added freely, though that
        // changes the texts made for the same numbers.
        text += words[int(next() % quint32(words.size()))];
    }
    return text;
}

QString timeText(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject readJson(const QString& path)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly), QStringLiteral("cannot read ") + path);
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    // Text that does not parse gives a null document, so a damaged file fails here too and is not
    // taken for an empty object.
    check(doc.isObject(), path + QStringLiteral(" is not a JSON object"));
    return doc.object();
}

void writeJson(const QString& path, const QJsonObject& object)
{
    // The data goes to a temporary file that replaces the old one on commit, so a failure leaves
    // the old file whole. A failed write also makes commit() false, which is why write() is not
    // checked by itself.
    QSaveFile file(path);
    check(file.open(QIODevice::WriteOnly), QStringLiteral("cannot write ") + path);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    check(file.commit(), QStringLiteral("cannot write ") + path);
}

// A message as the server holds it: the encrypted envelope without its plain text.
struct Sent {
    QString id;
    QString envelope;
    QDateTime at;
};

// The messages go into the stopped server's state as it keeps them, in their order.
void addToServer(const QString& statePath, const QString& from, const QString& to, const QList<Sent>& sent, bool read)
{
    // A running server would not notice the change and could overwrite it when it saves, so it
    // must have stopped and saved before this is called.
    QJsonObject state = readJson(statePath);
    // Starts from the messages already there, so a second call adds after those of the first.
    QJsonArray messages = state.value(QStringLiteral("messages")).toArray();
    for (const Sent& s : sent) {
        // A read message gets a reading time five seconds after it was sent; an unread one gets
        // null.
        messages.append(QJsonObject{{QStringLiteral("id"), s.id},
                                    {QStringLiteral("sender_id"), from},
                                    {QStringLiteral("receiver_id"), to},
                                    {QStringLiteral("content"), s.envelope},
                                    {QStringLiteral("created_at"), timeText(s.at)},
                                    {QStringLiteral("edited_at"), QJsonValue::Null},
                                    {QStringLiteral("deleted_at"), QJsonValue::Null},
                                    {QStringLiteral("read_at"), read ? QJsonValue(timeText(s.at.addSecs(5))) : QJsonValue::Null}});
    }
    // The array above is a copy, so the state changes only when it is put back.
    state.insert(QStringLiteral("messages"), messages);
    writeJson(statePath, state);
}

// Signs `user` in on the device of `root` the way the sign-in screen does: the session is stored
// with the user's whole record, so the next start opens the main layout.
std::shared_ptr<Session> signIn(AppRoot& root, const TestUser& user)
{
    // The first session is opened with the id alone and serves to fetch the rest of the record,
    // which is then given to the second opening.
    AppUser record;
    record.id = user.id;
    std::shared_ptr<Session> first = test::await(root.openSession(user.token, record, false));
    check(test::await(first->account().refresh()) == Account::Refresh::updated, QStringLiteral("the user was not fetched"));
    const AppUser full = first->account().user();
    return test::await(root.openSession(user.token, full, true));
}

}  // namespace

Seeded seed(const QString& folder, const Scenario& scenario)
{
    const QString seededPath = folder + QStringLiteral("/seeded.json");
    // This file is written last, so its presence means that an earlier run finished. The scenario
    // is not compared with it: each scenario needs a folder of its own.
    if (QFile::exists(seededPath)) {
        const QJsonObject o = readJson(seededPath);
        return {o.value(QStringLiteral("reader")).toString(), o.value(QStringLiteral("friend")).toString(),
                o.value(QStringLiteral("friend_login")).toString(), o.value(QStringLiteral("password")).toString(),
                o.value(QStringLiteral("newest_held")).toString(), o.value(QStringLiteral("newest")).toString()};
    }
    // Without that file, whatever is here comes from a run that did not finish, and building
    // starts from nothing.
    QDir(folder).removeRecursively();
    check(QDir().mkpath(folder), QStringLiteral("cannot make ") + folder);
    const QString statePath = folder + QStringLiteral("/server.json");
    const QString readerFolder = folder + QStringLiteral("/reader");
    const QString friendFolder = folder + QStringLiteral("/friend");

    // The accounts on a server of its own; the messages go into its saved state afterwards.
    TestServer server({QStringLiteral("--state"), statePath});
    check(server.isRunning(), QStringLiteral("the server did not start: ") + server.errorString());
    const TestUser reader =
        server.createUser(QStringLiteral("reader"), {}, kPassword, QStringLiteral("Читатель"), QStringLiteral("reader"));
    const TestUser peer =
        server.createUser(QStringLiteral("friend"), {}, kPassword, QStringLiteral("Друг"), QStringLiteral("friend_1"));
    check(reader.isValid() && peer.isValid(), QStringLiteral("the accounts were not made"));
    check(server.makeFriends(peer, reader), QStringLiteral("the two did not become friends"));

    {
        // The reader's device comes first, because the friend encrypts for the reader further down
        // and needs the reader's published keys for that.
        std::unique_ptr<AppRoot> root = test::makeRoot(readerFolder, server.address());
        std::shared_ptr<Session> session = signIn(*root, reader);
        test::await(session->crypto().ensureKeysPublished());
        check(!test::await(session->friends().reloadFriends()).error, QStringLiteral("the reader's friends did not load"));
        // The session is let go before its root is closed, here and in the two blocks below.
        session.reset();
        test::closeRoot(root);
    }

    const int total = scenario.held + scenario.away;
    QList<Sent> sent;
    sent.reserve(total);
    // Ten minutes back, so that even the reading times lie in the past. The messages are 20
    // seconds apart and end here: three of them are sent at 40, 20 and 0 seconds before this time.
    const QDateTime newest = QDateTime::currentDateTimeUtc().addSecs(-600);
    {
        std::unique_ptr<AppRoot> root = test::makeRoot(friendFolder, server.address());
        std::shared_ptr<Session> session = signIn(*root, peer);
        test::await(session->crypto().ensureKeysPublished());
        if (total > 0) {
            // Every message through the friend's crypto service, over a store in memory that
            // starts with the friend's identity: as fast as the ratchet itself. The session goes
            // to the friend's own store once at the end.
            InMemoryCryptoStore memory(peer.id);
            const std::optional<IdentityMaterial> identity = test::await(session->cryptoStore().loadIdentity());
            check(identity.has_value(), QStringLiteral("the friend has no identity"));
            // Must come before the service is used: the messages have to be made with the identity
            // whose keys were published just above.
            test::await(memory.saveIdentity(*identity));
            const std::shared_ptr<CryptoService> sender = CryptoService::create(memory, session->keysApi());
            // One after another, since each message moves the ratchet on. The order of encryption
            // is thus the order of sending, oldest first.
            for (int i = 0; i < total; ++i)
                sent.append({QUuid::createUuid().toString(QUuid::WithoutBraces),
                             test::await(sender->encryptForPeer(reader.id, messageText(i))),
                             newest.addSecs(-qint64(total - 1 - i) * 20)});
            // Both exist only once a message has been encrypted, which is why this stands inside
            // the branch for a total above zero.
            const std::optional<RatchetState> ratchet = test::await(memory.loadSession(reader.id));
            const std::optional<QString> readerIdentity = test::await(memory.loadPeerIdentity(reader.id));
            check(ratchet && readerIdentity, QStringLiteral("the friend has no session after its messages"));
            // Without these two the friend's own store would know nothing of the session, and a
            // later start of that device could not carry on from the last message.
            test::await(session->cryptoStore().saveSession(reader.id, *ratchet));
            test::await(session->cryptoStore().savePeerIdentity(reader.id, *readerIdentity));
        }
        session.reset();
        test::closeRoot(root);
    }
    // The server writes its accounts and keys to the state file as it stops. The messages can be
    // added only after that.
    check(server.stop(), QStringLiteral("the server did not save its state"));

    // With 100 held and 20 away, messages 0 to 99 go in now and 100 to 119 after the reader's
    // visit.
    if (scenario.held > 0) {
        addToServer(statePath, peer.id, reader.id, sent.mid(0, scenario.held), !scenario.unread);
        ServerProcess full(statePath);
        // The reader's own history opens them and keeps them on the device.
        std::unique_ptr<AppRoot> root = test::makeRoot(readerFolder, full.address());
        // Signing in above stored the token and the user in this folder, so the reader comes back
        // as on an ordinary start.
        const StoredSession stored = test::await(root->loadStoredSession());
        check(stored.token && stored.user, QStringLiteral("the reader's session is not stored"));
        std::shared_ptr<Session> session = test::await(root->openSession(*stored.token, *stored.user, false));
        test::await(session->chat(peer.id).open());
        const ChatHistory& chat = session->chat(peer.id);
        // Comparing the text of the last message shows that it was really decrypted and that the
        // history reaches up to the newest held one.
        check(chat.count() > 0 && chat.at(chat.count() - 1).text == messageText(scenario.held - 1),
              QStringLiteral("the reader's history did not open"));
        session.reset();
        // Closing waits for the history's save.
        test::closeRoot(root);
        // Has to follow the closing, or rows might still be missing. A file that cannot be read
        // gives none, which equals no number and so fails as well.
        check(storedRows(readerFolder, reader.id, peer.id) == scenario.held, QStringLiteral("the reader's history was not stored whole"));
        // Stopped and saved before the state file is edited again below.
        check(full.stop(), QStringLiteral("the server did not save its state"));
    }
    // These are unread whatever the scenario says; its unread flag concerns the held messages
    // only.
    if (scenario.away > 0)
        addToServer(statePath, peer.id, reader.id, sent.mid(scenario.held), false);

    // An id is empty when there is no such message. Without away messages the last two are the
    // same.
    Seeded out{reader.id,
               peer.id,
               peer.login,
               kPassword,
               scenario.held > 0 ? sent[scenario.held - 1].id : QString(),
               total > 0 ? sent.last().id : QString()};
    // Comes after every check, because from now on the folder is taken as complete and returned
    // without being built again.
    writeJson(seededPath, QJsonObject{{QStringLiteral("reader"), out.readerId},
                                      {QStringLiteral("friend"), out.friendId},
                                      {QStringLiteral("friend_login"), out.friendLogin},
                                      {QStringLiteral("password"), out.password},
                                      {QStringLiteral("newest_held"), out.newestHeldId},
                                      {QStringLiteral("newest"), out.newestId},
                                      {QStringLiteral("held"), scenario.held},
                                      {QStringLiteral("away"), scenario.away},
                                      {QStringLiteral("unread"), scenario.unread}});
    return out;
}

}  // namespace bench
