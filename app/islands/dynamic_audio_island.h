#pragma once

#include "media/audio_player_service.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {


namespace island {
class Loop;
class Tween;
}  // namespace island

// The player's overlay at the top centre of the window, above every page: a small notch while
// collapsed, a card with cover, titles, seek bar and transport controls while expanded, morphing
// between the two, with a volume panel that slides out under the card. Everything it shows comes
// from the player; it keeps only its animations and the state of a drag.
//
// It sizes and places itself in its parent (it follows the parent's size) and takes the pointer
// only over what it draws; its shadows are painted by a sibling that lets the pointer through.
class DynamicAudioIsland : public QWidget {
    Q_OBJECT
public:
    enum class Control {
        none,
        notchBody,
        notchPlay,
        notchNext,
        notchClose,
        collapse,
        close,
        seekBar,
        previous,
        playPause,
        next,
        floating,
        volume,
        mute,
        volumeSlider,
        error,
    };

    explicit DynamicAudioIsland(QWidget* parent);
    ~DynamicAudioIsland() override;

    // The player of the current session; none while nobody is signed in.
    void setPlayer(AudioPlayerService* player);
    AudioPlayerService* player() const { return _player; }

    // Whether the island draws anything (an island session with a current track).
    bool isActive() const;
    // 0 = notch, 1 = card; the volume panel's 0 = hidden, 1 = shown.
    qreal morph() const;
    qreal volumeReveal() const;
    bool isScrubbing() const { return _scrubbing; }
    // Where a control of the form now shown lies, in this widget's coordinates (empty when absent).
    QRectF controlRect(Control control) const;
    // The label a control is announced with (empty for those without one).
    QString controlLabel(Control control) const;
    // The text of the title line as the notch shows it.
    QString notchText() const;
    // What the card's badge says: "ГС" for a voice note, else the format of the track's audio.
    QString formatBadge() const { return _formatBadge; }

    // Follows the parent's width; called on every change of what it shows.
    void relayout();
    // How far down from the parent's top the card and its volume panel reach while they show or
    // are on their way (zero while only the notch shows): what lies above it is the island's, and
    // the window keeps its controls below it.
    int reach() const { return _reach; }

Q_SIGNALS:
    void reachChanged(int reach);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    bool event(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Layout;
    class Shadow;

    void onPlayerChanged();
    void followFormat();
    QCoro::Task<> readFormat(QString key, QString path, QString fallback);
    Layout layoutNow() const;
    int reachFor(const Layout& l) const;
    void followReach(const Layout& l);
    Control controlAt(const QPointF& pos, const Layout& l) const;
    void paintNotch(QPainter& p, const Layout& l) const;
    void paintCard(QPainter& p, const Layout& l) const;
    void paintVolumePanel(QPainter& p, const Layout& l) const;
    void paintShadows(QPainter& p, const QPoint& offset) const;
    double fractionAt(const QPointF& pos, const QRectF& bar) const;
    void seekToFraction(double fraction);
    void setVolumeAt(const QPointF& pos);

    QPointer<AudioPlayerService> _player;
    // A sibling: deleted by the parent with the island, or here when the island goes alone.
    QPointer<Shadow> _shadow;
    island::Loop* _wave;
    island::Loop* _glow;
    island::Tween* _morph;
    island::Tween* _volume;
    bool _scrubbing = false;
    std::optional<double> _scrubFraction;
    bool _draggingVolume = false;
    Control _pressed = Control::none;
    QPointF _pressPos;
    QString _formatKey;  // the track the badge was worked out for
    QString _formatBadge;
    int _reach = 0;
};

}  // namespace qel
