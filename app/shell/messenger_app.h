#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QStackedLayout;

namespace qel {

class PageStack;
class QelTitleBar;

// The frame around the page stack: the title bar on top, the pages below it with a layer for
// dialogs and snack bars, and the music island over both; while the window is the floating
// island only the floating island view is shown.
class RootOverlayShell : public QWidget {
    Q_OBJECT
public:
    explicit RootOverlayShell(QWidget* parent = nullptr);

    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    QelTitleBar* titleBar() const { return _titleBar; }
    // Dialogs, sheets and snack bars go here: below the title bar, above the pages.
    QWidget* overlayLayer() const { return _overlay; }
    QWidget* floatingIslandView() const { return _floatingView; }
    bool showsFloatingIsland() const;

protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyFloatingMode(bool floating);
    void layoutLayers();

    QStackedLayout* _modes;
    QWidget* _frame;
    QelTitleBar* _titleBar;
    QWidget* _body;
    QPointer<QWidget> _child;
    QWidget* _overlay;
    QWidget* _island;
    QWidget* _floatingView;
};

// The root of the application: restores the session, fetches the user, connects the socket and
// shows the first page inside the overlay shell.
class MessengerApp : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> connectSocket;
        std::function<void()> disconnectSocket;
    };

    explicit MessengerApp(Hooks hooks, QWidget* parent = nullptr);

    bool isReady() const { return _ready; }
    PageStack* pages() const { return _pages; }
    RootOverlayShell* shell() const { return _shell; }

Q_SIGNALS:
    void ready();

private:
    QCoro::Task<> _init();
    QWidget* _startScreen() const;
    void _showStartPage();

    Hooks _hooks;
    bool _ready = false;
    bool _sessionUnreadable = false;
    RootOverlayShell* _shell;
    PageStack* _pages;
};

}  // namespace qel
