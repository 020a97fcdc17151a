/*
 * Asks for the master password and restores the user's keys from the copy kept on the server.
 * open() builds the prompt and puts it in a modal; submit() then marks it busy and spawns run() on
 * the session's steps, and run() waits for restoreVault(). That helper turns exceptions into a
 * VaultRestore, so run() only has to choose between three endings: restored, vault gone, or stay
 * open for another try. The busy flag keeps a second restore from starting while one runs.
 */
#include "screens/main/vault_prompt.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/session.h"
#include "crypto/crypto_error.h"
#include "e2ee/vault_service.h"
#include "screens/common/error_texts.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/key_stops.h"
#include "widgets/qel_button.h"
#include "widgets/qel_message_box.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace qel {

namespace {

// At most one of done and vaultGone is true. Both false means that an exception ended the restore,
// and failure then holds the text to show.
struct VaultRestore {
    bool done = false;
    bool vaultGone = false;  // the server keeps no vault any more
    QString failure;
};

// The restore with the master password, which is wiped once it has been used, whatever becomes
// of the dialog.
QCoro::Task<VaultRestore> restoreVault(std::shared_ptr<Session> session, QString password)
{
    // Both parameters are taken by value, so the coroutine keeps its own hold on the session while
    // it waits, even if the dialog goes away meanwhile.
    VaultRestore restore;
    try {
        // A plain false, with no exception, means there is nothing to restore from: done stays
        // false, vaultGone becomes true, and run() treats that as final.
        restore.done = co_await session->vault().restoreKeys(password);
        restore.vaultGone = !restore.done;
        if (restore.vaultGone)
            restore.failure = QStringLiteral("Ошибка восстановления: на сервере больше нет копии Key Vault");
    } catch (const AuthenticationError&) {
        // Both flags stay false here and in the handler below, which is what makes run() keep the
        // dialog open.
        restore.failure = QStringLiteral("Неверный мастер-пароль");
    } catch (const std::exception& e) {
        restore.failure = QStringLiteral("Ошибка восстановления: ") + errorText(e);
    }
    password.fill(QLatin1Char(' '));
    co_return restore;
}

// The title's leading icon.
class TitleIcon : public QWidget {
public:
    TitleIcon() { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        paintIcon(p, QRectF(rect()), QStringLiteral("cloud_download"), IconStyle::rounded, 22, color(palette::violet));
    }
};

}  // namespace

VaultPrompt* VaultPrompt::open(QWidget* context, std::shared_ptr<Session> session)
{
    auto* prompt = new VaultPrompt(std::move(session));
    QelModal* modal = QelModal::open(context, prompt);
    // When no modal could be opened the prompt is deleted here, so callers must expect null.
    if (!modal) {
        delete prompt;
        return nullptr;
    }
    modal->setDismissible(false);
    prompt->_modal = modal;
    prompt->_password->setFocus();
    return prompt;
}

VaultPrompt::VaultPrompt(std::shared_ptr<Session> session) : _session(std::move(session))
{
    setObjectName(QStringLiteral("VaultPrompt"));
    setLook(16, color(0xFF0E1017), color(palette::hairline));
    setProperty("qelPreferredSize", QSize(440, 300));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(0);

    auto* title = new QHBoxLayout;
    title->setSpacing(10);
    title->addWidget(new TitleIcon);
    title->addWidget(makeText(QStringLiteral("Восстановление истории"), 16, 700, palette::textPrimary, FontFamily::dmSans, true), 1);
    column->addLayout(title);
    column->addSpacing(16);

    auto* body = makeText(QStringLiteral("На сервере обнаружена зашифрованная копия Key Vault. Введите мастер-пароль, чтобы "
                                         "восстановить переписки и ключи шифрования на этом устройстве."),
                          13, 400, palette::textSecondary, FontFamily::dmSans, true);
    column->addWidget(body);
    column->addSpacing(16);

    _password = new QLineEdit;
    _password->setObjectName(QStringLiteral("MasterPasswordField"));
    _password->setPlaceholderText(QStringLiteral("Мастер-пароль"));
    _password->setEchoMode(QLineEdit::Password);
    _password->setFont(themeFont(FontFamily::dmSans, 14));
    _password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    connect(_password, &QLineEdit::returnPressed, this, &VaultPrompt::submit);
    // textEdited fires for the user's typing, not for setText(). _error is created further down,
    // which is fine because the lambda reads it only once the user types.
    connect(_password, &QLineEdit::textEdited, this, [this] { _error->setMessage(std::nullopt); });
    column->addWidget(_password);
    column->addSpacing(10);

    _error = new QelMessageBox(QelMessageBox::Kind::error);
    _error->setObjectName(QStringLiteral("VaultPromptError"));
    column->addWidget(_error);
    // The stretch takes the spare height and so holds the buttons at the bottom; the 12 pixels
    // after it remain as a gap when there is none to spare.
    column->addStretch();
    column->addSpacing(12);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch();
    _later = new QPushButton(QStringLiteral("Позже"));
    _later->setObjectName(QStringLiteral("VaultLaterButton"));
    _later->setProperty("flat", true);
    _later->setCursor(Qt::PointingHandCursor);
    makeButtonStop(_later, 999);  // a pill
    connect(_later, &QPushButton::clicked, this, &VaultPrompt::dismiss);
    actions->addWidget(_later);
    _restore = new QelButton(QStringLiteral("Восстановить"), [this] { submit(); });
    _restore->setObjectName(QStringLiteral("VaultRestoreButton"));
    _restore->setButtonHeight(42);
    _restore->setButtonWidth(150);
    actions->addWidget(_restore);
    column->addLayout(actions);
}

void VaultPrompt::dismiss()
{
    // _modal is a QPointer: once the modal has been destroyed it is null and a late call does
    // nothing.
    if (_modal)
        _modal->dismiss();
}

// The modal is not dismissible, so disabling "Позже" as well leaves the user no button to close
// the dialog with while a restore runs.
void VaultPrompt::setBusy(bool busy)
{
    _busy = busy;
    _restore->setLoading(busy);
    _password->setEnabled(!busy);
    _later->setEnabled(!busy);
}

void VaultPrompt::submit()
{
    // The master password is used exactly as typed; only an empty field does nothing.
    const QString password = _password->text();
    if (_busy || password.isEmpty())
        return;
    // Set before the spawn, so that another submit() already finds _busy true.
    setBusy(true);
    _error->setMessage(std::nullopt);
    _session->steps().spawn(run(password), QStringLiteral("key vault restore"));
}

QCoro::Task<> VaultPrompt::run(QString password)
{
    const VaultRestore restore = co_await guarded(this, restoreVault(_session, std::move(password)));
    // This comes before the branches because setFocus() below has no effect on a disabled field.
    setBusy(false);
    if (restore.done) {
        // Emitted before dismiss(), so directly connected listeners run while the dialog is still
        // up.
        Q_EMIT restored();
        dismiss();
    } else if (restore.vaultGone) {
        Q_EMIT failed(restore.failure);
        dismiss();
    } else {
        // A wrong password or a failure worth another try: said here, the dialog stays.
        _error->setMessage(restore.failure);
        // Disabling the field took the focus from it, so it is given back, with the old text
        // selected for typing to replace.
        _password->selectAll();
        _password->setFocus();
    }
}

}  // namespace qel
