/*
 * Draws the notice of a call over the app's pages: a card while a call rings in, a pill while one
 * is connected. callOverlayState picks which of them applies, and CallOverlay::show takes that
 * state, fills in the matching widget, switches the visibility and then positions everything. Taps
 * go the other way: a button runs its callback, the card or pill emits a signal, and CallOverlay
 * passes it on without touching the call itself. An event filter repeats the positioning when the
 * area or the host changes size, or the area moves.
 */
#include "screens/main/call_overlay.h"

#include "theme/app_theme.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <functional>

namespace qel {

namespace {

constexpr QRgb kAcceptGreen = 0xFF4ED897;
constexpr QRgb kRejectRed = 0xFFE03A45;

// One line of text cut with an ellipsis to the widget's width.
class ElidedText : public QWidget {
public:
    ElidedText(QFont font, QColor colour) : _colour(colour)
    {
        // The font comes first, because the fixed height is read from its metrics. The Ignored
        // width policy keeps a long name from asking for more room than the layout gives it.
        setFont(font);
        setFixedHeight(fontMetrics().height());
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void setText(const QString& text)
    {
        _text = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(_colour);
        // The text is cut at paint time against the current width, so a resize needs no extra work
        // and _text keeps the full string.
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(_text, Qt::ElideRight, width()));
    }

private:
    QString _text;
    QColor _colour;
};

// A filled circle with a white icon.
class CircleButton : public QWidget {
public:
    CircleButton(QRgb fill, QString icon, const QString& tooltip, std::function<void()> onTap)
        : _fill(fill), _icon(std::move(icon)), _onTap(std::move(onTap))
    {
        setFixedSize(40, 40);
        setToolTip(tooltip);
        setCursor(Qt::PointingHandCursor);
        makeKeyStop(this, 20, [this] {
            if (_onTap)
                _onTap();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color(_fill));
        p.drawEllipse(QRectF(rect()));
        paintIcon(p, QRectF(rect()), _icon, IconStyle::rounded, 20, Qt::white);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // A tap counts on release and only with the pointer still inside, so dragging off the
        // button before letting go cancels it.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    QRgb _fill;
    QString _icon;
    std::function<void()> _onTap;
};

// The shadow and glow under a card, in a widget a little larger than it that lets the pointer
// through, so that they fade out instead of ending at the card's edge.
class GlowUnder : public QWidget {
public:
    static constexpr int kMargin = 44;
    using Painter = std::function<void(QPainter&, const QRectF& target)>;

    GlowUnder(QWidget* host, Painter paint) : QWidget(host), _paint(std::move(paint))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("CallOverlayGlow"));
    }
    // Takes the card's rectangle in host coordinates and grows it by kMargin on each side;
    // paintEvent takes the same margin off again. A 380-pixel card gets a 468-pixel glow widget,
    // and the painter is handed the inner 380 starting at 44. Anything painted beyond that margin
    // is clipped.
    void follow(const QRect& target) { setGeometry(target.adjusted(-kMargin, -kMargin, kMargin, kMargin)); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        _paint(p, QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin));
    }

private:
    Painter _paint;
};

}  // namespace

CallOverlayState callOverlayState(CallStatus status, bool hasPeer, Section section)
{
    // Without a peer there is no label to show, so this comes before any look at the status.
    if (!hasPeer)
        return CallOverlayState::nothing;
    // On the calls screen the call view shows the caller with its own accept and reject: a card
    // over it would cover them.
    if (status == CallStatus::incomingRinging)
        return section == Section::calls ? CallOverlayState::nothing : CallOverlayState::incomingCard;
    if (status == CallStatus::connected && section != Section::calls)
        return CallOverlayState::connectedPill;
    // Reached by a connected call on the calls screen and by the remaining statuses, such as an
    // outgoing ring.
    return CallOverlayState::nothing;
}

// ---------------------------------------------------------------- IncomingCallCard

IncomingCallCard::IncomingCallCard(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("IncomingCallCard"));
    setFixedWidth(kWidth);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(0);
    _avatar = new QelAvatar(QString(), 46, true, true);
    row->addWidget(_avatar);
    row->addSpacing(14);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    column->addStretch();
    auto* name = new ElidedText(themeFont(FontFamily::dmSans, 15, 700), color(palette::textPrimary));
    _name = name;
    column->addWidget(_name);
    column->addSpacing(4);
    column->addWidget(new QelBadgePill(QStringLiteral("Входящий звонок"), color(kAcceptGreen), {}, true), 0, Qt::AlignLeft);
    column->addStretch();
    // The column takes what is left of the row: of 380 pixels, margins use 32, gaps 34 and the two
    // buttons 80, which leaves 234 for the avatar and the text.
    row->addLayout(column, 1);
    row->addSpacing(10);
    _reject = new CircleButton(kRejectRed, QStringLiteral("call_end"), QStringLiteral("Отклонить"), [this] { Q_EMIT rejectPressed(); });
    _reject->setObjectName(QStringLiteral("RejectCallButton"));
    row->addWidget(_reject);
    row->addSpacing(10);
    _accept = new CircleButton(kAcceptGreen, QStringLiteral("call"), QStringLiteral("Принять"), [this] { Q_EMIT acceptPressed(); });
    _accept->setObjectName(QStringLiteral("AcceptCallButton"));
    row->addWidget(_accept);
}

void IncomingCallCard::setCaller(const QString& label)
{
    _label = label;
    _avatar->setName(label);
    // The cast holds because the constructor stores an ElidedText in _name; the header can only
    // call it a QWidget, as the class is local to this file.
    static_cast<ElidedText*>(_name)->setText(label);
}

void IncomingCallCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QLinearGradient g(QRectF(rect()).topLeft(), QRectF(rect()).bottomRight());
    g.setColorAt(0, color(0xFF262358));
    g.setColorAt(1, color(0xFF13152A));
    paintPanel(p, rect(), 20, g, withAlpha(palette::violet, 150));
}

// ---------------------------------------------------------------- ConnectedCallPill

ConnectedCallPill::ConnectedCallPill(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ConnectedCallPill"));
    setFont(themeFont(FontFamily::dmSans, 12.5, 700));
    setCursor(Qt::PointingHandCursor);
    makeKeyStop(this, 17, [this] { Q_EMIT pressed(); });
}

void ConnectedCallPill::setText(const QString& peerLabel, const QString& duration)
{
    _text = peerLabel + QStringLiteral(" • ") + duration;
    // No layout manages the pill, so it has to take its new size itself whenever the text changes.
    resize(sizeHint());
    update();
}

QSize ConnectedCallPill::sizeHint() const
{
    // Left padding, dot, gap, text and right padding. paintEvent uses the same first three
    // numbers, so change them together. A text 100 pixels wide gives a pill of 145 by 34.
    return QSize(14 + 7 + 8 + fontMetrics().horizontalAdvance(_text) + 16, 34);
}

void ConnectedCallPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so that the 1-pixel border is drawn fully inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(color(0xEE0D1914));
    p.setPen(QPen(withAlpha(kAcceptGreen, 140), 1));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QRectF dot(14, (height() - 7) / 2.0, 7, 7);
    p.setPen(Qt::NoPen);
    p.setBrush(color(kAcceptGreen));
    p.drawEllipse(dot);
    p.setPen(color(kAcceptGreen));
    // QRectF::right() is x plus width, so the text starts at 14 + 7 + 8 = 29, as sizeHint assumes.
    p.drawText(QRectF(dot.right() + 8, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, _text);
}

void ConnectedCallPill::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        Q_EMIT pressed();
}

// ---------------------------------------------------------------- CallOverlay

CallOverlay::CallOverlay(QWidget* area, QWidget* host) : QObject(area), _area(area), _host(host)
{
    // Each glow is created before its card or pill, since later siblings stack above earlier ones.
    _cardGlow = new GlowUnder(host, [](QPainter& p, const QRectF& card) {
        paintSoftShadow(p, card, 20, QColor(0, 0, 0, 170), 30, 12);
        paintSoftShadow(p, card, 20, withAlpha(palette::violet, 46), 18);
    });
    _card = new IncomingCallCard(host);
    _pillGlow = new GlowUnder(host, [](QPainter& p, const QRectF& pill) {
        paintSoftShadow(p, pill, pill.height() / 2, withAlpha(kAcceptGreen, 50), 16);
    });
    _pill = new ConnectedCallPill(host);
    // Hidden explicitly, or they would appear together with the host when it is first shown.
    for (QWidget* w : {_cardGlow.data(), static_cast<QWidget*>(_card.data()), _pillGlow.data(),
                       static_cast<QWidget*>(_pill.data())})
        w->hide();
    connect(_card, &IncomingCallCard::rejectPressed, this, &CallOverlay::rejectPressed);
    connect(_card, &IncomingCallCard::acceptPressed, this, &CallOverlay::acceptPressed);
    connect(_pill, &ConnectedCallPill::pressed, this, &CallOverlay::pillPressed);
    host->installEventFilter(this);
    if (area != host)
        area->installEventFilter(this);
}

// The widgets are children of the host and this object is a child of the area, so either side may
// go first. A QPointer turns null when its widget dies, and deleting null does nothing.
CallOverlay::~CallOverlay()
{
    // They live in the layer over the pages, not in the layout: they go with it all the same.
    delete _cardGlow;
    delete _card;
    delete _pillGlow;
    delete _pill;
}

void CallOverlay::show(CallOverlayState state, const QString& peerLabel, const QString& duration)
{
    // Stored before the check, so state() reports the last request even when the widgets are
    // already gone.
    _state = state;
    if (!_card || !_pill)
        return;
    if (state == CallOverlayState::incomingCard)
        _card->setCaller(peerLabel);
    if (state == CallOverlayState::connectedPill)
        _pill->setText(peerLabel, duration);
    const bool card = state == CallOverlayState::incomingCard;
    const bool pill = state == CallOverlayState::connectedPill;
    _cardGlow->setVisible(card);
    _card->setVisible(card);
    _pillGlow->setVisible(pill);
    _pill->setVisible(pill);
    // Comes last: place() raises only visible widgets, and a new text changes the pill's width and
    // so its left edge.
    place();
}

QWidget* CallOverlay::keyRegion() const
{
    // show() never makes both visible, so the order of the two checks decides nothing.
    if (_card && _card->isVisible())
        return _card;
    if (_pill && _pill->isVisible())
        return _pill;
    return nullptr;
}

void CallOverlay::place()
{
    if (!_area || !_host || !_card || !_pill)
        return;
    // The area in host coordinates, which the geometry of the host's children needs. mapTo
    // requires the host to be an ancestor of the area, so the case where they are the same widget
    // is handled apart.
    const QRect area(_area == _host ? QPoint(0, 0) : _area->mapTo(_host, QPoint(0, 0)), _area->size());
    const QSize cardSize(IncomingCallCard::kWidth, _card->sizeHint().height());
    const QRect card(area.left() + (area.width() - cardSize.width()) / 2, area.top() + IncomingCallCard::kTop, cardSize.width(),
                     cardSize.height());
    _card->setGeometry(card);
    static_cast<GlowUnder*>(_cardGlow.data())->follow(card);
    const QSize pillSize = _pill->sizeHint();
    // QRect::right() is left + width - 1, hence the + 1. With an area 1000 wide from 0 and a pill
    // of 160, the left edge is 999 + 1 - 24 - 160 = 816 and the pill ends 24 pixels short of the
    // border.
    const QRect pill(area.right() + 1 - ConnectedCallPill::kRight - pillSize.width(), area.top() + ConnectedCallPill::kTop,
                     pillSize.width(), pillSize.height());
    _pill->setGeometry(pill);
    static_cast<GlowUnder*>(_pillGlow.data())->follow(pill);
    // Over the pages and whatever the shell raised since.
    for (QWidget* w : {_cardGlow.data(), static_cast<QWidget*>(_card.data()), _pillGlow.data(),
                       static_cast<QWidget*>(_pill.data())})
        if (w->isVisible())
            w->raise();
}

bool CallOverlay::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    // A move of the host needs nothing, as its children move with it. The event is only observed:
    // the base call returns false, so the watched widget still receives it.
    if ((watched == _host && type == QEvent::Resize) || (watched == _area && (type == QEvent::Resize || type == QEvent::Move)))
        place();
    return QObject::eventFilter(watched, event);
}

}  // namespace qel
