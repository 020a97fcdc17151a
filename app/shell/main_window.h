#pragma once

#include <QWidget>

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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MessengerApp* _app = nullptr;
    QtWindowControl* _control;
    bool _cursorSet = false;
};

}  // namespace qel
