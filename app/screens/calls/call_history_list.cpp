#include "screens/calls/call_history_list.h"

#include "theme/app_theme.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace qel {

namespace {

constexpr int kCardHeight = 68;
constexpr qreal kCardRadius = 18;
constexpr int kHistoryAvatarSize = 44;
constexpr int kCallBackSize = 36;

QRectF callCardRect(const QRect& row)
{
    return QRectF(row.left() + 0.5, row.top() + 0.5, row.width() - 1, kCardHeight - 1);
}

}  // namespace

QList<CallRecord> filterCallHistory(const QList<CallRecord>& history, const QString& filter, const QString& query)
{
    const QString q = query.trimmed().toLower();
    QList<CallRecord> out;
    for (const CallRecord& r : history) {
        if (filter == QLatin1String("missed") && !r.isMissed)
            continue;
        if (!q.isEmpty() && !r.name.toLower().contains(q) && !r.username.value_or(QString()).toLower().contains(q))
            continue;
        out.append(r);
    }
    return out;
}

QString formatCallTime(const IsoTime& timestamp)
{
    return timestamp.toDateTime().toLocalTime().toString(QStringLiteral("HH:mm, dd.MM"));
}

AppUser callBackUser(const CallRecord& record)
{
    AppUser u;
    u.id = record.peerId;
    u.displayName = record.name;
    u.username = record.username;
    return u;
}

// ---- model ----

void CallHistoryModel::setRecords(QList<CallRecord> records)
{
    beginResetModel();
    _records = std::move(records);
    endResetModel();
}

int CallHistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_records.size());
}

QVariant CallHistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _records.size())
        return {};
    const CallRecord& r = _records.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return r.name;
    case Qt::ToolTipRole: return r.duration;
    default: return {};
    }
}

// ---- delegate ----

CallHistoryDelegate::CallHistoryDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

CallHistoryDelegate::~CallHistoryDelegate() = default;

QSize CallHistoryDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(1, kRowHeight);
}

QRectF CallHistoryDelegate::callBackRect(const QRect& row)
{
    const QRectF card = callCardRect(row);
    return QRectF(card.right() - 16 - kCallBackSize, card.center().y() - kCallBackSize / 2.0, kCallBackSize, kCallBackSize);
}

void CallHistoryDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const CallHistoryModel*>(index.model());
    if (!model || index.row() >= model->records().size())
        return;
    const CallRecord& r = model->records().at(index.row());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);

    const QRectF card = callCardRect(option.rect);
    QLinearGradient g(card.topLeft(), card.bottomRight());
    g.setColorAt(0, color(0xFF131626));
    g.setColorAt(1, color(0xFF0D0F19));
    p->setPen(QPen(color(palette::hairline), 1));
    p->setBrush(g);
    p->drawRoundedRect(card, kCardRadius, kCardRadius);

    const QPointF avatarAt(card.left() + 14, card.center().y() - kHistoryAvatarSize / 2.0);
    QelAvatar::paintAvatar(*p, avatarAt, kHistoryAvatarSize, r.name, false, false);

    const QRectF callBack = callBackRect(option.rect);
    const QString time = formatCallTime(r.timestamp);
    const QFont timeFont = themeFont(FontFamily::jetBrainsMono, 11.5, 500);
    // Measured as the painter draws it (the font's own metrics came out narrower and cut the
    // time's first digit), with a pixel to spare.
    p->setFont(timeFont);
    const qreal timeWidth = QFontMetricsF(p->fontMetrics()).horizontalAdvance(time) + 1;
    const qreal textLeft = avatarAt.x() + kHistoryAvatarSize + 14;
    const qreal textRight = callBack.left() - 16 - timeWidth - 16;

    const QFont nameFont = themeFont(FontFamily::dmSans, 15, 600);
    p->setFont(nameFont);
    p->setPen(r.isMissed ? color(0xFFFF6B6B) : color(palette::textPrimary));
    const QRectF nameRect(textLeft, card.top() + 13, qMax<qreal>(0, textRight - textLeft), 22);
    p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(nameFont).elidedText(r.name, Qt::ElideRight, nameRect.width()));

    QString icon = QStringLiteral("call_made");
    QColor iconColour = color(palette::textMuted);
    if (r.isMissed) {
        icon = QStringLiteral("call_missed");
        iconColour = color(0xFFFF6B6B);
    } else if (r.isIncoming) {
        icon = QStringLiteral("call_received");
        iconColour = color(palette::violet);
    }
    const QRectF iconRect(textLeft, nameRect.bottom() + 2, 16, 18);
    paintIcon(*p, iconRect, icon, IconStyle::rounded, 15, iconColour);
    p->setFont(themeFont(FontFamily::dmSans, 12.5, 500));
    p->setPen(color(palette::textMuted));
    p->drawText(QRectF(iconRect.right() + 6, iconRect.top(), qMax<qreal>(0, textRight - iconRect.right() - 6), 18),
                Qt::AlignLeft | Qt::AlignVCenter, r.duration);

    p->setFont(timeFont);
    p->setPen(color(palette::textDim));
    p->drawText(QRectF(callBack.left() - 16 - timeWidth, card.top(), timeWidth, card.height()),
                Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip, time);

    const bool hover = _hovered == index;
    p->setPen(QPen(hover ? color(palette::violetOutline) : color(palette::hairline), 1));
    p->setBrush(hover ? withAlpha(palette::violet, 40) : withAlpha(palette::violet, 18));
    p->drawRoundedRect(callBack.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    paintIcon(*p, callBack, QStringLiteral("call"), IconStyle::rounded, 18, color(palette::violet));
    paintRowFocus(*p, option, card, kCardRadius);
    p->restore();
}

bool CallHistoryDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && callBackRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), kCallBackTooltip, view->viewport(), callBackRect(option.rect).toAlignedRect());
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

bool CallHistoryDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index)
{
    auto* history = qobject_cast<CallHistoryModel*>(model);
    if (!history || index.row() >= history->records().size())
        return false;
    if (event->type() == QEvent::MouseMove) {
        const auto* e = static_cast<QMouseEvent*>(event);
        const QPersistentModelIndex now = callBackRect(option.rect).contains(e->position()) ? QPersistentModelIndex(index)
                                                                                            : QPersistentModelIndex();
        if (now != _hovered) {
            _hovered = now;
            if (auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)))
                view->viewport()->update();
        }
        return false;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && callBackRect(option.rect).contains(e->position())) {
            Q_EMIT callBackClicked(history->records().at(index.row()));
            return true;
        }
    }
    return false;
}

}  // namespace qel
