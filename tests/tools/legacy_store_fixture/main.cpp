// Writes a small account's local store into <folder> (as `AppPaths::under(folder)` lays it out)
// through the store's own operations. Run with the layout of one version, its output is the
// fixture the next version's import is tested on (tests/fixtures/legacy_store: the support folder).
//   QEL_SECRET_BACKEND=file qel_legacy_store_fixture <folder>

#include "app_fixture.h"
#include "await_task.h"
#include "core/session.h"
#include "crypto/primitives.h"
#include "crypto/ratchet.h"
#include "e2ee/persistent_crypto_store.h"
#include "storage/local_store_service.h"

#include <QCoreApplication>

#include <cstdio>

using namespace qel;

namespace {

ChatMessage message(const QString& id, const QString& from, const QString& to, int minute)
{
    ChatMessage m;
    m.id = id;
    m.senderId = from;
    m.receiverId = to;
    m.content = QStringLiteral("{\"v\":1,\"type\":\"msg\",\"ciphertext\":\"%1\"}").arg(id);
    m.createdAt = IsoTime((1700000000000LL + qint64(minute) * 60000) * 1000, true);
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel_legacy_store_fixture <folder>\n");
        return 2;
    }
    const QString me = QStringLiteral("fixture-me");
    const QString peer = QStringLiteral("fixture-peer");
    const QString other = QStringLiteral("fixture-other");
    auto root = test::makeRoot(QString::fromLocal8Bit(argv[1]));
    auto session = test::makeSession(*root, me);
    LocalStoreService& store = session->localStore();

    // A chat with a text, an answer, an attachment (its descriptor holds a media key), a message
    // that failed to decrypt, and one deleted for everyone.
    QList<ChatMessage> chat{message(QStringLiteral("p1"), peer, me, 1), message(QStringLiteral("p2"), me, peer, 2),
                            message(QStringLiteral("p3"), peer, me, 3), message(QStringLiteral("p4"), peer, me, 4),
                            message(QStringLiteral("p5"), me, peer, 5)};
    chat[1].readAt = IsoTime((1700000000000LL + 150000) * 1000, true);
    chat[4].deletedAt = IsoTime((1700000000000LL + 360000) * 1000, true);
    chat[4].content.clear();
    const QHash<QString, QString> plains{
        {QStringLiteral("p1"), QStringLiteral("Привет! Как дела?")},
        {QStringLiteral("p2"), QStringLiteral("Отлично, смотри фото")},
        {QStringLiteral("p3"), [] {
             MediaAttachment a;
             a.kind = QStringLiteral("file");
             a.mediaId = QStringLiteral("m-77");
             a.key = QStringLiteral("c2VjcmV0LW1lZGlhLWtleS0wMTIzNDU2Nzg5YWJjZGU=");
             a.mime = QStringLiteral("application/pdf");
             a.size = 1234;
             a.filename = QStringLiteral("отчёт.pdf");
             return a.toPlaintext();
         }()},
        {QStringLiteral("p4"), QStringLiteral("⚠️ Не удалось расшифровать: нет локальной сессии шифрования (переустановка или сброс ключей)")},
    };
    test::await(store.saveChatHistory(peer, chat, plains));
    test::await(store.saveChatHistory(other, {message(QStringLiteral("o1"), other, me, 10)},
                                      {{QStringLiteral("o1"), QStringLiteral("встреча завтра")}}));
    ReactionMap reactions;
    reactions[QStringLiteral("p1")] = {{QStringLiteral("👍"), QStringList{me}}};
    test::await(store.saveReactions(peer, reactions));
    ChannelMessage post;
    post.id = QStringLiteral("c1");
    post.channelId = QStringLiteral("fixture-channel");
    post.senderId = other;
    post.content = QStringLiteral("новости канала");
    post.createdAt = IsoTime(1700000000000000LL, true);
    test::await(store.saveChannelHistory(QStringLiteral("fixture-channel"), {post}));
    AppUser friendUser;
    friendUser.id = peer;
    friendUser.displayName = QStringLiteral("Фикстура");
    friendUser.username = QStringLiteral("fixture");
    test::await(store.saveFriends({friendUser}));
    ChannelInfo channel;
    channel.id = QStringLiteral("fixture-channel");
    channel.creatorId = other;
    channel.name = QStringLiteral("Канал");
    channel.createdAt = IsoTime(1700000000000000LL, true);
    test::await(store.saveChannels({channel}));
    test::await(store.flush());

    // The crypto store: the texts it keeps and the ratchet session with the peer.
    PersistentCryptoStore& crypto = session->cryptoStore();
    test::await(crypto.savePlaintext(QStringLiteral("p1"), plains.value(QStringLiteral("p1"))));
    test::await(crypto.savePlaintext(QStringLiteral("p3"), plains.value(QStringLiteral("p3"))));
    const RatchetState state = ratchetInitReceiver(X25519KeyPair::generate(), randomBytes(32));
    test::await(crypto.saveSession(peer, state));

    test::closeSession(session);
    test::closeRoot(root);
    std::printf("written\n");
    return 0;
}
