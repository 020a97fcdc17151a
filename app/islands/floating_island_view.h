#pragma once

#include "media/audio_player_service.h"

#include <QPointer>
#include <QWidget>

namespace qel {

class DesktopWindowService;

namespace island {
class Loop;
}

// What the main window shows while it is the floating island: a pill with the current track and
// its controls, dragged by its status dot and by its titles. Without a current track it offers
// only the way back to the messenger.
class DesktopFloatingIslandView : public QWidget {
    Q_OBJECT
public:
    enum class Control { none, dragHandle, dragTitles, previous, playPause, next, restore, hideToTray, closePlayer };

    explicit DesktopFloatingIslandView(DesktopWindowService& desktop, QWidget* parent = nullptr);

    void setPlayer(AudioPlayerService* player);
    AudioPlayerService* player() const { return _player; }
    bool hasTrack() const;
    bool isWaving() const;

    QRectF controlRect(Control control) const;
    // The tooltip of a control as it stands now (empty for the drag areas).
    QString controlTooltip(Control control) const;
    // "00:42 / 03:10": the position and the length.
    QString timeText() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    bool event(QEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    struct Layout;
    Layout layoutNow() const;
    Control controlAt(const QPointF& pos) const;
    void onPlayerChanged();

    DesktopWindowService& _desktop;
    QPointer<AudioPlayerService> _player;
    island::Loop* _wave;
    // A press on a drag area, whose move waits for the pointer to be dragged.
    bool _pressed = false;
    // A drag that moves the window by hand where the system cannot move it.
    bool _dragging = false;
    QPoint _dragOffset;
};

}  // namespace qel
