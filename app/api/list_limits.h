#pragma once

#include <QtGlobal>

namespace qel::limits {

// The most entries a list answer of the server gives the program; the rest of a longer answer
// is dropped and logged. Each is far above what a person has, and small enough that a server
// sending hundreds of thousands of entries cannot drive memory beyond what the lists show.
inline constexpr qsizetype kMaxFriends = 5'000;
inline constexpr qsizetype kMaxFriendRequests = 2'000;  // each way
inline constexpr qsizetype kMaxUserSearchResults = 500;
inline constexpr qsizetype kMaxChannels = 2'000;
// Histories keep their newest messages: a conversation of 100,000 messages opens whole.
inline constexpr qsizetype kMaxHistoryMessages = 100'000;
inline constexpr qsizetype kMaxChannelMessages = 100'000;
inline constexpr qsizetype kMaxReactions = 100'000;
inline constexpr qsizetype kMaxAdminUsers = 100'000;

}  // namespace qel::limits
