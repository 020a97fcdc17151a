// The program's own root and start-up (MessengerApp over a temporary folder, against the test
// server) showing the main layout of a stored session, with the section and stage screens
// replaced by probes that record how and how often they are made.
#pragma once

#include "await_task.h"
#include "test_server.h"

#include "app_fixture.h"

#include "core/app_root.h"
#include "core/session.h"
#include "screens/main/main_layout.h"
#include "screens/register_screens.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"

#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace qel::test {

// A screen standing in for the real one of its route: its name says what it shows.
class ProbeScreen : public QWidget {
    Q_OBJECT
public:
    ProbeScreen(const QString& name, const Navigator::Args& args) : _args(args) { setObjectName(name); }
    const Navigator::Args& args() const { return _args; }
    QStringList shownMessages;

public Q_SLOTS:
    void showMessage(const QString& messageId) { shownMessages << messageId; }

private:
    Navigator::Args _args;
};

// What the probes made, in order ("chat:a", "channel:c", "section/calls", ...).
struct ProbeLog {
    QStringList made;
    int count(const QString& name) const { return int(made.count(name)); }
};

inline QString probeName(const QString& route, const Navigator::Args& args)
{
    if (route == routes::chat)
        return QStringLiteral("chat:") + args.value(QStringLiteral("peer")).value<AppUser>().id;
    if (route == routes::channel)
        return QStringLiteral("channel:") + args.value(QStringLiteral("channel")).value<ChannelInfo>().id;
    return route;
}

inline void installProbes(Navigator& nav, ProbeLog& log)
{
    for (const QString& route : {routes::chatsSection, routes::callsSection, routes::friendsSection, routes::settingsSection,
                                 routes::musicSection, routes::profile, routes::chat, routes::channel}) {
        nav.registerPage(route, Navigator::SessionFactory([&log, route](Session&, Navigator&, const Navigator::Args& args) -> QWidget* {
                             const QString name = probeName(route, args);
                             log.made << name;
                             return new ProbeScreen(name, args);
                         }));
    }
}

// A peer as a screen hands it to the navigation: id `id`, display name `name` (the id in capitals
// when none is given).
inline AppUser peer(const QString& id, const QString& name = {})
{
    AppUser u;
    u.id = id;
    u.displayName = name.isEmpty() ? id.toUpper() : name;
    u.username = id;
    return u;
}

// A user of the test server whose record says they are done with onboarding.
inline TestUser completeUser(TestServer& server, const QString& login)
{
    return server.createUser(login, {}, QStringLiteral("password123"), QStringLiteral("U ") + login, login);
}

// The session as an earlier run left it: the token in the secret store, the record in the
// preferences.
inline void storeSession(AppRoot& root, const TestUser& user, const QString& login)
{
    QVERIFY(await(root.secrets().write(QStringLiteral("token"), user.token)));
    await(root.preferences().setString(QStringLiteral("user_id"), user.id));
    await(root.preferences().setString(QStringLiteral("display_name"), QStringLiteral("U ") + login));
    await(root.preferences().setString(QStringLiteral("username"), login));
}

struct SignedInApp {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<MessengerApp> app;
    ProbeLog probes;
    TestUser user;

    Session& session() const { return *root->session(); }
    Navigator& nav() const { return app->navigator(); }
    MainLayout* layout() const { return qobject_cast<MainLayout*>(app->pages()->top()); }
    QString topName() const { return app->pages()->top() ? app->pages()->top()->objectName() : QString(); }
};

// Starts the program for a new complete user of `server` at `width` x `height` and waits for
// the main layout. With `probes` false the real registered screens are used.
inline std::unique_ptr<SignedInApp> startSignedIn(TestServer& server, const QString& login, int width = 1280,
                                                  int height = 750, bool probes = true)
{
    auto s = std::make_unique<SignedInApp>();
    s->dir = std::make_unique<QTemporaryDir>();
    s->root = makeRoot(s->dir->path(), server.address());
    s->user = completeUser(server, login);
    storeSession(*s->root, s->user, login);
    AppRoot& root = *s->root;
    ProbeLog& log = s->probes;
    s->app = std::make_unique<MessengerApp>(root, [&root, &log, probes](Navigator& nav) {
        registerScreens(ScreenContext{root, nav});
        if (probes)
            installProbes(nav, log);
    });
    s->app->resize(width, height);
    s->app->show();
    if (!QTest::qWaitFor([&] { return s->app->isReady() && s->layout(); }, 20000))
        return nullptr;
    return s;
}

inline void stop(std::unique_ptr<SignedInApp>& s)
{
    if (!s)
        return;
    s->app.reset();
    closeRoot(s->root);
    s.reset();
}

}  // namespace qel::test
