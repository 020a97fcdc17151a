#pragma once

#include "models/iso_time.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qel {

// Event records built from the server's real-time frames.
struct MessagesReadEvent {
    QString readerId;
    QStringList messageIds;
    IsoTime readAt;

    bool operator==(const MessagesReadEvent&) const = default;
};

struct CallSignalEvent {
    QString fromId;
    QString callId;
    QString action;
    std::optional<QString> extra;  // JSON text read by the call service

    bool operator==(const CallSignalEvent&) const = default;
};

struct MessageReactionEvent {
    QString messageId;
    QString userId;
    QString peerId;
    QString emoji;
    bool added = false;

    bool operator==(const MessageReactionEvent&) const = default;
};

}  // namespace qel
