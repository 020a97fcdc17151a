/*
 * Ties the application's route names to the code that builds their screens, so that the navigator
 * can create a page from a route and its arguments. Routes written as lambdas pass the screen
 * context to a constructor, some with values read from the arguments; the others name a screen
 * type and leave the construction to the navigator's template. Running this function constructs no
 * screen itself, it hands over the means to do so.
 */
#include "screens/register_screens.h"

#include "screens/auth/app_lock_screen.h"
#include "screens/auth/login_screen.h"
#include "screens/auth/onboarding_screens.h"
#include "screens/auth/register_screen.h"
#include "screens/auth/verify_email_screen.h"
#include "screens/admin/admin_panel_screen.h"
#include "screens/calls/calls_screen.h"
#include "screens/channels/channel_screen.h"
#include "screens/chat/chat_screen.h"
#include "screens/friends/friends_screen.h"
#include "screens/lists/chats_list_view.h"
#include "screens/main/main_layout.h"
#include "screens/music/music_screen.h"
#include "screens/profile/profile_screen.h"
#include "screens/settings/settings_screen.h"
#include "shell/navigation.h"

namespace qel {

void registerScreens(ScreenContext ctx)
{
    // The lambdas below capture ctx by value. It holds two references, so the copies stay usable
    // after this function returns, for as long as the application root and the navigator live.
    Navigator& nav = ctx.nav;
    nav.registerPage(routes::appLock, [ctx](const Navigator::Args&) -> QWidget* { return new AppLockScreen(ctx); });
    nav.registerPage(routes::login, [ctx](const Navigator::Args&) -> QWidget* { return new LoginScreen(ctx); });
    nav.registerPage(routes::registration, [ctx](const Navigator::Args&) -> QWidget* { return new RegisterScreen(ctx); });
    // The arguments are decoded when the page is built, not at registration, so the same factory
    // serves a different user id and address each time.
    nav.registerPage(routes::verifyEmail, [ctx](const Navigator::Args& args) -> QWidget* {
        const route_args::VerifyEmail a = route_args::VerifyEmail::from(args);
        return new VerifyEmailScreen(ctx, a.userId, a.email);
    });
    nav.registerPage(routes::setDisplayName, [ctx](const Navigator::Args&) -> QWidget* { return new SetDisplayNameScreen(ctx); });
    nav.registerPage(routes::setUsername, [ctx](const Navigator::Args&) -> QWidget* { return new SetUsernameScreen(ctx); });
    nav.registerPage(routes::settingsSection, [ctx](const Navigator::Args& args) -> QWidget* {
        return new SettingsScreen(ctx, route_args::Section::from(args).embedded);
    });
    // `pushed` comes from the caller of the route: the same screen serves as a page of its own
    // with a back arrow and as one without.
    nav.registerPage(routes::profile, [ctx](const Navigator::Args& args) -> QWidget* {
        return new ProfileScreen(ctx, route_args::Profile::from(args).pushed);
    });
    nav.registerPage(routes::adminPanel, [ctx](const Navigator::Args&) -> QWidget* { return new AdminPanelScreen(ctx); });
    nav.registerScreen<MainLayout>(routes::main);
    // The screens of the main layout's sections and stage, one line each.
    nav.registerScreen<ChatsListView>(routes::chatsSection);
    nav.registerScreen<FriendsScreen>(routes::friendsSection);
    nav.registerScreen<ChannelScreen>(routes::channel);
    nav.registerScreen<CallsScreen>(routes::callsSection);
    nav.registerScreen<MusicScreen>(routes::musicSection);
    nav.registerScreen<ChatScreen>(routes::chat);
}

}  // namespace qel
