/*
 * Lays out, paints and hit-tests one chat message as a bubble with its satellites, keeping every
 * position in a single geometry struct. A layout pass fills that struct, and painting and hit
 * testing only read it, so they need a layout first and again after it is dropped. Subclasses
 * supply the inner content through virtual hooks and decide whether it fills the bubble. Two
 * pixmap caches sit on top: one of the whole element for still states, one of just the fill and
 * frame for the rest. A new row state either passes through with its layout kept, invalidates it,
 * or is refused because it needs another subclass.
 */
#include "history_view/message_element.h"

#include "history_view/history_style.h"
#include "history_view/media_elements.h"
#include "widgets/paint_helpers.h"

#include <QDateTime>
#include <QPainter>

#include <cmath>

namespace qel {

namespace m = history_metrics;

namespace {

// Walks the outline clockwise from the end of the top-left curve, with a separate radius per
// corner. Qt measures arc angles counter-clockwise from three o'clock, so each corner sweeps -90:
// the top-right one starts at 90 (its top) and ends at 0 (its right side).
QPainterPath bubblePath(const QRectF& r, qreal tl, qreal tr, qreal br, qreal bl)
{
    QPainterPath path;
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

enum class Status { none, pending, failed, sent, read };

// The order of the tests is the precedence: a failed row shows as failed even if it also counts as
// pending, and a deleted or incoming row has no status at all. Layout and painting both ask here,
// so the reserved width and the drawn icon agree.
Status statusOf(const MessageRow& row)
{
    if (!row.isMine || row.isDeleted())
        return Status::none;
    if (row.failed)
        return Status::failed;
    if (row.isPending())
        return Status::pending;
    return row.readAt ? Status::read : Status::sent;
}

constexpr qreal statusIcon = 13;
// About 16 ms of text layout; a longer message shows its beginning (all of it is still copied).
constexpr int shownTextLimit = 16'384;
// Author names and reply lines are cut to this before they are measured or elided, which bounds
// the text work for something that shows on one line.
constexpr int lineTextLimit = 300;
constexpr qreal pillPadding = 8;
constexpr qreal pillInnerGap = 4;

constexpr int kPictureMargin = 2;  // room for a frame's antialiased edge

qreal deviceRatio(const QPainter& p)
{
    return p.device() ? p.device()->devicePixelRatioF() : 1.0;
}

// A transparent picture of the logical `area` at pixel ratio `dpr`, painted by `draw` in the
// coordinates the area lies in.
template<typename Draw>
QPixmap pictureOf(const QRectF& area, qreal dpr, Draw draw)
{
    // The pixmap is sized in device pixels: an area of 100 by 40 at a ratio of 1.5 becomes 150 by
    // 60. Setting the ratio before the painter opens lets the drawing stay in logical units.
    QPixmap picture((area.size() * dpr).toSize());
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    QPainter q(&picture);
    q.setRenderHint(QPainter::Antialiasing);
    q.translate(-area.topLeft());
    draw(q);
    return picture;
}

}  // namespace

// A deleted row, or one whose text is absent, yields no attachment and so becomes a text form.
// That is why deleting a photo message changes its form and makes setRow refuse the new state.
MessageForm formOf(const MessageRow& row)
{
    const std::optional<MediaAttachment> a = row.attachment();
    if (!a)
        return MessageForm::text;
    switch (a->attachmentKind()) {
    case AttachmentKind::voice: return MessageForm::voice;
    case AttachmentKind::videoNote: return MessageForm::videoNote;
    case AttachmentKind::photo: return MessageForm::photo;
    default: return MessageForm::file;
    }
}

MessageElement::MessageElement(MessageRow row) : _row(std::move(row)) {}

std::optional<QDate> MessageElement::day() const
{
    // Worked out on first use in local time and kept until setRow sees another creation time.
    if (!_day)
        _day = QDateTime::fromMSecsSinceEpoch(_row.createdAt.msecsSinceEpoch()).date();
    return _day;
}

// Compares the old and new rows with their search marks blanked, so stepping through search hits
// does not cost a layout. The new mark is still stored, and both pixmap caches compare it before
// they are reused.
bool MessageElement::setRow(MessageRow row)
{
    if (formOf(row) != form())
        return false;
    MessageRow before = _row;
    MessageRow after = row;
    before.search = after.search = SearchMark::none;
    // Has to come before the move below, while _row still holds the old creation time.
    if (row.createdAt != _row.createdAt)
        _day.reset();
    _row = std::move(row);
    if (!(before == after)) {
        rowChanged();
        invalidateLayout();
    }
    return true;
}

HitResult MessageElement::hitContent(const QPointF&) const
{
    return HitResult::of(HitPart::bubble);
}

// Measures the pieces of the time line and leaves its rectangle at the origin with only a size;
// layout moves it into place later. The widths added here mirror the steps x takes in
// paintTimeRow, so a change to one needs the same change in the other.
void MessageElement::layoutTimeRow()
{
    const HistoryStyle& s = HistoryStyle::get();
    _geometry.edited = _row.editedAt && !_row.isDeleted() ? history_text::edited : QString();
    _geometry.clock = clockText(_row.createdAt);
    // The blank after the dot is the clock's: the 10-pixel sans one is so narrow that the time
    // seemed to touch the dot.
    _geometry.editedWidth = _geometry.edited.isEmpty()
                                ? 0
                                : s.time.metrics.horizontalAdvance(_geometry.edited.trimmed())
                                      + s.clock.metrics.horizontalAdvance(QLatin1Char(' '));
    _geometry.clockWidth = s.clock.metrics.horizontalAdvance(_geometry.clock);
    _geometry.readClock.clear();
    _geometry.readWidth = 0;
    qreal status = 0;
    switch (statusOf(_row)) {
    case Status::none:
        break;
    case Status::pending:
    case Status::failed:
    case Status::sent:
        status = m::timeGap + statusIcon;
        break;
    case Status::read:
        _geometry.readClock = history_text::readPrefix + clockText(*_row.readAt);
        _geometry.readWidth = s.readTime.metrics.horizontalAdvance(_geometry.readClock);
        // The two ticks get an icon box 2 wider than the others, after a gap of 2. With a read
        // clock 30 wide this comes to 47 plus the time gap.
        status = m::timeGap + _geometry.readWidth + 2 + statusIcon + 2;
        break;
    }
    const qreal pin = _row.pinned ? statusIcon + m::timeGap : 0;
    _geometry.time = QRectF(0, 0, std::ceil(pin + _geometry.editedWidth + _geometry.clockWidth + status), m::timeHeight);
}

// Works in three stages: find the widest bubble allowed, stack the parts downwards in bubble
// coordinates, then shift them all by the bubble's origin. The result is the height of the whole
// row, including the pills and the padding above and below.
qreal MessageElement::layout(const LayoutContext& ctx)
{
    const HistoryStyle& s = HistoryStyle::get();
    // Both cached pictures go with the old geometry. This is what lets their keys leave out the
    // text, the reactions and other row data whose change forces a new layout.
    _geometry = Geometry();
    _chrome = Chrome();
    _picture = Picture();
    const qreal width = ctx.width;
    const bool mine = _row.isMine;
    const bool hasButton = !_row.isDeleted() && _row.reactable;
    const bool fills = fillsBubble();

    // A width of 400 and a fraction of 0.75 allow 300, unless the side padding and the reaction
    // button leave less. The minimum of 80 is applied last and so wins even in a row too narrow
    // for it.
    qreal maxBubble = std::floor(width * ctx.bubbleFraction);
    maxBubble = qMin(maxBubble, width - 2 * m::sidePadding - (hasButton ? m::reactButton + m::reactGap : 0));
    maxBubble = qMax<qreal>(maxBubble, 80);

    // Comes before the width is settled, because a short text still needs a bubble wide enough for
    // its time line.
    layoutTimeRow();
    const qreal padX = fills ? 0 : m::bubblePaddingX;
    const qreal padY = fills ? 0 : m::bubblePaddingY;
    const qreal innerMax = maxBubble - 2 * padX;
    const QSizeF content = layoutContent(innerMax);

    qreal authorWidth = 0;
    if (_row.author && !_row.author->isEmpty()) {
        QString author = capped(*_row.author, lineTextLimit);
        author.replace(u'\n', u' ');
        // A filled bubble draws the name in a pill with 6 of padding on each side, so the name
        // gives up 12 of its room.
        _geometry.authorText = s.replyAuthor.metrics.elidedText(author, Qt::ElideRight, innerMax - (fills ? 12 : 0));
        authorWidth = std::ceil(s.replyAuthor.metrics.horizontalAdvance(_geometry.authorText));
    }
    // When the content fills the bubble, its width alone decides: the name, the reply and the time
    // fit themselves to the picture rather than widen it.
    qreal inner = content.width();
    if (!fills)
        inner = qMax(inner, qMax(_geometry.time.width(), authorWidth));
    if (_row.reply && !fills) {
        // The 12 covers the accent bar and the margins around the reply text, and the same 12 is
        // taken off again below when the two lines are elided.
        const qreal natural = 12 + qMax(s.replyAuthor.metrics.horizontalAdvance(capped(_row.reply->author, lineTextLimit)),
                                        s.replySnippet.metrics.horizontalAdvance(capped(_row.reply->snippet, lineTextLimit)));
        inner = qMax(inner, qMin(innerMax, std::ceil(natural)));
    }
    inner = qMin(inner, innerMax);
    const qreal bubbleWidth = inner + 2 * padX;

    // From here y is measured from the bubble's top edge, and it ends as the bubble's height.
    qreal y = padY;
    if (!_geometry.authorText.isEmpty()) {
        const qreal line = std::ceil(s.replyAuthor.metrics.height());
        if (fills) {
            // The name floats over the picture, so y does not move; in an ordinary bubble it takes
            // a line of its own.
            _geometry.author = QRectF(6, 6, authorWidth + 12, line + 4);
        } else {
            _geometry.author = QRectF(padX, y, authorWidth, line);
            y += line + 3;
        }
    }
    if (_row.reply) {
        const qreal inset = fills ? 6 : padX;
        _geometry.reply = QRectF(inset, fills ? 6 : y, bubbleWidth - 2 * inset, m::replyHeight);
        // Even in a filled bubble the reply pushes the content down, past its own height and a
        // margin of 6 above and below.
        y = _geometry.reply.bottom() + (fills ? 6 : m::replyGap);
        const qreal textWidth = _geometry.reply.width() - 12;
        _geometry.replyAuthor = s.replyAuthor.metrics.elidedText(capped(_row.reply->author, lineTextLimit), Qt::ElideRight, textWidth);
        QString snippet = capped(_row.reply->snippet, lineTextLimit);
        snippet.replace(u'\n', u' ');
        _geometry.replySnippet = s.replySnippet.metrics.elidedText(snippet, Qt::ElideRight, textWidth);
    }
    // Content narrower than the bubble sits against the sender's side: for an own message, content
    // of 100 in an inner width of 160 starts 60 past the left padding.
    const qreal contentX = mine ? padX + inner - content.width() : padX;
    _geometry.content = QRectF(contentX, y, content.width(), content.height());
    y += content.height();
    if (fills) {
        // The pill is the time line grown by 6 at each side and 3 above and below; paintParts
        // takes the same amounts off before drawing the text.
        const QSizeF pill(_geometry.time.width() + 12, m::timeHeight + 6);
        _geometry.time = QRectF(QPointF(bubbleWidth - 6 - pill.width(), y - 6 - pill.height()), pill);
    } else {
        y += m::timeGap;
        _geometry.time.moveTopLeft(QPointF(mine ? padX + inner - _geometry.time.width() : padX, y));
        y += m::timeHeight + padY;
    }

    // The path, the button and the pills are built after this shift, straight from the placed
    // bubble, so they are not translated themselves.
    const QPointF origin(mine ? width - m::sidePadding - bubbleWidth : m::sidePadding, m::rowPadding);
    _geometry.bubble = QRectF(origin, QSizeF(bubbleWidth, y));
    _geometry.reply.translate(origin);
    _geometry.author.translate(origin);
    _geometry.content.translate(origin);
    _geometry.time.translate(origin);
    if (fills) {
        _geometry.path = bubblePath(_geometry.bubble, m::radius, m::radius, m::radius, m::radius);
    } else {
        const qreal br = mine ? m::tailRadius : m::radius;
        const qreal bl = mine ? m::radius : m::tailRadius;
        _geometry.path = bubblePath(_geometry.bubble, m::radius, m::radius, br, bl);
    }
    if (hasButton) {
        // The button stands on the side that faces the middle of the row: left of an own bubble,
        // right of the peer's.
        const qreal x = mine ? _geometry.bubble.left() - m::reactGap - m::reactButton : _geometry.bubble.right() + m::reactGap;
        _geometry.reactButton = QRectF(x, _geometry.bubble.center().y() - m::reactButton / 2, m::reactButton, m::reactButton);
    }

    qreal bottom = _geometry.bubble.bottom();
    if (!_row.isDeleted() && !_row.reactions.isEmpty()) {
        // Wrapped lines of pills, each line against the sender's side.
        QList<QList<QRectF>> lines{{}};
        qreal lineWidth = 0;
        for (const ReactionCount& r : _row.reactions) {
            const qreal w = std::ceil(2 * pillPadding + s.pillEmoji.metrics.horizontalAdvance(r.emoji) + pillInnerGap +
                                      s.pillCount.metrics.horizontalAdvance(QString::number(r.count)));
            // The limit is the widest allowed bubble, not the actual one, so pills may reach past
            // a short message. With a limit of 100, a spacing of 4 and pills of 40, two fit
            // (ending at 84) and the third, which would end at 128, wraps. A pill wider than the
            // limit still gets a line to itself.
            if (!lines.last().isEmpty() && lineWidth + m::pillSpacing + w > maxBubble) {
                lines.append(QList<QRectF>());
                lineWidth = 0;
            }
            const qreal x = lines.last().isEmpty() ? 0 : lineWidth + m::pillSpacing;
            lines.last().append(QRectF(x, 0.0, w, m::pillHeight));
            lineWidth = x + w;
        }
        qreal top = _geometry.bubble.bottom() + m::pillsGap;
        for (QList<QRectF>& line : lines) {
            // No line is empty here: there is at least one reaction, and a new line receives its
            // pill at once.
            const qreal used = line.last().right();
            const qreal x0 = mine ? _geometry.bubble.right() - used : _geometry.bubble.left();
            for (QRectF& r : line)
                _geometry.pills.append(r.translated(x0, top));
            top += m::pillHeight + m::pillSpacing;
        }
        // The loop leaves top one spacing beyond the last line, which is taken back.
        bottom = top - m::pillSpacing;
    }
    return bottom + m::rowPadding;
}

void MessageElement::dropGeometry()
{
    dropContent();
    _geometry = Geometry();
    _chrome = Chrome();
    _picture = Picture();
}

void MessageElement::paintBubble(QPainter& p, const PaintContext& ctx) const
{
    using namespace palette;
    const QRectF& b = _geometry.bubble;
    // The shadows go under the fill, which then covers their inner part. A flash of 0.5 gives the
    // glow an alpha of 70 here and the tint at the end an alpha of 22.
    if (_row.search == SearchMark::current)
        paintSoftShadow(p, b, m::radius, withAlpha(violet, 110), 14);
    if (ctx.flash > 0)
        paintSoftShadow(p, b, m::radius, withAlpha(violet, int(140 * ctx.flash)), 18);

    if (fillsBubble()) {
        p.fillPath(_geometry.path, color(surface));
    } else if (_row.isDeleted()) {
        p.fillPath(_geometry.path, QColor(255, 255, 255, 16));
    } else {
        QLinearGradient g(b.topLeft(), b.bottomRight());
        if (_row.isMine) {
            g.setColorAt(0, QColor(0xFF3D3B7A));
            g.setColorAt(1, QColor(0xFF2C2B58));
        } else {
            g.setColorAt(0, QColor(0xFF1C1F31));
            g.setColorAt(1, QColor(0xFF121420));
        }
        p.fillPath(_geometry.path, g);
    }
    if (ctx.flash > 0)
        p.fillPath(_geometry.path, withAlpha(violet, int(45 * ctx.flash)));
}

void MessageElement::paintReply(QPainter& p) const
{
    const HistoryStyle& s = HistoryStyle::get();
    const QRectF& r = _geometry.reply;
    p.setPen(Qt::NoPen);
    p.setBrush(fillsBubble() ? QColor(8, 9, 14, 200) : QColor(255, 255, 255, 14));
    p.drawRoundedRect(r, 8, 8);
    p.setBrush(color(palette::lilac));
    p.drawRoundedRect(QRectF(r.left(), r.top() + 4, 2.5, r.height() - 8), 1.25, 1.25);
    const qreal x = r.left() + 9;
    p.setFont(s.replyAuthor.font);
    p.setPen(color(palette::lilac));
    p.drawText(QPointF(x, r.top() + 4 + s.replyAuthor.metrics.ascent()), _geometry.replyAuthor);
    p.setFont(s.replySnippet.font);
    p.setPen(color(palette::textSecondary));
    p.drawText(QPointF(x, r.bottom() - 5 - s.replySnippet.metrics.descent()), _geometry.replySnippet);
}

// Draws from left to right: pin, edited mark, clock, then status, advancing x by the widths
// layoutTimeRow stored. The overlay flag picks light colours for text that lies on a picture.
void MessageElement::paintTimeRow(QPainter& p, const QRectF& rect, bool overlay) const
{
    using namespace palette;
    const HistoryStyle& s = HistoryStyle::get();
    const QColor dim = overlay ? QColor(255, 255, 255, 220) : color(textDim);
    // Centres the text by its ascent and descent: in a height of 14 with an ascent of 10 and a
    // descent of 3 the baseline lies 10.5 down, leaving half a pixel above and below.
    const qreal baseline = rect.top() + (rect.height() + s.time.metrics.ascent() - s.time.metrics.descent()) / 2;
    qreal x = rect.left();
    p.setPen(dim);
    if (_row.pinned) {
        paintIcon(p, QRectF(x, rect.top(), statusIcon, rect.height()), QStringLiteral("push_pin"), IconStyle::rounded, 11,
                  overlay ? QColor(Qt::white) : color(lilac));
        x += statusIcon + m::timeGap;
        // Set again so that the text does not depend on the pen paintIcon leaves behind.
        p.setPen(dim);
    }
    if (!_geometry.edited.isEmpty()) {
        p.setFont(s.time.font);
        p.drawText(QPointF(x, baseline), _geometry.edited);
        x += _geometry.editedWidth;
    }
    p.setFont(s.clock.font);
    p.drawText(QPointF(x, baseline), _geometry.clock);
    x += _geometry.clockWidth;
    const Status status = statusOf(_row);
    if (status == Status::none)
        return;
    x += m::timeGap;
    const QRectF icon(x, rect.top(), statusIcon, rect.height());
    switch (status) {
    case Status::none:
        break;
    case Status::pending:
        paintIcon(p, icon, QStringLiteral("schedule"), IconStyle::rounded, 11, dim);
        break;
    case Status::failed:
        paintIcon(p, icon, QStringLiteral("error"), IconStyle::rounded, 12, color(error));
        break;
    case Status::sent:
        paintIcon(p, icon, QStringLiteral("done"), IconStyle::rounded, 12, dim);
        break;
    case Status::read: {
        const QColor read = overlay ? QColor(Qt::white) : QColor(m::readColour);
        p.setFont(s.readTime.font);
        p.setPen(read);
        p.drawText(QPointF(x, baseline), _geometry.readClock);
        const QRectF ticks(x + _geometry.readWidth + 2, rect.top(), statusIcon + 2, rect.height());
        paintIcon(p, ticks, QStringLiteral("done_all"), IconStyle::rounded, 12,
                  overlay ? color(lilac) : QColor(m::readColour));
        break;
    }
    }
}

void MessageElement::paintPills(QPainter& p) const
{
    using namespace palette;
    const HistoryStyle& s = HistoryStyle::get();
    // Pills pair with reactions by index, in the order layout appended them; the second bound
    // keeps the index inside the row's own list.
    for (int i = 0; i < _geometry.pills.size() && i < _row.reactions.size(); ++i) {
        const QRectF& r = _geometry.pills[i];
        const ReactionCount& reaction = _row.reactions[i];
        p.setPen(QPen(reaction.mine ? withAlpha(violet, 200) : color(hairline), 1));
        p.setBrush(reaction.mine ? withAlpha(violet, 48) : QColor(0xFF1A1C2A));
        // Half a pixel inwards, so the one-pixel outline stays within the pill's rectangle.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const qreal emojiWidth = s.pillEmoji.metrics.horizontalAdvance(reaction.emoji);
        const qreal mid = r.center().y();
        p.setFont(s.pillEmoji.font);
        p.setPen(color(textPrimary));
        p.drawText(QPointF(r.left() + pillPadding, mid + (s.pillEmoji.metrics.ascent() - s.pillEmoji.metrics.descent()) / 2),
                   reaction.emoji);
        p.setFont(s.pillCount.font);
        p.setPen(reaction.mine ? color(lilac) : color(textMuted));
        p.drawText(QPointF(r.left() + pillPadding + emojiWidth + pillInnerGap,
                           mid + (s.pillCount.metrics.ascent() - s.pillCount.metrics.descent()) / 2),
                   QString::number(reaction.count));
    }
}

void MessageElement::paintAuthor(QPainter& p) const
{
    if (_geometry.authorText.isEmpty())
        return;
    const HistoryStyle& s = HistoryStyle::get();
    QRectF text = _geometry.author;
    if (fillsBubble()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        p.drawRoundedRect(_geometry.author, _geometry.author.height() / 2, _geometry.author.height() / 2);
        // Undoes the padding layout added around the name, so the text starts inside the pill.
        text = _geometry.author.adjusted(6, 2, -6, -2);
    }
    p.setFont(s.replyAuthor.font);
    p.setPen(fillsBubble() ? QColor(Qt::white) : color(palette::lilac));
    p.drawText(QPointF(text.left(), text.top() + s.replyAuthor.metrics.ascent()), _geometry.authorText);
}

// The first matching state wins: a search mark, then a pin, then the kind of bubble. A pinned
// message that is also a match therefore loses its pinned frame while the mark lasts.
QPen MessageElement::framePen() const
{
    using namespace palette;
    switch (_row.search) {
    case SearchMark::current:
        return QPen(color(violet), 2);
    case SearchMark::match:
        // A picture's frame marks only the current hit.
        return fillsBubble() ? QPen(withAlpha(violet, 60), 1) : QPen(withAlpha(violet, 140), 1);
    case SearchMark::none:
        break;
    }
    if (_row.pinned)
        return QPen(color(violet), 1.5);
    if (fillsBubble())
        return QPen(withAlpha(violet, 60), 1);
    if (_row.isMine && !_row.isDeleted())
        return QPen(withAlpha(violet, 78), 1);
    return QPen(color(hairline), 1);
}

void MessageElement::paintChrome(QPainter& p) const
{
    const qreal dpr = deviceRatio(p);
    const QSizeF size = _geometry.bubble.size();
    // Whole pixels: the picture is copied, never resampled; a fraction stays inside it.
    const QPointF origin = QPointF(std::floor(_geometry.bubble.left()), std::floor(_geometry.bubble.top())) - QPointF(kPictureMargin, kPictureMargin);
    // The cache holds no position, so moving the bubble does not matter; size, search mark, pin
    // and pixel ratio change what is drawn and force a new picture.
    if (_chrome.picture.isNull() || _chrome.size != size || _chrome.search != _row.search
        || _chrome.pinned != _row.pinned || _chrome.dpr != dpr) {
        // The extra 1 makes up for rounding the origin down. A bubble at 10.6 gives an origin of
        // 8, and the added pixel keeps at least the full margin at the right edge too.
        const QRectF area(origin, QSizeF(size.width() + 2 * kPictureMargin + 1, size.height() + 2 * kPictureMargin + 1));
        QPixmap picture = pictureOf(area, dpr, [this](QPainter& q) {
            // An empty context is enough: paintBubble reads only the flash from it, and this path
            // is not taken while the element glows.
            paintBubble(q, PaintContext{});
            q.setBrush(Qt::NoBrush);
            q.setPen(framePen());
            q.drawPath(_geometry.path);
        });
        _chrome = {std::move(picture), size, _row.search, _row.pinned, dpr};
    }
    p.drawPixmap(origin, _chrome.picture);
}

// A glow or the current hit's shadow reaches beyond the bubble: those are painted as they are.
bool MessageElement::glows(const PaintContext& ctx) const
{
    return ctx.flash > 0 || _row.search == SearchMark::current;
}

// Picks the cheapest way to paint: the whole element from its picture when it is still, otherwise
// part by part with a cached bubble, and with nothing cached when it glows or its content fills
// the bubble.
void MessageElement::paintLaidOut(QPainter& p, const PaintContext& ctx) const
{
    if (paintsFromPicture(ctx))
        paintPicture(p, ctx);
    else
        paintParts(p, ctx, !glows(ctx) && !fillsBubble());
    // Over the picture, so the picture stays the same with the ring and without.
    if (ctx.current)
        paintFocusRing(p, _geometry.bubble, m::radius);
}

bool MessageElement::paintsFromPicture(const PaintContext& ctx) const
{
    return !glows(ctx) && isStill(ctx);
}

// The picture made before the element scrolls in, so that its first frame only copies it.
void MessageElement::prepareLaidOut(const PaintContext& ctx, qreal dpr) const
{
    if (paintsFromPicture(ctx))
        ensurePicture(ctx, dpr);
}

void MessageElement::paintPicture(QPainter& p, const PaintContext& ctx) const
{
    ensurePicture(ctx, deviceRatio(p));
    p.drawPixmap(_picture.origin, _picture.pixmap);
}

void MessageElement::ensurePicture(const PaintContext& ctx, qreal dpr) const
{
    // The search mark is in the key because setRow can change it without a new layout. The context
    // is not, so isStill must be false for any context that would alter the content.
    if (_picture.pixmap.isNull() || _picture.search != _row.search || _picture.dpr != dpr) {
        // The picture has to hold everything paintParts draws, and the button and pills lie
        // outside the bubble.
        QRectF extent = _geometry.bubble;
        if (!_geometry.reactButton.isNull())
            extent |= _geometry.reactButton;
        for (const QRectF& pill : _geometry.pills)
            extent |= pill;
        // Rounded outwards to whole pixels, so the picture's origin is an integer: a left edge of
        // 10.6 less the margin is 8.6 and becomes 8.
        const QRect area = extent.adjusted(-kPictureMargin, -kPictureMargin, kPictureMargin, kPictureMargin).toAlignedRect();
        // The bubble is painted directly here, since a cached copy of it inside a cached whole
        // would only hold the pixels twice.
        QPixmap pixmap = pictureOf(area, dpr, [&](QPainter& q) { paintParts(q, ctx, false); });
        _picture = {std::move(pixmap), area.topLeft(), _row.search, dpr};
    }
}

void MessageElement::paintParts(QPainter& p, const PaintContext& ctx, bool chromeCached) const
{
    using namespace palette;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (chromeCached)
        paintChrome(p);
    else
        paintBubble(p, ctx);

    if (fillsBubble()) {
        p.save();
        // Keeps the content one pixel inside the rounded frame. Intersecting preserves any clip
        // the caller had already set, and the inner save and restore lift this one before the
        // overlays are drawn.
        p.setClipPath(bubblePath(_geometry.bubble.adjusted(1, 1, -1, -1), 15, 15, 15, 15), Qt::IntersectClip);
        paintContent(p, _geometry.content, ctx);
        p.restore();
    } else {
        paintContent(p, _geometry.content, ctx);
    }
    if (_row.reply)
        paintReply(p);
    paintAuthor(p);

    if (fillsBubble()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        p.drawRoundedRect(_geometry.time, _geometry.time.height() / 2, _geometry.time.height() / 2);
        paintTimeRow(p, _geometry.time.adjusted(6, 3, -6, -3), true);
    } else {
        paintTimeRow(p, _geometry.time, false);
    }

    // The frame goes over the picture so the picture's edge stays clean.
    if (fillsBubble() || !chromeCached) {
        p.setBrush(Qt::NoBrush);
        p.setPen(framePen());
        p.drawPath(_geometry.path);
    }

    if (!_geometry.reactButton.isNull())
        paintIcon(p, _geometry.reactButton, QStringLiteral("add_reaction"), IconStyle::outlined, 16, color(textDim));
    paintPills(p);
    p.restore();
}

// Tests the button and the pills first because they lie outside the bubble, where the next check
// would report the bare row. Inside, the reply comes before the content, and what is left over
// counts as the bubble.
HitResult MessageElement::hitLaidOut(const QPointF& pos) const
{
    if (!_geometry.reactButton.isNull() && _geometry.reactButton.contains(pos)) {
        HitResult hit = HitResult::of(HitPart::reactionButton, _geometry.reactButton);
        hit.tooltip = QStringLiteral("Реакция");
        return hit;
    }
    for (int i = 0; i < _geometry.pills.size() && i < _row.reactions.size(); ++i) {
        if (_geometry.pills[i].contains(pos)) {
            HitResult hit = HitResult::of(HitPart::reactionPill, _geometry.pills[i]);
            hit.emoji = _row.reactions[i].emoji;
            return hit;
        }
    }
    if (!_geometry.bubble.contains(pos))
        return HitResult::of(HitPart::row);
    if (_row.reply && _geometry.reply.contains(pos)) {
        HitResult hit = HitResult::of(HitPart::replyPreview, _geometry.reply);
        hit.replyToId = _row.reply->messageId;
        return hit;
    }
    if (_geometry.content.contains(pos)) {
        // The subclass works in coordinates relative to the content's corner, so its rectangle is
        // shifted back afterwards.
        HitResult hit = hitContent(pos - _geometry.content.topLeft());
        hit.rect.translate(_geometry.content.topLeft());
        return hit;
    }
    return HitResult::of(HitPart::bubble, _geometry.bubble);
}

int MessageElement::textPositionLaidOut(const QPointF& pos) const
{
    // The point is not checked against the content, so a subclass must cope with positions outside
    // it, negative ones included.
    return textPositionInContent(pos - _geometry.content.topLeft());
}

// --- text ---

QString TextMessageElement::selectableText() const
{
    const MessageRow& r = data();
    return r.text && !r.isDeleted() ? *r.text : QString();
}

QSizeF TextMessageElement::layoutContent(qreal maxWidth)
{
    // The text is set once per row state; a new width only lays the block out again. rowChanged
    // clears the flag so the next layout picks up the new text.
    if (!_prepared) {
        const HistoryStyle& s = HistoryStyle::get();
        const MessageRow& r = data();
        // Deletion is tested first, so a deleted row shows the placeholder even if it still
        // carries text. Absent text means the decrypting line, while an empty string counts as
        // text.
        if (r.isDeleted())
            _block.setText(history_text::deleted, s.bodyItalic.font, m::bodyLineHeight, std::nullopt);
        else if (r.text)
            _block.setText(capped(*r.text, shownTextLimit), s.body.font, m::bodyLineHeight, color(palette::lilac));
        else
            _block.setText(history_text::decrypting, s.body.font, m::bodyLineHeight, std::nullopt);
        _prepared = true;
    }
    return _block.layout(maxWidth);
}

bool TextMessageElement::isStill(const PaintContext& ctx) const
{
    // A selection is drawn into the text and is not part of the picture's key, so it has to be
    // painted live.
    return ctx.selection.isEmpty();
}

void TextMessageElement::paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const
{
    const MessageRow& r = data();
    const QColor colour = r.isDeleted() ? color(palette::textDim)
                          : r.text      ? color(palette::textPrimary)
                                        : color(palette::textSecondary);
    _block.draw(p, rect.topLeft(), colour, ctx.selection);
}

HitResult TextMessageElement::hitContent(const QPointF& pos) const
{
    // Links come before plain text, but the hit still carries a text position.
    if (const TextLink* link = _block.linkAt(pos)) {
        HitResult hit = HitResult::of(HitPart::link);
        hit.textPosition = _block.positionAt(pos);
        hit.link = link->url;
        hit.tooltip = link->url.toDisplayString();
        return hit;
    }
    // The placeholder lines can't be selected, so a point on them is reported as the bubble.
    if (selectableText().isEmpty())
        return HitResult::of(HitPart::bubble);
    HitResult hit = HitResult::of(HitPart::text);
    hit.textPosition = _block.positionAt(pos);
    return hit;
}

int TextMessageElement::textPositionInContent(const QPointF& pos) const
{
    return selectableText().isEmpty() ? 0 : _block.positionAt(pos);
}

std::unique_ptr<MessageElement> makeMessageElement(MessageRow row)
{
    // The form is read before the row is moved, and only the branch that returns moves it.
    switch (formOf(row)) {
    case MessageForm::text:
        return std::make_unique<TextMessageElement>(std::move(row));
    case MessageForm::file:
        return std::make_unique<FileMessageElement>(std::move(row));
    case MessageForm::photo:
        return std::make_unique<PhotoMessageElement>(std::move(row));
    case MessageForm::voice:
        return std::make_unique<VoiceMessageElement>(std::move(row));
    case MessageForm::videoNote:
        return std::make_unique<VideoNoteMessageElement>(std::move(row));
    }
    return std::make_unique<TextMessageElement>(std::move(row));
}

}  // namespace qel
