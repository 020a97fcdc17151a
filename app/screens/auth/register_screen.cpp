/*
 * Shows the registration form, checks its input locally and, once the server has created the
 * account, opens the e-mail verification page. Input handlers record their change in flags or in
 * the form message, and rebuild() carries that state to the eyes, strength meter, error box and
 * submit button. submit() stops at the first failed check and otherwise awaits the server with the
 * button in its loading state. The meter rates the password as it is typed but has no say in
 * whether the form is accepted.
 */
#include "screens/auth/register_screen.h"

#include "api/auth_api.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "screens/auth/auth_form.h"
#include "screens/common/error_texts.h"
#include "screens/common/step_failure.h"
#include "screens/legal/legal_documents.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_message_box.h"
#include "widgets/paint_helpers.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpression>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace qel {

// Four segments that follow the password's strength, each fading to its colour over 180 ms.
class StrengthMeter : public QWidget {
public:
    StrengthMeter()
    {
        setFixedHeight(4);
        for (size_t i = 0; i < 4; ++i) {
            // Here _current is the colour being painted and _target the one a fade is heading for.
            // Both start unlit, so a first call that asks for unlit segments starts no animation.
            _current[i] = _target[i] = color(palette::overlaySurface);
            _anim[i].setDuration(180);
            // The index is captured by value, so each animation keeps writing to its own segment
            // after the loop has ended.
            connect(&_anim[i], &QVariantAnimation::valueChanged, this, [this, i](const QVariant& v) {
                _current[i] = v.value<QColor>();
                update();
            });
        }
    }
    void setColours(const std::array<QColor, 4>& colours)
    {
        for (size_t i = 0; i < 4; ++i) {
            // rebuild() passes the colours on every keystroke and on unrelated changes too.
            // Comparing with the target, not the painted colour, lets a running fade finish
            // instead of restarting each time.
            if (colours[i] == _target[i])
                continue;
            _target[i] = colours[i];
            _anim[i].stop();
            // A fade interrupted halfway continues from the colour on screen, so the segment does
            // not jump.
            _anim[i].setStartValue(_current[i]);
            _anim[i].setEndValue(colours[i]);
            _anim[i].start();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const qreal gap = 5;
        // Three gaps of 5 are taken off before dividing by four. A width of 383 gives segments of
        // 92 that start at 0, 97, 194 and 291, the last ending exactly at 383.
        const qreal w = (width() - 3 * gap) / 4.0;
        for (size_t i = 0; i < 4; ++i) {
            p.setBrush(_current[i]);
            p.drawRoundedRect(QRectF(i * (w + gap), 0, w, height()), 2, 2);
        }
    }

private:
    std::array<QColor, 4> _current, _target;
    std::array<QVariantAnimation, 4> _anim;
};

namespace {

QLabel* formLabel(const QString& text)
{
    return makeText(text, 13, 600);
}

QLabel* note(const QString& text)
{
    return makeText(text, 11, 400, palette::textDim, FontFamily::dmSans, true);
}

}  // namespace

// Builds the form from top to bottom and connects each input to the state it changes. The closing
// rebuild() brings the widgets in line with the initial flags.
RegisterScreen::RegisterScreen(ScreenContext context, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("RegisterScreen"));
    const AppBar bar = makeAppBar(QStringLiteral("Создать аккаунт"), [this] { _ctx.nav.close(this); });
    FormFrame f = buildFormFrame(this, 0.95, 0.85, 440, &bar, QMargins(24, 16, 24, 16), 26);
    QVBoxLayout* c = f.column;

    c->addWidget(new QelEyebrow(QStringLiteral("БЕЗ НОМЕРА ТЕЛЕФОНА"), color(palette::lilac), 10.5));
    c->addSpacing(8);
    c->addWidget(new QelEditorialTitle(QStringLiteral("Создать "), QStringLiteral("аккаунт"), 34, Qt::AlignLeft));
    c->addSpacing(6);
    c->addWidget(makeText(QStringLiteral("Быстрая регистрация со сквозным шифрованием переписки"), 13, 400,
                          palette::textSecondary, FontFamily::dmSans, true));
    c->addSpacing(22);

    c->addWidget(formLabel(QStringLiteral("Логин")));
    c->addSpacing(6);
    _loginController = makeField(QStringLiteral("nick_name"), QStringLiteral("alternate_email"));
    _loginController->setObjectName(QStringLiteral("LoginField"));
    c->addWidget(_loginController);
    c->addSpacing(4);
    c->addWidget(note(QStringLiteral("Латиница, цифры и символ подчеркивания (мин. 3 симв.)")));
    c->addSpacing(14);

    c->addWidget(formLabel(QStringLiteral("Email (для подтверждения)")));
    c->addSpacing(6);
    _emailController = makeField(QStringLiteral("you@example.com"), QStringLiteral("mail"), IconStyle::outlined);
    _emailController->setObjectName(QStringLiteral("EmailField"));
    _emailController->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    c->addWidget(_emailController);
    c->addSpacing(4);
    c->addWidget(note(QStringLiteral("Используется только для верификации и восстановления доступа")));
    c->addSpacing(14);

    c->addWidget(formLabel(QStringLiteral("Пароль")));
    c->addSpacing(6);
    _passwordController = makeField(QStringLiteral("Минимум 8 символов"), QStringLiteral("lock"));
    _passwordController->setObjectName(QStringLiteral("PasswordField"));
    // Each password field has its own eye and flag here, so one can be revealed while the other
    // stays hidden.
    _eye = new PasswordEye(_passwordController, [this] {
        _obscurePassword = !_obscurePassword;
        rebuild();
    });
    // textChanged also fires for text set from code. rebuild() uses widgets created further down,
    // so the constructor must not set the password text between this line and its end.
    connect(_passwordController, &QLineEdit::textChanged, this, [this] { rebuild(); });
    c->addWidget(_passwordController);
    c->addSpacing(8);
    _meter = new StrengthMeter;
    _meter->setObjectName(QStringLiteral("StrengthMeter"));
    c->addWidget(_meter);
    c->addSpacing(14);

    c->addWidget(formLabel(QStringLiteral("Подтвердите пароль")));
    c->addSpacing(6);
    _confirmController = makeField(QStringLiteral("Повторите пароль"), QStringLiteral("lock"));
    _confirmController->setObjectName(QStringLiteral("ConfirmField"));
    _confirmEye = new PasswordEye(_confirmController, [this] {
        _obscureConfirm = !_obscureConfirm;
        rebuild();
    });
    c->addWidget(_confirmController);
    c->addSpacing(16);

    auto* consentRow = new QHBoxLayout;
    consentRow->setSpacing(10);
    _consent = new TickBox;
    _consent->setObjectName(QStringLiteral("ConsentBox"));
    _consent->setAccessibleName(QStringLiteral("Согласие на обработку персональных данных"));
    // submit() reads _agreed, not the box. toggled also fires when the box is ticked from code, so
    // the two stay in step.
    connect(_consent, &QAbstractButton::toggled, this, [this](bool on) {
        _agreed = on;
        rebuild();
    });
    consentRow->addWidget(_consent, 0, Qt::AlignTop);
    // One sentence with three links; the links open the documents and never tick the box.
    auto* sentence = new QLabel;
    sentence->setObjectName(QStringLiteral("ConsentSentence"));
    sentence->setWordWrap(true);
    sentence->setTextFormat(Qt::RichText);
    sentence->setFont(themeFont(FontFamily::dmSans, 12));
    // Tab reaches the sentence (ringed) and then each link in turn (shown selected); Enter opens it.
    sentence->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    addFocusRing(sentence, 6);
    const QString plain = color(palette::textSecondary).name();
    const QString link = color(palette::lilac).name();
    // Builds one link from a key and a visible text. The text is escaped because it lands inside
    // markup; the key is inserted as it is and must stay plain.
    const auto a = [&](const char* href, const QString& text) {
        return QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration: underline;\">%3</a>")
            .arg(QLatin1String(href), link, text.toHtmlEscaped());
    };
    // All four values go into one arg() call, which fills the places in a single pass, so a
    // percent sign inside an inserted piece is not taken for another placeholder.
    sentence->setText(QStringLiteral("<span style=\"color:%1;\">Я даю %2, принимаю %3 и %4.</span>")
                          .arg(plain, a("consent", QStringLiteral("согласие на обработку персональных данных")),
                               a("agreement", QStringLiteral("условия сервиса")),
                               a("policy", QStringLiteral("политику обработки персональных данных"))));
    // The hrefs are keys, not addresses. QLabel emits this signal instead of opening them, as
    // external links are off by default. A new link needs its key both in the sentence and here;
    // an unknown key does nothing.
    connect(sentence, &QLabel::linkActivated, this, [this](const QString& href) {
        if (href == QLatin1String("consent"))
            showDocument(LegalDocuments::consentTitle(), LegalDocuments::personalDataConsent());
        else if (href == QLatin1String("agreement"))
            showDocument(LegalDocuments::agreementTitle(), LegalDocuments::userAgreement());
        else if (href == QLatin1String("policy"))
            showDocument(LegalDocuments::policyTitle(), LegalDocuments::privacyPolicy());
    });
    consentRow->addWidget(sentence, 1);
    c->addLayout(consentRow);

    // The tick box is watched along with the fields because a missing consent is a refusal of its
    // own, and ticking the box has to clear it.
    _error = new FormMessage(this);
    for (QLineEdit* field : {_loginController, _emailController, _passwordController, _confirmController})
        _error->watch(field);
    _error->watch(_consent);
    connect(_error, &FormMessage::changed, this, &RegisterScreen::rebuild);
    _errorBox = new QelMessageBox(QelMessageBox::Kind::error);
    c->addWidget(withGaps(_errorBox, 16, 0));
    c->addSpacing(18);

    _submitButton = makeSubmitButton(QStringLiteral("Продолжить"), [this] { spawn(submit(), QStringLiteral("RegisterScreen.submit")); });
    c->addWidget(_submitButton);
    c->addSpacing(8);
    auto* signIn = makeTextButton(QStringLiteral("Уже есть аккаунт? Войти"), palette::lilac, 13);
    signIn->setObjectName(QStringLiteral("SignInButton"));
    connect(signIn, &QPushButton::clicked, this, [this] { _ctx.nav.close(this); });
    c->addWidget(signIn, 0, Qt::AlignHCenter);

    focusOnArrival(this, _loginController);
    rebuild();
}

// Adds one point each for length, a capital, a digit and any other character. "Abcdef12" scores 3
// for length, capital and digit; "abc" scores 0 although it is not empty.
int RegisterScreen::strengthOf(const QString& p)
{
    if (p.isEmpty())
        return 0;
    bool capital = false, digit = false, other = false;
    for (const QChar ch : p) {
        const char16_t u = ch.unicode();
        // The second range is the Cyrillic capitals А to Я. Ё lies outside it and does not count
        // as a capital.
        if ((u >= u'A' && u <= u'Z') || (u >= 0x0410 && u <= 0x042F))
            capital = true;
        if (u >= u'0' && u <= u'9')
            digit = true;
        // Everything but ASCII letters and digits counts, including spaces and Cyrillic letters.
        // "Пароль" therefore scores 2: one for its capital and one here.
        if (!((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')))
            other = true;
    }
    // Length is one point among four, not a condition for the rest, so a password shorter than 8
    // can still reach 3. Size counts UTF-16 units, so an emoji outside the basic plane adds two.
    return int(p.size() >= 8) + int(capital) + int(digit) + int(other);
}

int RegisterScreen::passwordStrength() const
{
    return strengthOf(_passwordController->text());
}

std::array<QColor, 4> RegisterScreen::meterColours() const
{
    const int s = passwordStrength();
    // The lit segments share one colour chosen by the score: 1 and 2 have their own, 3 and 4 use
    // the same. A score of 2 gives two segments in the connecting colour and two unlit. At 0 the
    // chosen colour goes unused, since no index is below 0.
    const QRgb on = s == 1 ? palette::error : s == 2 ? palette::connecting : palette::online;
    std::array<QColor, 4> out;
    for (int i = 0; i < 4; ++i)
        out[size_t(i)] = color(i < s ? on : palette::overlaySurface);
    return out;
}

std::optional<QString> RegisterScreen::error() const
{
    return _error->text(FormMessage::Kind::error);
}

// Reads the flags, the password and the message afresh and pushes them to the widgets, so handlers
// need only change their own piece of state and call this.
void RegisterScreen::rebuild()
{
    _eye->sync(_obscurePassword);
    _confirmEye->sync(_obscureConfirm);
    _meter->setColours(meterColours());
    _errorBox->setMessage(error());
    _submitButton->setLoading(_isLoading);
}

void RegisterScreen::showDocument(const QString& title, const QString& text)
{
    LegalDocuments::openDocument(this, title, text);
}

QCoro::Task<> RegisterScreen::submit()
{
    // Stops a second submission while one is awaiting the server, which could otherwise register
    // twice.
    if (_isLoading)
        co_return;
    // Outer spaces are dropped from the login and address, and the address is lower-cased. The
    // passwords are taken exactly as typed, because a space can be part of them.
    const QString login = _loginController->text().trimmed();
    const QString email = _emailController->text().trimmed().toLower();
    const QString password = _passwordController->text();
    const QString confirm = _confirmController->text();
    // Static, so the pattern is compiled once. The anchors make it cover the whole login:
    // "nick_name" passes, "nick-name" does not.
    static const QRegularExpression loginPattern(QStringLiteral("^[a-zA-Z0-9_]+$"));
    // Each refusal names the inputs it is about: it goes when one of them changes.
    std::optional<std::pair<QString, QList<QObject*>>> refusal;
    if (login.size() < 3)
        refusal = {QStringLiteral("Логин должен быть не менее 3 символов"), {_loginController}};
    else if (!loginPattern.match(login).hasMatch())
        refusal = {QStringLiteral("Логин может содержать только латиницу, цифры и \"_\""), {_loginController}};
    else if (!email.contains(u'@') || !email.contains(u'.'))
        refusal = {QStringLiteral("Введите корректный email адрес"), {_emailController}};
    else if (password.size() < 8)
        refusal = {QStringLiteral("Пароль должен быть не менее 8 символов"), {_passwordController}};
    else if (password != confirm)
        refusal = {QStringLiteral("Пароли не совпадают"), {_passwordController, _confirmController}};
    else if (!_agreed)
        refusal = {QStringLiteral("Необходимо дать согласие на обработку персональных данных"), {_consent}};
    if (refusal) {
        _error->show(FormMessage::Kind::error, refusal->first, refusal->second);
        co_return;
    }
    // The flag is set before the await so that the check at the top holds. rebuild() is called
    // outright because the loading state must appear even when there was no message to clear.
    _isLoading = true;
    _error->clear();
    rebuild();
    // A server failure may concern any of the values sent, so it is tied to all the text fields.
    // Consent is left out, as it is not part of the request.
    const ShowFailure show = [this](const QString& failure) {
        _error->show(FormMessage::Kind::error, failure, {_loginController, _emailController, _passwordController, _confirmController});
    };
    const std::optional<QString> newUserId =
        co_await reported(whileShown(this), _ctx.root.auth().registerUser(login, email, password), show);
    // An empty result means no account was created, and the form stays where it is. On success the
    // next page gets the trimmed, lower-cased address, the same one the server received.
    if (newUserId)
        _ctx.nav.push(routes::verifyEmail, route_args::VerifyEmail{*newUserId, email}.toArgs());
    // Reached after success as well as failure, so the button is usable again if the user comes
    // back from the verification page.
    _isLoading = false;
    rebuild();
}

}  // namespace qel
