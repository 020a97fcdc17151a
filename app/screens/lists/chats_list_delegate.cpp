/*
 * Draws the rows of the chats list straight onto the painter, without a widget per row. sizeHint
 * asks the model for a row's kind and turns it into a height; paint reads the whole row, draws
 * captions and headings itself, and for the other kinds draws a card first and then its contents
 * through one paint helper per kind. The row's `ref` leads from there to the channel, friend or
 * search hit in the model's lists. Heights in heightOf and offsets in the helpers describe the
 * same layout, so they have to change together.
 */
#include "screens/lists/chats_list_delegate.h"

#include "history_view/message_row.h"
#include "screens/common/list_pieces.h"
#include "screens/lists/chats_list_model.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_card.h"
#include "widgets/qel_labels.h"

#include <QPainter>
#include <QTextLayout>

namespace qel {

namespace {

using Kind = ChatsListModel::Kind;

constexpr qreal kRowPad = 12;
constexpr qreal kRowRadius = 14;

// One set of fonts for all rows. It is a function-local static, so the fonts are made at the first
// call to get() instead of at program start or for each painted row, and they don't change
// afterwards.
struct Fonts {
    QFont title = themeFont(FontFamily::dmSans, 14.5, 700);
    QFont subtitle = themeFont(FontFamily::dmSans, 12.5, 400);
    QFont small = themeFont(FontFamily::dmSans, 12, 400);
    QFont caption = themeFont(FontFamily::manrope, 10.5, 700, 1.6);
    QFont resultTitle = themeFont(FontFamily::dmSans, 13, 700);
    QFont clock = themeFont(FontFamily::jetBrainsMono, 10.5, 400);
    QFont pill = themeFont(FontFamily::dmSans, 11, 700);
    static const Fonts& get()
    {
        static const Fonts f;
        return f;
    }
};

// Passes the text through oneLine with the width of `r`, so the rectangle a caller gives also
// limits how much is shown. Leaves its font and pen set on the painter; paint restores the state
// at the end of the row.
void drawText(QPainter& p, const QRectF& r, const QString& text, const QFont& font, QRgb colour,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(color(colour));
    p.drawText(r, int(align), oneLine(text, font, r.width()));
}

// At most two lines, the second cut with an ellipsis.
void drawTwoLines(QPainter& p, const QRectF& r, const QString& text, const QFont& font, QRgb colour)
{
    // Only the start of a long message can be seen in two lines, so the cut to 600 characters
    // bounds the layout work. Line breaks become spaces, which leaves the wrapping to the width
    // alone.
    QString flat = text.left(600);
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    layout.beginLayout();
    const QFontMetricsF fm(font);
    qreal y = r.top();
    p.setPen(color(colour));
    p.setFont(font);
    for (int n = 0; n < 2; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before textLength() is read, as it decides how many characters
        // the line holds.
        line.setLineWidth(r.width());
        // The first line shows just what fitted in it. The second takes everything from its start
        // to the end of the text (-1), so that elidedText sees the overflow and adds the ellipsis.
        // A text that fits in one line gets no second line and leaves the loop above.
        const QString part = flat.mid(line.textStart(), n == 0 ? line.textLength() : -1);
        const QString shown = n == 0 ? part : fm.elidedText(part, Qt::ElideRight, r.width());
        // Only the left, top and width of `r` count: the lines step down by the font's height plus
        // 1, whatever the height of `r`. Trimming drops the space on which a line was broken.
        p.drawText(QRectF(r.left(), y, r.width(), fm.height()), Qt::AlignLeft | Qt::AlignTop, shown.trimmed());
        y += fm.height() + 1;
    }
    layout.endLayout();
}

void drawChevron(QPainter& p, const QRectF& card, bool selected)
{
    // A box 20 wide, ending at the row padding and as high as the card, so the icon can be centred
    // vertically. The card painters that call this keep their text clear of it.
    const QRectF r(card.right() - kRowPad - 20, card.top(), 20, card.height());
    paintIcon(p, r, QStringLiteral("chevron_right"), IconStyle::rounded, 20,
              selected ? color(palette::lilac) : color(palette::textDim));
}

// The count of new messages, right-aligned before `right`; gives its left edge.
qreal drawUnreadPill(QPainter& p, qreal right, qreal centreY, int count)
{
    // 99 is still written out, 100 and above become "99+", so the pill's width stays bounded.
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    const Fonts& f = Fonts::get();
    // Six pixels of padding on either side of the number, but never narrower than the pill's
    // height of 20; with the radius of 10 a narrow count is then a circle and not an upright oval.
    const qreal w = qMax<qreal>(20, QFontMetricsF(f.pill).horizontalAdvance(text) + 12);
    const QRectF pill(right - w, centreY - 10, w, 20);
    const QLinearGradient g = accentGradient(pill);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(pill, 10, 10);
    drawText(p, pill, text, f.pill, 0xFFFFFFFF, Qt::AlignCenter);
    return pill.left();
}

void paintSaved(QPainter& p, const QRectF& card)
{
    const Fonts& f = Fonts::get();
    // The tile's 44 plus the padding of 12 above and below give the card height of 68 used in
    // heightOf.
    const QRectF tile(card.left() + kRowPad, card.top() + kRowPad, 44, 44);
    paintSoftShadow(p, tile, 13, withAlpha(palette::violet, 70), 10);
    const QLinearGradient g = accentGradient(tile, palette::indigo);
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    p.setBrush(g);
    p.drawRoundedRect(tile, 13, 13);
    paintIcon(p, tile, QStringLiteral("bookmark"), IconStyle::rounded, 22, Qt::white);
    const qreal x = tile.right() + 12;
    const qreal w = card.right() - kRowPad - 24 - x;
    const QString title = QStringLiteral("Избранное");
    drawText(p, QRectF(x, tile.top() + 2, w, 20), title, f.title, palette::textPrimary);
    // The pin follows the title, so its place comes from the measured width of the text and not
    // from the rectangle, which runs on to the card's right side.
    const qreal titleW = QFontMetricsF(f.title).horizontalAdvance(title);
    paintIcon(p, QRectF(x + titleW + 4, tile.top() + 2, 16, 20), QStringLiteral("push_pin"), IconStyle::rounded, 13,
              color(palette::lilac));
    drawText(p, QRectF(x, tile.top() + 24, w, 18), QStringLiteral("Заметки и сохранённые медиа"), f.subtitle,
             palette::textMuted);
}

void paintChannel(QPainter& p, const QRectF& card, const ChannelInfo& c, bool selected)
{
    const Fonts& f = Fonts::get();
    const QRectF tile(card.left() + kRowPad, card.top() + kRowPad, 42, 42);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(c.isChannel ? 0xFF8582FC : 0xFF3F3B91, 48));
    p.drawRoundedRect(tile, 12, 12);
    paintIcon(p, tile, c.isChannel ? QStringLiteral("campaign") : QStringLiteral("groups"), IconStyle::rounded, 22,
              color(palette::lilac));
    const qreal x = tile.right() + 12;
    // The 28 are the chevron's 20 and a gap of 8, so a long channel name ends before the arrow.
    const qreal w = card.right() - kRowPad - 28 - x;
    drawText(p, QRectF(x, tile.top() + 1, w, 20), c.name, f.title, palette::textPrimary);
    drawText(p, QRectF(x, tile.top() + 23, w, 18), channelSubtitle(c), f.small, palette::textMuted);
    drawChevron(p, card, selected);
}

void paintFriend(QPainter& p, const QRectF& card, const AppUser& u, bool online, int unread, bool selected)
{
    const Fonts& f = Fonts::get();
    const QPointF avatar(card.left() + kRowPad, card.top() + kRowPad);
    QelAvatar::paintAvatar(p, avatar, 44, u.label(), online, !u.isSavedMessages());
    const qreal x = avatar.x() + 44 + 12;
    // The right limit moves left as things are placed: first the chevron's 20 and a gap of 4, then
    // the unread pill and a gap of 8. On a card from 0 to 300 the text starts at 68 and the limit
    // is 264; a pill 20 wide begins at 244 and leaves the limit at 236, so a name without a badge
    // gets 168.
    qreal right = card.right() - kRowPad - 24;
    if (unread > 0)
        right = drawUnreadPill(p, right, card.center().y(), unread) - 8;
    const QelUserBadge::Kind badge = QelUserBadge::kindOf(u.badge);
    const QSize badgeSize = QelUserBadge::sizeFor(badge, 13);
    // A badge keeps a gap from the name it follows.
    constexpr qreal kBadgeGap = 6;
    // Room for the badge is taken off before the name is shortened; otherwise a long name would
    // push the badge into the pill or the chevron.
    const qreal nameMax = right - x - (badge != QelUserBadge::Kind::none ? badgeSize.width() + kBadgeGap : 0);
    const QString name = oneLine(u.label(), f.title, nameMax);
    const bool hasUsername = u.username && !u.username->isEmpty();
    // Without a username the name stands alone, and 12 centres its 20-pixel line on the 44-pixel
    // avatar. An empty username counts as none.
    const qreal nameTop = hasUsername ? avatar.y() + 2 : avatar.y() + 12;
    drawText(p, QRectF(x, nameTop, nameMax, 20), name, f.title, palette::textPrimary);
    if (badge != QelUserBadge::Kind::none) {
        // Measures the shortened name, not the full label, so the badge sits right after the text
        // that is really visible.
        const qreal nameW = QFontMetricsF(f.title).horizontalAdvance(name);
        QelUserBadge::paintBadge(p, QRectF(QPointF(x + nameW + kBadgeGap, nameTop + (20 - badgeSize.height()) / 2.0), badgeSize),
                                 badge, 13);
    }
    if (hasUsername)
        drawText(p, QRectF(x, avatar.y() + 24, right - x, 18), QLatin1Char('@') + *u.username, f.subtitle, palette::textMuted);
    drawChevron(p, card, selected);
}

void paintResult(QPainter& p, const QRectF& card, const AppUser& u, const MessageSearchResult& r)
{
    const Fonts& f = Fonts::get();
    const QPointF avatar(card.left() + 10, card.top() + 10);
    QelAvatar::paintAvatar(p, avatar, 36, u.label(), false, false);
    const qreal x = avatar.x() + 36 + 10;
    const qreal right = card.right() - 12;
    const QString clock = clockText(r.time);
    // The clock is measured first and gets its full width; the name is shortened to what remains,
    // less a gap of 8.
    const qreal clockW = QFontMetricsF(f.clock).horizontalAdvance(clock);
    drawText(p, QRectF(right - clockW, avatar.y(), clockW, 18), clock, f.clock, palette::textMuted, Qt::AlignRight | Qt::AlignVCenter);
    drawText(p, QRectF(x, avatar.y(), right - clockW - 8 - x, 18), u.label(), f.resultTitle, palette::textPrimary);
    drawTwoLines(p, QRectF(x, avatar.y() + 21, right - x, 34), r.snippet, f.small, palette::textSecondary);
}

}  // namespace

// Takes an int because the kind arrives through a QVariant. The second number of each card kind is
// the space below the card and must equal `below` in paint; for the results heading, the 8 is the
// space above that paint skips. An unknown kind gets height 0.
int ChatsListDelegate::heightOf(int kind)
{
    switch (Kind(kind)) {
    case Kind::saved: return 68 + 8;
    case Kind::caption: return 26;
    case Kind::channel: return 66 + 6;
    case Kind::friendChat: return 68 + 6;
    case Kind::gap: return 4;
    case Kind::resultsHeading: return 8 + 26;
    case Kind::result: return 74 + 6;
    }
    return 0;
}

QSize ChatsListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // The width of 1 carries no meaning: paint takes the real width from option.rect.
    return QSize(1, heightOf(index.data(ChatsListModel::KindRole).toInt()));
}

void ChatsListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The cast is unchecked, so the view has to use a ChatsListModel directly; a proxy model in
    // between would break it.
    const auto* model = static_cast<const ChatsListModel*>(index.model());
    const ChatsListModel::Row& row = model->row(index.row());
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(option.rect);
    const Fonts& f = Fonts::get();
    switch (row.kind) {
    case Kind::caption:
        drawText(p, area.adjusted(6, 4, -6, -4), row.text, f.caption, palette::textMuted);
        break;
    case Kind::resultsHeading: {
        const QRectF line = area.adjusted(6, 8, -6, 0);
        paintIcon(p, QRectF(line.left(), line.top(), 18, line.height()), QStringLiteral("search"), IconStyle::rounded, 15,
                  color(palette::lilac));
        drawText(p, line.adjusted(22, 0, 0, 0), row.text, f.caption, palette::lilac);
        break;
    }
    case Kind::gap: break;
    default: {
        // The card stops short of the row's rectangle, and this strip is the gap to the next row.
        const int below = row.kind == Kind::saved ? 8 : 6;
        const QRectF card = area.adjusted(0, 0, 0, -below);
        const bool selected = model->isSelected(index.row());
        const bool hovered = option.state & QStyle::State_MouseOver;
        QelCard::paintCard(p, card, kRowRadius, hovered ? 1.0 : 0.0, selected);
        // `ref` indexes a different list for each kind, so it may be used only after the kind is
        // known. Presence and unread counts are asked for at paint time and not stored in the row.
        switch (row.kind) {
        case Kind::saved: paintSaved(p, card); break;
        case Kind::channel: paintChannel(p, card, model->channels()[row.ref], selected); break;
        case Kind::friendChat: {
            const AppUser& u = model->friends()[row.ref];
            paintFriend(p, card, u, model->isOnline(u), model->unread(u.id), selected);
            break;
        }
        case Kind::result: {
            const MessageSearchResult& r = model->results()[row.ref];
            paintResult(p, card, model->resultUser(r), r);
            break;
        }
        default: break;
        }
        // Drawn last, so that the card and its contents can't cover the focus mark.
        paintRowFocus(p, option, card, kRowRadius);
    }
    }
    p.restore();
}

}  // namespace qel
