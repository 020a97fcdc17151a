#pragma once

#include "base/guarded.h"
#include "models/app_user.h"
#include "models/records.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace qel {

class Session;

// The page stack: pages are pushed on top; replaceAll leaves the new page as the only one.
class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;
    void push(QWidget* page);
    void replaceAll(QWidget* page);
    bool pop();  // false when only one page is left
    // Takes `page` off the stack (it is deleted later).
    void remove(QWidget* page);
    QWidget* top() const { return currentWidget(); }
    int depth() const { return count(); }

    // The stack that holds `context` (or that `context` is).
    static PageStack* of(QWidget* context);
};

// The names of the pages that the shell itself asks for.
namespace routes {
inline const QString login = QStringLiteral("login");
inline const QString registration = QStringLiteral("register");
inline const QString verifyEmail = QStringLiteral("verify-email");
inline const QString setDisplayName = QStringLiteral("onboarding/display-name");
inline const QString setUsername = QStringLiteral("onboarding/username");
inline const QString main = QStringLiteral("main");
// The page that asks for the app-lock PIN before anything of a session opens.
inline const QString appLock = QStringLiteral("app-lock");

// The sections of the main layout and the screens of its stage; their arguments are route_args.
inline const QString chatsSection = QStringLiteral("section/chats");
inline const QString callsSection = QStringLiteral("section/calls");
inline const QString friendsSection = QStringLiteral("section/friends");
inline const QString settingsSection = QStringLiteral("section/settings");
inline const QString musicSection = QStringLiteral("section/music");
inline const QString profile = QStringLiteral("profile");
inline const QString adminPanel = QStringLiteral("admin");
inline const QString chat = QStringLiteral("stage/chat");
inline const QString channel = QStringLiteral("stage/channel");
}  // namespace routes

// The arguments of the routes that take any, typed. Each travels as the page's Navigator::Args
// (toArgs) and is read back on arrival (from); a key that is absent reads as the default.
namespace route_args {

// A section of the main layout (chats, calls, friends, settings, music): shown inside the
// layout, and on a wide window.
struct Section {
    bool embedded = false;
    bool desktop = false;
    QVariantMap toArgs() const;
    static Section from(const QVariantMap& args, bool embeddedWhenAbsent = false);
};

// A direct chat, scrolled to `messageId` when one is given.
struct Chat {
    AppUser peer;
    QString messageId;
    bool embedded = true;
    QVariantMap toArgs() const;
    static Chat from(const QVariantMap& args);
};

struct Channel {
    ChannelInfo channel;
    bool embedded = true;
    QVariantMap toArgs() const;
    static Channel from(const QVariantMap& args);
};

// The e-mail check of a registration or a sign-in not confirmed yet.
struct VerifyEmail {
    QString userId;
    QString email;
    QVariantMap toArgs() const;
    static VerifyEmail from(const QVariantMap& args);
};

// The profile, as a page of its own over the settings (`pushed`) or inside them.
struct Profile {
    bool pushed = false;
    QVariantMap toArgs() const;
    static Profile from(const QVariantMap& args);
};

}  // namespace route_args

// The sections of the main layout, in its order.
enum class Section { chats = 0, calls = 1, friends = 2, settings = 3, music = 4 };

// How a page reaches another page: by the name the other page was registered under. Screens
// register their factories here, so neither the shell nor another screen constructs a screen's
// class. Each page carries its route as the "qelRoute" property.
//
// A screen of the signed-in user is registered with one line,
//     nav.registerScreen<ChatScreen>(routes::chat);
// for a class constructed as ChatScreen(Session&, Navigator&, const Navigator::Args&): it is made
// with the session of whoever shows it (the main layout hands in its own), and while nobody is
// signed in a stand-in page takes its place.
class Navigator : public QObject {
    Q_OBJECT
public:
    using Args = QVariantMap;
    using Factory = std::function<QWidget*(const Args& args)>;
    using SessionFactory = std::function<QWidget*(Session& session, Navigator& nav, const Args& args)>;

    explicit Navigator(PageStack* stack, QObject* parent = nullptr);

    void registerPage(const QString& route, Factory factory);
    void registerPage(const QString& route, SessionFactory factory);
    template<typename Screen>
    void registerScreen(const QString& route)
    {
        registerPage(route, SessionFactory([](Session& session, Navigator& nav, const Args& args) -> QWidget* {
                         return new Screen(session, nav, args);
                     }));
    }
    bool knows(const QString& route) const { return _factories.contains(route) || _sessionFactories.contains(route); }
    // Where screens of the signed-in user get their session when the caller names none: the
    // application root's current one.
    void setSessionSource(std::function<Session*()> source) { _sessionSource = std::move(source); }
    // The session the source gives now (none without a source): a step of a session that has
    // been replaced meanwhile must not act in the pages of the next one.
    Session* currentSession() const { return _sessionSource ? _sessionSource() : nullptr; }
    // A new page of `route` (a stand-in page when none is registered, or when it needs a session
    // and there is none). `session` overrides the session source.
    QWidget* make(const QString& route, const Args& args = {}, Session* session = nullptr);

    void push(const QString& route, const Args& args = {});
    // The page becomes the only one.
    void replaceAll(const QString& route, const Args& args = {});
    // The page takes the place of `page`, which leaves the stack.
    void replace(QWidget* page, const QString& route, const Args& args = {});
    // Takes `page` off when it is on top.
    void close(QWidget* page);
    bool pop() { return _stack->pop(); }

    PageStack* stack() const { return _stack; }
    QString topRoute() const;

    // The page for a signed-in user: the display-name step, the username step or the main layout.
    static QString routeForUser(const AppUser* user);

    // Conversation requests of the screens (a list, a friend, a search hit, a notification): the
    // main layout decides where the conversation shows (its stage, or a pushed page).
    void openChat(const AppUser& peer, const QString& messageId = {});
    void openChannel(const ChannelInfo& channel);
    void closeConversation();
    void showSection(Section section);
    // What the main layout shows on its stage, for the lists to highlight.
    void setSelection(const QString& peerId, const QString& channelId);
    const QString& selectedPeerId() const { return _selectedPeerId; }
    const QString& selectedChannelId() const { return _selectedChannelId; }

Q_SIGNALS:
    void chatRequested(const qel::AppUser& peer, const QString& messageId);
    void channelRequested(const qel::ChannelInfo& channel);
    void conversationCloseRequested();
    void sectionRequested(qel::Section section);
    void selectionChanged(const QString& peerId, const QString& channelId);

private:
    PageStack* _stack;
    QHash<QString, Factory> _factories;
    QHash<QString, SessionFactory> _sessionFactories;
    std::function<Session*()> _sessionSource;
    QString _selectedPeerId;
    QString _selectedChannelId;
};

// A placeholder page that names the screen it stands in for.
QWidget* makeStandInPage(const QString& screenName);

// True while `page` still exists and is on its page stack, directly or inside a page that is (a
// page taken off the stack, or a screen its container let go, counts as gone even before it is
// deleted). For a screen that waits inside its own coroutine.
bool pageStillShown(const QPointer<QWidget>& page);
// The guard of a page's waits: the page goes on only while it is still shown (see DESIGN.md,
// "House style"), as in `co_await guarded(whileShown(this), step)`.
Guard whileShown(QWidget* page);
// Marks a screen that its container let go (it is deleted later): pageStillShown is false for it
// and for everything inside it from now on.
void retirePage(QWidget* page);

}  // namespace qel
