#pragma once

#include "history_view/history_source.h"
#include "history_view/message_element.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <optional>

namespace qel {

class ChannelFeed;
class MediaStates;
class PendingUploads;
struct ChannelMessage;

// The posts of a channel feed as history elements: the sender's name over the posts of others,
// the pinned post's mark, no reactions, and each attachment as `media` holds its state. Elements
// are made when the view first asks for them.
class ChannelHistorySource : public HistorySource {
    Q_OBJECT
public:
    ChannelHistorySource(ChannelFeed& feed, MediaStates& media, QString selfId, QObject* parent = nullptr);

    int count() const override;
    HistoryElement* elementAt(int index) override;
    int indexOfId(const QString& id) const override;

    MessageRow rowFor(const ChannelMessage& message) const;
    // Our attachments on their way, listed after the posts.
    void setUploads(PendingUploads* uploads);
    int postCount() const;

private:
    void refreshPinned();
    void refresh(const QString& id);
    void refreshMedia(const QString& mediaId);
    MessageElement* made(const QString& id, std::shared_ptr<MessageElement> element);

    ChannelFeed& _feed;
    MediaStates& _media;
    PendingUploads* _uploads = nullptr;
    QString _selfId;
    std::optional<QString> _pinned;
    QHash<QString, std::shared_ptr<MessageElement>> _elements;
    QHash<QString, QSet<QString>> _mediaPosts;  // media id -> ids of the posts with elements
};

}  // namespace qel
