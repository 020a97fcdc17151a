#pragma once

#include "theme/app_theme.h"
#include "widgets/qel_panel.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qel {

class QelButton;
class QelModal;

// The one look of the modal dialogs: a dark rounded panel with an optional icon and a bold title,
// the content, and the actions at the bottom right. A press outside it closes it like "Отмена".
class DialogPanel : public QelPanel {
    Q_OBJECT
public:
    explicit DialogPanel(const QString& title, const QString& icon = {}, QRgb iconColour = palette::violet,
                         int contentWidth = 380);

    QVBoxLayout* content() const { return _content; }
    // The title row, for a trailing element.
    QHBoxLayout* titleRow() const { return _titleRow; }
    // The row of actions at the bottom right, for actions of a dialog's own.
    QHBoxLayout* actions() const { return _actions; }
    QString title() const;

    // A flat text action ("Отмена", "Закрыть"); with an icon before the text when given.
    QPushButton* addTextAction(const QString& text, std::function<void()> onTap, QRgb colour = palette::textMuted,
                               const QString& icon = {});
    // A filled pill in one colour ("Заблокировать" in red, "Выйти" in light red).
    QPushButton* addFilledAction(const QString& text, QRgb fill, QRgb textColour, std::function<void()> onTap);
    // The primary pill of the design system, with its busy spinner.
    QelButton* addButtonAction(const QString& label, std::function<void()> onTap, qreal width = 140);

    // The action Enter presses wherever the focus is in the dialog, except on another button and
    // in a field that takes Enter itself. The last filled or primary action added is the main one.
    void setMainAction(QWidget* action);
    QWidget* mainAction() const { return _main; }
    // The main action takes the focus when the dialog opens (a confirmation without a field).
    void setFocusMainOnOpen(bool focus) { _focusMainOnOpen = focus; }

    // A paragraph of the dialog's text.
    static QLabel* paragraph(const QString& text);
    // A field with its label above it.
    static QWidget* labelled(const QString& label, QWidget* field);

    // Opens the panel over `context`. Null when there is nowhere to show it.
    QelModal* open(QWidget* context);
    QelModal* modal() const;
    bool isOpen() const;
    // Closes with the confirming answer.
    void accept();
    // Closes without it.
    void dismiss();

    // "Выйти из аккаунта?" saying `text`, with "Отмена" and the red "Выйти", which accepts and
    // then runs `onSignOut` when given.
    static DialogPanel* signOut(const QString& text, std::function<void()> onSignOut = {});

    // Opens `panel` and ends when it closes: true when accept() closed it.
    static QCoro::Task<bool> run(DialogPanel* panel, QWidget* context);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* _title;
    QHBoxLayout* _titleRow;
    QVBoxLayout* _content;
    QHBoxLayout* _actions;
    QPointer<QelModal> _modal;
    QPointer<QWidget> _main;
    bool _focusMainOnOpen = false;
    bool _accepted = false;
};

}  // namespace qel
