/*
 * Builds the chat's modal sheets and dialogs and the full-screen picture viewer. A sheet that asks
 * something is a coroutine: it builds a panel, lets the button handlers write into a result they
 * share with it, waits until the modal closes and returns a copy of that result. Handlers write
 * the answer first and close the modal second, because closing is what lets the waiting coroutine
 * go on. Closing without an answer leaves the result at its initial value. The picture viewer does
 * not wait: it opens and returns, and reports through a callback.
 */
#include "screens/chat/message_sheets.h"
#include "base/words.h"

#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/key_stops.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_panel.h"
#include "widgets/text_label.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace qel {

namespace {

using namespace palette;

// Keeps the alpha: the result has the form #AARRGGBB, which Qt style sheets read, so translucent
// palette colours can go into a sheet.
QString css(QRgb c)
{
    return color(c).name(QColor::HexArgb);
}

// A row of a sheet: an icon and a label, the whole width.
QPushButton* entryButton(const QString& icon, const QString& label, QRgb colour = textPrimary, QRgb iconColour = textSecondary)
{
    auto* b = new QPushButton(label);
    b->setObjectName(QStringLiteral("sheetEntry"));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // The 12 equals the border-radius in the style sheet below, as 21 does for the emoji buttons;
    // change the two together.
    makeButtonStop(b, 12);
    b->setFont(themeFont(FontFamily::dmSans, 14.5, 500));
    b->setMinimumHeight(46);
    b->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding-left:18px;border:none;border-radius:12px;color:%1;"
                                    "background:transparent}QPushButton:hover{background:%2}")
                         .arg(css(colour), withAlpha(violet, 28).name(QColor::HexArgb)));
    // The icon is drawn into a transparent pixmap, so the button's hover background shows around
    // it. The painter has a block of its own and has finished before the pixmap is handed to
    // QIcon.
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        paintIcon(p, QRectF(0, 0, 22, 22), icon, IconStyle::rounded, 20, color(iconColour));
    }
    b->setIcon(QIcon(pixmap));
    b->setIconSize(QSize(22, 22));
    return b;
}

// A round button, as its radius of 21 is half its side of 42. A chosen emoji keeps a violet
// background at alpha 70, while hovering gives alpha 40 to chosen and unchosen alike. The family
// names are joined with quote, comma, quote, so that with the outer quotes of the sheet each name
// ends up quoted by itself.
QPushButton* emojiButton(const QString& emoji, bool chosen)
{
    auto* b = new QPushButton(emoji);
    b->setObjectName(QStringLiteral("reactionEmoji"));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    makeButtonStop(b, 21);
    b->setFixedSize(42, 42);
    b->setProperty("chosen", chosen);
    // The font goes in the sheet: the application's sheet sets every button's family, size and
    // padding over its font. A colour emoji font comes first, or the system's plain sans draws
    // some of the faces in outline.
    b->setStyleSheet(QStringLiteral("QPushButton{border:none;border-radius:21px;padding:0;font-size:22px;font-family:\"%3\";"
                                    "background:%1}QPushButton:hover{background:%2}")
                         .arg(chosen ? withAlpha(violet, 70).name(QColor::HexArgb) : QStringLiteral("transparent"),
                              withAlpha(violet, 40).name(QColor::HexArgb), emojiFamilies().join(QStringLiteral("\",\""))));
    return b;
}

// Opens `panel` as a modal and waits until it closes.
QCoro::Task<> runModal(QWidget* context, QWidget* panel)
{
    // A QPointer reads null once the modal is deleted, so no dangling address is kept across the
    // wait.
    QPointer<QelModal> modal = QelModal::open(context, panel);
    co_await QelModal::untilClosed(modal);
}

// Dismisses the nearest modal at or above `inside`, and does nothing if there is none. Buttons
// find their modal this way because they are wired before it exists: the panel is filled first and
// opened last.
void closeModalOf(QWidget* inside)
{
    for (QWidget* w = inside; w; w = w->parentWidget()) {
        if (auto* modal = qobject_cast<QelModal*>(w)) {
            modal->dismiss();
            return;
        }
    }
}

// A fully rounded dark bar with deep shadow, for the reaction picker.
class PickerBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The bar is drawn 10 px inside the widget, since painting is clipped to the widget and the
    // shadow needs that room. In pickReaction() the 42 px buttons and two 18 px margins ask for 78
    // px of height, which leaves a bar of 58 px, so a radius of 30 rounds its ends fully.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(10, 10, -10, -10);
        paintSoftShadow(p, r, 30, QColor(0, 0, 0, 160), 10, 4);
        paintPanel(p, r, 30, color(overlaySurface), color(hairline));
    }
};

}  // namespace

// Built on the first call and kept, so the returned reference stays valid. Both reaction rows
// follow this order. pickReaction() compares these strings exactly with the chosen ones, so an
// emoji spelled with another variation selector does not count as the same.
const QStringList& reactionEmoji()
{
    static const QStringList emoji{QStringLiteral("❤️"), QStringLiteral("👍"), QStringLiteral("🔥"), QStringLiteral("😂"),
                                   QStringLiteral("😮"), QStringLiteral("😢"), QStringLiteral("👏"), QStringLiteral("🎉")};
    return emoji;
}

QString sheetTimeText(const IsoTime& time)
{
    // fromMSecsSinceEpoch() without a time zone gives local time, so the sheet shows the user's
    // own clock.
    return words::timeDayMonth(QDateTime::fromMSecsSinceEpoch(time.msecsSinceEpoch()));
}

SheetPanel::SheetPanel(QWidget* parent) : QWidget(parent)
{
    setProperty("qelBottomSheet", true);
    setProperty("qelPreferredSize", QSize(560, 0));
    // The panel paints its own background in paintEvent(), so the style sheet's background is not
    // wanted here.
    setAttribute(Qt::WA_StyledBackground, false);
}

void SheetPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r = rect();
    // The shape runs 20 px past the bottom edge, more than its radius of 16, so the lower corners
    // fall outside the widget and the sheet is rounded at the top alone.
    path.addRoundedRect(r.adjusted(0, 0, 0, 20), 16, 16);
    p.fillPath(path, color(surface));
    p.setPen(QPen(color(hairline), 1));
    // At y = 0.5 a pen 1 px wide covers exactly the first pixel row. The line starts and ends 16
    // px in, where the rounded corners meet the straight edge.
    p.drawLine(QPointF(r.left() + 16, 0.5), QPointF(r.right() - 16, 0.5));
}

QCoro::Task<OptionsChoice> showMessageOptions(QWidget* context, MessageOptions options)
{
    // Shared with the click handlers, which hold their own copies of the pointer: the value lives
    // as long as either the coroutine or a button needs it. It stays as constructed if the sheet
    // is closed without a choice.
    auto choice = std::make_shared<OptionsChoice>();
    auto* panel = new SheetPanel;
    // Widgets here are made without a parent; adding them to a layout installed on the panel makes
    // the panel their owner.
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 14, 16, 18);
    column->setSpacing(6);

    auto* times = new QHBoxLayout;
    times->addStretch();
    times->addWidget(makeText(QStringLiteral("🕒 Отправлено: ") + sheetTimeText(options.sentAt), 12.5, 500, textMuted));
    // The read time is optional, and the stretches on both sides keep the row centred with one
    // time or two.
    if (options.readAt) {
        times->addSpacing(12);
        times->addWidget(makeText(QStringLiteral("✓✓ Прочитано: ") + sheetTimeText(*options.readAt), 12.5, 600, 0xFFA5A2FF));
    }
    times->addStretch();
    column->addLayout(times);

    auto* bar = new QWidget;
    // This sheet has no selector, so it also reaches the bar's children; the emoji buttons set
    // their own background and radius and are not changed by it.
    bar->setStyleSheet(QStringLiteral("background:%1;border-radius:14px").arg(css(raisedSurface)));
    auto* emojiRow = new QHBoxLayout(bar);
    emojiRow->setContentsMargins(8, 4, 8, 4);
    for (const QString& emoji : reactionEmoji()) {
        QPushButton* b = emojiButton(emoji, false);
        // The emoji and the button are captured by value, because the click comes long after the
        // loop variables are gone.
        QObject::connect(b, &QPushButton::clicked, b, [choice, emoji, b] {
            *choice = {OptionsChoice::Action::react, emoji};
            closeModalOf(b);
        });
        emojiRow->addWidget(b);
    }
    column->addWidget(bar);
    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background:%1").arg(css(hairline)));
    column->addWidget(divider);

    // Adds a row if its flag is set, so the order of the calls below is the order on the sheet.
    // The captures by reference serve this function's own scope; the click handler inside copies
    // what it needs.
    const auto add = [&](bool shown, const QString& icon, const QString& label, OptionsChoice::Action action,
                         QRgb colour = textPrimary, QRgb iconColour = textSecondary) {
        if (!shown)
            return;
        QPushButton* b = entryButton(icon, label, colour, iconColour);
        QObject::connect(b, &QPushButton::clicked, b, [choice, action, b] {
            // Just the action is set; the emoji stays as constructed, since it has a meaning for
            // the react action alone.
            choice->action = action;
            closeModalOf(b);
        });
        column->addWidget(b);
    };
    add(options.canResend, QStringLiteral("refresh"), QStringLiteral("Отправить снова"), OptionsChoice::Action::resend);
    add(options.canReply, QStringLiteral("reply"), QStringLiteral("Ответить"), OptionsChoice::Action::reply);
    add(options.canCopy, QStringLiteral("content_copy"), QStringLiteral("Скопировать текст"), OptionsChoice::Action::copy);
    add(options.canSave, QStringLiteral("bookmark_add"), QStringLiteral("Сохранить в Избранное"), OptionsChoice::Action::save,
        textPrimary, violet);
    add(options.canEdit, QStringLiteral("edit"), QStringLiteral("Редактировать"), OptionsChoice::Action::edit);
    add(options.canDelete, QStringLiteral("delete"), QStringLiteral("Удалить"), OptionsChoice::Action::remove, error, error);
    // This row looks the same as the one above but reports discard instead of remove, so the
    // caller must go by the action and not by the label. With both flags set, both rows appear.
    add(options.canDiscard, QStringLiteral("delete"), QStringLiteral("Удалить"), OptionsChoice::Action::discard, error, error);

    co_await runModal(context, panel);
    co_return OptionsChoice(*choice);
}

// Returns the emoji pressed, or nullopt if the picker is closed without one. Those in `chosen` are
// highlighted but can still be pressed and are returned like the others, so whether a press adds
// or takes back a reaction is up to the caller.
QCoro::Task<std::optional<QString>> pickReaction(QWidget* context, QStringList chosen)
{
    auto result = std::make_shared<std::optional<QString>>();
    auto* panel = new PickerBar;
    panel->setProperty("qelBottomSheet", true);
    panel->setObjectName(QStringLiteral("reactionPicker"));
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(24, 18, 24, 18);
    row->setSpacing(4);
    for (const QString& emoji : reactionEmoji()) {
        QPushButton* b = emojiButton(emoji, chosen.contains(emoji));
        QObject::connect(b, &QPushButton::clicked, b, [result, emoji, b] {
            *result = emoji;
            closeModalOf(b);
        });
        row->addWidget(b);
    }
    co_await runModal(context, panel);
    co_return std::optional<QString>(*result);
}

// Returns nullopt when the dialog is cancelled or closed, and the trimmed text when it is
// accepted: "  да " comes back as "да". Accepting a blank field gives an empty string and not
// nullopt, so the caller has to tell the two apart.
QCoro::Task<std::optional<QString>> askEditedText(QWidget* context, QString current)
{
    auto result = std::make_shared<std::optional<QString>>();
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("editDialog"));
    panel->setProperty("qelPreferredSize", QSize(460, 190));
    panel->setAttribute(Qt::WA_StyledBackground, true);
    // The #editDialog selector keeps the border and background on the panel itself; without it the
    // field and the labels would inherit them. It depends on the object name set above.
    panel->setStyleSheet(QStringLiteral("#editDialog{background:%1;border-radius:18px;border:1px solid %2}")
                             .arg(css(surface), css(hairline)));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(22, 20, 22, 18);
    column->setSpacing(14);
    column->addWidget(makeText(QStringLiteral("Редактировать сообщение"), 17, 700, textPrimary, FontFamily::manrope));
    auto* field = new QLineEdit(current);
    field->setObjectName(QStringLiteral("editField"));
    field->setPlaceholderText(QStringLiteral("Введите текст..."));
    field->setMinimumHeight(42);
    column->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Отмена"));
    auto* save = new QPushButton(QStringLiteral("Сохранить"));
    for (QPushButton* b : {cancel, save}) {
        b->setCursor(Qt::PointingHandCursor);
        makeButtonStop(b, 999);  // pills
        b->setMinimumHeight(36);
        buttons->addWidget(b);
    }
    save->setDefault(true);
    // The theme's text button: only "Сохранить" is filled.
    cancel->setProperty("flat", true);
    column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [cancel] { closeModalOf(cancel); });
    // One handler serves both the button and Enter in the field. Passing `save` to closeModalOf()
    // works for either, as both widgets sit in the same modal.
    const auto accept = [result, field, save] {
        *result = field->text().trimmed();
        closeModalOf(save);
    };
    QObject::connect(save, &QPushButton::clicked, save, accept);
    QObject::connect(field, &QLineEdit::returnPressed, save, accept);
    // Opened here and not through runModal(), because the focus and the selection have to be set
    // between opening the modal and waiting for it. Selecting all lets typing replace the old text
    // at once.
    QPointer<QelModal> modal = QelModal::open(context, panel);
    field->setFocus();
    field->selectAll();
    co_await QelModal::untilClosed(modal);
    co_return std::optional<QString>(*result);
}

QCoro::Task<bool> confirmDeleteForEveryone(QWidget* context)
{
    // Starts as false, so any way of closing the sheet other than the delete button counts as a
    // refusal.
    auto yes = std::make_shared<bool>(false);
    auto* panel = new SheetPanel;
    panel->setObjectName(QStringLiteral("deleteSheet"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(12);
    auto* icon = new QLabel;
    QPixmap pixmap(56, 56);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x33DC2626));
        p.drawEllipse(QRectF(0, 0, 56, 56));
        paintIcon(p, QRectF(0, 0, 56, 56), QStringLiteral("delete"), IconStyle::rounded, 28, QColor(0xFFF87171));
    }
    icon->setPixmap(pixmap);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = makeText(QStringLiteral("Удалить это сообщение?"), 18, 700, textPrimary, FontFamily::manrope);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    QLabel* text = makeText(
        QStringLiteral("Это действие необратимо. Сообщение будет удалено на всех ваших устройствах и у собеседника."), 13.5, 400, textMuted);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    auto* remove = new QPushButton(QStringLiteral("Удалить у всех"));
    remove->setStyleSheet(QStringLiteral("QPushButton{background:#FFDC2626;color:white;border:none;border-radius:14px;"
                                         "min-height:46px;font-weight:600}"));
    auto* cancel = new QPushButton(QStringLiteral("Отмена"));
    cancel->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:14px;"
                                         "min-height:46px}")
                              .arg(css(textPrimary), css(violetOutline)));
    for (QPushButton* b : {remove, cancel}) {
        b->setCursor(Qt::PointingHandCursor);
        makeButtonStop(b, 14);
        column->addWidget(b);
    }
    QObject::connect(remove, &QPushButton::clicked, remove, [yes, remove] {
        *yes = true;
        closeModalOf(remove);
    });
    QObject::connect(cancel, &QPushButton::clicked, cancel, [cancel] { closeModalOf(cancel); });
    co_await runModal(context, panel);
    co_return bool(*yes);
}

QCoro::Task<AttachmentChoice> showAttachmentSheet(QWidget* context)
{
    // Stays `none` unless a row is pressed, so closing the sheet needs no case of its own.
    auto choice = std::make_shared<AttachmentChoice>(AttachmentChoice::none);
    auto* panel = new SheetPanel;
    panel->setObjectName(QStringLiteral("attachmentSheet"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 16, 16, 20);
    column->setSpacing(6);
    // `tile` colours the icon; the label keeps the primary text colour.
    const auto add = [&](const QString& icon, const QString& label, QRgb tile, AttachmentChoice value) {
        QPushButton* b = entryButton(icon, label, textPrimary, tile);
        QObject::connect(b, &QPushButton::clicked, b, [choice, value, b] {
            *choice = value;
            closeModalOf(b);
        });
        column->addWidget(b);
    };
    // One choice stands for pictures and videos together, as the label says; the caller gets no
    // hint which of them the user has in mind.
    add(QStringLiteral("image"), QStringLiteral("Фото или видео"), violet, AttachmentChoice::photo);
    add(QStringLiteral("attach_file"), QStringLiteral("Файл / Документ"), textMuted, AttachmentChoice::file);
    co_await runModal(context, panel);
    co_return AttachmentChoice(*choice);
}

// --- the picture viewer ---

PicturePanel::PicturePanel(QImage image) : _image(std::move(image))
{
    // The view is held in two values: _zoom multiplies the size at which the picture fits the
    // widget, and _pan is the offset of the picture's centre from the widget's centre. _dragFrom
    // holds the last pointer position while a button is down and is empty otherwise.
    setObjectName(QStringLiteral("PicturePanel"));
}

void PicturePanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF shown = shownRect();
    QPainterPath clip;
    // Rounds the corners of what is visible, be it the picture or the widget. A 1600x900 picture
    // in an 800x600 widget fits at 800x450 and is rounded at its own corners; at zoom 2 it covers
    // the widget, and the widget's corners are rounded instead.
    clip.addRoundedRect(QRectF(rect()).intersected(shown), 12, 12);
    p.setClipPath(clip);
    p.drawImage(shown, _image);
}

void PicturePanel::wheelEvent(QWheelEvent* e)
{
    const qreal before = _zoom;
    // The power makes steps multiply, so equal turns back and forth cancel out within the limits.
    // A usual wheel notch of 120 gives about 1.2 times; the result stays between the fitted size
    // and five times that.
    _zoom = std::clamp(_zoom * std::pow(1.0015, e->angleDelta().y()), 1.0, 5.0);
    // The point under the pointer stays under it.
    const QPointF centre = QRectF(rect()).center() + _pan;
    // Example: centre at x = 400, pointer at 500, zoom from 1 to 1.2. The pan changes by -100 *
    // 0.2 = -20, the centre moves to 380, and the point that was 100 right of it is now 120 right,
    // again at 500. At a zoom limit the ratio is 1 and nothing moves.
    _pan += (centre - e->position()) * (_zoom / before - 1);
    // Must follow the new zoom, as the allowed pan shrinks when zooming out. Near an edge this
    // takes precedence over keeping the point under the pointer.
    clampPan();
    update();
    e->accept();
}

void PicturePanel::mousePressEvent(QMouseEvent* e)
{
    _dragFrom = e->position();
    e->accept();
}

void PicturePanel::mouseMoveEvent(QMouseEvent* e)
{
    // At the fitted size there is nothing to pull, and clampPan() would return the pan to zero
    // anyway.
    if (!_dragFrom || _zoom <= 1.0)
        return;
    _pan += e->position() - *_dragFrom;
    // Advances even when clampPan() cuts the pan short, so after a pull past the edge the picture
    // follows again as soon as the pointer turns back.
    _dragFrom = e->position();
    clampPan();
    update();
}

void PicturePanel::mouseReleaseEvent(QMouseEvent*)
{
    _dragFrom.reset();
}

// Returns to the fitted, centred view. Qt sends the second press of a double click here instead of
// to mousePressEvent(), so no drag starts from it.
void PicturePanel::mouseDoubleClickEvent(QMouseEvent*)
{
    _zoom = 1.0;
    _pan = {};
    update();
}

QRectF PicturePanel::fittedRect() const
{
    // Scales up as well as down, so a small picture also fills the widget in one direction. For
    // 1600x900 in 800x600 the result is 800x450, placed at (0, 75).
    const QSizeF fitted = QSizeF(_image.size()).scaled(size(), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

QRectF PicturePanel::shownRect() const
{
    // Takes just the size from fittedRect(); the position comes from the widget's centre and the
    // pan, so zooming alone grows the picture evenly on all sides.
    const QSizeF size = fittedRect().size() * _zoom;
    return QRectF(QRectF(rect()).center() + _pan - QPointF(size.width() / 2, size.height() / 2), size);
}

void PicturePanel::clampPan()
{
    // A zoomed picture is not pulled further than its own edges.
    const QSizeF shown = fittedRect().size() * _zoom;
    // Half of what sticks out on each axis. At zoom 2 an 800x450 fit becomes 1600x900, so in
    // 800x600 the pan may reach 400 sideways and 150 up or down. An axis that does not stick out
    // gets 0, which centres it and keeps the lower bound of std::clamp from exceeding the upper.
    const qreal maxX = std::max<qreal>(0, (shown.width() - width()) / 2);
    const qreal maxY = std::max<qreal>(0, (shown.height() - height()) / 2);
    _pan = QPointF(std::clamp(_pan.x(), -maxX, maxX), std::clamp(_pan.y(), -maxY, maxY));
}

void showPictureViewer(QWidget* context, const QImage& image, std::function<void()> save)
{
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("pictureViewer"));
    QWidget* host = overlayHostFor(context);
    // Leaves 80 px of the host free in each direction, and falls back to a fixed size when there
    // is no host to measure.
    const QSize room = host ? host->size() - QSize(80, 80) : QSize(800, 600);
    panel->setProperty("qelPreferredSize", room);
    auto* stack = new QVBoxLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* download = new QPushButton(iconText(QStringLiteral("download")));
    download->setToolTip(QStringLiteral("Скачать оригинал"));
    download->setObjectName(QStringLiteral("downloadOriginal"));
    auto* close = new QPushButton(iconText(QStringLiteral("close")));
    close->setToolTip(QStringLiteral("Закрыть"));
    for (QPushButton* b : {download, close}) {
        b->setFixedSize(40, 40);
        b->setCursor(Qt::PointingHandCursor);
        makeButtonStop(b, 20);
        // The icon font's own family and size: the application's sheet sets buttons' type.
        const QFont icons = iconFont(IconStyle::rounded, 22);
        b->setFont(icons);
        b->setStyleSheet(QStringLiteral("QPushButton{background:#80000000;color:white;border:none;border-radius:20px;padding:0;"
                                        "font-family:'%1';font-size:22px}")
                             .arg(icons.family()));
        buttons->addWidget(b);
    }
    stack->addLayout(buttons);
    // The stretch of 1 gives the picture all the height that the button row does not take.
    stack->addWidget(new PicturePanel(image), 1);
    // The closure keeps its own copies of the button pointer and the callback, since this function
    // has returned by the time of the click. The viewer is dismissed before saving starts, and an
    // empty callback is skipped because calling it would throw.
    QObject::connect(download, &QPushButton::clicked, download, [download, save] {
        closeModalOf(download);
        if (save)
            save();
    });
    QObject::connect(close, &QPushButton::clicked, close, [close] { closeModalOf(close); });
    QelModal::open(context, panel);
}

}  // namespace qel
