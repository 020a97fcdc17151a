/*
 * Builds the administrator's account page and runs its requests as coroutines on the UI thread.
 * loadUsers() fetches the accounts and records the outcome in _loading, _error and _users;
 * refreshView() then picks a page of the stack from these three and the query and hands the
 * matching accounts to the model. The row buttons come in through the delegate's signal and start
 * a coroutine that asks in a dialog, sends one request and ends in finishAction(), which fetches
 * the list again on success. Rows are not edited in place: a changed block, badge or deletion
 * shows only once the new list has arrived.
 */
#include "screens/admin/admin_panel_screen.h"

#include "api/admin_api.h"
#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "models/display_text.h"
#include "screens/admin/admin_user_list.h"
#include "screens/auth/auth_form.h"
#include "screens/common/choice_list.h"
#include "screens/common/dialog_panel.h"
#include "screens/common/error_texts.h"
#include "screens/common/page_frame.h"
#include "net/api_error.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_search_bar.h"
#include "widgets/qel_spinner.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace qel {

namespace {

// QRgb is laid out as 0xAARRGGBB, so the leading FF is what makes these opaque. The first two fill
// the main button of a dialog, the last two are snack bar backgrounds.
constexpr QRgb kDangerRed = 0xFFE53935;
constexpr QRgb kUnbanGreen = 0xFF2E7D32;
constexpr QRgb kFailure = 0xFF8B1A1A;
constexpr QRgb kNeutral = 0xFF38393F;

// A name as shown: without the direction controls that could make it read backwards.
QString nameOf(const QJsonObject& user, const char* key)
{
    return withoutDirectionControls(userText(user, key));
}

// Hands the same label back so that creating, centring and adding it fit into one expression.
QLabel* centredLabel(QLabel* label)
{
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The session is taken by value: the coroutine's frame then holds a reference to it until the
// answer is in, even when the application drops its own meanwhile.
QCoro::Task<QList<QJsonObject>> listUsers(std::shared_ptr<Session> session)
{
    // Thrown inside the coroutine, this surfaces at the caller's co_await like a failed request,
    // so loadUsers() needs no separate branch for having no session.
    if (!session)
        throw ApiError(ApiError::Kind::closed);
    const QList<QJsonObject> users = co_await session->adminApi().listAdminUsers();
    co_return users;
}

}  // namespace

AdminPanelScreen::AdminPanelScreen(ScreenContext context, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("AdminPanelScreen"));
    // Read once, before the delegate below gets its copy. Without a session the id stays empty,
    // and isOwnAccount() then matches nobody.
    if (Session* s = _ctx.root.session())
        _ownId = s->userId();

    AppBar bar = makeAppBar(QStringLiteral("Панель администратора"), [this] { _ctx.nav.close(this); });
    auto* mark = new QLabel;
    mark->setPixmap(materialIcon(QStringLiteral("admin_panel_settings"), IconStyle::rounded, 22, palette::amber).pixmap(22, 22));
    // The cast relies on makeAppBar() laying the bar out horizontally. Index 1 puts the icon right
    // after the bar's first item.
    static_cast<QHBoxLayout*>(bar.bar->layout())->insertWidget(1, mark);
    auto* refresh = new QelIconBox(QStringLiteral("refresh"), [this] { spawn(loadUsers(), QStringLiteral("AdminPanel.load")); });
    refresh->setObjectName(QStringLiteral("RefreshButton"));
    refresh->setTooltipText(QStringLiteral("Обновить список"));
    bar.actions->addWidget(refresh);
    QVBoxLayout* column = buildPage(this, 0.6, 0.4, bar.bar);

    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(20, 4, 20, 16);
    innerColumn->setSpacing(14);
    _search = new QelSearchBar(QStringLiteral("Поиск пользователя по логину, имени или email..."));
    _search->setObjectName(QStringLiteral("AdminSearch"));
    _search->setOnChanged([this](const QString& text) { setQuery(text); });
    innerColumn->addWidget(_search);

    // The pages must be added in the order of the View enum (loading, error, empty, list), because
    // refreshView() and view() convert between the enum and the page index by a plain cast. A page
    // inserted elsewhere would make both pick the wrong one.
    _views = new QStackedWidget;
    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    // The turning arc shown while the list is fetched.
    auto* spinner = new QelSpinner(28);
    spinner->setArc(270, 3, color(palette::violet), std::nullopt);
    spinner->setFixedSize(34, 34);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    _views->addWidget(loading);

    auto* failed = new QWidget;
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch();
    _errorText = centredLabel(makeText(QString(), 14, 500, palette::error, FontFamily::dmSans, true));
    _errorText->setObjectName(QStringLiteral("AdminError"));
    failedLayout->addWidget(_errorText);
    failedLayout->addSpacing(14);
    auto* retry = new QelButton(QStringLiteral("Повторить"), [this] { spawn(loadUsers(), QStringLiteral("AdminPanel.load")); });
    retry->setObjectName(QStringLiteral("RetryButton"));
    retry->setButtonWidth(140);
    retry->setButtonHeight(46);
    failedLayout->addWidget(retry, 0, Qt::AlignHCenter);
    failedLayout->addStretch();
    _views->addWidget(failed);

    _views->addWidget(centredLabel(makeText(QStringLiteral("Пользователи не найдены"), 14, 500, palette::textMuted)));

    _model = new AdminUserModel(this);
    auto* delegate = new AdminUserDelegate(_ownId, this);
    _list = new QListView;
    _list->setObjectName(QStringLiteral("AdminUserList"));
    _list->setModel(_model);
    _list->setItemDelegate(delegate);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setFocusPolicy(Qt::NoFocus);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setMouseTracking(true);
    _list->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    _list->viewport()->setAutoFillBackground(false);
    // The account arrives as a JSON object and each coroutine takes it by value, so an action
    // keeps working on the account that was clicked even if a reload replaces the rows while its
    // dialog is open.
    connect(delegate, &AdminUserDelegate::actionTriggered, this, [this](const QJsonObject& user, AdminUserDelegate::Action action) {
        switch (action) {
        case AdminUserDelegate::Action::badge: spawn(setBadge(user), QStringLiteral("AdminPanel.badge")); break;
        case AdminUserDelegate::Action::ban: spawn(toggleBan(user), QStringLiteral("AdminPanel.ban")); break;
        case AdminUserDelegate::Action::remove: spawn(deleteUser(user), QStringLiteral("AdminPanel.delete")); break;
        }
    });
    _views->addWidget(_list);
    innerColumn->addWidget(_views, 1);
    inner->setAttribute(Qt::WA_TranslucentBackground);
    column->addWidget(inner, 1);

    // Has to come last: a QCoro task runs at once up to its first suspension, so refreshView() is
    // called from inside the constructor and needs the finished stack.
    spawn(loadUsers(), QStringLiteral("AdminPanel.load"));
}

AdminPanelScreen::~AdminPanelScreen() = default;

// ---------------------------------------------------------------- reading the accounts

bool AdminPanelScreen::matches(const QJsonObject& user, const QString& query)
{
    // An empty query lets every account through, which is how clearing the search field brings the
    // full list back.
    if (query.isEmpty())
        return true;
    // One field containing the query is enough, at any position and in any case: "ann" finds the
    // login "Joanna". The fields are compared as received, while the row shows names with their
    // direction controls removed.
    for (const char* key : {"login", "display_name", "username", "email"}) {
        if (userText(user, key).contains(query, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Falls back from the display name to the login and then to a dash, so a row has something to show
// even for an account with neither. The model and the delegate both take the row's name from here.
QString AdminPanelScreen::shownName(const QJsonObject& user)
{
    const QString display = nameOf(user, "display_name");
    if (!display.isEmpty())
        return display;
    const QString login = nameOf(user, "login");
    return login.isEmpty() ? QStringLiteral("—") : login;
}

// Joins login, username and e-mail into the second line of a row. Login "ann" with username
// "ann_k" and no e-mail gives "Логин: @ann (@ann_k) • Нет почты"; without a username the bracketed
// part is left out.
QString AdminPanelScreen::detailsLine(const QJsonObject& user)
{
    const QString login = nameOf(user, "login");
    const QString username = nameOf(user, "username");
    const QString email = userText(user, "email");
    return QStringLiteral("Логин: @") + (login.isEmpty() ? QStringLiteral("—") : login) + QLatin1Char(' ')
           + (username.isEmpty() ? QString() : QStringLiteral("(@") + username + QLatin1Char(')')) + QStringLiteral(" • ")
           + (email.isEmpty() ? QStringLiteral("Нет почты") : email);
}

// Gives a value only for a blocked account with a non-empty reason; a reason left on an unblocked
// account is ignored. The delegate makes a row taller exactly when there is a value here, so
// sizing and painting must both keep asking this method.
std::optional<QString> AdminPanelScreen::reasonLine(const QJsonObject& user)
{
    const QString reason = userText(user, "ban_reason");
    if (!user.value(QLatin1String("is_banned")).toBool(false) || reason.isEmpty())
        return std::nullopt;
    return QStringLiteral("Причина: ") + reason;
}

bool AdminPanelScreen::isOwnAccount(const QJsonObject& user) const
{
    // The first test keeps an unknown own id from matching accounts whose id is missing, since
    // both would read as empty text.
    return !_ownId.isEmpty() && userText(user, "id") == _ownId;
}

// Filters anew on each call and keeps the order in which the accounts were received; _users itself
// stays complete, so a new query needs no request.
QList<QJsonObject> AdminPanelScreen::shownUsers() const
{
    QList<QJsonObject> shown;
    for (const QJsonObject& u : _users) {
        if (matches(u, _query))
            shown << u;
    }
    return shown;
}

AdminPanelScreen::View AdminPanelScreen::view() const
{
    return View(_views->currentIndex());
}

QString AdminPanelScreen::errorLine() const
{
    return _errorText->text();
}

void AdminPanelScreen::setQuery(const QString& text)
{
    // Trimming makes a query of blanks count as empty. Typing during a fetch only stores the
    // query: the spinner stays, and the filter applies when the answer arrives.
    _query = text.trimmed();
    refreshView();
}

// Maps the state to one page, and the order of the tests is the priority: a running fetch hides an
// earlier error, and an error hides the accounts. The first two branches leave the model alone, so
// it keeps its previous rows behind the page in front.
void AdminPanelScreen::refreshView()
{
    if (isLoading()) {
        _views->setCurrentIndex(int(View::loading));
        return;
    }
    if (_error) {
        _errorText->setText(QStringLiteral("Ошибка: ") + *_error);
        _views->setCurrentIndex(int(View::error));
        return;
    }
    const QList<QJsonObject> shown = shownUsers();
    _model->setUsers(shown);
    _views->setCurrentIndex(int(shown.isEmpty() ? View::empty : View::list));
}

void AdminPanelScreen::snack(const QString& text, bool failure)
{
    QelSnackBar::show(this, text, 4000, failure ? kFailure : kNeutral);
}

// ---------------------------------------------------------------- requests

QCoro::Task<> AdminPanelScreen::loadUsers()
{
    // Counts up before refreshView() so that the spinner page wins. With two overlapping fetches
    // the count is 2; the first answer sets it to 0 rather than 1, and the second sets it to 0
    // again, so it cannot go negative.
    ++_loading;
    _error.reset();
    refreshView();
    std::optional<QString> failure;
    // The callback writes to a local of this coroutine, which lives in its frame and so is still
    // there when the failure is reported after the suspension.
    const ShowFailure show = [&failure](const QString& text) { failure = text; };
    const std::optional<QList<QJsonObject>> users =
        co_await reported(whileShown(this), listUsers(_ctx.root.sessionRef()), show);
    // The first answer takes the spinner away; each answer shows when it arrives.
    _loading = 0;
    // A failed fetch leaves the earlier accounts in _users, although the error page covers them.
    // When fetches overlap, the answer that arrives last decides what stays on screen.
    if (users)
        _users = *users;
    _error = failure;
    refreshView();
}

QCoro::Task<> AdminPanelScreen::toggleBan(QJsonObject user)
{
    // The delegate already disables this button on the administrator's own row; the test is
    // repeated because the method is public and can be called without the delegate.
    if (isOwnAccount(user))
        co_return;
    // Read before the dialog opens, and it decides everything after it: title, colours, reason
    // field and the request. The action turns round the state the administrator saw on the row.
    const bool banned = user.value(QLatin1String("is_banned")).toBool(false);
    const QString id = userText(user, "id");
    QString login = nameOf(user, "login");
    if (login.isEmpty())
        login = QStringLiteral("пользователя");
    auto* panel = new DialogPanel((banned ? QStringLiteral("Разблокировать ") : QStringLiteral("Заблокировать ")) + login
                                      + QLatin1Char('?'),
                                  banned ? QStringLiteral("check_circle") : QStringLiteral("block"), banned ? palette::green : 0xFFFF5252);
    panel->setObjectName(QStringLiteral("BanDialog"));
    panel->content()->addWidget(DialogPanel::paragraph(
        banned ? QStringLiteral("Пользователь сможет снова войти в аккаунт и отправлять сообщения.")
               : QStringLiteral("Пользователь будет немедленно отключён от сервера и не сможет войти в систему.")));
    // Stays null when unblocking, as no reason is asked for then; the accept handler below tests
    // it before reading.
    QLineEdit* reasonField = nullptr;
    if (!banned) {
        reasonField = makeField(QStringLiteral("Спам / Оскорбления..."), QString());
        reasonField->setObjectName(QStringLiteral("BanReasonField"));
        // Filled in as real text, not as a hint, so confirming without typing sends this sentence
        // as the reason.
        reasonField->setText(QStringLiteral("Нарушение правил сообщества"));
        panel->content()->addWidget(DialogPanel::labelled(QStringLiteral("Причина блокировки"), reasonField));
    }
    // Shared between the button handler and this coroutine. The handler copies the field's text
    // before accepting, so the code after the dialog does not need the field or the panel any
    // more.
    auto reason = std::make_shared<QString>();
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    panel->addFilledAction(banned ? QStringLiteral("Разблокировать") : QStringLiteral("Заблокировать"), banned ? kUnbanGreen : kDangerRed,
                           0xFFFFFFFF, [panel, reasonField, reason] {
                               if (reasonField)
                                   *reason = reasonField->text().trimmed();
                               panel->accept();
                           });
    panel->setFocusMainOnOpen(true);
    const bool confirmed = co_await guarded(whileShown(this), DialogPanel::run(panel, this));
    // Fetched only after the dialog, because the session may have ended while it was open. The
    // local reference then keeps the session and its API object alive until finishAction()
    // returns.
    const std::shared_ptr<Session> session = _ctx.root.sessionRef();
    if (!confirmed || !session)
        co_return;
    // Blocking sends the reason as typed (an emptied field sends the empty text).
    const std::optional<QString> sent = banned ? std::nullopt : std::optional<QString>(*reason);
    // The second argument is the wanted state, not the present one: a blocked account sends false
    // without a reason, an unblocked one sends true with the reason.
    co_await finishAction(session->adminApi().adminBanUser(id, !banned, sent),
                          banned ? QStringLiteral("Пользователь разблокирован") : QStringLiteral("Пользователь заблокирован"));
}

// Follows the path of toggleBan(): own account refused, confirmation, session fetched afterwards.
// The row is not removed here; it disappears with the reload in finishAction().
QCoro::Task<> AdminPanelScreen::deleteUser(QJsonObject user)
{
    if (isOwnAccount(user))
        co_return;
    const QString id = userText(user, "id");
    QString login = nameOf(user, "login");
    if (login.isEmpty())
        login = QStringLiteral("аккаунт");
    auto* panel = new DialogPanel(QStringLiteral("Удалить аккаунт навсегда?"), QStringLiteral("warning"), 0xFFFF5252);
    panel->setObjectName(QStringLiteral("DeleteDialog"));
    panel->content()->addWidget(DialogPanel::paragraph(
        QStringLiteral("Вы уверены, что хотите принудительно удалить аккаунт \"") + login
        + QStringLiteral("\"? Это действие необратимо: вся переписка, ключи и данные будут удалены.")));
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    panel->addFilledAction(QStringLiteral("Удалить навсегда"), kDangerRed, 0xFFFFFFFF, [panel] { panel->accept(); });
    const bool confirmed = co_await guarded(whileShown(this), DialogPanel::run(panel, this));
    const std::shared_ptr<Session> session = _ctx.root.sessionRef();
    if (!confirmed || !session)
        co_return;
    co_await finishAction(session->adminApi().adminDeleteUser(id), QStringLiteral("Аккаунт успешно удалён"));
}

// Has no test for the own account, in line with the delegate, which keeps the badge button enabled
// on every row.
QCoro::Task<> AdminPanelScreen::setBadge(QJsonObject user)
{
    const QString id = userText(user, "id");
    // A badge that is missing, null or not a string becomes nullopt, while an empty string stays a
    // value; the comparison further down treats both as having no badge.
    const std::optional<QString> current =
        user.value(QLatin1String("badge")).isString() ? std::optional<QString>(userText(user, "badge")) : std::nullopt;
    auto* panel = new DialogPanel(QStringLiteral("Выбрать значок (бейдж)"), QStringLiteral("star_outline"), palette::amber);
    panel->setObjectName(QStringLiteral("BadgeDialog"));
    // Draws a temporary badge widget into a pixmap, so that the list shows the same picture an
    // account row carries, here at size 16.
    const auto badgePixmap = [](const QString& badge) {
        QelUserBadge widget(badge, 16);
        return widgetPicture(widget);
    };
    auto* list = new ChoiceList;
    list->setShowsRadio(false);
    list->setItems({
        {QStringLiteral("dev"), QStringLiteral("QEL Developer (+ доступ к админ-панели)"), {}, badgePixmap(QStringLiteral("dev")), false},
        {QStringLiteral("star"), QStringLiteral("Премиум / Звезда"), {}, badgePixmap(QStringLiteral("star")), false},
        {QStringLiteral("verified"), QStringLiteral("Верифицированный профиль (Галочка)"), {}, badgePixmap(QStringLiteral("verified")), false},
        {QStringLiteral("none"), QStringLiteral("Без значка (Удалить)"), {},
         materialIcon(QStringLiteral("remove_circle_outline"), IconStyle::rounded, 18, palette::grey).pixmap(18, 18), false},
    });
    panel->content()->addWidget(list);
    auto answer = std::make_shared<QString>();
    // Choosing an entry is the confirmation: it stores the value and closes the dialog at once.
    // The value must be stored before accept(), since the coroutine reads it after the dialog
    // ends.
    connect(list, &ChoiceList::chosen, panel, [panel, answer](const QString& value) {
        *answer = value;
        panel->accept();
    });
    const bool chosen = co_await guarded(whileShown(this), DialogPanel::run(panel, this));
    const std::shared_ptr<Session> session = _ctx.root.sessionRef();
    if (!chosen || !session)
        co_return;
    // The entry "none" stands for removal and is sent as nullopt. Choosing it for an account with
    // no badge or an empty one ends below without a request; for an account with "star" it sends
    // nullopt, and choosing "star" again sends nothing.
    const std::optional<QString> badge = *answer == QLatin1String("none") ? std::nullopt : std::optional<QString>(*answer);
    // The badge it has already: nothing to send.
    if (badge == current || (!badge && current && current->isEmpty()))
        co_return;
    co_await finishAction(session->adminApi().adminSetBadge(id, badge), QStringLiteral("Значок пользователя обновлён"));
}

// The shared end of the three actions. Both parameters are held by value, since they are used
// across suspensions.
QCoro::Task<> AdminPanelScreen::finishAction(QCoro::Task<> request, QString done)
{
    // On failure the list stays as it was.
    const ShowFailure show = [this](const QString& failure) { snack(QStringLiteral("Ошибка: ") + failure, true); };
    const bool ok = co_await reported(whileShown(this), std::move(request), show);
    if (!ok)
        co_return;
    snack(done, false);
    // Fetches everything again instead of patching the one account, so the rows show what the
    // server now holds. If this reload fails, the error page appears although the action itself
    // has succeeded.
    co_await loadUsers();
}

}  // namespace qel
