/*
 * Puts a dimmed sheet over a host widget, with a panel at the bottom to pick a friend to call.
 * open() finds the host and builds the sheet, which moves the friends into a list model or, with
 * none, shows a message. The delegate paints rows straight from the model's AppUser values and
 * turns a click on the icon into callClicked; that signal and the list's key handler both end in
 * picked. The close icon, Escape, a press outside the panel and a pick all go through dismiss().
 */
#include "screens/calls/friends_picker.h"

#include "theme/app_theme.h"
#include "screens/common/list_pieces.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace qel {

namespace {

constexpr int kPickerAvatarSize = 40;
constexpr int kCallSize = 36;
constexpr int kMaxSheetWidth = 640;

}  // namespace

QVariant FriendsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _friends.size() || role != Qt::DisplayRole)
        return {};
    return _friends.at(index.row()).label();
}

FriendRowDelegate::FriendRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

FriendRowDelegate::~FriendRowDelegate() = default;

QSize FriendRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // The list stretches each row to its width; a row that asked for more would scroll sideways.
    return QSize(1, kRowHeight);
}

// Used by both paint() and editorEvent(), so the square drawn is the square that reacts.
// QRect::right() is left + width - 1: a 600 by 64 row at the origin has right() 599 and center y
// 31, which puts the square at x 555 to 591 and y 13 to 49.
QRectF FriendRowDelegate::callRect(const QRect& row)
{
    return QRectF(row.right() - 8 - kCallSize, row.center().y() - kCallSize / 2.0, kCallSize, kCallSize);
}

void FriendRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Needs a FriendsModel set directly on the view; behind a proxy model the cast gives null and
    // the row stays blank.
    const auto* model = qobject_cast<const FriendsModel*>(index.model());
    if (!model || index.row() >= model->friends().size())
        return;
    const AppUser& user = model->friends().at(index.row());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect row = option.rect;
    if (index.row() > 0) {
        p->setPen(QPen(color(palette::hairline), 1));
        p->drawLine(QPointF(row.left() + 8, row.top() + 0.5), QPointF(row.right() - 8, row.top() + 0.5));
    }
    QelAvatar::paintAvatar(*p, QPointF(row.left() + 8, row.center().y() - kPickerAvatarSize / 2.0), kPickerAvatarSize, user.label(),
                           false, false);

    const QRectF call = callRect(row);
    // In a 600-pixel row at x 0, left is 60 and width is 555 - 12 - 60 = 483. qMax keeps a very
    // narrow row from giving a negative width.
    const qreal left = row.left() + 8 + kPickerAvatarSize + 12;
    const qreal width = qMax<qreal>(0, call.left() - 12 - left);
    const bool hasUsername = user.username && !user.username->isEmpty();
    const QFont nameFont = themeFont(FontFamily::dmSans, 15, 600);
    p->setFont(nameFont);
    p->setPen(color(palette::textPrimary));
    // With a username the two lines take 12 to 34 and 34 to 52 of the 64-pixel row, so 12 stay
    // free above and below; without one the name is centred in the full height.
    const QRectF nameRect(left, row.top() + (hasUsername ? 12 : 0), width, hasUsername ? 22 : row.height());
    p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(nameFont).elidedText(user.label(), Qt::ElideRight, width));
    if (hasUsername) {
        p->setFont(themeFont(FontFamily::dmSans, 12.5, 500));
        p->setPen(color(palette::textMuted));
        p->drawText(QRectF(left, nameRect.bottom(), width, 18), Qt::AlignLeft | Qt::AlignVCenter,
                    QStringLiteral("@") + *user.username);
    }
    p->setPen(QPen(color(palette::hairline), 1));
    p->setBrush(withAlpha(palette::violet, 26));
    p->drawRoundedRect(call.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    paintIcon(*p, call, QStringLiteral("call"), IconStyle::rounded, 18, color(palette::violet));
    paintRowFocus(*p, option, QRectF(row).adjusted(2, 2, -2, -2), 12);
    p->restore();
}

bool FriendRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    // The icon is only painted, so its click has to be picked out of the mouse events the view
    // passes on. False reports the event as not handled.
    const auto* friends = qobject_cast<FriendsModel*>(model);
    if (!friends || index.row() >= friends->friends().size() || event->type() != QEvent::MouseButtonRelease)
        return false;
    const auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() != Qt::LeftButton || !callRect(option.rect).contains(e->position()))
        return false;
    Q_EMIT callClicked(friends->friends().at(index.row()));
    return true;
}

// ---- the sheet ----

FriendsPickerSheet* FriendsPickerSheet::open(QWidget* context, QList<AppUser> friends)
{
    // Without a host there is no sheet, so callers must check for null before connecting to
    // picked.
    QWidget* host = overlayHostFor(context);
    if (!host)
        return nullptr;
    auto* sheet = new FriendsPickerSheet(host, std::move(friends));
    sheet->show();
    sheet->raise();
    sheet->setFocus();
    return sheet;
}

FriendsPickerSheet::FriendsPickerSheet(QWidget* host, QList<AppUser> friends) : QWidget(host), _panel(new QWidget(this))
{
    setObjectName(QStringLiteral("FriendsPickerSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    _panel->setObjectName(QStringLiteral("SheetPanel"));
    _panel->setAttribute(Qt::WA_StyledBackground);
    _panel->setStyleSheet(QStringLiteral("#SheetPanel { background: #0E1017; border: 1px solid rgba(133, 130, 252, 38);"
                                         "border-top-left-radius: 24px; border-top-right-radius: 24px; }"));
    auto* column = new QVBoxLayout(_panel);
    column->setContentsMargins(20, 18, 20, 20);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Начать защищённый звонок"));
    title->setFont(themeFont(FontFamily::manrope, 17, 700));
    title->setStyleSheet(QStringLiteral("color: #F5F6FB;"));
    header->addWidget(title, 1);
    auto* close = new QelIconBox(QStringLiteral("close"), [this] { dismiss(); });
    close->setTooltipText(QStringLiteral("Закрыть"));
    close->setColor(color(palette::textSecondary));
    header->addWidget(close);
    column->addLayout(header);

    if (friends.isEmpty()) {
        _empty = new QLabel(QStringLiteral("У вас пока нет друзей для звонка.\nДобавьте собеседников во вкладке Друзья."));
        _empty->setAlignment(Qt::AlignCenter);
        _empty->setFont(themeFont(FontFamily::dmSans, 14, 500));
        _empty->setStyleSheet(QStringLiteral("color: #918F9F;"));
        _empty->setMinimumHeight(120);
        column->addWidget(_empty);
    } else {
        _list = new QListView;
        setUpListView(_list);
        _list->setUniformItemSizes(true);
        // Counted before the move below hands the list to the model.
        const int rows = int(friends.size());
        _list->setModel(new FriendsModel(std::move(friends), _list));
        auto* delegate = new FriendRowDelegate(_list);
        _list->setItemDelegate(delegate);
        // The user refers into the model's list. With WA_DeleteOnClose, close() only schedules the
        // deletion, so the sheet, the model and this reference are still alive for the emit.
        connect(delegate, &FriendRowDelegate::callClicked, this, [this](const AppUser& user) {
            dismiss();
            Q_EMIT picked(user);
        });
        addListKeys(_list, {}, [this](const QModelIndex& index) {
            const auto* model = static_cast<const FriendsModel*>(index.model());
            const AppUser user = model->friends().at(index.row());
            dismiss();
            Q_EMIT picked(user);
        });
        // Three friends ask for 192 pixels, six or more for 384.
        _list->setMinimumHeight(qMin(rows, 6) * FriendRowDelegate::kRowHeight);
        column->addWidget(_list);
    }
    host->installEventFilter(this);
    // Has to follow the filling of the panel, whose size hint it reads.
    place();
}

QString FriendsPickerSheet::emptyText() const
{
    return _empty ? _empty->text() : QString();
}

// Runs once at construction and again on each resize of the host. In a host of 1000 by 700 the
// panel is 640 wide at x 180 and ends at the bottom edge; its height stops at 652, so 48 pixels of
// backdrop remain above it. A host narrower than 640 gets a panel of its full width.
void FriendsPickerSheet::place()
{
    if (!parentWidget())
        return;
    setGeometry(parentWidget()->rect());
    const int w = qMin(width(), kMaxSheetWidth);
    const int h = qMin(height() - 48, _panel->sizeHint().height());
    _panel->setGeometry((width() - w) / 2, height() - h, w, h);
}

void FriendsPickerSheet::dismiss()
{
    if (_closed)
        return;
    // Set before close(), so that a further request while the deletion is pending does nothing.
    _closed = true;
    close();
}

void FriendsPickerSheet::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 138));
}

void FriendsPickerSheet::mousePressEvent(QMouseEvent* e)
{
    // Presses that the panel's own labels and gaps leave unhandled also arrive here, hence the
    // check of the position.
    if (!_panel->geometry().contains(e->position().toPoint()))
        dismiss();
}

void FriendsPickerSheet::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape)
        dismiss();
    else
        QWidget::keyPressEvent(e);
}

bool FriendsPickerSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    // The base returns false, so the host still receives its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace qel
