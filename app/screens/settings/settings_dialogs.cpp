// The dialogs behind the settings rows: the e-mail change, the second password and the app-lock
// PIN, the caches, the audio output, the log viewer and the logout.

#include "screens/settings/settings_screen.h"
#include "base/words.h"

#include "base/cache_folders.h"
#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "crypto/secret_hash.h"
#include "data/account.h"
#include "media/audio_player_service.h"
#include "screens/auth/auth_form.h"
#include "screens/common/dialog_panel.h"
#include "screens/common/error_texts.h"
#include "screens/common/step_failure.h"
#include "screens/settings/log_viewer_dialog.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace qel {

namespace {

constexpr QRgb kWarningRed = 0xFFFF8A80;

// A password field with the given object name. The style sheet fixes the mask to character 8226,
// the round bullet, so it does not vary with the platform's style.
QLineEdit* secretField(const QString& hint, const QString& name)
{
    auto* field = makeField(hint, QString());
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    return field;
}

QLabel* errorLine()
{
    // Starts hidden, so the layout gives it no room until showError() fills and shows it.
    auto* error = makeText(QString(), 12.5, 500, kWarningRed, FontFamily::dmSans, true);
    error->setObjectName(QStringLiteral("DialogError"));
    error->hide();
    return error;
}

void showError(QLabel* line, const QString& text)
{
    line->setText(text);
    line->show();
}

// Settles the ownership of a new panel. Opened, it is returned to the caller; if it could not be
// opened, nothing else owns it, so it is deleted and the caller gets null.
DialogPanel* openOrDrop(DialogPanel* panel, QWidget* context)
{
    if (panel->open(context))
        return panel;
    delete panel;
    return nullptr;
}

// Hashes a secret beside the event loop and stores the hash with its switch: the screen is not
// needed for it. False when the application has gone meanwhile.
QCoro::Task<bool> writeSecret(QPointer<AppRoot> root, QString flagKey, QString hashKey, QString secret)
{
    // Hundreds of thousands of hash rounds: a worker does them.
    QFuture<QString> hashing = QtConcurrent::run([secret] { return hashSecret(secret); });
    const QString hash = co_await hashing;
    // Each wait lets the event loop run, and the application root can be destroyed in that time.
    // The guarded pointer is therefore tested again before each use that follows a wait.
    if (!root)
        co_return false;
    // The hash goes first, so the switch is never found on without its value.
    co_await root->preferences().setString(hashKey, hash);
    if (!root)
        co_return false;
    co_await root->preferences().setBool(flagKey, true);
    co_return true;
}

}  // namespace

// ---------------------------------------------------------------- e-mail

DialogPanel* SettingsScreen::promptChangeEmail()
{
    auto* panel = new DialogPanel(QStringLiteral("Смена электронной почты"), QStringLiteral("mail"));
    panel->setObjectName(QStringLiteral("EmailChangeDialog"));
    panel->content()->addWidget(DialogPanel::paragraph(
        QStringLiteral("Введите новый адрес электронной почты. На него будет отправлен 6-значный проверочный код.")));
    auto* field = makeField(QStringLiteral("name@example.com"), QStringLiteral("alternate_email"));
    field->setObjectName(QStringLiteral("NewEmailField"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    panel->content()->addWidget(DialogPanel::labelled(QStringLiteral("Новый email"), field));
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    // Created with an empty action and given the real one below, because the handler needs the
    // button itself to read and set its loading state.
    QelButton* button = panel->addButtonAction(QStringLiteral("Получить код"), {}, 150);
    button->setOnPressed([this, panel, field, button] {
        // A press while a request is running is ignored, so one dialog does not ask for two codes
        // at once. The address is trimmed here and is used in that form for both steps.
        if (!button->isLoading())
            spawn(requestEmailCode(panel, field->text().trimmed(), button), QStringLiteral("SettingsScreen.requestEmailCode"));
    });
    return openOrDrop(panel, this);
}

template<typename T>
QCoro::Task<bool> SettingsScreen::runEmailStep(QCoro::Task<T> request, QPointer<QelButton> button)
{
    // Runs one server request behind a dialog button and answers whether it succeeded; the value
    // the request yields is dropped. The button shows loading from here on. A failure takes that
    // off again, so the user can retry, and reports the text in a snack bar. On success it is left
    // on, because both callers then dismiss the dialog. The guarded pointer is tested each time,
    // since the dialog may be closed while the request runs.
    if (button)
        button->setLoading(true);
    const ShowFailure show = [this, button](const QString& failure) {
        if (button)
            button->setLoading(false);
        snack(QStringLiteral("Ошибка: ") + failure);
    };
    const auto outcome = co_await reported(whileShown(this), std::move(request), show);
    co_return bool(outcome);
}

QCoro::Task<> SettingsScreen::requestEmailCode(QPointer<DialogPanel> panel, QString address, QPointer<QelButton> button)
{
    // The local check asks for nothing more than an "@". It runs before the button goes into
    // loading, so the dialog stays ready for a correction.
    if (!address.contains(QLatin1Char('@'))) {
        snack(QStringLiteral("Введите корректный email адрес"));
        co_return;
    }
    // The shared pointer is held across the wait, so the session and its account object stay alive
    // until the request ends, even if the root drops its own reference.
    const std::shared_ptr<Session> session = _ctx.root.sessionRef();
    if (!session) {
        snack(QStringLiteral("Ошибка: ") + kSessionExpiredText);
        co_return;
    }
    const bool sent = co_await runEmailStep(session->account().requestEmailChange(address), button);
    if (!sent)
        co_return;
    // The panel may have been closed during the request, which leaves the guarded pointer null.
    if (panel)
        panel->dismiss();
    // Also when the first dialog was closed while the request ran.
    promptConfirmEmailCode(address);
}

DialogPanel* SettingsScreen::promptConfirmEmailCode(const QString& address)
{
    auto* panel = new DialogPanel(QStringLiteral("Подтверждение кода"), QStringLiteral("mark_email_read"));
    panel->setObjectName(QStringLiteral("EmailCodeDialog"));
    panel->content()->addWidget(DialogPanel::paragraph(QStringLiteral("Код подтверждения отправлен на ") + address
                                                       + QStringLiteral(". Введите полученный 6-значный код:")));
    auto* field = makeField(QStringLiteral("000000"), QString());
    field->setObjectName(QStringLiteral("EmailCodeField"));
    field->setMaxLength(6);
    // A hint for input methods such as on-screen keyboards; it does not stop other characters from
    // a hardware keyboard. The length is limited by setMaxLength().
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setAlignment(Qt::AlignCenter);
    field->setFont(themeFont(FontFamily::dmSans, 20, 700, 6));
    // Fonts from a style sheet take precedence over setFont() in Qt, so the same size, weight and
    // spacing are given here too. The two lines should be changed together.
    field->setStyleSheet(QStringLiteral("QLineEdit { font-size: 20px; font-weight: 700; letter-spacing: 6px; }"));
    panel->content()->addWidget(field);
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    QelButton* button = panel->addButtonAction(QStringLiteral("Подтвердить"), {}, 150);
    // The address is captured by value and sent along with the code, so the confirmation names the
    // address the code was requested for. A press with fewer than six characters does nothing.
    button->setOnPressed([this, panel, field, button, address] {
        const QString code = field->text().trimmed();
        // Any six characters go: the server judges the code.
        if (code.size() == 6 && !button->isLoading())
            spawn(confirmEmailCode(panel, address, code, button), QStringLiteral("SettingsScreen.confirmEmailCode"));
    });
    return openOrDrop(panel, this);
}

QCoro::Task<> SettingsScreen::confirmEmailCode(QPointer<DialogPanel> panel, QString address, QString code, QPointer<QelButton> button)
{
    // Looked up again rather than carried over from the first step: the user may have been signed
    // out while the code was on its way.
    const std::shared_ptr<Session> session = _ctx.root.sessionRef();
    if (!session) {
        snack(QStringLiteral("Ошибка: ") + kSessionExpiredText);
        co_return;
    }
    const bool changed = co_await runEmailStep(session->account().confirmEmailChange(address, code), button);
    if (!changed)
        co_return;
    if (panel)
        panel->dismiss();
    // Redrawn after the server has accepted the change, never on the mere request.
    refreshCard();
    snack(QStringLiteral("Email успешно изменён!"));
}

// ---------------------------------------------------------------- 2FA password and app-lock PIN

DialogPanel* SettingsScreen::confirmSwitchOff(const QString& title, const QString& text, std::function<void()> onOff)
{
    auto* panel = new DialogPanel(title, QStringLiteral("help"), palette::lilac);
    panel->setObjectName(QStringLiteral("SwitchOffDialog"));
    panel->content()->addWidget(DialogPanel::paragraph(text));
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    // onOff runs on this button alone. Cancelling or closing the dialog leaves the values and the
    // stored settings as they were.
    panel->addButtonAction(QStringLiteral("Отключить"), [panel, onOff] {
        panel->dismiss();
        onOff();
    }, 130);
    return openOrDrop(panel, this);
}

void SettingsScreen::handle2FaToggle(bool value)
{
    // Switching on changes nothing yet: the value is set once a password has been entered twice
    // and accepted, so cancelling that dialog leaves the setting off.
    if (value) {
        showSet2FaDialog();
        return;
    }
    confirmSwitchOff(QStringLiteral("Отключить 2FA?"), QStringLiteral("Дополнительный пароль будет удалён с этого устройства."),
                     [this] {
                         // The value in memory changes first and the row is redrawn at once;
                         // saving follows. The switch is saved before the hash is blanked, the
                         // reverse of writeSecret(), with the same aim: the setting should not be
                         // found on without a value behind it.
                         _values.twoFactor = false;
                         refresh();
                         saveSetting(prefs::twoFactor, false);
                         saveSetting(prefs::twoFactorPassword, QString());
                     });
}

void SettingsScreen::handleAppLockToggle(bool value)
{
    // Follows the same course as the password switch: on goes through the dialog that asks for the
    // PIN, off through a confirmation.
    if (value) {
        showSetAppLockDialog();
        return;
    }
    confirmSwitchOff(QStringLiteral("Отключить PIN-код?"),
                     QStringLiteral("PIN-код больше не будет запрашиваться при открытии приложения."), [this] {
                         // As with the password, the switch is saved as off before the stored PIN
                         // hash is blanked.
                         _values.appLock = false;
                         refresh();
                         saveSetting(prefs::appLock, false);
                         saveSetting(prefs::appLockPin, QString());
                     });
}

// The two dialogs that set a secret: the value twice, checked, then kept only as its hash.
struct SettingsScreen::SecretDialog {
    // Both users of this struct fill it by position. Most neighbours are strings, so a field moved
    // or inserted here would shift texts or keys in those lists without a compile error.
    QString name;
    QString title;
    QString icon;
    QString text;
    QString firstHint;
    QString repeatHint;
    QString action;
    // Turns both fields into four-digit inputs: length limit, digit validator, centred wide-spaced
    // text.
    bool pin = false;
    // The test a secret must pass. For the password it is a minimum length, for the PIN an exact
    // one.
    std::function<bool(const QString&)> longEnough;
    QString lengthError;
    QString mismatchError;
    // Points to the switch in SettingsValues that this dialog turns on, so one dialog can serve
    // both settings. It must be set, since the button action writes through it.
    bool SettingsValues::*field = nullptr;
    // Keys of the stored switch and of the stored hash; they must belong to the same setting as
    // `field`.
    QString flagKey;
    QString hashKey;
    QString done;
};

DialogPanel* SettingsScreen::showSecretDialog(const SecretDialog& spec)
{
    auto* panel = new DialogPanel(spec.title, spec.icon);
    panel->setObjectName(spec.name);
    panel->content()->addWidget(DialogPanel::paragraph(spec.text));
    // Takes the description by reference, which is fine because this helper is used only while the
    // function runs. The button action further down outlives the call and the caller's temporary,
    // so it captures a copy.
    const auto field = [&spec](const QString& hint, const QString& name) {
        QLineEdit* f = secretField(hint, name);
        if (spec.pin) {
            f->setMaxLength(4);
            f->setAlignment(Qt::AlignCenter);
            f->setInputMethodHints(Qt::ImhDigitsOnly);
            // Refuses non-digits as they are typed, which the input hint alone does not do. Owned
            // by the field and deleted with it.
            f->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), f));
            f->setFont(themeFont(FontFamily::dmSans, 18, 700, 8));
        }
        return f;
    };
    QLineEdit* first = field(spec.firstHint, QStringLiteral("SecretField"));
    QLineEdit* second = field(spec.repeatHint, QStringLiteral("RepeatField"));
    panel->content()->addWidget(first);
    panel->content()->addWidget(second);
    QLabel* error = errorLine();
    panel->content()->addWidget(error);
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    panel->addButtonAction(spec.action, [this, spec, panel, first, second, error] {
        // Exactly as typed: blanks are part of a password.
        const QString secret = first->text();
        // Length is checked before equality, so a short secret gets the length message even when
        // the two fields differ. On either error the dialog stays open with the input kept, and a
        // later error replaces the text.
        if (!spec.longEnough(secret)) {
            showError(error, spec.lengthError);
            return;
        }
        if (secret != second->text()) {
            showError(error, spec.mismatchError);
            return;
        }
        // Hashing takes noticeable time, so the dialog closes, the switch turns on and the message
        // appears without waiting for it. The storing goes on by itself; settingSaved tells when
        // it is complete.
        panel->dismiss();
        _values.*spec.field = true;
        refresh();
        spawn(storeSecret(spec.flagKey, spec.hashKey, secret), QStringLiteral("SettingsScreen.secret"));
        snack(spec.done);
    }, 130);
    return openOrDrop(panel, this);
}

DialogPanel* SettingsScreen::showSet2FaDialog()
{
    // The length counts QString units and blanks count too: "abc12" has 5 and is refused, "abc 12"
    // has 6 and passes. There is no upper limit.
    return showSecretDialog({QStringLiteral("TwoFactorDialog"),
                             QStringLiteral("Пароль двухфакторной защиты"),
                             QStringLiteral("password"),
                             QStringLiteral("Пароль хранится только на этом устройстве, в виде хеша. Сервер его не знает и "
                                            "при входе в аккаунт не запрашивает."),
                             QStringLiteral("Введите пароль (мин. 6 символов)"),
                             QStringLiteral("Повторите пароль для проверки"),
                             QStringLiteral("Сохранить"),
                             false,
                             [](const QString& s) { return s.size() >= 6; },
                             QStringLiteral("Пароль должен содержать минимум 6 символов"),
                             QStringLiteral("Введённые пароли не совпадают"),
                             &SettingsValues::twoFactor,
                             prefs::twoFactor,
                             prefs::twoFactorPassword,
                             QStringLiteral("Пароль двухфакторной аутентификации успешно установлен")});
}

DialogPanel* SettingsScreen::showSetAppLockDialog()
{
    // The PIN must have exactly four characters. The field's own limits already keep out letters
    // and a fifth digit, so what this test catches is a PIN that is too short or empty.
    return showSecretDialog({QStringLiteral("AppLockDialog"),
                             QStringLiteral("Установка PIN-кода"),
                             QStringLiteral("lock"),
                             QStringLiteral("Введите 4-значный цифровой код для быстрой блокировки мессенджера."),
                             QStringLiteral("••••"),
                             QStringLiteral("Повторите PIN"),
                             QStringLiteral("Установить"),
                             true,
                             [](const QString& s) { return s.size() == 4; },
                             QStringLiteral("PIN-код должен состоять из 4 цифр"),
                             QStringLiteral("Введённые PIN-коды не совпадают"),
                             &SettingsValues::appLock,
                             prefs::appLock,
                             prefs::appLockPin,
                             QStringLiteral("PIN-код блокировки приложения установлен")});
}

QCoro::Task<> SettingsScreen::storeSecret(QString flagKey, QString hashKey, QString secret)
{
    // The write is given the application root, not this screen, because it needs nothing else from
    // here. The signal follows after both the hash and the switch were written, and names the key
    // of the hash.
    const bool stored = co_await guarded(this, writeSecret(&_ctx.root, flagKey, hashKey, secret));
    if (stored)
        Q_EMIT settingSaved(hashKey);
}

// ---------------------------------------------------------------- caches

QStringList SettingsScreen::cacheDirs() const
{
    // Used for measuring and for clearing alike, so the size shown is that of the folders
    // clearCache() empties.
    const AppPaths& paths = _ctx.root.paths();
    return {paths.mediaCacheDir(), paths.coverCacheDir()};
}

QCoro::Task<> SettingsScreen::measureCacheSize()
{
    // Remembered before the wait. If clearCache() raises the number from 3 to 4 while the folders
    // are measured, this result is dropped; otherwise the old size would replace the zero the
    // clearing has set.
    const int generation = _cacheGeneration;
    const QStringList dirs = cacheDirs();
    // Walking the folders can be slow, so a worker thread does it. It gets its own copy of the
    // list and touches nothing of the screen.
    QFuture<qint64> measuring = QtConcurrent::run([dirs] { return CacheFolders::measure(dirs); });
    const qint64 bytes = co_await guarded(whileShown(this), measuring);
    // A clearing started meanwhile has the last word.
    if (_cacheGeneration != generation)
        co_return;
    // Bytes to units of 1024 × 1024: 5242880 bytes become 5.0.
    _cacheSizeMb = double(bytes) / 1048576.0;
    _cacheMeasured = true;
    refresh();
}

QCoro::Task<> SettingsScreen::clearCache()
{
    // Raised before the work starts, so that a measurement already under way cannot report the
    // size from before the clearing.
    ++_cacheGeneration;
    // Kept for the message, since the member is set to zero below. It is the size last measured,
    // not a sum over the deleted files.
    const double freed = _cacheSizeMb;
    const QStringList dirs = cacheDirs();
    const QStringList audioFolders = {_ctx.root.paths().audioFileDir(), _ctx.root.paths().cacheRoot};
    // The track now playing opens its file again to recover or seek: that one stays.
    QStringList inUse;
    // Read here, before the worker starts, so the worker never touches the session or its player.
    // With no session the list stays empty and no file is held back.
    if (Session* session = _ctx.root.session())
        inUse << session->player().currentAudioFile();
    QFuture<bool> clearing = QtConcurrent::run(
        [dirs, audioFolders, inUse] { return CacheFolders::clear(dirs, audioFolders, AppPaths::tempAudioPrefixes(), inUse); });
    co_await guarded(whileShown(this), clearing);
    // Set without measuring again. The signal comes last, when the row and the message already
    // show the new state.
    _cacheSizeMb = 0;
    refresh();
    snack(QStringLiteral("Кэш медиафайлов и обложек очищен (освобождено ") + words::decimal(freed, 1) + QStringLiteral(" МБ)"));
    Q_EMIT cacheCleared();
}

// ---------------------------------------------------------------- audio output, logs, logout

DialogPanel* SettingsScreen::showAudioOutputDialog()
{
    // Offers no choice of its own: the text explains where the system's sound settings do this, in
    // a Windows and a general wording.
    auto* panel = new DialogPanel(QStringLiteral("Устройство вывода звука"), QStringLiteral("speaker"));
    panel->setObjectName(QStringLiteral("AudioOutputDialog"));
    panel->content()->addWidget(DialogPanel::paragraph(
        words::onWindows()
            ? QStringLiteral("QEL воспроизводит голос собеседника через устройство вывода по умолчанию в Windows.\n\nЧтобы "
                             "переключить динамики или наушники, выберите нужное устройство в настройках звука Windows или "
                             "микшере громкости.")
            : QStringLiteral("QEL воспроизводит голос собеседника через устройство вывода по умолчанию в системе.\n\nЧтобы "
                             "переключить динамики или наушники, выберите нужное устройство в настройках звука системы или "
                             "микшере громкости.")));
    panel->addButtonAction(QStringLiteral("Понятно"), [panel] { panel->dismiss(); }, 120);
    return openOrDrop(panel, this);
}

LogViewerDialog* SettingsScreen::showLogsDialog()
{
    auto* dialog = new LogViewerDialog(_ctx.root.log(), this);
    // The cast is sound because openOrDrop() returns either the very pointer it was given or null.
    return static_cast<LogViewerDialog*>(openOrDrop(dialog, this));
}

DialogPanel* SettingsScreen::confirmLogout()
{
    // The navigator outlives this screen, which the sign-out takes away.
    QPointer<Navigator> nav(&_ctx.nav);
    // The action captures the root and the navigator but not the screen, since the sign-out goes
    // on after the screen has been removed.
    AppRoot* root = &_ctx.root;
    auto* panel = DialogPanel::signOut(QStringLiteral("Вы уверены, что хотите выйти из аккаунта на этом устройстве?"), [root, nav] {
        spawn(signOut(root, nav), QStringLiteral("SettingsScreen.logout"));
    });
    return openOrDrop(panel, this);
}

QCoro::Task<> SettingsScreen::signOut(AppRoot* root, QPointer<Navigator> nav)
{
    // Ends the call, stops the player, closes the socket, drops the user's caches and forgets the
    // stored session; the settings stay for the next user of this device.
    co_await root->signOut();
    // The navigator is tested again after the wait. If the login page is already on top, it is
    // left alone instead of being replaced by a second one.
    if (nav && nav->topRoute() != routes::login)
        nav->replaceAll(routes::login);
}

}  // namespace qel
