/*
 * Builds a typed settings object from the preferences store. Two tables pair each key with the
 * member it fills, and a loop over each table overwrites the defaults only where the store has a
 * value. A new setting needs a member with a default and a row in the table of its type.
 */
#include "storage/user_settings.h"

#include "storage/preferences_store.h"

#include <utility>

namespace qel {

UserSettings UserSettings::load(const PreferencesStore& store)
{
    static const std::pair<const QString*, QString UserSettings::*> texts[] = {
        {&prefs::lastSeen, &UserSettings::lastSeen},
        {&prefs::avatar, &UserSettings::avatarVisibility},
        {&prefs::calls, &UserSettings::whoCanCall},
        {&prefs::forwarding, &UserSettings::forwarding},
        {&prefs::preview, &UserSettings::previewMode},
        {&prefs::audioInputId, &UserSettings::inputDeviceId},
        {&prefs::mediaAuto, &UserSettings::mediaAutoDownload},
        {&prefs::mediaKeep, &UserSettings::mediaRetention},
        {&prefs::theme, &UserSettings::theme},
        {&prefs::fontSize, &UserSettings::fontSize},
    };
    static const std::pair<const QString*, bool UserSettings::*> flags[] = {
        {&prefs::hideCallIp, &UserSettings::hideCallIp},
        {&prefs::twoFactor, &UserSettings::twoFactor},
        {&prefs::appLock, &UserSettings::appLock},
        {&prefs::screenSecurity, &UserSettings::screenSecurity},
        {&prefs::notifications, &UserSettings::notifications},
        {&prefs::sound, &UserSettings::messageSounds},
        {&prefs::backgroundNotifications, &UserSettings::backgroundNotifications},
    };
    UserSettings v;
    // The member still holds its default here, so an absent key writes that default back
    // unchanged.
    for (const auto& [key, field] : texts)
        v.*field = store.getString(*key).value_or(v.*field);
    for (const auto& [key, field] : flags)
        v.*field = store.getBool(*key).value_or(v.*field);
    // Kept out of the table because the member is optional: an absent name stays unset instead of
    // becoming an empty string.
    v.inputDeviceName = store.getString(prefs::audioInput);
    return v;
}

}  // namespace qel
