#include "screens/settings/settings_preferences.h"

#include "storage/preferences_store.h"

namespace qel {

namespace {

const QString kAll = QStringLiteral("Все");
const QString kContacts = QStringLiteral("Мои контакты");
const QString kNobody = QStringLiteral("Никто");

}  // namespace

namespace choices {

const ChoiceSetting& lastSeen()
{
    static const ChoiceSetting s{prefs::lastSeen, QStringLiteral("Кто видит статус «В сети»?"), {kAll, kContacts, kNobody}, kContacts};
    return s;
}

const ChoiceSetting& avatar()
{
    static const ChoiceSetting s{prefs::avatar, QStringLiteral("Кто может видеть фото профиля?"), {kAll, kContacts, kNobody}, kAll};
    return s;
}

const ChoiceSetting& calls()
{
    static const ChoiceSetting s{prefs::calls, QStringLiteral("Кто может вам звонить?"),
                                 {kAll, QStringLiteral("Только друзья"), kNobody}, QStringLiteral("Только друзья")};
    return s;
}

const ChoiceSetting& forwarding()
{
    static const ChoiceSetting s{prefs::forwarding, QStringLiteral("Кто может ссылаться на ваш профиль?"), {kAll, kContacts, kNobody},
                                 kContacts};
    return s;
}

const ChoiceSetting& preview()
{
    static const ChoiceSetting s{prefs::preview,
                                 QStringLiteral("Отображение содержимого в уведомлениях"),
                                 {QStringLiteral("Показывать имя и текст"), QStringLiteral("Только имя отправителя"),
                                  QStringLiteral("Скрывать текст на экране блокировки")},
                                 QStringLiteral("Показывать имя и текст")};
    return s;
}

const ChoiceSetting& mediaAuto()
{
    static const ChoiceSetting s{prefs::mediaAuto,
                                 QStringLiteral("Автоматически скачивать файлы"),
                                 {QStringLiteral("Всегда"), QStringLiteral("Только через Wi-Fi"), QStringLiteral("Никогда")},
                                 QStringLiteral("Всегда")};
    return s;
}

const ChoiceSetting& mediaKeep()
{
    static const ChoiceSetting s{prefs::mediaKeep,
                                 QStringLiteral("Как долго хранить локальные медиа?"),
                                 {QStringLiteral("1 месяц"), QStringLiteral("6 месяцев"), QStringLiteral("Всегда")},
                                 QStringLiteral("6 месяцев")};
    return s;
}

const ChoiceSetting& theme()
{
    static const ChoiceSetting s{prefs::theme,
                                 QStringLiteral("Выберите тему"),
                                 {QStringLiteral("Тёмная QEL (OLED Midnight)"), QStringLiteral("Системная")},
                                 QStringLiteral("Тёмная QEL (OLED Midnight)")};
    return s;
}

const ChoiceSetting& fontSize()
{
    static const ChoiceSetting s{prefs::fontSize,
                                 QStringLiteral("Размер шрифта"),
                                 {QStringLiteral("Компактный (13px)"), QStringLiteral("Стандартный (14px)"),
                                  QStringLiteral("Крупный (16px)")},
                                 QStringLiteral("Стандартный (14px)")};
    return s;
}

}  // namespace choices

SettingsValues SettingsValues::load(const PreferencesStore& store)
{
    SettingsValues v;
    const auto text = [&store](const ChoiceSetting& c) { return store.getString(c.key).value_or(c.defaultValue); };
    v.lastSeen = text(choices::lastSeen());
    v.avatarVisibility = text(choices::avatar());
    v.whoCanCall = text(choices::calls());
    v.forwarding = text(choices::forwarding());
    v.hideCallIp = store.getBool(prefs::hideCallIp).value_or(true);
    v.twoFactor = store.getBool(prefs::twoFactor).value_or(false);
    v.appLock = store.getBool(prefs::appLock).value_or(false);
    v.screenSecurity = store.getBool(prefs::screenSecurity).value_or(false);
    v.messageSounds = store.getBool(prefs::sound).value_or(true);
    v.previewMode = text(choices::preview());
    v.backgroundNotifications = store.getBool(prefs::backgroundNotifications).value_or(true);
    v.inputDeviceId = store.getString(prefs::audioInputId).value_or(QString());
    const std::optional<QString> label = store.getString(prefs::audioInput);
    v.inputDeviceLabel = label && !v.inputDeviceId.isEmpty() ? *label : kDefaultMicrophoneLabel;
    v.mediaAutoDownload = text(choices::mediaAuto());
    v.mediaRetention = text(choices::mediaKeep());
    v.theme = text(choices::theme());
    v.fontSize = text(choices::fontSize());
    return v;
}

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
