#pragma once

#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <array>
#include <optional>

class QPushButton;

#include "screens/screen_context.h"
#include "widgets/qel_spinner.h"

namespace qel {

class QelButton;
class QelMessageBox;

// Confirms an account's e-mail address with the six-digit code the server mailed.
class VerifyEmailScreen : public QWidget {
    Q_OBJECT
public:
    VerifyEmailScreen(ScreenContext context, QString userId, QString email, QWidget* parent = nullptr);

    const QString userId;
    const QString email;

    QString code() const;
    QCoro::Task<> verify();
    QCoro::Task<> resend();
    void startCooldownTimer();
    // Box `index` changed to `value` by the user.
    void onDigitChanged(int index, const QString& value);

    QLineEdit* box(int i) const { return _controllers[size_t(i)]; }
    QPushButton* resendButton() const { return _resendButton; }
    QelButton* verifyButton() const { return _verifyButton; }
    std::optional<QString> error() const;
    std::optional<QString> info() const;
    // The whole seconds of the countdown the button shows.
    int cooldown() const { return _cooldown; }
    bool isVerifying() const { return _isVerifying; }
    bool isResending() const { return _isResending; }

    // The length of one of the countdown's seconds; tests shorten it so that a minute passes quickly.
    static void setSecondForTests(int ms);

private:
    ScreenContext _ctx;
    void rebuild();
    void turnResendIcon();
    void onTick();
    int secondsLeft() const;

    std::array<QLineEdit*, 6> _controllers{};
    // What each box held before the edit under way: an edit that leaves it so is no change.
    std::array<QString, 6> _held{};
    // The green box; it stays through a refused code and goes only with the next resend.
    std::optional<QString> _info;
    bool _isVerifying = false;
    bool _isResending = false;
    // One message at a time: the red error or the green notice.
    class FormMessage* _message;
    int _cooldown = 60;
    // The countdown follows the clock: a late tick only repaints later, it does not hold the resend back.
    QDeadlineTimer _cooldownEnd;
    int _secondMs = 1000;  // of the running countdown
    QTimer _cooldownTimer;

    QPushButton* _resendButton;
    SpinnerTurn _resendSpin{12, [this] { turnResendIcon(); }};
    QelMessageBox* _errorBox;
    QelMessageBox* _infoBox;
    QelButton* _verifyButton;
};

}  // namespace qel
