/*
 * Builds the sign-in form in the constructor and runs the sign-in from it. The main button and
 * Enter in the password field both start submit(), which checks the fields, waits for the server
 * and then opens the user's first page, the e-mail verification page, or stays here with an error.
 * The current message lives in _error and the other state in _isLoading and _obscurePassword;
 * rebuild() copies all three into the widgets. A change of the message reaches rebuild() through a
 * signal, but code that changes one of the two flags has to call it itself.
 */
#include "screens/auth/login_screen.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "net/api_error.h"
#include "screens/auth/auth_form.h"
#include "screens/auth/password_reset_dialog.h"
#include "screens/common/error_texts.h"
#include "screens/legal/legal_documents.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_message_box.h"
#include "widgets/qel_overlay.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qel {

LoginScreen::LoginScreen(ScreenContext context, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("LoginScreen"));
    // Gaps are kept tight so that the whole form, up to "Зарегистрироваться", fits in the smallest
    // window; the footer may need the scroll bar there.
    FormFrame f = buildFormFrame(this, 1.0, 0.9, 420, nullptr, QMargins(24, 16, 24, 16), 24);
    // What goes into `c` lands inside the card; the footer and the legal links below go into
    // f.outer, the column around the card.
    QVBoxLayout* c = f.column;

    auto* logo = new IconTile(68, 18);
    logo->setObjectName(QStringLiteral("LogoTile"));
    logo->setGlow(55, 24, 1);
    QPixmap image(QStringLiteral(":/assets/qel_logo.png"));
    // A pixmap that could not be loaded is null, and the second asset is tried then.
    if (image.isNull())
        image = QPixmap(QStringLiteral(":/assets/logo.png"));
    logo->setImage(image);
    c->addWidget(logo, 0, Qt::AlignHCenter);
    c->addSpacing(14);
    c->addWidget(new QelEditorialTitle(QStringLiteral("Войти в "), QStringLiteral("QEL"), 38, Qt::AlignHCenter));
    c->addSpacing(6);
    auto* subtitle = makeText(QStringLiteral("Безопасный мессенджер со сквозным шифрованием"), 13.5, 400,
                              palette::textSecondary, FontFamily::dmSans, true);
    subtitle->setAlignment(Qt::AlignHCenter);
    c->addWidget(subtitle);
    c->addSpacing(20);

    c->addWidget(makeText(QStringLiteral("Учётная запись"), 13, 600));
    c->addSpacing(8);
    _identifierController = makeField(QStringLiteral("Логин или почта"), QStringLiteral("alternate_email"));
    _identifierController->setObjectName(QStringLiteral("IdentifierField"));
    c->addWidget(_identifierController);
    c->addSpacing(14);

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(makeText(QStringLiteral("Пароль"), 13, 600));
    passwordRow->addStretch();
    auto* forgot = makeTextButton(QStringLiteral("Забыли пароль?"), palette::lilac, 12);
    forgot->setObjectName(QStringLiteral("ForgotPasswordLink"));
    // Appended to the sheet the button already has, so its other rules stay; of two equally
    // specific padding rules the later one wins.
    forgot->setStyleSheet(forgot->styleSheet() + QStringLiteral("QPushButton { padding: 0 2px; }"));
    connect(forgot, &QPushButton::clicked, this, [this] { showForgotPasswordDialog(); });
    passwordRow->addWidget(forgot);
    c->addLayout(passwordRow);
    c->addSpacing(8);
    _passwordController = makeField(QStringLiteral("Введите пароль"), QStringLiteral("lock"));
    _passwordController->setObjectName(QStringLiteral("PasswordField"));
    // The eye keeps no state of its own: a click flips _obscurePassword, and rebuild() passes the
    // new value back through sync().
    _eye = new PasswordEye(_passwordController, [this] { toggleObscure(); });
    connect(_passwordController, &QLineEdit::returnPressed, this,
            [this] { spawn(submit(), QStringLiteral("LoginScreen.submit")); });
    c->addWidget(_passwordController);

    _error = new FormMessage(this);
    _error->watch(_identifierController);
    _error->watch(_passwordController);
    // rebuild() uses _errorBox and _submitButton, which hold no valid pointer until they are
    // created below, so no message may be shown or cleared before that.
    connect(_error, &FormMessage::changed, this, &LoginScreen::rebuild);
    _errorBox = new QelMessageBox(QelMessageBox::Kind::error);
    c->addWidget(withGaps(_errorBox, 16, 0));
    c->addSpacing(16);

    _submitButton = makeSubmitButton(QStringLiteral("Войти"), [this] { spawn(submit(), QStringLiteral("LoginScreen.submit")); });
    c->addWidget(_submitButton);
    c->addSpacing(12);

    auto* dividerRow = new QHBoxLayout;
    // A widget can sit in one place only, so each side of the word needs a line of its own; the
    // equal stretch of 1 keeps the word in the middle.
    const auto divider = [] {
        auto* line = new QFrame;
        line->setFixedHeight(1);
        // HexArgb writes the alpha as well; the default name() would drop it and draw the line
        // opaque.
        line->setStyleSheet(QStringLiteral("background: %1;").arg(color(palette::hairline).name(QColor::HexArgb)));
        return line;
    };
    dividerRow->addWidget(divider(), 1);
    dividerRow->addSpacing(12);
    dividerRow->addWidget(makeText(QStringLiteral("или"), 12, 400, palette::textDim));
    dividerRow->addSpacing(12);
    dividerRow->addWidget(divider(), 1);
    c->addLayout(dividerRow);
    c->addSpacing(12);

    auto* registerButton = new QelButton(QStringLiteral("Нет аккаунта? Зарегистрироваться"), [this] {
        _ctx.nav.push(routes::registration);
    });
    registerButton->setObjectName(QStringLiteral("RegisterButton"));
    registerButton->setSecondary(true);
    registerButton->setButtonHeight(44);
    c->addWidget(registerButton);

    f.outer->addSpacing(20);
    auto* footer = makeText(QStringLiteral("QEL MESSENGER • v1.0.0"), 11, 600, palette::textDim);
    QFont ff = footer->font();
    ff.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
    footer->setFont(ff);
    footer->setAlignment(Qt::AlignHCenter);
    f.outer->addWidget(footer);
    f.outer->addSpacing(4);

    auto* links = new QHBoxLayout;
    links->addStretch();
    // Each title is paired with a function, not with the text, so a document is fetched when its
    // link is clicked and not while the page is built.
    const std::pair<QString, std::function<std::pair<QString, QString>()>> documents[] = {
        {QStringLiteral("Политика"), [] { return std::pair{LegalDocuments::policyTitle(), LegalDocuments::privacyPolicy()}; }},
        {QStringLiteral("Соглашение"), [] { return std::pair{LegalDocuments::agreementTitle(), LegalDocuments::userAgreement()}; }},
        {QStringLiteral("Согласие на обработку ПДн"),
         [] { return std::pair{LegalDocuments::consentTitle(), LegalDocuments::personalDataConsent()}; }},
    };
    // Tab goes the way the form is filled in: login, password, then the links and buttons
    // below (the "forgot" link sits above the password field but comes after it).
    QList<QWidget*> tabPath{_identifierController, _passwordController, forgot, _submitButton, registerButton};
    int i = 0;
    for (const auto& [text, doc] : documents) {
        auto* link = makeTextButton(text, palette::textDim, 11.5);
        link->setObjectName(QStringLiteral("LegalLink%1").arg(i++));
        QFont lf = link->font();
        lf.setUnderline(true);
        lf.setWeight(QFont::Normal);
        link->setFont(lf);
        link->setStyleSheet(link->styleSheet() + QStringLiteral("QPushButton { padding: 4px 6px; text-decoration: underline; font-weight: 400; }"));
        // `doc` is copied into the lambda because the array is local to the constructor and is
        // gone by the time of a click.
        connect(link, &QPushButton::clicked, this, [this, doc = doc] {
            const auto [title, body] = doc();
            openDocument(title, body);
        });
        links->addWidget(link);
        tabPath.append(link);
    }
    links->addStretch();
    f.outer->addLayout(links);
    // Links each widget to the one before it: five fixed ones and three legal links make seven
    // pairs. It runs after the links are laid out, as both widgets of a pair must belong to the
    // same window.
    for (qsizetype k = 1; k < tabPath.size(); ++k)
        QWidget::setTabOrder(tabPath[k - 1], tabPath[k]);

    focusOnArrival(this, _identifierController);
    _ctx.root.warmupServer();
    rebuild();
}

// " @anna " and "@ anna" both give "anna". "@a@b" still holds an "@" after the first one is cut,
// so it counts as an address and comes back whole; a lone "@" gives an empty string.
QString LoginScreen::cleanIdentifier(const QString& raw)
{
    const QString s = raw.trimmed();
    if (!s.startsWith(u'@'))
        return s;
    const QString t = s.mid(1).trimmed();
    return t.contains(u'@') ? s : t;
}

std::optional<QString> LoginScreen::error() const
{
    return _error->text(FormMessage::Kind::error);
}

void LoginScreen::rebuild()
{
    _errorBox->setMessage(error());
    _submitButton->setLoading(_isLoading);
    _eye->sync(_obscurePassword);
}

void LoginScreen::toggleObscure()
{
    _obscurePassword = !_obscurePassword;
    rebuild();
}

void LoginScreen::openDocument(const QString& title, const QString& text)
{
    LegalDocuments::openDocument(this, title, text);
}

QelModal* LoginScreen::showForgotPasswordDialog()
{
    return PasswordResetDialog::open(this);
}

// Only fills the fields; the user still has to submit. The new text also takes away a message
// about these fields, since FormMessage watches both.
void LoginScreen::acceptResetCredentials(const QString& identifier, const QString& password)
{
    _identifierController->setText(identifier);
    _passwordController->setText(password);
}

QCoro::Task<> LoginScreen::submit()
{
    // Enter pressed again while the request runs sends nothing more.
    if (_isLoading)
        co_return;
    const QString identifier = cleanIdentifier(_identifierController->text());
    // Measured after cleaning: "@ab" is two characters long and refused, "@abc" passes.
    if (identifier.size() < 3) {
        _error->show(FormMessage::Kind::error, QStringLiteral("Введите логин или email"), {_identifierController});
        co_return;
    }
    const QString password = _passwordController->text();  // never trimmed
    if (password.size() < 8) {
        _error->show(FormMessage::Kind::error, QStringLiteral("Пароль минимум 8 символов"), {_passwordController});
        co_return;
    }
    // Nothing is awaited between the check at the top and this line, so a second call cannot slip
    // in between.
    _isLoading = true;
    _error->clear();
    rebuild();

    std::shared_ptr<Session> session;
    QString pending;
    QString failure;
    try {
        // The coroutine is suspended here and uses the page's members afterwards, so the wait must
        // stay tied to the page. `identifier` and `password` are locals of the coroutine and
        // outlive the wait.
        session = co_await guarded(whileShown(this), _ctx.root.signIn(identifier, password));
    } catch (const ApiError& e) {
        if (e.kind() == ApiError::Kind::emailNotVerified)
            pending = e.pendingUserId();
        failure = errorText(e);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // An unverified e-mail sets both `pending` and `failure`, so `pending` is asked first. If the
    // error carried no user id, `pending` is empty and the text is shown instead.
    if (session) {
        enterSignedIn(this, _ctx.nav, *session);
    } else if (!pending.isEmpty()) {
        _ctx.nav.push(routes::verifyEmail, route_args::VerifyEmail{pending, identifier}.toArgs());
    } else {
        // Tied to both fields, so editing either one removes it.
        _error->show(FormMessage::Kind::error, failure, {_identifierController, _passwordController});
    }
    // All three outcomes come through here. The message shown above redraws the form while
    // _isLoading is still true; this second redraw is what frees the button.
    _isLoading = false;
    rebuild();
}

}  // namespace qel
