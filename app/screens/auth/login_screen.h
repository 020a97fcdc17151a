#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QPushButton;

#include "screens/screen_context.h"

namespace qel {

class QelButton;
class QelMessageBox;
class QelModal;

// The sign-in page: login, e-mail address or username and a password.
class LoginScreen : public QWidget {
    Q_OBJECT
public:
    explicit LoginScreen(ScreenContext context, QWidget* parent = nullptr);
    const ScreenContext& context() const { return _ctx; }

    // Trimmed; a leading "@" is dropped from a bare username but kept on an address.
    static QString cleanIdentifier(const QString& raw);

    // Checks the fields and signs in; a call while a sign-in runs does nothing.
    QCoro::Task<> submit();
    // Opens the two-step password reset dialog over this page.
    QelModal* showForgotPasswordDialog();
    // After a successful reset: the account and its new password, ready for "Войти".
    void acceptResetCredentials(const QString& identifier, const QString& password);

    QLineEdit* identifierField() const { return _identifierController; }
    QLineEdit* passwordField() const { return _passwordController; }
    QelButton* submitButton() const { return _submitButton; }
    std::optional<QString> error() const;
    bool isLoading() const { return _isLoading; }
    bool obscuresPassword() const { return _obscurePassword; }
    void toggleObscure();

private:
    void rebuild();

    ScreenContext _ctx;
    void openDocument(const QString& title, const QString& text);

    QLineEdit* _identifierController;
    QLineEdit* _passwordController;
    bool _obscurePassword = true;
    bool _isLoading = false;
    class FormMessage* _error;

    class PasswordEye* _eye;
    QelMessageBox* _errorBox;
    QelButton* _submitButton;
};

}  // namespace qel
