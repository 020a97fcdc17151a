#pragma once

// Building blocks shared by the sign-in, registration, verification and onboarding screens.

#include "theme/app_theme.h"
#include "widgets/text_label.h"

#include <QAbstractButton>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;
class QHBoxLayout;
class QScrollArea;

namespace qel {

class Navigator;
class QelCard;
class Session;

// A Material icon drawn into an icon (for line-edit actions and tool buttons).
QIcon materialIcon(const QString& name, IconStyle style, qreal size, QRgb colour);

// A one-line field with a hint and a leading icon.
QLineEdit* makeField(const QString& hint, const QString& leadingIcon, IconStyle style = IconStyle::rounded,
                     qreal iconSize = 18);

// The eye button at the end of a password field. `shown()` tells whether the text is visible now;
// the button flips it through `onToggle` and follows it in sync().
class PasswordEye : public QObject {
    Q_OBJECT
public:
    PasswordEye(QLineEdit* field, std::function<void()> onToggle);
    // Shows the open eye while the text is hidden and the crossed-out eye while it is shown.
    void sync(bool obscure);
    QAction* action() const { return _action; }

private:
    QLineEdit* _field;
    QAction* _action;
};

// The form's primary pill button: arrow, height 46, object name "SubmitButton" unless given.
class QelButton;
QelButton* makeSubmitButton(const QString& label, std::function<void()> onPressed,
                            const QString& objectName = QStringLiteral("SubmitButton"));

// After a sign-in or a confirmed e-mail: the signed-in user's first page. A sign-in that the
// device could not keep for the next start is said at once, over the window, so that it stays as
// the page changes.
void enterSignedIn(QWidget* screen, Navigator& nav, const Session& session);

// A field under its label, as the forms and dialogs show them.
QWidget* labelledField(const QString& label, QWidget* field);

// A flat text button (no frame) in `colour`, reached by Tab and ringed while focused.
QPushButton* makeTextButton(const QString& text, QRgb colour = palette::lilac, qreal size = 13);

// `w` inside a wrapper that adds `above` and `below` of space and hides itself while `w` is
// hidden, so that a box that comes and goes (an error) brings its gaps with it.
QWidget* withGaps(QWidget* w, int above, int below);

// Each time `screen` is shown, `field` takes the focus unless a field of the screen has it, so
// that typing goes into the form at once (and no button is left ringed by a stray focus).
void focusOnArrival(QWidget* screen, QLineEdit* field);

// A transparent app bar: an optional back arrow, the title and optional actions at the end.
struct AppBar {
    QWidget* bar = nullptr;
    QPushButton* back = nullptr;
    QHBoxLayout* actions = nullptr;
};
AppBar makeAppBar(const QString& title, std::function<void()> onBack);

// The page frame: the ambient backdrop with a column at most `maxWidth` wide (the card's visible
// width), centred while it fits and scrolled, with a scroll bar, only when it does not.
struct FormFrame {
    QWidget* content = nullptr;    // the column (the card's parent)
    QVBoxLayout* outer = nullptr;  // the column around the card
    QelCard* card = nullptr;
    QVBoxLayout* column = nullptr;  // inside the card
    QScrollArea* scroll = nullptr;
};
FormFrame buildFormFrame(QWidget* screen, qreal glow, qreal star, int maxWidth, const AppBar* appBar,
                         QMargins scrollPadding = QMargins(24, 16, 24, 16), int cardPadding = 26);

}  // namespace qel

namespace qel {

// The one message a form shows at a time (an error or a notice) and the inputs it is about: it
// goes as soon as one of them changes, and a newer message takes its place.
class FormMessage : public QObject {
    Q_OBJECT
public:
    enum class Kind { error, info };
    using QObject::QObject;

    // Watches `input` for changes: a line edit's text, a button's check state.
    void watch(QLineEdit* input);
    void watch(QAbstractButton* input);
    // A message about `about`: it goes once one of them holds something else than now.
    void show(Kind kind, const QString& text, QList<QObject*> about = {});
    void clear();
    std::optional<QString> text(Kind kind) const;

Q_SIGNALS:
    void changed();

private:
    void inputChanged(QObject* input);
    QHash<QObject*, std::function<QVariant()>> _inputs;
    Kind _kind = Kind::error;
    std::optional<QString> _text;
    QHash<QObject*, QVariant> _about;  // each input with what it held when the message came
};

// A 24 x 24 check box: a rounded square with a thin violet outline, filled violet with a white
// tick while checked, ringed while it has keyboard focus.
class TickBox : public QAbstractButton {
    Q_OBJECT
public:
    explicit TickBox(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(24, 24); }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A square tile with a diagonal gradient or black fill, a thin violet outline, a violet glow and
// either an image or a Material icon in its middle.
class IconTile : public QWidget {
    Q_OBJECT
public:
    IconTile(qreal size, qreal radius, QWidget* parent = nullptr);
    void setImage(const QPixmap& image) { _image = image; update(); }
    void setIcon(const QString& name, qreal size, QRgb colour) { _icon = name; _iconSize = size; _iconColour = colour; update(); }
    void setGradient(QRgb from, QRgb to) { _from = from; _to = to; update(); }
    void setGlow(int alpha, qreal blur, qreal spread);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void paintGlow(QPainter& p) const;
    class OutsidePainter* _glow;
    qreal _size;
    qreal _radius;
    QPixmap _image;
    QString _icon;
    qreal _iconSize = 30;
    QRgb _iconColour = palette::lilac;
    QRgb _from = 0xFF000000;
    QRgb _to = 0xFF000000;
    int _glowAlpha = 48;
    qreal _blur = 20;
    qreal _spread = 0;
};

}  // namespace qel
