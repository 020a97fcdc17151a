/*
 * Wraps a frameless line edit in a painted pill and keeps its text equal to that of a controller.
 * Typing goes from the field to the controller and then to the change callback; a text set on the
 * controller comes back through its signal and is only shown. The bar makes a controller for
 * itself when none is given, so there is one to listen to from construction on. The focus of the
 * inner field is watched through an event filter, since the pill around it is what shows the
 * focus.
 */
#include "widgets/qel_search_bar.h"

#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>

namespace qel {

QelSearchBar::QelSearchBar(QString hintText, QWidget* parent)
    : QWidget(parent), _field(new QLineEdit(this)), _focus(this, 160)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(42);
    _field->setFrame(false);
    _field->setAttribute(Qt::WA_MacShowFocusRect, false);
    _field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; color: %1; }")
                              .arg(color(palette::textPrimary).name()));
    _field->setFont(themeFont(FontFamily::dmSans, 13.5));
    QPalette pal = _field->palette();
    pal.setColor(QPalette::PlaceholderText, color(palette::textHint));
    _field->setPalette(pal);
    setHintText(hintText);
    _field->installEventFilter(this);

    // textEdited fires for typing but not for setText(), so a text written into the field by
    // listenTo() doesn't come back here. The controller is set first: a callback that reads it
    // finds the new text.
    connect(_field, &QLineEdit::textEdited, this, [this](const QString& text) {
        effectiveController()->setText(text);
        if (_onChanged)
            _onChanged(text);
    });
    connect(_field, &QLineEdit::returnPressed, this, [this] {
        if (_onSubmitted)
            _onSubmitted(_field->text());
    });
    listenTo(effectiveController());
}

QelSearchBar::~QelSearchBar()
{
    // The bar's own controller has no parent and is deleted here; one given by the screen is left
    // alone.
    disconnect(_controllerConnection);
    delete _ownController;
}

void QelSearchBar::setHintText(const QString& hint)
{
    _field->setPlaceholderText(hint);
}

QelTextController* QelSearchBar::effectiveController()
{
    if (_controller)
        return _controller;
    if (!_ownController)
        _ownController = new QelTextController();
    return _ownController;
}

void QelSearchBar::setController(QelTextController* controller)
{
    _controller = controller;
    listenTo(effectiveController());
}

void QelSearchBar::listenTo(QelTextController* c)
{
    // The old controller is let go first, or its later changes would still be written into the
    // field.
    disconnect(_controllerConnection);
    _controllerConnection = connect(c, &QelTextController::changed, this, [this](const QString& text) {
        // A change made by the screen: shown, not reported back.
        if (_field->text() != text)
            _field->setText(text);
        update();
    });
    // On a switch the controller's text wins over what the field held.
    if (_field->text() != c->text())
        _field->setText(c->text());
    update();
}

bool QelSearchBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        _isFocused = event->type() == QEvent::FocusIn;
        _focus.setTarget(_isFocused);
        update();
    }
    // The event is only observed: the base class's answer lets the field handle its focus as
    // usual.
    return QWidget::eventFilter(watched, event);
}

bool QelSearchBar::clearIconVisible() const
{
    return !_field->text().isEmpty();
}

QRect QelSearchBar::clearIconRect() const
{
    // 14 from the right edge and centred in height: in a bar of 280 by 42 it starts at x 242, y 9.
    return QRect(width() - 14 - 24, (height() - 24) / 2, 24, 24);
}

QSize QelSearchBar::sizeHint() const
{
    return QSize(280, 42);
}

void QelSearchBar::layoutField()
{
    const int left = 14 + 19 + 9;
    // Room for the clear icon is taken only while it shows: at width 280 the field is 224 wide
    // when empty and 200 with text.
    const int right = 14 + (clearIconVisible() ? 24 : 0);
    _field->setGeometry(left, 0, qMax(0, width() - left - right), height());
}

void QelSearchBar::resizeEvent(QResizeEvent*)
{
    layoutField();
}

void QelSearchBar::mouseReleaseEvent(QMouseEvent* e)
{
    if (clearIconVisible() && clearIconRect().contains(e->position().toPoint())) {
        effectiveController()->setText(QString());
        // Clearing reaches the field through the controller, which raises no textEdited, so the
        // callback has to be called here.
        if (_onChanged)
            _onChanged(QString());
        return;
    }
    _field->setFocus();
}

void QelSearchBar::paintEvent(QPaintEvent*)
{
    // The clear icon comes and goes with the text, without a resize, so the field's width is set
    // again before painting.
    layoutField();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal f = _focus.value();
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    // Half the height makes the ends full half circles: 19.5 for a box 39 high.
    const qreal r = box.height() / 2;
    if (f > 0)
        paintSoftShadow(p, box, r, withAlpha(palette::violet, int(32 * f)), 12, 0, 1);
    p.setPen(QPen(mix(color(palette::hairline), withAlpha(palette::violet, 155), f), 1));
    p.setBrush(mix(color(palette::fieldFill), color(0xFF0A0C14), f));
    p.drawRoundedRect(box, r, r);
    paintIcon(p, QRectF(14, 0, 19, height()), QStringLiteral("search"), IconStyle::rounded, 19,
              _isFocused ? color(palette::violet) : color(palette::textMuted));
    if (clearIconVisible())
        paintIcon(p, clearIconRect(), QStringLiteral("close"), IconStyle::rounded, 16, color(palette::textMuted));
}

}  // namespace qel
