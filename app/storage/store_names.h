#pragma once

#include <QString>

// The names of the local store's values in the preferences, as other parts of the program (the
// key vault restore) rely on them.
namespace qel::store_names {

inline QString chat(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:chats:") + owner + QLatin1Char(':') + peerId;
}
inline QString plains(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:plains:") + owner + QLatin1Char(':') + peerId;
}
inline QString tail(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:tail:") + owner + QLatin1Char(':') + peerId;
}
inline QString channel(const QString& owner, const QString& channelId)
{
    return QStringLiteral("qel:chan:") + owner + QLatin1Char(':') + channelId;
}
inline QString reactions(const QString& owner, const QString& peerId)
{
    return QStringLiteral("qel:react:") + owner + QLatin1Char(':') + peerId;
}
inline QString friends(const QString& owner)
{
    return QStringLiteral("qel:friends:") + owner;
}
inline QString channels(const QString& owner)
{
    return QStringLiteral("qel:channels:") + owner;
}

}  // namespace qel::store_names
