#pragma once

#include <QAbstractNativeEventFilter>
#include <QWidget>

#include <functional>

namespace qel {

class MessengerApp;
class QtWindowControl;

// The frameless top-level window: resizable from its edges, moved by the title bar.
class MainWindow : public QWidget, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    static constexpr int kResizeMargin = 6;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Size 1280 x 750 centred on the screen, minimum 960 x 600, in the taskbar.
    void applyStartGeometry();
    void mount(MessengerApp* app);
    MessengerApp* app() const { return _app; }
    QtWindowControl* windowControl() const { return _control; }

    // The edges a press at `pos` (window coordinates) would resize; none inside the window.
    Qt::Edges edgesAt(const QPoint& pos) const;

    // What the window manager's close (Alt+F4, its own close button) does: the title bar's close
    // policy. Unset, or once the program itself closes the window, the window just closes.
    void setCloseRequestHandler(std::function<void()> handler) { _onCloseRequest = std::move(handler); }
    // What happens once another client has destroyed the native window (X11): nothing can show
    // the window again, so the program has to end.
    void setDestroyedOutsideHandler(std::function<void()> handler) { _onDestroyedOutside = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    MessengerApp* _app = nullptr;
    QtWindowControl* _control;
    bool _cursorSet = false;
    // A press on the edges, whose resize waits for the pointer to be dragged with the button held.
    Qt::Edges _resizeEdges;
    QPoint _resizePressAt;
    std::function<void()> _onCloseRequest;
    std::function<void()> _onDestroyedOutside;
};

}  // namespace qel
