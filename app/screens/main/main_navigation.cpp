/*
 * Draws and drives the two section switchers: a vertical rail with five tiles and a round profile
 * button, and a horizontal bottom bar with five destinations. Both work out their button
 * rectangles on demand and use the same ones for painting and for hit tests, so what is drawn and
 * what can be clicked stay together. A click or a confirming key only emits sectionChosen. The
 * highlight moves when the owner answers with setSection, so the owner has to call it after each
 * change. Each widget also keeps a keyboard cursor, separate from the shown section, which starts
 * on that section when focus arrives.
 */
#include "screens/main/main_navigation.h"

#include "screens/common/list_pieces.h"
#include "theme/app_theme.h"
#include "widgets/plain_tooltip.h"
#include "widgets/qel_avatar.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

namespace qel {

namespace {

constexpr qreal kLogo = 42;
// 14 pixels above the logo, 42 of logo and 24 below it: the first tile starts at y = 80.
constexpr qreal kFirstTileTop = 14 + kLogo + 24;
constexpr qreal kTileGap = 10;
constexpr qreal kProfileRing = 42;  // the 36-pixel avatar inside its ring
// Must stay the position of the music in kSections; paintTile compares tile indexes with it.
constexpr int kMusic = 4;
// One past the last tile. It is a button number only and no valid index into kSections, so test
// for it before any lookup there.
constexpr int kProfile = 5;
constexpr QRgb kSelectedIcon = 0xFFC3C0FF;
constexpr QRgb kIdleIcon = 0xFF6F7485;

// Top to bottom on the rail, left to right on the bar. Each section must stand at the position
// equal to its enum value: tileRect and destinationRect place by int(section), while hit tests and
// keys go from a position back to the section through this array.
constexpr std::array<Section, 5> kSections = {Section::chats, Section::calls, Section::friends, Section::settings,
                                              Section::music};

}  // namespace

QString sectionLabel(Section section)
{
    switch (section) {
    case Section::chats: return QStringLiteral("Чаты");
    case Section::calls: return QStringLiteral("Звонки");
    case Section::friends: return QStringLiteral("Друзья");
    case Section::settings: return QStringLiteral("Настройки");
    case Section::music: return QStringLiteral("Музыка");
    }
    // Reached only by a value outside the enum; tooltipAt would then give an empty text and no
    // tooltip would show.
    return {};
}

// The painters replace two of these names themselves: the music tile while it plays, and the
// unselected chats destination on the bar.
QString sectionIcon(Section section)
{
    switch (section) {
    case Section::chats: return QStringLiteral("chat_bubble");
    case Section::calls: return QStringLiteral("call");
    case Section::friends: return QStringLiteral("group");
    case Section::settings: return QStringLiteral("settings");
    case Section::music: return QStringLiteral("music_note");
    }
    return {};
}

QString unreadBadgeText(int count)
{
    // 99 still gives "99", 100 gives "99+", which keeps the badge narrow. Zero is not filtered
    // here; both painters draw the badge only for counts above 0.
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

namespace {

// The count in a small accent pill whose right end is at `topRight`, ringed in the background.
void paintUnreadBadge(QPainter& p, const QPointF& topRight, int count, QColor ring)
{
    const QString text = unreadBadgeText(count);
    const QFont font = themeFont(FontFamily::dmSans, 10, 800);
    // 5 pixels of padding on each side of the text, but never narrower than the height of 18, so a
    // short text gets a circle instead of an upright oval. Longer texts grow to the left, as the
    // right end is fixed.
    const qreal w = std::max<qreal>(18, QFontMetricsF(font).horizontalAdvance(text) + 10);
    const QRectF pill(topRight.x() - w, topRight.y(), w, 18);
    p.setPen(QPen(ring, 2));
    p.setBrush(accentGradient(pill));
    p.drawRoundedRect(pill, 9, 9);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(pill, Qt::AlignCenter, text);
}

}  // namespace

// ---------------------------------------------------------------- NavigationRail

NavigationRail::NavigationRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("NavigationRail"));
    setFixedWidth(kWidth);
    // Without tracking, move events come only while a button is held, and the tiles would not
    // react to plain hovering.
    setMouseTracking(true);
    // One Tab stop for the whole rail; the arrows move between its buttons.
    setFocusPolicy(Qt::TabFocus);
    // The second image is tried only when the first fails to load. If both fail, the pixmap stays
    // null and paintEvent shows just the dark plate.
    if (!_logo.load(QStringLiteral(":/assets/qel_logo.png")))
        _logo.load(QStringLiteral(":/assets/logo.png"));
    for (int i = 0; i < 5; ++i) {
        _selected[i] = new Animated01(this, 160, QEasingCurve::OutCubic);
        _hovered[i] = new Animated01(this, 160, QEasingCurve::OutCubic);
    }
    _selected[0]->setTarget(true);
    _avatar = new QelAvatar(QStringLiteral("User"), 36, false, true, this);
    _avatar->setObjectName(QStringLiteral("ProfileAvatar"));
    // The avatar lies over the profile button, so the mouse has to pass through it for the rail's
    // own hit test, hover and tooltip to work there.
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NavigationRail::setSection(Section section)
{
    // The keyboard cursor is left where it is, so a section change during keyboard use does not
    // move the focus ring.
    _section = section;
    for (int i = 0; i < 5; ++i)
        _selected[i]->setTarget(kSections[i] == section);
    update();
}

void NavigationRail::setPlaying(bool playing)
{
    if (_playing == playing)
        return;
    _playing = playing;
    update();
}

void NavigationRail::setUnread(int count)
{
    if (_unread == count)
        return;
    _unread = count;
    update();
}

void NavigationRail::setUser(const QString& label, bool signedIn)
{
    _userLabel = label;
    _signedIn = signedIn;
    _avatar->setName(signedIn ? label : QStringLiteral("User"));
}

void NavigationRail::setOnline(bool online)
{
    _avatar->setOnline(online);
}

QRectF NavigationRail::tileRect(Section section) const
{
    const int i = int(section);
    // Centred across the rail. The music, index 4, starts at 80 + 4 * (kTile + 10).
    return QRectF((kWidth - kTile) / 2, kFirstTileTop + i * (kTile + kTileGap), kTile, kTile);
}

QRectF NavigationRail::profileRect() const
{
    // Measured from the bottom edge, so it moves with the height: on a rail 800 high its top is at
    // 800 - 16 - 42 = 742.
    return QRectF((kWidth - kProfileRing) / 2, height() - 16 - kProfileRing, kProfileRing, kProfileRing);
}

// Gives 0 to 4 for a tile, kProfile for the profile button and -1 for the space between. Tiles are
// tested first, so they win if a very low rail makes the profile button overlap them.
int NavigationRail::buttonAt(const QPointF& pos) const
{
    for (int i = 0; i < 5; ++i)
        if (tileRect(kSections[i]).contains(pos))
            return i;
    if (profileRect().contains(pos))
        return kProfile;
    return -1;
}

QString NavigationRail::tooltipAt(const QPoint& pos) const
{
    const int i = buttonAt(pos);
    if (i == kProfile)
        return _signedIn ? _userLabel : QStringLiteral("Профиль и настройки");
    return i >= 0 ? sectionLabel(kSections[i]) : QString();
}

bool NavigationRail::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString tip = tooltipAt(help->pos());
        const int i = buttonAt(help->pos());
        // This branch must come before the lookup below: a tip with text means a button was hit,
        // so i is either kProfile or a valid index. Ignoring the event leaves it to the parent
        // widget.
        if (tip.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            // Above the button, as the rail's tooltips stand.
            const QRectF r = i == kProfile ? profileRect() : tileRect(kSections[i]);
            // The last argument ties the tooltip to this button; it goes away once the pointer
            // leaves the rectangle.
            QToolTip::showText(mapToGlobal(QPoint(int(r.center().x()), int(r.top()) - 28)), plainToolTip(tip), this, r.toRect());
        }
        return true;
    }
    return QWidget::event(e);
}

void NavigationRail::resizeEvent(QResizeEvent*)
{
    const QRectF ring = profileRect();
    // The avatar is a child widget and does not follow the painted ring by itself. (42 - 36) / 2
    // puts it 3 pixels inside the ring on each side.
    _avatar->move(int(ring.x() + (kProfileRing - 36) / 2), int(ring.y() + (kProfileRing - 36) / 2));
}

void NavigationRail::mouseMoveEvent(QMouseEvent* e)
{
    const int i = buttonAt(e->position());
    if (i == _hover)
        return;
    _hover = i;
    // Over the profile button i is 5 and matches no tile, so every tile fades back while the
    // cursor still becomes a hand.
    for (int k = 0; k < 5; ++k)
        _hovered[k]->setTarget(k == i);
    setCursor(i >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void NavigationRail::leaveEvent(QEvent*)
{
    // Resetting this lets the next move over the same tile count as a change and light it again.
    _hover = -1;
    for (Animated01* h : _hovered)
        h->setTarget(false);
}

void NavigationRail::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    choose(buttonAt(e->position()));
}

void NavigationRail::choose(int button)
{
    // The profile button leads to the same section as the settings tile. A -1 from a click between
    // the buttons matches neither branch and does nothing.
    if (button == kProfile)
        Q_EMIT sectionChosen(Section::settings);
    else if (button >= 0 && button < 5)
        Q_EMIT sectionChosen(kSections[button]);
}

void NavigationRail::focusInEvent(QFocusEvent* e)
{
    // Starts on the shown section's tile, never on the profile button, even when the settings are
    // open.
    _keyCursor = int(_section);
    QWidget::focusInEvent(e);
}

void NavigationRail::keyPressEvent(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Up:
        // The cursor stops at both ends instead of wrapping, and moving it opens nothing until
        // Return, Enter or Space.
        _keyCursor = qMax(0, _keyCursor - 1);
        update();
        return;
    case Qt::Key_Down:
        _keyCursor = qMin(kProfile, _keyCursor + 1);
        update();
        return;
    case Qt::Key_Home:
        _keyCursor = 0;
        update();
        return;
    case Qt::Key_End:
        _keyCursor = kProfile;
        update();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        choose(_keyCursor);
        return;
    default:
        QWidget::keyPressEvent(e);
    }
}

void NavigationRail::paintTile(QPainter& p, int index)
{
    const QRectF tile = tileRect(kSections[index]);
    const qreal on = _selected[index]->value();
    const qreal hover = _hovered[index]->value();
    // The music button's own look while it plays and is not the shown section.
    const qreal playing = index == kMusic && _playing ? 1.0 - on : 0.0;

    const qreal glow = on * 60 + playing * 26;
    if (glow > 0.5)
        paintSoftShadow(p, tile, 14, withAlpha(palette::violet, int(glow)), 14);

    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    // The weights add up to at most 92 of 255 for a selected, hovered tile, so the background
    // shows through.
    fill.setColorAt(0, withAlpha(palette::violet, int(on * 78 + playing * 22 + hover * 14)));
    fill.setColorAt(1, withAlpha(palette::indigo, int(on * 70 + playing * 16 + hover * 10)));
    p.setBrush(fill);
    const QColor border = withAlpha(palette::violetOutline, int(on * 0x66 + playing * 0x30 + hover * 0x18));
    p.setPen(border.alpha() > 0 ? QPen(border, 1) : Qt::NoPen);
    // The half-pixel inset puts the one-pixel border on whole pixels, which keeps it sharp.
    p.drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);

    // The marker at the left edge fades in with the selection; the music tile goes without it.
    if (index != kMusic && on > 0.01) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(palette::violet, int(on * 255)));
        p.drawRoundedRect(QRectF(tile.left(), tile.center().y() - 9, 3, 18), 1.5, 1.5);
    }

    const QString icon = index == kMusic && _playing ? QStringLiteral("equalizer") : sectionIcon(kSections[index]);
    // Hover alone takes the icon 60% of the way to the selected colour; on a selected tile it
    // changes nothing, as the larger value counts.
    paintIcon(p, tile, icon, IconStyle::rounded, 21, mix(color(kIdleIcon), color(kSelectedIcon), qMax(on, hover * 0.6)));
}

void NavigationRail::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QLinearGradient back(0, 0, 0, height());
    back.setColorAt(0, color(0xFF0D0F18));
    back.setColorAt(1, color(0xFF08090E));
    p.fillRect(rect(), back);
    p.fillRect(QRectF(width() - 1, 0, 1, height()), color(palette::hairline));

    const QRectF logo((kWidth - kLogo) / 2, 14, kLogo, kLogo);
    paintSoftShadow(p, logo, 12, withAlpha(palette::violet, 56), 12);
    p.setBrush(Qt::black);
    p.setPen(QPen(color(palette::violetOutline), 1));
    p.drawRoundedRect(logo.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (!_logo.isNull()) {
        // The clip cuts the image's square corners to the plate, one pixel inside its border. The
        // restore drops the clip again, or the tiles and the badge would not be drawn.
        QPainterPath clip;
        clip.addRoundedRect(logo.adjusted(1, 1, -1, -1), 11, 11);
        p.save();
        p.setClipPath(clip);
        p.drawPixmap(logo.adjusted(1, 1, -1, -1).toRect(), _logo);
        p.restore();
    }

    for (int i = 0; i < 5; ++i)
        paintTile(p, i);
    if (_unread > 0) {
        const QRectF chats = tileRect(Section::chats);
        // The badge sticks out 6 pixels to the right of the tile and 5 above it, so it is painted
        // after the tiles. Its ring takes the top colour of the background, which makes it look
        // cut out.
        paintUnreadBadge(p, QPointF(chats.right() + 6, chats.top() - 5), _unread, color(0xFF0D0F18));
    }

    const QRectF ring = profileRect().adjusted(0.75, 0.75, -0.75, -0.75);
    p.setBrush(Qt::NoBrush);
    // Bright whenever the settings are shown, whichever of the two buttons opened them.
    p.setPen(QPen(_section == Section::settings ? color(palette::violet) : withAlpha(palette::violet, 56), 1.5));
    p.drawEllipse(ring);

    if (hasFocus()) {
        const bool profile = _keyCursor == kProfile;
        const QRectF r = profile ? profileRect() : tileRect(kSections[_keyCursor]);
        // Half the height as radius turns the ring into a circle around the profile button; 14
        // follows the tiles' corners.
        paintFocusRing(p, r, profile ? r.height() / 2 : 14);
    }
}

// ---------------------------------------------------------------- BottomNavBar

BottomNavBar::BottomNavBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("BottomNavBar"));
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void BottomNavBar::focusInEvent(QFocusEvent* e)
{
    _keyCursor = _section;
    QWidget::focusInEvent(e);
}

void BottomNavBar::keyPressEvent(QKeyEvent* e)
{
    // The cursor is kept as a section here; its enum value serves as the position, and the
    // neighbour is read back from kSections. From the chats, Left gives qMax(0, -1) = 0 and stays.
    const int i = int(_keyCursor);
    switch (e->key()) {
    case Qt::Key_Left:
        _keyCursor = kSections[qMax(0, i - 1)];
        update();
        return;
    case Qt::Key_Right:
        _keyCursor = kSections[qMin(4, i + 1)];
        update();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Q_EMIT sectionChosen(_keyCursor);
        return;
    default:
        QWidget::keyPressEvent(e);
    }
}

void BottomNavBar::setSection(Section section)
{
    _section = section;
    update();
}

void BottomNavBar::setUnread(int count)
{
    if (_unread == count)
        return;
    _unread = count;
    update();
}

QRectF BottomNavBar::destinationRect(Section section) const
{
    // Divided as a real number so that no pixels are left over at the right: a bar 413 wide gives
    // 82.6 each, where whole numbers would lose 3. The top pixel is left to the hairline.
    const qreal w = width() / 5.0;
    return QRectF(int(section) * w, 1, w, height() - 1);
}

void BottomNavBar::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    for (Section s : kSections)
        if (destinationRect(s).contains(e->position()))
            Q_EMIT sectionChosen(s);
}

void BottomNavBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, 0, height());
    back.setColorAt(0, color(0xFF0E1017));
    back.setColorAt(1, color(0xFF08090E));
    p.fillRect(rect(), back);
    p.fillRect(QRectF(0, 0, width(), 1), color(palette::hairline));

    const QFont label = themeFont(FontFamily::dmSans, 11.5, 600);
    for (Section s : kSections) {
        const QRectF r = destinationRect(s);
        const bool on = s == _section;
        // The pill is painted only for the shown section, but its place also fixes the icon, the
        // badge and the label, so they do not shift when the selection changes.
        const QRectF pill(r.center().x() - 30, r.top() + 10, 60, 30);
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(palette::violet, 42));
            p.drawRoundedRect(pill, 15, 15);
        }
        // The outlined set has no outlined form of the chat bubble under its own name.
        const QString icon = !on && s == Section::chats ? QStringLiteral("chat_bubble_outline") : sectionIcon(s);
        paintIcon(p, pill, icon, on ? IconStyle::filled : IconStyle::outlined, 22, color(on ? kSelectedIcon : kIdleIcon));
        if (s == Section::chats && _unread > 0)
            paintUnreadBadge(p, QPointF(pill.center().x() + 22, pill.top() - 4), _unread, color(0xFF0E1017));
        p.setFont(label);
        p.setPen(color(on ? palette::textPrimary : palette::textMuted));
        p.drawText(QRectF(r.left(), pill.bottom() + 4, r.width(), 18), Qt::AlignHCenter | Qt::AlignTop, sectionLabel(s));
        if (hasFocus() && s == _keyCursor)
            paintInnerFocusRing(p, r.adjusted(4, 4, -4, -4), 14);
    }
}

}  // namespace qel
