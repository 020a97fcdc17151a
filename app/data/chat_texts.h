#pragma once

#include "crypto/crypto_error.h"

#include <QString>

#include <exception>

namespace qel {

// The texts a direct chat keeps in place of a plaintext it does not have. They are stored with
// the history, so they are part of what the local store holds, not only of what a screen shows.
namespace chat_text {
inline const QString otherDevice = QStringLiteral("(отправлено на другом устройстве)");
inline const QString decryptErrorPrefix = QStringLiteral("⚠️ Не удалось расшифровать:");
inline const QString keysMismatch = QStringLiteral(
    "⚠️ Не удалось расшифровать: ключи сессии не совпадают (сообщение отправлено для другой установки приложения)");
inline const QString noLocalSession =
    QStringLiteral("⚠️ Не удалось расшифровать: нет локальной сессии шифрования (переустановка или сброс ключей)");
}  // namespace chat_text

// What an encryption failure means for the user; empty where the kind says no more than "failed".
QString cryptoFailureText(CryptoFailure failure);

// The substitute text of a message that could not be decrypted.
QString decryptErrorText(const std::exception& error);
bool isDecryptErrorText(const QString& text);

}  // namespace qel
