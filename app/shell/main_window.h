#pragma once

#include <QWidget>

#include <functional>

namespace qel {

class MessengerApp;
class QtWindowControl;

// The frameless top-level window: resizable from its edges, moved by the title bar.
class MainWindow : public QWidget {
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

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MessengerApp* _app = nullptr;
    QtWindowControl* _control;
    bool _cursorSet = false;
    std::function<void()> _onCloseRequest;
};

}  // namespace qel
