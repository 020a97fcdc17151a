/*
 * Draws people as cards in a list and turns clicks on them into button signals. The model holds
 * the people together with presence and relation sets, and the delegate asks it which card kind
 * and which action apply while it measures, paints and hit-tests a row. Button rectangles come
 * from one function used by painting, clicks and tooltips alike, so what is drawn and what reacts
 * stay in the same place. Replacing the people resets the model, while presence and relation
 * changes just repaint. Row heights are fixed sums of the same paddings that the painting uses, so
 * the two have to change together.
 */
#include "screens/friends/people_list.h"

#include "screens/common/list_pieces.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_card.h"
#include "widgets/qel_labels.h"

#include "widgets/key_stops.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

namespace qel {

namespace {

constexpr qreal kCardPad = 16;
constexpr qreal kAvatar = 48;
// Text starts 78 from the card's left edge: 16 padding, 48 avatar, 14 gap.
constexpr qreal kTextX = kCardPad + kAvatar + 14;
constexpr qreal kBadgeGap = 6;

// The space between cards belongs to the row above it, so it is added in sizeHint and taken off
// again in personCardRect. A friend row of 84 holds a card of 76.
int gapBelow(PersonCard card)
{
    return card == PersonCard::incoming || card == PersonCard::outgoing ? 12 : 8;
}

// A bio of nothing but whitespace counts as missing. Both the row height and the painting ask
// here; if they disagreed, the bio would run out of its card or leave an empty band.
bool hasBio(const AppUser& u)
{
    return u.bio && !u.bio->trimmed().isEmpty();
}

QRectF personCardRect(PersonCard card, const QRectF& row)
{
    return row.adjusted(0, 0, 0, -gapBelow(card));
}

void text(QPainter& p, const QRectF& r, const QString& s, const QFont& font, QRgb colour)
{
    p.setFont(font);
    p.setPen(color(colour));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, oneLine(s, font, r.width()));
}

// Draws at most two lines: the first breaks where the layout wraps it, the second takes all the
// remaining text and is elided to the width.
void twoLines(QPainter& p, const QRectF& r, const QString& s, const QFont& font, QRgb colour)
{
    // The cut at 600 characters bounds the layout work for a long text, and line breaks become
    // spaces so that the text flows on as one paragraph.
    QString flat = s.left(600);
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    const QFontMetricsF fm(font);
    layout.beginLayout();
    p.setFont(font);
    p.setPen(color(colour));
    for (int n = 0; n < 2; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the text range is read, as it decides where this line
        // ends and the next begins.
        line.setLineWidth(r.width());
        // A length of -1 means everything to the end, so the second line gets the whole rest and
        // the ellipsis shows that text was cut.
        QString part = flat.mid(line.textStart(), n == 0 ? line.textLength() : -1);
        if (n == 1)
            part = fm.elidedText(part, Qt::ElideRight, r.width());
        p.drawText(QRectF(r.left(), r.top() + n * (fm.height() + 1), r.width(), fm.height()), Qt::AlignLeft, part.trimmed());
    }
    layout.endLayout();
}

void paintIconBox(QPainter& p, const QRectF& r, const QString& icon)
{
    // Half a pixel inwards keeps the 1-wide outline inside the rectangle and on pixel centres,
    // where it draws sharp.
    const QRectF box = r.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(color(palette::hairline), 1));
    p.setBrush(withAlpha(palette::violet, 18));
    p.drawRoundedRect(box, 12, 12);
    paintIcon(p, box, icon, IconStyle::rounded, 19, color(palette::violet));
}

}  // namespace

// ---------------------------------------------------------------- model

PeopleModel::PeopleModel(PersonCard card, QObject* parent) : QAbstractListModel(parent), _card(card) {}

// A full reset makes views drop their selection and current row and measure the rows anew, which a
// changed bio needs because it alters the height.
void PeopleModel::setPeople(QList<Person> people)
{
    beginResetModel();
    _people = std::move(people);
    endResetModel();
}

void PeopleModel::repaintAll()
{
    // An empty list has no first or last index to report, hence the check. The row count and
    // heights stay as they were, so dataChanged is enough and keeps the selection.
    if (!_people.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_people.size()) - 1));
}

void PeopleModel::setPresence(QSet<QString> online, bool connected)
{
    _online = std::move(online);
    _connected = connected;
    repaintAll();
}

// The sets decide between chat, sent and add on search results. These actions share the same row
// height, so a repaint is sufficient.
void PeopleModel::setRelations(QSet<QString> friendIds, QSet<QString> sentRequestIds)
{
    _friendIds = std::move(friendIds);
    _sentIds = std::move(sentRequestIds);
    repaintAll();
}

int PeopleModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_people.size());
}

QVariant PeopleModel::data(const QModelIndex& index, int role) const
{
    // The label is the sole data given out by role; views use it for type-ahead search. The
    // delegate reads the full person directly from the model.
    if (!index.isValid() || index.row() >= _people.size() || role != Qt::DisplayRole)
        return {};
    return _people[index.row()].user.label();
}

bool PeopleModel::isOnline(const AppUser& user) const
{
    return shownOnline(_online.contains(user.id), user.isOnline, _connected);
}

// Friendship is checked first, so an id found in both sets gives chat and not sent.
PeopleModel::ResultAction PeopleModel::resultAction(const AppUser& user) const
{
    if (_friendIds.contains(user.id))
        return ResultAction::chat;
    if (_sentIds.contains(user.id))
        return ResultAction::sent;
    return ResultAction::add;
}

// ---------------------------------------------------------------- delegate

QSize PeopleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // The cast is unchecked: the view must show a PeopleModel directly, as a proxy model in
    // between would make this undefined behaviour.
    const auto* model = static_cast<const PeopleModel*>(index.model());
    int h = 0;
    // Heights add up from the layout. A search result is 16 + 48 + 16 = 80, and a bio adds its 34
    // to make 114. Requests add a 10 gap, a 20 text line, a 12 gap and the buttons: 160 with
    // 38-high buttons, 158 with a 36-high one.
    switch (model->card()) {
    case PersonCard::friendCard: h = 76; break;
    case PersonCard::searchResult: h = hasBio(model->person(index.row()).user) ? 114 : 80; break;
    case PersonCard::incoming: h = 160; break;
    case PersonCard::outgoing: h = 158; break;
    }
    // The width of 1 is a token value that never forces horizontal scrolling; painting and hit
    // tests take the real width from the option's rectangle.
    return QSize(1, h + gapBelow(model->card()));
}

// Gives the button's place in the coordinates of rowRect, or an empty rectangle when this card
// does not offer that button in its current state. Callers rely on the empty result instead of
// checking the state themselves.
QRectF PeopleDelegate::buttonRect(const PeopleModel& model, int row, const QRectF& rowRect, PersonButton button)
{
    const QRectF card = personCardRect(model.card(), rowRect);
    const qreal right = card.right() - kCardPad;
    switch (model.card()) {
    case PersonCard::friendCard:
        if (button == PersonButton::chat)
            return QRectF(right - 40, card.center().y() - 20, 40, 40);
        break;
    case PersonCard::searchResult: {
        const PeopleModel::ResultAction action = model.resultAction(model.person(row).user);
        // Both search buttons are centred on the avatar, 40 below the card's top: 20 + 40 / 2 here
        // and 22 + 36 / 2 for add.
        if (button == PersonButton::chat && action == PeopleModel::ResultAction::chat)
            return QRectF(right - 40, card.top() + kCardPad + 4, 40, 40);
        if (button == PersonButton::add && action == PeopleModel::ResultAction::add)
            return QRectF(right - 125, card.top() + kCardPad + 6, 125, 36);
        break;
    }
    case PersonCard::incoming: {
        // Two equal buttons share the inner width with 10 between them. A card 342 wide gives (342
        // - 32 - 10) / 2 = 150 each.
        const qreal w = (card.width() - 2 * kCardPad - 10) / 2;
        const qreal y = card.top() + kCardPad + kAvatar + 10 + 20 + 12;
        if (button == PersonButton::accept)
            return QRectF(card.left() + kCardPad, y, w, 38);
        if (button == PersonButton::decline)
            return QRectF(card.left() + kCardPad + w + 10, y, w, 38);
        break;
    }
    case PersonCard::outgoing:
        if (button == PersonButton::cancel)
            return QRectF(card.left() + kCardPad, card.top() + kCardPad + kAvatar + 10 + 20 + 12, card.width() - 2 * kCardPad, 36);
        break;
    }
    return {};
}

PersonButton PeopleDelegate::hitTest(const PeopleModel& model, int row, const QRectF& rowRect, const QPointF& pos)
{
    // Buttons are tried before the card, since they lie inside it and would otherwise be swallowed
    // by the card hit. Empty rectangles contain no point, so buttons that are not offered fall
    // through.
    for (PersonButton b : {PersonButton::chat, PersonButton::add, PersonButton::accept, PersonButton::decline,
                           PersonButton::cancel}) {
        if (buttonRect(model, row, rowRect, b).contains(pos))
            return b;
    }
    // The gap below the card is part of the row but not clickable. Elsewhere on the surface,
    // friend cards alone react as a whole.
    if (!personCardRect(model.card(), rowRect).contains(pos))
        return PersonButton::none;
    return model.card() == PersonCard::friendCard ? PersonButton::card : PersonButton::none;
}

bool PeopleDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                 const QModelIndex& index)
{
    // Acts on the left button's release; other event types go to the base class. Returning false
    // for a miss leaves the event unhandled by the delegate.
    if (event->type() != QEvent::MouseButtonRelease)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const PersonButton hit = hitTest(*static_cast<const PeopleModel*>(model), index.row(), QRectF(option.rect), mouse->position());
    if (hit == PersonButton::none)
        return false;
    Q_EMIT triggered(index.row(), hit);
    return true;
}

QString PeopleDelegate::tooltipFor(const PeopleModel& model, PersonButton button)
{
    // The chat button is drawn as a bare icon, while the others carry a caption and need no
    // tooltip.
    if (button != PersonButton::chat)
        return {};
    return model.card() == PersonCard::friendCard ? QStringLiteral("Написать") : QStringLiteral("В чат");
}

bool PeopleDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index)
{
    const auto* model = qobject_cast<const PeopleModel*>(index.model());
    if (event->type() != QEvent::ToolTip || !model || index.row() >= model->rowCount())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const PersonButton hit = hitTest(*model, index.row(), QRectF(option.rect), event->pos());
    const QString tip = tooltipFor(*model, hit);
    // Hiding here removes a tip still showing from another spot, and returning true keeps the base
    // class from showing one of its own.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // The rectangle, in viewport coordinates, makes the tip vanish once the pointer leaves the
    // button.
    QToolTip::showText(event->globalPos(), tip, view->viewport(),
                       buttonRect(*model, index.row(), QRectF(option.rect), hit).toAlignedRect());
    return true;
}

void PeopleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = static_cast<const PeopleModel*>(index.model());
    const int row = index.row();
    const PeopleModel::Person& person = model->person(row);
    const AppUser& u = person.user;
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF rowRect(option.rect);
    const QRectF card = personCardRect(model->card(), rowRect);
    const bool hovered = option.state & QStyle::State_MouseOver;
    QelCard::paintCard(p, card, 18, hovered ? 1.0 : 0.0, false);

    // Static fonts are built once, at the first paint, and shared by all rows.
    static const QFont nameFont = themeFont(FontFamily::dmSans, 15, 700);
    static const QFont lineFont = themeFont(FontFamily::dmSans, 12.5, 400);
    static const QFont quoteFont = themeFont(FontFamily::dmSans, 12.5, 400, 0, true);
    const bool presence = model->card() != PersonCard::outgoing;
    QelAvatar::paintAvatar(p, card.topLeft() + QPointF(kCardPad, kCardPad), kAvatar, u.label(), model->isOnline(u), presence);

    qreal right = card.right() - kCardPad;
    // Keeps the name and second line clear of the action on the right; the widest button takes
    // 125, leaving 15 as a gap.
    if (model->card() == PersonCard::friendCard || model->card() == PersonCard::searchResult)
        right -= 140;
    const qreal x = card.left() + kTextX;
    const QelUserBadge::Kind badge = model->card() == PersonCard::outgoing ? QelUserBadge::Kind::none : QelUserBadge::kindOf(u.badge);
    const QSize badgeSize = QelUserBadge::sizeFor(badge, 14);
    // A badge keeps a gap from the name it follows.
    const qreal badgeRoom = badge != QelUserBadge::Kind::none ? badgeSize.width() + kBadgeGap : 0;
    // The badge's room is taken off before the name is shortened, so a long name cannot push it
    // out. With 166 available and a badge 14 wide, the name gets 166 - 14 - 6 = 146. The badge
    // then follows the name's measured width, staying close to short names.
    const QString name = oneLine(u.label(), nameFont, right - x - badgeRoom);
    const qreal top = card.top() + kCardPad;
    text(p, QRectF(x, top + 2, right - x, 20), name, nameFont, palette::textPrimary);
    if (badge != QelUserBadge::Kind::none) {
        const qreal nameW = QFontMetricsF(nameFont).horizontalAdvance(name);
        QelUserBadge::paintBadge(p, QRectF(QPointF(x + nameW + kBadgeGap, top + 2 + (20 - badgeSize.height()) / 2.0), badgeSize),
                                 badge, 14);
    }
    // Without a username, friend cards show a generic line and the other cards leave this line
    // blank.
    QString second;
    if (u.username && !u.username->isEmpty())
        second = QLatin1Char('@') + *u.username;
    else if (model->card() == PersonCard::friendCard)
        second = QStringLiteral("Пользователь QEL");
    text(p, QRectF(x, top + 24, right - x, 18), second, lineFont, palette::textMuted);

    switch (model->card()) {
    case PersonCard::friendCard:
        paintIconBox(p, buttonRect(*model, row, rowRect, PersonButton::chat), QStringLiteral("chat_bubble"));
        break;
    case PersonCard::searchResult: {
        // The bio may use the full width up to the padding, under the button: it starts 64 below
        // the card's top, where the buttons have ended at 60 or 58.
        if (hasBio(u))
            twoLines(p, QRectF(x, top + 48, card.right() - kCardPad - x, 34), *u.bio, lineFont, palette::textSecondary);
        switch (model->resultAction(u)) {
        case PeopleModel::ResultAction::chat:
            paintIconBox(p, buttonRect(*model, row, rowRect, PersonButton::chat), QStringLiteral("chat_bubble"));
            break;
        // A status and not a button: buttonRect has no rectangle for this state, so clicks on it
        // do nothing. The width follows the caption plus 10 on either side, and the radius of 13
        // is half the height, which rounds the ends fully.
        case PeopleModel::ResultAction::sent: {
            static const QFont pillFont = themeFont(FontFamily::dmSans, 11.5, 700);
            const QString label = QStringLiteral("Заявка отправлена");
            const qreal w = QFontMetricsF(pillFont).horizontalAdvance(label) + 20;
            const QRectF pill(card.right() - kCardPad - w, top + 12, w, 26);
            p.setPen(QPen(withAlpha(palette::lilac, 90), 1));
            p.setBrush(withAlpha(palette::lilac, 30));
            p.drawRoundedRect(pill, 13, 13);
            p.setFont(pillFont);
            p.setPen(color(palette::lilac));
            p.drawText(pill, Qt::AlignCenter, label);
            break;
        }
        case PeopleModel::ResultAction::add:
            paintPillButton(p, buttonRect(*model, row, rowRect, PersonButton::add), QStringLiteral("Добавить"),
                            QStringLiteral("person_add"), false);
            break;
        }
        break;
    }
    case PersonCard::incoming:
        // The greeting is fixed text, the same for each incoming request, and not something the
        // sender wrote.
        text(p, QRectF(card.left() + kCardPad, top + kAvatar + 10, card.width() - 2 * kCardPad, 20),
             QStringLiteral("«Привет! Добавь в QEL для защищённого общения»"), quoteFont, palette::textSecondary);
        paintPillButton(p, buttonRect(*model, row, rowRect, PersonButton::accept), QStringLiteral("Принять"),
                        QStringLiteral("check"), false);
        paintPillButton(p, buttonRect(*model, row, rowRect, PersonButton::decline), QStringLiteral("Отклонить"),
                        QStringLiteral("close"), true);
        break;
    case PersonCard::outgoing: {
        const QRectF status(card.left() + kCardPad, top + kAvatar + 10, card.width() - 2 * kCardPad, 20);
        paintIcon(p, QRectF(status.left(), status.top(), 18, status.height()), QStringLiteral("schedule"), IconStyle::rounded,
                  15, color(palette::textMuted));
        // The shift of 24 clears the 18-wide icon area and leaves 6 between icon and text.
        text(p, status.adjusted(24, 0, 0, 0), QStringLiteral("Запрос отправлен. Ожидает подтверждения"), lineFont,
             palette::textMuted);
        paintPillButton(p, buttonRect(*model, row, rowRect, PersonButton::cancel), QStringLiteral("Отменить заявку"),
                        QStringLiteral("close"), true);
        break;
    }
    }
    // Drawn last so that the card's content cannot cover it, with the same rectangle and radius as
    // the card.
    paintRowFocus(p, option, card, 18);
    p.restore();
}

}  // namespace qel
