#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <array>
#include <optional>

class QLabel;

#include "screens/screen_context.h"

namespace qel {

class QelButton;
class QelMessageBox;
class PasswordEye;

// Creates an account with a login, an e-mail address for confirmation and a password.
class RegisterScreen : public QWidget {
    Q_OBJECT
public:
    explicit RegisterScreen(ScreenContext context, QWidget* parent = nullptr);

    QCoro::Task<> submit();
    // 0..4 from the password field: length, capital, digit, anything not an ASCII letter or digit.
    int passwordStrength() const;
    static int strengthOf(const QString& password);
    // The meter's segment colours, left to right.
    std::array<QColor, 4> meterColours() const;

    QLineEdit* loginField() const { return _loginController; }
    QLineEdit* emailField() const { return _emailController; }
    QLineEdit* passwordField() const { return _passwordController; }
    QLineEdit* confirmField() const { return _confirmController; }
    QAbstractButton* consentBox() const { return _consent; }
    QelButton* submitButton() const { return _submitButton; }
    std::optional<QString> error() const;
    bool isLoading() const { return _isLoading; }

private:
    ScreenContext _ctx;
    void rebuild();
    void showDocument(const QString& title, const QString& text);

    QLineEdit* _loginController;
    QLineEdit* _emailController;
    QLineEdit* _passwordController;
    QLineEdit* _confirmController;
    bool _obscurePassword = true;
    bool _obscureConfirm = true;
    bool _agreed = false;
    bool _isLoading = false;
    class FormMessage* _error;

    PasswordEye* _eye;
    PasswordEye* _confirmEye;
    QAbstractButton* _consent;
    class StrengthMeter* _meter;
    QelMessageBox* _errorBox;
    QelButton* _submitButton;
};

}  // namespace qel
