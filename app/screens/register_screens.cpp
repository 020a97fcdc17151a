#include "screens/register_screens.h"

#include "screens/auth/login_screen.h"
#include "screens/auth/onboarding_screens.h"
#include "screens/auth/register_screen.h"
#include "screens/auth/verify_email_screen.h"
#include "screens/chat/chat_screen.h"
#include "screens/main/main_layout.h"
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
    nav.registerScreen<MainLayout>(routes::main);
    // The screens of the main layout's sections and stage, one line each.
    nav.registerScreen<ChatScreen>(routes::chat);
}

}  // namespace qel
