/*
 * Builds the common frame of a dialog, with a title row, a content column of fixed width and a row
 * of actions, and runs it inside a QelModal. A caller fills the content, adds actions and then
 * calls open, or run to await a yes or no. Filled and button actions make themselves the main
 * action, the one Enter triggers, so the last one added wins unless setMainAction is called
 * afterwards. The answer is a flag that accept sets before closing; any other way of closing
 * leaves it false.
 */
#include "screens/common/dialog_panel.h"

#include "screens/auth/auth_form.h"
#include "widgets/key_stops.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace qel {

DialogPanel::DialogPanel(const QString& title, const QString& icon, QRgb iconColour, int contentWidth)
{
    setObjectName(QStringLiteral("DialogPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(14);

    _titleRow = new QHBoxLayout;
    _titleRow->setSpacing(10);
    if (!icon.isEmpty()) {
        auto* mark = new QLabel;
        mark->setPixmap(materialIcon(icon, IconStyle::rounded, 22, iconColour).pixmap(22, 22));
        _titleRow->addWidget(mark);
    }
    _title = makeText(title, 17, 700);
    _title->setObjectName(QStringLiteral("DialogTitle"));
    _title->setWordWrap(true);
    _titleRow->addWidget(_title, 1);
    // Attaching the row to the column is what gives the icon and title widgets their parent.
    column->addLayout(_titleRow);

    auto* body = new QWidget;
    // The content sets the width of the dialog: with the side margins of 24, a content width of
    // 360 makes a panel of at least 408.
    body->setFixedWidth(contentWidth);
    body->setAttribute(Qt::WA_TranslucentBackground);
    _content = new QVBoxLayout(body);
    _content->setContentsMargins(0, 0, 0, 0);
    _content->setSpacing(12);
    column->addWidget(body, 1);

    _actions = new QHBoxLayout;
    _actions->setSpacing(8);
    // The leading stretch pushes the actions to the right edge, where they stand in the order they
    // were added.
    _actions->addStretch();
    column->addLayout(_actions);
}

QString DialogPanel::title() const
{
    return _title->text();
}

QLabel* DialogPanel::paragraph(const QString& text)
{
    return makeText(text, 13.5, 400, palette::textSecondary, FontFamily::dmSans, true);
}

// Both the wrapper and the field it takes in are without an owner until the wrapper is put into a
// layout.
QWidget* DialogPanel::labelled(const QString& label, QWidget* field)
{
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(makeText(label, 12.5, 600, palette::textSecondary));
    col->addWidget(field);
    return w;
}

// Does not become the main action, so Enter never triggers it through the panel. onTap is called
// without a check and must hold a function.
QPushButton* DialogPanel::addTextAction(const QString& text, std::function<void()> onTap, QRgb colour, const QString& icon)
{
    auto* b = makeTextButton(text, colour, 13);
    if (!icon.isEmpty()) {
        b->setIcon(materialIcon(icon, IconStyle::rounded, 17, colour));
        b->setIconSize(QSize(17, 17));
    }
    connect(b, &QPushButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    _actions->addWidget(b);
    return b;
}

QPushButton* DialogPanel::addFilledAction(const QString& text, QRgb fill, QRgb textColour, std::function<void()> onTap)
{
    auto* b = new QPushButton(text);
    b->setCursor(Qt::PointingHandCursor);
    makeButtonStop(b, 12);
    b->setFont(themeFont(FontFamily::dmSans, 13, 700));
    // HexArgb keeps the alpha in the style sheet, which a translucent fill such as the 0x33FF5252
    // of signOut needs; the plain form of name would drop it.
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px; padding: 9px 18px; }"
                                    "QPushButton:hover { background: %3; }")
                         .arg(color(fill).name(QColor::HexArgb), color(textColour).name(QColor::HexArgb),
                              color(fill).lighter(115).name(QColor::HexArgb)));
    connect(b, &QPushButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    _actions->addWidget(b);
    setMainAction(b);
    return b;
}

QelButton* DialogPanel::addButtonAction(const QString& label, std::function<void()> onTap, qreal width)
{
    auto* b = new QelButton(label, std::move(onTap));
    b->setButtonWidth(width);
    b->setButtonHeight(42);
    _actions->addWidget(b);
    setMainAction(b);
    return b;
}

void DialogPanel::setMainAction(QWidget* action)
{
    _main = action;
}

void DialogPanel::keyPressEvent(QKeyEvent* event)
{
    // Buttons take their own Enter; what arrives here comes from the panel or a one-line field.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the number pad carries KeypadModifier, so that flag is masked out; Ctrl or Shift
    // with Enter still goes to the base class.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    // Ignoring auto-repeat means that an Enter held down since before the dialog opened cannot
    // confirm it. A hidden or disabled main action also leaves the key to the base class.
    if (!enter || mods != Qt::NoModifier || event->isAutoRepeat() || !_main || !_main->isVisible() || !_main->isEnabled()) {
        QelPanel::keyPressEvent(event);
        return;
    }
    // Only these two button types respond; with another kind of widget as the main action, Enter
    // is consumed without effect.
    if (auto* button = qobject_cast<QelButton*>(_main.data()))
        button->press();
    else if (auto* push = qobject_cast<QPushButton*>(_main.data()))
        push->click();
}

// May return null when no modal could be opened; the panel then still belongs to the caller, as
// run shows by deleting it.
QelModal* DialogPanel::open(QWidget* context)
{
    _modal = QelModal::open(context, this);
    if (_modal && _focusMainOnOpen && _main)
        _main->setFocus(Qt::TabFocusReason);
    return _modal;
}

QelModal* DialogPanel::modal() const
{
    return _modal;
}

bool DialogPanel::isOpen() const
{
    return _modal && !_modal->isClosed();
}

void DialogPanel::accept()
{
    // Set before dismissing, because run reads the flag when the modal reports that it has closed.
    _accepted = true;
    dismiss();
}

void DialogPanel::dismiss()
{
    if (_modal)
        _modal->dismiss();
}

// Returns the panel unopened; the caller passes it to open or run.
DialogPanel* DialogPanel::signOut(const QString& text, std::function<void()> onSignOut)
{
    constexpr QRgb warningRed = 0xFFFF8A80;
    auto* panel = new DialogPanel(QStringLiteral("Выйти из аккаунта?"), QStringLiteral("logout"), warningRed);
    panel->setObjectName(QStringLiteral("LogoutDialog"));
    panel->content()->addWidget(paragraph(text));
    panel->addTextAction(QStringLiteral("Отмена"), [panel] { panel->dismiss(); });
    panel->addFilledAction(QStringLiteral("Выйти"), 0x33FF5252, warningRed, [panel, onSignOut = std::move(onSignOut)] {
        // Closing comes before the callback, so sign-out work starts with the dialog already
        // dismissed.
        panel->accept();
        if (onSignOut)
            onSignOut();
    });
    return panel;
}

QCoro::Task<bool> DialogPanel::run(DialogPanel* panel, QWidget* context)
{
    // The panel goes with its modal; the answer outlives both.
    auto accepted = std::make_shared<bool>(false);
    QPointer<QelModal> modal = panel->open(context);
    if (!modal) {
        delete panel;
        co_return false;
    }
    // Connected before the wait begins, so that a close cannot slip by unrecorded. The flag is
    // copied out while the panel exists; after the wait only the shared copy may be read.
    connect(modal.data(), &QelModal::closed, panel, [panel, accepted] { *accepted = panel->_accepted; });
    co_await QelModal::untilClosed(modal);
    co_return *accepted;
}

}  // namespace qel
