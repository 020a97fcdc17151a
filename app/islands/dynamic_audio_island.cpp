/*
 * Draws a playback island at the top of its parent that morphs between a small notch and a card,
 * with a volume panel below. Player signals reach onPlayerChanged(), which starts the loops and
 * tweens; tween ticks and parent resizes call relayout(), which places the widget, its mask and
 * its sibling shadow. layoutNow() derives the geometry afresh from player, tweens and parent
 * width, and painting, hit testing and placement all read it, so they agree without a cached copy.
 * Mouse input goes through controlAt() to the player. Code that dereferences the current track
 * relies on an isActive() check before it.
 */
#include "islands/dynamic_audio_island.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "islands/island_paint.h"
#include "islands/playback_texts.h"
#include "media/audio_player_service.h"
#include "tags/audio_format.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_overlay.h"

#include <QEnterEvent>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QToolTip>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>

namespace qel {

using namespace island;
using std::chrono::milliseconds;

namespace {

// Notch and card sizes are natural ones: layoutNow() shrinks a whole form by one factor when the
// parent is too narrow. The volume panel is not scaled, only made narrower.
constexpr qreal kNotchHeight = 34;
constexpr qreal kNotchPad = 12;
constexpr qreal kNotchTextMax = 190;
constexpr qreal kCardHeight = 84;
constexpr qreal kCardPad = 14;
constexpr qreal kColumnMin = 260;
constexpr qreal kColumnMax = 330;
constexpr qreal kPanelWidth = 250;
constexpr qreal kPanelHeight = 40;
constexpr qreal kPanelGap = 8;
// The morph value at which the drawn form changes from notch to card. Both forms are fully
// transparent at this point, so the swap itself does not show.
constexpr qreal kSwitch = 0.45;
// How far the shadow widget extends past the island on each side. Shadows need the room because
// the island's own mask cuts off what lies outside its shape.
constexpr int kShadowMargin = 64;
// The card hangs this far below the window's top edge; what it covers, the pages leave free,
// with this much room under it.
constexpr qreal kCardTop = 12;
constexpr int kReachGap = 6;

QFont interFont(qreal px, int weight)
{
    // Sizes round to whole pixels, so 10.5 becomes 11 and 8.5 becomes 9. layoutNow() measures
    // titles with the same size and weight the paint methods use; change both together, or the
    // reserved width no longer fits the text.
    QFont f(QStringLiteral("Inter"));
    f.setPixelSize(qMax(1, int(std::lround(px))));
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont monoFont(qreal px)
{
    return themeFont(FontFamily::jetBrainsMono, px, 500);
}

qreal lerp(qreal a, qreal b, qreal t)
{
    // Not clamped: t outside 0 to 1 runs past a or b. Callers pass Layout::v, which is already
    // clamped.
    return a + (b - a) * t;
}

QColor lerpColor(QRgb a, QRgb b, qreal t)
{
    return mix(QColor::fromRgba(a), QColor::fromRgba(b), t);
}

// A rounded rectangle with its own radius on top and at the bottom.
QPainterPath boxPath(const QRectF& r, qreal top, qreal bottom)
{
    // Each corner is a quadratic curve with the corner point as its control point, so radius 0
    // gives a plain square corner, as at the notch's top edge.
    QPainterPath path;
    path.moveTo(r.left() + top, r.top());
    path.lineTo(r.right() - top, r.top());
    path.quadTo(r.right(), r.top(), r.right(), r.top() + top);
    path.lineTo(r.right(), r.bottom() - bottom);
    path.quadTo(r.right(), r.bottom(), r.right() - bottom, r.bottom());
    path.lineTo(r.left() + bottom, r.bottom());
    path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bottom);
    path.lineTo(r.left(), r.top() + top);
    path.quadTo(r.left(), r.top(), r.left() + top, r.top());
    path.closeSubpath();
    return path;
}

}  // namespace

// ---------------------------------------------------------------- geometry

// Everything the island draws at this moment, in widget coordinates; the two forms are laid
// out at their natural size in their own coordinates and mapped by `transform`.
struct DynamicAudioIsland::Layout {
    // While false, the other fields keep their defaults, and reachFor() answers 0 for such a
    // layout.
    bool active = false;
    // Morph progress from 0, the notch, to 1, the card.
    qreal v = 0;
    QRectF box;
    qreal topRadius = 0;
    qreal bottomRadius = 16;
    // In widget coordinates like the box, unlike the rectangles further down. Empty while the
    // volume panel is shut.
    QRectF panel;
    qreal panelReveal = 0;
    // The form shown (notch while v < 0.45) at its natural size, and where it lands.
    bool card = false;
    QSizeF cardSize;  // the card's size on screen, whichever form shows
    QSizeF natural;
    QTransform transform;
    // Applies to what is inside the form; background, outline and volume panel do not fade with
    // it.
    qreal contentOpacity = 1;
    QHash<Control, QRectF> controls;  // in form coordinates
    QRectF title;                     // notch: the title text; card: the title line
    QRectF author;
    QRectF positionLabel;
    QRectF totalLabel;
    QRectF bar;
    QRectF cover;
    QRectF dot;
    // Set for the notch while playing; left empty it tells paintNotch() to draw no bars.
    QRectF wave;
    qreal columnWidth = 0;
    // Set for the notch, which joins title and author in one line. The card draws the two
    // separately from the track.
    QString titleText;
};

// A sibling behind the island, so it can paint where the island's mask would clip. It keeps no
// geometry of its own: the island positions it and does the painting, and clicks pass through it
// to the page below.
class DynamicAudioIsland::Shadow : public QWidget {
public:
    explicit Shadow(DynamicAudioIsland* island) : QWidget(island->parentWidget()), _island(island)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("DynamicAudioIslandShadow"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Both positions are in the parent's coordinates, so their difference carries island
        // coordinates into this widget: island at (300, 12), shadow at (236, -52), offset (64,
        // 64).
        _island->paintShadows(p, _island->pos() - pos());
    }

private:
    DynamicAudioIsland* _island;
};

DynamicAudioIsland::DynamicAudioIsland(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DynamicAudioIsland"));
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    _shadow = new Shadow(this);
    _wave = new Loop(this, 1100, false);
    _glow = new Loop(this, 1800, true);
    _morph = new Tween(this, 380, QEasingCurve::OutCubic, QEasingCurve::InCubic);
    _volume = new Tween(this, 260, QEasingCurve::OutCubic, QEasingCurve::InCubic);
    // The loops change only how things look, so their ticks repaint without a new layout. The glow
    // also colours the outer shadow, hence the second update there.
    connect(_wave, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(_glow, &QVariantAnimation::valueChanged, this, [this] {
        update();
        _shadow->update();
    });
    // Both tweens change the widget's size and mask, so each tick has to go through relayout() and
    // not just update().
    connect(_morph, &Tween::ticked, this, &DynamicAudioIsland::relayout);
    connect(_volume, &Tween::ticked, this, &DynamicAudioIsland::relayout);
    // The island is centred on the parent's width, which it learns about through the parent's
    // resize events.
    if (parent)
        parent->installEventFilter(this);
    hide();
    _shadow->hide();
}

DynamicAudioIsland::~DynamicAudioIsland()
{
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    // The shadow is a child of the island's parent, not of the island, so it would outlive the
    // island without this.
    delete _shadow.data();
}

void DynamicAudioIsland::setPlayer(AudioPlayerService* player)
{
    if (_player == player)
        return;
    // Drops every connection from the old player to this island, so that its later signals cannot
    // change what is shown for the new one.
    if (_player)
        disconnect(_player, nullptr, this, nullptr);
    _player = player;
    if (player) {
        connect(player, &AudioPlayerService::changed, this, &DynamicAudioIsland::onPlayerChanged);
        connect(player, &AudioPlayerService::positionChanged, this, [this] { update(); });
        connect(player, &AudioPlayerService::playbackFailed, this,
                [this](const PlaybackFailure& failure, const std::optional<QString>& skipped) {
            // Looked up at the time of the failure, because the island may sit in a window without
            // such a layer; then the window itself carries the notice.
            QWidget* layer = window()->findChild<QWidget*>(QStringLiteral("OverlayLayer"));
            QelSnackBar::show(layer ? layer : window(), playbackFailedNotice(failure, skipped), 4000, 0xFF93000A);
        });
        connect(player, &QObject::destroyed, this, [this] { onPlayerChanged(); });
        // A view made while the card is up starts as the card.
        _morph->jumpTo(!player->isCollapsed() && player->isIslandVisible());
        // Both jumps come before onPlayerChanged(), whose runTo() calls then find the tweens
        // already at their targets.
        _volume->jumpTo(player->isVolumeOpen());
    }
    // A drag begun on the old player is dropped, so the button's release does not seek in the new
    // one.
    _scrubbing = false;
    _scrubFraction.reset();
    onPlayerChanged();
}

bool DynamicAudioIsland::isActive() const
{
    // The guard for this class: once it holds, both _player and its current track may be
    // dereferenced. The visible flag alone is not enough, as there may be no track.
    return _player && _player->isIslandVisible() && _player->currentTrack().has_value();
}

qreal DynamicAudioIsland::morph() const
{
    return _morph->value();
}

qreal DynamicAudioIsland::volumeReveal() const
{
    return _volume->value();
}

void DynamicAudioIsland::followFormat()
{
    const std::optional<AudioTrack> track = isActive() ? _player->currentTrack() : std::nullopt;
    // The player reports changes of many kinds, and the key lets the format be read once per track
    // and path. The path is part of it so that a track whose file path appears later is read
    // again. While inactive the key is empty, so showing the same track again also starts a new
    // read.
    const QString key = track ? track->id + QLatin1Char('\n') + track->filePath.value_or(QString()) : QString();
    if (key == _formatKey)
        return;
    _formatKey = key;
    _formatBadge = track ? audioFormatBadge(*track) : QString();
    // A file says itself what it holds; its name stands in until it has.
    if (track && !track->isVoice && !track->bytes && track->filePath)
        spawn(readFormat(key, *track->filePath, _formatBadge), QStringLiteral("island format"));
}

QCoro::Task<> DynamicAudioIsland::readFormat(QString key, QString path, QString fallback)
{
    // The arguments are taken by value because the coroutine goes on after its caller has
    // returned, when references could dangle.
    QFuture<QString> reading = readAudioFormatName(path, fallback);
    const QString name = co_await guarded(this, reading);
    // The track may have changed during the read. If A's result arrives once B is current, the key
    // is B's and the result is dropped, leaving B's badge alone.
    if (_formatKey != key)
        co_return;
    _formatBadge = name;
    update();
}

void DynamicAudioIsland::onPlayerChanged()
{
    // Comes before the active check because it must also clear the key and badge when the island
    // goes away.
    followFormat();
    if (!isActive()) {
        _wave->run(false);
        _glow->run(false);
        hide();
        _shadow->hide();
        // An empty layout has a reach of 0, which gives the pages their space back.
        followReach(Layout{});
        return;
    }
    const bool playing = _player->isPlaying();
    _wave->run(playing);
    _glow->run(playing);
    _morph->runTo(!_player->isCollapsed());
    _volume->runTo(_player->isVolumeOpen());
    // Called directly and not left to the tweens: a new title or a switch between playing and
    // paused changes the width while the morph stands still.
    relayout();
    update();
    _shadow->update();
}

DynamicAudioIsland::Layout DynamicAudioIsland::layoutNow() const
{
    Layout l;
    // Without an active track there is nothing to measure, and the dereference below would fail.
    l.active = isActive();
    QWidget* host = parentWidget();
    if (!l.active || !host)
        return l;
    const AudioTrack track = *_player->currentTrack();
    const bool playing = _player->isPlaying();
    l.v = std::clamp(_morph->value(), 0.0, 1.0);
    l.card = l.v >= kSwitch;
    const qreal hostWidth = host->width();

    // The notch at its natural size.
    const QFontMetricsF titleMetrics(interFont(12, 600));
    const QString notchTitle = track.title + QStringLiteral(" — ") + track.author;
    // A title wider than this limit is cut with an ellipsis when painted.
    const qreal notchTextWidth = std::min(kNotchTextMax, titleMetrics.horizontalAdvance(notchTitle));
    // The terms follow the order in which x advances through the notch below; a changed size or
    // gap must change in both places. With a 190 wide title the sum is 425 while playing and 403
    // while paused, the difference being the wave and its gap.
    const qreal notchWidth = kNotchPad + 7 + 8 + 18 + 8 + notchTextWidth + 8 + (playing ? 14 + 8 : 0) + 36 + 6 + 24 + 4
                             + 22 + 2 + 22 + 2 + 22 + kNotchPad;
    // The card at its natural size.
    const qreal titleWidth = QFontMetricsF(interFont(13, 700)).horizontalAdvance(track.title);
    const qreal authorWidth = QFontMetricsF(interFont(10.5, 400)).horizontalAdvance(track.author);
    // The 76 added to the text covers a gap, the status dot and two buttons, and is what the title
    // and author lines subtract again below. A text of 150 gives 226, raised to 260, leaving 184
    // for the title; a text of 300 gives 376, cut to 330, leaving 254, so it is elided.
    const qreal column = std::clamp(std::max(titleWidth, authorWidth) + 8 + 16 + 4 + 24 + 24, kColumnMin, kColumnMax);
    // Again a mirror of the x steps below. Everything but the column adds up to 306, so the card
    // is 566 to 636 wide before scaling.
    const qreal cardWidth = kCardPad + 44 + 12 + column + 12 + 1 + 10 + 31 + 6 + 36 + 6 + 31 + 10 + 1 + 10 + 31 + 6 + 31
                            + kCardPad;

    // Forms shrink but do not grow. In a parent 400 wide, 376 is available, so a 425 notch is
    // scaled by about 0.88. The lower bounds stop the shrinking: in a parent 300 wide the card
    // still takes 320.
    const qreal notchScale = std::min(1.0, std::max(220.0, hostWidth - 24) / notchWidth);
    const qreal cardScale = std::min(1.0, std::max(320.0, hostWidth - 24) / cardWidth);
    const QSizeF notchSize(notchWidth * notchScale, kNotchHeight * notchScale);
    const QSizeF cardSize(cardWidth * cardScale, kCardHeight * cardScale);
    l.cardSize = cardSize;
    // Interpolates between the sizes after scaling, so both ends of the morph match the form shown
    // there.
    const QSizeF boxSize(lerp(notchSize.width(), cardSize.width(), l.v), lerp(notchSize.height(), cardSize.height(), l.v));
    // In this widget's coordinates the box is at the top; the widget itself is placed below.
    l.box = QRectF(QPointF(0, 0), boxSize);
    // The notch is flush with the window's edge and has square top corners; they round off as the
    // box moves down and becomes a card.
    l.topRadius = lerp(0, 20, l.v);
    l.bottomRadius = lerp(16, 20, l.v);
    l.panelReveal = std::clamp(_volume->value(), 0.0, 1.0);

    const qreal scale = l.card ? cardScale : notchScale;
    l.natural = l.card ? QSizeF(cardWidth, kCardHeight) : QSizeF(notchWidth, kNotchHeight);
    // The notch fades out over 0 to 0.45 and the card fades in over the rest: v = 0.225 shows the
    // notch at one half, v = 0.725 the card at one half.
    l.contentOpacity = l.card ? std::clamp((l.v - kSwitch) / (1 - kSwitch), 0.0, 1.0) : std::clamp(1 - l.v / kSwitch, 0.0, 1.0);
    const QSizeF shown = l.natural * scale;
    // Scales first, then centres in the box. During the morph the form can be larger than the box:
    // 566 shown in a box of 480 starts at -43, and paintEvent() clips the overhang.
    l.transform = QTransform::fromTranslate((boxSize.width() - shown.width()) / 2, (boxSize.height() - shown.height()) / 2)
                      .scale(scale, scale);

    if (!l.card) {
        // x walks from left to right; each step is an element's width plus the gap after it.
        qreal x = kNotchPad;
        const qreal mid = kNotchHeight / 2;
        l.dot = QRectF(x, mid - 3.5, 7, 7);
        x += 7 + 8;
        l.cover = QRectF(x, mid - 9, 18, 18);
        x += 18 + 8;
        l.title = QRectF(x, 0, notchTextWidth, kNotchHeight);
        l.titleText = notchTitle;
        x += notchTextWidth + 8;
        if (playing) {
            l.wave = QRectF(x, mid - 6, 14, 12);
            x += 14 + 8;
        }
        l.positionLabel = QRectF(x, 0, 36, kNotchHeight);
        x += 36 + 6;
        l.controls[Control::notchPlay] = QRectF(x, mid - 12, 24, 24);
        x += 24 + 4;
        l.controls[Control::notchNext] = QRectF(x, mid - 11, 22, 22);
        x += 22 + 2;
        l.controls[Control::notchBody] = QRectF(x, mid - 11, 22, 22);  // the chevron: the body's own
        x += 22 + 2;
        l.controls[Control::notchClose] = QRectF(x, mid - 11, 22, 22);
    } else {
        qreal x = kCardPad;
        const qreal mid = kCardHeight / 2;
        l.cover = QRectF(x, mid - 22, 44, 44);
        x += 44 + 12;
        l.columnWidth = column;
        const qreal top = 12;
        const qreal right = x + column;
        l.controls[Control::close] = QRectF(right - 24, top, 24, 24);
        l.controls[Control::collapse] = QRectF(right - 48, top, 24, 24);
        l.dot = QRectF(right - 48 - 4 - 16, top + 4, 16, 16);
        // Registered whether or not there is an error, in the same place as the dot; controlAt()
        // ignores it while the player has no error.
        l.controls[Control::error] = l.dot;
        l.title = QRectF(x, top, column - 76, 19);
        l.author = QRectF(x, top + 20, column - 76, 15);
        const QRectF seekRow(x, top + 41, column, 20);
        l.positionLabel = QRectF(seekRow.left(), seekRow.top(), 34, 20);
        l.totalLabel = QRectF(seekRow.right() - 34, seekRow.top(), 34, 20);
        // Two labels of 34 with gaps of 8 take 84 from the column, so the bar is 176 to 246 long.
        l.bar = QRectF(seekRow.left() + 34 + 8, seekRow.top(), seekRow.width() - 2 * (34 + 8), 20);
        l.controls[Control::seekBar] = l.bar;
        // Steps over a gap of 12, a divider of 1 and a gap of 10. paintCard() finds the divider's
        // middle again as 10.5 left of the button.
        x = right + 12 + 1 + 10;
        l.controls[Control::previous] = QRectF(x, mid - 15.5, 31, 31);
        x += 31 + 6;
        l.controls[Control::playPause] = QRectF(x, mid - 18, 36, 36);
        x += 36 + 6;
        l.controls[Control::next] = QRectF(x, mid - 15.5, 31, 31);
        x += 31 + 10 + 1 + 10;
        l.controls[Control::floating] = QRectF(x, mid - 15.5, 31, 31);
        x += 31 + 6;
        l.controls[Control::volume] = QRectF(x, mid - 15.5, 31, 31);
    }

    if (l.panelReveal > 0) {
        const qreal w = std::min(kPanelWidth, hostWidth - 24);
        // The panel hangs centred under the box, and its height follows the reveal: half open, it
        // is 20 of its 40 high.
        l.panel = QRectF((boxSize.width() - w) / 2, boxSize.height() + kPanelGap, w, kPanelHeight * l.panelReveal);
    }
    return l;
}

int DynamicAudioIsland::reachFor(const Layout& l) const
{
    // The resting notch lies over the pages without claiming space. While it collapses, v is still
    // above 0 and the space stays claimed until the morph ends; on expanding it is claimed at
    // once.
    if (!l.active || (_player->isCollapsed() && l.v <= 0))
        return 0;
    const bool panel = _player->isVolumeOpen() || l.panelReveal > 0;
    // Uses the card's final size and the panel's full height, not the animated ones, so the pages
    // move once and not on every tick. An unscaled card gives 12 + 84 + 6 = 102, and 150 with the
    // panel.
    return int(std::ceil(kCardTop + l.cardSize.height() + (panel ? kPanelGap + kPanelHeight : 0))) + kReachGap;
}

void DynamicAudioIsland::followReach(const Layout& l)
{
    const int reach = reachFor(l);
    if (reach == _reach)
        return;
    // Stored before the signal, so a slot that causes another relayout finds the value unchanged
    // and does not set off a second signal.
    _reach = reach;
    Q_EMIT reachChanged(reach);
}

void DynamicAudioIsland::relayout()
{
    QWidget* host = parentWidget();
    if (!host || !isActive()) {
        hide();
        _shadow->hide();
        followReach(Layout{});
        return;
    }
    const Layout l = layoutNow();
    // Announced before the geometry is set; the layout is a local copy, so it holds whatever the
    // receivers do.
    followReach(l);
    QRectF area = l.box;
    if (!l.panel.isEmpty())
        area = area.united(l.panel);
    // The extra pixel leaves room for the outline, whose pen straddles the edge of the box.
    const QSize size(int(std::ceil(area.right())) + 1, int(std::ceil(area.bottom())) + 1);
    // Centres the box rather than the united area, so opening the volume panel does not shift the
    // island.
    const int left = int(std::lround((host->width() - l.box.width()) / 2));
    // Slides from the window's edge at v = 0 down to 12 at v = 1.
    const int top = int(std::lround(kCardTop * l.v));
    setGeometry(QRect(QPoint(left, top), size));
    // The pointer passes through everywhere but the box and the panel.
    QPainterPath shape = boxPath(l.box, l.topRadius, l.bottomRadius);
    if (!l.panel.isEmpty()) {
        QPainterPath panel;
        panel.addRoundedRect(l.panel, 14, 14);
        shape = shape.united(panel);
    }
    // The mask limits painting as well as the pointer, so a shape added to the island has to be
    // joined in here to be seen.
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
    _shadow->setGeometry(geometry().adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin));
    if (!isVisible()) {
        _shadow->show();
        show();
    }
    _shadow->stackUnder(this);
    raise();
    // raise() moves the island alone. Putting the shadow under it again keeps other siblings from
    // coming between the two.
    _shadow->stackUnder(this);
    setCursor(l.v < 0.5 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
    _shadow->update();
}

bool DynamicAudioIsland::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    // The event is watched, not consumed; the parent still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

QRectF DynamicAudioIsland::controlRect(Control control) const
{
    // Gives widget coordinates, and an empty rectangle for a control the current form does not
    // have. Mute and slider are worked out from the panel, as they are not part of either form.
    const Layout l = layoutNow();
    if (!l.active)
        return {};
    if (control == Control::mute || control == Control::volumeSlider) {
        if (l.panel.isEmpty())
            return {};
        // At full height this is 7 below the panel's top, and the slider 11, the places
        // paintVolumePanel() draws them; keep the two in step.
        if (control == Control::mute)
            return QRectF(l.panel.left() + 8, l.panel.top() + (l.panel.height() - 26) / 2, 26, 26);
        return QRectF(l.panel.left() + 42, l.panel.top() + (l.panel.height() - 18) / 2, l.panel.width() - 42 - 10 - 32 - 8, 18);
    }
    // The stored rectangle is just the chevron, but the whole notch opens the card.
    if (control == Control::notchBody && !l.card)
        return l.box;
    const auto it = l.controls.constFind(control);
    if (it == l.controls.cend())
        return {};
    return l.transform.mapRect(*it);
}

QString DynamicAudioIsland::controlLabel(Control control) const
{
    // Controls without a case have no tooltip: event() takes an empty label as a request to hide
    // it.
    switch (control) {
    case Control::previous:
        return QStringLiteral("Предыдущий трек");
    case Control::next:
        return QStringLiteral("Следующий трек");
    case Control::floating:
        return QStringLiteral("Островок поверх всех окон");
    case Control::volume:
        return QStringLiteral("Громкость");
    case Control::error:
        return _player && _player->lastError() ? playbackFailureText(*_player->lastError()) : QString();
    default:
        return {};
    }
}

QString DynamicAudioIsland::notchText() const
{
    if (!isActive())
        return {};
    const AudioTrack t = *_player->currentTrack();
    return t.title + QStringLiteral(" — ") + t.author;
}

DynamicAudioIsland::Control DynamicAudioIsland::controlAt(const QPointF& pos, const Layout& l) const
{
    // The panel lies below the box, so it is tested on its own and in widget coordinates.
    if (!l.panel.isEmpty() && l.panel.contains(pos)) {
        for (Control c : {Control::mute, Control::volumeSlider}) {
            // Extends the targets 8 up and down: the slider is 18 high but answers over 34.
            if (controlRect(c).adjusted(0, -8, 0, 8).contains(pos))
                return c;
        }
        return Control::none;
    }
    if (!l.box.contains(pos))
        return Control::none;
    // Control rectangles are kept at natural size, so the pointer is mapped back through the
    // scaling and centring first.
    const QPointF local = l.transform.inverted().map(pos);
    // A hash has no fixed order, so the rectangles of one form must not overlap, the enlarged seek
    // bar included; otherwise the winner would be arbitrary.
    for (auto it = l.controls.cbegin(); it != l.controls.cend(); ++it) {
        if (it.key() == Control::error && !(_player && _player->lastError()))
            continue;
        // The seek bar takes a little more than it draws, so that it is easy to hit.
        const QRectF r = it.key() == Control::seekBar ? it->adjusted(0, -4, 0, 4) : *it;
        if (r.contains(local))
            return it.key() == Control::notchBody ? Control::notchBody : it.key();
    }
    // Free space in the notch counts as its body and expands it; free space in the card does
    // nothing.
    return l.card ? Control::none : Control::notchBody;
}

// ---------------------------------------------------------------- input

double DynamicAudioIsland::fractionAt(const QPointF& pos, const QRectF& bar) const
{
    if (bar.width() <= 0)
        return 0;
    // Clamped so that a drag past either end holds the end value. With the bar at 200 and 176
    // wide, x = 288 gives 0.5.
    return std::clamp((pos.x() - bar.left()) / bar.width(), 0.0, 1.0);
}

void DynamicAudioIsland::seekToFraction(double fraction)
{
    if (!_player)
        return;
    // A duration of 0 counts as 1. For 240000 ms, a fraction of 0.25 seeks to 60000 ms.
    const qint64 total = std::max<qint64>(1, _player->duration().count());
    _player->seekTo(milliseconds(std::llround(fraction * double(total))));
}

void DynamicAudioIsland::setVolumeAt(const QPointF& pos)
{
    if (_player)
        _player->setVolume(fractionAt(pos, controlRect(Control::volumeSlider)));
}

void DynamicAudioIsland::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !isActive())
        return;
    const Layout l = layoutNow();
    // Remembered until release, so a drag keeps acting on the control it began on, even when the
    // pointer leaves it.
    _pressed = controlAt(e->position(), l);
    _pressPos = e->position();
    AudioPlayerService& player = *_player;
    // Buttons act on press, not on release. The layout was taken beforehand, so an action that
    // changes or hides the island does not alter which control was hit.
    switch (_pressed) {
    case Control::notchBody:
        if (l.v < 0.5)
            player.expand();
        break;
    case Control::notchPlay:
    case Control::playPause:
        player.togglePlay();
        break;
    case Control::notchNext:
    case Control::next:
        player.next();
        break;
    case Control::notchClose:
    case Control::close:
        player.close();
        break;
    case Control::collapse:
        player.collapse();
        break;
    case Control::previous:
        player.previous();
        break;
    case Control::floating:
        spawn(player.enterFloatingDesktopMode(), QStringLiteral("float the island"));
        break;
    case Control::volume:
        player.toggleVolumeIsland();
        break;
    case Control::mute:
        player.toggleMute();
        break;
    case Control::seekBar:
        // A plain click seeks right here; a drag that follows only previews and seeks once more on
        // release.
        seekToFraction(fractionAt(e->position(), controlRect(Control::seekBar)));
        break;
    case Control::volumeSlider:
        setVolumeAt(e->position());
        break;
    default:
        break;
    }
    e->accept();
}

void DynamicAudioIsland::mouseMoveEvent(QMouseEvent* e)
{
    // Mouse tracking is on, so moves also arrive with no button held.
    if (!(e->buttons() & Qt::LeftButton) || !isActive())
        return;
    if (_pressed == Control::seekBar) {
        // Movement under 3 pixels still counts as a click. Once scrubbing has begun the test is
        // skipped, so the thumb can be dragged back to where it started.
        if (!_scrubbing && std::abs(e->position().x() - _pressPos.x()) < 3)
            return;
        _scrubbing = true;
        // Changes just the preview: the player is left alone until release, while a volume drag is
        // applied at every move.
        _scrubFraction = fractionAt(e->position(), controlRect(Control::seekBar));
        update();
    } else if (_pressed == Control::volumeSlider) {
        _draggingVolume = true;
        setVolumeAt(e->position());
    }
}

void DynamicAudioIsland::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    if (_scrubbing) {
        const double fraction = _scrubFraction.value_or(0);
        // The preview is cleared before seeking, so a repaint set off by the seek already shows
        // the player's position.
        _scrubbing = false;
        _scrubFraction.reset();
        seekToFraction(fraction);
    }
    _draggingVolume = false;
    _pressed = Control::none;
    update();
}

void DynamicAudioIsland::enterEvent(QEnterEvent*)
{
    // The inactivity countdown is held while the pointer is over the island and starts afresh when
    // it leaves.
    if (_player)
        _player->pauseInactivity();
}

void DynamicAudioIsland::leaveEvent(QEvent*)
{
    if (_player && isActive())
        _player->resetInactivityTimer();
}

bool DynamicAudioIsland::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString label = controlLabel(controlAt(help->pos(), layoutNow()));
        if (label.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), label, this);
        // Handled here even without a label, so the default tooltip handling does not run.
        return true;
    }
    return QWidget::event(e);
}

// ---------------------------------------------------------------- painting

void DynamicAudioIsland::paintShadows(QPainter& p, const QPoint& offset) const
{
    const Layout l = layoutNow();
    if (!l.active)
        return;
    // The layout is in the island's coordinates; the offset moves it into the shadow widget's.
    const QRectF box = l.box.translated(offset);
    const qreal radius = lerp(8, 20, l.v);
    paintSoftShadow(p, box, radius, QColor(0, 0, 0, int(lerp(185, 230, l.v))), lerp(24, 44, l.v), lerp(6, 16, l.v));
    // The accent glow lies over the dark shadow and pulses with the loop while playing.
    if (_player->isPlaying())
        paintSoftShadow(p, box, radius, accent(int(28 * _glow->value())), 22, 0, -2);
    if (!l.panel.isEmpty())
        paintSoftShadow(p, l.panel.translated(offset), 14, QColor(0, 0, 0, int(150 * l.panelReveal)), 20, 6);
}

void DynamicAudioIsland::paintEvent(QPaintEvent*)
{
    const Layout l = layoutNow();
    if (!l.active)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = boxPath(l.box, l.topRadius, l.bottomRadius);
    QLinearGradient fill(l.box.topLeft(), l.box.bottomRight());
    fill.setColorAt(0, lerpColor(0xF507080E, 0xF5131625, l.v));
    fill.setColorAt(1, lerpColor(0xF505060B, 0xF50C0E18, l.v));
    p.fillPath(shape, fill);
    // Background and outline are drawn before the content's opacity is set, so the island stays
    // solid while one form gives way to the other.
    p.setPen(QPen(accent(int(lerp(38, 110, l.v))), 1));
    p.drawPath(shape);

    p.save();
    // The clip is set before the transform because the shape is in widget coordinates. It hides
    // the parts of a form that stick out of the box during the morph.
    p.setClipPath(shape);
    p.setOpacity(l.contentOpacity);
    // From here to restore() drawing is in form coordinates, at natural size; `true` adds the
    // form's transform to the painter's own instead of replacing it.
    p.setTransform(l.transform, true);
    if (l.card)
        paintCard(p, l);
    else
        paintNotch(p, l);
    // Needed before the panel, which is placed in widget coordinates and has its own clip and
    // opacity.
    p.restore();

    if (!l.panel.isEmpty())
        paintVolumePanel(p, l);
}

void DynamicAudioIsland::paintNotch(QPainter& p, const Layout& l) const
{
    const AudioTrack track = *_player->currentTrack();
    const bool playing = _player->isPlaying();
    // The status dot.
    if (playing) {
        const qreal g = _glow->value();
        QColor halo = kGreen;
        // The halo grows as it fades: at g = 0 it is 8 wide with alpha 70, at g = 0.5 it is 10
        // wide with alpha 35, at g = 1 it is gone.
        halo.setAlpha(int(70 * (1 - g)));
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        const qreal d = 8 + 4 * g;
        p.drawEllipse(l.dot.center(), d / 2, d / 2);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(playing ? kGreen : kIdleGrey);
    p.drawEllipse(l.dot);
    // The thumbnail.
    if (coverExists(track))
        paintCover(p, l.cover, *track.coverPath, 4);
    else
        paintIcon(p, l.cover, track.isVoice ? QStringLiteral("mic") : QStringLiteral("equalizer"), IconStyle::rounded, 14, kAccent);
    // Title — author.
    p.setFont(interFont(12, 600));
    p.setPen(kTextPrimary);
    p.drawText(l.title, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetricsF(p.font()).elidedText(l.titleText, Qt::ElideRight, l.title.width()));
    if (!l.wave.isEmpty())
        paintWave(p, l.wave.bottomLeft(), _wave->value(), kIslandBars, 2, 2, 0);
    p.setFont(monoFont(10.5));
    p.setPen(kTextSecondary);
    p.drawText(l.positionLabel, Qt::AlignCenter, clockText(_player->position()));
    // Play/pause circle, next, chevron, close.
    const QRectF play = l.controls.value(Control::notchPlay);
    p.setPen(Qt::NoPen);
    p.setBrush(accent(playing ? 35 : 20));
    p.drawEllipse(play);
    paintIcon(p, play, playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"), IconStyle::rounded, 16, kTextPrimary);
    paintIcon(p, l.controls.value(Control::notchNext), QStringLiteral("skip_next"), IconStyle::rounded, 16, kTextSecondary);
    paintIcon(p, l.controls.value(Control::notchBody), QStringLiteral("expand_more"), IconStyle::rounded, 16, kTextTertiary);
    paintIcon(p, l.controls.value(Control::notchClose), QStringLiteral("close"), IconStyle::rounded, 15, kTextTertiary);
}

void DynamicAudioIsland::paintCard(QPainter& p, const Layout& l) const
{
    const AudioTrack track = *_player->currentTrack();
    const bool playing = _player->isPlaying();
    // The cover with its badge.
    const QRectF cover = l.cover;
    if (playing)
        paintSoftShadow(p, cover, 12, accent(70), 12);
    p.setPen(QPen(playing ? accent(80) : QColor(40, 42, 56), 1));
    p.setBrush(QColor(12, 13, 22));
    p.drawRoundedRect(cover, 12, 12);
    if (coverExists(track))
        paintCover(p, cover.adjusted(1, 1, -1, -1), *track.coverPath, 11);
    else
        paintIcon(p, cover, track.isVoice ? QStringLiteral("mic") : QStringLiteral("music_note"), IconStyle::rounded, 22,
                  playing ? kAccent : kTextSecondary);
    const QString badge = _formatBadge;
    QFont badgeFont = interFont(8.5, 800);
    const qreal badgeWidth = QFontMetricsF(badgeFont).horizontalAdvance(badge) + 8;
    // Fixed at the right, 3 past the cover's corner, and growing to the left: with the cover
    // ending at 58 and a text 20 wide, the badge runs from 33 to 61.
    const QRectF badgeRect(cover.right() + 3 - badgeWidth, cover.bottom() + 3 - 13, badgeWidth, 13);
    QLinearGradient badgeFill(badgeRect.topLeft(), badgeRect.bottomRight());
    badgeFill.setColorAt(0, track.isVoice ? kGreen : kAccent);
    badgeFill.setColorAt(1, track.isVoice ? QColor(46, 170, 110) : QColor(110, 106, 235));
    p.setPen(Qt::NoPen);
    p.setBrush(badgeFill);
    p.drawRoundedRect(badgeRect, 5, 5);
    p.setFont(badgeFont);
    p.setPen(Qt::white);
    p.drawText(badgeRect, Qt::AlignCenter, badge);

    // Titles, the status dot or the error mark, collapse and close.
    p.setFont(interFont(13, 700));
    p.setPen(kTextPrimary);
    p.drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(p.font()).elidedText(track.title, Qt::ElideRight, l.title.width()));
    p.setFont(interFont(10.5, 400));
    p.setPen(kTextSecondary);
    p.drawText(l.author, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(p.font()).elidedText(track.author, Qt::ElideRight, l.author.width()));
    // The error mark takes the dot's place, in the same rectangle that controlAt() tests for the
    // error tooltip.
    if (_player->lastError()) {
        paintIcon(p, l.dot, QStringLiteral("error_outline"), IconStyle::rounded, 15, kWarning);
    } else {
        const QPointF c = l.dot.center();
        if (playing) {
            const qreal g = _glow->value();
            QColor halo = kGreen;
            halo.setAlpha(int(70 * (1 - g)));
            p.setPen(Qt::NoPen);
            p.setBrush(halo);
            const qreal d = 8 + 4 * g;
            p.drawEllipse(c, d / 2, d / 2);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(playing ? kGreen : kIdleGrey);
        p.drawEllipse(c, 3.5, 3.5);
    }
    paintIcon(p, l.controls.value(Control::collapse), QStringLiteral("expand_less"), IconStyle::rounded, 18, kTextTertiary);
    paintIcon(p, l.controls.value(Control::close), QStringLiteral("close"), IconStyle::rounded, 16, kTextTertiary);

    // The seek bar.
    const milliseconds d = _player->duration() > milliseconds::zero() ? _player->duration() : track.duration;
    // At least 1, as it is the divisor below; the position is clamped to it so that one beyond the
    // end cannot push the bar past full.
    const qint64 total = std::max<qint64>(1, d.count());
    const qint64 pos = std::clamp<qint64>(_player->position().count(), 0, total);
    const double played = std::clamp(double(pos) / double(total), 0.0, 1.0);
    const double fraction = _scrubbing && _scrubFraction ? std::clamp(*_scrubFraction, 0.0, 1.0) : played;
    p.setFont(monoFont(10));
    p.setPen(kTextSecondary);
    // While scrubbing, the label shows the time under the thumb: half of 200000 ms reads as 100000
    // ms, whatever is being played.
    const milliseconds left = _scrubbing && _scrubFraction ? milliseconds(std::llround(fraction * double(total))) : _player->position();
    p.drawText(l.positionLabel, Qt::AlignRight | Qt::AlignVCenter, clockText(left));
    p.drawText(l.totalLabel, Qt::AlignLeft | Qt::AlignVCenter, clockText(d));
    const QRectF bar = l.bar;
    if (bar.width() > 0) {
        const qreal mid = bar.center().y();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(44, 46, 62));
        p.drawRoundedRect(QRectF(bar.left(), mid - 2, bar.width(), 4), 2, 2);
        const qreal filled = std::clamp(bar.width() * fraction, 0.0, bar.width());
        // At 0 the fill and its glow are left out, which also avoids a gradient of no length.
        if (filled > 0) {
            QLinearGradient g(bar.left(), 0, bar.left() + filled, 0);
            g.setColorAt(0, QColor(119, 116, 237));
            g.setColorAt(0.5, kAccent);
            g.setColorAt(1, QColor(180, 196, 255));
            const QRectF played(bar.left(), mid - 2, filled, 4);
            paintSoftShadow(p, played, 2, accent(60), 6);
            p.setBrush(g);
            p.drawRoundedRect(played, 2, 2);
        }
        const qreal r = _scrubbing ? 6 : 5;
        // Keeps the whole thumb on the bar: with length 176 and radius 5 its centre goes from 5 to
        // 171 instead of 0 to 176.
        const qreal thumbLeft = std::clamp(bar.width() * fraction - r, 0.0, std::max(bar.width() - 2 * r, 0.0));
        const QPointF centre(bar.left() + thumbLeft + r, mid);
        paintGlowCircle(p, centre, 2 * r, accent(90), _scrubbing ? 10 : 6, _scrubbing ? 2 : 1);
        p.setBrush(Qt::white);
        p.setPen(QPen(kAccent, 2));
        // The pen of 2 adds 1 outside this radius, which makes the thumb exactly r.
        p.drawEllipse(centre, r - 1, r - 1);
    }

    // Dividers and the transport buttons.
    auto divider = [&](qreal x) {
        p.setPen(QPen(QColor(255, 255, 255, 22), 1));
        p.drawLine(QPointF(x, kCardHeight / 2 - 15), QPointF(x, kCardHeight / 2 + 15));
    };
    divider(l.controls.value(Control::previous).left() - 10.5);
    divider(l.controls.value(Control::floating).left() - 10.5);
    auto square = [&](Control c, const QString& icon, bool on) {
        const QRectF r = l.controls.value(c);
        p.setPen(QPen(on ? accent(120) : QColor(255, 255, 255, 24), 1));
        p.setBrush(on ? accent(34) : QColor(255, 255, 255, 10));
        p.drawRoundedRect(r, 9, 9);
        paintIcon(p, r, icon, IconStyle::rounded, 17, on ? kAccent : kTextSecondary);
    };
    square(Control::previous, QStringLiteral("skip_previous"), false);
    square(Control::next, QStringLiteral("skip_next"), false);
    square(Control::floating, QStringLiteral("picture_in_picture_alt"), false);
    // Volume 0 shows the same icon as muted. Whether the button is lit is separate: that follows
    // the open panel.
    const bool silent = _player->isMuted() || _player->volume() == 0;
    square(Control::volume, silent ? QStringLiteral("volume_off") : QStringLiteral("volume_up"), _player->isVolumeOpen());
    if (_player->isVolumeOpen()) {
        const QRectF r = l.controls.value(Control::volume);
        paintGlowCircle(p, QPointF(r.right() - 5, r.top() + 5), 5, kAccent, 4);
    }
    const QRectF play = l.controls.value(Control::playPause);
    paintSoftShadow(p, play, 11, accent(playing ? 130 : 55), playing ? 16 : 8);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(236, 236, 250));
    p.drawRoundedRect(play, 11, 11);
    paintIcon(p, play, playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"), IconStyle::rounded, 20, QColor(20, 20, 36));
}

void DynamicAudioIsland::paintVolumePanel(QPainter& p, const Layout& l) const
{
    p.save();
    p.setOpacity(l.panelReveal);
    QPainterPath clip;
    clip.addRoundedRect(l.panel, 14, 14);
    // The clip is the revealed part, while the contents below keep their full-height places, so
    // the panel uncovers them instead of squeezing them.
    p.setClipPath(clip);
    p.fillPath(clip, QColor(0x0E, 0x10, 0x1A, 245));
    p.setPen(QPen(accent(60), 1));
    p.drawPath(clip);
    // Laid out at the full height and revealed from the top edge down.
    const QRectF full(l.panel.left(), l.panel.top(), l.panel.width(), kPanelHeight);
    const bool muted = _player->isMuted();
    // Muted shows as 0 on slider and label without touching the player's volume.
    const double v = muted ? 0.0 : _player->volume();
    const QRectF mute(full.left() + 8, full.top() + 7, 26, 26);
    paintIcon(p, mute, !muted && _player->volume() > 0 ? QStringLiteral("volume_down") : QStringLiteral("volume_off"),
              IconStyle::rounded, 18, muted ? kWarning : kAccent);
    const QRectF slider(full.left() + 42, full.top() + 11, full.width() - 42 - 10 - 32 - 8, 18);
    if (slider.width() > 0) {
        const qreal mid = slider.center().y();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(44, 46, 62));
        p.drawRoundedRect(QRectF(slider.left(), mid - 2, slider.width(), 4), 2, 2);
        const qreal filled = std::clamp(slider.width() * v, 0.0, slider.width());
        // At least 1 long, so the gradient stays defined when the volume is 0.
        QLinearGradient g(slider.left(), 0, slider.left() + std::max(1.0, filled), 0);
        g.setColorAt(0, kAccent);
        g.setColorAt(1, QColor(195, 192, 255));
        p.setBrush(g);
        p.drawRoundedRect(QRectF(slider.left(), mid - 2, filled, 4), 2, 2);
        const qreal d = _draggingVolume ? 12 : 10;
        // The thumb stays within the slider as on the seek bar: 158 long with a thumb of 10, half
        // volume puts its left edge at 74 and its centre at 79.
        const qreal thumbLeft = std::clamp(slider.width() * v - d / 2, 0.0, std::max(slider.width() - d, 0.0));
        p.setBrush(Qt::white);
        p.setPen(QPen(kAccent, 1.5));
        p.drawEllipse(QRectF(slider.left() + thumbLeft, mid - d / 2, d, d));
    }
    p.setFont(monoFont(10.5));
    p.setPen(kTextSecondary);
    p.drawText(QRectF(full.right() - 10 - 32, full.top(), 32, kPanelHeight), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("%1%").arg(std::lround(100 * v)));
    p.restore();
}

}  // namespace qel
