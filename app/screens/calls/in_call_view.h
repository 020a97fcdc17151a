#pragma once

#include "theme/app_theme.h"

#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace qel {

class CallService;
class QelAvatar;
class QelBadgePill;

// A round control of the in-call view: an icon on a filled circle that may glow.
class CallControlButton : public QWidget {
    Q_OBJECT
public:
    enum class Look { dark, red, green, violet };
    CallControlButton(qreal diameter, std::function<void()> onTap, QWidget* parent = nullptr);
    void setLook(Look look, const QString& icon, bool glow = false);
    Look look() const { return _look; }
    QString icon() const { return _icon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    qreal _diameter;
    std::function<void()> _onTap;
    Look _look = Look::dark;
    QString _icon;
    bool _glow = false;
};

// The peer's avatar in a ring that breathes while the call is under way.
class PulsingAvatar : public QWidget {
    Q_OBJECT
public:
    explicit PulsingAvatar(QWidget* parent = nullptr);
    ~PulsingAvatar() override;
    void setName(const QString& name);
    // 0..1 of the pulse.
    void setPulse(qreal v);
    qreal pulse() const { return _pulse; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::unique_ptr<QelAvatar> _avatar;
    qreal _pulse = 0;
};

// The full-screen view of the current call. It keeps nothing of the call: refresh() reads the
// service, every control calls the service.
class InCallView : public QWidget {
    Q_OBJECT
public:
    explicit InCallView(QWidget* parent = nullptr);

    void refresh(CallService& calls);
    void setPulseRunning(bool running);
    bool pulseRunning() const { return _pulseAnimation.state() == QAbstractAnimation::Running; }

    QString badgeText() const;
    QString peerName() const { return _name->text(); }
    QString usernameText() const { return _username->isHidden() ? QString() : _username->text(); }
    QString statusText() const { return _status->text(); }
    QString warningText() const { return _warning->isHidden() ? QString() : _warning->text(); }
    // The controls shown now, left to right.
    QList<CallControlButton*> controls() const;

private:
    QPointer<CallService> _calls;
    QelBadgePill* _badge;
    PulsingAvatar* _avatar;
    QLabel* _name;
    QLabel* _username;
    QLabel* _status;
    QLabel* _warning;
    QWidget* _ringingControls;
    QWidget* _callControls;
    CallControlButton* _reject;
    CallControlButton* _accept;
    CallControlButton* _mute;
    CallControlButton* _speaker;
    CallControlButton* _hangup;
    QVariantAnimation _pulseAnimation;
};

}  // namespace qel
