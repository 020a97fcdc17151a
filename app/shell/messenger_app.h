#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QStackedLayout;

namespace qel {

class AppRoot;
class AudioPlayerService;
class DesktopFloatingIslandView;
class DesktopWindowService;
class DynamicAudioIsland;
class Navigator;
class PageStack;
class QelTitleBar;

// The frame around the page stack: the title bar on top, the pages below it with a layer for
// dialogs and snack bars, and the music island over both; while the window is the floating
// island only the floating island view is shown.
class RootOverlayShell : public QWidget {
    Q_OBJECT
public:
    explicit RootOverlayShell(DesktopWindowService& desktop, QWidget* parent = nullptr);

    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    QelTitleBar* titleBar() const { return _titleBar; }
    // Dialogs, sheets and snack bars go here: below the title bar, above the pages.
    QWidget* overlayLayer() const { return _overlay; }
    // Where the pages and the overlay layer lie.
    QWidget* body() const { return _body; }
    DynamicAudioIsland* island() const { return _island; }
    DesktopFloatingIslandView* floatingIslandView() const { return _floatingView; }
    bool showsFloatingIsland() const;
    // The player of the signed-in user, which the islands follow; none while nobody is.
    void setPlayer(AudioPlayerService* player);

protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyFloatingMode(bool floating);
    void layoutLayers();

    // Null until the constructor makes them: the event filter sees events while it does.
    QStackedLayout* _modes = nullptr;
    QWidget* _frame = nullptr;
    QelTitleBar* _titleBar = nullptr;
    QWidget* _islandBand = nullptr;
    QWidget* _body = nullptr;
    QPointer<QWidget> _child;
    QWidget* _overlay = nullptr;
    DynamicAudioIsland* _island = nullptr;
    DesktopFloatingIslandView* _floatingView = nullptr;
};

// The root of the application's widgets: restores the stored session, refreshes its user,
// connects the socket and shows the first page inside the overlay shell. A session the server
// rejects ends on the sign-in page.
class MessengerApp : public QWidget {
    Q_OBJECT
public:
    // `registerPages` fills the navigator before the first page is asked for.
    MessengerApp(AppRoot& root, std::function<void(Navigator&)> registerPages, QWidget* parent = nullptr);

    bool isReady() const { return _ready; }
    PageStack* pages() const { return _pages; }
    Navigator& navigator() const { return *_navigator; }
    RootOverlayShell* shell() const { return _shell; }

Q_SIGNALS:
    void ready();

private:
    QCoro::Task<> startUp();
    QCoro::Task<> signOutRejected();
    void leaveSignedInPages();
    QString startRoute() const;

    AppRoot& _root;
    bool _ready = false;
    bool _sessionUnreadable = false;
    RootOverlayShell* _shell;
    PageStack* _pages;
    Navigator* _navigator;
};

}  // namespace qel
