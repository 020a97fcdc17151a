/*
 * Builds a profile page with an identity header above an edit card, and saves the display name,
 * username and bio separately, each through its own button. The constructor creates the widgets
 * and fills the edit fields once, then bindSession subscribes to the session's account and
 * connection and has refreshHeader fill the header. That binding must come after the labels exist,
 * and it is repeated whenever the root reports another session. Later account changes redraw only
 * the header, so text being typed is left alone. The three save methods share one coroutine, which
 * uses the button's loading state as its guard and one error box for failures.
 */
#include "screens/profile/profile_screen.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/connection_state.h"
#include "screens/auth/auth_form.h"
#include "screens/common/error_texts.h"
#include "screens/common/page_frame.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_message_box.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

namespace qel {

namespace {

// The violet camera mark over the avatar's lower right corner; it has no action.
class CameraMark : public QWidget {
public:
    explicit CameraMark(QWidget* parent) : QWidget(parent) { setFixedSize(28, 28); }

protected:
    // The ellipse is inset by half the pen width, because a stroke is centred on its path. For the
    // 28 pixel widget that gives a 26 pixel circle starting at 1, whose 2 pixel outline just
    // reaches the edges instead of being clipped.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color(palette::midnight), 2));
        p.setBrush(color(palette::violet));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        paintIcon(p, QRectF(rect()), QStringLiteral("photo_camera"), IconStyle::rounded, 15, Qt::white);
    }
};

QLabel* profileFieldLabel(const QString& text)
{
    return makeText(text, 13, 600, palette::textSecondary);
}

QelButton* saveButton(const QString& label, qreal width, qreal height, std::function<void()> onPressed)
{
    auto* b = new QelButton(label, std::move(onPressed));
    b->setButtonWidth(width);
    b->setButtonHeight(height);
    return b;
}

// The column inside one of the screen's rounded cards.
QVBoxLayout* cardColumn(QelCard* card, QMargins padding)
{
    card->setRadius(24);
    card->setPadding(padding);
    auto* inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(inner);
    // The card already applies the padding, so the style's default layout margins must not be
    // added to it.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    card->setChild(inner);
    return column;
}

// A missing user, an absent name and an empty name all give the same fallback. It is for display
// only: the edit field takes the stored value itself, so the fallback can't be saved by accident.
QString currentName(const AppUser* u)
{
    return u && u->displayName && !u->displayName->isEmpty() ? *u->displayName : QStringLiteral("Пользователь");
}

}  // namespace

ProfileScreen::ProfileScreen(ScreenContext context, bool pushed, QWidget* parent) : QWidget(parent), _ctx(context)
{
    setObjectName(QStringLiteral("ProfileScreen"));
    // Stays empty unless the screen was pushed, so otherwise the app bar is given no action for
    // going back.
    std::function<void()> back;
    if (pushed)
        back = [this] { _ctx.nav.close(this); };
    QVBoxLayout* column =
        buildScrollPage(this, 0.8, 0.6, makeAppBar(QStringLiteral("Профиль"), back).bar, 540, QMargins(20, 12, 20, 24)).column;

    Session* session = _ctx.root.session();
    const AppUser* u = session ? &session->account().user() : nullptr;

    // The identity card.
    auto* identity = new QelCard;
    QVBoxLayout* idColumn = cardColumn(identity, QMargins(20, 24, 20, 22));
    auto* avatarBox = new QWidget;
    avatarBox->setFixedSize(92, 92);
    _avatar = new QelAvatar(currentName(u), 88, false, true, avatarBox);
    auto* camera = new CameraMark(avatarBox);
    // The box is 92 wide and the mark 28, which puts it at (64, 64). It is created after the
    // avatar under the same parent, so Qt stacks it on top.
    camera->move(avatarBox->width() - camera->width(), avatarBox->height() - camera->height());
    idColumn->addWidget(avatarBox, 0, Qt::AlignHCenter);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addStretch();
    _name = makeText(QString(), 20, 700, palette::textPrimary, FontFamily::manrope);
    _name->setObjectName(QStringLiteral("ProfileName"));
    nameRow->addWidget(_name);
    // A permanent holder for the badge: refreshHeader replaces the badge inside it without
    // disturbing its place in the row.
    _badgeSlot = new QWidget;
    _badgeSlot->setLayout(new QHBoxLayout);
    _badgeSlot->layout()->setContentsMargins(0, 0, 0, 0);
    nameRow->addWidget(_badgeSlot, 0, Qt::AlignVCenter);
    nameRow->addStretch();
    idColumn->addLayout(nameRow);
    _username = makeText(QString(), 13.5, 500, palette::lilac);
    _username->setObjectName(QStringLiteral("ProfileUsername"));
    _username->setAlignment(Qt::AlignHCenter);
    // Keeps the line's height when there is no username, so the card doesn't shrink and grow as
    // the text comes and goes.
    _username->setMinimumHeight(18);
    idColumn->addWidget(_username);
    column->addWidget(identity);
    column->addSpacing(16);

    _errorBox = new QelMessageBox(QelMessageBox::Kind::error);
    _errorBox->setObjectName(QStringLiteral("ProfileError"));
    column->addWidget(_errorBox);
    column->addSpacing(12);

    // The edit card.
    auto* editCard = new QelCard;
    QVBoxLayout* edit = cardColumn(editCard, QMargins(20, 20, 20, 20));
    edit->addWidget(new QelEyebrow(QStringLiteral("ДАННЫЕ ПРОФИЛЯ")));
    edit->addSpacing(6);

    edit->addWidget(profileFieldLabel(QStringLiteral("Отображаемое имя")));
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(10);
    _nameField = makeField(QStringLiteral("Ваше имя"), QString());
    _nameField->setObjectName(QStringLiteral("NameField"));
    _nameField->setText(u ? u->displayName.value_or(QString()) : QString());
    nameLine->addWidget(_nameField, 1);
    _nameButton = saveButton(QStringLiteral("Сохранить"), 120, 44, [this] { spawn(saveName(), QStringLiteral("ProfileScreen.saveName")); });
    _nameButton->setObjectName(QStringLiteral("SaveNameButton"));
    nameLine->addWidget(_nameButton);
    edit->addLayout(nameLine);
    edit->addSpacing(10);

    edit->addWidget(profileFieldLabel(QStringLiteral("Юзернейм")));
    auto* usernameLine = new QHBoxLayout;
    usernameLine->setSpacing(10);
    _usernameField = makeField(QStringLiteral("username"), QString());
    _usernameField->setObjectName(QStringLiteral("UsernameField"));
    _usernameField->setText(u ? u->username.value_or(QString()) : QString());
    // The fixed "@ " before the text.
    auto* at = makeText(QStringLiteral("@ "), 14, 600, palette::lilac);
    // The prefix is a child laid over the field and not part of its text, so saveUsername reads
    // the name without it. The left text margin set below makes room for the label's width plus 4
    // pixels, and mouse transparency lets a click on it reach the field.
    at->setParent(_usernameField);
    at->move(14, 0);
    at->setFixedHeight(_usernameField->sizeHint().height());
    at->setAttribute(Qt::WA_TransparentForMouseEvents);
    _usernameField->setTextMargins(at->sizeHint().width() + 4, 0, 0, 0);
    usernameLine->addWidget(_usernameField, 1);
    _usernameButton =
        saveButton(QStringLiteral("Сохранить"), 120, 44, [this] { spawn(saveUsername(), QStringLiteral("ProfileScreen.saveUsername")); });
    _usernameButton->setObjectName(QStringLiteral("SaveUsernameButton"));
    usernameLine->addWidget(_usernameButton);
    edit->addLayout(usernameLine);
    edit->addSpacing(10);

    edit->addWidget(profileFieldLabel(QStringLiteral("О себе (Био)")));
    _bioField = new QPlainTextEdit;
    _bioField->setObjectName(QStringLiteral("BioField"));
    _bioField->setPlaceholderText(QStringLiteral("Пара слов о себе..."));
    _bioField->setFont(themeFont(FontFamily::dmSans, 14));
    // Tab moves on to the next widget instead of inserting a tab character into the bio.
    _bioField->setTabChangesFocus(true);
    _bioField->setPlainText(u ? u->bio.value_or(QString()) : QString());
    // Three lines high; longer text scrolls inside.
    const int line = _bioField->fontMetrics().lineSpacing();
    // Three line spacings, the document margin at top and bottom, and 14 extra pixels. With a
    // spacing of 18 and a margin of 4 that is 54 + 8 + 14 = 76.
    _bioField->setFixedHeight(3 * line + 2 * int(_bioField->document()->documentMargin()) + 14);
    edit->addWidget(_bioField);
    auto* bioLine = new QHBoxLayout;
    _counter = makeText(QString(), 11.5, 500, palette::textDim);
    _counter->setObjectName(QStringLiteral("BioCounter"));
    bioLine->addWidget(_counter);
    bioLine->addStretch();
    _bioButton = saveButton(QStringLiteral("Сохранить био"), 150, 40, [this] { spawn(saveBio(), QStringLiteral("ProfileScreen.saveBio")); });
    _bioButton->setObjectName(QStringLiteral("SaveBioButton"));
    bioLine->addWidget(_bioButton);
    edit->addLayout(bioLine);
    connect(_bioField, &QPlainTextEdit::textChanged, this, [this] {
        QString text = _bioField->toPlainText();
        if (text.size() > kBioLimit) {
            // Typed or pasted past the limit: the text stops there (never inside a character).
            int cut = kBioLimit;
            // QString counts UTF-16 units, so a character made of a surrogate pair may straddle
            // the limit. If its first half is the last unit kept, that half is dropped too and the
            // text ends one unit below the limit.
            if (text.at(cut - 1).isHighSurrogate())
                --cut;
            text.truncate(cut);
            // Without the blocker, setPlainText would emit textChanged and enter this handler
            // again. It also resets the cursor to the start, hence the move to the end.
            const QSignalBlocker block(_bioField);
            _bioField->setPlainText(text);
            _bioField->moveCursor(QTextCursor::End);
        }
        // Runs after any cut, so the count matches what the field now holds.
        _counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kBioLimit));
    });
    // The handler was connected after the stored bio was set, so the first count has to be written
    // here.
    _counter->setText(QStringLiteral("%1/%2").arg(_bioField->toPlainText().size()).arg(kBioLimit));
    column->addWidget(editCard);

    bindSession(session);
    connect(&_ctx.root, &AppRoot::sessionChanged, this, [this](Session* s) { bindSession(s); });
}

// Accepts null, which leaves the screen without a session and the header on its fallback texts.
// The old subscriptions are dropped first, so binding the same session twice doesn't double them.
// The held shared pointer keeps the old session's objects valid for that disconnect even if the
// root has let go of it. shared_from_this requires the session to be owned by a shared pointer
// already.
void ProfileScreen::bindSession(Session* session)
{
    if (_session) {
        disconnect(&_session->account(), nullptr, this, nullptr);
        disconnect(&_session->connection(), nullptr, this, nullptr);
    }
    _session = session ? session->shared_from_this() : nullptr;
    if (session) {
        connect(&session->account(), &Account::changed, this, [this] { refreshHeader(); });
        connect(&session->connection(), &ConnectionState::changed, this, [this](bool online) { _avatar->setOnline(online); });
    }
    refreshHeader();
}

void ProfileScreen::refreshHeader()
{
    const AppUser* u = _session ? &_session->account().user() : nullptr;
    const QString name = currentName(u);
    _avatar->setName(name);
    _avatar->setOnline(showsOnline());
    _name->setText(name);
    // The first call finds the layout empty; takeAt then returns null and the delete does nothing.
    // Later it frees only the layout item, so the badge widget is deleted separately below.
    delete _badgeSlot->layout()->takeAt(0);
    // Direct children only: a recursive search would also list widgets nested in the badge, which
    // die with it and would then be deleted twice.
    qDeleteAll(_badgeSlot->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    _badgeSlot->layout()->addWidget(new QelUserBadge(u ? u->badge : std::nullopt, 15));
    _username->setText(u && u->username && !u->username->isEmpty() ? QStringLiteral("@") + *u->username : QString());
}

bool ProfileScreen::showsOnline() const
{
    return _session && _session->connection().isConnected();
}

QString ProfileScreen::headerName() const
{
    return _name->text();
}

QString ProfileScreen::headerUsername() const
{
    return _username->text();
}

QString ProfileScreen::bioCounter() const
{
    return _counter->text();
}

// Passing nullopt clears the message. The box is given the member, since the parameter has been
// moved from by then.
void ProfileScreen::setError(std::optional<QString> error)
{
    _error = std::move(error);
    _errorBox->setMessage(_error);
}

QelButton*& ProfileScreen::buttonOf(Field field)
{
    switch (field) {
    case Field::name: return _nameButton;
    case Field::username: return _usernameButton;
    case Field::bio: break;
    }
    return _bioButton;
}

// This and the next two are plain functions that hand on the task of save, not coroutines of their
// own.
QCoro::Task<> ProfileScreen::saveName()
{
    return save(Field::name);
}

QCoro::Task<> ProfileScreen::saveUsername()
{
    return save(Field::username);
}

QCoro::Task<> ProfileScreen::saveBio()
{
    return save(Field::bio);
}

// Each field is guarded by its own button: a second press while its save is running returns at
// once, but another field may be saved meanwhile. Without a session it reports the expiry and
// leaves before the button is set to loading, so the button can't stay busy.
QCoro::Task<> ProfileScreen::save(Field field)
{
    QelButton* button = buttonOf(field);
    if (button->isLoading())
        co_return;
    // Held in the coroutine's frame across the await, so the account reference below stays valid
    // even if the root changes session meanwhile.
    const std::shared_ptr<Session> session = _ctx.root.sessionRef();
    if (!session) {
        setError(kSessionExpiredText);
        co_return;
    }
    button->setLoading(true);
    setError(std::nullopt);
    // Only the blanks around it go; the server judges the rest, an empty text included.
    const QString text = field == Field::name       ? _nameField->text().trimmed()
                         : field == Field::username ? _usernameField->text().trimmed()
                                                    : _bioField->toPlainText().trimmed();
    Account& account = session->account();
    // Only the chosen branch is evaluated, so exactly one setter is called.
    QCoro::Task<> saving = field == Field::name       ? account.setDisplayName(text)
                           : field == Field::username ? account.setUsername(text)
                                                      : account.setBio(text);
    const ShowFailure show = [this](const QString& failure) { setError(failure); };
    const bool saved = co_await reported(whileShown(this), keeping(session, std::move(saving)), show);
    // Only the snack bar is shown here; the header gets new values through Account::changed.
    if (saved) {
        const QString done = field == Field::name       ? QStringLiteral("Имя обновлено")
                             : field == Field::username ? QStringLiteral("Юзернейм обновлён")
                                                        : QStringLiteral("Информация о себе обновлена");
        QelSnackBar::show(this, done, 4000);
    }
    // Reached whether the save succeeded or was reported as failed, so the button can be pressed
    // again in both cases.
    buttonOf(field)->setLoading(false);
}

}  // namespace qel
