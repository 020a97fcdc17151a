// The settings screen against a real qel-testserver and real stores in a temporary folder: the
// stored preferences, the administration entry, the second password and PIN, the caches as the
// user reads their sizes, the log viewer, the e-mail change with the server's code, and signing
// out.

#include "base/words.h"
#include "app_fixture.h"
#include "await_task.h"
#include "data/open_chat.h"
#include "screen_host.h"
#include "test_server.h"

#include "base/log_service.h"
#include "core/app_root.h"
#include "core/session.h"
#include "crypto/secret_hash.h"
#include "data/account.h"
#include "data/connection_state.h"
#include "desktop/notification_service.h"
#include "media/audio_player_service.h"
#include "media/call_service.h"
#include "net/api_error.h"
#include "screens/common/choice_list.h"
#include "screens/common/error_texts.h"
#include "screens/settings/log_viewer_dialog.h"
#include "screens/settings/settings_rows.h"
#include "screens/settings/settings_screen.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "widgets/qel_switch.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;
using qel::test::clickButton;
using qel::test::ScreenHost;

namespace {

// Works the rows, switches and dialog buttons as a user would, then reads the result where it has
// to arrive: the row's text, a snack, the preferences, the cache folders or the server's counters.
// A test builds upwards from a new folder through AppRoot, the signed-in user and ScreenHost to
// the screen, and the host is taken down before the root. Most tests sign in a made-up record
// without the server; the e-mail and sign-out tests create a real user, since the server takes
// part in them. What a click changes at once is compared directly, and what is stored or answered
// later is waited for.
void writeFile(const QString& path, qsizetype bytes)
{
    // Opening a file for writing does not create missing folders, so the path is made first. Tests
    // rely on this to write into cache folders that do not exist yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failure here leaves just this helper: the test is marked as failed but runs on in the
    // caller.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'q'));
}

// The name and username are fixed because the card test compares them literally; the id, the flag
// and the badge are what tests vary. A missing badge is nullopt, not an empty text.
AppUser userRecord(const QString& id, bool isAdmin = false, std::optional<QString> badge = std::nullopt)
{
    AppUser u;
    u.id = id;
    u.displayName = QStringLiteral("Тестовый Пользователь");
    u.username = QStringLiteral("tester");
    u.isAdmin = isAdmin;
    u.badge = std::move(badge);
    return u;
}

}  // namespace

// The server is shared by all tests, while folder, root and host are made anew for each test and
// for each data row, so preferences and caches start out empty.
class TestSettingsScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    // Held by pointer so that a test can put a new folder in its place. Replacing it deletes the
    // old folder with its contents, so the root that works in it has to be closed first.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<ScreenHost> host;
    int counter = 0;

    // One number for all stems, so ids, logins and addresses do not repeat within a run, data rows
    // included.
    QString fresh(const char* stem) { return QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(++counter); }

    // A root over a new folder; the screen's user is signed in with `record` (no server call).
    void openRootWith(const AppUser& record)
    {
        // The order matters: the host stands on the root, and the root has its files in the folder
        // that the new QTemporaryDir is about to delete.
        host.reset();
        test::closeRoot(root);
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
        test::await(root->openSession(QStringLiteral("token"), record, false));
        host = std::make_unique<ScreenHost>(*root);
    }

    // Returns once the screen reports that it is loaded, so tests may read rows and switches
    // straight away. Needs a host, which openRootWith or the test itself has made.
    SettingsScreen* pushSettings(bool embedded = false)
    {
        auto* screen = host->push(new SettingsScreen(host->ctx, embedded));
        // On failure QTRY_VERIFY executes a plain return, which does not compile in a function
        // that returns a pointer. The lambda gives it a void function to leave.
        [&] { QTRY_VERIFY(screen->isLoaded()); }();
        return screen;
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanup()
    {
        // Host before root, as in openRootWith. The folder stays until the next test replaces it
        // or the fixture ends.
        host.reset();
        test::closeRoot(root);
    }

    void cleanupTestCase() { server.reset(); }

    // Each row gives the preferences to store beforehand and the texts expected in the microphone
    // and theme rows.
    void storedValuesAsLoaded_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("microphone");
        QTest::addColumn<QString>("theme");
        QTest::newRow("fresh installation") << QVariantMap{} << QStringLiteral("По умолчанию (Системный микрофон)")
                                           << QStringLiteral("Тёмная QEL (OLED Midnight)");
        // A label alone is not enough: without a stored device id the row falls back to the system
        // microphone, though "USB Mic" is in the store.
        QTest::newRow("a label without a device id")
            << QVariantMap{{QStringLiteral("pref_audio_input"), QStringLiteral("USB Mic")}}
            << QStringLiteral("По умолчанию (Системный микрофон)") << QStringLiteral("Тёмная QEL (OLED Midnight)");
        QTest::newRow("a device with its label")
            << QVariantMap{{QStringLiteral("pref_audio_input"), QStringLiteral("USB Mic")},
                           {QStringLiteral("pref_audio_input_id"), QStringLiteral("usb-1")}}
            << QStringLiteral("USB Mic") << QStringLiteral("Тёмная QEL (OLED Midnight)");
        QTest::newRow("a text that is no option is shown as it is")
            << QVariantMap{{QStringLiteral("pref_theme"), QStringLiteral("Светлая")}} << QStringLiteral("По умолчанию (Системный микрофон)")
            << QStringLiteral("Светлая");
    }
    void storedValuesAsLoaded()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, microphone);
        QFETCH(QString, theme);
        openRootWith(userRecord(fresh("id")));
        // Written and awaited before the screen exists, because it reads the values while loading.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            QVERIFY(test::await(root->preferences().setString(it.key(), it.value().toString())));
        SettingsScreen* screen = pushSettings();
        QCOMPARE(screen->row(prefs::audioInput)->subtitle(), microphone);
        QCOMPARE(screen->row(prefs::theme)->subtitle(), theme);
        // The other rows, with their titles and defaults as a fresh installation shows them.
        struct Shown {
            QString key;
            const char* title;
            const char* value;
        };
        // These hold for each data row, since the stored values touch just the microphone and the
        // theme. The cache shows 0.0 because the folder is new.
        const Shown defaults[] = {
            {prefs::lastSeen, "Последняя активность («Был в сети»)", "Мои контакты"},
            {prefs::avatar, "Фото профиля", "Все"},
            {prefs::calls, "Звонки", "Только друзья"},
            {prefs::forwarding, "Пересылка сообщений", "Ссылка на профиль: Мои контакты"},
            {prefs::preview, "Превью сообщений", "Показывать имя и текст"},
            {prefs::mediaAuto, "Автозагрузка медиафайлов", "Всегда"},
            {prefs::mediaKeep, "Срок хранения файлов на устройстве", "6 месяцев"},
            {prefs::fontSize, "Размер текста интерфейса", "Стандартный (14px)"},
            {settingsRows::cache, "Очистить локальный кэш", "0,0 МБ занято"},
        };
        for (const Shown& row : defaults) {
            // The titles are plain char literals with Cyrillic text, so they are decoded as UTF-8
            // explicitly.
            QCOMPARE(screen->row(row.key)->title(), QString::fromUtf8(row.title));
            QCOMPARE(screen->row(row.key)->subtitle(), QString::fromUtf8(row.value));
        }
        struct Switch {
            QString key;
            const char* title;
            bool on;
        };
        // Three of these switches are on although nothing is stored for them: a missing key means
        // the default of that switch, not false.
        const Switch switches[] = {
            {prefs::hideCallIp, "Скрывать IP-адрес при звонках", true},
            {prefs::twoFactor, "Двухфакторная аутентификация (2FA)", false},
            {prefs::appLock, "Код-пароль блокировки приложения", false},
            {prefs::screenSecurity, "Защита от снимков экрана", false},
            {prefs::sound, "Звуки сообщений", true},
            {prefs::backgroundNotifications, "Фоновые уведомления", true},
        };
        for (const Switch& row : switches) {
            QCOMPARE(screen->row(row.key)->title(), QString::fromUtf8(row.title));
            QCOMPARE(screen->switchOf(row.key)->isChecked(), row.on);
        }
        // An option that is not among the dialog's is marked nowhere.
        DialogPanel* dialog = screen->showChoiceDialog(choices::theme());
        ChoiceList* list = dialog->findChild<ChoiceList*>();
        // A negative row means not found. The first three data rows leave the theme at its
        // default, which the dialog has to offer; "Светлая" is in no row of it.
        QCOMPARE(list->rowOf(list->currentValue()) >= 0, stored.isEmpty() || !stored.contains(QStringLiteral("pref_theme")));
    }

    // Follows a choice from the dialog to the row, the store and a second screen, and does the
    // same for a switch. settingSaved carries the key and marks the moment a write is finished.
    void choicesAndSwitchesAreStored()
    {
        openRootWith(userRecord(fresh("id")));
        SettingsScreen* screen = pushSettings();
        // The local name does not get in the way of prefs::calls and the like: before "::" the
        // compiler looks for namespaces and types and passes over variables.
        PreferencesStore& prefs = root->preferences();
        QSignalSpy saved(screen, &SettingsScreen::settingSaved);

        screen->row(prefs::calls)->tap();
        DialogPanel* dialog = host->dialog(QStringLiteral("DialogPanel"));
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Кто может вам звонить?"));
        ChoiceList* list = dialog->findChild<ChoiceList*>();
        QCOMPARE(list->currentValue(), QStringLiteral("Только друзья"));
        // The option is looked up by its text, so the test does not depend on the order of the
        // list.
        list->choose(list->rowOf(QStringLiteral("Никто")));
        // Shown at once and the dialog closed, before the store has written it.
        QCOMPARE(screen->row(prefs::calls)->subtitle(), QStringLiteral("Никто"));
        QVERIFY(!dialog->isOpen());
        // The spy keeps one list of arguments per signal, so this looks for a signal whose single
        // argument is that key. After it the store can be read without waiting.
        QTRY_VERIFY(saved.contains({QStringLiteral("pref_calls")}));
        QCOMPARE(prefs.getString(QStringLiteral("pref_calls")), QStringLiteral("Никто"));

        screen->row(prefs::forwarding)->tap();
        // Choosing by index takes the first option, "Все". The row shows it behind its own prefix.
        host->dialog(QStringLiteral("DialogPanel"))->findChild<ChoiceList*>()->choose(0);
        QCOMPARE(screen->row(prefs::forwarding)->subtitle(), QStringLiteral("Ссылка на профиль: Все"));

        // Closing the dialog any other way changes nothing.
        screen->row(prefs::theme)->tap();
        // A dismissal must not count as a choice of the marked option. This is checked further
        // down, once a later write has gone through.
        host->dialog(QStringLiteral("DialogPanel"))->dismiss();

        QTest::mouseClick(screen->switchOf(prefs::sound), Qt::LeftButton);
        QVERIFY(!screen->switchOf(prefs::sound)->isChecked());
        // Sounds are on by default, so one click has to store false. Waiting for this write also
        // gives a wrongly stored theme time to appear.
        QTRY_COMPARE(prefs.getBool(QStringLiteral("pref_sound")), std::optional<bool>(false));
        // The store writes in order: a theme stored by the dismissal would be in before it.
        QVERIFY(!prefs.contains(QStringLiteral("pref_theme")));
        QVERIFY(!saved.contains({QStringLiteral("pref_theme")}));
        // The hide-IP switch stores its key through the call service.
        screen->row(prefs::hideCallIp)->tap();
        // A tap on the row works like a click on its switch: on by default, it becomes false.
        QTRY_COMPARE(prefs.getBool(QStringLiteral("pref_hide_call_ip")), std::optional<bool>(false));

        // Kept for the next start.
        host.reset();
        // The root and its preferences stay open while the first screen goes with its host, so the
        // values below can come from the store alone.
        host = std::make_unique<ScreenHost>(*root);
        SettingsScreen* again = pushSettings();
        QCOMPARE(again->row(prefs::calls)->subtitle(), QStringLiteral("Никто"));
        QVERIFY(!again->switchOf(prefs::sound)->isChecked());
        QVERIFY(!again->switchOf(prefs::hideCallIp)->isChecked());
    }

    // The administration row needs both the administrator flag and the badge "dev" in either case;
    // each of the last three rows lacks one of the two. The label shows at most eight characters
    // of the id: "123456789" becomes "12345678", while "u1" stays whole.
    void cardAndAdministrationEntry_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("isAdmin");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<bool>("showsAdmin");
        QTest::addColumn<QString>("idLabel");
        QTest::newRow("administrator DEV") << "12345678" << true << "DEV" << true << "ID: 12345678";
        QTest::newRow("administrator dev") << "123456789" << true << "dev" << true << "ID: 12345678";
        QTest::newRow("dev without the flag") << "u1" << false << "dev" << false << "ID: u1";
        QTest::newRow("administrator with another badge") << "u2" << true << "star" << false << "ID: u2";
        QTest::newRow("administrator without badge") << "u3" << true << "" << false << "ID: u3";
    }
    void cardAndAdministrationEntry()
    {
        QFETCH(QString, id);
        QFETCH(bool, isAdmin);
        QFETCH(QString, badge);
        QFETCH(bool, showsAdmin);
        QFETCH(QString, idLabel);
        // The table's column holds a plain text, so an empty one stands for no badge and is turned
        // into nullopt here.
        openRootWith(userRecord(id, isAdmin, badge.isEmpty() ? std::nullopt : std::optional<QString>(badge)));
        SettingsScreen* screen = pushSettings(true);
        QCOMPARE(screen->showsAdminSection(), showsAdmin);
        QCOMPARE(screen->accountIdLabel(), idLabel);
        QCOMPARE(screen->cardName(), QStringLiteral("Тестовый Пользователь"));
        QCOMPARE(screen->cardUsername(), QStringLiteral("@tester"));
        QCOMPARE(screen->row(settingsRows::username)->subtitle(), QStringLiteral("@tester"));
        // The row is tapped just where it is shown, and the tap has to lead to the administration
        // route.
        if (showsAdmin) {
            screen->row(settingsRows::adminPanel)->tap();
            QCOMPARE(host->nav.topRoute(), routes::adminPanel);
        }
    }

    void withoutAUser()
    {
        openRootWith(userRecord(QStringLiteral("x")));
        // Signed out before the screen is made, so it meets the missing session while loading and
        // not as a later change.
        test::await(root->signOut());
        SettingsScreen* screen = pushSettings();
        QCOMPARE(screen->accountIdLabel(), QStringLiteral("ID: —"));
        QCOMPARE(screen->cardName(), QStringLiteral("Пользователь"));
        QCOMPARE(screen->row(settingsRows::username)->subtitle(), QStringLiteral("Не задан"));
        QVERIFY(!screen->showsAdminSection());
    }

    // Takes both switches through refusal, acceptance and storage. A switch turns on when its
    // dialog accepts the secret, not when it is clicked, and the store receives a hash instead of
    // the text.
    void secondPasswordAndPinKeepOnlyASaltedHash()
    {
        openRootWith(userRecord(fresh("id")));
        SettingsScreen* screen = pushSettings();
        PreferencesStore& prefs = root->preferences();
        QelSwitch* twoFactor = screen->switchOf(prefs::twoFactor);

        // Cancelling leaves the switch off and stores nothing.
        QTest::mouseClick(twoFactor, Qt::LeftButton);
        DialogPanel* dialog = host->dialog(QStringLiteral("TwoFactorDialog"));
        QVERIFY(dialog);
        // The click opens the dialog and nothing more; the switch has to stay off while the
        // question is open.
        QVERIFY(!twoFactor->isChecked());
        QVERIFY(clickButton(dialog, QStringLiteral("Отмена")));
        QVERIFY(!twoFactor->isChecked());

        QTest::mouseClick(twoFactor, Qt::LeftButton);
        // Looked up again because the cancelled dialog is closed; the pointers to the fields below
        // belong to this new one.
        dialog = host->dialog(QStringLiteral("TwoFactorDialog"));
        // It says what the password is: kept here, and asked by no sign-in step of the server.
        QStringList texts;
        for (const QLabel* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        const QString said = texts.join(QLatin1Char('\n'));
        QVERIFY2(said.contains(QStringLiteral("только на этом устройстве")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("не запрашивает")), qPrintable(said));
        // The opposite promise may stand neither in the dialog nor under the row.
        QVERIFY(!said.contains(QStringLiteral("будет запрашиваться при входе")));
        QVERIFY(!screen->row(prefs::twoFactor)->subtitle().contains(QStringLiteral("при входе")));
        auto* first = dialog->findChild<QLineEdit*>(QStringLiteral("SecretField"));
        auto* second = dialog->findChild<QLineEdit*>(QStringLiteral("RepeatField"));
        QCOMPARE(first->echoMode(), QLineEdit::Password);
        auto* error = dialog->findChild<QLabel*>(QStringLiteral("DialogError"));
        // Sets both fields anew, so nothing of the previous attempt remains, then presses the
        // button. It works on the dialog and fields that the variables point to at the time of the
        // call.
        const auto attempt = [&](const QString& a, const QString& b) {
            first->setText(a);
            second->setText(b);
            clickButton(dialog, QStringLiteral("Сохранить"));
        };
        // Both texts are equal and five characters long, so the length is the one thing that can
        // be refused.
        attempt(QStringLiteral("12345"), QStringLiteral("12345"));
        QCOMPARE(error->text(), QStringLiteral("Пароль должен содержать минимум 6 символов"));
        // Blanks belong to the password: typed once with them and once without, it differs.
        attempt(QStringLiteral(" secret1 "), QStringLiteral("secret1"));
        QCOMPARE(error->text(), QStringLiteral("Введённые пароли не совпадают"));
        QVERIFY(dialog->isOpen());
        // Twelve characters with a blank at each end. Without those blanks it has ten, still long
        // enough, so a trimmed password would be accepted unnoticed if the hash were not checked
        // below.
        const QString password = QStringLiteral(" мой пароль ");
        attempt(password, password);
        QVERIFY(!dialog->isOpen());
        QVERIFY(twoFactor->isChecked());
        QVERIFY(host->snacks().contains(QStringLiteral("Пароль двухфакторной аутентификации успешно установлен")));
        // Hashed on a worker: nothing is stored by the time the click has returned.
        QVERIFY(!prefs.contains(QStringLiteral("pref_2fa_password")));
        // The wait is for the flag, and the hash is read right after it, so the hash has to be
        // stored by the time the flag is true. The long limit leaves room for PBKDF2, which is
        // slow by design.
        QTRY_VERIFY_WITH_TIMEOUT(prefs.getBool(QStringLiteral("pref_2fa")) == std::optional<bool>(true), 15000);
        const QString stored = prefs.getString(QStringLiteral("pref_2fa_password")).value_or(QString());
        QVERIFY(stored.startsWith(QLatin1String("pbkdf2-sha256$")));
        QVERIFY(!stored.contains(QStringLiteral("пароль")));
        // A salted hash cannot be compared with one made anew, so the check goes through
        // secretMatchesHash. The trimmed password must fail, which shows that the blanks were
        // hashed too.
        QVERIFY(secretMatchesHash(stored, password));
        QVERIFY(!secretMatchesHash(stored, password.trimmed()));

        // Switching off asks first; "Отмена" keeps it on.
        QTest::mouseClick(twoFactor, Qt::LeftButton);
        // While the question is open, and after "Отмена", the switch stays on and the stored hash
        // is still needed.
        QVERIFY(clickButton(host->dialog(QStringLiteral("SwitchOffDialog")), QStringLiteral("Отмена")));
        QVERIFY(twoFactor->isChecked());
        QTest::mouseClick(twoFactor, Qt::LeftButton);
        QVERIFY(clickButton(host->dialog(QStringLiteral("SwitchOffDialog")), QStringLiteral("Отключить")));
        QVERIFY(!twoFactor->isChecked());
        // Switching off overwrites the hash with an empty text and keeps the key, so the expected
        // value is an empty string and not nullopt.
        QTRY_COMPARE(prefs.getString(QStringLiteral("pref_2fa_password")), std::optional<QString>(QString()));
        QCOMPARE(prefs.getBool(QStringLiteral("pref_2fa")), std::optional<bool>(false));

        // The PIN: digits only, exactly four.
        QelSwitch* appLock = screen->switchOf(prefs::appLock);
        QTest::mouseClick(appLock, Qt::LeftButton);
        dialog = host->dialog(QStringLiteral("AppLockDialog"));
        first = dialog->findChild<QLineEdit*>(QStringLiteral("SecretField"));
        second = dialog->findChild<QLineEdit*>(QStringLiteral("RepeatField"));
        error = dialog->findChild<QLabel*>(QStringLiteral("DialogError"));
        // Typed key by key, since setText does not pass a QLineEdit's validator. From "1a2b3 45"
        // the letters and the blank drop out, and the 5 is one digit too many, which leaves 1234.
        QTest::keyClicks(first, QStringLiteral("1a2b3 45"));
        QCOMPARE(first->text(), QStringLiteral("1234"));
        first->clear();
        QTest::keyClicks(first, QStringLiteral("123"));
        QTest::keyClicks(second, QStringLiteral("123"));
        clickButton(dialog, QStringLiteral("Установить"));
        QCOMPARE(error->text(), QStringLiteral("PIN-код должен состоять из 4 цифр"));
        // The refused dialog keeps its texts, so one more key makes 1234 in the first field and
        // 1235 in the second: both long enough, but different.
        QTest::keyClicks(first, QStringLiteral("4"));
        QTest::keyClicks(second, QStringLiteral("5"));
        clickButton(dialog, QStringLiteral("Установить"));
        QCOMPARE(error->text(), QStringLiteral("Введённые PIN-коды не совпадают"));
        second->clear();
        // Only the second field is cleared and typed again; the first still holds 1234, and now
        // they agree.
        QTest::keyClicks(second, QStringLiteral("1234"));
        clickButton(dialog, QStringLiteral("Установить"));
        QVERIFY(!dialog->isOpen());
        QVERIFY(appLock->isChecked());
        QVERIFY(host->snacks().contains(QStringLiteral("PIN-код блокировки приложения установлен")));
        // The switch and the snack have already changed; the hash follows later, as with the
        // password, and again the flag is the last thing waited for.
        QTRY_VERIFY_WITH_TIMEOUT(prefs.getBool(QStringLiteral("pref_app_lock")) == std::optional<bool>(true), 15000);
        const QString pin = prefs.getString(QStringLiteral("pref_app_lock_pin")).value_or(QString());
        QVERIFY(secretMatchesHash(pin, QStringLiteral("1234")));
        QVERIFY(pin != stored);
    }

    // Fills the cache folders with files that are to go and others that must stay, measures,
    // clears, and checks each of them. The sizes are chosen so that counting a wrong file would
    // show in the one-decimal figure.
    void cachesAsTheUserReadsThem()
    {
        openRootWith(userRecord(fresh("id")));
        const AppPaths& paths = root->paths();
        const QString temp = paths.cacheRoot;
        const QString outside = dir->filePath(QStringLiteral("outside"));
        writeFile(paths.mediaCacheDir() + QStringLiteral("/m1"), 1024 * 1024);
        writeFile(paths.coverCacheDir() + QStringLiteral("/c1.jpg"), 512 * 1024);
        writeFile(outside + QStringLiteral("/precious.bin"), 4 * 1024 * 1024);
        // A link inside the media cache that leads out of it. Following it would add 4 MB to the
        // size and, worse, delete the user's file when the cache is cleared.
        QVERIFY(QFile::link(outside, paths.mediaCacheDir() + QStringLiteral("/planted")));
        // The clearing goes by name and place: qel_audio_ and qel_voice_ files go from the cache
        // root. voice_recording.m4a lacks such a prefix, and the file in "other" has the prefix
        // but lies in a folder of its own, so both stay.
        writeFile(temp + QStringLiteral("/qel_audio_track.mp3"), 100);
        writeFile(temp + QStringLiteral("/qel_voice_note.m4a"), 100);
        writeFile(temp + QStringLiteral("/voice_recording.m4a"), 100);
        writeFile(temp + QStringLiteral("/other/qel_audio_kept.mp3"), 100);
        writeFile(paths.audioFileDir() + QStringLiteral("/qel_audio_earlier.m4a"), 100);
        // A voice note held in memory, which the player writes to a file to play it: it is playing,
        // and a recovery or a seek opens that file again, so the clearing leaves it.
        AudioTrack note;
        note.id = QStringLiteral("media-1");
        note.isVoice = true;
        note.bytes = QByteArray(100, 'v');
        root->session()->player().playTrack(note);
        // Searches anew at each call, so it can be polled while the player is still writing. The
        // pattern leaves the extension open and the search includes subfolders; an empty text
        // means that no file is there yet.
        const auto played = [&] {
            QDirIterator it(temp, {QStringLiteral("qel_audio_media-1.*")}, QDir::Files, QDirIterator::Subdirectories);
            return it.hasNext() ? it.next() : QString();
        };
        // The screen is opened after the file exists, so the clearing really meets a playing file.
        QTRY_VERIFY(!played().isEmpty());
        const QString playedFile = played();
        QCOMPARE(root->session()->player().currentAudioFile(), playedFile);

        SettingsScreen* screen = pushSettings();
        // The planted link's 4 MB are not counted.
        QTRY_COMPARE(screen->row(settingsRows::cache)->subtitle(), QStringLiteral("1,5 МБ занято"));
        QSignalSpy cleared(screen, &SettingsScreen::cacheCleared);
        QVERIFY(clickButton(screen, QStringLiteral("Очистить")));
        // The signal marks the end of the clearing, so everything after it is read without
        // waiting.
        QTRY_COMPARE(cleared.size(), 1);
        QVERIFY(host->snacks().contains(QStringLiteral("Кэш медиафайлов и обложек очищен (освобождено 1,5 МБ)")));
        QCOMPARE(screen->row(settingsRows::cache)->subtitle(), QStringLiteral("0,0 МБ занято"));
        // The folders themselves are removed, not just emptied; later writes have to create them
        // again.
        QVERIFY(!QFileInfo::exists(paths.mediaCacheDir()));
        QVERIFY(!QFileInfo::exists(paths.coverCacheDir()));
        QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/qel_audio_track.mp3")));
        QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/qel_voice_note.m4a")));
        QVERIFY(!QFileInfo::exists(paths.audioFileDir() + QStringLiteral("/qel_audio_earlier.m4a")));
        QVERIFY2(QFileInfo::exists(playedFile), qPrintable(playedFile));
        // The full size is compared, so a file that was emptied through the link would be noticed
        // as well.
        QCOMPARE(QFileInfo(outside + QStringLiteral("/precious.bin")).size(), qint64(4 * 1024 * 1024));
        QVERIFY(QFileInfo::exists(temp + QStringLiteral("/voice_recording.m4a")));
        QVERIFY(QFileInfo::exists(temp + QStringLiteral("/other/qel_audio_kept.mp3")));
        // The log folder shares the qel_ beginning and the cache root with the deleted files but
        // is no cache, and has to survive.
        QVERIFY(QFileInfo::exists(temp + QStringLiteral("/qel_logs")));

        // New media does not change the row until the screen is opened again; an empty cache frees 0.0.
        writeFile(paths.mediaCacheDir() + QStringLiteral("/m2"), 1024 * 1024);
        // Nothing happens to wait for: a short window in which a watcher of the folder would act.
        QTest::qWait(50);
        QCOMPARE(screen->row(settingsRows::cache)->subtitle(), QStringLiteral("0,0 МБ занято"));
        QVERIFY(clickButton(screen, QStringLiteral("Очистить")));
        // The spy still holds the first signal, so the second clearing makes it two.
        QTRY_COMPARE(cleared.size(), 2);
        QVERIFY(host->snacks().contains(QStringLiteral("Кэш медиафайлов и обложек очищен (освобождено 0,0 МБ)")));
    }

    // Puts one entry of each kind in the log and follows them through the list, the filters, the
    // clipboard, the file and the clearing. Starting the program may log as well, so totals are
    // counted from the log and not written down as numbers.
    void logViewerShowsFiltersCopiesAndNamesItsFile()
    {
        openRootWith(userRecord(fresh("id")));
        LogService& log = root->log();
        log.warn(QStringLiteral("HTTP"), QStringLiteral("slow answer"));
        log.error(QStringLiteral("Crypto"), QStringLiteral("boom"), QStringLiteral("why"), QStringLiteral("frame 1"));
        log.net(QStringLiteral("socket up"));
        log.crypto(QStringLiteral("Keys"), QStringLiteral("published"));
        log.call(QStringLiteral("CallAudio"), QStringLiteral("ringing"));
        // Without a level each entry counts; with one, those of that level. The condition is a
        // bool and adds 1 or 0.
        const auto countOf = [&log](std::optional<LogLevel> level) {
            int n = 0;
            for (const LogEntry& e : log.logs())
                n += !level || e.level == *level;
            return n;
        };
        SettingsScreen* screen = pushSettings();
        screen->row(settingsRows::logs)->tap();
        auto* viewer = host->dialog<LogViewerDialog>(QStringLiteral("LogViewerDialog"));
        QVERIFY(viewer);
        // Counted after the viewer has opened, so that entries logged while the screen was opening
        // are included.
        const int all = countOf(std::nullopt);
        // The noun changes with the number in Russian: 1 событие, 3 события, 5 событий.
        QCOMPARE(viewer->countPillText(), words::count(all, QStringLiteral("событие"), QStringLiteral("события"), QStringLiteral("событий")));
        QCOMPARE(viewer->allChipLabel(), QStringLiteral("Все (%1)").arg(all));
        const QString text = viewer->listText();
        QVERIFY(text.contains(QStringLiteral("[WARN] [HTTP] slow answer")));
        // The list writes a short "Err:", while the copied text and the file write "Error:" and
        // add the stack on its own line.
        QVERIFY(text.contains(QStringLiteral("[ERROR] [Crypto] boom | Err: why")));
        QVERIFY(!text.contains(QStringLiteral("frame 1")));  // the stack is not listed

        const std::pair<LogLevel, const char*> filters[] = {{LogLevel::error, "boom"}, {LogLevel::net, "socket up"},
                                                            {LogLevel::crypto, "published"}, {LogLevel::call, "ringing"}};
        for (const auto& [level, line] : filters) {
            // Each filter must show its own line and as many entries as the log has of that level,
            // while the label of the first chip keeps the total.
            viewer->setFilter(level);
            QCOMPARE(viewer->shownCount(), countOf(level));
            QVERIFY(viewer->listText().contains(QLatin1String(line)));
            QVERIFY(!viewer->listText().contains(QStringLiteral("slow answer")));  // a warning is under "Все" only
            QCOMPARE(viewer->allChipLabel(), QStringLiteral("Все (%1)").arg(all));
        }

        viewer->copyAll();
        // The loop has left the call filter on, yet the copy contains the error and the warning:
        // copying takes the whole log, not the lines shown.
        const QString dump = QGuiApplication::clipboard()->text();
        QVERIFY(dump.startsWith(QStringLiteral("=== QEL MESSENGER SYSTEM LOGS DUMP ===\n")));
        QVERIFY(dump.contains(QStringLiteral("] [ERROR] [Crypto] boom | Error: why\nStack: frame 1")));
        QVERIFY(dump.contains(QStringLiteral("] [WARN] [HTTP] slow answer")));
        QVERIFY(host->snacks().contains(QStringLiteral("Полный журнал логов скопирован в буфер обмена")));

        // The file it names holds the same lines.
        const QString path = log.logFilePath().value_or(QString());
        QVERIFY(!path.isEmpty());
        QCOMPARE(viewer->fileLine(), QStringLiteral("Файл на диске: ") + path);
        // Entries reach the file later than the log in memory; without the flush the last ones
        // could be missing from what is read.
        test::await(log.flush());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(file.readAll()).contains(QStringLiteral("] [ERROR] [Crypto] boom | Error: why\nStack: frame 1")));

        test::await(viewer->clearLogs());
        QCOMPARE(viewer->shownCount(), 0);  // the error filter is still on
        viewer->setFilter(std::nullopt);
        // Clearing leaves one entry that tells of it. It is of the INFO level, so it appears once
        // no filter is set.
        QCOMPARE(viewer->shownCount(), 1);
        QCOMPARE(viewer->listText(), QStringLiteral("[INFO] [System] Logs cleared by user"));
        QCOMPARE(viewer->allChipLabel(), QStringLiteral("Все (1)"));
        viewer->setFilter(LogLevel::call);
        // The call entry is gone, so this filter has nothing to show and the note takes the place
        // of the list.
        QVERIFY(viewer->showsEmptyNote());
        clickButton(viewer, QStringLiteral("Закрыть"));
        QVERIFY(!viewer->isOpen());
        // A new opening shows every entry again; the ring keeps the last 1000.
        for (int i = 0; i < 1100; ++i)
            log.info(QStringLiteral("Bulk"), QString::number(i));
        screen->row(settingsRows::logs)->tap();
        viewer = host->dialog<LogViewerDialog>(QStringLiteral("LogViewerDialog"));
        // The viewer was closed with the call filter on; a new one has to start without it.
        QCOMPARE(viewer->filter(), std::nullopt);
        // 1100 entries on top of the clearing note exceed the limit, so the oldest fall out, among
        // them the note and the first hundred of the new ones.
        QCOMPARE(viewer->countPillText(), QStringLiteral("1000 событий"));

        // A log without a file names none.
        LogService inMemory(dir->filePath(QStringLiteral("never")));
        inMemory.info(QStringLiteral("App"), QStringLiteral("only here"));
        LogViewerDialog bare(inMemory, nullptr);
        QCOMPARE(bare.fileLine(), QString());
        QCOMPARE(bare.listText(), QStringLiteral("[INFO] [App] only here"));
    }

    // Goes through both dialogs, address and code, and counts the server's requests to tell what
    // was refused on the spot from what the server refused. The new address is proved by signing
    // in with it.
    void emailChangeWithTheServersCode()
    {
        const QString login = fresh("mail");
        const TestUser user = server->createUser(login, {}, QStringLiteral("password123"), QStringLiteral("Почта"), login);
        QVERIFY(user.isValid());
        // The steps of openRootWith in the same order, but with the session of a user the server
        // knows: it has to accept the change and issue a code for this account.
        host.reset();
        test::closeRoot(root);
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
        test::openSession(*root, user);
        host = std::make_unique<ScreenHost>(*root);
        SettingsScreen* screen = pushSettings();
        // Reading the counter is a request too, so a difference of 1 between two readings means
        // that nothing else was sent.
        const auto requests = [this] { return server->stats().value(QStringLiteral("requests")).toDouble(); };

        screen->row(settingsRows::email)->tap();
        // A panel goes with its modal once closed: both are held by guards.
        QPointer<DialogPanel> ask = host->dialog(QStringLiteral("EmailChangeDialog"));
        auto* field = ask->findChild<QLineEdit*>(QStringLiteral("NewEmailField"));
        field->setText(QStringLiteral("no-at-sign"));
        double before = requests();
        clickButton(ask, QStringLiteral("Получить код"));
        QVERIFY(host->snacks().contains(QStringLiteral("Введите корректный email адрес")));
        QVERIFY(ask->isOpen());
        QCOMPARE(requests() - before, 1.0);  // only the stats read itself

        const QString address = QStringLiteral("renewed%1@example.test").arg(counter);
        field->setText(QStringLiteral("  ") + address + QStringLiteral("  "));
        clickButton(ask, QStringLiteral("Получить код"));
        // The second dialog appears after the server has answered, so it is waited for; by then
        // the first one is closed or already deleted.
        QTRY_VERIFY(host->dialog(QStringLiteral("EmailCodeDialog")));
        QVERIFY(!ask || !ask->isOpen());
        QPointer<DialogPanel> confirm = host->dialog(QStringLiteral("EmailCodeDialog"));
        const QString sentTo = QStringLiteral("Код подтверждения отправлен на ") + address
                               + QStringLiteral(". Введите полученный 6-значный код:");
        const QList<QLabel*> labels = confirm->findChildren<QLabel*>();
        // The whole sentence is compared, which also shows that the blanks typed around the
        // address are gone.
        QVERIFY(std::any_of(labels.cbegin(), labels.cend(), [&](const QLabel* l) { return l->text() == sentTo; }));
        auto* code = confirm->findChild<QLineEdit*>(QStringLiteral("EmailCodeField"));
        QCOMPARE(code->maxLength(), 6);

        // Five characters do nothing; a wrong code is the server's to refuse.
        code->setText(QStringLiteral("12345 "));
        before = requests();
        clickButton(confirm, QStringLiteral("Подтвердить"));
        QCOMPARE(requests() - before, 1.0);
        // The right length but the wrong code: this one passes the dialog's own check and reaches
        // the server.
        code->setText(QStringLiteral("abcdef"));
        clickButton(confirm, QStringLiteral("Подтвердить"));
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Ошибка: Неверный код подтверждения")));
        // After a refusal the dialog has to stay, so that another code can be typed without asking
        // for a new one.
        QVERIFY(confirm->isOpen());

        // The server hands the test the code it issued for this user, in place of a letter being
        // read.
        code->setText(server->lastCode(user.id));
        clickButton(confirm, QStringLiteral("Подтвердить"));
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Email успешно изменён!")));
        QVERIFY(!confirm || !confirm->isOpen());
        // The account now signs in with the new address.
        const TestReply signIn = server->request("POST", QStringLiteral("/auth/login"),
                                                 QJsonObject{{"login", address}, {"password", user.password}});
        QCOMPARE(signIn.status, 200);
        QCOMPARE(signIn.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("email")).toString(), address);
    }

    // Brings a session into full use, with a socket, a ringing call and an open chat, then signs
    // out through the dialog and checks that each of them has ended and that the device's own
    // settings remain.
    void signingOutEndsTheSession()
    {
        const QString login = fresh("leaver");
        const TestUser user = server->createUser(login, {}, QStringLiteral("password123"), QStringLiteral("Уходящий"), login);
        QVERIFY(user.isValid());
        host.reset();
        test::closeRoot(root);
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
        AppUser record;
        record.id = user.id;
        std::shared_ptr<Session> session = test::await(root->openSession(user.token, record, true));
        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        // Both ends must see the connection first; otherwise the count of 0 at the end would prove
        // nothing.
        QTRY_COMPARE(server->stats().value(QStringLiteral("sockets")).toInt(), 1);
        AppUser peer;
        peer.id = QStringLiteral("peer-1");
        // The peer is unknown to the server. The call just has to be ringing, so that there is one
        // for the sign-out to end.
        session->calls().startCall(peer);
        QCOMPARE(session->calls().status(), CallStatus::outgoingRinging);
        std::optional<CallStatus> lastStatus;
        CallService* calls = &session->calls();
        // The call service goes with its session, so its status is copied out at each change and
        // can still be compared afterwards.
        connect(calls, &CallService::changed, this, [&lastStatus, calls] { lastStatus = calls->status(); });
        // An open chat makes its peer the active one for the notifications, which the sign-out has
        // to undo.
        session->openChat().open(peer.id);
        QVERIFY(test::await(root->preferences().setString(QStringLiteral("pref_theme"), QStringLiteral("Системная"))));
        std::weak_ptr<Session> gone = session;
        // The test gives up its own reference; holding on to it would keep the session alive, and
        // the weak pointer could not expire.
        session.reset();

        host = std::make_unique<ScreenHost>(*root);
        SettingsScreen* screen = pushSettings();
        screen->confirmLogout();
        DialogPanel* dialog = host->dialog(QStringLiteral("LogoutDialog"));
        QCOMPARE(dialog->title(), QStringLiteral("Выйти из аккаунта?"));
        QVERIFY(clickButton(dialog, QStringLiteral("Отмена")));
        // A sign-out has no mark before it ends: a short window in which one would have begun.
        QTest::qWait(50);
        QVERIFY(root->session());

        screen->confirmLogout();
        QVERIFY(clickButton(host->dialog(QStringLiteral("LogoutDialog")), QStringLiteral("Выйти")));
        QTRY_COMPARE(host->nav.topRoute(), routes::login);
        // The login page stands alone on the stack, so there is no way back to the settings of the
        // user who left.
        QCOMPARE(host->stack->depth(), 1);
        QVERIFY(!root->session());
        // The last references may be dropped a little after the login page appears, so this is
        // waited for.
        QTRY_VERIFY(gone.expired());  // nothing of the user's session is left
        // The last change the service reported before it went is the end of the call, so the call
        // was hung up and not simply abandoned.
        QCOMPARE(lastStatus, std::optional<CallStatus>(CallStatus::idle));
        QVERIFY(!root->notifications().activeChatPeerId().has_value());
        QTRY_COMPARE(server->stats().value(QStringLiteral("sockets")).toInt(), 0);
        QVERIFY(!root->preferences().contains(QStringLiteral("user_id")));
        // Without a stored token the next start has no session to resume and has to ask for a
        // sign-in.
        QVERIFY(!test::await(root->loadStoredSession()).token);
        // The settings stay for the next user of this device.
        QCOMPARE(root->preferences().getString(QStringLiteral("pref_theme")), std::optional<QString>(QStringLiteral("Системная")));
    }
};

QTEST_MAIN(TestSettingsScreen)
#include "test_settings_screen.moc"
