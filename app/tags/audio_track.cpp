/*
 * Converts a track to and from its stored JSON and makes altered copies. Both directions must use
 * the same key names, since a renamed key would read back as its default. Audio held in memory
 * does not survive the round trip, so a track that had it compares unequal to its reloaded self.
 */
#include "tags/audio_track.h"

#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QJsonObject>

namespace qel {

namespace {

// Writes an explicit null for an unset value, so the key is still present and an empty string
// stays distinct from none.
QJsonValue textOrNull(const std::optional<QString>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

}  // namespace

QByteArray AudioTrack::toJson() const
{
    return JsonWriter()
        .put(QStringLiteral("id"), id)
        .put(QStringLiteral("title"), title)
        .put(QStringLiteral("author"), author)
        .put(QStringLiteral("durationMs"), double(duration.count()))
        .put(QStringLiteral("isVoice"), isVoice)
        .put(QStringLiteral("coverUrl"), textOrNull(coverUrl))
        .put(QStringLiteral("coverPath"), textOrNull(coverPath))
        .put(QStringLiteral("filePath"), textOrNull(filePath))
        .put(QStringLiteral("url"), textOrNull(url))
        .put(QStringLiteral("playlistId"), playlistId)
        .toJson();
}

AudioTrack AudioTrack::fromJson(const QJsonObject& json)
{
    AudioTrack track;
    track.id = json::optString(json, QStringLiteral("id")).value_or(track.id);
    track.title = json::optString(json, QStringLiteral("title")).value_or(track.title);
    track.author = json::optString(json, QStringLiteral("author")).value_or(track.author);
    // Without a stored length the track keeps the 180000 ms default from its declaration.
    if (const auto ms = json::optInt(json, QStringLiteral("durationMs")))
        track.duration = std::chrono::milliseconds(*ms);
    track.isVoice = json::optBool(json, QStringLiteral("isVoice"), false);
    // The optional fields take the result as it is, with no default, so a missing key and a null
    // both load as none.
    track.coverUrl = json::optString(json, QStringLiteral("coverUrl"));
    track.coverPath = json::optString(json, QStringLiteral("coverPath"));
    track.filePath = json::optString(json, QStringLiteral("filePath"));
    track.url = json::optString(json, QStringLiteral("url"));
    track.playlistId = json::optString(json, QStringLiteral("playlistId")).value_or(track.playlistId);
    return track;
}

// An unset argument means "keep", so this cannot clear a cover path back to none. An empty string
// counts as given and does replace the old value.
AudioTrack AudioTrack::copyWith(std::optional<QString> newTitle, std::optional<QString> newAuthor,
                                std::optional<std::chrono::milliseconds> newDuration,
                                std::optional<QString> newCoverPath) const
{
    AudioTrack copy = *this;
    if (newTitle)
        copy.title = *newTitle;
    if (newAuthor)
        copy.author = *newAuthor;
    if (newDuration)
        copy.duration = *newDuration;
    if (newCoverPath)
        copy.coverPath = *newCoverPath;
    return copy;
}

}  // namespace qel
