#pragma once

#include "widgets/qel_panel.h"

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace qel {

class LoginScreen;
class PasswordEye;
class QelButton;
class QelModal;

// The two-step password reset over the sign-in screen: ask for a code, then set a new password.
class PasswordResetDialog : public QelPanel {
    Q_OBJECT
public:
    // Opens the dialog over `login`; its first field starts with the sign-in identifier trimmed.
    static QelModal* open(LoginScreen* login);

    QCoro::Task<> primaryAction();
    void secondaryAction();

    QLineEdit* identifierField() const { return _identifier; }
    QLineEdit* codeField() const { return _code; }
    QLineEdit* passwordField() const { return _password; }
    QLineEdit* repeatField() const { return _repeat; }
    QelButton* primaryButton() const { return _primary; }
    QPushButton* secondaryButton() const { return _secondary; }
    bool isCodeStep() const { return _codeStep; }
    bool isBusy() const { return _busy; }
    std::optional<QString> error() const;
    QString title() const;

    // As tall as the content needs; the dialog scrolls only when the window is lower than that.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

private:
    explicit PasswordResetDialog(LoginScreen* login);
    void rebuild();

    QPointer<LoginScreen> _login;
    QPointer<QelModal> _modal;
    QLineEdit* _identifier;
    QLineEdit* _code;
    QLineEdit* _password;
    QLineEdit* _repeat;
    bool _codeStep = false;
    bool _busy = false;
    bool _obscure = true;
    class FormMessage* _error;

    QHBoxLayout* _titleRow;
    QHBoxLayout* _actions;
    QWidget* _content;
    QLabel* _titleIcon;
    QLabel* _title;
    QWidget* _errorRow;
    QLabel* _errorText;
    QWidget* _firstStep;
    QWidget* _secondStep;
    PasswordEye* _eye;
    QPushButton* _secondary;
    QelButton* _primary;
};

}  // namespace qel
