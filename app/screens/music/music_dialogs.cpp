/*
 * Builds the two modal dialogs of the music screen, one that asks for a name and one that asks for
 * a confirmation. Both fill a MusicDialogPanel, hand it to QelModal::open() and only then add the
 * row of buttons, because the cancel button connects to the modal and so needs it to exist. Both
 * return null, with the panel deleted, when no modal could be opened. They differ in who decides
 * about closing: the name dialog lets its callback refuse, the confirmation closes before its
 * callback runs.
 */
#include "screens/music/music_dialogs.h"

#include "theme/app_theme.h"
#include "widgets/qel_button.h"
#include "widgets/key_stops.h"
#include "widgets/qel_overlay.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_panel.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qel {

namespace {

// The dark rounded panel of the music dialogs.
class MusicDialogPanel : public QelPanel {
public:
    explicit MusicDialogPanel(const QString& title)
    {
        setObjectName(QStringLiteral("MusicDialog"));
        setLook(20, color(palette::overlaySurface), withAlpha(palette::violet, 60));
        setProperty("qelPreferredSize", QSize(420, 0));
        _column = new QVBoxLayout(this);
        _column->setContentsMargins(24, 22, 24, 18);
        _column->setSpacing(16);
        // Plain text: it may name a playlist or a track.
        QLabel* heading = makeText(title, 18, 700, palette::textPrimary, FontFamily::manrope, true);
        heading->setObjectName(QStringLiteral("DialogTitle"));
        _column->addWidget(heading);
    }
    QVBoxLayout* column() const { return _column; }

    // Appends a new row each time it is called, so call it once and after the content has been
    // added, or the buttons end up above it. The leading stretch pushes them to the far end of the
    // row.
    QHBoxLayout* actions()
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addStretch(1);
        _column->addLayout(row);
        return row;
    }

private:
    QVBoxLayout* _column;
};

// Needs a modal that is already open. The modal is the receiver of the connection, so Qt drops the
// connection when the modal is destroyed.
QPushButton* cancelButton(QelModal* modal)
{
    auto* cancel = new QPushButton(QStringLiteral("Отмена"));
    cancel->setObjectName(QStringLiteral("CancelButton"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setFlat(true);
    makeButtonStop(cancel, 10);
    cancel->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px 14px; }"
                                         "QPushButton:hover { color: %2; }")
                              .arg(color(palette::textSecondary).name(), color(palette::textPrimary).name()));
    QObject::connect(cancel, &QPushButton::clicked, modal, &QelModal::dismiss);
    return cancel;
}

}  // namespace

// The text reaches onConfirm untrimmed, and a false answer leaves the dialog open with the text
// still in the field. A callback that rejects blank names, as MusicLibrary::createPlaylist() does,
// thus gives the user another try.
QelModal* openNameDialog(QWidget* context, const QString& title, const QString& hint, const QString& initial,
                         const QString& confirmLabel, int confirmWidth, std::function<bool(const QString&)> onConfirm)
{
    auto* panel = new MusicDialogPanel(title);
    auto* field = new QLineEdit(initial);
    field->setObjectName(QStringLiteral("NameField"));
    field->setPlaceholderText(hint);
    field->setMinimumHeight(44);
    panel->column()->addWidget(field);
    QelModal* modal = QelModal::open(context, panel);
    if (!modal) {
        // The field became a child of the panel through the panel's layout, so this deletes it
        // too.
        delete panel;
        return nullptr;
    }
    QHBoxLayout* row = panel->actions();
    row->addWidget(cancelButton(modal));
    QPointer<QelModal> guard(modal);
    // The button and the Enter key share this one lambda. The guard is tested first, so neither
    // the field nor the callback is touched once the modal is gone.
    const auto submit = [guard, field, onConfirm] {
        if (guard && onConfirm(field->text()))
            guard->dismiss();
    };
    auto* confirm = new QelButton(confirmLabel, submit);
    // Enter in the field does what the confirm button does.
    QObject::connect(field, &QLineEdit::returnPressed, confirm, submit);
    confirm->setObjectName(QStringLiteral("ConfirmButton"));
    confirm->setButtonHeight(38);
    confirm->setButtonWidth(confirmWidth);
    confirm->setFixedWidth(confirmWidth);
    row->addWidget(confirm);
    // Last, so that the user can type at once without clicking into the field.
    field->setFocus();
    return modal;
}

// Unlike the name dialog's callback, this one returns nothing and cannot keep the dialog open.
// Cancelling never calls it.
QelModal* openConfirmDialog(QWidget* context, const QString& title, const QString& text, const QString& confirmLabel,
                           std::function<void()> onConfirm)
{
    auto* panel = new MusicDialogPanel(title);
    panel->column()->addWidget(makeText(text, 13.5, 400, palette::textSecondary, FontFamily::dmSans, true));
    QelModal* modal = QelModal::open(context, panel);
    if (!modal) {
        delete panel;
        return nullptr;
    }
    QHBoxLayout* row = panel->actions();
    row->addWidget(cancelButton(modal));
    auto* confirm = new QPushButton(confirmLabel);
    confirm->setObjectName(QStringLiteral("ConfirmButton"));
    confirm->setCursor(Qt::PointingHandCursor);
    makeButtonStop(confirm, 12);
    confirm->setStyleSheet(QStringLiteral("QPushButton { color: #3B0A0A; background: #FFB4AB; border: none; border-radius: 12px;"
                                          " padding: 9px 20px; font-weight: 700; }"
                                          "QPushButton:hover { background: #FFC7C0; }"));
    // The guard covers the dismissal only; onConfirm runs on a click whether or not the modal
    // still exists.
    QPointer<QelModal> guard(modal);
    QObject::connect(confirm, &QPushButton::clicked, confirm, [guard, onConfirm] {
        // Closed first: what the action does may take the context away.
        if (guard)
            guard->dismiss();
        onConfirm();
    });
    row->addWidget(confirm);
    return modal;
}

}  // namespace qel
