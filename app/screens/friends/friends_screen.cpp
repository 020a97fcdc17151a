/*
 * Shows friends, a user search and friend requests on three tabs and carries out what is pressed
 * there. The session's Friends object is the source: its signals run the sync methods, which copy
 * its lists into the models and choose between spinner, notice and list. Presses come from the
 * delegates through onTriggered, which opens a chat or starts a coroutine that reports in a snack
 * bar; the lists then follow from the signals. Search results are the screen's own state, with
 * sequence numbers that keep a late answer from replacing a newer one.
 */
#include "screens/friends/friends_screen.h"

#include "api/friends_api.h"
#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/connection_state.h"
#include "data/friends.h"
#include "data/presence.h"
#include "screens/auth/auth_form.h"
#include "screens/common/error_texts.h"
#include "screens/common/list_pieces.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/paint_helpers.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/key_stops.h"
#include "widgets/qel_search_bar.h"
#include "widgets/qel_spinner.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qel {

namespace {

// A pill-shaped bar of equal segments, each with an optional count. A Tab stop: Left and Right
// (Home and End) choose the segment beside (the first, the last).
class SegmentBar : public QWidget {
public:
    // A count of 0 draws no pill. hasBadge only changes the pill's colours, from a pale tint to
    // solid violet.
    struct Segment {
        QString label;
        int count = 0;
        bool hasBadge = false;
    };

    // The bar reports a choice and does not move its own highlight; the owner answers with
    // setSegments, as selectTab does through syncSegments.
    explicit SegmentBar(std::function<void(int)> onSelect) : _onSelect(std::move(onSelect))
    {
        setFixedHeight(46);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        addFocusRing(this, 23);
    }
    void setSegments(QList<Segment> segments, int selected)
    {
        _segments = std::move(segments);
        _selected = selected;
        update();
    }
    QString textOf(int i) const
    {
        // value() gives an empty segment for an index out of range, and so an empty text. A label
        // with a count of 3 reads as the label, a blank and 3.
        const Segment& s = _segments.value(i);
        return s.count > 0 ? s.label + QLatin1Char(' ') + QString::number(s.count) : s.label;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF bar = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(color(palette::hairline), 1));
        p.setBrush(color(0xFF0D0F19));
        p.drawRoundedRect(bar, bar.height() / 2, bar.height() / 2);
        if (_segments.isEmpty())
            return;
        // The segments share what is left after 4 px at both ends: a widget 309 wide has a bar of
        // 308, so three segments get 100 each and start at 4.5, 104.5 and 204.5.
        const qreal w = (bar.width() - 8) / _segments.size();
        for (int i = 0; i < _segments.size(); ++i) {
            const Segment& s = _segments[i];
            const QRectF seg(bar.left() + 4 + i * w, bar.top() + 4, w, bar.height() - 8);
            const bool on = i == _selected;
            if (on) {
                p.setPen(QPen(withAlpha(palette::violet, 110), 1));
                p.setBrush(withAlpha(palette::violet, 40));
                p.drawRoundedRect(seg, seg.height() / 2, seg.height() / 2);
            }
            const QFont font = themeFont(FontFamily::dmSans, 13, on ? 700 : 500);
            const QFontMetricsF fm(font);
            const QString pill = s.count > 0 ? QString::number(s.count) : QString();
            const QFont pillFont = themeFont(FontFamily::dmSans, 10.5, 700);
            const qreal pillW = pill.isEmpty() ? 0 : QFontMetricsF(pillFont).horizontalAdvance(pill) + 12;
            const qreal total = fm.horizontalAdvance(s.label) + (pillW > 0 ? pillW + 6 : 0);
            const qreal x = seg.center().x() - total / 2;
            p.setFont(font);
            p.setPen(on ? color(palette::textPrimary) : color(palette::textMuted));
            p.drawText(QRectF(x, seg.top(), total, seg.height()), Qt::AlignLeft | Qt::AlignVCenter, s.label);
            if (pillW > 0) {
                const QRectF r(x + total - pillW, seg.center().y() - 9, pillW, 18);
                p.setPen(Qt::NoPen);
                p.setBrush(s.hasBadge ? color(palette::violet) : withAlpha(palette::violet, 45));
                p.drawRoundedRect(r, 9, 9);
                p.setFont(pillFont);
                p.setPen(s.hasBadge ? QColor(Qt::white) : color(palette::lilac));
                p.drawText(r, Qt::AlignCenter, pill);
            }
        }
    }
    // The arrows count from the current segment and do not wrap round. With three segments, Right
    // on the last gives 3, which fails the range test below; the key is still consumed. An empty
    // bar has last = -1, so no key selects anything.
    void keyPressEvent(QKeyEvent* e) override
    {
        const int last = int(_segments.size()) - 1;
        int to = -1;
        switch (e->key()) {
        case Qt::Key_Left: to = _selected - 1; break;
        case Qt::Key_Right: to = _selected + 1; break;
        case Qt::Key_Home: to = 0; break;
        case Qt::Key_End: to = last; break;
        default: QWidget::keyPressEvent(e); return;
        }
        // With a modifier held the combination is not the bar's, and the base class lets it travel
        // on to the parent.
        if (e->modifiers() != Qt::NoModifier) {
            QWidget::keyPressEvent(e);
            return;
        }
        if (to >= 0 && to <= last && to != _selected)
            _onSelect(to);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (_segments.isEmpty() || e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint()))
            return;
        // Maps x to a segment with the insets used in painting, then clamps. At a width of 308
        // with three segments each is 100 wide: x = 250 gives 2, and x = 307 gives 3, which is
        // clamped to 2. Unlike the keys, a press on the chosen segment is reported too, so
        // pressing the open friends or requests tab reloads it.
        const int i = qBound(0, int((e->position().x() - 4) / ((width() - 8.0) / _segments.size())), int(_segments.size()) - 1);
        _onSelect(i);
    }

private:
    std::function<void(int)> _onSelect;
    QList<Segment> _segments;
    int _selected = 0;
};

// "Входящие" / "Исходящие" with the number of requests of each.
class RequestsChip : public QWidget {
public:
    RequestsChip(QString label, std::function<void()> onTap) : _label(std::move(label)), _onTap(std::move(onTap))
    {
        setFixedHeight(34);
        setMinimumWidth(120);
        setCursor(Qt::PointingHandCursor);
        makeKeyStop(this, 17, [this] { _onTap(); });
    }
    // The chip does not mark itself when tapped; syncRequestsState decides which one is chosen and
    // calls this for both.
    void set(int count, bool chosen)
    {
        _count = count;
        _chosen = chosen;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_chosen) {
            const QLinearGradient g = accentGradient(r);
            p.setBrush(g);
            p.setPen(Qt::NoPen);
        } else {
            p.setBrush(color(0xFF131626));
            p.setPen(QPen(color(palette::hairline), 1));
        }
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        QString text = _label;
        if (_count > 0)
            text += QStringLiteral("  ") + QString::number(_count);
        p.setFont(themeFont(FontFamily::dmSans, 12.5, 700));
        p.setPen(_chosen ? QColor(Qt::white) : color(palette::textMuted));
        p.drawText(r, Qt::AlignCenter, text);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            _onTap();
    }

private:
    QString _label;
    std::function<void()> _onTap;
    int _count = 0;
    bool _chosen = false;
};

// The column every tab lays its pieces in.
QVBoxLayout* tabColumn(QWidget* tab)
{
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    return column;
}

// Users carry no request, so their request id stays empty; the overload below fills it in, and
// onTriggered hands it back when a request is answered or cancelled.
QList<PeopleModel::Person> peopleOf(const QList<AppUser>& users)
{
    QList<PeopleModel::Person> out;
    out.reserve(users.size());
    for (const AppUser& u : users)
        out.append({u, {}});
    return out;
}

QList<PeopleModel::Person> peopleOf(const QList<FriendRequestInfo>& requests)
{
    QList<PeopleModel::Person> out;
    out.reserve(requests.size());
    for (const FriendRequestInfo& r : requests)
        out.append({r.user, r.id});
    return out;
}

// Matches a part of the display name or of the username, whatever the case: "AN" finds "Ivan". A
// missing name counts as empty and so matches nothing.
bool passesFilter(const AppUser& u, const QString& filter)
{
    if (filter.isEmpty())
        return true;
    const QString f = filter.toLower();
    return u.displayName.value_or(QString()).toLower().contains(f) || u.username.value_or(QString()).toLower().contains(f);
}

// A column at most 860 wide, centred.
QWidget* centredColumn(QWidget* content)
{
    auto* outer = new QWidget;
    auto* row = new QHBoxLayout(outer);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    content->setMaximumWidth(860);
    // The content gets the width first, up to its 860; in a window 1000 wide the 140 left over
    // goes to the two stretches, about 70 each.
    row->addWidget(content, 100);
    row->addStretch();
    return outer;
}

// The page numbers are the order in which sectionStack adds its widgets, so both must change
// together. The search tab has its own stack of two pages and does not use them.
enum Page { spinnerPage = 0, noticePage = 1, listPage = 2 };

// Hands the new notice back through the reference, so the caller can refill it later; the stack
// owns it together with the list and the spinner.
QStackedWidget* sectionStack(CenteredNotice*& notice, QListView* list)
{
    auto* stack = new QStackedWidget;
    stack->addWidget(new QelSpinner(26));
    notice = new CenteredNotice({}, {}, {});
    stack->addWidget(notice);
    stack->addWidget(list);
    return stack;
}

QString placeholderOf(QStackedWidget* stack, CenteredNotice* notice)
{
    switch (stack->currentIndex()) {
    case spinnerPage: return QStringLiteral("…");
    // An error notice is set with a text but no title, so its text stands in.
    case noticePage: return notice->title().isEmpty() ? notice->text() : notice->title();
    default: return {};
    }
}

// What a pull on a list waits for: the reload of the friends or of the requests, the session
// held through it.
QCoro::Task<> awaitFriendsReload(std::shared_ptr<Session> session, bool requests)
{
    if (!session)
        co_return;
    // The reference stays valid across the await because the shared pointer is held in the
    // coroutine's frame. The LoadOutcome is dropped: the screen reads loading and error state from
    // Friends itself.
    Friends& friends = session->friends();
    QCoro::Task<LoadOutcome> reload = requests ? friends.reloadRequests() : friends.reloadFriends();
    co_await std::move(reload);
}

}  // namespace

// The widgets are built first, then the signals are connected, then the sync methods run, since
// these write to the models, stacks and labels. shared_from_this() requires that the session is
// already owned by a shared pointer.
FriendsScreen::FriendsScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent)
    : QWidget(parent),
      _nav(nav),
      _session(session.shared_from_this()),
      _friendsModel(new PeopleModel(PersonCard::friendCard, this)),
      _resultsModel(new PeopleModel(PersonCard::searchResult, this)),
      _incomingModel(new PeopleModel(PersonCard::incoming, this)),
      _outgoingModel(new PeopleModel(PersonCard::outgoing, this))
{
    setObjectName(QStringLiteral("FriendsScreen"));
    const bool embedded = route_args::Section::from(args, true).embedded;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* backdrop = new QelAmbientBackdrop(0.6, 0.5);
    layout->addWidget(backdrop);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, embedded ? 18 : 0, 20, 12);
    column->setSpacing(12);
    column->addWidget(buildHeader(embedded));
    _segments = new SegmentBar([this](int i) { selectTab(i); });
    _segments->setObjectName(QStringLiteral("SegmentBar"));
    column->addWidget(_segments);
    _tabs = new QStackedWidget;
    // The order gives the tab numbers: 0 friends, 1 search, 2 requests. selectTab, syncSegments
    // and the notice's button rely on it.
    _tabs->addWidget(buildFriendsTab());
    _tabs->addWidget(buildSearchTab());
    _tabs->addWidget(buildRequestsTab());
    column->addWidget(_tabs, 1);
    backdrop->setChild(centredColumn(content));

    Friends& friends = _session->friends();
    // A change of friends or requests also alters what a search result offers, so both signals
    // refresh the results as well.
    connect(&friends, &Friends::friendsChanged, this, [this] {
        syncFriends();
        syncSearch();
    });
    connect(&friends, &Friends::requestsChanged, this, [this] {
        syncRequests();
        syncSearch();
    });
    // Loading and errors change which page is shown, not the rows, so the models are left alone.
    connect(&friends, &Friends::loadStateChanged, this, [this] {
        syncFriendsState();
        syncRequestsState();
    });
    connect(&_session->presence(), &Presence::changed, this, &FriendsScreen::syncPresence);
    connect(&_session->connection(), &ConnectionState::changed, this, &FriendsScreen::syncPresence);
    friends.watch(this);
    // Shows what the session already holds before refresh() asks the server, and brings the search
    // tab to its idle look.
    syncFriends();
    syncRequests();
    syncSearch();
    syncPresence();
    refresh();
}

FriendsScreen::~FriendsScreen() = default;

QWidget* FriendsScreen::buildHeader(bool embedded)
{
    auto* refreshButton = new QelIconBox(QStringLiteral("refresh"), [this] { refresh(); });
    refreshButton->setObjectName(QStringLiteral("RefreshButton"));
    if (!embedded) {
        AppBar bar = makeAppBar(QStringLiteral("Контакты и друзья"), {});
        refreshButton->setTooltipText(QStringLiteral("Обновить"));
        bar.actions->addWidget(refreshButton);
        return bar.bar;
    }
    refreshButton->setTooltipText(QStringLiteral("Обновить контакты"));
    refreshButton->setBoxSize(40);
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new QelEyebrow(QStringLiteral("КОНТАКТЫ И ПОИСК")));
    titles->addWidget(makeText(QStringLiteral("Друзья"), 30, 800, palette::textPrimary, FontFamily::manrope));
    row->addLayout(titles);
    row->addStretch();
    row->addWidget(refreshButton, 0, Qt::AlignBottom);
    return header;
}

QListView* FriendsScreen::makeList(PeopleModel* model)
{
    auto* list = new QListView;
    list->setModel(model);
    auto* delegate = new PeopleDelegate(list);
    list->setItemDelegate(delegate);
    setUpListView(list);
    // Each list binds its own card kind here, so one onTriggered serves the four lists and finds
    // the model again from the kind.
    const PersonCard card = model->card();
    connect(delegate, &PeopleDelegate::triggered, this,
            [this, card](int row, PersonButton button) { onTriggered(card, row, button); });
    // Enter on a friend or a search result does what its chat (or "Добавить") button does.
    if (card == PersonCard::friendCard || card == PersonCard::searchResult) {
        addListKeys(list, {}, [this, model, card](const QModelIndex& index) {
            PersonButton button = PersonButton::chat;
            if (card == PersonCard::searchResult) {
                // The model's answer decides, so Enter follows the relations set by syncSearch.
                // PersonButton::none passes through onTriggered without effect.
                const PeopleModel::ResultAction action = model->resultAction(model->person(index.row()).user);
                button = action == PeopleModel::ResultAction::add    ? PersonButton::add
                         : action == PeopleModel::ResultAction::chat ? PersonButton::chat
                                                                     : PersonButton::none;
            }
            onTriggered(card, index.row(), button);
        });
    }
    return list;
}

QWidget* FriendsScreen::buildFriendsTab()
{
    auto* tab = new QWidget;
    QVBoxLayout* column = tabColumn(tab);
    _filterBar = new QelSearchBar(QStringLiteral("Поиск среди друзей..."));
    _filterBar->setObjectName(QStringLiteral("FriendFilter"));
    _filterBar->setOnChanged([this](const QString& text) {
        _friendFilter = text;
        syncFriends();
    });
    column->addWidget(_filterBar);
    QListView* list = makeList(_friendsModel);
    list->setObjectName(QStringLiteral("FriendsList"));
    new PullToRefresh(list, [this] { return awaitFriendsReload(_session, false); });
    _friendsBody = sectionStack(_friendsNotice, list);
    column->addWidget(_friendsBody, 1);
    return tab;
}

QWidget* FriendsScreen::buildSearchTab()
{
    auto* tab = new QWidget;
    QVBoxLayout* column = tabColumn(tab);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // Shared with the search bar, so the arrow button reads the text that stands in the field.
    _searchController = new QelTextController(this);
    _searchBar = new QelSearchBar(QStringLiteral("@username или имя..."));
    _searchBar->setObjectName(QStringLiteral("UserSearch"));
    _searchBar->setController(_searchController);
    // Typing goes through onSearchTextChanged, which waits for two characters; submitting and the
    // arrow button search at once, even for one.
    _searchBar->setOnChanged([this](const QString& text) { onSearchTextChanged(text); });
    _searchBar->setOnSubmitted([this](const QString& text) { spawn(performSearch(text), QStringLiteral("user search")); });
    row->addWidget(_searchBar, 1);
    auto* go = new QelIconBox(QStringLiteral("arrow_forward"),
                              [this] { spawn(performSearch(_searchController->text()), QStringLiteral("user search")); });
    go->setObjectName(QStringLiteral("SearchButton"));
    go->setTooltipText(QStringLiteral("Искать"));
    go->setBoxSize(42);
    row->addWidget(go);
    column->addLayout(row);
    _searchSpinner = new QelSpinner(22);
    _searchSpinner->setFixedHeight(34);
    column->addWidget(_searchSpinner);
    _searchErrorLabel = makeText(QString(), 13, 500, palette::error, FontFamily::dmSans, true);
    _searchErrorLabel->setObjectName(QStringLiteral("SearchError"));
    column->addWidget(_searchErrorLabel);
    _searchBody = new QStackedWidget;
    // Page 0 is the hint and page 1 the results; syncSearch and listOf use these numbers.
    _searchBody->addWidget(new CenteredNotice(QStringLiteral("search"), {}, QStringLiteral("Введите юзернейм для поиска собеседников")));
    QListView* list = makeList(_resultsModel);
    list->setObjectName(QStringLiteral("SearchResults"));
    _searchBody->addWidget(list);
    column->addWidget(_searchBody, 1);
    return tab;
}

QWidget* FriendsScreen::buildRequestsTab()
{
    auto* tab = new QWidget;
    QVBoxLayout* column = tabColumn(tab);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    // Index 0 is incoming and 1 outgoing in the labels, the chips, the bodies, the notices and the
    // inner stack, so the order must stay the same throughout.
    const QString labels[] = {QStringLiteral("Входящие"), QStringLiteral("Исходящие")};
    for (int i = 0; i < 2; ++i) {
        auto* chip = new RequestsChip(labels[i], [this, i] { selectRequestsView(i); });
        chip->setObjectName(QStringLiteral("RequestsChip%1").arg(i));
        _requestChips.append(chip);
        chips->addWidget(chip);
    }
    chips->addStretch();
    column->addLayout(chips);
    auto* views = new QStackedWidget;
    views->setObjectName(QStringLiteral("RequestViews"));
    QListView* incoming = makeList(_incomingModel);
    incoming->setObjectName(QStringLiteral("IncomingList"));
    QListView* outgoing = makeList(_outgoingModel);
    outgoing->setObjectName(QStringLiteral("OutgoingList"));
    for (QListView* requests : {incoming, outgoing})
        new PullToRefresh(requests, [this] { return awaitFriendsReload(_session, true); });
    _requestsBody[0] = sectionStack(_requestsNotice[0], incoming);
    _requestsBody[1] = sectionStack(_requestsNotice[1], outgoing);
    views->addWidget(_requestsBody[0]);
    views->addWidget(_requestsBody[1]);
    column->addWidget(views, 1);
    return tab;
}

QListView* FriendsScreen::listOf(PersonCard card) const
{
    switch (card) {
    case PersonCard::friendCard: return static_cast<QListView*>(_friendsBody->widget(listPage));
    case PersonCard::searchResult: return static_cast<QListView*>(_searchBody->widget(1));
    case PersonCard::incoming: return static_cast<QListView*>(_requestsBody[0]->widget(listPage));
    case PersonCard::outgoing: return static_cast<QListView*>(_requestsBody[1]->widget(listPage));
    }
    return nullptr;
}

void FriendsScreen::refresh()
{
    if (!_session)
        return;
    Friends& friends = _session->friends();
    _session->steps().spawn(friends.reloadFriends(), QStringLiteral("friends"));
    _session->steps().spawn(friends.reloadRequests(), QStringLiteral("friend requests"));
}

// The tab and its highlight change at once, with the data already held; the reload follows and its
// results arrive through the signals. The search tab has nothing to reload.
void FriendsScreen::selectTab(int index)
{
    _tabIndex = qBound(0, index, 2);
    _tabs->setCurrentIndex(_tabIndex);
    syncSegments();
    if (!_session)
        return;
    if (_tabIndex == 0)
        _session->steps().spawn(_session->friends().reloadFriends(), QStringLiteral("friends"));
    else if (_tabIndex == 2)
        _session->steps().spawn(_session->friends().reloadRequests(), QStringLiteral("friend requests"));
}

void FriendsScreen::selectRequestsView(int index)
{
    _requestsView = qBound(0, index, 1);
    // Adding a page to a QStackedWidget makes the stack its parent, so the views stack is reached
    // from the first body without a member of its own.
    static_cast<QStackedWidget*>(_requestsBody[0]->parentWidget())->setCurrentIndex(_requestsView);
    syncRequestsState();
}

QString FriendsScreen::segmentText(int index) const
{
    return static_cast<SegmentBar*>(_segments)->textOf(index);
}

QString FriendsScreen::friendsPlaceholder() const
{
    return placeholderOf(_friendsBody, _friendsNotice);
}

QString FriendsScreen::requestsPlaceholder(int view) const
{
    return placeholderOf(_requestsBody[view], _requestsNotice[view]);
}

void FriendsScreen::syncSegments()
{
    if (!_session)
        return;
    const Friends& friends = _session->friends();
    // The number counts both directions, but the solid badge needs an incoming one: 2 incoming and
    // 1 outgoing give a solid 3, 3 outgoing alone a pale 3.
    const int requests = int(friends.incoming().size() + friends.outgoing().size());
    static_cast<SegmentBar*>(_segments)
        ->setSegments({{QStringLiteral("Друзья"), int(friends.friends().size()), false},
                       {QStringLiteral("Поиск"), 0, false},
                       {QStringLiteral("Заявки"), requests, !friends.incoming().isEmpty()}},
                      _tabIndex);
}

// Filters, fills the model and then picks the page, in that order, because syncFriendsState judges
// by the model's row count.
void FriendsScreen::syncFriends()
{
    if (!_session)
        return;
    const Friends& friends = _session->friends();
    QList<AppUser> shown;
    for (const AppUser& f : friends.friends())
        if (passesFilter(f, _friendFilter))
            shown.append(f);
    _friendsModel->setPeople(peopleOf(shown));
    syncFriendsState();
}

void FriendsScreen::syncFriendsState()
{
    if (!_session)
        return;
    const Friends& friends = _session->friends();
    const bool none = _friendsModel->rowCount() == 0;
    // Reloads keep what is shown: the spinner and the error stand in for the list only while it
    // has nothing (the live refresh of the requests would make them flicker otherwise).
    if (friends.isLoadingFriends() && !friends.hasServerFriends()) {
        _friendsBody->setCurrentIndex(spinnerPage);
    } else if (friends.friendsError() && none) {
        _friendsNotice->setContent({}, {}, errorText(friends.friendsError()));
        _friendsNotice->setTextColour(palette::error);
        // The same notice serves the empty list, whose button must go when an error takes its
        // place.
        _friendsNotice->setAction({}, {}, 0, {});
        _friendsBody->setCurrentIndex(noticePage);
    } else if (!none) {
        _friendsBody->setCurrentIndex(listPage);
    } else {
        _friendsNotice->setContent(QStringLiteral("group"), QStringLiteral("Список друзей пуст"),
                                   QStringLiteral("Найдите собеседников по юзернейму во вкладке «Поиск»."));
        _friendsNotice->setTextColour(palette::textMuted);
        _friendsNotice->setAction(QStringLiteral("Перейти в Поиск"), QStringLiteral("person_search"), 190, [this] {
            _tabIndex = 1;
            _tabs->setCurrentIndex(1);
            syncSegments();
        });
        _friendsBody->setCurrentIndex(noticePage);
    }
    syncSegments();
}

void FriendsScreen::syncRequests()
{
    if (!_session)
        return;
    const Friends& friends = _session->friends();
    _incomingModel->setPeople(peopleOf(friends.incoming()));
    _outgoingModel->setPeople(peopleOf(friends.outgoing()));
    syncRequestsState();
}

// Updates both views, the hidden one too, so that a tap on the other chip finds it ready. Within a
// view an error appears only when there are no rows; with rows the list stays. These notices are
// given no action, so there is no button to hide.
void FriendsScreen::syncRequestsState()
{
    if (!_session)
        return;
    const Friends& friends = _session->friends();
    const int counts[] = {int(friends.incoming().size()), int(friends.outgoing().size())};
    for (int view = 0; view < 2; ++view) {
        static_cast<RequestsChip*>(_requestChips[view])->set(counts[view], view == _requestsView);
        CenteredNotice* notice = _requestsNotice[view];
        if (friends.isLoadingRequests() && !friends.hasServerRequests()) {
            _requestsBody[view]->setCurrentIndex(spinnerPage);
        } else if (friends.requestsError() && counts[view] == 0) {
            notice->setContent({}, {}, errorText(friends.requestsError()));
            notice->setTextColour(palette::error);
            _requestsBody[view]->setCurrentIndex(noticePage);
        } else if (counts[view] > 0) {
            _requestsBody[view]->setCurrentIndex(listPage);
        } else {
            if (view == 0)
                notice->setContent(QStringLiteral("mail"), QStringLiteral("Нет новых заявок в друзья"), {});
            else
                notice->setContent(QStringLiteral("outbox"), QStringLiteral("Нет исходящих заявок"),
                                   QStringLiteral("Вы ещё не отправляли заявок в друзья.\nНайдите пользователя через поиск и "
                                                  "отправьте запрос."));
            notice->setTextColour(palette::textMuted);
            _requestsBody[view]->setCurrentIndex(noticePage);
        }
    }
    syncSegments();
}

void FriendsScreen::syncSearch()
{
    if (_session) {
        // The friend ids and the sent request ids are handed to the model before the people, so
        // the new rows are set against current relations.
        QSet<QString> friendIds;
        for (const AppUser& f : _session->friends().friends())
            friendIds.insert(f.id);
        _resultsModel->setRelations(friendIds, _session->friends().sentRequestIds());
    }
    _resultsModel->setPeople(peopleOf(_searchResults));
    _searchSpinner->setVisible(isSearching());
    _searchErrorLabel->setText(_searchError.value_or(QString()));
    _searchErrorLabel->setVisible(_searchError.has_value());
    // The hint is held back while a search runs, so the list page does not give way to it between
    // two answers.
    _searchBody->setCurrentIndex(_searchResults.isEmpty() && !isSearching() ? 0 : 1);
}

void FriendsScreen::syncPresence()
{
    if (!_session)
        return;
    const QSet<QString>& online = _session->presence().onlineUserIds();
    const bool connected = _session->connection().isConnected();
    for (PeopleModel* m : {_friendsModel, _resultsModel, _incomingModel})
        m->setPresence(online, connected);
}

void FriendsScreen::onSearchTextChanged(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        // Answers still on their way belong to a query that is gone: they must not refill the list.
        _appliedSearch = _searchSeq;
        _searchResults.clear();
        _searchError.reset();
        syncSearch();
        return;
    }
    // One character changes nothing: earlier results stay until a second one is typed or the field
    // is emptied. Each longer change starts its own search, and performSearch sorts out the
    // overlapping answers.
    if (text.size() >= 2)
        spawn(performSearch(text), QStringLiteral("user search"));
}

QCoro::Task<> FriendsScreen::performSearch(QString query)
{
    QString normalised = query.trimmed();
    // Drops every @, not just a leading one: " @anna " becomes "anna", and a lone "@" counts as
    // empty.
    normalised.remove(QLatin1Char('@'));
    if (normalised.isEmpty()) {
        // Marks the searches started so far as answered, so none of them can fill the list that is
        // cleared here.
        _appliedSearch = _searchSeq;
        _searchResults.clear();
        syncSearch();
        co_return;
    }
    if (!_session)
        co_return;
    // Numbers the searches in the order they start. If 1 and 2 overlap and 2 ends first,
    // _appliedSearch becomes 2 and the answer of 1 is dropped, as 1 is not greater than 2.
    const quint64 seq = ++_searchSeq;
    // A counter and not a flag, since several searches can run at once.
    ++_runningSearches;
    _searchError.reset();
    syncSearch();
    QString failure;
    // Stores the text instead of showing it, because a search that is out of date must not report
    // its error. The captured local lives in the coroutine's frame until the end.
    const ShowFailure show = [&failure](const QString& text) { failure = text; };
    // What follows the await uses members of the screen, so the step must stay under a guard tied
    // to it.
    const std::optional<QList<AppUser>> found =
        co_await reported(whileShown(this), keeping(_session, _session->friendsApi().searchUsers(normalised)), show);
    // Counted down before the sequence test, so that a search whose answer is dropped is counted
    // off too.
    --_runningSearches;
    // An older search that ends late does not replace a newer one's answer.
    if (seq > _appliedSearch) {
        _appliedSearch = seq;
        // A failed search leaves the earlier results in place and sets the error label above them.
        if (found)
            _searchResults = *found;
        else
            _searchError = failure;
    }
    syncSearch();
}

// The user is passed by value to outlive the model row it came from. On success only the snack bar
// is shown here; the changed lists arrive through the signals of Friends.
QCoro::Task<> FriendsScreen::sendFriendRequest(AppUser user)
{
    if (!_session)
        co_return;
    const ShowFailure show = snackBarOver(this, {}, palette::errorContainer);
    const bool sent = co_await reported(whileShown(this), keeping(_session, _session->friends().sendRequest(user)), show);
    if (!sent)
        co_return;
    // Prefers the username, as in @anna; label() is used when it is missing or empty.
    const QString who = user.username && !user.username->isEmpty() ? QLatin1Char('@') + *user.username : user.label();
    QelSnackBar::show(this, QStringLiteral("Заявка отправлена пользователю ") + who, 4000, QelSnackBar::kGrey);
}

QCoro::Task<> FriendsScreen::respondRequest(FriendRequestInfo request, bool accept)
{
    if (!_session)
        co_return;
    const ShowFailure show = snackBarOver(this, {}, palette::errorContainer);
    const bool answered = co_await reported(whileShown(this), keeping(_session, _session->friends().respond(request, accept)), show);
    // A successful decline is silent; a failure of either answer shows the error.
    if (answered && accept)
        QelSnackBar::show(this, QStringLiteral("Заявка от ") + request.user.label() + QStringLiteral(" принята"), 4000);
}

QCoro::Task<> FriendsScreen::cancelOutgoingRequest(FriendRequestInfo request)
{
    if (!_session)
        co_return;
    const ShowFailure show = snackBarOver(this, {}, palette::errorContainer);
    const bool cancelled = co_await reported(whileShown(this), keeping(_session, _session->friends().cancel(request)), show);
    if (cancelled)
        QelSnackBar::show(this, QStringLiteral("Заявка отменена"), 4000);
}

void FriendsScreen::openChatWith(const AppUser& user)
{
    _nav.openChat(user);
}

void FriendsScreen::onTriggered(PersonCard card, int row, PersonButton button)
{
    PeopleModel* model = nullptr;
    switch (card) {
    case PersonCard::friendCard: model = _friendsModel; break;
    case PersonCard::searchResult: model = _resultsModel; break;
    case PersonCard::incoming: model = _incomingModel; break;
    case PersonCard::outgoing: model = _outgoingModel; break;
    }
    // The row may be out of date if the list changed after it was reported, so it is checked
    // before use.
    if (row < 0 || row >= model->rowCount())
        return;
    // Copied, because the steps started below go on after the model may have been refilled.
    const PeopleModel::Person person = model->person(row);
    // For friends and search results the id is empty; accept, decline and cancel are the cases
    // that use the request.
    FriendRequestInfo request{person.requestId, person.user};
    switch (button) {
    // A press on the card itself does the same as its chat button.
    case PersonButton::card:
    case PersonButton::chat: openChatWith(person.user); break;
    case PersonButton::add: spawn(sendFriendRequest(person.user), QStringLiteral("friend request")); break;
    case PersonButton::accept: spawn(respondRequest(request, true), QStringLiteral("accept request")); break;
    case PersonButton::decline: spawn(respondRequest(request, false), QStringLiteral("decline request")); break;
    case PersonButton::cancel: spawn(cancelOutgoingRequest(request), QStringLiteral("cancel request")); break;
    case PersonButton::none: break;
    }
}

}  // namespace qel
