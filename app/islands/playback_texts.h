#pragma once

// What the user reads about a track that did not play: the player tells kinds, the islands words.

#include "media/playback_channel.h"

#include <QString>

#include <optional>

namespace qel {

QString playbackFailureText(const PlaybackFailure& failure);
// The snack bar's text, naming the track the queue moved on past (`skipped`) when it did.
QString playbackFailedNotice(const PlaybackFailure& failure, const std::optional<QString>& skipped);

}  // namespace qel
