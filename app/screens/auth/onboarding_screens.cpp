/*
 * Runs the two steps that fill in a profile: a display name with an optional bio, then a username.
 * Step 1 saves and puts step 2 in its own place; step 2 saves and replaces the whole stack with
 * the main page, and either step can be skipped without saving. In both, submit() sets _isLoading
 * and the error around the request, and rebuild() carries them into the widgets. Step 1 keeps its
 * error in a FormMessage that reacts to edits by itself, while step 2 holds a plain optional that
 * must be reset and redrawn by hand.
 */
#include "screens/auth/onboarding_screens.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "net/api_error.h"
#include "screens/auth/auth_form.h"
#include "screens/common/error_texts.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_message_box.h"
#include "widgets/paint_helpers.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpression>
#include <QValidator>
#include <QVBoxLayout>

namespace qel {

namespace {

// The signed-in user's name, and the bio when one was written.
QCoro::Task<> saveNameAndBio(std::shared_ptr<Session> session, QString name, QString bio)
{
    // Without a session this throws the same error type as a failed request, so the callers need
    // no separate case. The parameters are taken by value because the coroutine outlives the call
    // that starts it; references could dangle across the waits.
    if (!session)
        throw ApiError(ApiError::Kind::sessionExpired);
    // Two requests in a row: if the bio fails, the name is already saved, and another try sends
    // the name again.
    co_await session->account().setDisplayName(name);
    // An empty bio is not sent, so leaving the field blank does not erase a bio saved earlier.
    if (!bio.isEmpty())
        co_await session->account().setBio(bio);
}

// Takes its arguments by value and reports a missing session in the same way as saveNameAndBio().
QCoro::Task<> saveUsername(std::shared_ptr<Session> session, QString username)
{
    if (!session)
        throw ApiError(ApiError::Kind::sessionExpired);
    co_await session->account().setUsername(username);
}

// The thin step progress bar.
class StepProgress : public QWidget {
public:
    // `value` is the filled share of the width, from 0 to 1, and is not clamped: 0.5 on a bar 300
    // wide fills 150.
    explicit StepProgress(qreal value) : _value(value) { setFixedHeight(4); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color(palette::overlaySurface));
        // The radius of 2 is half the fixed height of 4, which makes the ends fully round.
        p.drawRoundedRect(QRectF(rect()), 2, 2);
        p.setBrush(color(palette::violet));
        p.drawRoundedRect(QRectF(0, 0, width() * _value, height()), 2, 2);
    }

private:
    qreal _value;
};

// The photo placeholder of step 1 (it has no action).
class PhotoPlaceholder : public QWidget {
public:
    PhotoPlaceholder() { setFixedSize(84, 84); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A pen is centred on the outline, so the circle is inset by half of its 1.5 width: 0.75 +
        // 82.5 + 0.75 = 84, and the stroke is not cut off at the widget's edge.
        const QRectF circle(0.75, 0.75, 82.5, 82.5);
        QLinearGradient g(circle.topLeft(), circle.bottomRight());
        g.setColorAt(0, color(0xFF1E213B));
        g.setColorAt(1, color(0xFF131526));
        p.setBrush(g);
        p.setPen(QPen(color(palette::violetOutline), 1.5));
        p.drawEllipse(circle);
        paintIcon(p, circle, QStringLiteral("person"), IconStyle::rounded, 44, color(palette::lilac));
        // The badge covers 56 to 84 both ways, the lower right corner, and is painted last so that
        // it lies over the circle.
        const QRectF plus(84 - 28, 84 - 28, 28, 28);
        QLinearGradient pg(plus.topLeft(), plus.bottomRight());
        pg.setColorAt(0, color(palette::violet));
        pg.setColorAt(1, color(palette::violetDeep));
        p.setBrush(pg);
        // The outline pen of the large circle is still set and would ring the badge too.
        p.setPen(Qt::NoPen);
        p.drawEllipse(plus);
        paintIcon(p, plus, QStringLiteral("add"), IconStyle::rounded, 17, Qt::white);
    }
};

// Lower-cases what is typed or pasted, keeping the cursor where it was.
class LowerCaseInput : public QValidator {
public:
    using QValidator::QValidator;
    // The line edit takes over the text as changed here, and the cursor position is left alone.
    // The answer is Acceptable for forbidden characters too: with any other answer QLineEdit would
    // not emit returnPressed, and Enter could not bring up the message about the rules.
    State validate(QString& input, int&) const override
    {
        input = input.toLower();
        return Acceptable;
    }
};

// The row comes back without an owner; the caller has to add it to a layout.
QHBoxLayout* stepRow(const QString& eyebrow, const QString& right)
{
    auto* row = new QHBoxLayout;
    row->addWidget(new QelEyebrow(eyebrow, color(palette::lilac)));
    row->addStretch();
    row->addWidget(makeText(right, 12, 400, palette::textDim));
    return row;
}

}  // namespace

// ---------------------------------------------------------------- step 1

SetDisplayNameScreen::SetDisplayNameScreen(ScreenContext context, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("SetDisplayNameScreen"));
    const AppBar bar = makeAppBar(QStringLiteral("Настройка профиля"), {});
    FormFrame f = buildFormFrame(this, 0.95, 0.85, 430, &bar, QMargins(24, 16, 24, 16), 26);
    QVBoxLayout* c = f.column;

    c->addLayout(stepRow(QStringLiteral("ШАГ 1 ИЗ 2"), QStringLiteral("Профиль")));
    c->addSpacing(8);
    c->addWidget(new StepProgress(0.5));
    c->addSpacing(22);
    c->addWidget(new QelEditorialTitle(QStringLiteral("Как тебя "), QStringLiteral("зовут?"), 32, Qt::AlignLeft));
    c->addSpacing(6);
    c->addWidget(makeText(QStringLiteral("Это имя будут видеть твои друзья и собеседники в чатах. Его можно изменить в любой момент."),
                          13, 400, palette::textSecondary, FontFamily::dmSans, true));
    c->addSpacing(24);
    c->addWidget(new PhotoPlaceholder, 0, Qt::AlignHCenter);
    c->addSpacing(8);
    auto* photoNote = makeText(QStringLiteral("Добавить фото (по желанию)"), 11, 400, palette::textDim);
    photoNote->setAlignment(Qt::AlignHCenter);
    c->addWidget(photoNote);
    c->addSpacing(24);

    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(makeText(QStringLiteral("Отображаемое имя"), 13, 600));
    nameRow->addStretch();
    nameRow->addWidget(makeText(QStringLiteral("Обязательно"), 11, 400, palette::lilac));
    c->addLayout(nameRow);
    c->addSpacing(6);
    _nameController = makeField(QStringLiteral("Например: Александр"), QStringLiteral("badge"), IconStyle::outlined, 19);
    _nameController->setObjectName(QStringLiteral("NameField"));
    c->addWidget(_nameController);
    c->addSpacing(18);

    auto* bioRow = new QHBoxLayout;
    bioRow->addWidget(makeText(QStringLiteral("О себе (био)"), 13, 600));
    bioRow->addStretch();
    _counter = makeText(QString(), 11, 400, palette::textDim, FontFamily::jetBrainsMono);
    _counter->setObjectName(QStringLiteral("BioCounter"));
    bioRow->addWidget(_counter);
    c->addLayout(bioRow);
    c->addSpacing(6);
    _bioController = makeField(QStringLiteral("Пара слов о том, чем ты занимаешься..."), QStringLiteral("info"),
                               IconStyle::outlined, 19);
    _bioController->setObjectName(QStringLiteral("BioField"));
    _bioController->setMaxLength(bioLimit);  // counted in UTF-16 code units, like the counter
    // The counter must follow each edit, while FormMessage::changed reports only messages, so the
    // field needs this connection of its own.
    connect(_bioController, &QLineEdit::textChanged, this, [this] { rebuild(); });
    c->addWidget(_bioController);

    _error = new FormMessage(this);
    _error->watch(_nameController);
    _error->watch(_bioController);
    // From here on a message would call rebuild(), which needs the box and the button created
    // below; none may be shown before they exist.
    connect(_error, &FormMessage::changed, this, &SetDisplayNameScreen::rebuild);
    _errorBox = new QelMessageBox(QelMessageBox::Kind::error);
    c->addWidget(withGaps(_errorBox, 16, 0));
    c->addSpacing(26 - QelButton::kRoom);

    // Both buttons run the same coroutine; the flag decides whether the fields are checked and
    // saved or passed over.
    _submitButton = makeSubmitButton(QStringLiteral("Далее"), [this] { spawn(submit(false), QStringLiteral("SetDisplayNameScreen.submit")); });
    c->addWidget(_submitButton);
    c->addSpacing(12 - QelButton::kRoom);
    _skipButton = makeTextButton(QStringLiteral("Настроить позже в профиле"), palette::lilac, 13);
    _skipButton->setObjectName(QStringLiteral("SkipButton"));
    connect(_skipButton, &QPushButton::clicked, this, [this] { spawn(submit(true), QStringLiteral("SetDisplayNameScreen.skip")); });
    c->addWidget(_skipButton, 0, Qt::AlignHCenter);
    focusOnArrival(this, _nameController);
    rebuild();
}

std::optional<QString> SetDisplayNameScreen::error() const
{
    return _error->text(FormMessage::Kind::error);
}

void SetDisplayNameScreen::rebuild()
{
    // Counts the raw text, as the length limit does, while submit() trims it: "ab" with a space
    // after it counts as 3 and is sent as 2 characters.
    _counter->setText(QStringLiteral("%1 / %2").arg(_bioController->text().size()).arg(bioLimit));
    _errorBox->setMessage(error());
    _submitButton->setLoading(_isLoading);
}

// With `skip` nothing is checked or awaited, so the call runs straight through to step 2, even
// while an earlier save is still waiting. Without it, an empty name or a save already running ends
// the call early.
QCoro::Task<> SetDisplayNameScreen::submit(bool skip)
{
    const QString name = _nameController->text().trimmed();
    const QString bio = _bioController->text().trimmed();
    if (!skip && name.isEmpty()) {
        _error->show(FormMessage::Kind::error, QStringLiteral("Введите имя"), {_nameController});
        co_return;
    }
    // The primary button is inert while saving; skipping stays possible.
    if (!skip && _isLoading)
        co_return;
    _isLoading = true;
    _error->clear();
    rebuild();
    // Starts as true so that skipping moves on just like a successful save; only a save that did
    // not succeed keeps the user on this page.
    bool saved = true;
    if (!skip) {
        // Either of the two requests may have failed, so the message is tied to both fields and
        // goes when one of them is edited.
        const ShowFailure show = [this](const QString& failure) {
            _error->show(FormMessage::Kind::error, failure, {_nameController, _bioController});
        };
        saved = co_await reported(whileShown(this), saveNameAndBio(_ctx.root.sessionRef(), name, bio), show);
    }
    // Step 1 leaves the stack: step 2 takes its place.
    if (saved)
        _ctx.nav.replace(this, routes::setUsername);
    // Needed after a failure as well, or the button would stay in its loading state and the check
    // above would refuse each new try.
    _isLoading = false;
    rebuild();
}

// ---------------------------------------------------------------- step 2

SetUsernameScreen::SetUsernameScreen(ScreenContext context, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("SetUsernameScreen"));
    AppBar bar = makeAppBar(QStringLiteral("Юзернейм"), {});
    // This link in the bar and the button under the form do the same: they go to the main page and
    // save nothing.
    _skipAction = makeTextButton(QStringLiteral("Пропустить"), palette::lilac, 13);
    _skipAction->setObjectName(QStringLiteral("SkipAction"));
    connect(_skipAction, &QPushButton::clicked, this, [this] { goHome(); });
    bar.actions->addWidget(_skipAction);
    FormFrame f = buildFormFrame(this, 0.95, 0.85, 430, &bar, QMargins(24, 16, 24, 16), 26);
    QVBoxLayout* c = f.column;

    c->addLayout(stepRow(QStringLiteral("ШАГ 2 ИЗ 2"), QStringLiteral("Безопасный ID")));
    c->addSpacing(8);
    c->addWidget(new StepProgress(1.0));
    c->addSpacing(22);
    c->addWidget(new QelEditorialTitle(QStringLiteral("Придумай "), QStringLiteral("юзернейм"), 32, Qt::AlignLeft));
    c->addSpacing(6);
    c->addWidget(makeText(QStringLiteral("По юзернейму другие пользователи смогут найти тебя в поиске и отправить заявку в друзья без твоего email."),
                          13, 400, palette::textSecondary, FontFamily::dmSans, true));
    c->addSpacing(22);
    c->addWidget(makeText(QStringLiteral("Имя пользователя"), 13, 600));
    c->addSpacing(6);

    // The "@ " prefix sits inside the field, before the text.
    auto* fieldWrap = new QWidget;
    auto* fieldStack = new QHBoxLayout(fieldWrap);
    fieldStack->setContentsMargins(0, 0, 0, 0);
    _usernameController = makeField(QStringLiteral("alex_qel"), QString());
    _usernameController->setObjectName(QStringLiteral("UsernameField"));
    // Moves the typed text to the right, clear of the "@ " label placed over the field below.
    _usernameController->setTextMargins(22, 0, 0, 0);
    // The server keeps usernames in lower case: the field shows what will be saved.
    _usernameController->setValidator(new LowerCaseInput(_usernameController));
    fieldStack->addWidget(_usernameController);
    auto* prefix = makeText(QStringLiteral("@ "), 15, 600, palette::lilac);
    // The label is a child of the field and in no layout, so it is placed by hand; the parent
    // comes first because move() counts from the parent's corner.
    prefix->setParent(_usernameController);
    // A click on the prefix goes through to the field and puts the cursor there.
    prefix->setAttribute(Qt::WA_TransparentForMouseEvents);
    prefix->move(16, 14);
    _check = _usernameController->addAction(materialIcon(QStringLiteral("check_circle"), IconStyle::rounded, 20, palette::online),
                                            QLineEdit::TrailingPosition);
    // The error is reset before the redraw, otherwise rebuild() would show the old one again.
    // _taken is kept, so a refused name stays known after further edits.
    connect(_usernameController, &QLineEdit::textChanged, this, [this] {
        _error.reset();
        rebuild();
    });
    connect(_usernameController, &QLineEdit::returnPressed, this,
            [this] { spawn(submit(), QStringLiteral("SetUsernameScreen.submit")); });
    c->addWidget(fieldWrap);
    c->addSpacing(8);

    auto* ruleRow = new QHBoxLayout;
    ruleRow->setSpacing(6);
    auto* ruleIcon = new QLabel;
    ruleIcon->setPixmap(materialIcon(QStringLiteral("info"), IconStyle::outlined, 14, palette::textMuted).pixmap(14, 14));
    ruleRow->addWidget(ruleIcon, 0, Qt::AlignTop);
    ruleRow->addWidget(makeText(QStringLiteral("Разрешены строчные буквы a–z, цифры 0–9 и подчеркивания. Минимум 3 символа."), 11,
                                400, palette::textDim, FontFamily::dmSans, true),
                       1);
    c->addLayout(ruleRow);
    c->addSpacing(24);
    c->addWidget(new QelEyebrow(QStringLiteral("КАК ТЕБЯ УВИДЯТ ДРУГИЕ"), color(palette::textMuted)));
    c->addSpacing(8);

    auto* preview = new QWidget;
    preview->setObjectName(QStringLiteral("PreviewBox"));
    preview->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the border and background to this box; a bare rule would reach the
    // labels inside it too.
    preview->setStyleSheet(QStringLiteral("#PreviewBox { background: #0A0C13; border: 1px solid %1; border-radius: 14px; }")
                               .arg(color(palette::hairline).name(QColor::HexArgb)));
    auto* previewRow = new QHBoxLayout(preview);
    previewRow->setContentsMargins(14, 14, 14, 14);
    previewRow->setSpacing(12);
    // There may be no session, or a session without a display name, as when step 1 was skipped;
    // both cases fall back to the placeholder. The name is read once, while the page is built.
    const Session* session = _ctx.root.session();
    const std::optional<QString> displayName = session ? session->account().user().displayName : std::nullopt;
    const QString shownName = displayName ? *displayName : QStringLiteral("Пользователь");
    previewRow->addWidget(new QelAvatar(shownName, 46, true, true));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    _name = makeText(shownName, 15, 700, palette::textPrimary, FontFamily::manrope);
    _name->setObjectName(QStringLiteral("PreviewName"));
    names->addWidget(_name);
    _handle = makeText(QString(), 13);
    _handle->setObjectName(QStringLiteral("PreviewHandle"));
    names->addWidget(_handle);
    previewRow->addLayout(names, 1);
    // Part of the picture only: no handler is connected to it.
    auto* addBox = new QelIconBox(QStringLiteral("person_add"));
    addBox->setColor(color(palette::lilac));
    addBox->setBoxSize(36);
    addBox->setIconSize(18);
    previewRow->addWidget(addBox);
    c->addWidget(preview);

    _errorBox = new QelMessageBox(QelMessageBox::Kind::error);
    c->addWidget(withGaps(_errorBox, 16, 0));
    c->addSpacing(26 - QelButton::kRoom);
    _submitButton = makeSubmitButton(QStringLiteral("Завершить и войти в QEL"), [this] { spawn(submit(), QStringLiteral("SetUsernameScreen.submit")); });
    c->addWidget(_submitButton);
    c->addSpacing(12 - QelButton::kRoom);
    _skipButton = makeTextButton(QStringLiteral("Пропустить, сделаю позже"), palette::lilac, 13);
    _skipButton->setObjectName(QStringLiteral("SkipButton"));
    connect(_skipButton, &QPushButton::clicked, this, [this] { goHome(); });
    c->addWidget(_skipButton, 0, Qt::AlignHCenter);
    focusOnArrival(this, _usernameController);
    // Must stay last, as rebuild() touches the check mark, the handle, the error box and all three
    // buttons. It also gives the handle its first text, which was created empty.
    rebuild();
}

// Trims and lower-cases before checking, so " Alex_1 " passes as "alex_1". The length may be 3 to
// 20 inclusive: "ab" is too short, and "a-b" is long enough but fails the pattern.
bool SetUsernameScreen::isValidUsername(const QString& text)
{
    // Static, so the expression is built on the first call and reused, which matters because the
    // check runs on each edit.
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]+$"));
    const QString v = text.trimmed().toLower();
    return v.size() >= 3 && v.size() <= 20 && pattern.match(v).hasMatch();
}

// Normalised exactly as in isValidUsername(), so the name that was checked is the name that is
// sent.
QString SetUsernameScreen::username() const
{
    return _usernameController->text().trimmed().toLower();
}

QString SetUsernameScreen::previewName() const
{
    return _name->text();
}

// Reads the action's own flag, last set by rebuild(); it does not depend on the page being on
// screen.
bool SetUsernameScreen::showsCheckMark() const
{
    return _check->isVisible();
}

void SetUsernameScreen::rebuild()
{
    // The mark means that the name is well formed and was not refused earlier on this page. It
    // does not mean that the name is free; that shows only on saving.
    _check->setVisible(hasValidUsername() && !_taken.contains(username()));
    const QString typed = _usernameController->text().trimmed();
    const QRgb handleColour = typed.isEmpty() ? palette::textDim : palette::lilac;
    // An empty field shows a dim sample handle; typed text is shown even while it is not yet
    // valid.
    _handle->setText(typed.isEmpty() ? QStringLiteral("@юзернейм") : QStringLiteral("@") + typed);
    _handle->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(color(handleColour).name()));
    _errorBox->setMessage(_error);
    _submitButton->setLoading(_isLoading);
    // Unlike step 1, this step cannot be skipped while a save is running.
    _skipAction->setEnabled(!_isLoading);
    _skipButton->setEnabled(!_isLoading);
}

// Shared by saving and skipping. The whole stack is replaced, so no onboarding page is left to go
// back to.
void SetUsernameScreen::goHome()
{
    _ctx.nav.replaceAll(routes::main);
}

QCoro::Task<> SetUsernameScreen::submit()
{
    if (_isLoading)
        co_return;
    // Copied before the wait: the field can be edited while the request runs, and _taken must
    // receive the name that was really sent.
    const QString username = this->username();
    if (!hasValidUsername()) {
        // _error is a plain value without a signal, so each change made here needs its own
        // rebuild().
        _error = QStringLiteral("Юзернейм от 3 до 20 символов: латиница, цифры и \"_\"");
        rebuild();
        co_return;
    }
    _isLoading = true;
    _error.reset();
    rebuild();
    // Stays empty when the save succeeds, which is what decides below between leaving the page and
    // showing an error.
    std::optional<QString> failure;
    try {
        co_await guarded(whileShown(this), saveUsername(_ctx.root.sessionRef(), username));
    } catch (const ApiError& e) {
        failure = errorText(e);
        // Status 409 is a conflict, so the name is remembered as taken. Typing another valid name
        // brings the check mark back, returning to this one does not. submit() does not consult
        // the set, so the same name can still be sent again.
        if (e.kind() == ApiError::Kind::server && e.status() == 409)
            _taken.insert(username);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure)
        goHome();
    else
        _error = failure;
    // Runs after success and failure alike; the redraw shows the error set above and enables both
    // skip buttons again.
    _isLoading = false;
    rebuild();
}

}  // namespace qel
