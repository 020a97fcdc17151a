#pragma once

#include "history_view/history_source.h"
#include "history_view/message_element.h"

#include <QHash>
#include <QImage>

#include <functional>
#include <memory>
#include <optional>

namespace qel {

class ChannelFeed;
struct ChannelMessage;

// The posts of a channel feed as history elements: the sender's name over the posts of others,
// the pinned post's mark, no reactions. Elements are made when the view first asks for them.
class ChannelHistorySource : public HistorySource {
    Q_OBJECT
public:
    ChannelHistorySource(ChannelFeed& feed, QString selfId, QObject* parent = nullptr);

    int count() const override;
    HistoryElement* elementAt(int index) override;
    int indexOfId(const QString& id) const override;

    MessageRow rowFor(const ChannelMessage& message) const;
    // A photo's picture once downloaded.
    void setImage(const QString& messageId, const QImage& image);
    // Called for every photo element made, so that its picture can be fetched.
    void setOnPhotoShown(std::function<void(const QString& messageId, const MediaAttachment&)> f)
    {
        _onPhotoShown = std::move(f);
    }

private:
    void refreshPinned();
    void refresh(const QString& id);

    ChannelFeed& _feed;
    QString _selfId;
    std::optional<QString> _pinned;
    QHash<QString, std::shared_ptr<MessageElement>> _elements;
    QHash<QString, QImage> _images;
    std::function<void(const QString&, const MediaAttachment&)> _onPhotoShown;
};

}  // namespace qel
