#include "screens/main/main_layout.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "data/friends.h"
#include "data/local_messages.h"
#include "desktop/desktop_window_service.h"
#include "desktop/notification_service.h"
#include "e2ee/vault_service.h"
#include "media/audio_player_service.h"
#include "screens/main/call_overlay.h"
#include "screens/main/main_navigation.h"
#include "screens/main/vault_prompt.h"
#include "theme/app_theme.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_overlay.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qel {

namespace {

const char* const kConversationProperty = "qelConversation";

// A plain area on the page background, with a 1-pixel border on its right where asked.
class Pane : public QWidget {
public:
    explicit Pane(bool rightBorder = false) : _rightBorder(rightBorder) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), color(palette::midnight));
        if (_rightBorder)
            p.fillRect(QRect(width() - 1, 0, 1, height()), color(palette::hairline));
    }

private:
    bool _rightBorder;
};

QString sectionRoute(Section section)
{
    switch (section) {
    case Section::chats: return routes::chatsSection;
    case Section::calls: return routes::callsSection;
    case Section::friends: return routes::friendsSection;
    case Section::settings: return routes::settingsSection;
    case Section::music: return routes::musicSection;
    }
    return {};
}

QString peerKey(const QString& id)
{
    return QStringLiteral("peer:") + id;
}

QString channelKey(const QString& id)
{
    return QStringLiteral("channel:") + id;
}

// Takes a screen out of the layout for good; it is deleted later and counts as gone at once.
void letGo(QPointer<QWidget>& screen)
{
    if (!screen)
        return;
    if (auto* stack = qobject_cast<QStackedWidget*>(screen->parentWidget()))
        stack->removeWidget(screen);
    retirePage(screen);
    screen = nullptr;
}

}  // namespace

MainLayout::MainLayout(Session& session, Navigator& nav, const Navigator::Args&, QWidget* parent)
    : QWidget(parent), _session(session.shared_from_this()), _nav(&nav), _lastCallStatus(session.calls().status())
{
    setObjectName(QStringLiteral("MainLayout"));
    _arrangements = new QStackedLayout(this);
    _arrangements->setContentsMargins(0, 0, 0, 0);

    // Wide.
    _wideRoot = new Pane;
    auto* wideRow = new QHBoxLayout(_wideRoot);
    wideRow->setContentsMargins(0, 0, 0, 0);
    wideRow->setSpacing(0);
    _rail = new NavigationRail;
    wideRow->addWidget(_rail);
    _wideContent = new QStackedWidget;
    wideRow->addWidget(_wideContent, 1);
    _split = new Pane;
    auto* splitRow = new QHBoxLayout(_split);
    splitRow->setContentsMargins(0, 0, 0, 0);
    splitRow->setSpacing(0);
    auto* middleFrame = new Pane(true);
    middleFrame->setObjectName(QStringLiteral("MiddlePane"));
    middleFrame->setFixedWidth(kMiddlePaneWidth);
    auto* middleColumn = new QVBoxLayout(middleFrame);
    middleColumn->setContentsMargins(0, 0, 1, 0);
    _middle = new QStackedWidget;
    middleColumn->addWidget(_middle);
    _middleEmpty = new Pane;
    _middle->addWidget(_middleEmpty);
    splitRow->addWidget(middleFrame);
    _stage = new QStackedWidget;
    _stage->setObjectName(QStringLiteral("Stage"));
    _backdrop = new QelAmbientBackdrop(0.95, 0.9);
    _backdrop->setObjectName(QStringLiteral("StageBackdrop"));
    _stage->addWidget(_backdrop);
    splitRow->addWidget(_stage, 1);
    _wideContent->addWidget(_split);
    _full = new QStackedWidget;
    _wideContent->addWidget(_full);
    _arrangements->addWidget(_wideRoot);

    // Narrow.
    _narrowRoot = new Pane;
    auto* narrowColumn = new QVBoxLayout(_narrowRoot);
    narrowColumn->setContentsMargins(0, 0, 0, 0);
    narrowColumn->setSpacing(0);
    _narrowSections = new QStackedWidget;
    narrowColumn->addWidget(_narrowSections, 1);
    _bottomBar = new BottomNavBar;
    narrowColumn->addWidget(_bottomBar);
    _arrangements->addWidget(_narrowRoot);

    connect(_rail, &NavigationRail::sectionChosen, this, &MainLayout::showSection);
    connect(_bottomBar, &BottomNavBar::sectionChosen, this, &MainLayout::showSection);

    // Requests of the screens inside (a list, a friend, a search hit, a close button).
    connect(&nav, &Navigator::chatRequested, this, [this](const AppUser& peer, const QString& messageId) {
        openChat(peer, messageId);
    });
    connect(&nav, &Navigator::channelRequested, this, [this](const ChannelInfo& channel) { openChannel(channel); });
    connect(&nav, &Navigator::conversationCloseRequested, this, [this] { closeConversation(); });
    connect(&nav, &Navigator::sectionRequested, this, [this](Section s) {
        if (stillShown())
            showSection(s);
    });

    AppRoot& root = session.root();
    connect(&session.calls(), &CallService::changed, this, &MainLayout::onCallChanged);
    // Said in the window: the log lives on the same full disk. A notice, so that the bar of the
    // very message that could not be kept, raised at the same moment, does not take its place.
    connect(&session, &Session::diskFull, this, [this] {
        if (_diskFullShown)
            return;
        _diskFullShown = true;
        QelSnackBar::showNotice(this, Session::diskFullText(), 6000, 0xFF93000A);
    });
    connect(&root.notifications(), &NotificationService::notification, this, &MainLayout::onNotification);
    connect(&root.desktop(), &DesktopWindowService::notificationTap, this, [this](const std::optional<QString>& peerId) {
        if (peerId && !peerId->isEmpty() && stillShown())
            _session->steps().spawn(handleNotificationTap(*peerId), QStringLiteral("toast click"));
    });

    AudioPlayerService& player = session.player();
    connect(&player, &AudioPlayerService::changed, this, [this] { _rail->setPlaying(_session->player().isPlaying()); });
    _rail->setPlaying(player.isPlaying());
    Account& account = session.account();
    const auto showUser = [this](const AppUser& user) { _rail->setUser(user.label(), !user.id.isEmpty()); };
    connect(&account, &Account::changed, this, showUser);
    showUser(account.user());
    // Unread messages show on the chats tile whatever section is open.
    ConversationList& conversations = session.conversations();
    const auto showUnread = [this] {
        const int total = _session->conversations().totalUnread();
        _rail->setUnread(total);
        _bottomBar->setUnread(total);
    };
    connect(&conversations, &ConversationList::unreadChanged, this, showUnread);
    connect(&conversations, &ConversationList::listsChanged, this, showUnread);
    showUnread();
    connect(&session.connection(), &ConnectionState::changed, _rail, &NavigationRail::setOnline);
    _rail->setOnline(session.connection().isConnected());

    session.startSignedIn();
    // The screens of the sections are made once the layout knows its width (its first resize).
}

MainLayout::~MainLayout()
{
    if (_vaultPrompt)
        _vaultPrompt->dismiss();
    delete _callOverlay;
    // The lists stop highlighting what this layout had open (unless another layout took over).
    if (_nav && _nav->selectedPeerId() == _publishedPeer && _nav->selectedChannelId() == _publishedChannel)
        _nav->setSelection({}, {});
}

bool MainLayout::stillShown() const
{
    return !_session->isClosed() && pageStillShown(QPointer<QWidget>(const_cast<MainLayout*>(this)));
}

QWidget* MainLayout::stageConversation() const
{
    return _conversation;
}

QWidget* MainLayout::stageView() const
{
    return _stage->currentWidget();
}

QWidget* MainLayout::sectionView() const
{
    if (!_wide)
        return _narrowSections->currentWidget();
    if (_section == Section::chats || _section == Section::settings)
        return _middle->currentWidget();
    return _full->currentWidget();
}

// ---------------------------------------------------------------- the keyboard

namespace {

bool isTabStop(const QWidget* w)
{
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisible() && !w->focusProxy();
}

// The Tab stops under `root` in reading order: line by line from the top (stops whose middles lie
// within a few pixels of each other share a line), left to right within a line. Screens make some
// parts late (a search bar, a banner), so the order they were made in says little.
void appendStops(QList<QWidget*>& stops, QWidget* root)
{
    if (!root || !root->isVisible())
        return;
    struct Stop {
        QWidget* w;
        QPoint centre;
    };
    QList<Stop> found;
    QWidget* window = root->window();
    for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain())
        if ((w == root || root->isAncestorOf(w)) && isTabStop(w))
            found.append({w, w->mapTo(window, w->rect().center())});
    std::stable_sort(found.begin(), found.end(), [](const Stop& a, const Stop& b) { return a.centre.y() < b.centre.y(); });
    constexpr int kSameLine = 10;
    for (qsizetype start = 0; start < found.size();) {
        qsizetype end = start + 1;
        while (end < found.size() && found[end].centre.y() - found[start].centre.y() < kSameLine)
            ++end;
        std::stable_sort(found.begin() + start, found.begin() + end,
                         [](const Stop& a, const Stop& b) { return a.centre.x() < b.centre.x(); });
        start = end;
    }
    for (const Stop& s : std::as_const(found))
        stops.append(s.w);
}

// Scrolls every scroll area around `w` so that it is in view, as Qt's own Tab handling does.
void bringIntoView(QWidget* w)
{
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p))
            area->ensureWidgetVisible(w);
}

}  // namespace

QList<QWidget*> MainLayout::tabStops() const
{
    QList<QWidget*> stops;
    if (_callOverlay)
        appendStops(stops, _callOverlay->keyRegion());
    if (_wide) {
        appendStops(stops, _rail);
        if (_wideContent->currentWidget() == _split) {
            appendStops(stops, _middle->currentWidget());
            appendStops(stops, _stage->currentWidget());
        } else {
            appendStops(stops, _full->currentWidget());
        }
    } else {
        appendStops(stops, _narrowSections->currentWidget());
        appendStops(stops, _bottomBar);
    }
    return stops;
}

bool MainLayout::focusNextPrevChild(bool next)
{
    const QList<QWidget*> stops = tabStops();
    if (stops.isEmpty())
        return QWidget::focusNextPrevChild(next);
    QWidget* focus = QApplication::focusWidget();
    qsizetype at = stops.indexOf(focus);
    for (qsizetype i = stops.size() - 1; i >= 0 && at < 0 && focus; --i)
        if (stops[i]->isAncestorOf(focus))
            at = i;  // the innermost stop around a focused part that is not a stop itself
    qsizetype to = 0;
    if (at < 0)
        to = next ? 0 : stops.size() - 1;
    else
        to = (at + (next ? 1 : -1) + stops.size()) % stops.size();
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    bringIntoView(stops[to]);
    return true;
}

void MainLayout::keyPressEvent(QKeyEvent* e)
{
    // Esc that nothing inside took steps back out of the open conversation.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier && (_selectedPeer || _selectedChannel) && _wide &&
        _section == Section::chats) {
        closeConversation();
        // The keyboard goes on in the list the conversation was opened from.
        if (_wideChats)
            if (auto* list = _wideChats->findChild<QAbstractItemView*>())
                list->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget::keyPressEvent(e);
}

// ---------------------------------------------------------------- sections and arrangements

void MainLayout::showSection(Section section)
{
    if (section == _section)
        return;
    _section = section;
    apply();
    Q_EMIT sectionChanged(section);
}

void MainLayout::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    setWide(width() >= kWideWidth);
}

void MainLayout::setWide(bool wide)
{
    if (wide == _wide && _arranged)
        return;
    const bool first = !std::exchange(_arranged, true);
    _wide = wide;
    _arrangements->setCurrentWidget(wide ? _wideRoot : _narrowRoot);
    apply();
    if (!first)
        Q_EMIT arrangementChanged(wide);
}

void MainLayout::apply()
{
    if (!_arranged)
        return;
    if (_wide)
        applyWide();
    else
        applyNarrow();
    _rail->setSection(_section);
    _bottomBar->setSection(_section);
    publishSelection();
    refreshOverlay();
}

QWidget* MainLayout::makeSection(const QString& route, bool wide)
{
    const Navigator::Args args = route_args::Section{wide, wide}.toArgs();
    return _nav ? _nav->make(route, args, _session.get()) : makeStandInPage(route);
}

void MainLayout::applyWide()
{
    if (_wideVisitSection != _section) {
        // A new visit of the section: what belongs to the last one goes, this one's is made anew.
        letGo(_wideVisit);
        letGo(_wideProfile);
        _wideVisitSection = _section;
        if (_section == Section::settings) {
            _wideVisit = makeSection(routes::settingsSection, true);
            _middle->addWidget(_wideVisit);
            _wideProfile = makeSection(routes::profile, true);
            _stage->addWidget(_wideProfile);
        } else if (_section != Section::chats) {
            _wideVisit = makeSection(sectionRoute(_section), true);
            _full->addWidget(_wideVisit);
        }
    }
    switch (_section) {
    case Section::chats:
        if (!_wideChats) {
            _wideChats = makeSection(routes::chatsSection, true);
            _middle->addWidget(_wideChats);
        }
        _middle->setCurrentWidget(_wideChats);
        showConversationOnStage();
        _wideContent->setCurrentWidget(_split);
        break;
    case Section::settings:
        _middle->setCurrentWidget(_wideVisit ? _wideVisit.data() : _middleEmpty);
        _stage->setCurrentWidget(_wideProfile ? _wideProfile.data() : _backdrop);
        _wideContent->setCurrentWidget(_split);
        break;
    default:
        if (_wideVisit)
            _full->setCurrentWidget(_wideVisit);
        _wideContent->setCurrentWidget(_full);
        break;
    }
}

void MainLayout::applyNarrow()
{
    const int i = int(_section);
    if (!_narrowViews[i]) {
        _narrowViews[i] = makeSection(sectionRoute(_section), false);
        _narrowSections->addWidget(_narrowViews[i]);
    }
    _narrowSections->setCurrentWidget(_narrowViews[i]);
}

void MainLayout::showConversationOnStage()
{
    QString key;
    if (_selectedChannel)
        key = channelKey(_selectedChannel->id);
    else if (_selectedPeer)
        key = peerKey(_selectedPeer->id);
    if (key != _conversationKey) {
        // Another peer or channel: a screen of its own (history, composer, subscriptions).
        letGo(_conversation);
        _conversationKey = key;
        if (_selectedChannel) {
            _conversation = _nav ? _nav->make(routes::channel, route_args::Channel{*_selectedChannel, true}.toArgs(), _session.get())
                                 : nullptr;
        } else if (_selectedPeer) {
            const route_args::Chat chat{*_selectedPeer, std::exchange(_pendingMessageId, QString()), true};
            _conversation = _nav ? _nav->make(routes::chat, chat.toArgs(), _session.get()) : nullptr;
        }
        if (_conversation) {
            _stage->addWidget(_conversation);
            Q_EMIT conversationMade(_conversation);
        }
    }
    _stage->setCurrentWidget(_conversation ? _conversation.data() : _backdrop);
}

void MainLayout::publishSelection()
{
    if (!_nav)
        return;
    // The narrow arrangement shows no selection, and its list highlights none.
    _publishedPeer = _wide && _selectedPeer ? _selectedPeer->id : QString();
    _publishedChannel = _wide && _selectedChannel ? _selectedChannel->id : QString();
    if (stillShown())
        _nav->setSelection(_publishedPeer, _publishedChannel);
}

// ---------------------------------------------------------------- conversations

void MainLayout::openChat(const AppUser& peer, const QString& messageId)
{
    if (!stillShown())
        return;
    if (!_wide) {
        pushConversation(routes::chat, peerKey(peer.id), route_args::Chat{peer, messageId, false}.toArgs());
        return;
    }
    revealLayout();
    const bool same = !_selectedChannel && _selectedPeer && _selectedPeer->id == peer.id && _conversation;
    _selectedChannel.reset();
    _selectedPeer = peer;
    _pendingMessageId = messageId;
    const bool sectionChanges = _section != Section::chats;
    _section = Section::chats;
    apply();
    if (sectionChanges)
        Q_EMIT sectionChanged(_section);
    // Kept rather than made again, the chat takes the keyboard as a new one does.
    if (same)
        _conversation->setFocus(Qt::OtherFocusReason);
    if (same && !messageId.isEmpty()) {
        // The chat is open already: it goes to the message instead of being made again.
        _pendingMessageId.clear();
        if (_conversation->metaObject()->indexOfMethod("showMessage(QString)") >= 0)
            QMetaObject::invokeMethod(_conversation, "showMessage", Q_ARG(QString, messageId));
    }
}

void MainLayout::openChannel(const ChannelInfo& channel)
{
    if (!stillShown())
        return;
    if (!_wide) {
        pushConversation(routes::channel, channelKey(channel.id), route_args::Channel{channel, false}.toArgs());
        return;
    }
    revealLayout();
    _selectedPeer.reset();
    _selectedChannel = channel;
    const bool sectionChanges = _section != Section::chats;
    _section = Section::chats;
    apply();
    if (sectionChanges)
        Q_EMIT sectionChanged(_section);
}

void MainLayout::closeConversation()
{
    if (!stillShown())
        return;
    PageStack* stack = PageStack::of(parentWidget());
    if (stack && stack->top() != this && stack->top()->property(kConversationProperty).isValid()) {
        stack->pop();
        return;
    }
    if (!_selectedPeer && !_selectedChannel)
        return;
    _selectedPeer.reset();
    _selectedChannel.reset();
    apply();
}

void MainLayout::pushConversation(const QString& route, const QString& key, const Navigator::Args& args)
{
    PageStack* stack = PageStack::of(parentWidget());
    if (!stack && _nav)
        stack = _nav->stack();
    if (!stack || !_nav)
        return;
    if (stack->top() && stack->top()->property(kConversationProperty).toString() == key)
        return;  // that conversation is the page on top already
    QWidget* page = _nav->make(route, args, _session.get());
    page->setProperty(kConversationProperty, key);
    stack->push(page);
}

void MainLayout::revealLayout()
{
    PageStack* stack = PageStack::of(parentWidget());
    if (!stack || stack->indexOf(this) < 0)
        return;
    while (stack->top() != this && stack->pop()) {
    }
}

// ---------------------------------------------------------------- calls

void MainLayout::onCallChanged()
{
    CallService& calls = _session->calls();
    const CallStatus status = calls.status();
    const bool shown = stillShown();
    if (status != _lastCallStatus) {
        _lastCallStatus = status;
        // A call going out or connecting opens the calls section where there is room for it.
        if ((status == CallStatus::outgoingRinging || status == CallStatus::connected) && shown && _wide) {
            revealLayout();
            showSection(Section::calls);
        }
    }
    if (!shown)
        return;
    if (const std::optional<QString> notice = calls.consumeNotice(); notice && !notice->isEmpty())
        QelSnackBar::show(this, *notice, 3000, 0xFF0E1017);
    refreshOverlay();
}

Section MainLayout::sectionOnScreen() const
{
    const PageStack* stack = PageStack::of(parentWidget());
    const QWidget* top = stack ? stack->top() : nullptr;
    if (top && top != this) {
        // A page over the layout: the calls page a chat page pushed, or some other page.
        return top->property("qelRoute").toString() == routes::callsSection ? Section::calls : Section::chats;
    }
    return _section;
}

void MainLayout::refreshOverlay()
{
    if (!_callOverlay) {
        QWidget* host = floatingHostFor(this);
        if (!host || !isVisible())
            return;  // made once the layout is on screen and knows the layer it lies under
        _callOverlay = new CallOverlay(this, host);
        // Pages pushed and popped over the layout change what is on screen, and so what the
        // overlay shows.
        if (PageStack* stack = PageStack::of(parentWidget()))
            connect(stack, &QStackedWidget::currentChanged, this, [this] { refreshOverlay(); });
        connect(_callOverlay, &CallOverlay::rejectPressed, this, [this] { _session->calls().rejectCall(); });
        connect(_callOverlay, &CallOverlay::acceptPressed, this, [this] {
            _session->steps().spawn(_session->calls().acceptCall(), QStringLiteral("accept call"));
            // The calls section shows the call, in either arrangement.
            revealLayout();
            showSection(Section::calls);
        });
        connect(_callOverlay, &CallOverlay::pillPressed, this, [this] {
            PageStack* stack = PageStack::of(parentWidget());
            if (!_wide && stack && stack->top() != this && _nav) {
                // Narrow, with a page over the layout (a chat page): the calls come as a page over
                // it, the way a call from that page brought them, and the page stays below.
                _nav->push(routes::callsSection, route_args::Section{}.toArgs());
                return;
            }
            revealLayout();
            showSection(Section::calls);
        });
    }
    const CallService& calls = _session->calls();
    const std::optional<AppUser>& peer = calls.peer();
    const CallOverlayState state = stillShown() ? callOverlayState(calls.status(), peer.has_value(), sectionOnScreen())
                                                 : CallOverlayState::nothing;
    _callOverlay->show(state, peer ? peer->label() : QString(), calls.formattedDuration());
}

// ---------------------------------------------------------------- notifications

void MainLayout::onNotification(const InAppNotification& notification)
{
    if (!stillShown())
        return;
    QelSnackBar* bar = QelSnackBar::show(this, notification.title + QStringLiteral(": ") + notification.body, 3000, 0xFF0E1017);
    if (!bar)
        return;
    bar->setObjectName(QStringLiteral("InAppNotification"));
    bar->setIcon(QStringLiteral("chat"), color(palette::violet));
    bar->setRadius(14);
    if (!notification.peerId.isEmpty()) {
        const QString peerId = notification.peerId;
        bar->setOnTap(whileAlive(this, [this, peerId] {
            if (stillShown())
                _session->steps().spawn(handleNotificationTap(peerId), QStringLiteral("notification click"));
        }));
    }
}

QCoro::Task<> MainLayout::handleNotificationTap(QString peerId)
{
    const Guard shown(this, [this] { return stillShown(); });
    const std::shared_ptr<Session> session = _session;
    if (peerId.isEmpty() || !stillShown())
        co_return;
    const CallService& calls = session->calls();
    if (calls.status() == CallStatus::incomingRinging && calls.peer() && calls.peer()->id == peerId) {
        // The toast of the call ringing in: the calls section answers it.
        revealLayout();
        showSection(Section::calls);
        co_return;
    }
    // A click on an unknown sender opens nothing.
    const std::optional<AppUser> found = co_await guarded(shown, session->friends().find(peerId));
    if (!found)
        co_return;
    if (!_wide) {
        showSection(Section::chats);
        revealLayout();
    }
    openChat(*found);
}

// ---------------------------------------------------------------- the key vault on a new device

void MainLayout::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (!_arranged)
        setWide(width() >= kWideWidth);
    refreshOverlay();
    if (std::exchange(_firstShown, true))
        return;
    // After the first frame, once per session.
    QTimer::singleShot(0, this, [this] {
        if (stillShown())
            _session->steps().spawn(checkNewDeviceVaultSync(), QStringLiteral("key vault check"));
    });
}

void MainLayout::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    // Covered by a page of its own the layout keeps its overlay; taken off the stack it goes.
    refreshOverlay();
}

QCoro::Task<> MainLayout::checkNewDeviceVaultSync()
{
    const Guard shown(this, [this] { return stillShown(); });
    const std::shared_ptr<Session> session = _session;
    if (!session->takeVaultOffer())
        co_return;
    bool offer = false;
    try {
        const bool hasChats = co_await session->localMessages().anyChat();
        if (!hasChats) {
            const bool hasVault = co_await session->vault().hasRemoteVault();
            offer = hasVault;
        }
    } catch (...) {
        // Without an answer there is nothing to offer.
    }
    if (offer && shown.holds())
        showInitialVaultSyncPrompt();
}

void MainLayout::showInitialVaultSyncPrompt()
{
    _vaultPrompt = VaultPrompt::open(this, _session);
    if (!_vaultPrompt)
        return;
    connect(_vaultPrompt, &VaultPrompt::restored, this, [this] {
        if (!stillShown())
            return;
        QelSnackBar::show(this, VaultPrompt::kSuccessText, 4000, 0xFF38393F);
        rebuildAfterRestore();
    });
    connect(_vaultPrompt, &VaultPrompt::failed, this, [this](const QString& text) {
        if (stillShown())
            QelSnackBar::show(this, text, 4000, 0xFF93000A);
    });
}

void MainLayout::rebuildAfterRestore()
{
    // The lists read the restored conversations when they are made again.
    letGo(_wideChats);
    for (QPointer<QWidget>& view : _narrowViews)
        letGo(view);
    apply();
}

}  // namespace qel
