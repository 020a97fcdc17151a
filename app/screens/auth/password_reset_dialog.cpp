/*
 * Runs a password reset in two steps inside one modal panel: the first asks the server to send a
 * code, the second sends that code with a new password. Both steps are built once, and _codeStep
 * decides which of them rebuild() shows. Button handlers change _codeStep, _busy or the form
 * message, and rebuild() then copies that state to the widgets. primaryAction() checks the input,
 * awaits the server call and either moves to the second step or closes the modal. On success the
 * identifier and new password go back to the sign-in screen, if it is still shown.
 */
#include "screens/auth/password_reset_dialog.h"

#include "screens/auth/auth_form.h"
#include "screens/auth/login_screen.h"
#include "api/auth_api.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "screens/common/error_texts.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qel {

namespace {

// Both are opaque ARGB values. The error row thins red500 to a translucent fill and border, while
// redA200 is used at full strength for its icon and text.
constexpr QRgb red500 = 0xFFF44336;
constexpr QRgb redA200 = 0xFFFF5252;

// The text of a failure without the tag an error's own words may begin with.
QString withoutTag(QString failure)
{
    // The string is taken by value, so the caller's copy stays as it was. "ApiException: bad code"
    // becomes "bad code", and a text without the tag comes back unchanged.
    return failure.remove(QStringLiteral("ApiException: "));
}

}  // namespace

// Returns the modal, or null when none was opened. The login screen must not be null, because the
// constructor reads its identifier field.
QelModal* PasswordResetDialog::open(LoginScreen* login)
{
    auto* dialog = new PasswordResetDialog(login);
    QelModal* modal = QelModal::open(login, dialog);
    // Without a modal the parentless dialog still belongs to this function, so it is deleted here
    // or it would leak.
    if (!modal) {
        delete dialog;
        return nullptr;
    }
    // The constructor runs before the modal exists, so the pointer that the closing code relies on
    // is filled in here.
    dialog->_modal = modal;
    dialog->_identifier->setFocus();
    return modal;
}

PasswordResetDialog::PasswordResetDialog(LoginScreen* login) : _login(login)
{
    setObjectName(QStringLiteral("PasswordResetDialog"));
    // Layout spacing is zero and the gaps are explicit items. heightForWidth() repeats the 18
    // below the title and the 20 above the buttons, so a change to either gap has to be made in
    // both places.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(0);

    _titleRow = new QHBoxLayout;
    _titleRow->setSpacing(10);
    _titleIcon = new QLabel;
    _titleIcon->setFixedSize(22, 22);
    _titleRow->addWidget(_titleIcon);
    _title = makeText(QString(), 18, 700);
    _title->setObjectName(QStringLiteral("DialogTitle"));
    _titleRow->addWidget(_title, 1);
    column->addLayout(_titleRow);
    column->addSpacing(18);

    _content = new QWidget;
    _content->setObjectName(QStringLiteral("DialogContent"));
    auto* c = new QVBoxLayout(_content);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);

    _errorRow = new QWidget;
    _errorRow->setObjectName(QStringLiteral("ErrorRow"));
    _errorRow->setAttribute(Qt::WA_StyledBackground);
    _errorRow->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // name() leaves out alpha unless HexArgb is asked for, which would make the fill solid; 15% of
    // 255 rounds to an alpha of 38. The #ErrorRow selector keeps the border and background off the
    // labels inside the row.
    _errorRow->setStyleSheet(QStringLiteral("#ErrorRow { background: %1; border: 1px solid %2; border-radius: 10px; }")
                                 .arg(withAlpha(red500, qRound(255 * 0.15)).name(QColor::HexArgb),
                                      withAlpha(red500, qRound(255 * 0.3)).name(QColor::HexArgb)));
    auto* errorLayout = new QHBoxLayout(_errorRow);
    errorLayout->setContentsMargins(12, 9, 12, 9);
    errorLayout->setSpacing(8);
    // The icon stands beside the first line of the text.
    auto* errorIcon = new QLabel;
    errorIcon->setFixedSize(18, 18);
    errorIcon->setPixmap(materialIcon(QStringLiteral("error_outline"), IconStyle::rounded, 18, redA200).pixmap(18, 18));
    errorLayout->addWidget(errorIcon, 0, Qt::AlignTop);
    _errorText = makeText(QString(), 13, 400, redA200, FontFamily::dmSans, true);
    _errorText->setObjectName(QStringLiteral("ErrorText"));
    _errorText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _errorText->setMinimumHeight(18);
    errorLayout->addWidget(_errorText, 1);
    c->addWidget(withGaps(_errorRow, 0, 14));

    _firstStep = new QWidget;
    auto* first = new QVBoxLayout(_firstStep);
    first->setContentsMargins(0, 0, 0, 0);
    first->setSpacing(16);
    first->addWidget(makeText(QStringLiteral("Введите логин или адрес электронной почты, привязанный к аккаунту. Мы отправим 6-значный проверочный код."),
                              13, 400, palette::textSecondary, FontFamily::dmSans, true));
    _identifier = makeField(QStringLiteral("you@example.com"), QStringLiteral("alternate_email"));
    _identifier->setObjectName(QStringLiteral("ResetIdentifierField"));
    _identifier->setText(login->identifierField()->text().trimmed());
    first->addWidget(labelledField(QStringLiteral("Логин или email"), _identifier));
    c->addWidget(_firstStep);

    _secondStep = new QWidget;
    auto* second = new QVBoxLayout(_secondStep);
    second->setContentsMargins(0, 0, 0, 0);
    second->setSpacing(14);
    second->addWidget(makeText(QStringLiteral("Код подтверждения отправлен на почту аккаунта. Введите 6-значный код и новый пароль:"),
                               13, 400, palette::textSecondary, FontFamily::dmSans, true));
    _code = makeField(QStringLiteral("000000"), QStringLiteral("pin"));
    _code->setObjectName(QStringLiteral("ResetCodeField"));
    // The limit cuts typed or pasted text to 6 characters, so the length check in primaryAction()
    // is left to catch shorter codes. The digits hint steers on-screen keyboards and does not
    // filter input.
    _code->setMaxLength(6);
    _code->setInputMethodHints(Qt::ImhDigitsOnly);
    QFont codeFont = themeFont(FontFamily::dmSans, 20, 700, 6);
    _code->setFont(codeFont);
    // Font properties in a style sheet take precedence over setFont(), so the size, weight and
    // spacing appear in both forms and should be changed together.
    _code->setStyleSheet(QStringLiteral("QLineEdit { font-size: 20px; font-weight: 700; letter-spacing: 6px; }"));
    second->addWidget(labelledField(QStringLiteral("Код из письма"), _code));
    _password = makeField(QStringLiteral("Минимум 8 символов"), QStringLiteral("lock"));
    _password->setObjectName(QStringLiteral("ResetPasswordField"));
    // The one eye governs both password fields: it flips _obscure, and rebuild() applies the flag
    // to _repeat as well.
    _eye = new PasswordEye(_password, [this] {
        _obscure = !_obscure;
        rebuild();
    });
    second->addWidget(labelledField(QStringLiteral("Новый пароль"), _password));
    _repeat = makeField(QStringLiteral("Повторите новый пароль"), QStringLiteral("lock"));
    _repeat->setObjectName(QStringLiteral("ResetRepeatField"));
    second->addWidget(labelledField(QStringLiteral("Повторите пароль"), _repeat));
    c->addWidget(_secondStep);
    // Spare height collects below the visible step instead of spreading its rows apart.
    c->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("DialogScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, so the wrapped texts reflow and scrolling is purely
    // vertical.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    _content->setStyleSheet(QStringLiteral("#DialogContent { background: transparent; }"));
    scroll->setWidget(_content);
    column->addWidget(scroll, 1);
    column->addSpacing(20);

    // The message object watches all four fields because refusals name the fields they concern.
    // Its changed signal leads to rebuild(), which is how a shown or cleared message reaches the
    // error row.
    _error = new FormMessage(this);
    for (QLineEdit* field : {_identifier, _code, _password, _repeat})
        _error->watch(field);
    connect(_error, &FormMessage::changed, this, &PasswordResetDialog::rebuild);

    _actions = new QHBoxLayout;
    _actions->setSpacing(8);
    _actions->addStretch();
    _secondary = makeTextButton(QString(), palette::textMuted, 13);
    _secondary->setObjectName(QStringLiteral("SecondaryButton"));
    connect(_secondary, &QPushButton::clicked, this, [this] { secondaryAction(); });
    _actions->addWidget(_secondary);
    // A click handler cannot await, so spawn() starts the coroutine.
    _primary = new QelButton(QString(), [this] { spawn(primaryAction(), QStringLiteral("PasswordResetDialog.primary")); });
    _primary->setObjectName(QStringLiteral("PrimaryButton"));
    _primary->setButtonWidth(150);
    _primary->setButtonHeight(40);
    _actions->addWidget(_primary);
    column->addLayout(_actions);

    // This has to come last: rebuild() uses the eye, the message object and both buttons, which
    // are created above.
    rebuild();
}

std::optional<QString> PasswordResetDialog::error() const
{
    return _error->text(FormMessage::Kind::error);
}

// Adds up the column by hand: margins, title row, the 18 gap, content, the 20 gap and the button
// row. The content is measured at no more than 380 wide. With side margins of 24 each, a width of
// 300 gives 252, while 428 and 600 both give 380.
int PasswordResetDialog::heightForWidth(int width) const
{
    const QMargins m = layout()->contentsMargins();
    const int inner = qMin(380, width - m.left() - m.right());
    const int content = _content->heightForWidth(inner);
    // A negative content height means the content has no width-dependent height, and its size hint
    // is used instead.
    return m.top() + _titleRow->sizeHint().height() + 18 + (content >= 0 ? content : _content->sizeHint().height()) + 20 +
           _actions->sizeHint().height() + m.bottom();
}

// The preferred width is 380 plus the side margins, 428 in all, so the content is measured at
// exactly 380.
QSize PasswordResetDialog::sizeHint() const
{
    const QMargins m = layout()->contentsMargins();
    const int w = 380 + m.left() + m.right();
    return QSize(w, heightForWidth(w));
}

QString PasswordResetDialog::title() const
{
    return _title->text();
}

// Derives everything visible from the flags and the current message, so it can be called after any
// change and in any state. It leaves the text in the fields alone.
void PasswordResetDialog::rebuild()
{
    _titleIcon->setPixmap(materialIcon(_codeStep ? QStringLiteral("key") : QStringLiteral("lock_reset"), IconStyle::rounded, 22,
                                       palette::violet)
                              .pixmap(22, 22));
    _title->setText(_codeStep ? QStringLiteral("Новый пароль") : QStringLiteral("Сброс пароля"));
    _errorText->setText(error().value_or(QString()));
    _errorRow->setVisible(error().has_value());
    _firstStep->setVisible(!_codeStep);
    _secondStep->setVisible(_codeStep);
    _eye->sync(_obscure);
    _repeat->setEchoMode(_obscure ? QLineEdit::Password : QLineEdit::Normal);
    _secondary->setText(_codeStep ? QStringLiteral("Назад") : QStringLiteral("Отмена"));
    _primary->setLabel(_codeStep ? QStringLiteral("Сменить пароль") : QStringLiteral("Получить код"));
    _primary->setLoading(_busy);
    // The dialog's height follows what it shows now.
    updateGeometry();
}

// Going back keeps the code and passwords already typed, but clears the message, which may concern
// fields that are about to be hidden. In the first step the same button closes the modal.
void PasswordResetDialog::secondaryAction()
{
    if (_codeStep) {
        _codeStep = false;
        _error->clear();
        rebuild();
    } else if (_modal) {
        _modal->dismiss();
    }
}

QCoro::Task<> PasswordResetDialog::primaryAction()
{
    // A second press during a request ends here. This works because _busy is set before each
    // await.
    if (_busy)
        co_return;
    _error->clear();
    // Read afresh in both steps. In the second step the field is hidden but keeps its text, so the
    // reset names the account the code was requested for.
    const QString identifier = LoginScreen::cleanIdentifier(_identifier->text());
    // The pointer turns null once the sign-in screen is destroyed, and the API is reached through
    // that screen.
    if (!_login)
        co_return;
    AuthApi& api = _login->context().root.auth();
    if (!_codeStep) {
        if (identifier.isEmpty()) {
            _error->show(FormMessage::Kind::error, QStringLiteral("Укажите логин или email"), {_identifier});
            co_return;
        }
        _busy = true;
        rebuild();
        const ShowFailure show = [this](const QString& failure) {
            _error->show(FormMessage::Kind::error, withoutTag(failure), {_identifier});
        };
        const auto sent = co_await reported(this, api.forgotPassword(identifier), show);
        // Cleared for success and failure alike. A failure leaves _codeStep false, so the first
        // step stays up with its message and can be tried again.
        _busy = false;
        if (sent)
            _codeStep = true;
        rebuild();
        co_return;
    }
    const QString code = _code->text().trimmed();
    // The length is taken after trimming, so five digits and a space count as 5 and are refused.
    // The checks below run in field order and stop at the first failure.
    if (code.size() != 6) {
        _error->show(FormMessage::Kind::error, QStringLiteral("Код должен содержать 6 цифр"), {_code});
        co_return;
    }
    const QString password = _password->text();  // never trimmed
    if (password.size() < 8) {
        _error->show(FormMessage::Kind::error, QStringLiteral("Пароль минимум 8 символов"), {_password});
        co_return;
    }
    if (password != _repeat->text()) {
        _error->show(FormMessage::Kind::error, QStringLiteral("Пароли не совпадают"), {_password, _repeat});
        co_return;
    }
    _busy = true;
    rebuild();
    // Here the failure handler itself releases the button, because the code after the await
    // returns at once when there is no result. The message names all four inputs, since the server
    // judges them together.
    const ShowFailure show = [this](const QString& failure) {
        _busy = false;
        _error->show(FormMessage::Kind::error, withoutTag(failure), {_identifier, _code, _password, _repeat});
        rebuild();
    };
    const auto reset = co_await reported(this, api.resetPassword(identifier, code, password), show);
    if (!reset)
        co_return;
    // Dismissing the modal may destroy this dialog, so the pointer is copied to a local first.
    // From here on only locals are used: login, identifier and password. Reading a member after
    // dismiss() could touch freed memory.
    QPointer<LoginScreen> login = _login;
    if (_modal)
        _modal->dismiss();
    if (pageStillShown(QPointer<QWidget>(login.data()))) {
        login->acceptResetCredentials(identifier, password);
        QelSnackBar::show(login, QStringLiteral("Пароль успешно изменён! Вы можете войти."), 4000, 0xFF38393F);
    }
}

}  // namespace qel
