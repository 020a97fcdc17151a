#include "shell/messenger_app.h"

#include "services/api_service.h"
#include "services/audio_player_service.h"
#include "services/desktop_window_service.h"
#include "services/log_service.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_title_bar.h"

#include <QEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace qel {

namespace {

// A centred circular progress indicator on the page background.
class LoadingPage : public QWidget {
public:
    LoadingPage()
    {
        setObjectName(QStringLiteral("LoadingPage"));
        _timer.setInterval(16);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 10) % 360;
            update();
        });
        _timer.start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), color(0xFF08090E));
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color(0xFF8582FC), 4, Qt::SolidLine, Qt::RoundCap));
        const QRectF r(width() / 2.0 - 18, height() / 2.0 - 18, 36, 36);
        p.drawArc(r, -_angle * 16, 270 * 16);
    }

private:
    QTimer _timer;
    int _angle = 0;
};

// Paints the page background behind the pages.
class Backdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color(palette::midnight)); }
};

}  // namespace

// ---------------------------------------------------------------- RootOverlayShell

RootOverlayShell::RootOverlayShell(QWidget* parent) : QWidget(parent)
{
    _modes = new QStackedLayout(this);
    _modes->setContentsMargins(0, 0, 0, 0);

    _frame = new Backdrop;
    auto* column = new QVBoxLayout(_frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _titleBar = new QelTitleBar(QStringLiteral("Qel"));
    column->addWidget(_titleBar);
    _body = new QWidget;
    column->addWidget(_body, 1);
    _body->installEventFilter(this);

    _overlay = new QWidget(_body);
    _overlay->setObjectName(QStringLiteral("OverlayLayer"));
    _overlay->setAttribute(Qt::WA_TransparentForMouseEvents);  // until a dialog is placed in it
    _overlay->installEventFilter(this);
    // The music island: zero size while no island session runs (its own look comes later).
    _island = new QWidget(_frame);
    _island->setObjectName(QStringLiteral("DynamicAudioIsland"));
    _island->resize(0, 0);

    _floatingView = new QWidget;
    _floatingView->setObjectName(QStringLiteral("DesktopFloatingIslandView"));
    _floatingView->setAttribute(Qt::WA_TranslucentBackground);

    _modes->addWidget(_frame);
    _modes->addWidget(_floatingView);

    auto& floating = AudioPlayerService::instance().floatingModeNotifier();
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
    _island->raise();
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

MessengerApp::MessengerApp(Hooks hooks, QWidget* parent) : QWidget(parent), _hooks(std::move(hooks))
{
    setWindowTitle(QStringLiteral("Qel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _shell = new RootOverlayShell;
    layout->addWidget(_shell);
    _pages = new PageStack;
    _pages->push(new LoadingPage);
    _shell->setChild(_pages);

    connect(&ApiService::instance(), &ApiService::unauthorized, this, [this] {
        // Only once a signed-in page is showing; during start-up the user fetch handles it.
        if (_ready)
            forcedLogout(_pages, _hooks.disconnectSocket);
    });
    auto task = _init();
    Q_UNUSED(task);
}

QCoro::Task<> MessengerApp::_init()
{
    QPointer<MessengerApp> self(this);
    auto& api = ApiService::instance();
    try {
        co_await api.loadFromStorage();
    } catch (const std::exception& e) {
        // An unreadable stored session must not leave the loading page up forever.
        LogService::instance().error(QStringLiteral("App"), QStringLiteral("The stored session cannot be loaded"),
                                     QString::fromUtf8(e.what()));
        _sessionUnreadable = true;
    }
    if (!self)
        co_return;
    if (!_sessionUnreadable) {
        api.warmupServer();
        if (api.token()) {
            bool connectAfter = false;
            try {
                const auto user = co_await api.fetchMe();
                connectAfter = user.has_value() && api.token().has_value();
            } catch (...) {
                connectAfter = true;
            }
            if (!self)
                co_return;
            if (connectAfter && _hooks.connectSocket)
                _hooks.connectSocket();
        }
    }
    _ready = true;
    _showStartPage();
    Q_EMIT ready();
}

QWidget* MessengerApp::_startScreen() const
{
    auto& api = ApiService::instance();
    if (_sessionUnreadable || !api.token()) {
        QWidget* login = StartPages::instance().login();
        login->setProperty("qelSignInPage", true);
        return login;
    }
    return pageForSignedInUser();
}

void MessengerApp::_showStartPage()
{
    _pages->replaceAll(_startScreen());
}

}  // namespace qel
