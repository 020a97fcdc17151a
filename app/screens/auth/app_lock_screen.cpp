/*
 * Builds the PIN page and runs its two ways out: submit() checks the four digits, and forgotPin()
 * signs out after a confirmation. Both are coroutines that raise a flag, call rebuild(), wait for
 * the result, lower the flag and call rebuild() again. rebuild() turns the flags, the message and
 * the lock's remaining delay into what the widgets show, so a change of state has to be followed
 * by a call to it. While a delay runs, the countdown timer calls it too.
 */
#include "screens/auth/app_lock_screen.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_lock.h"
#include "core/app_root.h"
#include "screens/auth/auth_form.h"
#include "screens/common/dialog_panel.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_message_box.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cmath>

namespace qel {

namespace {

const QString kWrong = QStringLiteral("Неверный PIN-код");
const QString kLength = QStringLiteral("PIN-код должен состоять из 4 цифр");
const QString kNotSignedOut = QStringLiteral("Не удалось выйти из аккаунта. Попробуйте ещё раз.");

}  // namespace

AppLockScreen::AppLockScreen(ScreenContext context, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("AppLockScreen"));
    FormFrame f = buildFormFrame(this, 0.95, 0.85, 400, nullptr);
    QVBoxLayout* c = f.column;
    auto* tile = new IconTile(64, 18);
    tile->setIcon(QStringLiteral("lock"), 30, palette::lilac);
    tile->setGradient(0xFF1E213B, 0xFF131526);
    c->addWidget(tile, 0, Qt::AlignHCenter);
    c->addSpacing(18);
    auto* title = makeText(QStringLiteral("Введите PIN-код"), 20, 800, palette::textPrimary, FontFamily::manrope);
    title->setAlignment(Qt::AlignHCenter);
    c->addWidget(title);
    c->addSpacing(6);
    auto* text = makeText(QStringLiteral("QEL на этом устройстве защищён PIN-кодом."), 13, 400, palette::textSecondary,
                          FontFamily::dmSans, true);
    text->setAlignment(Qt::AlignHCenter);
    c->addWidget(text);
    c->addSpacing(22);

    _pin = makeField(QStringLiteral("••••"), QString());
    _pin->setObjectName(QStringLiteral("PinField"));
    _pin->setEchoMode(QLineEdit::Password);
    _pin->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    _pin->setMaxLength(4);
    _pin->setAlignment(Qt::AlignCenter);
    _pin->setInputMethodHints(Qt::ImhDigitsOnly);
    // Fewer than four digits pass the pattern too. QLineEdit sends returnPressed only for input
    // its validator accepts, so with a strict {4} Enter on "12" would do nothing; as it is,
    // submit() answers with the length message.
    _pin->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), _pin));
    _pin->setFont(themeFont(FontFamily::dmSans, 18, 700, 8));
    connect(_pin, &QLineEdit::returnPressed, this, [this] { spawn(submit(), QStringLiteral("AppLockScreen.submit")); });
    c->addWidget(_pin);

    _messageBox = new QelMessageBox(QelMessageBox::Kind::error);
    c->addWidget(withGaps(_messageBox, 14, 0));
    c->addSpacing(22 - QelButton::kRoom);
    _submit = makeSubmitButton(QStringLiteral("Разблокировать"), [this] { spawn(submit(), QStringLiteral("AppLockScreen.submit")); });
    c->addWidget(_submit);
    c->addSpacing(14);
    _forgot = makeTextButton(QStringLiteral("Забыли PIN-код?"), palette::lilac, 12);
    _forgot->setObjectName(QStringLiteral("ForgotPinLink"));
    connect(_forgot, &QPushButton::clicked, this, [this] { spawn(forgotPin(), QStringLiteral("AppLockScreen.forgotPin")); });
    c->addWidget(_forgot, 0, Qt::AlignHCenter);

    _countdown.setInterval(250);
    connect(&_countdown, &QTimer::timeout, this, &AppLockScreen::rebuild);
    focusOnArrival(this, _pin);
    // A delay that is already running shows at once and starts the countdown. The page is not
    // visible yet, so rebuild() leaves the focus to focusOnArrival().
    rebuild();
}

void AppLockScreen::rebuild()
{
    const auto wait = _ctx.root.appLock().remainingDelay();
    if (wait.count() > 0) {
        // Rounded up so that the text does not say 0 while the field is still locked: 4200 ms
        // gives 5, and 1 ms gives 1.
        const int seconds = int(std::ceil(wait.count() / 1000.0));
        // The unit stays on the line of its number.
        const QString next = QStringLiteral("Следующая попытка через %1\u00A0с").arg(seconds);
        _message = _wrong ? kWrong + QStringLiteral(". ") + next : next;
        if (!_countdown.isActive())
            _countdown.start();
    } else {
        _countdown.stop();
        // Takes down only a text about the wait, found by words that must match those of `next`
        // above; the length message stays. After a wrong PIN the plain kWrong remains, otherwise
        // the message goes.
        if (_message && _message->contains(QStringLiteral("Следующая попытка")))
            _message = _wrong ? std::optional(kWrong) : std::nullopt;
    }
    const bool waiting = wait.count() > 0;
    _pin->setEnabled(!waiting && !_checking && !_signingOut);
    _submit->setLoading(_checking);
    // Stays enabled during a wait: submit() itself returns while the delay runs.
    _submit->setEnabled(!_signingOut);
    _forgot->setEnabled(!_signingOut);
    _messageBox->setMessage(message());
    // Disabling the field made it lose the focus. It is given back here, after setEnabled(),
    // because a disabled widget cannot take it.
    if (!waiting && !_checking && !_signingOut && !_pin->hasFocus() && isVisible())
        _pin->setFocus();
}

QCoro::Task<> AppLockScreen::submit()
{
    if (_checking || _signingOut || _ctx.root.appLock().remainingDelay().count() > 0)
        co_return;
    _failure.reset();
    const QString pin = _pin->text();
    if (pin.size() != 4) {
        _message = kLength;
        _wrong = false;
        rebuild();
        co_return;
    }
    // Set before the wait, so a second Enter or click returns at the top of submit() instead of
    // starting another check.
    _checking = true;
    rebuild();
    const AppLock::Outcome outcome = co_await guarded(whileShown(this), _ctx.root.appLock().tryPin(pin));
    _checking = false;
    if (outcome == AppLock::Outcome::wrong) {
        _wrong = true;
        _message = kWrong;
        _pin->clear();
    }
    rebuild();
}

QCoro::Task<> AppLockScreen::forgotPin()
{
    if (_signingOut)
        co_return;
    DialogPanel* panel = DialogPanel::signOut(
        QStringLiteral("PIN-код нельзя восстановить, но можно выйти из аккаунта на этом устройстве. PIN-код будет снят "
                       "вместе с выходом, а войти снова можно с логином и паролем аккаунта.\n\nПереписка и данные "
                       "аккаунта остаются на сервере и на этом устройстве."));
    panel->setObjectName(QStringLiteral("ForgotPinDialog"));
    const bool confirmed = co_await guarded(whileShown(this), DialogPanel::run(panel, this));
    if (!confirmed)
        co_return;
    _signingOut = true;
    _failure.reset();
    rebuild();
    const ShowFailure show = [this](const QString& text) { _failure = text; };
    // On success the start-up takes this page away, and the wait ends here.
    const std::optional<bool> signedOut = co_await reported(whileShown(this), _ctx.root.signOutForgottenPin(), show);
    _signingOut = false;
    // An empty optional does not equal false, so this text appears just for a sign-out that
    // returned false; otherwise a text stored by `show` is kept.
    if (signedOut == false)
        _failure = kNotSignedOut;
    rebuild();
}

}  // namespace qel
