/*
 * Draws an avatar in two layers, a soft shadow and a face, through static functions that depend
 * only on their arguments. The widget paints the face in paintEvent and leaves the shadow to an
 * OutsidePainter, while paintAvatar draws both in one call for code that has its own painter.
 * Initials and gradient are derived from the name at each paint, so changing the name needs only a
 * repaint.
 */
#include "widgets/qel_avatar.h"

#include "widgets/paint_helpers.h"

#include <QPainter>
#include <QRegularExpression>

#include <cstdlib>

namespace qel {

namespace {

// Used both for the room reserved around the widget and for the shadow itself, so the two stay in
// step.
constexpr qreal kAvatarShadowBlur = 10;
constexpr qreal kAvatarShadowDrop = 3;

}  // namespace

QelAvatar::QelAvatar(QString name, qreal size, bool isOnline, bool showStatus, QWidget* parent)
    : QWidget(parent), _name(std::move(name)), _size(size), _isOnline(isOnline), _showStatus(showStatus)
{
    // Relies on _size being initialised already; the widget's box is fixed from here on.
    setFixedSize(sizeHint());
    // The shadow falls outside the box, beneath the widget.
    new OutsidePainter(this, shadowReach(kAvatarShadowBlur, kAvatarShadowDrop), [this](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        paintShadow(p, QPointF(0, 0), _size);
    });
}

void QelAvatar::setName(const QString& name)
{
    _name = name;
    update();
}

void QelAvatar::setOnline(bool online)
{
    _isOnline = online;
    update();
}

QSize QelAvatar::sizeHint() const
{
    // Rounded up so that a fractional size still fits: 36.5 gets a box of 37.
    const int s = qCeil(_size);
    return QSize(s, s);
}

QString QelAvatar::initialsFor(const QString& name)
{
    // Trimming first keeps the split from yielding an empty leading part. "north star team" gives
    // "NS", "north" gives "N", and a blank name gives "Q".
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Q");
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QStringList parts = trimmed.split(spaces);
    QString initials;
    if (parts.size() >= 2 && !parts.at(0).isEmpty() && !parts.at(1).isEmpty())
        initials = QString(parts.at(0).at(0)) + parts.at(1).at(0);
    else
        initials = trimmed.left(1);
    return initials.toUpper();
}

int QelAvatar::gradientIndex(const QString& name)
{
    // A 31-multiplier hash over the UTF-16 code units, in 32-bit arithmetic.
    std::int32_t h = 0;
    // Multiplied as unsigned, where wrapping is defined; signed overflow would not be. "AB" gives
    // 65 × 31 + 66 = 2081, and so index 1.
    for (const QChar c : name)
        h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h) * 31u + c.unicode());
    // Widened before taking the absolute value, because the lowest 32-bit value has no positive
    // counterpart. The result is 0..3, as the gradient table needs.
    return static_cast<int>(std::llabs(static_cast<long long>(h)) % 4);
}

qreal QelAvatar::dotDiameter(qreal size)
{
    // A size of 40 gives 11.2; 30 would give 8.4 and is raised to 9, and 60 would give 16.8 and is
    // held at 16.
    return qBound(9.0, size * 0.28, 16.0);
}

void QelAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintFace(p, QPointF(0, 0), _size, _name, _isOnline, _showStatus);
}

void QelAvatar::paintShadow(QPainter& p, const QPointF& topLeft, qreal size)
{
    // The same inset as the circle in paintFace, so the shadow follows the visible outline.
    const QRectF circle = QRectF(topLeft, QSizeF(size, size)).adjusted(0.5, 0.5, -0.5, -0.5);
    paintSoftShadow(p, circle, circle.width() / 2, QColor(0, 0, 0, 70), kAvatarShadowBlur, kAvatarShadowDrop);
}

void QelAvatar::paintAvatar(QPainter& p, const QPointF& topLeft, qreal size, const QString& name, bool isOnline,
                            bool showStatus)
{
    // The shadow goes first, so that the face covers its inner part.
    paintShadow(p, topLeft, size);
    paintFace(p, topLeft, size, name, isOnline, showStatus);
}

void QelAvatar::paintFace(QPainter& p, const QPointF& topLeft, qreal _size, const QString& _name, bool _isOnline,
                          bool _showStatus)
{
    static const QRgb gradients[4][2] = {
        {0xFF47429E, 0xFF8582FC}, {0xFF22356B, 0xFF638AFF}, {0xFF43236E, 0xFFC3C0FF}, {0xFF1F4242, 0xFF4ED897}};
    const QRectF box(topLeft, QSizeF(_size, _size));
    // The one-pixel border is centred on the path; half a pixel of inset keeps it inside the box.
    const QRectF circle = box.adjusted(0.5, 0.5, -0.5, -0.5);
    const int i = gradientIndex(_name);
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, color(gradients[i][0]));
    g.setColorAt(1, color(gradients[i][1]));
    p.setPen(QPen(QColor(255, 255, 255, 32), 1));
    p.setBrush(g);
    p.drawEllipse(circle);

    p.setPen(color(palette::textPrimary));
    p.setFont(themeFont(FontFamily::manrope, _size * 0.37, 700, -0.4));
    p.drawText(box, Qt::AlignCenter, initialsFor(_name));

    if (_showStatus) {
        const qreal d = dotDiameter(_size);
        // The dot fills the bottom right corner without leaving the box: at size 40 it starts at
        // 28.8 and ends at 40.
        const QRectF dot(box.right() - d, box.bottom() - d, d, d);
        if (_isOnline)
            paintGlowCircle(p, dot.center(), d, withAlpha(palette::online, 150), 6, 0.5);
        p.setPen(QPen(color(palette::midnight), 2));
        p.setBrush(color(_isOnline ? palette::online : palette::offline));
        // The inset of 1 makes room for the outer half of the 2-wide ring, so ring and dot
        // together measure exactly d. At 11.2 this leaves 7.2 of the status colour showing.
        p.drawEllipse(dot.adjusted(1, 1, -1, -1));
    }
}

}  // namespace qel
