/*
 * Builds the chats page and keeps it in step with the session. Signals about lists, presence and
 * connection land in the sync methods, which copy the data into the list model; syncState then
 * picks the page of the stack: spinner, error, empty state or rows. The search field and the chips
 * work through the model's filter, and message hits arrive later from a coroutine. Taps on rows
 * leave through the navigator. The create and join dialogs may outlive the page, so they carry
 * their own handles and end in finishDialog. The model must be updated before syncState, which
 * asks it whether anything is left to show.
 */
#include "screens/lists/chats_list_view.h"

#include "base/bool_notifier.h"
#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/channels.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "data/friends.h"
#include "data/local_messages.h"
#include "data/presence.h"
#include "screens/auth/auth_form.h"
#include "screens/common/error_texts.h"
#include "screens/common/list_pieces.h"
#include "screens/common/step_failure.h"
#include "screens/lists/chats_list_delegate.h"
#include "shell/navigation.h"
#include "widgets/connection_badge.h"
#include "widgets/key_stops.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_search_bar.h"
#include "widgets/qel_spinner.h"
#include "widgets/text_label.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#ifndef QEL_INVITE_BASE_ADDRESS
// A build may define its own base. It has to be a string literal, since inviteBaseAddress pastes
// it into QStringLiteral.
#define QEL_INVITE_BASE_ADDRESS "https://qel.app"
#endif

namespace qel {

namespace {

// One of the category chips: filled with the accent while chosen, outlined otherwise.
class CategoryChip : public QWidget {
public:
    // The tap handler is reached two ways, through the key stop and through mouseReleaseEvent, and
    // both check that it is set.
    CategoryChip(QString label, std::function<void()> onTap) : _label(std::move(label)), _onTap(std::move(onTap)), _on(this, 160)
    {
        setCursor(Qt::PointingHandCursor);
        makeKeyStop(this, 16, [this] {
            if (_onTap)
                _onTap();
        });
        // Measured at weight 700, the wider face of a chosen chip, so the fixed width holds both
        // looks and the row does not shift when the choice moves. A label 40.2 wide gives 41 + 28
        // = 69 pixels.
        const QFontMetricsF fm(themeFont(FontFamily::dmSans, 12.5, 700));
        setFixedSize(qCeil(fm.horizontalAdvance(_label)) + 28, 32);
    }
    // Moves the target only; the paint follows through the value of the animation. isChosen reads
    // the target too, so it gives the new answer while the colours are still on their way.
    void setChosen(bool chosen) { _on.setTarget(chosen); }
    bool isChosen() const { return _on.target(); }

protected:
    // Blends both looks by t. At 0 the fill is fully transparent and the hairline shows; at 1 the
    // gradient is opaque under white text. Halfway the fill has alpha 127 (255 * 0.5, cut to int).
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side, so the one-pixel outline falls on whole pixels and stays
        // inside the widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal t = _on.value();
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, withAlpha(palette::violet, int(255 * t)));
        g.setColorAt(1, withAlpha(palette::violetDeep, int(255 * t)));
        p.setBrush(g);
        p.setPen(QPen(mix(color(palette::hairline), color(palette::violet), t), 1));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        // A font weight cannot be blended like the colours, so it switches once, past the middle.
        p.setFont(themeFont(FontFamily::dmSans, 12.5, t > 0.5 ? 700 : 500));
        p.setPen(mix(color(palette::textMuted), Qt::white, t));
        p.drawText(r, Qt::AlignCenter, _label);
    }
    // Acts on release and only inside the chip, so a press can be called off by dragging away
    // before letting go.
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    QString _label;
    std::function<void()> _onTap;
    Animated01 _on;
};

// Made without a parent; the caller passes it to labelledField, whose result goes into the
// dialog's panel.
QLineEdit* dialogField(const QString& hint)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(hint);
    field->setMinimumHeight(40);
    return field;
}

// The object name is more than a label here: settleDialog finds the button by it to end the
// loading state, so it must equal the name given to finishDialog.
QelButton* dialogButton(const QString& label, qreal width, const QString& objectName)
{
    auto* b = new QelButton(label);
    b->setObjectName(objectName);
    b->setButtonWidth(width);
    b->setButtonHeight(38);
    b->setShowArrow(false);
    return b;
}

// Index i here, the label i in buildChips and the chip i in _chips belong together; setCategory
// relies on that order to light the right chip.
const ChatCategory kCategories[] = {ChatCategory::all, ChatCategory::personal, ChatCategory::channels};

// Closes the dialog once its channel is there; after a failure the dialog's button comes back for
// another try. Both whatever becomes of the list.
QCoro::Task<ChannelInfo> settleDialog(QPointer<QelModal> modal, QCoro::Task<ChannelInfo> request, QString buttonName)
{
    // Carries the channel out of the try block without needing an empty ChannelInfo to start from.
    std::optional<ChannelInfo> channel;
    try {
        ChannelInfo made = co_await request;
        channel.emplace(std::move(made));
    } catch (...) {
        // The pointer turns null when the dialog is destroyed during the wait, so it is tested
        // after the co_await and not before.
        if (modal) {
            if (auto* button = modal->panel()->findChild<QelButton*>(buttonName))
                button->setLoading(false);
        }
        // Passed on, so that the call to reported in finishDialog still learns of the failure;
        // here only the button is put right.
        throw;
    }
    // Reached on success only. The user may have closed the dialog meanwhile, and the channel is
    // returned all the same.
    if (modal)
        modal->dismiss();
    co_return std::move(*channel);
}

}  // namespace

// Sorts a failure by its wording, case-sensitively, and the first match wins. The session test
// comes before the markers: "401, Connection refused" is expired and not unreachable, so the page
// offers a new sign-in instead of a retry.
LoadFailure classifyLoadFailure(const QString& text)
{
    if (text.contains(QLatin1String("401")) || text.contains(QStringLiteral("Сессия истекла")))
        return LoadFailure::expired;
    static const QString markers[] = {QStringLiteral("SocketError"), QStringLiteral("отклонил"),
                                      QStringLiteral("Connection refused"), QStringLiteral("errno = 1225")};
    for (const QString& m : markers)
        if (text.contains(m))
            return LoadFailure::unreachable;
    return LoadFailure::other;
}

// Strips all trailing slashes, because inviteLink adds "/u/" itself: a base ending in "//" loses
// both and the link still has a single slash there.
QString ChatsListView::inviteBaseAddress()
{
    QString base = QStringLiteral(QEL_INVITE_BASE_ADDRESS);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

// A null user, a missing username and an empty one all give the name "qel". Otherwise the name is
// percent-encoded from UTF-8, so "a b" becomes "a%20b"; the result is plain ASCII, which makes
// fromLatin1 lossless.
QString ChatsListView::inviteLink(const AppUser* user)
{
    const bool named = user && user->username && !user->username->isEmpty();
    const QString name = named ? QString::fromLatin1(QUrl::toPercentEncoding(*user->username)) : QStringLiteral("qel");
    return inviteBaseAddress() + QStringLiteral("/u/") + name;
}

// Holds a shared pointer to the session, so the session object lives at least as long as the page
// keeps it. The widgets are built first, then the signals are connected, then the present state is
// read once.
ChatsListView::ChatsListView(Session& session, Navigator& nav, const Navigator::Args&, QWidget* parent)
    : QWidget(parent), _nav(nav), _session(session.shared_from_this()), _model(new ChatsListModel(this))
{
    setObjectName(QStringLiteral("ChatsListView"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#ChatsListView { background: #08090E; }"));
    // Has to exist before buildHeader runs, which hands it to the connection badge.
    _connected = new BoolNotifier;
    _connected->setParent(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());

    _search = new QelSearchBar(QStringLiteral("Поиск по сообщениям, чатам и друзьям..."));
    _search->setObjectName(QStringLiteral("ChatsSearch"));
    // Every change of text starts a coroutine of its own, so several searches can be under way at
    // once; onSearchChanged sorts out which one may still deliver.
    _search->setOnChanged([this](const QString& text) { spawn(onSearchChanged(text), QStringLiteral("chats search")); });
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(16, 8, 16, 3);
    searchRow->addWidget(_search);
    column->addLayout(searchRow);
    column->addWidget(buildChips());

    _stale = new QLabel;
    _stale->setObjectName(QStringLiteral("StaleNotice"));
    _stale->setTextFormat(Qt::PlainText);
    _stale->setWordWrap(true);
    _stale->setFont(themeFont(FontFamily::dmSans, 12, 500));
    _stale->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 6px 10px;")
                              .arg(color(palette::error).name(), withAlpha(palette::errorContainer, 90).name(QColor::HexArgb)));
    // Out of sight until syncState finds stale data to report.
    _stale->hide();
    auto* staleRow = new QHBoxLayout;
    staleRow->setContentsMargins(12, 0, 12, 4);
    staleRow->addWidget(_stale);
    column->addLayout(staleRow);

    _body = new QStackedWidget;
    _spinner = new QelSpinner(28);
    _list = new QListView;
    _list->setObjectName(QStringLiteral("ChatsList"));
    _list->setModel(_model);
    _list->setItemDelegate(new ChatsListDelegate(_list));
    setUpListView(_list);
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) { activateRow(index.row()); });
    // Returns the task itself, so the pull can follow the reload to its end.
    new PullToRefresh(_list, [this] { return loadAll(); });
    // The first function says which rows the keys may open: those with a user or a channel behind
    // them. Captions, gaps and headings have neither.
    addListKeys(
        _list,
        [this](const QModelIndex& index) { return _model->userAt(index.row()) || _model->channelAt(index.row()); },
        [this](const QModelIndex& index) { activateRow(index.row()); });
    _empty = buildEmptyState();
    _errorView = new CenteredNotice(QStringLiteral("wifi_off"), {}, {});
    _errorView->setObjectName(QStringLiteral("ErrorView"));
    auto* listPage = new QWidget;
    auto* listMargins = new QVBoxLayout(listPage);
    listMargins->setContentsMargins(10, 8, 10, 8);
    listMargins->addWidget(_list);
    _listPage = listPage;
    // The stack becomes the parent of the pages. The cast gives the braced list a single element
    // type, which the loop needs to compile.
    for (QWidget* page : {_spinner, listPage, _empty, static_cast<QWidget*>(_errorView)})
        _body->addWidget(page);
    column->addWidget(_body, 1);

    // Only stores the id and builds no rows, so it comes before the first setLists.
    _model->setSelfId(_session->userId());
    ConversationList& conversations = _session->conversations();
    connect(&conversations, &ConversationList::listsChanged, this, &ChatsListView::syncLists);
    connect(&conversations, &ConversationList::stateChanged, this, &ChatsListView::syncState);
    // The signal names just the peer; the count is read back from the conversations at that
    // moment.
    connect(&conversations, &ConversationList::unreadChanged, this,
            [this](const QString& peerId) { _model->setUnread(peerId, _session->conversations().unreadCount(peerId)); });
    connect(&_session->presence(), &Presence::changed, this, &ChatsListView::syncPresence);
    connect(&_session->connection(), &ConnectionState::changed, this, &ChatsListView::syncPresence);
    // Which chat counts as read is the chat screen's to say, while it is on screen.
    connect(&_nav, &Navigator::selectionChanged, this,
            [this](const QString& peerId, const QString& channelId) { _model->setSelection(peerId, channelId); });
    // A friend request answered elsewhere brings its new friend here too.
    _session->friends().watch(this);

    // The signals above tell of later changes only, so what already holds is fetched by hand: the
    // selection here, then lists with counts and page, then presence.
    _model->setSelection(_nav.selectedPeerId(), _nav.selectedChannelId());
    syncLists();
    syncPresence();
    // The stored lists first, the server's at the same time.
    session.steps().spawn(conversations.open(), QStringLiteral("chats list"));
}

ChatsListView::~ChatsListView() = default;

// Needs _connected to be set already. The returned widget has no parent until the column layout
// takes it in.
QWidget* ChatsListView::buildHeader()
{
    auto* header = new QWidget;
    header->setFixedHeight(60);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 0, 12, 0);
    row->setSpacing(10);
    auto* logo = new QLabel;
    QPixmap pixmap(QStringLiteral(":/assets/qel_logo.png"));
    // A missing or unreadable first picture leaves a null pixmap, and the second one is tried in
    // its place.
    if (pixmap.isNull())
        pixmap.load(QStringLiteral(":/assets/logo.png"));
    logo->setPixmap(pixmap.scaled(34, 34, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setFixedSize(34, 34);
    row->addWidget(logo);
    auto* titleColumn = new QVBoxLayout;
    titleColumn->setSpacing(2);
    titleColumn->addStretch();
    titleColumn->addWidget(makeText(QStringLiteral("Чаты"), 18, 800, palette::textPrimary, FontFamily::manrope));
    titleColumn->addWidget(new ConnectionBadge(_connected));
    titleColumn->addStretch();
    row->addLayout(titleColumn);
    row->addStretch();

    auto* create = new QelIconBox(QStringLiteral("add"));
    create->setObjectName(QStringLiteral("CreateMenuButton"));
    create->setTooltipText(QStringLiteral("Создать"));
    create->setOnTap([this, create] {
        // popup returns at once while the menu is still open, so the menu lives on the heap and
        // deletes itself on closing. Without that attribute each tap would leave one more menu
        // under this page.
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(QStringLiteral("Создать группу"), this, [this] { showCreateChannelDialog(false); });
        menu->addAction(QStringLiteral("Создать канал"), this, [this] { showCreateChannelDialog(true); });
        menu->addAction(QStringLiteral("Войти по коду"), this, [this] { showJoinChannelDialog(); });
        // The bottom left corner of the button in screen coordinates, so the menu hangs right
        // below it.
        menu->popup(create->mapToGlobal(QPoint(0, create->height())));
    });
    row->addWidget(create);
    auto* refresh = new QelIconBox(QStringLiteral("refresh"));
    refresh->setObjectName(QStringLiteral("RefreshButton"));
    refresh->setTooltipText(QStringLiteral("Обновить"));
    refresh->setBoxSize(34);
    refresh->setIconSize(18);
    refresh->setOnTap([this] { spawn(loadAll(), QStringLiteral("chats reload")); });
    row->addWidget(refresh);
    return header;
}

QWidget* ChatsListView::buildChips()
{
    auto* area = new QWidget;
    auto* row = new QHBoxLayout(area);
    // Room above and below the chips for the focus ring, which the row would cut off.
    row->setContentsMargins(16, 5, 16, 4);
    row->setSpacing(8);
    const QString labels[] = {QStringLiteral("Все"), QStringLiteral("Личные"), QStringLiteral("Каналы и группы")};
    // The bound matches both labels and kCategories; a new category needs an entry in each of them
    // and a new count here.
    for (int i = 0; i < 3; ++i) {
        auto* chip = new CategoryChip(labels[i], [this, i] { setCategory(kCategories[i]); });
        chip->setObjectName(QStringLiteral("CategoryChip%1").arg(i));
        // Chip 0 stands for ChatCategory::all, the category the model starts with, so chips and
        // filter agree before the first tap.
        chip->setChosen(i == 0);
        _chips.append(chip);
        row->addWidget(chip);
    }
    row->addStretch();
    return area;
}

// Sits in a scroll area so that a low window can still reach the lower buttons. syncState brings
// it up when the model reports that it has nothing else to show.
QWidget* ChatsListView::buildEmptyState()
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("EmptyState"));
    scroll->setWidgetResizable(true);
    // Keeps the scroll area itself out of the Tab order, so the focus goes to the buttons.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* content = new QWidget;
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(20, 28, 20, 28);
    auto* inner = new QWidget;
    auto* c = new QVBoxLayout(inner);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);
    auto* card = new QelCard(inner);
    card->setPadding(QMargins(22, 22, 22, 22));
    card->setRadius(20);

    // The conversations tile.
    class Tile : public QWidget {
    public:
        Tile() { setFixedSize(64, 64); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            // The inset leaves a 56 by 56 square of the 64 by 64 tile, with a margin for part of
            // the shadow, which a widget cannot paint beyond its own edge.
            const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
            paintSoftShadow(p, r, 18, withAlpha(palette::violet, 60), 8);
            QLinearGradient g(r.topLeft(), r.bottomRight());
            g.setColorAt(0, withAlpha(palette::violet, 90));
            g.setColorAt(1, withAlpha(palette::indigo, 90));
            p.setBrush(g);
            p.setPen(QPen(withAlpha(palette::violet, 140), 1));
            p.drawRoundedRect(r, 18, 18);
            paintIcon(p, r, QStringLiteral("forum"), IconStyle::rounded, 26, color(palette::lilac));
        }
    };
    c->addWidget(new Tile, 0, Qt::AlignHCenter);
    c->addSpacing(18);
    c->addWidget(new QelEyebrow(QStringLiteral("НАЧАЛО ОБЩЕНИЯ")), 0, Qt::AlignHCenter);
    c->addSpacing(8);
    auto* title = makeText(QStringLiteral("Пока нет каналов или групп"), 16, 700);
    title->setAlignment(Qt::AlignHCenter);
    c->addWidget(title);
    c->addSpacing(6);
    auto* text = makeText(QStringLiteral("Найдите друзей или создайте собственный защищённый канал или группу."), 12.5, 400,
                          palette::textMuted, FontFamily::dmSans, true);
    text->setAlignment(Qt::AlignHCenter);
    c->addWidget(text);
    c->addSpacing(20);
    auto* find = new QelButton(QStringLiteral("Найти собеседников"), [this] { _nav.showSection(Section::friends); });
    find->setObjectName(QStringLiteral("FindPeopleButton"));
    find->setIcon(QStringLiteral("person_search"));
    c->addWidget(find);
    c->addSpacing(10);
    auto* create = new QelButton(QStringLiteral("Создать группу или канал"), [this] { showCreateChannelDialog(false); });
    create->setObjectName(QStringLiteral("CreateGroupButton"));
    create->setIcon(QStringLiteral("add"));
    create->setSecondary(true);
    c->addWidget(create);
    c->addSpacing(10);
    auto* invite = new QelButton(QStringLiteral("Скопировать ссылку-приглашение"), [this] { copyInviteLink(); });
    invite->setObjectName(QStringLiteral("InviteLinkButton"));
    invite->setIcon(QStringLiteral("share"));
    invite->setSecondary(true);
    c->addWidget(invite);
    outer->addWidget(card);
    outer->addStretch();
    scroll->setWidget(content);
    return scroll;
}

// Derived from the page on show, with no state kept beside it, so the two cannot disagree. A page
// that is none of the three tested counts as the list.
ChatsListView::Body ChatsListView::body() const
{
    QWidget* page = _body->currentWidget();
    if (page == _spinner)
        return Body::loading;
    if (page == _empty)
        return Body::empty;
    if (page == _errorView)
        return Body::error;
    return Body::list;
}

// Asks isHidden, the label's own flag, and not isVisible, which would also be false while a parent
// is not on screen. The label keeps its last text after hiding, hence the test.
QString ChatsListView::staleNotice() const
{
    return _stale->isHidden() ? QString() : _stale->text();
}

// Runs on each change of the lists and once from the constructor. It copies both lists into the
// model, then the unread counts, and ends with the choice of page.
void ChatsListView::syncLists()
{
    if (!_session)
        return;
    const ConversationList& conversations = _session->conversations();
    _model->setLists(conversations.friends(), conversations.channels());
    // Counts kept from an earlier run belong to friends that may only be listed now.
    for (const AppUser& f : conversations.friends())
        _model->setUnread(f.id, conversations.unreadCount(f.id));
    // Last, since the empty state depends on the rows the model has just built.
    syncState();
}

// Serves both the presence and the connection signals: the badge and the model get the same
// reading of the connection, so they do not contradict each other.
void ChatsListView::syncPresence()
{
    if (!_session)
        return;
    const bool connected = _session->connection().isConnected();
    _connected->setValue(connected);
    _model->setPresence(_session->presence().onlineUserIds(), connected);
}

// The first condition that holds decides: loading, then a load error, then the empty state, then
// the rows. An error therefore hides rows that the model may still hold, and a spinner hides the
// error.
void ChatsListView::syncState()
{
    if (!_session)
        return;
    const ConversationList& conversations = _session->conversations();
    if (conversations.isLoading()) {
        _body->setCurrentWidget(_spinner);
    } else if (conversations.loadError()) {
        showErrorView(errorText(conversations.loadError()));
    } else if (_model->showsEmptyState()) {
        _body->setCurrentWidget(_empty);
    } else {
        _body->setCurrentWidget(_listPage);
    }
    // The notice goes with stored data on show, so it gives way to the spinner and to the error
    // page. A stale error alone gives the rows (or the empty state) with the notice above.
    const bool stale = conversations.staleError() && !conversations.isLoading() && !conversations.loadError();
    if (stale)
        _stale->setText(QStringLiteral("Не удалось обновить список, показаны сохранённые данные: ")
                        + errorText(conversations.staleError()));
    _stale->setVisible(stale);
}

// One notice widget serves all failures, so each case sets both its content and its action; a case
// that left out the action would keep the button of the failure before it. Only the last case
// shows the text itself.
void ChatsListView::showErrorView(const QString& text)
{
    switch (classifyLoadFailure(text)) {
    case LoadFailure::expired:
        _errorView->setContent(QStringLiteral("lock_reset"), QStringLiteral("Сессия истекла"),
                               QStringLiteral("Срок действия авторизации истек. Пожалуйста, выполните вход заново."));
        _errorView->setAction(QStringLiteral("Войти снова"), QStringLiteral("login"), 150,
                              [this] { spawn(signInAgain(), QStringLiteral("sign in again")); });
        break;
    case LoadFailure::unreachable:
        _errorView->setContent(QStringLiteral("wifi_off"), QStringLiteral("Сервер недоступен"),
                               QStringLiteral("Не удалось связаться с сервером.\nПроверьте подключение к интернету."));
        _errorView->setAction(QStringLiteral("Повторить"), QStringLiteral("refresh"), 140,
                              [this] { spawn(loadAll(), QStringLiteral("chats retry")); });
        break;
    case LoadFailure::other:
        _errorView->setContent(QStringLiteral("wifi_off"), QStringLiteral("Ошибка загрузки"), text);
        _errorView->setAction(QStringLiteral("Повторить"), QStringLiteral("refresh"), 140,
                              [this] { spawn(loadAll(), QStringLiteral("chats retry")); });
        break;
    }
    _body->setCurrentWidget(_errorView);
}

QCoro::Task<> ChatsListView::signInAgain()
{
    // The root and the navigation outlive this page, which goes with the session.
    AppRoot& root = _session->root();
    // Copied out of the member, because replaceAll can take this page down. From there on the
    // coroutine may use its locals only, not a member.
    Navigator& nav = _nav;
    nav.replaceAll(routes::login);
    co_await root.signOut();
}

// The local pointer keeps the session alive through the wait even if the page is deleted, and no
// member is read after it. The result shows through the signals of the conversations, not through
// a return value.
QCoro::Task<> ChatsListView::loadAll()
{
    std::shared_ptr<Session> session = _session;
    if (session)
        co_await session->conversations().reload();
}

// Takes the text by value, as the caller's string may be gone when the coroutine resumes. Chats
// are filtered at once; the message hits follow when the search is done.
QCoro::Task<> ChatsListView::onSearchChanged(QString text)
{
    _model->setFilter(text, _model->category());
    // Trimming only decides whether to search. The filter above and the search below both get the
    // text as typed, spaces included.
    if (text.trimmed().isEmpty()) {
        _model->setResults({});
        syncState();
        co_return;
    }
    syncState();
    std::shared_ptr<Session> session = _session;
    if (!session)
        co_return;
    QList<MessageSearchResult> results;
    try {
        // The only wait in this method, bound to the page being shown. The local session pointer
        // keeps the object being searched alive meanwhile.
        results = co_await guarded(whileShown(this), session->localMessages().search(text));
    } catch (const std::exception&) {
        co_return;  // nothing to show for this text
    }
    // A text typed over in the meantime keeps its own hits.
    if (_model->query() != text)
        co_return;
    // The page is chosen again afterwards, because hits can fill a list that had no rows.
    _model->setResults(std::move(results));
    syncState();
}

// Keeps the typed query and changes the category alone, so no new message search is started. Every
// chip is set, which puts out the one chosen before.
void ChatsListView::setCategory(ChatCategory category)
{
    _model->setFilter(_model->query(), category);
    // _chips holds plain widgets; the cast holds because buildChips puts nothing but CategoryChip
    // objects in.
    for (int i = 0; i < _chips.size(); ++i)
        static_cast<CategoryChip*>(_chips[i])->setChosen(kCategories[i] == category);
    syncState();
}

// Used by clicks and by the keys. A row with neither a channel nor a user, such as a caption, does
// nothing.
void ChatsListView::activateRow(int row)
{
    if (const std::optional<ChannelInfo> channel = _model->channelAt(row)) {
        _nav.openChannel(*channel);
        return;
    }
    const std::optional<AppUser> user = _model->userAt(row);
    if (!user)
        return;
    QString messageId;
    // What ref counts depends on the kind of row: 2 means the third hit on a result row but the
    // third friend on a friend's row. So the kind is checked before results is indexed; other rows
    // pass an empty message id.
    if (_model->row(row).kind == ChatsListModel::Kind::result)
        messageId = _model->results()[_model->row(row).ref].messageId;
    _nav.openChat(*user, messageId);
}

void ChatsListView::copyInviteLink()
{
    // Without a session the link falls back to the general one, as inviteLink accepts null.
    const AppUser* user = _session ? &_session->account().user() : nullptr;
    QGuiApplication::clipboard()->setText(inviteLink(user));
    // show can return null, so the icon is set only on a bar that is there.
    if (QelSnackBar* bar = QelSnackBar::show(this, QStringLiteral("Ссылка-приглашение скопирована в буфер"), 4000, QelSnackBar::kGrey))
        bar->setIcon(QStringLiteral("check_circle"), color(palette::green));
}

// Builds the dialog for a channel or a group; the flag changes the wording and icon and goes along
// with the request. Returns null when the dialog could not be opened.
QelModal* ChatsListView::showCreateChannelDialog(bool isChannel)
{
    auto* panel = new DialogPanel(isChannel ? QStringLiteral("Создать канал") : QStringLiteral("Создать группу"),
                                  isChannel ? QStringLiteral("campaign") : QStringLiteral("groups"), palette::violet, 352);
    panel->setObjectName(QStringLiteral("CreateChannelDialog"));
    QLineEdit* name = dialogField(isChannel ? QStringLiteral("Например: Новости проекта")
                                            : QStringLiteral("Например: Команда разработчиков"));
    name->setObjectName(QStringLiteral("NameField"));
    panel->content()->addWidget(
        labelledField(isChannel ? QStringLiteral("Название канала") : QStringLiteral("Название группы"), name));
    auto* description = new QPlainTextEdit;
    description->setObjectName(QStringLiteral("DescriptionField"));
    description->setPlaceholderText(QStringLiteral("Пара слов о теме или правилах..."));
    description->setFixedHeight(58);
    // Tab moves on to the next field instead of typing a tab character into the description.
    description->setTabChangesFocus(true);
    panel->content()->addWidget(labelledField(QStringLiteral("Описание (опционально)"), description));
    QPushButton* cancel = makeTextButton(QStringLiteral("Отмена"), palette::textMuted);
    cancel->setObjectName(QStringLiteral("CancelButton"));
    QelButton* create = dialogButton(QStringLiteral("Создать"), 110, QStringLiteral("CreateButton"));
    panel->actions()->addWidget(cancel);
    panel->actions()->addWidget(create);
    panel->setMainAction(create);
    QPointer<QelModal> modal = QelModal::open(this, panel);
    // A panel that was not taken into a dialog still belongs to this method and is deleted here.
    if (!modal) {
        delete panel;
        return nullptr;
    }
    connect(cancel, &QPushButton::clicked, modal, &QelModal::dismiss);
    // The dialog can outlive this list (the main layout makes its lists anew after a key
    // restore): its buttons hold what they need themselves.
    create->setOnPressed([weakSession = std::weak_ptr(_session), nav = QPointer<Navigator>(&_nav), modal, name, description,
                          create, isChannel] {
        // The fields and the button are held as plain pointers: they sit in the same panel as the
        // button whose press runs this.
        const QString trimmed = name->text().trimmed();
        const std::shared_ptr<Session> session = weakSession.lock();
        // A button already loading stops a second press from creating a second channel. The weak
        // pointer yields null once the session is gone, and a closed session is turned away as
        // well.
        if (create->isLoading() || trimmed.isEmpty() || !session || session->isClosed())
            return;
        create->setLoading(true);
        const QString about = description->toPlainText().trimmed();
        // A description of nothing but spaces is trimmed to empty and sent as no description at
        // all.
        QCoro::Task<ChannelInfo> request = session->channels().create(
            trimmed, about.isEmpty() ? std::nullopt : std::optional<QString>(about), isChannel);
        spawn(finishDialog(session, nav, modal, std::move(request), QStringLiteral("CreateButton")), QStringLiteral("create channel"));
    });
    name->setFocus();
    return modal;
}

// The common end of both dialogs. It takes handles by value and is called without a list object,
// so it must not use members of the page. Order: settle the dialog, reload the list, open the
// channel.
QCoro::Task<> ChatsListView::finishDialog(std::shared_ptr<Session> session, QPointer<Navigator> nav, QPointer<QelModal> modal,
                                          QCoro::Task<ChannelInfo> request, QString buttonName)
{
    // Not the list's: it may be gone by now. A failure shows where the dialog stands; the channel
    // opens through the navigation, which only a main layout still shown answers, and only while
    // this session is still the current one: after a sign-out the layout shown is someone else's.
    const ShowFailure show = snackBarOver(modal ? modal->parentWidget() : nullptr);
    // The raw pointer avoids a copy of the shared one inside the guard; it stays valid because the
    // session parameter of this coroutine holds the object while it runs.
    const Guard current(nav.data(), [nav, raw = session.get()] { return !raw->isClosed() && nav->currentSession() == raw; });
    // settleDialog sits inside, so the dialog is closed or its button revived before the outcome
    // is reported. An empty result means there is no channel to open.
    const std::optional<ChannelInfo> channel =
        co_await reported(current, settleDialog(modal, std::move(request), buttonName), show);
    if (!channel)
        co_return;
    // The list is fresh before the channel opens; the channel is there even when it is not.
    try {
        // The guard is applied again because the user may sign out or switch session during this
        // second wait.
        co_await guarded(current, session->conversations().reload());
    } catch (const std::exception& e) {
        Log::warn(QStringLiteral("ChatsList"), QStringLiteral("The list did not reload after a channel was added: ") +
                                                   QString::fromUtf8(e.what()));
    }
    nav->openChannel(*channel);
}

// Returns null when the dialog could not be opened, like showCreateChannelDialog, and shares its
// ending through finishDialog.
QelModal* ChatsListView::showJoinChannelDialog()
{
    auto* panel = new DialogPanel(QStringLiteral("Войти по инвайт-коду"), QStringLiteral("link"), palette::violet, 352);
    panel->setObjectName(QStringLiteral("JoinChannelDialog"));
    QLineEdit* code = dialogField(QStringLiteral("qel-xxxxxxxx"));
    code->setObjectName(QStringLiteral("CodeField"));
    panel->content()->addWidget(labelledField(QStringLiteral("Инвайт-код"), code));
    QPushButton* cancel = makeTextButton(QStringLiteral("Отмена"), palette::textMuted);
    cancel->setObjectName(QStringLiteral("CancelButton"));
    QelButton* join = dialogButton(QStringLiteral("Войти"), 100, QStringLiteral("JoinButton"));
    panel->actions()->addWidget(cancel);
    panel->actions()->addWidget(join);
    QPointer<QelModal> modal = QelModal::open(this, panel);
    // As in the create dialog, an unopened panel is still owned here.
    if (!modal) {
        delete panel;
        return nullptr;
    }
    connect(cancel, &QPushButton::clicked, modal, &QelModal::dismiss);
    // Holds the session weakly, so an open dialog does not keep a signed-out session alive; the
    // pointer is locked only for the press itself and then handed to finishDialog.
    auto submit = [weakSession = std::weak_ptr(_session), nav = QPointer<Navigator>(&_nav), modal, code, join] {
        const QString trimmed = code->text().trimmed();
        const std::shared_ptr<Session> session = weakSession.lock();
        // The same gate as for creating: one request at a time, no blank code, and a session that
        // is still open.
        if (join->isLoading() || trimmed.isEmpty() || !session || session->isClosed())
            return;
        // Set before the request starts; after a failure settleDialog clears it, finding the
        // button under the name "JoinButton".
        join->setLoading(true);
        spawn(finishDialog(session, nav, modal, session->channels().join(trimmed), QStringLiteral("JoinButton")),
              QStringLiteral("join channel"));
    };
    join->setOnPressed(submit);
    panel->setMainAction(join);
    code->setFocus();
    return modal;
}

}  // namespace qel
