#include "data/chat_texts.h"

#include "models/errors.h"

namespace qel {

QString cryptoFailureText(CryptoFailure failure)
{
    switch (failure) {
    case CryptoFailure::noSession: return QStringLiteral("Нет сессии с этим собеседником — сообщение нельзя расшифровать");
    case CryptoFailure::badSignature: return QStringLiteral("Подпись ключа собеседника недействительна — возможна подмена");
    case CryptoFailure::noUser: return QStringLiteral("Пользователь не авторизован");
    case CryptoFailure::selfFromOther:
        return QStringLiteral("Заметка для себя пришла от другого пользователя — сообщение отклонено");
    case CryptoFailure::sessionToSelf:
        return QStringLiteral("В чате с самим собой принимаются только заметки — сообщение отклонено");
    case CryptoFailure::replayedPrekey: return QStringLiteral("Первое сообщение этой сессии уже было принято — повтор отклонён");
    case CryptoFailure::oldSelfNote:
        return QStringLiteral("Заметка старого формата не подтверждена ключом этого аккаунта — она не показана");
    case CryptoFailure::ownTextMissing: return QStringLiteral("Текст этого сообщения не сохранён на этом устройстве");
    case CryptoFailure::general: break;
    }
    return QString();
}

QString decryptErrorText(const std::exception& error)
{
    if (dynamic_cast<const AuthenticationError*>(&error))
        return chat_text::keysMismatch;
    QString reason;
    if (const auto* crypto = dynamic_cast<const CryptoError*>(&error)) {
        if (crypto->failure() == CryptoFailure::noSession)
            return chat_text::noLocalSession;
        reason = cryptoFailureText(crypto->failure());
        if (reason.isEmpty())
            reason = crypto->message();
    } else if (dynamic_cast<const FormatError*>(&error)) {
        // A peer (or the server) sent something that is no envelope of ours.
        reason = QStringLiteral("сообщение повреждено или имеет неизвестный формат");
    } else {
        reason = QString::fromUtf8(error.what());
    }
    return chat_text::decryptErrorPrefix + QLatin1Char(' ') + reason;
}

bool isDecryptErrorText(const QString& text)
{
    return text.startsWith(chat_text::decryptErrorPrefix);
}

}  // namespace qel
