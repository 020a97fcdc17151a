#include "screens/auth/verify_email_screen.h"

#include "api/auth_api.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "screens/auth/auth_form.h"
#include "screens/common/error_texts.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_message_box.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace qel {

namespace {

int secondMs = 1000;
constexpr int kCooldownSeconds = 60;

QString digitsOf(const QString& s)
{
    QString out;
    for (const QChar ch : s)
        if (ch >= u'0' && ch <= u'9')
            out.append(ch);
    return out;
}

QIcon spinnerIcon(int angle)
{
    QPixmap pm(28, 28);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintSpinnerArc(p, QRectF(1, 1, 12, 12), angle, 2, color(palette::lilac));
    return QIcon(pm);
}

}  // namespace

void VerifyEmailScreen::setSecondForTests(int ms)
{
    secondMs = ms;
}

VerifyEmailScreen::VerifyEmailScreen(ScreenContext context, QString userId_, QString email_, QWidget* parent)
    : QWidget(parent), userId(std::move(userId_)), email(std::move(email_)), _ctx(context)
{
    setObjectName(QStringLiteral("VerifyEmailScreen"));
    const AppBar bar = makeAppBar(QStringLiteral("Подтверждение"), [this] { _ctx.nav.close(this); });
    FormFrame f = buildFormFrame(this, 0.95, 0.85, 420, &bar, QMargins(24, 16, 24, 16), 26);
    QVBoxLayout* c = f.column;

    auto* tile = new IconTile(68, 20);
    tile->setGradient(0xFF1E213B, 0xFF131526);
    tile->setGlow(48, 20, 0);
    tile->setIcon(QStringLiteral("mark_email_read"), 30, palette::lilac);
    c->addWidget(tile, 0, Qt::AlignHCenter);
    c->addSpacing(8);
    c->addWidget(new QelEditorialTitle(QStringLiteral("Проверьте "), QStringLiteral("почту"), 32, Qt::AlignHCenter));
    c->addSpacing(8);
    auto* explanation = makeText(QStringLiteral("Мы отправили 6-значный код подтверждения на почту\n") + email, 13, 400,
                                 palette::textSecondary, FontFamily::dmSans, true);
    explanation->setObjectName(QStringLiteral("Explanation"));
    explanation->setAlignment(Qt::AlignHCenter);
    c->addWidget(explanation);
    c->addSpacing(24);

    auto* boxes = new QHBoxLayout;
    boxes->setSpacing(0);
    for (int i = 0; i < 6; ++i) {
        auto* box = new QLineEdit;
        box->setObjectName(QStringLiteral("DigitBox%1").arg(i));
        box->setFixedSize(48, 56);
        box->setAlignment(Qt::AlignCenter);
        box->setFont(themeFont(FontFamily::jetBrainsMono, 22, 700));
        box->setInputMethodHints(Qt::ImhDigitsOnly);
        box->setStyleSheet(QStringLiteral(
            "QLineEdit { background: #090B12; border: 1px solid %1; border-radius: 12px; padding: 0; font-size: 22px; }"
            "QLineEdit:focus { border: 1.8px solid %2; }")
                               .arg(color(palette::hairline).name(QColor::HexArgb), color(palette::violet).name()));
        // Only digits get in: whatever else is typed or pasted is dropped before the box reports,
        // and an edit that brought no digit (a letter) is no change at all.
        connect(box, &QLineEdit::textEdited, this, [this, i, box](const QString& text) {
            const QString digits = digitsOf(text);
            if (digits != text) {
                const QSignalBlocker block(box);
                box->setText(digits);
            }
            if (digits == _held[size_t(i)])
                return;
            _held[size_t(i)] = digits;
            onDigitChanged(i, digits);
        });
        // Emitted after textEdited, and alone for a text set by the program.
        connect(box, &QLineEdit::textChanged, this, [this, i, box] { _held[size_t(i)] = box->text(); });
        _controllers[size_t(i)] = box;
        if (i > 0)
            boxes->addStretch(1);
        boxes->addWidget(box);
    }
    c->addLayout(boxes);
    c->addSpacing(18);

    _resendButton = makeTextButton(QString(), palette::lilac, 13);
    _resendButton->setObjectName(QStringLiteral("ResendButton"));
    _resendButton->setIconSize(QSize(14, 14));
    connect(_resendButton, &QPushButton::clicked, this, [this] { spawn(resend(), QStringLiteral("VerifyEmailScreen.resend")); });
    c->addWidget(_resendButton, 0, Qt::AlignHCenter);

    _message = new FormMessage(this);
    for (QLineEdit* b : _controllers)
        _message->watch(b);
    connect(_message, &FormMessage::changed, this, &VerifyEmailScreen::rebuild);
    _errorBox = new QelMessageBox(QelMessageBox::Kind::error, Qt::AlignCenter);
    c->addWidget(withGaps(_errorBox, 12, 0));
    _infoBox = new QelMessageBox(QelMessageBox::Kind::info, Qt::AlignCenter);
    c->addWidget(withGaps(_infoBox, 12, 0));
    c->addSpacing(16);

    _verifyButton = makeSubmitButton(QStringLiteral("Подтвердить"), [this] { spawn(verify(), QStringLiteral("VerifyEmailScreen.verify")); }, QStringLiteral("VerifyButton"));
    c->addWidget(_verifyButton);
    c->addSpacing(8);
    auto* back = makeTextButton(QStringLiteral("Изменить email / назад"), palette::textMuted, 13);
    back->setObjectName(QStringLiteral("ChangeEmailButton"));
    connect(back, &QPushButton::clicked, this, [this] { _ctx.nav.close(this); });
    c->addWidget(back, 0, Qt::AlignHCenter);

    // Typing goes into the first box from the moment the page appears.
    focusOnArrival(this, box(0));
    _cooldownTimer.setSingleShot(true);
    connect(&_cooldownTimer, &QTimer::timeout, this, &VerifyEmailScreen::onTick);
    startCooldownTimer();
    rebuild();
}

std::optional<QString> VerifyEmailScreen::error() const
{
    return _message->text(FormMessage::Kind::error);
}

std::optional<QString> VerifyEmailScreen::info() const
{
    return _info;
}

QString VerifyEmailScreen::code() const
{
    QString s;
    for (const QLineEdit* b : _controllers)
        s += b->text();
    return s;
}

void VerifyEmailScreen::turnResendIcon()
{
    _resendButton->setIcon(spinnerIcon(_resendSpin.angle()));
}

void VerifyEmailScreen::rebuild()
{
    _errorBox->setMessage(error());
    _infoBox->setMessage(info());
    _verifyButton->setLoading(_isVerifying);
    _resendButton->setText(_cooldown > 0 ? QStringLiteral("Отправить код снова (%1 c)").arg(_cooldown)
                                         : QStringLiteral("Отправить код снова"));
    const QRgb labelColour = _cooldown == 0 ? palette::lilac : palette::textDim;
    _resendButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; padding: 6px 12px; font-size: 13px; }")
                                     .arg(color(labelColour).name()));
    if (_isResending) {
        if (!_resendSpin.isRunning())
            _resendSpin.start();
    } else {
        _resendSpin.stop();
        _resendButton->setIcon(materialIcon(QStringLiteral("refresh"), IconStyle::rounded, 14, labelColour));
    }
    _resendButton->setEnabled(!_isResending && _cooldown <= 0);
}

void VerifyEmailScreen::startCooldownTimer()
{
    _secondMs = secondMs;
    _cooldownEnd.setRemainingTime(qint64(kCooldownSeconds) * _secondMs);
    onTick();
}

int VerifyEmailScreen::secondsLeft() const
{
    return int((_cooldownEnd.remainingTime() + _secondMs - 1) / _secondMs);
}

void VerifyEmailScreen::onTick()
{
    _cooldown = secondsLeft();
    // The next tick comes when the shown number changes.
    if (_cooldown > 0)
        _cooldownTimer.start(int(_cooldownEnd.remainingTime() - qint64(_cooldown - 1) * _secondMs));
    rebuild();
}

void VerifyEmailScreen::onDigitChanged(int index, const QString& value)
{
    // The focus stays in the boxes throughout: on the last box once the code is complete (so that
    // Backspace corrects it after a refusal), else where the next digit goes.
    const QString digits = digitsOf(value);
    const int n = int(digits.size());
    if (n == 1 && index < 5) {
        box(index + 1)->setFocus();
        return;
    }
    if (n == 0) {
        if (index > 0)
            box(index - 1)->setFocus();
        return;
    }
    int next = 5;
    if (n >= 2) {
        const int start = n >= 6 ? 0 : index;
        for (int i = 0; i < n && start + i < 6; ++i)
            box(start + i)->setText(QString(digits[i]));
        next = qBound(0, start + n, 5);
    }
    if (code().size() == 6) {
        box(5)->setFocus();
        spawn(verify(), QStringLiteral("VerifyEmailScreen.verify"));
        return;
    }
    if (n == 1) {
        // The last box was filled while an earlier one is empty: the check says so, and the
        // focus goes to the first gap.
        for (int i = 0; i < 6; ++i)
            if (box(i)->text().isEmpty()) {
                next = i;
                break;
            }
        spawn(verify(), QStringLiteral("VerifyEmailScreen.verify"));
    }
    box(next)->setFocus();
}

QCoro::Task<> VerifyEmailScreen::verify()
{
    // The automatic submit during a manual one (or a second press) sends nothing more.
    if (_isVerifying)
        co_return;
    const QString c = code().trimmed();
    const QList<QObject*> boxes(_controllers.begin(), _controllers.end());
    if (c.size() != 6) {
        _message->show(FormMessage::Kind::error, QStringLiteral("Введите 6-значный код полностью"), boxes);
        co_return;
    }
    _isVerifying = true;
    if (error())
        _message->clear();
    rebuild();
    const ShowFailure show = [this, boxes](const QString& failure) { _message->show(FormMessage::Kind::error, failure, boxes); };
    const std::optional<std::shared_ptr<Session>> session =
        co_await reported(whileShown(this), _ctx.root.verifyEmail(userId, c), show);
    if (session && *session)
        enterSignedIn(this, _ctx.nav, **session);
    _isVerifying = false;
    rebuild();
}

QCoro::Task<> VerifyEmailScreen::resend()
{
    if (secondsLeft() > 0 || _isResending)
        co_return;
    _isResending = true;
    _message->clear();
    _info.reset();
    rebuild();
    const ShowFailure show = [this](const QString& failure) { _message->show(FormMessage::Kind::error, failure); };
    const bool sent = co_await reported(whileShown(this), _ctx.root.auth().resendCode(userId), show);
    if (sent) {
        _info = QStringLiteral("Новый код подтверждения отправлен на почту");
        startCooldownTimer();
    }
    _isResending = false;
    rebuild();
}

}  // namespace qel
