/*
 * Turns the kind of a playback failure into the Russian sentence the user reads, adding the path
 * or system message where it helps. The notice builds on that sentence and puts the title of a
 * skipped track in front.
 */
#include "islands/playback_texts.h"

namespace qel {

QString playbackFailureText(const PlaybackFailure& failure)
{
    using Kind = PlaybackFailure::Kind;
    switch (failure.kind) {
    case Kind::undecodable:
        return QStringLiteral("Система не может декодировать этот аудиофайл");
    case Kind::network:
        return QStringLiteral("Аудио не удалось загрузить по сети");
    case Kind::accessDenied:
        return QStringLiteral("Нет доступа к аудиофайлу");
    case Kind::notOpened:
        return QStringLiteral("Аудиофайл не открылся вовремя");
    case Kind::froze:
        return QStringLiteral("Воспроизведение остановилось и не возобновилось");
    case Kind::missingFile:
        return QStringLiteral("Файл не найден на диске: ") + failure.detail;
    case Kind::noSource:
        return QStringLiteral("Не указан источник аудиофайла");
    case Kind::folderUnavailable:
        return QStringLiteral("Папка для аудио недоступна: ") + failure.detail;
    case Kind::notWritten:
        return QStringLiteral("Не удалось записать аудиофайл: ") + failure.detail;
    case Kind::notSeekable:  // a refused seek goes to the log only
    case Kind::other:
        break;
    }
    // Kinds without a sentence of their own show the raw detail, which may be empty.
    return failure.detail;
}

QString playbackFailedNotice(const PlaybackFailure& failure, const std::optional<QString>& skipped)
{
    const QString text = playbackFailureText(failure);
    // Both values go in with one call, so a "%2" inside a title is not taken for a placeholder.
    return skipped ? QStringLiteral("«%1» пропущен: %2").arg(*skipped, text) : text;
}

}  // namespace qel
