/*
 * Draws a compact player pill and turns pointer input into calls on the audio player and the
 * desktop window service. The player holds the track, position and playing state; its signals lead
 * here only to repaints and to starting or stopping the wave animation. Painting, hit testing,
 * tooltips and the cursor all go through layoutNow(), which works out the geometry afresh from the
 * widget's size and the player's state, so what is drawn and what can be pressed stay in step.
 * Without a track the pill shrinks to a message and one restore button. Dragging runs across
 * press, move and release, sharing the pressed and dragging flags and the grab offset.
 */
#include "islands/floating_island_view.h"

#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "islands/island_paint.h"
#include "media/audio_player_service.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/system_move_resize.h"

#include <QApplication>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

namespace qel {

using namespace island;
using std::chrono::milliseconds;

namespace {

constexpr qreal kRadius = 18;
// Side of the square window buttons; the transport buttons use their own 28 in layoutNow().
constexpr qreal kButton = 26;

}  // namespace

// One snapshot of the geometry in widget coordinates. A rectangle left empty means that part is
// absent now, and paintEvent tests cover and wave that way.
struct DesktopFloatingIslandView::Layout {
    QRectF pill;
    QRectF dot;
    QRectF cover;
    QRectF wave;
    QRectF title;
    QRectF subtitle;
    QRectF divider;
    QRectF emptyText;
    // Holds just the controls of the current state; looking up a missing one gives an empty
    // rectangle, which controlRect() passes on to its caller.
    QHash<Control, QRectF> controls;
};

DesktopFloatingIslandView::DesktopFloatingIslandView(DesktopWindowService& desktop, QWidget* parent)
    : QWidget(parent), _desktop(desktop)
{
    setObjectName(QStringLiteral("DesktopFloatingIslandView"));
    // Without tracking, move events would arrive only while a button is held, and the cursor could
    // not change on hover.
    setMouseTracking(true);
    _wave = new Loop(this, 1100, false);
    connect(_wave, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Accepts null, which leaves the pill in its trackless form. The old player's connections to this
// view are cut before the new ones are made, so a replaced player can no longer trigger repaints
// here.
void DesktopFloatingIslandView::setPlayer(AudioPlayerService* player)
{
    if (_player == player)
        return;
    if (_player)
        disconnect(_player, nullptr, this, nullptr);
    _player = player;
    if (player) {
        connect(player, &AudioPlayerService::changed, this, &DesktopFloatingIslandView::onPlayerChanged);
        connect(player, &AudioPlayerService::positionChanged, this, [this] { update(); });
    }
    // Called for a null player too, so that a wave started by the previous one stops.
    onPlayerChanged();
}

bool DesktopFloatingIslandView::hasTrack() const
{
    return _player && _player->currentTrack().has_value();
}

bool DesktopFloatingIslandView::isWaving() const
{
    return _wave->running();
}

void DesktopFloatingIslandView::onPlayerChanged()
{
    // hasTrack() comes first because it also proves that _player is not null. The wave runs during
    // playback alone, so a paused pill is not repainted by the animation.
    _wave->run(hasTrack() && _player->isPlaying());
    update();
}

QString DesktopFloatingIslandView::timeText() const
{
    if (!hasTrack())
        return {};
    // The player's own duration wins once it is above zero; until then the length stored with the
    // track stands in, so a track listed as 3:05 shows that total even while the player still
    // reports 0.
    const milliseconds length = _player->duration() > milliseconds::zero() ? _player->duration() : _player->currentTrack()->duration;
    return clockText(_player->position()) + QStringLiteral(" / ") + clockText(length);
}

// Places fixed parts from both edges inwards and gives the titles what remains. Every later use of
// _player relies on the hasTrack() check near the top.
DesktopFloatingIslandView::Layout DesktopFloatingIslandView::layoutNow() const
{
    Layout l;
    // The half-pixel inset puts the centre of the 1-wide outline inside the widget, so its outer
    // half is not cut off at the edges.
    l.pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal mid = l.pill.center().y();
    if (!hasTrack()) {
        const QRectF restore(l.pill.right() - 12 - kButton, mid - kButton / 2, kButton, kButton);
        // The sole hit area without a track: neither drag control is registered in this state.
        l.controls[Control::restore] = restore;
        l.emptyText = QRectF(l.pill.left() + 16, l.pill.top(), restore.left() - 8 - l.pill.left() - 16, l.pill.height());
        return l;
    }
    const AudioTrack track = *_player->currentTrack();
    qreal x = l.pill.left() + 12;
    l.dot = QRectF(x, mid - 3.5, 7, 7);
    // Spans the pill's full height from its left edge, 43 wide, so the dot and the grip icon both
    // belong to it. The content after it starts at 12 + 35 = 47, leaving a gap of 4.
    l.controls[Control::dragHandle] = QRectF(l.pill.left(), l.pill.top(), 12 + 7 + 4 + 16 + 4, l.pill.height());
    x += 7 + 4 + 16 + 8;
    if (coverExists(track)) {
        l.cover = QRectF(x, mid - 13, 26, 26);
        x += 26 + 8;
    }
    if (_player->isPlaying()) {
        // Four bars of 2.2 and three gaps of 2 make 14.8. paintEvent passes the same 2.2 and 2 to
        // paintWave, so change them together. The slot exists only during playback, so the titles
        // shift by 22.8 when it starts or pauses.
        l.wave = QRectF(x, mid - 7, 4 * 2.2 + 3 * 2, 14);
        x += l.wave.width() + 8;
    }
    // The controls from the right edge inwards.
    qreal r = l.pill.right() - 10;
    // Listed from right to left: closePlayer ends up outermost. Each step takes 26 + 2, so r
    // stands 94 from the pill's right edge afterwards and the divider starts at 98.
    for (Control c : {Control::closePlayer, Control::hideToTray, Control::restore}) {
        l.controls[c] = QRectF(r - kButton, mid - kButton / 2, kButton, kButton);
        r -= kButton + 2;
    }
    l.divider = QRectF(r - 4, mid - 12, 1, 24);
    r -= 10;
    for (Control c : {Control::next, Control::playPause, Control::previous}) {
        l.controls[c] = QRectF(r - 28, mid - 14, 28, 28);
        r -= 28 + 2;
    }
    // After the transport buttons r is 194 from the right edge, and 6 more are kept free. A pill
    // 400 wide with no cover or wave leaves 400 - 200 - 47 = 153 for the titles; the clamp keeps a
    // narrow pill from giving a negative width.
    const QRectF titles(x, l.pill.top() + 8, std::max(0.0, r - 6 - x), l.pill.height() - 16);
    l.controls[Control::dragTitles] = QRectF(x, l.pill.top(), titles.width(), l.pill.height());
    l.title = QRectF(titles.left(), titles.top(), titles.width(), titles.height() / 2);
    l.subtitle = QRectF(titles.left(), titles.center().y(), titles.width(), titles.height() / 2);
    return l;
}

QRectF DesktopFloatingIslandView::controlRect(Control control) const
{
    return layoutNow().controls.value(control);
}

// Drag areas fall to the default and get an empty text, which event() takes as a sign to hide the
// tooltip.
QString DesktopFloatingIslandView::controlTooltip(Control control) const
{
    switch (control) {
    case Control::previous:
        return QStringLiteral("Предыдущий трек");
    case Control::playPause:
        return _player && _player->isPlaying() ? QStringLiteral("Пауза") : QStringLiteral("Воспроизведение");
    case Control::next:
        return QStringLiteral("Следующий трек");
    case Control::restore:
        return hasTrack() ? QStringLiteral("Развернуть мессенджер") : QStringLiteral("Вернуть окно мессенджера");
    case Control::hideToTray:
        return QStringLiteral("Свернуть в трей");
    case Control::closePlayer:
        return QStringLiteral("Закрыть плеер");
    default:
        return {};
    }
}

// The hash has no fixed order, so the result is well defined only as long as the control
// rectangles do not overlap; keep that in mind when changing the spacing in layoutNow().
DesktopFloatingIslandView::Control DesktopFloatingIslandView::controlAt(const QPointF& pos) const
{
    const Layout l = layoutNow();
    for (auto it = l.controls.cbegin(); it != l.controls.cend(); ++it) {
        if (it->contains(pos))
            return it.key();
    }
    return Control::none;
}

// Buttons act on the press itself, not on release; the drag areas merely record where the window
// was grabbed.
void DesktopFloatingIslandView::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    DesktopWindowService& desktop = _desktop;
    switch (controlAt(e->position())) {
    case Control::dragHandle:
    case Control::dragTitles:
        // The move starts once the pointer is dragged (mouseMoveEvent), as the title bar's does.
        _pressed = true;
        // The grab point relative to the window's corner. Subtracting it from a later pointer
        // position gives the corner that keeps the same spot under the pointer.
        _dragOffset = e->globalPosition().toPoint() - window()->pos();
        break;
    case Control::previous:
        if (_player)
            _player->previous();
        break;
    case Control::playPause:
        if (_player)
            _player->togglePlay();
        break;
    case Control::next:
        if (_player)
            _player->next();
        break;
    case Control::restore:
        spawn(desktop.restoreWindow(), QStringLiteral("restore the window"));
        break;
    case Control::hideToTray:
        spawn(desktop.hideToTrayDirectly(), QStringLiteral("hide the island"));
        break;
    case Control::closePlayer:
        if (_player)
            _player->close();
        break;
    case Control::none:
        break;
    }
}

void DesktopFloatingIslandView::mouseMoveEvent(QMouseEvent* e)
{
    const Control c = controlAt(e->position());
    // Set before the button check below, so it follows plain hovering as well as dragging.
    setCursor(c == Control::dragTitles ? Qt::SizeAllCursor : c == Control::none || c == Control::dragHandle ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (!(e->buttons() & Qt::LeftButton))
        return;
    const QPoint at = e->globalPosition().toPoint();
    // While the window has not moved, this difference is the pointer's travel since the press.
    // Pressed at (500, 300) with the window at (450, 280), the offset is (50, 20); at (506, 304)
    // the travel is 6 + 4 = 10, enough for a start distance of 10.
    if (_pressed && (at - _dragOffset - window()->pos()).manhattanLength() >= QApplication::startDragDistance()) {
        // Cleared before the attempt, so each press tries the system move once. The point handed
        // over is the original press position; if the call returns false, the window is moved by
        // hand from here on.
        _pressed = false;
        if (startSystemMoveResize(window(), window()->pos() + _dragOffset))
            return;
        _dragging = true;
    }
    if (_dragging)
        window()->move(at - _dragOffset);
}

void DesktopFloatingIslandView::mouseReleaseEvent(QMouseEvent*)
{
    _pressed = false;
    _dragging = false;
}

// Tooltips are resolved per control rather than per widget, since the controls are painted areas
// and not child widgets.
bool DesktopFloatingIslandView::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString tip = controlTooltip(controlAt(help->pos()));
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(e);
}

// The island floats over other programs' windows and is seldom the active window itself: its
// window shows tooltips while it is the island, as the toolkit shows them only for active windows.
void DesktopFloatingIslandView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    window()->setAttribute(Qt::WA_AlwaysShowToolTips, true);
}

// The attribute sits on the top-level window, not on this view, so it would outlast the view if it
// were not taken back here.
void DesktopFloatingIslandView::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    window()->setAttribute(Qt::WA_AlwaysShowToolTips, false);
}

void DesktopFloatingIslandView::paintEvent(QPaintEvent*)
{
    const Layout l = layoutNow();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool playing = hasTrack() && _player->isPlaying();
    QLinearGradient fill(l.pill.topLeft(), l.pill.bottomRight());
    fill.setColorAt(0, QColor(0x13, 0x16, 0x25));
    fill.setColorAt(1, QColor(0x0C, 0x0E, 0x18));
    p.setPen(QPen(accent(playing ? 120 : 50), 1));
    p.setBrush(fill);
    p.drawRoundedRect(l.pill, kRadius, kRadius);

    // Takes the rectangle from the same map that controlAt() searches, so an icon cannot drift
    // away from its hit area.
    auto icon = [&](Control c, const QString& name, qreal size, const QColor& colour) {
        paintIcon(p, l.controls.value(c), name, IconStyle::rounded, size, colour);
    };
    if (!hasTrack()) {
        p.setFont(themeFont(FontFamily::dmSans, 13, 600));
        p.setPen(kTextSecondary);
        p.drawText(l.emptyText, Qt::AlignCenter, QStringLiteral("Нет активных треков"));
        icon(Control::restore, QStringLiteral("open_in_full"), 16, kTextSecondary);
        return;
    }
    const AudioTrack track = *_player->currentTrack();
    // The status dot (a glow while playing) and the drag handle.
    if (playing)
        paintGlowCircle(p, l.dot.center(), 7, QColor(78, 230, 200, 90), 5);
    p.setPen(Qt::NoPen);
    p.setBrush(playing ? QColor(78, 230, 200) : kIdleGrey);
    p.drawEllipse(l.dot);
    paintIcon(p, QRectF(l.dot.right() + 4, l.pill.top(), 16, l.pill.height()), QStringLiteral("drag_indicator"),
              IconStyle::rounded, 16, kTextTertiary);
    // Reading coverPath rests on the layout: the cover rectangle is filled only after
    // coverExists() accepted the track.
    if (!l.cover.isEmpty())
        paintCover(p, l.cover, *track.coverPath, 5);
    if (!l.wave.isEmpty())
        paintWave(p, l.wave.bottomLeft(), _wave->value(), kFloatingBars, 2.2, 2, 3);
    p.setFont(themeFont(FontFamily::dmSans, 12.5, 700));
    p.setPen(kTextPrimary);
    p.drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(p.fontMetrics()).elidedText(track.title, Qt::ElideRight, l.title.width()));
    const QString time = timeText();
    const QFont mono = themeFont(FontFamily::jetBrainsMono, 10, 500);
    // Measured for this window's own resolution, as it is painted: measured for another, the
    // time came out wider than its place and lost its first digit.
    const qreal timeWidth = QFontMetricsF(mono, this).horizontalAdvance(time) + 2;
    p.setFont(themeFont(FontFamily::dmSans, 11, 400));
    p.setPen(kTextSecondary);
    // The time has priority on this line: the author gets the width left after it and a gap of 8,
    // and is elided to fit. With 153 available and a time 62 wide, 83 remain; when nothing remains
    // the width is zero.
    const QRectF author(l.subtitle.left(), l.subtitle.top(), std::max(0.0, l.subtitle.width() - timeWidth - 8), l.subtitle.height());
    p.drawText(author, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(p.fontMetrics()).elidedText(track.author, Qt::ElideRight, author.width()));
    p.setFont(mono);
    p.setPen(kTextTertiary);
    p.drawText(QRectF(l.subtitle.right() - timeWidth, l.subtitle.top(), timeWidth, l.subtitle.height()),
               Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip, time);

    icon(Control::previous, QStringLiteral("skip_previous"), 17, kTextSecondary);
    const QRectF play = l.controls.value(Control::playPause);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(236, 236, 250));
    p.drawEllipse(play);
    paintIcon(p, play, playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"), IconStyle::rounded, 17, QColor(20, 20, 36));
    icon(Control::next, QStringLiteral("skip_next"), 17, kTextSecondary);
    p.fillRect(l.divider, QColor(255, 255, 255, 28));
    icon(Control::restore, QStringLiteral("open_in_full"), 15, kTextSecondary);
    icon(Control::hideToTray, QStringLiteral("south"), 15, kTextSecondary);
    icon(Control::closePlayer, QStringLiteral("close"), 16, kTextSecondary);
}

}  // namespace qel
