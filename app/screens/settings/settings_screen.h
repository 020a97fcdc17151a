#pragma once

#include "screens/screen_context.h"
#include "screens/settings/settings_preferences.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <variant>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace qel {

struct AppUser;
class DialogPanel;
class LogViewerDialog;
class PreferencesStore;
class QelAvatar;
class QelButton;
class QelSwitch;
class Session;
class ElidedLabel;
class SettingsCard;
class SettingsRow;

// The rows of the settings section that store no preference of their own; the others are found
// by their preference key (prefs::...).
namespace settingsRows {
inline const QString adminPanel = QStringLiteral("admin");
inline const QString profile = QStringLiteral("profile");
inline const QString username = QStringLiteral("username");
inline const QString email = QStringLiteral("email");
inline const QString sessions = QStringLiteral("sessions");
inline const QString blacklist = QStringLiteral("blacklist");
inline const QString audioOutput = QStringLiteral("audio-output");
inline const QString cache = QStringLiteral("cache");
inline const QString logs = QStringLiteral("logs");
inline const QString consent = QStringLiteral("consent");
inline const QString agreement = QStringLiteral("agreement");
inline const QString policy = QStringLiteral("policy");
}  // namespace settingsRows

// The settings section: the user's card, the administration entry for developers, the account,
// privacy, security, notification, storage, appearance and legal sections, and the logout. It is
// the one writer of the "pref_" keys (the hide-IP switch stores its key through the call
// service); most of them are only kept, as the README says.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    // `embedded`: in the middle pane of the wide layout, without a top bar of its own.
    SettingsScreen(ScreenContext context, bool embedded, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    const ScreenContext& context() const { return _ctx; }
    bool isEmbedded() const { return _embedded; }
    const SettingsValues& values() const { return _values; }
    bool isLoaded() const { return _loaded; }

    // Rows by their preference key, or by their id in settingsRows; the switch of a switch row.
    SettingsRow* row(const QString& key) const;
    QelSwitch* switchOf(const QString& key) const;
    bool showsAdminSection() const;
    QString accountIdLabel() const;
    QString cardName() const;
    QString cardUsername() const;
    QString cardBio() const;
    bool cardShowsOnline() const;

    // The size of the caches, one decimal with a point: "0.0 МБ занято".
    double cacheSizeMb() const { return _cacheSizeMb; }
    bool isCacheMeasured() const { return _cacheMeasured; }
    static QString cacheSizeText(double mb);
    // The two cache folders, media cache first.
    QStringList cacheDirs() const;

    // The rows' actions.
    QCoro::Task<> loadSettings();
    DialogPanel* showChoiceDialog(const ChoiceSetting& setting);
    QCoro::Task<> showAudioInputDialog();
    void openProfile();
    void openAdminPanel();

    DialogPanel* promptChangeEmail();
    DialogPanel* promptConfirmEmailCode(const QString& address);
    void handle2FaToggle(bool value);
    void handleAppLockToggle(bool value);
    QCoro::Task<> measureCacheSize();
    QCoro::Task<> clearCache();
    DialogPanel* showAudioOutputDialog();
    LogViewerDialog* showLogsDialog();
    DialogPanel* confirmLogout();

    // The dialogs of the switches (opened by the toggles).
    DialogPanel* showSet2FaDialog();
    DialogPanel* showSetAppLockDialog();

Q_SIGNALS:
    // A stored value has been written (tests wait for the store through it).
    void settingSaved(const QString& key);
    void cacheCleared();

private:
    void build();
    void bindSession(Session* session);
    void refresh();
    void refreshCard();
    const AppUser* user() const;
    void saveSetting(const QString& key, std::variant<bool, QString> value);
    void snack(const QString& text, QRgb background = 0xFF38393F);

    SettingsRow* addChoiceRow(SettingsCard* card, const QString& icon, const QString& title,
                              const ChoiceSetting& setting);
    SettingsRow* addSwitchRow(SettingsCard* card, const QString& key, const QString& icon, const QString& title,
                              const QString& subtitle, bool SettingsValues::*field, std::function<void(bool)> onToggle);

    QCoro::Task<> requestEmailCode(QPointer<DialogPanel> panel, QString address, QPointer<QelButton> button);
    QCoro::Task<> confirmEmailCode(QPointer<DialogPanel> panel, QString address, QString code, QPointer<QelButton> button);
    // An e-mail step's request with its button busy; on failure the button comes back and the error
    // shows in a snack bar. True when it went through.
    template<typename T>
    QCoro::Task<bool> runEmailStep(QCoro::Task<T> request, QPointer<QelButton> button);
    struct SecretDialog;
    DialogPanel* showSecretDialog(const SecretDialog& spec);
    QCoro::Task<> storeSecret(QString flagKey, QString hashKey, QString secret);
    DialogPanel* confirmSwitchOff(const QString& title, const QString& text, std::function<void()> onOff);
    static QCoro::Task<> signOut(AppRoot* root, QPointer<Navigator> nav);
    // Tells that `key` was stored once `saving` is over (the store goes on without the screen).
    QCoro::Task<> announceSaved(QString key, QCoro::Task<bool> saving);

    ScreenContext _ctx;
    bool _embedded;
    SettingsValues _values;
    bool _loaded = false;
    double _cacheSizeMb = 0;
    bool _cacheMeasured = false;
    int _cacheGeneration = 0;  // bumped by each clearing
    std::shared_ptr<Session> _session;  // the root's current one

    QHash<QString, SettingsRow*> _rows;  // by preference key or row id
    QHash<QString, QelSwitch*> _switches;
    QHash<QString, bool SettingsValues::*> _switchFields;
    QStringList _choiceRows;  // their keys
    QelAvatar* _avatar = nullptr;
    ElidedLabel* _name = nullptr;
    QWidget* _badgeSlot = nullptr;
    QLabel* _username = nullptr;
    ElidedLabel* _bio = nullptr;
    QWidget* _adminSection = nullptr;
    QLabel* _idLabel = nullptr;
};

}  // namespace qel
