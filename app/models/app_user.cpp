/*
 * Maps a user between a JSON record and AppUser, and picks the text that stands for them. Reading
 * goes through the strict json readers, so a wrong type or an overlong text throws before a user
 * is returned. Names are cleaned during that reading, and label() uses them as stored. An absent
 * value is written as null, which reads back as absent.
 */
#include "models/app_user.h"

#include "models/display_text.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

namespace qel {

AppUser AppUser::fromJson(const QJsonObject& o)
{
    AppUser u;
    // The one required key: missing or null, it throws, while the others fall back to absent or
    // false. An empty id passes.
    u.id = json::requireText(o, QStringLiteral("id"));
    // Names come from other people: their direction controls could make them read backwards.
    u.displayName = json::optText(o, QStringLiteral("display_name"));
    if (u.displayName)
        u.displayName = withoutDirectionControls(*u.displayName);
    u.username = json::optText(o, QStringLiteral("username"));
    if (u.username)
        u.username = withoutDirectionControls(*u.username);
    u.bio = json::optText(o, QStringLiteral("bio"));
    u.isAdmin = json::optBool(o, QStringLiteral("is_admin"), false);
    u.isBanned = json::optBool(o, QStringLiteral("is_banned"), false);
    u.badge = json::optText(o, QStringLiteral("badge"));
    u.isOnline = json::optBool(o, QStringLiteral("is_online"), false);
    return u;
}

QByteArray AppUser::toJson() const
{
    return JsonWriter()
        .put(QStringLiteral("id"), id)
        .put(QStringLiteral("display_name"), json::optionalValue(displayName))
        .put(QStringLiteral("username"), json::optionalValue(username))
        .put(QStringLiteral("bio"), json::optionalValue(bio))
        .put(QStringLiteral("is_admin"), isAdmin)
        .put(QStringLiteral("is_banned"), isBanned)
        .put(QStringLiteral("badge"), json::optionalValue(badge))
        .put(QStringLiteral("is_online"), isOnline)
        .toJson();
}

QString AppUser::label() const
{
    if (displayName)
        return *displayName;
    if (username)
        return QLatin1Char('@') + *username;
    return QStringLiteral("Без имени");
}

AppUser AppUser::savedMessages(const QString& ownId)
{
    AppUser u;
    u.id = ownId;
    u.displayName = QStringLiteral("Избранное");
    // isSavedMessages() compares with this literal, so the two must stay equal; the id is the
    // user's own and marks nothing.
    u.username = QStringLiteral("saved");
    u.bio = QStringLiteral("Ваши личные заметки, файлы и сохраненные сообщения");
    return u;
}

}  // namespace qel
