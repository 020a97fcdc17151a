// What the chat benchmarks share: a stored conversation as a long-used account has it, and one
// signed-in user over a folder with a window, as a started program has it.
#pragma once

#include "await_task.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "shell/navigation.h"
#include "storage/local_store_service.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <random>

namespace qel::bench {

inline const QString kMe = QStringLiteral("me-0001");
inline const QString kPeer = QStringLiteral("peer-0001");

// The words the stored texts are made of.
inline const QStringList kWords = {
    QStringLiteral("привет"), QStringLiteral("завтра"), QStringLiteral("встреча"), QStringLiteral("hello"),
    QStringLiteral("project"), QStringLiteral("кофе"), QStringLiteral("музыка"), QStringLiteral("weekend"),
    QStringLiteral("отчёт"), QStringLiteral("ok"), QStringLiteral("давай"), QStringLiteral("посмотрим")};

inline double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// Offscreen, with secrets in a file, unless the environment says otherwise; before the
// application object is made.
inline void benchEnvironment()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QEL_SECRET_BACKEND"))
        qputenv("QEL_SECRET_BACKEND", "file");
}

// `count` messages with `peer` ("m-0000000" the oldest): envelopes of the size the ratchet makes,
// short and long texts, read marks (the user has read all but the newest few, the peer not some
// of ours). With `peer` kMe, notes to oneself.
inline void fillStore(LocalStoreService& store, const QString& peer, int count)
{
    std::mt19937 rng(11);
    QList<ChatMessage> messages;
    QHash<QString, QString> plains;
    messages.reserve(count);
    plains.reserve(count);
    qint64 t = QDateTime(QDate(2024, 1, 1), QTime(9, 0)).toMSecsSinceEpoch() * 1000;
    for (int i = 0; i < count; ++i) {
        ChatMessage m;
        m.id = QStringLiteral("m-%1").arg(i, 7, 10, QLatin1Char('0'));
        const bool mine = peer == kMe || rng() % 100 < 45;
        m.senderId = mine ? kMe : peer;
        m.receiverId = mine ? peer : kMe;
        m.content = QStringLiteral("{\"v\":1,\"type\":\"msg\",\"dh\":\"") + QString(44, QLatin1Char('A' + i % 26))
                    + QStringLiteral("\",\"pn\":0,\"n\":1,\"ciphertext\":\"") + QString(120, QLatin1Char('a' + i % 26))
                    + QStringLiteral("\",\"nonce\":\"AAAAAAAAAAAAAAAA\",\"mac\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}");
        t += qint64(10 + rng() % 1800) * 1'000'000;
        m.createdAt = IsoTime(t, true);
        if (mine ? rng() % 100 < 70 : i < count - 20)
            m.readAt = IsoTime(t + 60'000'000, true);
        const int n = rng() % 100 < 70 ? 1 + int(rng() % 8) : 10 + int(rng() % 40);
        QString text;
        for (int w = 0; w < n; ++w)
            text += (w ? QStringLiteral(" ") : QString()) + kWords[int(rng() % kWords.size())];
        plains.insert(m.id, text);
        messages.append(std::move(m));
    }
    test::await(store.saveChatHistory(peer, messages, plains));
    test::await(store.flush());
}

// One signed-in user over a folder, as a started program has it: by default kMe with a token no
// server knows (the server at `address` then refuses or is not there).
struct App {
    using SignIn = std::function<std::shared_ptr<Session>(AppRoot&)>;

    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;
    std::unique_ptr<QWidget> window;
    PageStack* stack = nullptr;
    std::unique_ptr<Navigator> nav;

    explicit App(const QString& folder, const QString& address = QStringLiteral("127.0.0.1:1"), const SignIn& signIn = {})
    {
        AppOptions options;
        options.paths = AppPaths::under(folder);
        options.server = ServerEndpoint(address);
        root = std::make_unique<AppRoot>(options);
        test::await(root->start());
        if (signIn) {
            session = signIn(*root);
        } else {
            AppUser me;
            me.id = kMe;
            me.displayName = QStringLiteral("Я");
            session = test::await(root->openSession(QStringLiteral("token"), me, false));
        }
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new PageStack;
        layout->addWidget(stack);
        nav = std::make_unique<Navigator>(stack);
        window->resize(900, 760);
        // A started program has painted its window before a chat is opened: the fonts and the
        // glyphs of the first page are loaded by then.
        auto* first = new QLabel(QStringLiteral("Чаты · Chats 0123456789"));
        stack->push(first);
        window->show();
        first->repaint();
        QApplication::processEvents();
    }
    ~App()
    {
        nav.reset();
        window.reset();
        test::await(session->steps().drained());
        session.reset();
        test::await(root->shutdown());
    }
};

}  // namespace qel::bench
