#include "screens/register_screens.h"

#include "screens/auth/login_screen.h"
#include "screens/auth/onboarding_screens.h"
#include "screens/auth/register_screen.h"
#include "screens/auth/verify_email_screen.h"
#include "screens/chat/chat_screen.h"
#include "shell/navigation.h"

namespace qel {

void registerScreens(ScreenContext ctx)
{
    Navigator& nav = ctx.nav;
    nav.registerPage(routes::login, [ctx](const Navigator::Args&) -> QWidget* { return new LoginScreen(ctx); });
    nav.registerPage(routes::registration, [ctx](const Navigator::Args&) -> QWidget* { return new RegisterScreen(ctx); });
    nav.registerPage(routes::verifyEmail, [ctx](const Navigator::Args& args) -> QWidget* {
        return new VerifyEmailScreen(ctx, args.value(QStringLiteral("userId")).toString(), args.value(QStringLiteral("email")).toString());
    });
    nav.registerPage(routes::setDisplayName, [ctx](const Navigator::Args&) -> QWidget* { return new SetDisplayNameScreen(ctx); });
    nav.registerPage(routes::setUsername, [ctx](const Navigator::Args&) -> QWidget* { return new SetUsernameScreen(ctx); });
    nav.registerPage(routes::chat, [ctx](const Navigator::Args& args) -> QWidget* {
        auto* screen = new ChatScreen(ctx, args.value(QStringLiteral("peer")).value<AppUser>(),
                                      args.value(QStringLiteral("embedded"), true).toBool());
        screen->showMessage(args.value(QStringLiteral("messageId")).toString());
        return screen;
    });
    // The main layout is a stand-in page until it exists.
    nav.registerPage(routes::main, [](const Navigator::Args&) -> QWidget* { return makeStandInPage(QStringLiteral("MainLayout")); });
}

}  // namespace qel
