#pragma once

#include <QByteArray>
#include <QString>

class QJsonObject;

#include <chrono>
#include <optional>

namespace qel {

// A playable track: imported music kept in a playlist, or a voice note or audio attachment of a
// chat. Unset optional values are "none"; the defaults are those of a stored track that lacks them.
struct AudioTrack {
    QString id;  // media id for chat audio, playlist track id for music
    QString title = QStringLiteral("Без названия");
    QString author = QStringLiteral("QEL");
    std::chrono::milliseconds duration{180000};  // replaced by the player's value once known
    bool isVoice = false;                        // no advance at its end, never the floating island
    std::optional<QString> coverUrl{};           // only stored and copied
    std::optional<QString> coverPath{};          // picture file found or cut out by the tag reader
    std::optional<QByteArray> bytes{};           // audio held in memory; never stored
    std::optional<QString> filePath{};           // audio file on disk (imported music)
    std::optional<QString> url{};                // address to stream from
    QString playlistId = QStringLiteral("default");

    bool operator==(const AudioTrack&) const = default;

    // The stored form: the ten keys in the order above, null for absent values, the length in
    // whole milliseconds; the bytes are never written.
    QByteArray toJson() const;
    // Each key with its default when missing or null. A value of another kind raises FormatError.
    static AudioTrack fromJson(const QJsonObject& json);

    // A copy in which each given value replaces the old one; everything else, bytes included, stays.
    AudioTrack copyWith(std::optional<QString> newTitle = {}, std::optional<QString> newAuthor = {},
                        std::optional<std::chrono::milliseconds> newDuration = {},
                        std::optional<QString> newCoverPath = {}) const;
};

}  // namespace qel
