/*
 * Shows a list of options as custom-painted rows and reports the value of the one picked. The
 * model holds the items, the current value and the radio switch, and the delegate reads these
 * through references, so a change needs only a repaint or a model reset to show. Clicks and
 * activation both lead to choose, which emits chosen but leaves the current value alone; the owner
 * moves the mark with setCurrentValue. Row heights come from three constants used by both the
 * delegate and the list's own size hint, and the two must agree.
 */
#include "screens/common/choice_list.h"

#include "theme/app_theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QTextLayout>
#include <QStyledItemDelegate>

namespace qel {

namespace {

constexpr int kTitleOnlyHeight = 44;
constexpr int kWithSubtitleHeight = 58;
constexpr int kNoteHeight = 52;

}  // namespace

// Resizes the widget itself to its size hint and leaves it so. The pixmap is allocated in device
// pixels but drawn in logical ones: a 40 by 20 widget at ratio 2 gives 80 by 40 pixels that still
// measure 40 by 20 when painted.
QPixmap widgetPicture(QWidget& widget)
{
    widget.resize(widget.sizeHint());
    const qreal dpr = qGuiApp->devicePixelRatio();
    QPixmap pm(widget.size() * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise cover the
    // transparent fill.
    widget.render(&pm, QPoint(), QRegion(), QWidget::DrawChildren);
    return pm;
}

class ChoiceList::Model : public QAbstractListModel {
public:
    QList<ChoiceItem> items;
    QString current;
    bool radio = true;

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(items.size()); }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= items.size())
            return {};
        const ChoiceItem& item = items[index.row()];
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return item.title;
        return {};
    }
    // Options are enabled but not selectable, since the mark follows the current value and not a
    // selection. Notes get no flags at all.
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid() || items[index.row()].isNote)
            return Qt::NoItemFlags;
        return Qt::ItemIsEnabled;
    }
    void refresh() { Q_EMIT dataChanged(index(0), index(int(items.size()) - 1)); }
    void reset(const QList<ChoiceItem>& fresh)
    {
        beginResetModel();
        // Assigned in place: the delegate refers to this very list, so the member must not be
        // replaced by another object.
        items = fresh;
        endResetModel();
    }
};

namespace {

// Keeps references into the model, not copies, so it must not be used after the model is gone.
// Both are children of the same ChoiceList.
class ChoiceDelegate : public QStyledItemDelegate {
public:
    ChoiceDelegate(const QList<ChoiceItem>& items, const QString& current, const bool& radio, QObject* parent)
        : QStyledItemDelegate(parent), _items(items), _current(current), _radio(radio)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const ChoiceItem& item = _items[index.row()];
        const int h = item.isNote ? kNoteHeight : item.subtitle.isEmpty() ? kTitleOnlyHeight : kWithSubtitleHeight;
        // The width is a token value: the list stretches each row to its viewport, and a hint this
        // narrow never calls for sideways scrolling.
        return QSize(1, h);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const ChoiceItem& item = _items[index.row()];
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(option.rect).adjusted(4, 2, -4, -2);
        if (item.isNote) {
            p->setPen(color(palette::textMuted));
            p->setFont(themeFont(FontFamily::dmSans, 12.5));
            p->drawText(r.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::TextWordWrap, item.title);
            p->restore();
            return;
        }
        // Items that share a value are all marked as current, though rowOf finds only the first of
        // them.
        const bool isCurrent = item.value == _current;
        if (option.state & QStyle::State_MouseOver) {
            p->setPen(Qt::NoPen);
            p->setBrush(withAlpha(palette::violet, 20));
            p->drawRoundedRect(r, 10, 10);
        }
        // From here x is the running left edge: each part drawn moves it on, and the text takes
        // what remains. In a row 300 wide, x starts at 14, is 44 after the radio mark, and leaves
        // the text 244.
        qreal x = r.left() + 10;
        if (_radio) {
            const QRectF ring(x, r.center().y() - 9, 18, 18);
            p->setPen(QPen(isCurrent ? color(palette::violet) : color(palette::textDim), 2));
            p->setBrush(Qt::NoBrush);
            p->drawEllipse(ring.adjusted(1, 1, -1, -1));
            if (isCurrent) {
                p->setPen(Qt::NoPen);
                p->setBrush(color(palette::violet));
                p->drawEllipse(ring.adjusted(5, 5, -5, -5));
            }
            x += 30;
        }
        if (!item.leading.isNull()) {
            // Logical size, so that a high-density picture takes the same room as an ordinary one.
            const QSizeF s = item.leading.deviceIndependentSize();
            p->drawPixmap(QPointF(x, r.center().y() - s.height() / 2), item.leading);
            x += s.width() + 10;
        }
        const QRectF text(x, r.top(), r.right() - x - 8, r.height());
        // The current title is semi-bold and therefore wider, so a title that fits on one line may
        // need two once it is chosen.
        const QFont titleFont = themeFont(FontFamily::dmSans, 14, isCurrent ? 600 : 400);
        p->setFont(titleFont);
        p->setPen(color(isCurrent ? palette::textPrimary : palette::textSecondary));
        const QFontMetricsF fm(titleFont);
        if (item.subtitle.isEmpty()) {
            paintTitle(*p, text, item.title, fm);
        } else {
            // In a 58 high row the inset box is 54 high: the title takes 8 to 28 and the subtitle
            // 30 to 48, measured from its top.
            const QRectF top(text.left(), text.top() + 8, text.width(), 20);
            p->drawText(top, Qt::AlignVCenter | Qt::AlignLeft, fm.elidedText(item.title, Qt::ElideRight, text.width()));
            const QFont subFont = themeFont(FontFamily::dmSans, 12);
            p->setFont(subFont);
            p->setPen(color(palette::textMuted));
            const QRectF bottom(text.left(), top.bottom() + 2, text.width(), 18);
            p->drawText(bottom, Qt::AlignVCenter | Qt::AlignLeft,
                        QFontMetricsF(subFont).elidedText(item.subtitle, Qt::ElideRight, text.width()));
        }
        p->restore();
    }

private:
    // A title too wide for the row goes on in a second line, cut with "…" only past that: the
    // font's "…" is too small to tell after a hyphen.
    static void paintTitle(QPainter& p, const QRectF& box, const QString& title, const QFontMetricsF& fm)
    {
        if (fm.horizontalAdvance(title) <= box.width()) {
            p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
            return;
        }
        // Lays out a single line just to learn where word wrapping breaks the title. The painter
        // must already carry the font that fm measures, or the break and the widths would
        // disagree.
        QTextLayout layout(title, p.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        first.setLineWidth(box.width());
        layout.endLayout();
        const int split = first.textStart() + first.textLength();
        const QString top = title.left(split).trimmed();
        const QString bottom = fm.elidedText(title.mid(split).trimmed(), Qt::ElideRight, box.width());
        const qreal line = fm.height();
        // Places the boundary between the two lines on the middle of the box: with a line height
        // of 18 and a centre at 22, they cover 4 to 22 and 22 to 40.
        const qreal y = box.center().y() - line;
        p.drawText(QRectF(box.left(), y, box.width(), line), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, top);
        p.drawText(QRectF(box.left(), y + line, box.width(), line), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   bottom);
    }

    const QList<ChoiceItem>& _items;
    const QString& _current;
    const bool& _radio;
};

}  // namespace

ChoiceList::ChoiceList(QWidget* parent) : QListView(parent), _model(new Model)
{
    _model->setParent(this);
    setModel(_model);
    setItemDelegate(new ChoiceDelegate(_model->items, _model->current, _model->radio, this));
    setFrameShape(QFrame::NoFrame);
    // With a fixed vertical policy a layout gives the list exactly the height of sizeHint, so
    // whatever alters that height has to call updateGeometry.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::PointingHandCursor);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { choose(index.row()); });
    connect(this, &QListView::activated, this, [this](const QModelIndex& index) { choose(index.row()); });
}

void ChoiceList::setItems(const QList<ChoiceItem>& items)
{
    _model->reset(items);
    updateGeometry();
}

// Does not emit chosen. A value that no option has leaves every row unmarked.
void ChoiceList::setCurrentValue(const QString& value)
{
    _model->current = value;
    _model->refresh();
    viewport()->update();
}

// Row heights do not depend on the radio marks, so a repaint is enough.
void ChoiceList::setShowsRadio(bool on)
{
    _model->radio = on;
    viewport()->update();
}

void ChoiceList::setMaxVisibleHeight(int height)
{
    _maxHeight = height;
    updateGeometry();
}

const QList<ChoiceItem>& ChoiceList::items() const
{
    return _model->items;
}

QString ChoiceList::currentValue() const
{
    return _model->current;
}

bool ChoiceList::showsRadio() const
{
    return _model->radio;
}

int ChoiceList::rowOf(const QString& value) const
{
    for (int i = 0; i < _model->items.size(); ++i) {
        if (!_model->items[i].isNote && _model->items[i].value == value)
            return i;
    }
    return -1;
}

// Rows out of range and notes are ignored, so callers may pass the -1 of rowOf directly.
void ChoiceList::choose(int row)
{
    if (row < 0 || row >= _model->items.size() || _model->items[row].isNote)
        return;
    Q_EMIT chosen(_model->items[row].value);
}

QSize ChoiceList::sizeHint() const
{
    int h = 0;
    for (const ChoiceItem& item : _model->items)
        h += item.isNote ? kNoteHeight : item.subtitle.isEmpty() ? kTitleOnlyHeight : kWithSubtitleHeight;
    // Adds 4 pixels of slack and then applies the cap. Seven rows with subtitles make 406 + 4 =
    // 410 and fit the default 420; eight would need 468, so the list stays at 420 and scrolls.
    return QSize(QListView::sizeHint().width(), qMin(h + 4, _maxHeight));
}

}  // namespace qel
