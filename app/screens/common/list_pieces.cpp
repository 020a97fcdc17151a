/*
 * Provides the shared visual parts of the list screens: a centred notice that replaces an empty
 * list, a modal action sheet, and helpers that paint or prepare rows. The notice builds its column
 * once and is then refilled through setContent and setAction, while its icon is painted by the
 * notice itself. The sheet builds one SheetRow per entry before the modal exists, so the rows
 * reach it through a shared pointer filled in afterwards. The remaining functions keep no state.
 */
#include "screens/common/list_pieces.h"

#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace qel {

CenteredNotice::CenteredNotice(QString icon, QString title, QString text, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch();
    _iconArea = new QWidget;
    _iconArea->setFixedSize(72, 72);
    column->addWidget(_iconArea, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    _title = makeText(QString(), 16, 700, palette::textPrimary, FontFamily::manrope, true);
    _title->setAlignment(Qt::AlignHCenter);
    column->addWidget(_title);
    column->addSpacing(6);
    _text = makeText(QString(), 13, 400, palette::textMuted, FontFamily::dmSans, true);
    _text->setAlignment(Qt::AlignHCenter);
    column->addWidget(_text);
    // This gap and the stretch after it must stay last: setAction inserts the button just before
    // the final stretch.
    column->addSpacing(16);
    column->addStretch();
    // The icon argument was moved from above, so the stored copy is passed on.
    setContent(_icon, std::move(title), std::move(text));
}

void CenteredNotice::setContent(const QString& icon, const QString& title, const QString& text)
{
    _icon = icon;
    _iconArea->setVisible(!icon.isEmpty());
    _title->setText(title);
    _title->setVisible(!title.isEmpty());
    _text->setText(text);
    _text->setVisible(!text.isEmpty());
    update();
}

void CenteredNotice::setTextColour(QRgb colour)
{
    _text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QColor::fromRgba(colour).name(QColor::HexArgb)));
}

// The button is made on the first non-empty label and reused afterwards; an empty label hides it
// and ignores the other arguments.
void CenteredNotice::setAction(const QString& label, const QString& icon, qreal width, std::function<void()> onPressed)
{
    if (label.isEmpty()) {
        if (_button)
            _button->hide();
        return;
    }
    if (!_button) {
        _button = new QelButton(label);
        _button->setObjectName(QStringLiteral("NoticeButton"));
        auto* column = static_cast<QVBoxLayout*>(layout());
        // The column starts with eight items, so the button goes in at index 7, between the 16 px
        // gap and the closing stretch.
        column->insertWidget(column->count() - 1, _button, 0, Qt::AlignHCenter);
    }
    _button->setLabel(label);
    _button->setIcon(icon);
    _button->setButtonHeight(38);
    _button->setButtonWidth(width);
    _button->setOnPressed(std::move(onPressed));
    _button->show();
}

QString CenteredNotice::title() const
{
    return _title->text();
}

QString CenteredNotice::text() const
{
    return _text->text();
}

void CenteredNotice::paintEvent(QPaintEvent*)
{
    if (_icon.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // _iconArea only reserves the 72 px square in the layout; inset by 4 on each side it gives a
    // circle 64 across.
    const QRectF circle = QRectF(_iconArea->geometry()).adjusted(4, 4, -4, -4);
    p.setPen(QPen(withAlpha(palette::violet, 90), 1));
    p.setBrush(withAlpha(palette::violet, 28));
    p.drawEllipse(circle);
    paintIcon(p, circle, _icon, IconStyle::rounded, 30, color(palette::lilac));
}

namespace {

// One tappable line of an action sheet.
class SheetRow : public QWidget {
public:
    SheetRow(SheetEntry entry, std::function<void()> close) : _entry(std::move(entry)), _close(std::move(close))
    {
        setObjectName(_entry.objectName.isEmpty() ? QStringLiteral("SheetEntry") : _entry.objectName);
        setFixedHeight(48);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the row when the pointer enters or leaves, which the underMouse() test
        // in paintEvent needs.
        setAttribute(Qt::WA_Hover);
        // A stop of the Tab path; its ring is drawn inside it, as the row fills the sheet's width.
        setFocusPolicy(Qt::TabFocus);
        addKeyActivation(this, [this] { trigger(); });
    }
    const QString& text() const { return _entry.text; }
    void trigger()
    {
        // Local copies, so that neither call depends on the row's members once the sheet is
        // closing.
        std::function<void()> action = _entry.action;
        std::function<void()> close = _close;
        close();  // deletes the sheet later, not this row now
        if (action)
            action();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(palette::violet, 26));
            p.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        const QRectF tile(8, 8, 32, 32);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(palette::violet, 40));
        p.drawRoundedRect(tile, 10, 10);
        paintIcon(p, tile, _entry.icon, _entry.iconStyle, 19, color(palette::lilac));
        p.setFont(themeFont(FontFamily::dmSans, 14, 500));
        p.setPen(color(palette::textPrimary));
        // 52 is the tile's right edge at 40 plus a gap of 12; width() - 60 leaves 8 free on the
        // right.
        p.drawText(QRectF(52, 0, width() - 60, height()), Qt::AlignLeft | Qt::AlignVCenter, _entry.text);
        if (hasFocus())
            paintInnerFocusRing(p, QRectF(rect()), 12);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // A press sends its release here even if the pointer has left the row, so letting go
        // outside cancels.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            trigger();
    }

private:
    SheetEntry _entry;
    std::function<void()> _close;
};

}  // namespace

QelModal* openActionSheet(QWidget* context, const QString& title, const QList<SheetEntry>& entries)
{
    auto* panel = new DialogPanel(title, QStringLiteral("more_horiz"), palette::violet, 312);
    panel->setObjectName(QStringLiteral("ActionSheet"));
    // Shared by the rows and filled only after open(), since they are built before there is a
    // modal. The QPointer turns null when the modal is destroyed, and a late tap then closes
    // nothing.
    auto modal = std::make_shared<QPointer<QelModal>>();
    for (const SheetEntry& entry : entries) {
        panel->content()->addWidget(new SheetRow(entry, [modal] {
            if (*modal)
                (*modal)->dismiss();
        }));
    }
    *modal = QelModal::open(context, panel);
    // With no modal to take it, the panel and the rows in it are deleted here and the caller gets
    // null.
    if (!*modal)
        delete panel;
    return *modal;
}

QLinearGradient accentGradient(const QRectF& rect, QRgb to)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, color(palette::violet));
    g.setColorAt(1, color(to));
    return g;
}

void paintPillButton(QPainter& p, const QRectF& rect, const QString& label, const QString& icon, bool secondary)
{
    // Half a pixel in on each side keeps the 1 px outline inside rect and on whole pixels.
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal r = box.height() / 2;
    if (secondary) {
        p.setPen(QPen(color(palette::violetOutline), 1));
        p.setBrush(withAlpha(palette::violet, 14));
    } else {
        const QLinearGradient g = accentGradient(box);
        p.setPen(QPen(QColor(255, 255, 255, 26), 1));
        p.setBrush(g);
    }
    p.drawRoundedRect(box, r, r);
    const QFont font = themeFont(FontFamily::manrope, 13, 700, 0.1);
    const QFontMetricsF fm(font);
    const qreal iconSize = icon.isEmpty() ? 0 : 17;
    const qreal gap = icon.isEmpty() ? 0 : 6;
    // Leaves 12 at both ends: a box 119 wide with an icon has 119 - 24 - 17 - 6 = 72 for the
    // label.
    const QString text = fm.elidedText(label, Qt::ElideRight, box.width() - 24 - iconSize - gap);
    const qreal w = iconSize + gap + fm.horizontalAdvance(text);
    const qreal x = box.center().x() - w / 2;
    const QColor fg = secondary ? color(palette::textPrimary) : QColor(Qt::white);
    if (!icon.isEmpty())
        paintIcon(p, QRectF(x, box.top(), iconSize, box.height()), icon, IconStyle::rounded, iconSize, fg);
    p.setFont(font);
    p.setPen(fg);
    p.drawText(QRectF(x + iconSize + gap, box.top(), w, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
}

void setUpListView(QListView* view)
{
    view->setFrameShape(QFrame::NoFrame);
    // Move events without a pressed button are what hover in the delegate needs.
    view->setMouseTracking(true);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    // Not a Tab stop until it has keys of its own (addListKeys): a stop without a ring helps nobody.
    view->setFocusPolicy(Qt::NoFocus);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setUniformItemSizes(false);
    view->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    view->viewport()->setAutoFillBackground(false);
}

QString oneLine(const QString& text, const QFont& font, qreal width)
{
    // Cutting to 400 characters first bounds the work of replacing and measuring on long texts.
    QString line = text.left(400);
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QFontMetricsF(font).elidedText(line, Qt::ElideRight, width);
}

bool shownOnline(bool liveOnline, bool recordOnline, bool connected)
{
    // For a user absent from the live set whose record says online: false while connected, true
    // while not.
    return connected ? liveOnline : (liveOnline || recordOnline);
}

}  // namespace qel
