// qel_layout_shots <folder>: the program's own start-up over a temporary folder, signed in as a
// stored user with no server about, and the main layout photographed at 1280 x 750 and 800 x 700
// in the states worth looking at.

#include "app_fixture.h"
#include "await_task.h"

#include "core/app_root.h"
#include "core/session.h"
#include "media/call_service.h"
#include "screens/main/main_layout.h"
#include "screens/main/vault_prompt.h"
#include "screens/register_screens.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace qel;

namespace {

// The id serves as the username too, so a record made here needs no look-up: person("boris", ...)
// has both as "boris".
AppUser person(const QString& id, const QString& name)
{
    AppUser u;
    u.id = id;
    u.displayName = name;
    u.username = id;
    return u;
}

}  // namespace

// Each state is built on the one before, so the order of the steps below matters. Exits with 2
// without a folder, and with 1 when the layout never appears or a picture could not be saved.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: qel_layout_shots <folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    AppTheme::apply();
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root = test::makeRoot(dir.path());
    // The token and the three preferences are awaited, so the stored user is complete before
    // MessengerApp is built over the same root.
    test::await(root->secrets().write(QStringLiteral("token"), QStringLiteral("shots")));
    PreferencesStore& prefs = root->preferences();
    test::await(prefs.setString(QStringLiteral("user_id"), QStringLiteral("u-anna")));
    test::await(prefs.setString(QStringLiteral("display_name"), QStringLiteral("Анна Смирнова")));
    test::await(prefs.setString(QStringLiteral("username"), QStringLiteral("anna")));

    AppRoot& r = *root;
    auto messenger = std::make_unique<MessengerApp>(r, [&r](Navigator& nav) { registerScreens(ScreenContext{r, nav}); });
    messenger->resize(1280, 750);
    messenger->show();
    // The wait runs the event loop, which the start-up needs to get on. The cast gives null while
    // another page is on top, so this ends only when the main layout is there or after 20 seconds.
    if (!QTest::qWaitFor([&] { return qobject_cast<MainLayout*>(messenger->pages()->top()) != nullptr; }, 20000)) {
        std::fprintf(stderr, "the main layout did not appear\n");
        return 1;
    }
    auto* layout = qobject_cast<MainLayout*>(messenger->pages()->top());
    CallService& calls = root->session()->calls();
    int failures = 0;
    // Resizes first and then waits, so the layout settles at the new size before the grab. A
    // failed save is only counted: the later states are still photographed, and the exit code
    // tells of it.
    const auto shoot = [&](const QString& name, int w, int h) {
        messenger->resize(w, h);
        QTest::qWait(400);  // the tiles' animations end
        const QString path = out + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!messenger->grab().save(path))
            ++failures;
        std::printf("%s\n", qPrintable(path));
    };

    shoot(QStringLiteral("wide-1280x750-chats"), 1280, 750);
    messenger->navigator().openChat(person(QStringLiteral("boris"), QStringLiteral("Борис Петров")));
    shoot(QStringLiteral("wide-1280x750-chat-open"), 1280, 750);
    calls.receiveIncomingCall(person(QStringLiteral("vera"), QStringLiteral("Вера Лебедева")));
    shoot(QStringLiteral("wide-1280x750-incoming-call"), 1280, 750);
    test::await(calls.acceptCall());
    // The section changes while the call is on, so the picture shows the settings and the running
    // call together.
    layout->showSection(Section::settings);
    shoot(QStringLiteral("wide-1280x750-settings-call-pill"), 1280, 750);
    // Hung up before the next state, so the call is not in the vault prompt's picture.
    calls.hangup();
    layout->showSection(Section::chats);
    VaultPrompt* prompt = VaultPrompt::open(layout, root->sessionRef());
    shoot(QStringLiteral("wide-1280x750-vault-prompt"), 1280, 750);
    prompt->dismiss();
    // Lets the event loop deal with the dismissal before the window is made narrow.
    QTest::qWait(100);

    shoot(QStringLiteral("narrow-800x700-chats"), 800, 700);
    layout->showSection(Section::music);
    calls.receiveIncomingCall(person(QStringLiteral("vera"), QStringLiteral("Вера Лебедева")));
    shoot(QStringLiteral("narrow-800x700-music-incoming-call"), 800, 700);
    test::await(calls.acceptCall());
    shoot(QStringLiteral("narrow-800x700-music-call-pill"), 800, 700);
    calls.hangup();
    messenger->navigator().openChat(person(QStringLiteral("boris"), QStringLiteral("Борис Петров")));
    shoot(QStringLiteral("narrow-800x700-chat-page"), 800, 700);

    // The window goes first: it was built over the root and its screen factory holds a reference
    // to it.
    messenger.reset();
    test::closeRoot(root);
    return failures == 0 ? 0 : 1;
}
