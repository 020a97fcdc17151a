/*
 * Draws a pill with a glowing dot and a text, both chosen from the notifier's value, which is read
 * afresh at each use and not cached. sizeHint() and paintEvent() use the same font and horizontal
 * offsets, so a change to one must be made in the other.
 */
#include "widgets/connection_badge.h"

#include "base/bool_notifier.h"
#include "widgets/paint_helpers.h"

namespace qel {

namespace {
QFont badgeFont() { return themeFont(FontFamily::manrope, 10.5, 600); }
}  // namespace

ConnectionBadge::ConnectionBadge(BoolNotifier* connected, QWidget* parent) : QWidget(parent), _connected(connected)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (connected)
        connect(connected, &BoolNotifier::changed, this, [this] {
            // The two texts differ in width, so the badge needs a new size as well as a repaint.
            updateGeometry();
            adjustSize();
            update();
        });
}

bool ConnectionBadge::isShownConnected() const
{
    // The QPointer turns null when the notifier is destroyed, and the badge then shows the
    // connecting state.
    return _connected && _connected->value();
}

QString ConnectionBadge::text() const
{
    return isShownConnected() ? QStringLiteral("Connected") : QStringLiteral("Connecting...");
}

QSize ConnectionBadge::sizeHint() const
{
    const QFontMetricsF fm(badgeFont());
    // Margin 8, dot 6, gap 5, text, margin 8: a text 60.2 wide needs 87.2, rounded up to 88, plus
    // 1.
    return QSize(qCeil(8 + 6 + 5 + fm.horizontalAdvance(text()) + 8) + 1, qCeil(fm.height() + 6));
}

void ConnectionBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRgb c = isShownConnected() ? palette::online : palette::connecting;
    // The half-pixel inset keeps the whole 1-pixel outline inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(c, 68), 1));
    p.setBrush(withAlpha(c, 18));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const QPointF dot(8 + 3, box.center().y());
    paintGlowCircle(p, dot, 6, withAlpha(c, 180), 7, 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(color(c));
    p.drawEllipse(dot, 3, 3);
    p.setFont(badgeFont());
    p.setPen(color(c));
    p.drawText(QRectF(8 + 6 + 5, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace qel
