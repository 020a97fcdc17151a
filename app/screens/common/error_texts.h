#pragma once

#include "crypto/crypto_error.h"
#include "data/chat_texts.h"

#include <QString>

#include <exception>

namespace qel {

class ApiError;

// The texts the user reads for the errors the layers below raise as kinds.
inline const QString kTimeoutText = QStringLiteral(
    "Сервер не ответил вовремя (превышено время ожидания). Если сервер просыпается после простоя, повторите "
    "попытку через пару секунд.");
inline const QString kConnectionText =
    QStringLiteral("Не удалось подключиться к серверу. Проверьте интернет-соединение и повторите попытку.");
inline const QString kSessionExpiredText = QStringLiteral("Сессия истекла. Пожалуйста, войдите снова.");
inline const QString kMessageTooLongText = QStringLiteral("Сообщение слишком длинное");
inline const QString kSignInNotKeptText = QStringLiteral(
    "Вход выполнен, но сохранить его на этом устройстве не удалось: системное хранилище паролей отказало в "
    "записи. При следующем запуске нужно будет войти снова.");

QString apiErrorText(const ApiError& error);
// The server's own English texts in Russian; a text it has no translation for stays as it is, and
// an empty one becomes "Ошибка <status>".
QString localizeServerError(const QString& text, int status);
// The text of a caught error: the kind's text for ApiError, CryptoError and MessageTooLong, the
// error's own text otherwise.
QString errorText(const std::exception& e);
// The same for an error kept by a data object; the empty text for none.
QString errorText(const std::exception_ptr& error);

}  // namespace qel
