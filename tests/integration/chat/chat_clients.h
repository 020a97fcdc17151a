// Two real clients of one test server, each an application root of its own (its own folder,
// session and window) with the chat screen open on the other, the way a user has it.
#pragma once

#include "app_fixture.h"
#include "test_shots.h"
#include "await_task.h"
#include "test_server.h"

#include "base/spawn.h"
#include "core/session.h"
#include "media/media_service.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "e2ee/crypto_service.h"
#include "history_view/history_view.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/chat_source.h"
#include "screens/register_screens.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTest>

#include <algorithm>
#include <memory>

namespace qel::test {

// Key presses that carry each character (QTest's own key clicks know only ASCII).
inline void typeInto(QWidget* field, const QString& text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

struct ChatClient {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;
    TestUser user;
    AppUser record;  // as the peer sees this user
    std::unique_ptr<QWidget> window;
    PageStack* stack = nullptr;
    std::unique_ptr<Navigator> nav;
    QPointer<ChatScreen> screen;

    // A client over its own folder, signed in as `u`, keys published and socket open.
    void start(TestServer& server, const TestUser& u, const QString& name)
    {
        user = u;
        record.id = u.id;
        record.displayName = name;
        record.username = u.login;
        root = makeRoot(dir->path(), server.address());
        session = openSession(*root, u);
        await(session->crypto().ensureKeysPublished());
        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new PageStack;
        layout->addWidget(stack);
        nav = std::make_unique<Navigator>(stack);
        registerScreens(ScreenContext{*root, *nav});
        stack->push(makeStandInPage(QStringLiteral("Below")));
        window->resize(820, 760);
        window->show();
    }

    // The same folder after the process ended: a new root and session (the server unchanged).
    void restart(TestServer& server)
    {
        closeChat();
        await(session->steps().drained());
        closeSession(session);
        closeRoot(root);
        root = makeRoot(dir->path(), server.address());
        session = openSession(*root, user);
    }

    ChatScreen* openChat(const AppUser& peer)
    {
        closeChat();
        // As the main layout makes it: through the registered route, with this client's session.
        screen = qobject_cast<ChatScreen*>(nav->make(routes::chat,
                                                     {{QStringLiteral("peer"), QVariant::fromValue(peer)},
                                                      {QStringLiteral("embedded"), true}},
                                                     session.get()));
        if (!screen)
            qFatal("the chat route made no chat screen");
        stack->push(screen);
        // Shown with what it first has, the stored history or the server's.
        if (!QTest::qWaitFor([this] { return !screen->isLoading(); }))
            qWarning("the chat screen still loads");
        return screen;
    }

    void closeChat()
    {
        if (screen) {
            stack->remove(screen);
            delete screen.data();
        }
    }

    ChatHistory& chatWith(const ChatClient& other) { return session->chat(other.user.id); }

    // Types into the composer and presses Enter, as a user does.
    void type(const QString& text)
    {
        ComposerField* field = screen->composer()->field();
        field->setFocus();
        typeInto(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // A picture of the window for looking at, only when QEL_TEST_SHOTS names a folder.
    void shoot(const QString& name) const
    {
        if (qEnvironmentVariableIsEmpty("QEL_TEST_SHOTS"))
            return;
        QTest::qWait(50);  // pictures that were fetched or decoded are painted
        saveShot(window.get(), QStringLiteral("chat-") + name);
    }

    MessageRow row(int i) const { return screen->source()->rowAt(i); }
    int rows() const { return screen->source()->count(); }

    void stop()
    {
        closeChat();
        if (session)
            await(session->steps().drained());
        closeSession(session);
        closeRoot(root);
        window.reset();
    }
    // A case that failed half way still closes: work of the session or the stores still in
    // flight would otherwise resume into them once they are gone.
    ~ChatClient() { stop(); }
};

// The texts of the snack bars shown over `context`'s window.
inline QStringList snackTexts(QWidget* context)
{
    QStringList texts;
    for (QelSnackBar* bar : context->window()->findChildren<QelSnackBar*>())
        texts.append(bar->text());
    return texts;
}

// Whether a snack bar over `context`'s window begins with `prefix`.
inline bool snackStartsWith(QWidget* context, const QString& prefix)
{
    const QStringList texts = snackTexts(context);
    return std::any_of(texts.cbegin(), texts.cend(), [&](const QString& t) { return t.startsWith(prefix); });
}

}  // namespace qel::test
