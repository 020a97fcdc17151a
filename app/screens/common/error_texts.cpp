/*
 * Turns errors from the network, crypto and message layers into the Russian sentences the user
 * reads. errorText tests the dynamic type of the exception and passes an ApiError on to
 * apiErrorText, which picks a text by kind and sends plain server errors through the translation
 * table in localizeServerError. What matches none of these falls back to the exception's own
 * what() text. Nothing here keeps state beyond that constant table.
 */
#include "screens/common/error_texts.h"

#include "models/errors.h"
#include "net/api_error.h"

#include <QHash>

namespace qel {

// The lookup ignores outer blanks and letter case, so " Invalid Credentials " still finds its
// entry; the table keys must therefore be written in lower case.
QString localizeServerError(const QString& text, int status)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("invalid credentials"), QStringLiteral("Неверный логин, почта или пароль")},
        {QStringLiteral("email not verified"), QStringLiteral("Email не подтверждён")},
        {QStringLiteral("incorrect code"), QStringLiteral("Неверный код подтверждения")},
        {QStringLiteral("code expired, request a new one"), QStringLiteral("Срок действия кода истёк, запросите новый")},
        {QStringLiteral("no verification code found, request a new one"),
         QStringLiteral("Код подтверждения не найден, запросите новый")},
        {QStringLiteral("email already verified"), QStringLiteral("Email уже подтверждён")},
        {QStringLiteral("user has no email"), QStringLiteral("К аккаунту не привязан email")},
        {QStringLiteral("username already taken"), QStringLiteral("Этот @username уже занят")},
        {QStringLiteral("login must be at least 3 characters"), QStringLiteral("Логин должен содержать минимум 3 символа")},
        {QStringLiteral("password must be at least 8 characters"),
         QStringLiteral("Пароль должен содержать минимум 8 символов")},
        {QStringLiteral("invalid email"), QStringLiteral("Введите корректный email адрес")},
        {QStringLiteral("account is banned"), QStringLiteral("Аккаунт заблокирован")},
    };
    const QString trimmed = text.trimmed();
    const QString lower = trimmed.toLower();
    const auto it = table.constFind(lower);
    if (it != table.cend())
        return *it;
    // Matched by its beginning, so the wording after the range may vary.
    if (lower.startsWith(QLatin1String("username must be 3-20")))
        return QStringLiteral("Имя пользователя должно содержать 3–20 символов (латиница, цифры и \"_\")");
    // Returns the trimmed text with its original letter case, not the lowered copy used for the
    // lookup.
    if (!trimmed.isEmpty())
        return trimmed;
    return QStringLiteral("Ошибка %1").arg(status);
}

QString apiErrorText(const ApiError& error)
{
    switch (error.kind()) {
    case ApiError::Kind::timeout: return kTimeoutText;
    case ApiError::Kind::connection: return kConnectionText;
    case ApiError::Kind::sessionExpired: return kSessionExpiredText;
    case ApiError::Kind::emailNotVerified: return QStringLiteral("Email не подтверждён");
    case ApiError::Kind::forbidden:
        // The server's own words, as they are.
        return error.serverText().isEmpty() ? QStringLiteral("Доступ запрещён") : error.serverText();
    case ApiError::Kind::server: return localizeServerError(error.serverText(), error.status());
    case ApiError::Kind::invalidId: return QStringLiteral("Некорректный идентификатор");
    case ApiError::Kind::closed: return kSessionExpiredText;
    case ApiError::Kind::tooLarge: return QStringLiteral("Сервер прислал слишком большой ответ — он не принят");
    }
    // Reached only by a kind value that has no case above.
    return QString::fromUtf8(error.what());
}

QString errorText(const std::exception& e)
{
    if (const auto* api = dynamic_cast<const ApiError*>(&e))
        return apiErrorText(*api);
    if (dynamic_cast<const MessageTooLong*>(&e))
        return kMessageTooLongText;
    if (const auto* crypto = dynamic_cast<const CryptoError*>(&e)) {
        const QString text = cryptoFailureText(crypto->failure());
        // A failure with no text of its own goes on to what() below.
        if (!text.isEmpty())
            return text;
    }
    return QString::fromUtf8(e.what());
}

QString errorText(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined, so "no error" has to leave first.
    if (!error)
        return QString();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, the exception keeps its dynamic type, which the casts in the other
        // overload depend on.
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Неизвестная ошибка");
    }
}

}  // namespace qel
