#pragma once

#include "screens/screen_context.h"

#include <QTimer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QLineEdit;
class QPushButton;

namespace qel {

class QelButton;
class QelMessageBox;

// The page the program opens on while an app-lock PIN is set on this device: the PIN, checked off
// the event loop; after a wrong one the field waits, longer after each, and says for how long.
// The right PIN unlocks the application lock, and the start-up goes on without this page. A user
// who forgot the PIN signs out on this device instead, after a confirmation: the PIN goes with
// the sign-out, and the start-up goes on to the sign-in page.
class AppLockScreen : public QWidget {
    Q_OBJECT
public:
    explicit AppLockScreen(ScreenContext context, QWidget* parent = nullptr);

    QCoro::Task<> submit();
    // "Забыли PIN-код?": the confirmation, then the sign-out.
    QCoro::Task<> forgotPin();

    QLineEdit* pinField() const { return _pin; }
    QelButton* submitButton() const { return _submit; }
    QPushButton* forgotPinLink() const { return _forgot; }
    // The error or the wait now shown; none while there is neither.
    std::optional<QString> message() const { return _failure ? _failure : _message; }
    bool isChecking() const { return _checking; }

private:
    void rebuild();

    ScreenContext _ctx;
    QLineEdit* _pin;
    QelButton* _submit;
    QPushButton* _forgot;
    QelMessageBox* _messageBox;
    QTimer _countdown;
    std::optional<QString> _message;
    std::optional<QString> _failure;  // a sign-out that did not go through, told until the next step
    bool _wrong = false;  // the last try was wrong (the wait names it)
    bool _checking = false;
    bool _signingOut = false;
};

}  // namespace qel
