/*
 * Shows the current call and passes taps on its controls to the call service. refresh() copies the
 * service's state into the labels and buttons and remembers the service in a guarded pointer,
 * which the controls look up when tapped; before the first refresh() they do nothing. One capsule
 * holds two sets of controls, of which refresh() shows one. The breathing ring is driven apart
 * from that, by a looping animation that setPulseRunning() starts and stops and that feeds values
 * to PulsingAvatar.
 */
#include "screens/calls/in_call_view.h"

#include "base/spawn.h"
#include "media/call_service.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_labels.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace qel {

namespace {

// Both colours are also written out in the stylesheets below (#4ED897 for a connected status, 224,
// 58, 69 for the warning), so a change here has to be made there too.
constexpr QRgb kCallGreen = 0xFF4ED897;
constexpr QRgb kCallRed = 0xFFE03A45;
constexpr qreal kPeerAvatarSize = 112;
constexpr qreal kRingGap = 14;
constexpr int kGlowMargin = 10;  // room for the glow around a control

}  // namespace

// ---- CallControlButton ----

CallControlButton::CallControlButton(qreal diameter, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _onTap(std::move(onTap))
{
    // The widget is larger than its circle: a diameter of 58 gives a square of 78, one of 52 a
    // square of 72.
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

void CallControlButton::setLook(Look look, const QString& icon, bool glow)
{
    _look = look;
    _icon = icon;
    _glow = glow;
    update();
}

QSize CallControlButton::sizeHint() const
{
    // Room for the glow around the circle.
    const int s = qCeil(_diameter + 2 * kGlowMargin);
    return QSize(s, s);
}

void CallControlButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(QPointF(width() - _diameter, height() - _diameter) / 2, QSizeF(_diameter, _diameter));
    QBrush fill;
    QColor border = QColor(255, 255, 255, 28);
    switch (_look) {
    case Look::dark: fill = color(palette::raisedSurface); break;
    case Look::red: fill = color(kCallRed); break;
    case Look::green: fill = color(kCallGreen); break;
    case Look::violet: {
        QLinearGradient g(circle.topLeft(), circle.bottomRight());
        g.setColorAt(0, color(palette::violetBright));
        g.setColorAt(1, color(palette::indigo));
        fill = g;
        border = withAlpha(palette::violet, 120);
        break;
    }
    }
    // Painted first so that the circle covers its middle. The glow is red whatever the look.
    if (_glow)
        paintGlowCircle(p, circle.center(), _diameter, withAlpha(kCallRed, 110), kGlowMargin);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    const QColor ink = _look == Look::dark ? color(palette::textSecondary) : Qt::white;
    paintIcon(p, circle, _icon, IconStyle::rounded, _diameter * 0.42, ink);
}

void CallControlButton::mouseReleaseEvent(QMouseEvent* e)
{
    // The whole square counts, glow margin included, not just the circle. Dragging out of it
    // before the release cancels the tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
        _onTap();
}

// ---- PulsingAvatar ----

PulsingAvatar::PulsingAvatar(QWidget* parent)
    : QWidget(parent), _avatar(std::make_unique<QelAvatar>(QString(), kPeerAvatarSize))
{
    // This avatar has no parent and is never shown; it only serves as a picture that paintEvent()
    // renders. Its own repaints therefore do not reach the screen, which is why setName() also
    // updates this widget.
    _avatar->setAttribute(Qt::WA_DontShowOnScreen);
    setFixedSize(sizeHint());
}

PulsingAvatar::~PulsingAvatar() = default;

void PulsingAvatar::setName(const QString& name)
{
    _avatar->setName(name);
    update();
}

void PulsingAvatar::setPulse(qreal v)
{
    _pulse = qBound(0.0, v, 1.0);
    update();
}

// The ring is 112 + 2 * 14 = 140 across, so the side is 140 * 1.08 + 100 = 251.2, rounded up to
// 252. The size is fixed at the largest pulse, so the layout does not move while the ring
// breathes.
QSize PulsingAvatar::sizeHint() const
{
    // The ring at its largest (scaled by 1.08) and its glow.
    const int s = qCeil((kPeerAvatarSize + 2 * kRingGap) * 1.08 + 2 * 50);
    return QSize(s, s);
}

void PulsingAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pulse of 0.5 gives a scale of 1.04, a glow alpha of 80 and a ring alpha of 102.
    const qreal scale = 1 + 0.08 * _pulse;
    // With the origin in the centre, the scaling grows the ring evenly to all sides and the shapes
    // below can be placed around (0, 0).
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    const qreal ring = kPeerAvatarSize + 2 * kRingGap;
    const QRectF ringRect(-ring / 2, -ring / 2, ring, ring);
    paintGlowCircle(p, QPointF(0, 0), ring + 16, withAlpha(palette::violet, int(48 + 65 * _pulse)), 42);
    p.setPen(QPen(withAlpha(palette::violet, int(70 + 65 * _pulse)), 1.5));
    p.setBrush(withAlpha(palette::violet, 14));
    p.drawEllipse(ringRect);
    // The offset of -56 centres the avatar. DrawChildren alone leaves out the window background,
    // which would otherwise fill a square behind the round picture.
    _avatar->render(&p, QPoint(int(-kPeerAvatarSize / 2), int(-kPeerAvatarSize / 2)), QRegion(), QWidget::DrawChildren);
}

// ---- InCallView ----

InCallView::InCallView(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 48, 24, 36);
    column->setSpacing(0);

    _badge = new QelBadgePill(QString(), color(kCallGreen), QStringLiteral("shield"));
    column->addWidget(_badge, 0, Qt::AlignHCenter);
    column->addSpacing(18);

    _avatar = new PulsingAvatar;
    column->addWidget(_avatar, 0, Qt::AlignHCenter);

    _name = makeText(QString(), 40, 600, palette::textPrimary, FontFamily::cormorant);
    _name->setAlignment(Qt::AlignHCenter);
    column->addWidget(_name);
    _username = makeText(QString(), 14, 500, palette::textMuted);
    _username->setAlignment(Qt::AlignHCenter);
    column->addWidget(_username);
    column->addSpacing(14);

    _status = new QLabel;
    // Plain text keeps a string that happens to look like markup from being rendered as rich text.
    _status->setTextFormat(Qt::PlainText);
    _status->setFont(themeFont(FontFamily::manrope, 14, 600));
    _status->setAlignment(Qt::AlignHCenter);
    column->addWidget(_status);
    column->addSpacing(14);

    _warning = new QLabel;
    _warning->setFont(themeFont(FontFamily::dmSans, 13, 500));
    _warning->setWordWrap(true);
    _warning->setTextFormat(Qt::PlainText);
    _warning->setAlignment(Qt::AlignCenter);
    _warning->setMaximumWidth(440);
    _warning->setStyleSheet(QStringLiteral("color: #FFB4AB; background: rgba(224, 58, 69, 40);"
                                           "border: 1px solid rgba(224, 58, 69, 110); border-radius: 12px; padding: 10px 14px;"));
    column->addWidget(_warning, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // The capsule at the bottom holds either pair of controls.
    auto* capsule = new QWidget;
    capsule->setObjectName(QStringLiteral("CallControls"));
    capsule->setAttribute(Qt::WA_StyledBackground);
    capsule->setStyleSheet(QStringLiteral("#CallControls { background: rgba(14, 16, 23, 215);"
                                          "border: 1px solid rgba(133, 130, 252, 38); border-radius: 44px; }"));
    auto* capsuleRow = new QHBoxLayout(capsule);
    capsuleRow->setContentsMargins(16, 4, 16, 4);
    capsuleRow->setSpacing(0);
    // Turns a service method into a tap handler. The pointer is read at the tap, not here, where
    // it is still null; once the service is destroyed, QPointer is null again and the tap does
    // nothing.
    const auto call = [this](void (CallService::*op)()) {
        return [this, op] {
            if (_calls)
                (_calls.data()->*op)();
        };
    };
    // 28 and 20 pixels between the circles, less their glow margins.
    _ringingControls = new QWidget;
    auto* ringing = new QHBoxLayout(_ringingControls);
    ringing->setContentsMargins(0, 0, 0, 0);
    ringing->setSpacing(28 - 2 * kGlowMargin);
    _reject = new CallControlButton(58, call(&CallService::rejectCall));
    _reject->setLook(CallControlButton::Look::red, QStringLiteral("call_end"));
    // acceptCall() returns a value that spawn() has to take, so it does not fit the helper above,
    // which is for methods returning void.
    _accept = new CallControlButton(58, [this] {
        if (_calls)
            spawn(_calls->acceptCall(), QStringLiteral("accept call"));
    });
    _accept->setLook(CallControlButton::Look::green, QStringLiteral("call"));
    ringing->addWidget(_reject);
    ringing->addWidget(_accept);

    _callControls = new QWidget;
    auto* controls = new QHBoxLayout(_callControls);
    controls->setContentsMargins(0, 0, 0, 0);
    // Comes to 0: the 10-pixel margins of two neighbours already make up the 20.
    controls->setSpacing(20 - 2 * kGlowMargin);
    _mute = new CallControlButton(52, call(&CallService::toggleMute));
    _speaker = new CallControlButton(52, call(&CallService::toggleSpeaker));
    _hangup = new CallControlButton(52, call(&CallService::hangup));
    _hangup->setLook(CallControlButton::Look::red, QStringLiteral("call_end"));
    controls->addWidget(_mute);
    controls->addWidget(_speaker);
    controls->addWidget(_hangup);
    capsuleRow->addWidget(_ringingControls);
    capsuleRow->addWidget(_callControls);
    column->addWidget(capsule, 0, Qt::AlignHCenter);

    // Rises from 0 to 1 in 1400 ms and falls back in the next 1400. Start and end are equal, so
    // the endless loop has no jump where it begins again.
    _pulseAnimation.setStartValue(0.0);
    _pulseAnimation.setKeyValueAt(0.5, 1.0);
    _pulseAnimation.setEndValue(0.0);
    _pulseAnimation.setDuration(2 * 1400);
    _pulseAnimation.setLoopCount(-1);
    connect(&_pulseAnimation, &QVariantAnimation::valueChanged, _avatar,
            [this](const QVariant& v) { _avatar->setPulse(v.toReal()); });
}

// Has to be called after every change in the service, since the view does not listen to it. That
// includes the passing of time: the duration in the status line is only read here.
void InCallView::refresh(CallService& calls)
{
    _calls = &calls;
    const CallStatus status = calls.status();
    const std::optional<AppUser>& peer = calls.peer();
    _badge->setLabel(calls.hasMediaKey() ? QStringLiteral("ЗАЩИЩЁННЫЙ ГОЛОС") : QStringLiteral("АУДИОЗВОНОК"));
    const QString label = peer ? peer->label() : QString();
    _avatar->setName(label);
    _name->setText(label);
    const bool hasUsername = peer && peer->username && !peer->username->isEmpty();
    // A hidden label keeps its old text; usernameText() and warningText() check isHidden() so that
    // they do not return it.
    _username->setVisible(hasUsername);
    if (hasUsername)
        _username->setText(QStringLiteral("@") + *peer->username);

    QString line;
    switch (status) {
    case CallStatus::outgoingRinging: line = QStringLiteral("Идут гудки..."); break;
    case CallStatus::incomingRinging: line = QStringLiteral("Входящий звонок..."); break;
    case CallStatus::connected: line = QStringLiteral("Звонок идёт • ") + calls.formattedDuration(); break;
    case CallStatus::idle: break;
    }
    _status->setText(line);
    _status->setStyleSheet(status == CallStatus::connected ? QStringLiteral("color: #4ED897;")
                                                           : QStringLiteral("color: #918F9F;"));
    const QString warning = calls.audioWarning();
    _warning->setVisible(!warning.isEmpty());
    _warning->setText(warning);

    // Any status but an incoming ring gets the mute, speaker and hangup set, so a caller can hang
    // up while it is still ringing at the other end.
    const bool incoming = status == CallStatus::incomingRinging;
    _ringingControls->setVisible(incoming);
    _callControls->setVisible(!incoming);
    if (calls.isMuted())
        _mute->setLook(CallControlButton::Look::red, QStringLiteral("mic_off"), true);
    else
        _mute->setLook(CallControlButton::Look::dark, QStringLiteral("mic"));
    if (calls.isSpeakerOn())
        _speaker->setLook(CallControlButton::Look::violet, QStringLiteral("volume_up"));
    else
        _speaker->setLook(CallControlButton::Look::dark, QStringLiteral("volume_down"));
}

void InCallView::setPulseRunning(bool running)
{
    if (running && !pulseRunning())
        _pulseAnimation.start();
    else if (!running && pulseRunning()) {
        _pulseAnimation.stop();
        // Stopping leaves the last value in place, so the ring is put back to its resting size by
        // hand.
        _avatar->setPulse(0);
    }
}

QString InCallView::badgeText() const
{
    return _badge->label();
}

QList<CallControlButton*> InCallView::controls() const
{
    // isVisibleTo() asks whether the row would show if this view did, so the answer is right even
    // while the view itself is hidden.
    if (_ringingControls->isVisibleTo(this))
        return {_reject, _accept};
    return {_mute, _speaker, _hangup};
}

}  // namespace qel
