#include "shell/messenger_app.h"

#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "core/app_lock.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "desktop/desktop_window_service.h"
#include "islands/dynamic_audio_island.h"
#include "islands/floating_island_view.h"
#include "media/audio_player_service.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_spinner.h"
#include "widgets/qel_title_bar.h"

#include <QEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <QVBoxLayout>

namespace qel {

namespace {

// The wait for the PIN, as a step that guarded() can wait for.
QCoro::Task<> unlockingOf(AppLock& lock)
{
    auto unlocked = qCoro(&lock, &AppLock::unlocked);
    co_await unlocked;
}

// The session of `user`, opened and connected whether or not the application waits for it.
QCoro::Task<> openConnected(AppRoot& root, QString token, AppUser user)
{
    const std::shared_ptr<Session> session = co_await root.openSession(std::move(token), std::move(user), true);
    session->connectSocket();
}

// A centred circular progress indicator on the page background, with a line under it while the
// start-up waits for the server.
class LoadingPage : public QWidget {
public:
    LoadingPage()
    {
        setObjectName(QStringLiteral("LoadingPage"));
        setFont(themeFont(FontFamily::dmSans, 13, 500));
        _turn.start();
    }

    void setNotice(const QString& text)
    {
        _notice = text;
        update();
    }
    QString notice() const { return _notice; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), color(0xFF08090E));
        const QRectF r(width() / 2.0 - 18, height() / 2.0 - 18, 36, 36);
        paintSpinnerArc(p, r, _turn.angle(), 4, color(0xFF8582FC));
        if (!_notice.isEmpty()) {
            p.setPen(color(palette::textMuted));
            p.drawText(QRectF(24, r.bottom() + 20, width() - 48, 60), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                       _notice);
        }
    }

private:
    SpinnerTurn _turn{10, [this] { update(); }};
    QString _notice;
};

// Routes shown while nobody is signed in: the pages that stay when a session ends.
bool isSignedOutRoute(const QString& route)
{
    return route == routes::login || route == routes::registration || route == routes::verifyEmail;
}

// Paints the page background behind the pages.
class Backdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color(palette::midnight)); }
};

}  // namespace

// ---------------------------------------------------------------- RootOverlayShell

RootOverlayShell::RootOverlayShell(DesktopWindowService& desktop, QWidget* parent) : QWidget(parent)
{
    _modes = new QStackedLayout(this);
    _modes->setContentsMargins(0, 0, 0, 0);

    _frame = new Backdrop;
    auto* column = new QVBoxLayout(_frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _titleBar = new QelTitleBar(QStringLiteral("Qel"));
    DesktopWindowService* windows = &desktop;
    connect(_titleBar, &QelTitleBar::minimizeRequested, this,
            [windows] { spawn(windows->handleMinimizeRequest(), QStringLiteral("minimise")); });
    connect(_titleBar, &QelTitleBar::closeRequested, this,
            [windows] { spawn(windows->handleCloseRequest(), QStringLiteral("close")); });
    column->addWidget(_titleBar);
    // Room under the title bar for the island's card while it shows: the pages begin below it,
    // so that none of their controls lies under the card.
    _islandBand = new QWidget;
    _islandBand->setFixedHeight(0);
    column->addWidget(_islandBand);
    _body = new QWidget;
    column->addWidget(_body, 1);
    _body->installEventFilter(this);

    _overlay = new QWidget(_body);
    _overlay->setObjectName(QStringLiteral("OverlayLayer"));
    _overlay->setAttribute(Qt::WA_TransparentForMouseEvents);  // until a dialog is placed in it
    _overlay->installEventFilter(this);
    // The music island over the title bar and the pages: hidden while no island session runs.
    _island = new DynamicAudioIsland(_frame);
    connect(_island, &DynamicAudioIsland::reachChanged, this,
            [this](int reach) { _islandBand->setFixedHeight(std::max(0, reach - _titleBar->height())); });

    _floatingView = new DesktopFloatingIslandView(desktop);

    _modes->addWidget(_frame);
    _modes->addWidget(_floatingView);

    auto& floating = desktop.floatingModeNotifier();
    connect(&floating, &BoolNotifier::changed, this, &RootOverlayShell::applyFloatingMode);
    applyFloatingMode(floating.value());
}

void RootOverlayShell::setChild(QWidget* child)
{
    if (_child == child)
        return;
    _child = child;
    if (child) {
        child->setParent(_body);
        child->show();
    }
    _overlay->raise();
    layoutLayers();
}

void RootOverlayShell::setPlayer(AudioPlayerService* player)
{
    _island->setPlayer(player);
    _floatingView->setPlayer(player);
}

bool RootOverlayShell::showsFloatingIsland() const
{
    return _modes->currentWidget() == _floatingView;
}

void RootOverlayShell::applyFloatingMode(bool floating)
{
    _modes->setCurrentWidget(floating ? _floatingView : _frame);
}

void RootOverlayShell::layoutLayers()
{
    const QRect area = _body->rect();
    if (_child)
        _child->setGeometry(area);
    _overlay->setGeometry(area);
    _overlay->raise();
    _island->relayout();
    // Dialogs in the overlay layer take the pointer only while there are any.
    _overlay->setAttribute(Qt::WA_TransparentForMouseEvents, _overlay->children().isEmpty());
}

void RootOverlayShell::resizeEvent(QResizeEvent*)
{
    layoutLayers();
}

bool RootOverlayShell::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == _body && event->type() == QEvent::Resize) ||
        (watched == _overlay && (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved)))
        layoutLayers();
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- MessengerApp

MessengerApp::MessengerApp(AppRoot& root, std::function<void(Navigator&)> registerPages, QWidget* parent)
    : QWidget(parent), _root(root)
{
    setWindowTitle(QStringLiteral("Qel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _shell = new RootOverlayShell(root.desktop());
    layout->addWidget(_shell);
    _pages = new PageStack;
    _pages->push(new LoadingPage);
    _shell->setChild(_pages);
    _navigator = new Navigator(_pages, this);
    _navigator->setSessionSource([&root] { return root.session(); });
    if (registerPages)
        registerPages(*_navigator);

    connect(&root, &AppRoot::sessionChanged, this,
            [this](Session* session) { _shell->setPlayer(session ? &session->player() : nullptr); });
    _shell->setPlayer(root.session() ? &root.session()->player() : nullptr);
    connect(&root, &AppRoot::sessionRejected, this, [this] {
        // Only once a signed-in page is showing; during start-up the user refresh handles it.
        if (_ready)
            spawn(signOutRejected(), QStringLiteral("rejected session"));
    });
    // However a session ends (a sign-out from the settings, a rejected token), no page of it is
    // left on screen: they go before it closes, and the sign-in page is the only one.
    connect(&root, &AppRoot::sessionChanged, this, [this](Session* session) {
        if (_ready && !session)
            leaveSignedInPages();
    });
    spawn(startUp(), QStringLiteral("start-up"));
}

void MessengerApp::leaveSignedInPages()
{
    for (int i = 0; i < _pages->depth(); ++i) {
        if (!isSignedOutRoute(_pages->widget(i)->property("qelRoute").toString())) {
            _navigator->replaceAll(routes::login);
            return;
        }
    }
}

QCoro::Task<> MessengerApp::signOutRejected()
{
    // The pages of the session go first, so none of them sees it closed; then the session ends
    // (its call hung up before its socket closes) and its token is forgotten.
    leaveSignedInPages();
    co_await _root.signOut();
}

QCoro::Task<> MessengerApp::startUp()
{
    AppRoot& root = _root;
    AppLock& lock = root.appLock();
    if (!lock.isUnlocked()) {
        // With a PIN set on this device nothing of a session starts before it is given.
        QWidget* lockPage = _navigator->make(routes::appLock);
        _pages->push(lockPage);
        co_await guarded(this, unlockingOf(lock));
        _pages->remove(lockPage);
    }
    StoredSession stored;
    try {
        stored = co_await guarded(this, root.loadStoredSession());
    } catch (const std::exception& e) {
        // An unreadable stored session must not leave the loading page up forever.
        Log::error(QStringLiteral("App"), QStringLiteral("The stored session cannot be loaded"), QString::fromUtf8(e.what()));
        stored.unreadable = true;
    }
    _sessionUnreadable = stored.unreadable;
    if (!_sessionUnreadable) {
        root.warmupServer();
        if (stored.token) {
            std::shared_ptr<Session> session = co_await root.openSession(*stored.token, stored.user.value_or(AppUser()), false);
            Account::Refresh refreshed = co_await guarded(this, session->account().refresh());
            // Without the user's record nothing says which page is theirs: a complete account
            // must not land in the onboarding steps because the server was away. Wait for it.
            auto delay = std::chrono::seconds(2);
            while (refreshed == Account::Refresh::offline && !stored.user) {
                if (auto* loading = dynamic_cast<LoadingPage*>(_pages->top()))
                    loading->setNotice(QStringLiteral("Нет связи с сервером. Вход продолжится, как только он ответит."));
                co_await guarded(this, QCoro::sleepFor(delay));
                if (session->isClosed())
                    co_return;
                delay = std::min(delay * 2, std::chrono::seconds(30));
                refreshed = co_await guarded(this, session->account().refresh());
            }
            if (refreshed == Account::Refresh::rejected) {
                co_await guarded(this, root.signOut());
            } else if (stored.user) {
                session->connectSocket();
            } else if (refreshed == Account::Refresh::updated) {
                // Only now is it known whose session this is: its stores are that user's.
                co_await guarded(this, openConnected(root, *stored.token, session->account().user()));
            }
        }
    }
    _ready = true;
    _pages->replaceAll(_navigator->make(startRoute()));
    Q_EMIT ready();
}

QString MessengerApp::startRoute() const
{
    Session* session = _root.session();
    if (_sessionUnreadable || !session)
        return routes::login;
    return Navigator::routeForUser(session->account().id().isEmpty() ? nullptr : &session->account().user());
}

}  // namespace qel
