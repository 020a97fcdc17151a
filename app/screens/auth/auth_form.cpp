/*
 * Supplies the parts a form page is put together from: text fields, buttons, the scrolling frame
 * with its card, and the handling of focus, gaps and messages. buildFormFrame() nests page, scroll
 * area, centring widget and card, and hands back the layouts for the caller to fill. Small helpers
 * work through event filters: they hide a gap with its widget, scroll a message into view and
 * focus a field on arrival. FormMessage holds one message at a time and drops it when an input it
 * is about changes. The make functions return widgets without a parent, for a layout to take over.
 */
#include "screens/auth/auth_form.h"

#include "core/session.h"
#include "data/account.h"
#include "screens/common/error_texts.h"
#include "screens/common/page_frame.h"
#include "shell/navigation.h"

#include "widgets/key_stops.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_overlay.h"
#include "widgets/paint_helpers.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qel {

// Draws the glyph at twice the logical size and marks the pixmap with ratio 2, so it stays sharp
// on dense screens: size 19 gives 38 by 38 pixels, while the drawing coordinates run from 0 to 19.
// The inner block ends the painter before the pixmap goes into the icon.
QIcon materialIcon(const QString& name, IconStyle style, qreal size, QRgb colour)
{
    const int px = qCeil(size);
    QPixmap pm(px * 2, px * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(iconFont(style, size));
        p.setPen(color(colour));
        p.drawText(QRectF(0, 0, px, px), Qt::AlignCenter, iconText(name));
    }
    return QIcon(pm);
}

QLineEdit* makeField(const QString& hint, const QString& leadingIcon, IconStyle style, qreal iconSize)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(hint);
    field->setFont(themeFont(FontFamily::dmSans, 14));
    if (!leadingIcon.isEmpty())
        field->addAction(materialIcon(leadingIcon, style, iconSize, palette::textMuted), QLineEdit::LeadingPosition);
    return field;
}

// The eye reports a click through onToggle and does not flip by itself: the callback's owner
// changes the state and calls sync() with it. It starts obscured and, as a child of the field,
// goes away with it.
PasswordEye::PasswordEye(QLineEdit* field, std::function<void()> onToggle) : QObject(field), _field(field)
{
    _action = field->addAction(QIcon(), QLineEdit::TrailingPosition);
    _action->setObjectName(QStringLiteral("PasswordEye"));
    connect(_action, &QAction::triggered, this, [onToggle = std::move(onToggle)] { onToggle(); });
    sync(true);
}

void PasswordEye::sync(bool obscure)
{
    _field->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    _action->setIcon(materialIcon(obscure ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                                  IconStyle::rounded, 19, palette::textMuted));
}

QelButton* makeSubmitButton(const QString& label, std::function<void()> onPressed, const QString& objectName)
{
    auto* b = new QelButton(label, std::move(onPressed));
    b->setObjectName(objectName);
    b->setShowArrow(true);
    b->setButtonHeight(46);
    return b;
}

void enterSignedIn(QWidget* screen, Navigator& nav, const Session& session)
{
    if (!session.isRemembered())
        QelSnackBar::showNotice(screen, kSignInNotKeptText, 8000, 0xFF93000A);
    nav.replaceAll(Navigator::routeForUser(&session.account().user()));
}

QWidget* labelledField(const QString& label, QWidget* field)
{
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(makeText(label, 12.5, 600, palette::textSecondary));
    col->addWidget(field);
    return w;
}

QPushButton* makeTextButton(const QString& text, QRgb colour, qreal size)
{
    auto* b = new QPushButton(text);
    b->setProperty("flat", true);
    b->setCursor(Qt::PointingHandCursor);
    makeButtonStop(b, 8);
    b->setFont(themeFont(FontFamily::dmSans, size, 600));
    const QString c = color(colour).name(QColor::HexArgb);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; padding: 6px 12px; font-size: %2px; }"
                                    "QPushButton:disabled { color: %3; }")
                         .arg(c)
                         .arg(size)
                         .arg(color(palette::textDim).name()));
    return b;
}

namespace {

// Holds a widget together with the space above and below it, so that hiding the widget takes the
// space away too. Show and hide the child, not the wrapper, which follows through its event
// filter.
class GapWrapper : public QWidget {
public:
    GapWrapper(QWidget* child, int above, int below) : _child(child)
    {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, above, 0, below);
        column->setSpacing(0);
        column->addWidget(child);
        child->installEventFilter(this);
        setVisible(!child->isHidden());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // These two events reach the child even while the wrapper is hidden, and isHidden() tells
        // the child's own state. isVisible() would be false as long as the wrapper is hidden, so
        // the wrapper could not come back.
        if (watched == _child && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
            setVisible(!_child->isHidden());
            if (!_child->isHidden())
                scrollIntoView();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    // A message that appears out of sight is brought into view once the layout has placed it.
    void scrollIntoView()
    {
        for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                // Either side may be gone when the timer fires: `this` as context cancels the call
                // with the wrapper, and the QPointer turns null with the scroll area.
                QTimer::singleShot(0, this, [this, scroll = QPointer<QScrollArea>(scroll)] {
                    if (scroll && isVisible())
                        scroll->ensureWidgetVisible(this, 0, 16);
                });
                return;
            }
        }
    }

    QWidget* _child;
};

// Gives the field the focus on each Show of the screen, except when a line edit inside the screen
// already has it. A focused button does not count, since the cast accepts line edits alone.
class ArrivalFocus : public QObject {
public:
    ArrivalFocus(QWidget* screen, QLineEdit* field) : QObject(screen), _screen(screen), _field(field)
    {
        screen->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == _screen && event->type() == QEvent::Show) {
            auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            if (!focused || !_screen->isAncestorOf(focused))
                _field->setFocus(Qt::OtherFocusReason);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* _screen;
    QLineEdit* _field;
};

// What the form's scroll area holds: the form centred, with room above and below it. The room
// gives way, in the proportion of the two, when the form alone fits and the room would not: a
// scroll bar that scrolls only that room is of no use.
class FormCentre : public QWidget {
public:
    FormCentre(QScrollArea* scroll, int above, int below) : _scroll(scroll), _above(above), _below(below) {}

    bool hasHeightForWidth() const override { return true; }
    // Asks for the viewport's height when the form fits but its room does not. With a form of 500
    // and room of 40 and 40, a viewport of 700 gives 580, one of 560 gives 560 and no scroll bar,
    // and one of 480 gives 580, which scrolls.
    int heightForWidth(int width) const override
    {
        const int form = formHeight(width);
        const int shown = _scroll->maximumViewportSize().height();
        return form <= shown ? std::min(form + _above + _below, shown) : form + _above + _below;
    }

protected:
    // The room is set anew when the height changes and when the form does (a message that
    // appears leaves the height at the viewport's and takes some of the room).
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        fitRoom();
    }
    bool event(QEvent* event) override
    {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest)
            fitRoom();
        return handled;
    }

private:
    // Shares out the height the form leaves, at most the full room, in the ratio of the two
    // margins. With 40 above, 20 below and 25 to spare, 25 * 40 / 60 gives 16 above and the other
    // 9 go below, so rounding loses nothing. Height beyond the full room goes to the stretches
    // around the form.
    void fitRoom()
    {
        const int spare = std::clamp(height() - formHeight(width()), 0, _above + _below);
        const int above = _above + _below > 0 ? spare * _above / (_above + _below) : 0;
        const QMargins now = layout()->contentsMargins();
        // New margins invalidate the layout and can bring another LayoutRequest to event(), which
        // calls this again; the comparison lets that end once the values have settled.
        if (now.top() != above || now.bottom() != spare - above)
            layout()->setContentsMargins(now.left(), above, now.right(), spare - above);
    }

    // The form's height at `width`, without the room around it.
    int formHeight(int width) const
    {
        // The current margins are taken off because fitRoom() changes them: the result has to be
        // the same whatever room was set last.
        const QMargins now = layout()->contentsMargins();
        return layout()->totalHeightForWidth(width) - now.top() - now.bottom();
    }

    QScrollArea* _scroll;
    int _above;
    int _below;
};

}  // namespace

// The filter object is a child of the screen, so nothing has to keep or delete it. It holds
// `field` as a plain pointer, so the field must live as long as the screen can be shown.
void focusOnArrival(QWidget* screen, QLineEdit* field)
{
    new ArrivalFocus(screen, field);
}

QWidget* withGaps(QWidget* w, int above, int below)
{
    return new GapWrapper(w, above, below);
}

AppBar makeAppBar(const QString& title, std::function<void()> onBack)
{
    AppBar a;
    a.bar = new QWidget;
    a.bar->setObjectName(QStringLiteral("AppBar"));
    a.bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(a.bar);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    // Without a callback there is no back button, and 8 px of space stand in for it before the
    // title. The check comes before onBack is moved into the click handler.
    if (onBack) {
        a.back = new QPushButton;
        a.back->setObjectName(QStringLiteral("BackButton"));
        a.back->setToolTip(QStringLiteral("Назад"));
        a.back->setIcon(materialIcon(QStringLiteral("arrow_back"), IconStyle::rounded, 22, palette::textPrimary));
        a.back->setIconSize(QSize(22, 22));
        a.back->setFixedSize(40, 40);
        a.back->setCursor(Qt::PointingHandCursor);
        makeButtonStop(a.back, 20);
        a.back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 20px; padding: 0; }"
                                             "QPushButton:hover { background: rgba(133,130,252,28); }"));
        QObject::connect(a.back, &QPushButton::clicked, a.bar, [onBack = std::move(onBack)] { onBack(); });
        row->addWidget(a.back);
    } else {
        row->addSpacing(8);
    }
    auto* t = makeText(title, 18, 700, palette::textPrimary, FontFamily::manrope);
    t->setObjectName(QStringLiteral("AppBarTitle"));
    row->addWidget(t);
    row->addStretch();
    a.actions = new QHBoxLayout;
    a.actions->setSpacing(4);
    row->addLayout(a.actions);
    return a;
}

// From outside in: page column, scroll area, FormCentre, `content` with the layout `outer`, card,
// and the widget with the layout `column`. What is added to `column` lands in the card; what is
// added to `outer` stands under it and scrolls with it. A null appBar gives a page without a bar.
FormFrame buildFormFrame(QWidget* screen, qreal glow, qreal star, int maxWidth, const AppBar* appBar,
                         QMargins scrollPadding, int cardPadding)
{
    FormFrame f;
    QVBoxLayout* bodyColumn = buildPage(screen, glow, star, appBar ? appBar->bar : nullptr);

    f.scroll = new QScrollArea;
    f.scroll->setObjectName(QStringLiteral("FormScroll"));
    f.scroll->setFrameShape(QFrame::NoFrame);
    f.scroll->setWidgetResizable(true);
    f.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A click beside the fields keeps the focus where it is; Tab still scrolls a field into view.
    f.scroll->setFocusPolicy(Qt::NoFocus);
    f.scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    f.scroll->viewport()->setAutoFillBackground(false);
    f.scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    bodyColumn->addWidget(f.scroll, 1);

    f.card = new QelCard;
    f.card->setRadius(24);
    f.card->setPadding(QMargins());
    // The card's shadow falls into the column's margins; the scroll padding is counted from the
    // visible card.
    const QMargins room = f.card->shadowMargins();
    // With a padding of 40 and a shadow room of 30, 10 are left to add; a room wider than the
    // padding gives 0, not a negative margin.
    const auto less = [](int a, int b) { return qMax(0, a - b); };

    auto* centre = new FormCentre(f.scroll, less(scrollPadding.top(), room.top()), less(scrollPadding.bottom(), room.bottom()));
    centre->setAttribute(Qt::WA_TranslucentBackground);
    centre->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* centreRow = new QHBoxLayout(centre);
    centreRow->setContentsMargins(less(scrollPadding.left(), room.left()), less(scrollPadding.top(), room.top()),
                                  less(scrollPadding.right(), room.right()), less(scrollPadding.bottom(), room.bottom()));
    centreRow->setSpacing(0);
    f.content = new QWidget;
    f.content->setObjectName(QStringLiteral("FormColumn"));
    f.content->setMaximumWidth(maxWidth + room.left() + room.right());
    f.content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    f.outer = new QVBoxLayout(f.content);
    f.outer->setContentsMargins(room);
    f.outer->setSpacing(0);
    auto* vcentre = new QVBoxLayout;
    vcentre->setSpacing(0);
    vcentre->addStretch(1);
    vcentre->addWidget(f.content);
    vcentre->addStretch(1);
    // At 1 : 100 : 1 the form takes nearly all the width until it reaches its maximum; after that
    // the two sides share the rest and keep it centred.
    centreRow->addStretch(1);
    centreRow->addLayout(vcentre, 100);
    centreRow->addStretch(1);
    // Comes after the layout is in place: QScrollArea needs it by then, and fitRoom() reads
    // layout() without a check for null.
    f.scroll->setWidget(centre);

    // The card's content spans the whole card, its padding inside, so that the glows of what it
    // holds have room to fade before the card's edge.
    auto* inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    f.column = new QVBoxLayout(inner);
    f.column->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    f.column->setSpacing(0);
    f.card->setChild(inner);
    f.outer->addWidget(f.card);

    return f;
}

IconTile::IconTile(qreal size, qreal radius, QWidget* parent) : QWidget(parent), _size(size), _radius(radius)
{
    setFixedSize(sizeHint());
    // The glow is painted around the tile by its parent: the tile takes only its own square.
    _glow = new OutsidePainter(this, shadowReach(_blur, 0, _spread), [this](QPainter& p) { paintGlow(p); });
}

void IconTile::setGlow(int alpha, qreal blur, qreal spread)
{
    _glowAlpha = alpha;
    _blur = blur;
    _spread = spread;
    // The reach follows from blur and spread, so it is renewed with them; with the old one a wider
    // glow would outgrow it.
    _glow->setReach(shadowReach(blur, 0, spread));
    update();
}

QSize IconTile::sizeHint() const
{
    return QSize(qCeil(_size), qCeil(_size));
}

void IconTile::paintGlow(QPainter& p) const
{
    paintSoftShadow(p, QRectF(0, 0, _size, _size), _radius, withAlpha(palette::violet, _glowAlpha), _blur, 0, _spread);
}

void IconTile::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF tile(0, 0, _size, _size);
    QLinearGradient g(tile.topLeft(), tile.bottomRight());
    g.setColorAt(0, color(_from));
    g.setColorAt(1, color(_to));
    p.setBrush(g);
    p.setPen(QPen(color(palette::violetOutline), 1));
    p.drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
    // An image takes precedence over an icon. It is clipped 1 px inside the tile with a radius 1
    // smaller, which leaves the outline uncovered and the corners parallel to it.
    if (!_image.isNull()) {
        QPainterPath clip;
        clip.addRoundedRect(tile.adjusted(1, 1, -1, -1), _radius - 1, _radius - 1);
        p.setClipPath(clip);
        p.drawPixmap(tile.adjusted(1, 1, -1, -1).toRect(), _image);
    } else if (!_icon.isEmpty()) {
        paintIcon(p, tile, _icon, IconStyle::rounded, _iconSize, color(_iconColour));
    }
}

// ---------------------------------------------------------------- FormMessage

void FormMessage::watch(QLineEdit* input)
{
    // Stores how to read the input's value, for show() to note and inputChanged() to compare. An
    // input has to be watched before show() names it, because show() skips those not found here.
    _inputs.insert(input, [input] { return QVariant(input->text()); });
    connect(input, &QLineEdit::textChanged, this, [this, input] { inputChanged(input); });
}

void FormMessage::watch(QAbstractButton* input)
{
    _inputs.insert(input, [input] { return QVariant(input->isChecked()); });
    connect(input, &QAbstractButton::toggled, this, [this, input] { inputChanged(input); });
}

// Replaces the message before it, whatever its kind. With no watched input in `about`, it stays
// until clear() or the next show().
void FormMessage::show(Kind kind, const QString& text, QList<QObject*> about)
{
    _kind = kind;
    _text = text;
    // What the inputs hold now: a change reported in the same turn (a box that reported its new
    // digit before it announced the change) leaves the message standing.
    _about.clear();
    for (QObject* input : about)
        if (const auto it = _inputs.constFind(input); it != _inputs.cend())
            _about.insert(input, (*it)());
    Q_EMIT changed();
}

void FormMessage::clear()
{
    if (!_text)
        return;
    _text.reset();
    _about.clear();
    Q_EMIT changed();
}

std::optional<QString> FormMessage::text(Kind kind) const
{
    return _kind == kind ? _text : std::nullopt;
}

// Compares values instead of relying on the signal: if "12" was noted, a report that still reads
// "12" keeps the message, and "123" clears it. Inputs without an entry in `_about` change nothing.
// Since show() fills `_about` from `_inputs`, the reader called here exists.
void FormMessage::inputChanged(QObject* input)
{
    const auto it = _about.constFind(input);
    if (_text && it != _about.cend() && _inputs.value(input)() != *it)
        clear();
}

// ---------------------------------------------------------------- TickBox

TickBox::TickBox(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // A click ticks the box without taking the focus from the field being typed in; Tab still
    // reaches it.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
    addFocusRing(this, 5);
}

void TickBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(color(palette::violetOutline), 1.5));
    p.setBrush(isChecked() ? color(palette::violet) : QColor(Qt::transparent));
    p.drawRoundedRect(box, 5, 5);
    if (!isChecked())
        return;
    // These points are fixed and not scaled from rect(), so a change of the size hint needs a new
    // tick.
    QPainterPath tick;
    tick.moveTo(6.5, 12.5);
    tick.lineTo(10.2, 16.2);
    tick.lineTo(17.5, 8.2);
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

}  // namespace qel
