/*
 * Keeps the fixed tables behind the choice dialogs and carries values between the preferences
 * store and the settings screen. A table holds a preference key, a heading, the options and a
 * default, and SettingsValues::choice turns that same key back into the field with the current
 * text, so a new choice needs both a table and a branch there. Reading goes through
 * SettingsValues::load, writing through saveSetting, which changes the store but not the values in
 * memory.
 */
#include "screens/settings/settings_preferences.h"

#include "storage/preferences_store.h"

namespace qel {

namespace {

// An option's text is also the value that gets stored, so rewording one leaves people with a saved
// text that no longer matches an option.
const QString kAll = QStringLiteral("Все");
const QString kContacts = QStringLiteral("Мои контакты");
const QString kNobody = QStringLiteral("Никто");

// What a row shows while nothing is stored for it.
const UserSettings& defaults()
{
    static const UserSettings d;
    return d;
}

}  // namespace

namespace choices {

const ChoiceSetting& lastSeen()
{
    // Built on the first call and kept until the program ends, so rows may hold a reference to it.
    // The members are filled by position, and since key, heading and default are all QString,
    // swapping them would still compile.
    static const ChoiceSetting s{prefs::lastSeen, QStringLiteral("Кто видит статус «В сети»?"), {kAll, kContacts, kNobody},
                                 defaults().lastSeen};
    return s;
}

const ChoiceSetting& avatar()
{
    static const ChoiceSetting s{prefs::avatar, QStringLiteral("Кто может видеть фото профиля?"), {kAll, kContacts, kNobody},
                                 defaults().avatarVisibility};
    return s;
}

const ChoiceSetting& calls()
{
    static const ChoiceSetting s{prefs::calls, QStringLiteral("Кто может вам звонить?"),
                                 {kAll, QStringLiteral("Только друзья"), kNobody}, defaults().whoCanCall};
    return s;
}

const ChoiceSetting& forwarding()
{
    static const ChoiceSetting s{prefs::forwarding, QStringLiteral("Кто может ссылаться на ваш профиль?"), {kAll, kContacts, kNobody},
                                 defaults().forwarding};
    return s;
}

const ChoiceSetting& preview()
{
    static const ChoiceSetting s{prefs::preview,
                                 QStringLiteral("Отображение содержимого в уведомлениях"),
                                 {QStringLiteral("Показывать имя и текст"), QStringLiteral("Только имя отправителя"),
                                  QStringLiteral("Скрывать текст на экране блокировки")},
                                 defaults().previewMode};
    return s;
}

const ChoiceSetting& mediaAuto()
{
    static const ChoiceSetting s{prefs::mediaAuto,
                                 QStringLiteral("Автоматически скачивать файлы"),
                                 {QStringLiteral("Всегда"), QStringLiteral("Только через Wi-Fi"), QStringLiteral("Никогда")},
                                 defaults().mediaAutoDownload};
    return s;
}

const ChoiceSetting& mediaKeep()
{
    static const ChoiceSetting s{prefs::mediaKeep,
                                 QStringLiteral("Как долго хранить локальные медиа?"),
                                 {QStringLiteral("1 месяц"), QStringLiteral("6 месяцев"), QStringLiteral("Всегда")},
                                 defaults().mediaRetention};
    return s;
}

const ChoiceSetting& theme()
{
    static const ChoiceSetting s{prefs::theme,
                                 QStringLiteral("Выберите тему"),
                                 {QStringLiteral("Тёмная QEL (OLED Midnight)"), QStringLiteral("Системная")},
                                 defaults().theme};
    return s;
}

const ChoiceSetting& fontSize()
{
    static const ChoiceSetting s{prefs::fontSize,
                                 QStringLiteral("Размер шрифта"),
                                 {QStringLiteral("Компактный (13px)"), QStringLiteral("Стандартный (14px)"),
                                  QStringLiteral("Крупный (16px)")},
                                 defaults().fontSize};
    return s;
}

}  // namespace choices

SettingsValues SettingsValues::load(const PreferencesStore& store)
{
    SettingsValues v;
    // Copies into the base part alone, so inputDeviceLabel keeps its default text unless the test
    // below replaces it.
    static_cast<UserSettings&>(v) = UserSettings::load(store);
    // The name is optional: an id stored without one keeps the default label as well.
    if (v.inputDeviceName && !v.inputDeviceId.isEmpty())
        v.inputDeviceLabel = *v.inputDeviceName;
    return v;
}

// Returns a live reference, so the same call serves to read a choice and to change it. The key
// must be one of the nine choice keys; the assert checks this in debug builds.
QString& SettingsValues::choice(const QString& key)
{
    if (key == prefs::lastSeen)
        return lastSeen;
    if (key == prefs::avatar)
        return avatarVisibility;
    if (key == prefs::calls)
        return whoCanCall;
    if (key == prefs::forwarding)
        return forwarding;
    if (key == prefs::preview)
        return previewMode;
    if (key == prefs::mediaAuto)
        return mediaAutoDownload;
    if (key == prefs::mediaKeep)
        return mediaRetention;
    if (key == prefs::theme)
        return theme;
    Q_ASSERT(key == prefs::fontSize);
    return fontSize;
}

// Key and value are taken by copy because the coroutine may go on using them after the caller has
// returned. The store is a reference and has to outlive the task.
QCoro::Task<bool> saveSetting(PreferencesStore& store, QString key, std::variant<bool, QString> value)
{
    if (const bool* b = std::get_if<bool>(&value)) {
        const bool ok = co_await store.setBool(key, *b);
        co_return ok;
    }
    const bool ok = co_await store.setString(key, std::get<QString>(value));
    co_return ok;
}

}  // namespace qel
