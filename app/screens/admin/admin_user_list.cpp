/*
 * Holds the filtered accounts for the list view and draws each row by hand, without a widget per
 * row. The three buttons exist only as rectangles: painting, clicks and tooltips all take their
 * place from actionRect() and their state from isEnabled(), which keeps what is seen and what
 * reacts together. A click on an enabled button leaves as actionTriggered() with the whole
 * account, and the screen does the rest. The delegate casts the index's model straight to
 * AdminUserModel, so no proxy model may be put between them.
 */
#include "screens/admin/admin_user_list.h"

#include "screens/admin/admin_panel_screen.h"
#include "screens/common/choice_list.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_labels.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace qel {

namespace {

// Both heights include the 8 pixel gap under the card. The reason line ends about 76 pixels below
// the row's top; the card of an 82 pixel row ends at 73.5, that of a 100 pixel row at 91.5, so
// only the taller one has room for it.
constexpr int kRowHeight = 82;
constexpr int kRowHeightWithReason = 100;
constexpr int kButton = 34;
constexpr QRgb kBanRed = 0xFFFF5252;

bool flagOf(const QJsonObject& user, const char* key)
{
    // Only a JSON true counts: a missing flag, a null or the number 1 reads as false.
    return user.value(QLatin1String(key)).toBool(false);
}

}  // namespace

QString userText(const QJsonObject& user, const char* key)
{
    // A missing key, a null and a value that is not a string all read as empty text, so callers
    // test for emptiness alone.
    return user.value(QLatin1String(key)).toString();
}

// A full reset makes the view ask for the size hints again, which it must, because row heights
// depend on the accounts. It also drops the view's current index.
void AdminUserModel::setUsers(QList<QJsonObject> users)
{
    beginResetModel();
    _users = std::move(users);
    endResetModel();
}

QVariant AdminUserModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _users.size())
        return {};
    // Only the name goes out through roles, for display and for screen readers. The delegate needs
    // the whole account and fetches it with user() instead.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return AdminPanelScreen::shownName(_users[index.row()]);
    return {};
}

AdminUserDelegate::AdminUserDelegate(QString ownId, QObject* parent) : QStyledItemDelegate(parent), _ownId(std::move(ownId)) {}

QSize AdminUserDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const auto* model = static_cast<const AdminUserModel*>(index.model());
    const bool reason = AdminPanelScreen::reasonLine(model->user(index.row())).has_value();
    // The width of 1 is a mere minimum, as a vertical list stretches its rows to the viewport. The
    // height must follow the same reasonLine() test as paint(), or the reason would be drawn
    // outside the card.
    return QSize(1, reason ? kRowHeightWithReason : kRowHeight);
}

// Counts slots from the right edge: delete 0, block 1, badge 2, each 40 pixels further left. In a
// row spanning x 0 to 599, delete covers 554 to 587, block 514 to 547 and badge 474 to 507; the +
// 1 is there because QRect::right() is the last pixel inside. The top is 24 pixels below the row's
// top, computed from the lower row height in both cases, so the buttons do not move when a reason
// line is added.
QRect AdminUserDelegate::actionRect(const QRect& rowRect, Action action)
{
    const int slot = action == Action::badge ? 2 : action == Action::ban ? 1 : 0;
    const int right = rowRect.right() - 12 - slot * (kButton + 6);
    return QRect(right - kButton + 1, rowRect.top() + (kRowHeight - 8 - kButton) / 2 + 4, kButton, kButton);
}

bool AdminUserDelegate::isEnabled(const QJsonObject& user, Action action) const
{
    return action == Action::badge || userText(user, "id") != _ownId;
}

QString AdminUserDelegate::tooltip(const QJsonObject& user, Action action) const
{
    // Comes first so that a disabled button explains why it does nothing instead of naming its
    // action.
    if (!isEnabled(user, action))
        return QStringLiteral("Это ваш аккаунт");
    switch (action) {
    case Action::badge: return QStringLiteral("Выдать значок (бейдж)");
    case Action::ban: return flagOf(user, "is_banned") ? QStringLiteral("Разблокировать") : QStringLiteral("Заблокировать");
    case Action::remove: break;
    }
    return QStringLiteral("Удалить аккаунт");
}

// Renders an avatar once and reuses the picture, since paint() runs for each visible row on every
// repaint. The name is the key, so accounts with the same name share one picture. The size 42 is
// repeated in paint() where the text column starts; change both together.
QPixmap AdminUserDelegate::avatarFor(const QString& name) const
{
    auto it = _avatars.constFind(name);
    if (it != _avatars.constEnd())
        return *it;
    QelAvatar avatar(name, 42, false, false);
    const QPixmap pm = widgetPicture(avatar);
    _avatars.insert(name, pm);
    return pm;
}

QPixmap AdminUserDelegate::badgeFor(const QString& badge) const
{
    auto it = _badges.constFind(badge);
    if (it != _badges.constEnd())
        return *it;
    QelUserBadge widget(badge.isEmpty() ? std::nullopt : std::optional<QString>(badge), 14);
    // A badge without a picture is stored as a null pixmap, so that it too is looked up only once;
    // paint() tests for null and then reserves no room.
    const QPixmap pm = widget.kind() == QelUserBadge::Kind::none ? QPixmap() : widgetPicture(widget);
    _badges.insert(badge, pm);
    return pm;
}

void AdminUserDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = static_cast<const AdminUserModel*>(index.model());
    const QJsonObject& user = model->user(index.row());
    const bool banned = flagOf(user, "is_banned");
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // The half pixels centre the one pixel border on the pixel grid, and the extra 8 at the bottom
    // leave the gap between two cards.
    const QRectF card = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -8.5);
    p->setPen(QPen(banned ? withAlpha(kBanRed, 150) : withAlpha(palette::violet, 46), 1));
    p->setBrush(withAlpha(palette::surface, 235));
    p->drawRoundedRect(card, 16, 16);

    const QString name = AdminPanelScreen::shownName(user);
    p->drawPixmap(QPointF(card.left() + 14, card.top() + 16), avatarFor(name));

    // The text runs from behind the avatar to 10 pixels before the badge button, the leftmost of
    // the three. In a row 600 wide that is 68.5 to 464, a width of 395.5; a very narrow row gives
    // 0, not a negative width.
    const qreal textLeft = card.left() + 14 + 42 + 12;
    const qreal textRight = actionRect(option.rect, Action::badge).left() - 10;
    const qreal width = qMax<qreal>(0, textRight - textLeft);

    // First line: name, badge, tags.
    QStringList tags;
    if (flagOf(user, "is_admin"))
        tags << QStringLiteral("ADMIN");
    if (banned)
        tags << QStringLiteral("BANNED");
    const QFont tagFont = themeFont(FontFamily::manrope, 9.5, 800, 0.6);
    const QFontMetricsF tagMetrics(tagFont);
    const QPixmap badge = badgeFor(userText(user, "badge"));
    // Badge and tags are measured before the name, because the name alone gives way when room is
    // short. A tag costs its text plus 16: 10 for the pill's padding and 6 for the gap, the same
    // amounts the drawing below uses. The name keeps at least 40 pixels.
    qreal extras = badge.isNull() ? 0 : badge.deviceIndependentSize().width() + 6;
    for (const QString& tag : tags)
        extras += tagMetrics.horizontalAdvance(tag) + 16;
    const QFont nameFont = themeFont(FontFamily::dmSans, 14.5, 700);
    const QFontMetricsF nameMetrics(nameFont);
    const QString elided = nameMetrics.elidedText(name, Qt::ElideRight, qMax<qreal>(40, width - extras));
    const qreal firstY = card.top() + 14;
    p->setFont(nameFont);
    p->setPen(banned ? color(palette::grey) : color(palette::textPrimary));
    p->drawText(QRectF(textLeft, firstY, width, 20), Qt::AlignLeft | Qt::AlignVCenter, elided);
    // Starts from the width of the shortened name, so the badge and tags follow the visible text
    // directly.
    qreal x = textLeft + nameMetrics.horizontalAdvance(elided) + 6;
    if (!badge.isNull()) {
        const QSizeF s = badge.deviceIndependentSize();
        p->drawPixmap(QPointF(x, firstY + (20 - s.height()) / 2), badge);
        x += s.width() + 6;
    }
    p->setFont(tagFont);
    for (const QString& tag : tags) {
        const QRgb c = tag == QLatin1String("ADMIN") ? palette::violet : kBanRed;
        const QRectF pill(x, firstY + 3, tagMetrics.horizontalAdvance(tag) + 10, 14);
        p->setPen(Qt::NoPen);
        p->setBrush(withAlpha(c, 40));
        p->drawRoundedRect(pill, 4, 4);
        p->setPen(color(c));
        p->drawText(pill, Qt::AlignCenter, tag);
        x = pill.right() + 6;
    }

    // Second line: login, username, e-mail.
    const QFont small = themeFont(FontFamily::dmSans, 12);
    p->setFont(small);
    p->setPen(color(palette::textMuted));
    p->drawText(QRectF(textLeft, firstY + 24, width, 18), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(small).elidedText(AdminPanelScreen::detailsLine(user), Qt::ElideRight, width));
    if (const std::optional<QString> reason = AdminPanelScreen::reasonLine(user)) {
        p->setPen(color(kBanRed));
        p->drawText(QRectF(textLeft, firstY + 44, width, 18), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetricsF(small).elidedText(*reason, Qt::ElideRight, width));
    }

    // The actions.
    const struct {
        Action action;
        QString icon;
        QRgb colour;
    } buttons[] = {
        {Action::badge, QStringLiteral("star_outline"), palette::amber},
        {Action::ban, banned ? QStringLiteral("check_circle") : QStringLiteral("block"), banned ? palette::green : kBanRed},
        {Action::remove, QStringLiteral("delete"), palette::grey},
    };
    for (const auto& b : buttons) {
        const QRectF r = actionRect(option.rect, b.action);
        // Disabled buttons are drawn fainter but stay in place, so the columns line up across
        // rows.
        const bool enabled = isEnabled(user, b.action);
        p->setPen(QPen(withAlpha(b.colour, enabled ? 60 : 24), 1));
        p->setBrush(withAlpha(b.colour, enabled ? 22 : 8));
        p->drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        paintIcon(*p, r, b.icon, IconStyle::rounded, 18, enabled ? color(b.colour) : withAlpha(b.colour, 70));
    }
    p->restore();
}

bool AdminUserDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    if (event->type() != QEvent::MouseButtonRelease)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    // Acts on release of the left button. The event position and option.rect are both in viewport
    // coordinates, so they can be compared directly.
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    // A copy, so the account passed to the signal's receivers does not depend on the model keeping
    // its row.
    const QJsonObject user = static_cast<AdminUserModel*>(model)->user(index.row());
    for (Action action : {Action::badge, Action::ban, Action::remove}) {
        if (actionRect(option.rect, action).contains(mouse->position().toPoint())) {
            if (isEnabled(user, action))
                Q_EMIT actionTriggered(user, action);
            // A click on a disabled button also counts as handled; it just emits nothing.
            return true;
        }
    }
    return false;
}

bool AdminUserDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const QJsonObject& user = static_cast<const AdminUserModel*>(index.model())->user(index.row());
        for (Action action : {Action::badge, Action::ban, Action::remove}) {
            if (actionRect(option.rect, action).contains(event->pos())) {
                QToolTip::showText(event->globalPos(), tooltip(user, action), view);
                return true;
            }
        }
        // Over the rest of the row an open tooltip is taken away. Returning true keeps the base
        // class from showing a tooltip of its own.
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

}  // namespace qel
