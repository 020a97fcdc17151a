/*
 * Builds the settings page once and then keeps it in step with the stored settings, the current
 * session and the user's changes. _values holds what the settings rows show: a changed setting is
 * written there, refresh copies it into switches and subtitles, and the write to the store runs on
 * by itself. Account data takes another path, from the session's signals to refreshCard. Rows and
 * switches are found by key in maps that build fills, so build has to come before refresh and
 * bindSession. Work that has to wait, such as loading or picking a microphone, runs in coroutines
 * started with spawn.
 */
#include "screens/settings/settings_screen.h"
#include "base/words.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/connection_state.h"
#include "media/call_service.h"
#include "screens/auth/auth_form.h"
#include "screens/common/choice_list.h"
#include "screens/common/dialog_panel.h"
#include "screens/common/page_frame.h"
#include "screens/legal/legal_documents.h"
#include "screens/settings/mic_picker_dialog.h"
#include "screens/settings/settings_rows.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "voice/mic_stream.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_switch.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qel {

namespace {

// The chosen microphone, stored; a call that runs takes it up at once. The screen is not needed.
QCoro::Task<> storeMicChoice(PreferencesStore* store, QPointer<CallService> calls, MicChoice choice)
{
    // The id and the name are two separate writes, and both are over before the call service is
    // told, so a reload that reads the store finds the new pair.
    co_await store->setString(prefs::audioInputId, choice.id);
    co_await store->setString(prefs::audioInput, choice.label);
    // Tested after the writes because the call service can be destroyed while they are pending;
    // the QPointer is then null and the choice is simply left in the store.
    if (calls)
        calls->reloadAudioInput();
}

constexpr QRgb kDanger = 0xFFFF6B6B;
constexpr QRgb kSky = 0xFF63B3FF;

QLabel* smallText(const QString& text, QRgb colour, int weight = 600)
{
    return makeText(text, 11.5, weight, colour);
}

// A trailing group of widgets at the end of a row.
QWidget* trailingGroup(std::initializer_list<QWidget*> parts)
{
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The layout makes each part a child of the group, so the group owns them and the row needs to
    // hold just one widget.
    for (QWidget* part : parts)
        row->addWidget(part, 0, Qt::AlignVCenter);
    return w;
}

QWidget* iconGlyph(const QString& name, QRgb colour, qreal size = 16)
{
    auto* l = new QLabel;
    // A pixmap has whole pixels, so a fractional size is rounded up: 14.5 asks for 15 by 15 and
    // the glyph is not cut.
    l->setPixmap(materialIcon(name, IconStyle::rounded, size, colour).pixmap(qCeil(size), qCeil(size)));
    return l;
}

}  // namespace

// The order matters: build creates the widgets that bindSession and refresh write to. The first
// refresh shows the defaults, and the two spawned tasks bring in the stored values and the cache
// size later, without holding up the constructor.
SettingsScreen::SettingsScreen(ScreenContext context, bool embedded, QWidget* parent)
    : QWidget(parent), _ctx(context), _embedded(embedded)
{
    setObjectName(QStringLiteral("SettingsScreen"));
    build();
    bindSession(_ctx.root.session());
    // The session can change while the page is open. With the screen as context object, Qt drops
    // the connection when the screen is destroyed.
    connect(&_ctx.root, &AppRoot::sessionChanged, this, [this](Session* s) { bindSession(s); });
    refresh();
    spawn(loadSettings(), QStringLiteral("SettingsScreen.load"));
    spawn(measureCacheSize(), QStringLiteral("SettingsScreen.measureCache"));
}

SettingsScreen::~SettingsScreen() = default;

// Null while there is no session. The object belongs to the session's account, so fetch it again
// instead of keeping the pointer past a session change.
const AppUser* SettingsScreen::user() const
{
    Session* s = _ctx.root.session();
    return s ? &s->account().user() : nullptr;
}

// Moves the screen's connections from the old session to the new one; null means there is no
// session now. It can be called again and again, since the old connections go first and a signal
// is not handled twice.
void SettingsScreen::bindSession(Session* session)
{
    if (_session) {
        disconnect(&_session->account(), nullptr, this, nullptr);
        disconnect(&_session->connection(), nullptr, this, nullptr);
    }
    // The shared pointer keeps the session alive while the screen is bound to it, so its account
    // and connection still exist when the next call disconnects from them.
    _session = session ? session->shared_from_this() : nullptr;
    if (session) {
        connect(&session->account(), &Account::changed, this, [this] { refreshCard(); });
        // A change of connection touches just the avatar's online mark, so the rest of the card is
        // not rebuilt for it.
        connect(&session->connection(), &ConnectionState::changed, this, [this](bool online) { _avatar->setOnline(online); });
    }
    // Runs for a null session too, which puts the card back to its placeholder name and dash
    // instead of the previous user's data.
    refreshCard();
}

void SettingsScreen::snack(const QString& text, QRgb background)
{
    QelSnackBar::show(this, text, 4000, background);
}

// ---------------------------------------------------------------- layout

void SettingsScreen::build()
{
    // An embedded page gets no app bar of its own; the null bar is passed on to the page frame.
    QWidget* bar = _embedded ? nullptr : makeAppBar(QStringLiteral("Настройки"), {}).bar;
    QVBoxLayout* column = buildScrollPage(this, 0.65, 0.5, bar, 640, QMargins(16, 16, 16, 24)).column;
    column->parentWidget()->setObjectName(QStringLiteral("SettingsColumn"));

    const auto gap = [column](int px) { column->addSpacing(px); };
    // Adds the caption, an empty card and the gap below, and returns the card for its rows. The
    // column is filled from the top down, so the order of these calls is the order of sections on
    // the page.
    const auto section = [&](const QString& title, const QString& right = {}, QLabel** rightOut = nullptr) {
        column->addWidget(makeSectionHeader(title, right, rightOut));
        gap(8);
        auto* card = new SettingsCard;
        column->addWidget(card);
        gap(22);
        return card;
    };

    // The user's card.
    auto* profileCard = new QelCard;
    profileCard->setRadius(20);
    profileCard->setPadding(QMargins(16, 16, 16, 16));
    auto* cardInner = new QWidget;
    cardInner->setAttribute(Qt::WA_TranslucentBackground);
    auto* cardRow = new QHBoxLayout(cardInner);
    cardRow->setContentsMargins(0, 0, 0, 0);
    cardRow->setSpacing(14);
    _avatar = new QelAvatar(QString(), 58, false, true);
    cardRow->addWidget(_avatar, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    // The card's texts start empty; refreshCard fills them as soon as the constructor binds the
    // session.
    _name = new ElidedLabel(makeText(QString(), 17, 700, palette::textPrimary, FontFamily::manrope));
    _name->setObjectName(QStringLiteral("CardName"));
    nameRow->addWidget(_name, 0);
    // A fixed place for the badge: refreshCard swaps the widget inside it, and the slot itself
    // keeps its position after the name.
    _badgeSlot = new QWidget;
    auto* badgeLayout = new QHBoxLayout(_badgeSlot);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    nameRow->addWidget(_badgeSlot, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, which keeps the badge next to a short name instead of at
    // the far edge.
    nameRow->addStretch(1);
    names->addLayout(nameRow);
    _username = makeText(QString(), 13, 500, palette::lilac);
    _username->setObjectName(QStringLiteral("CardUsername"));
    names->addWidget(_username);
    _bio = new ElidedLabel(makeText(QString(), 12.5, 400, palette::textMuted));
    _bio->setObjectName(QStringLiteral("CardBio"));
    names->addWidget(_bio);
    cardRow->addLayout(names, 1);
    auto* edit = new QelIconBox(QStringLiteral("edit"), [this] { openProfile(); });
    edit->setObjectName(QStringLiteral("EditProfileButton"));
    edit->setTooltipText(QStringLiteral("Редактировать профиль"));
    edit->setBoxSize(38);
    cardRow->addWidget(edit, 0, Qt::AlignVCenter);
    profileCard->setChild(cardInner);
    column->addWidget(profileCard);
    gap(24);

    // Administration, for developers only.
    _adminSection = new QWidget;
    _adminSection->setObjectName(QStringLiteral("AdminSection"));
    auto* adminColumn = new QVBoxLayout(_adminSection);
    adminColumn->setContentsMargins(0, 0, 0, 0);
    adminColumn->setSpacing(0);
    adminColumn->addWidget(makeSectionHeader(QStringLiteral("УПРАВЛЕНИЕ СИСТЕМОЙ"), QStringLiteral("Администратор")));
    adminColumn->addSpacing(8);
    auto* adminCard = new SettingsCard;
    auto* adminRow = new SettingsRow(QStringLiteral("admin_panel_settings"), QStringLiteral("Панель администратора"),
                                     QStringLiteral("Управление пользователями, бан, выдача статуса QEL Developer"),
                                     [this] { openAdminPanel(); }, new QelUserBadge(QStringLiteral("dev"), 16), palette::amber);
    _rows.insert(settingsRows::adminPanel, adminRow);
    adminCard->addRow(adminRow);
    adminColumn->addWidget(adminCard);
    // The gap below belongs to the section, so hiding the section removes caption, card and gap
    // together and leaves no hole in the column.
    adminColumn->addSpacing(22);
    column->addWidget(_adminSection);

    // Files the row under its id and puts it in the card. Ids have to be unique: a second insert
    // with the same id replaces the entry, and the earlier row would stay on the page but be out
    // of reach of row() and refresh.
    const auto add = [this](SettingsCard* card, const QString& id, SettingsRow* row) {
        _rows.insert(id, row);
        card->addRow(row);
        return row;
    };

    // Account.
    SettingsCard* account = section(QStringLiteral("АККАУНТ"), QStringLiteral("ID: —"), &_idLabel);
    add(account, settingsRows::profile,
        new SettingsRow(QStringLiteral("manage_accounts"), QStringLiteral("Управление профилем"),
                        QStringLiteral("Имя, фото, @юзернейм и описание профиля"), [this] { openProfile(); }));
    // The subtitle is empty here because it depends on the account; refreshCard sets it to the
    // username or to the text for none.
    add(account, settingsRows::username,
        new SettingsRow(QStringLiteral("alternate_email"), QStringLiteral("Юзернейм"), QString(), [this] { openProfile(); }));
    add(account, settingsRows::email,
        new SettingsRow(QStringLiteral("mail"), QStringLiteral("Электронная почта"),
                        QStringLiteral("Нажмите, чтобы изменить привязанный email"), [this] { promptChangeEmail(); },
                        trailingGroup({smallText(QStringLiteral("Подтверждён"), palette::green),
                                       iconGlyph(QStringLiteral("edit"), palette::textMuted)})));
    add(account, settingsRows::sessions,
        new SettingsRow(QStringLiteral("devices"), QStringLiteral("Активные сеансы (устройства)"),
                        words::systemName() + QStringLiteral(" Desktop · Онлайн (Это устройство)"),
                        [this] { snack(QStringLiteral("Активных сторонних сессий не обнаружено")); },
                        smallText(QStringLiteral("1 сеанс"), palette::textMuted)));

    // Privacy.
    SettingsCard* privacy = section(QStringLiteral("КОНФИДЕНЦИАЛЬНОСТЬ"));
    addChoiceRow(privacy, QStringLiteral("visibility"), QStringLiteral("Последняя активность («Был в сети»)"), choices::lastSeen());
    addChoiceRow(privacy, QStringLiteral("account_circle"), QStringLiteral("Фото профиля"), choices::avatar());
    addChoiceRow(privacy, QStringLiteral("call"), QStringLiteral("Звонки"), choices::calls());
    // Unlike the switches that call saveSetting, this one hands the new state to the session's
    // call service, and the task is started through the session's steps. Without a session just
    // the value on screen changes. The settingSaved signal is not sent from here.
    addSwitchRow(privacy, prefs::hideCallIp, QStringLiteral("vpn_lock"), QStringLiteral("Скрывать IP-адрес при звонках"),
                 QStringLiteral("Маршрутизировать звонки через защищённый Relay QEL для скрытия IP от собеседника"),
                 &SettingsValues::hideCallIp, [this](bool on) {
                     _values.hideCallIp = on;
                     refresh();
                     if (Session* s = _ctx.root.session())
                         s->steps().spawn(s->calls().setHideIpInCalls(on), QStringLiteral("hide IP in calls"));
                 });
    addChoiceRow(privacy, QStringLiteral("forward"), QStringLiteral("Пересылка сообщений"), choices::forwarding());
    add(privacy, settingsRows::blacklist,
        new SettingsRow(QStringLiteral("block"), QStringLiteral("Чёрный список"), QStringLiteral("0 заблокированных пользователей"),
                        [this] { snack(QStringLiteral("Чёрный список пуст")); }));

    // Security.
    SettingsCard* security = section(QStringLiteral("БЕЗОПАСНОСТЬ"));
    // The handler gets the state the user asks for, not one already in _values, so it is up to the
    // handler to change the field and refresh.
    addSwitchRow(security, prefs::twoFactor, QStringLiteral("password"), QStringLiteral("Двухфакторная аутентификация (2FA)"),
                 QStringLiteral("Дополнительный пароль, хранится только на этом устройстве"), &SettingsValues::twoFactor,
                 [this](bool on) { handle2FaToggle(on); });
    addSwitchRow(security, prefs::appLock, QStringLiteral("lock"), QStringLiteral("Код-пароль блокировки приложения"),
                 QStringLiteral("Запрашивать PIN-код при каждом открытии клиента"), &SettingsValues::appLock,
                 [this](bool on) { handleAppLockToggle(on); });
    // The field is set before refresh, because refresh reads it back to set the switch. The save
    // comes last and is not waited for, so the screen answers at once.
    addSwitchRow(security, prefs::screenSecurity, QStringLiteral("screenshot_monitor"),
                 QStringLiteral("Защита от снимков экрана"), QStringLiteral("Запрещать запись экрана и скриншоты в приложении"),
                 &SettingsValues::screenSecurity, [this](bool on) {
                     _values.screenSecurity = on;
                     refresh();
                     saveSetting(prefs::screenSecurity, on);
                 });

    // Notifications and sounds.
    SettingsCard* notifications = section(QStringLiteral("УВЕДОМЛЕНИЯ И ЗВУКИ"));
    addSwitchRow(notifications, prefs::sound, QStringLiteral("music_note"), QStringLiteral("Звуки сообщений"),
                 QStringLiteral("Мелодия: QEL Pulse"), &SettingsValues::messageSounds, [this](bool on) {
                     _values.messageSounds = on;
                     refresh();
                     saveSetting(prefs::sound, on);
                 });
    add(notifications, settingsRows::audioOutput,
        new SettingsRow(QStringLiteral("speaker"), QStringLiteral("Устройство вывода звука"),
                        words::onWindows() ? QStringLiteral("По умолчанию (Системное устройство Windows)")
                                           : QStringLiteral("По умолчанию (Системное устройство)"),
                        [this] { showAudioOutputDialog(); }, nullptr, kSky));
    // The row is filed under the preference key because refresh looks it up there to show the
    // microphone's label. The action returns nothing, so the dialog's coroutine has to be handed
    // to spawn.
    add(notifications, prefs::audioInput,
        new SettingsRow(QStringLiteral("mic"), QStringLiteral("Устройство ввода (микрофон)"), QString(),
                        [this] { spawn(showAudioInputDialog(), QStringLiteral("SettingsScreen.microphone")); }, nullptr, kSky));
    addChoiceRow(notifications, QStringLiteral("preview"), QStringLiteral("Превью сообщений"), choices::preview());
    addSwitchRow(notifications, prefs::backgroundNotifications, QStringLiteral("notifications_active"),
                 QStringLiteral("Фоновые уведомления"), QStringLiteral("Поддерживать соединение WebSocket в фоновом режиме"),
                 &SettingsValues::backgroundNotifications, [this](bool on) {
                     _values.backgroundNotifications = on;
                     refresh();
                     saveSetting(prefs::backgroundNotifications, on);
                 });

    // Data and storage.
    SettingsCard* data = section(QStringLiteral("ДАННЫЕ И ПАМЯТЬ"));
    addChoiceRow(data, QStringLiteral("download"), QStringLiteral("Автозагрузка медиафайлов"), choices::mediaAuto());
    addChoiceRow(data, QStringLiteral("schedule"), QStringLiteral("Срок хранения файлов на устройстве"), choices::mediaKeep());
    auto* clear = new QelButton(QStringLiteral("Очистить"), [this] { spawn(clearCache(), QStringLiteral("SettingsScreen.clearCache")); });
    clear->setObjectName(QStringLiteral("ClearCacheButton"));
    clear->setSecondary(true);
    clear->setButtonWidth(108);  // the label fits whole
    clear->setButtonHeight(34);
    // The empty action makes the button the one thing to press in this row: the row itself takes
    // no focus and shows no hand cursor. The size reads zero until a refresh after _cacheSizeMb
    // has been set.
    add(data, settingsRows::cache,
        new SettingsRow(QStringLiteral("cleaning_services"), QStringLiteral("Очистить локальный кэш"), cacheSizeText(0), {}, clear));
    add(data, settingsRows::logs,
        new SettingsRow(QStringLiteral("terminal"), QStringLiteral("Системные логи и диагностика"),
                        QStringLiteral("Журнал событий, сетевых пакетов и ошибок клиента"), [this] { showLogsDialog(); }));

    // Appearance.
    SettingsCard* appearance = section(QStringLiteral("ОФОРМЛЕНИЕ"));
    addChoiceRow(appearance, QStringLiteral("palette"), QStringLiteral("Тема оформления"), choices::theme());
    addChoiceRow(appearance, QStringLiteral("text_fields"), QStringLiteral("Размер текста интерфейса"), choices::fontSize());

    // Legal information.
    SettingsCard* legal = section(QStringLiteral("ПРАВОВАЯ ИНФОРМАЦИЯ (152-ФЗ)"));
    const auto document = [this](QString title, QString text) {
        // Title and text are captured by copy, since the action runs long after build has returned
        // and its parameters are gone.
        return [this, title, text] { LegalDocuments::openDocument(this, title, text); };
    };
    add(legal, settingsRows::consent,
        new SettingsRow(QStringLiteral("verified_user"), QStringLiteral("Согласие на обработку ПДн"),
                        QStringLiteral("152-ФЗ «О персональных данных»"),
                        document(LegalDocuments::consentTitle(), LegalDocuments::personalDataConsent())));
    add(legal, settingsRows::agreement,
        new SettingsRow(QStringLiteral("description"), QStringLiteral("Пользовательское соглашение"),
                        QStringLiteral("Условия использования сервиса Qel"),
                        document(LegalDocuments::agreementTitle(), LegalDocuments::userAgreement())));
    add(legal, settingsRows::policy,
        new SettingsRow(QStringLiteral("policy"), QStringLiteral("Политика обработки ПДн"), QStringLiteral("Правила сбора и хранения данных"),
                        document(LegalDocuments::policyTitle(), LegalDocuments::privacyPolicy())));

    // Logout and the footer.
    auto* logout = new QelCard;
    logout->setObjectName(QStringLiteral("LogoutCard"));
    logout->setHoverable(true);
    logout->setAccentColor(color(kDanger));
    logout->setRadius(18);
    logout->setPadding(QMargins(16, 14, 16, 14));
    auto* logoutInner = new QWidget;
    logoutInner->setAttribute(Qt::WA_TranslucentBackground);
    auto* logoutRow = new QHBoxLayout(logoutInner);
    logoutRow->setContentsMargins(0, 0, 0, 0);
    // This stretch and the one after the label share the free width equally, which centres the
    // icon and the text in the card.
    logoutRow->addStretch();
    logoutRow->addWidget(iconGlyph(QStringLiteral("logout"), kDanger, 20));
    logoutRow->addSpacing(8);
    logoutRow->addWidget(makeText(QStringLiteral("Выйти из аккаунта"), 14.5, 700, kDanger));
    logoutRow->addStretch();
    logout->setChild(logoutInner);
    logout->setOnTap([this] { confirmLogout(); });
    column->addWidget(logout);
    gap(26);
    auto* brand = makeText(QStringLiteral("QEL MESSENGER"), 11, 700, palette::textDim, FontFamily::manrope);
    QFont brandFont = brand->font();
    // font() gives a copy, so the wider letter spacing takes effect once the font is set back on
    // the label.
    brandFont.setLetterSpacing(QFont::AbsoluteSpacing, 2.6);
    brand->setFont(brandFont);
    brand->setAlignment(Qt::AlignHCenter);
    column->addWidget(brand);
    gap(4);
    auto* version = makeText(QStringLiteral("v1.0.0 (Release)"), 11, 400, palette::textHint, FontFamily::jetBrainsMono);
    version->setAlignment(Qt::AlignHCenter);
    column->addWidget(version);
}

SettingsRow* SettingsScreen::addChoiceRow(SettingsCard* card, const QString& icon, const QString& title,
                                          const ChoiceSetting& setting)
{
    // The setting is captured by reference and read at tap time, so it has to outlive the row. The
    // tables in choices do, being function-local statics; a temporary ChoiceSetting would not.
    auto* row = new SettingsRow(icon, title, QString(), [this, &setting] { showChoiceDialog(setting); });
    _rows.insert(setting.key, row);
    // refresh walks this list and asks SettingsValues::choice for the text of each key, so a key
    // added here needs its branch in that method.
    _choiceRows.append(setting.key);
    card->addRow(row);
    return row;
}

// Ties a switch to a bool field through a pointer to member, so refresh can handle the switches in
// one loop without knowing the fields by name. The row and its switch are both filed under the
// preference key.
SettingsRow* SettingsScreen::addSwitchRow(SettingsCard* card, const QString& key, const QString& icon,
                                          const QString& title, const QString& subtitle, bool SettingsValues::*field,
                                          std::function<void(bool)> onToggle)
{
    auto* toggle = new QelSwitch(_values.*field);
    toggle->setObjectName(title);
    connect(toggle, &QelSwitch::toggled, this, [onToggle](bool on) { onToggle(on); });
    // A tap on the row announces the opposite state but does not set the switch. With sounds on it
    // emits toggled(false), the handler clears messageSounds, and refresh then unchecks the
    // switch. If the handler leaves the field as it was, the tap leaves the switch as it was.
    auto* row = new SettingsRow(icon, title, subtitle, [toggle] { Q_EMIT toggle->toggled(!toggle->isChecked()); }, toggle);
    _rows.insert(key, row);
    _switches.insert(key, toggle);
    // Has to be filled together with _switches: refresh takes the keys from that map and looks up
    // the field in this one.
    _switchFields.insert(key, field);
    card->addRow(row);
    return row;
}

// ---------------------------------------------------------------- state

void SettingsScreen::refresh()
{
    // The field pointer is looked up first and then applied to _values, as the call binds tighter
    // than the member access through a pointer.
    for (auto it = _switches.cbegin(); it != _switches.cend(); ++it)
        it.value()->setChecked(_values.*_switchFields.value(it.key()));
    for (const QString& key : std::as_const(_choiceRows)) {
        const QString value = _values.choice(key);
        // The prefix exists in the subtitle alone. A value of «Все» is shown as «Ссылка на
        // профиль: Все», while the field and the store keep «Все», which the dialog needs to find
        // the current option.
        _rows.value(key)->setSubtitle(key == prefs::forwarding ? QStringLiteral("Ссылка на профиль: ") + value : value);
    }
    _rows.value(prefs::audioInput)->setSubtitle(_values.inputDeviceLabel);
    _rows.value(settingsRows::cache)->setSubtitle(cacheSizeText(_cacheSizeMb));
}

// Redraws what depends on the account: the card, the admin section, the short id and the username
// row. It can run at any time after build, with or without a user, and works everything out anew
// instead of tracking what changed.
void SettingsScreen::refreshCard()
{
    const AppUser* u = user();
    // A missing user, an unset name and an empty name all end in the same placeholder.
    const QString name = u && u->displayName && !u->displayName->isEmpty() ? *u->displayName : QStringLiteral("Пользователь");
    _avatar->setName(name);
    _avatar->setOnline(_session && _session->connection().isConnected());
    _name->setFullText(name);
    // Taking the item out of the layout does not delete the badge it held, so the widget is
    // deleted in the next step. On the first run the layout is empty, takeAt returns null and
    // deleting null does nothing.
    delete _badgeSlot->layout()->takeAt(0);
    qDeleteAll(_badgeSlot->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    auto* badge = new QelUserBadge(u ? u->badge : std::nullopt, 16);
    _badgeSlot->layout()->addWidget(badge);
    const bool hasUsername = u && u->username && !u->username->isEmpty();
    _username->setText(hasUsername ? QStringLiteral("@") + *u->username : QString());
    const QString bio = u ? u->bio.value_or(QString()) : QString();
    _bio->setFullText(bio);
    _bio->setVisible(!bio.isEmpty());
    // Both the admin flag and the badge are required, and the badge is compared in lower case: an
    // admin with "DEV" sees the section, an admin without a badge does not. This decides
    // visibility alone; the row inside exists either way.
    _adminSection->setVisible(u && u->isAdmin && u->badge && u->badge->toLower() == QLatin1String("dev"));
    // The label shows the first eight characters at most: "a1b2c3d4e5f6" becomes "a1b2c3d4", a
    // shorter id stays whole, and without a user there is a dash.
    const QString id = u ? (u->id.size() > 8 ? u->id.left(8) : u->id) : QStringLiteral("—");
    _idLabel->setText(QStringLiteral("ID: ") + id);
    _idLabel->setVisible(true);
    _rows.value(settingsRows::username)
        ->setSubtitle(hasUsername ? QStringLiteral("@") + *u->username : QStringLiteral("Не задан"));
}

SettingsRow* SettingsScreen::row(const QString& key) const
{
    // An unknown key gives null, so callers have to test the result unless they know the row was
    // added in build.
    return _rows.value(key);
}

QelSwitch* SettingsScreen::switchOf(const QString& key) const
{
    return _switches.value(key);
}

bool SettingsScreen::showsAdminSection() const
{
    // isHidden tells whether the section itself was hidden. isVisible would also be false while
    // the window around it is not yet shown.
    return !_adminSection->isHidden();
}

QString SettingsScreen::accountIdLabel() const
{
    return _idLabel->text();
}

QString SettingsScreen::cardName() const
{
    return _name->fullText();
}

QString SettingsScreen::cardUsername() const
{
    return _username->text();
}

QString SettingsScreen::cardBio() const
{
    // refreshCard hides the label when the bio is empty, so a hidden label is reported as no bio.
    return _bio->isHidden() ? QString() : _bio->fullText();
}

bool SettingsScreen::cardShowsOnline() const
{
    // Asks the connection with the same test refreshCard uses for the avatar, so no session counts
    // as offline.
    return _session && _session->connection().isConnected();
}

QString SettingsScreen::cacheSizeText(double mb)
{
    return words::decimal(mb, 1) + QStringLiteral(" МБ занято");
}

QCoro::Task<> SettingsScreen::loadSettings()
{
    PreferencesStore& store = _ctx.root.preferences();
    // The store has to be open before load reads from it. The lines after the wait touch members,
    // which is why the wait is tied to the screen through guarded.
    co_await guarded(whileShown(this), store.open());
    // Replaces the whole set, defaults included, so the refresh below is needed to bring the rows
    // in line.
    _values = SettingsValues::load(store);
    _loaded = true;
    refresh();
}

// Takes over a save that is already running and sends settingSaved when it has ended. The key is a
// copy because it is used after the wait. The task's result is not passed on, so the signal says
// that the attempt is over, not how it went.
QCoro::Task<> SettingsScreen::announceSaved(QString key, QCoro::Task<bool> saving)
{
    co_await guarded(this, std::move(saving));
    Q_EMIT settingSaved(key);
}

void SettingsScreen::saveSetting(const QString& key, std::variant<bool, QString> value)
{
    // The qualifier is needed because this method hides the free function of the same name. QCoro
    // tasks start when called, so the write is under way before announceSaved waits for it.
    QCoro::Task<bool> saving = qel::saveSetting(_ctx.root.preferences(), key, std::move(value));
    spawn(announceSaved(key, std::move(saving)), QStringLiteral("SettingsScreen.save"));
}

// Shows the options of one setting and returns the open panel, or null when it could not be
// opened. The chosen text goes to the field, the rows and the store in that order, and the panel
// closes last.
DialogPanel* SettingsScreen::showChoiceDialog(const ChoiceSetting& setting)
{
    auto* panel = new DialogPanel(setting.heading, {}, palette::violet, 340);
    auto* list = new ChoiceList;
    QList<ChoiceItem> items;
    for (const QString& option : setting.options)
        items.append({option, option, {}, {}, false});
    list->setItems(items);
    list->setCurrentValue(_values.choice(setting.key));
    panel->content()->addWidget(list);
    // The handler may outlast the panel, so it holds a guarded pointer and skips the dismissal
    // when the panel is gone.
    QPointer<DialogPanel> guard(panel);
    const QString key = setting.key;
    connect(list, &ChoiceList::chosen, this, [this, key, guard](const QString& value) {
        _values.choice(key) = value;
        refresh();
        saveSetting(key, value);
        if (guard)
            guard->dismiss();
    });
    if (!panel->open(this)) {
        // A panel that did not open is still owned here. Deleting it takes the list inside along,
        // and with the list goes the connection made above.
        delete panel;
        return nullptr;
    }
    return panel;
}

void SettingsScreen::openProfile()
{
    // The edit button, the profile row and the username row all come here.
    _ctx.nav.push(routes::profile, route_args::Profile{true}.toArgs());
}

void SettingsScreen::openAdminPanel()
{
    _ctx.nav.push(routes::adminPanel);
}

QCoro::Task<> SettingsScreen::showAudioInputDialog()
{
    // Listed anew at each opening, so a microphone plugged in since the last time can be offered.
    const QList<CaptureDevice> devices = listInputDevices();
    Session* session = _ctx.root.session();
    // The dialog can stay open for a long time and the session may end meanwhile, so the call
    // service is held by a guarded pointer. It is null from the start when nobody is signed in.
    QPointer<CallService> calls = session ? &session->calls() : nullptr;
    const std::optional<MicChoice> choice =
        co_await guarded(whileShown(this), MicPickerDialog::choose(this, devices, _values.inputDeviceId, calls));
    // No choice means the dialog was left without picking, so the current microphone, the label
    // and the store stay as they are.
    if (!choice)
        co_return;
    // Id and label change together: the id marks the current device when the dialog is next
    // opened, and the label is what refresh puts in the row.
    _values.inputDeviceId = choice->id;
    _values.inputDeviceLabel = choice->label;
    refresh();
    // The label is already on screen at this point. The signal waits until the id and the name
    // have both been handed to the store, so a listener is not told halfway through the pair.
    co_await guarded(this, storeMicChoice(&_ctx.root.preferences(), calls, *choice));
    Q_EMIT settingSaved(prefs::audioInput);
}

}  // namespace qel
