/*
 * Presents a channel's posts, followed by the uploads still pending, as one indexed list of
 * history elements. Elements for posts are built when first asked for and cached by post id;
 * signals from the feed, the media states and the uploads are translated into row numbers or ids
 * of the joint list. The feed and the media states are held by reference and must outlive this
 * object.
 */
#include "screens/channels/channel_history_source.h"

#include "data/channel_feed.h"
#include "history_view/media_elements.h"
#include "screens/chat/media_states.h"
#include "screens/chat/pending_uploads.h"

namespace qel {

ChannelHistorySource::ChannelHistorySource(ChannelFeed& feed, MediaStates& media, QString selfId, QObject* parent)
    : HistorySource(parent), _feed(feed), _media(media), _selfId(std::move(selfId)), _pinned(feed.pinnedMessageId())
{
    connect(&media, &MediaStates::changed, this, &ChannelHistorySource::refreshMedia);
    connect(&feed, &ChannelFeed::inserted, this, [this](int row) { Q_EMIT inserted(row, 1); });
    connect(&feed, &ChannelFeed::removed, this, [this](int first, int count) { Q_EMIT removed(first, count); });
    connect(&feed, &ChannelFeed::changed, this, [this](int row) { refresh(_feed.messages()[row].id); });
    connect(&feed, &ChannelFeed::reset, this, [this] {
        // The caches go first, so a listener that asks for elements during reset() gets new ones.
        _elements.clear();
        _mediaPosts.clear();
        Q_EMIT reset();
    });
    connect(&feed, &ChannelFeed::pinnedChanged, this, &ChannelHistorySource::refreshPinned);
}

int ChannelHistorySource::postCount() const
{
    return int(_feed.messages().size());
}

int ChannelHistorySource::count() const
{
    return postCount() + (_uploads ? _uploads->count() : 0);
}

int ChannelHistorySource::indexOfId(const QString& id) const
{
    const int row = _feed.indexOf(id);
    if (row >= 0 || !_uploads)
        return row;
    const int upload = _uploads->indexOf(id);
    return upload < 0 ? -1 : postCount() + upload;
}

void ChannelHistorySource::setUploads(PendingUploads* uploads)
{
    _uploads = uploads;
    // Uploads come after the posts: with 20 posts, upload 0 is row 20. postCount() is read at each
    // signal because the posts change meanwhile.
    connect(uploads, &PendingUploads::inserted, this, [this](int index) { Q_EMIT inserted(postCount() + index, 1); });
    connect(uploads, &PendingUploads::removed, this, [this](int index) { Q_EMIT removed(postCount() + index, 1); });
    connect(uploads, &PendingUploads::changed, this, &HistorySource::changed);
}

MessageRow ChannelHistorySource::rowFor(const ChannelMessage& m) const
{
    MessageRow row;
    row.id = m.id;
    // An empty own id matches nothing, not even a post without a sender.
    row.isMine = !_selfId.isEmpty() && m.senderId == _selfId;
    row.text = m.content;
    row.createdAt = m.createdAt;
    if (!row.isMine)
        row.author = m.senderName;
    row.pinned = _pinned && *_pinned == m.id;
    row.reactable = false;
    return row;
}

HistoryElement* ChannelHistorySource::elementAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    // count() exceeds postCount() only when uploads are set, so the pointer is not null here.
    if (index >= postCount())
        return _uploads->elementAt(index - postCount());
    const ChannelMessage& m = _feed.messages()[index];
    const auto it = _elements.constFind(m.id);
    if (it != _elements.cend())
        return it->get();
    // The cache owns the element; the pointer returned holds until a reset or until refresh()
    // replaces it.
    return made(m.id, makeMessageElement(rowFor(m)));
}

MessageElement* ChannelHistorySource::made(const QString& id, std::shared_ptr<MessageElement> element)
{
    _elements.insert(id, element);
    // Several posts may share one media id, so each id maps to a set of posts for refreshMedia().
    if (const auto* bubble = dynamic_cast<MediaBubble*>(element.get()))
        _mediaPosts[bubble->attachment().mediaId].insert(id);
    _media.apply(element.get());
    return element.get();
}

void ChannelHistorySource::refresh(const QString& id)
{
    const int row = _feed.indexOf(id);
    if (row < 0)
        return;
    const auto it = _elements.find(id);
    if (it != _elements.end()) {
        // setRow() returning false means the element cannot take the new row, so another replaces
        // it under the same id. A post without an element yet is not built here.
        if ((*it)->setRow(rowFor(_feed.messages()[row])))
            _media.apply(it->get());
        else
            made(id, makeMessageElement(rowFor(_feed.messages()[row])));  // another form
    }
    Q_EMIT changed(id);
}

void ChannelHistorySource::refreshMedia(const QString& mediaId)
{
    // A copy, since a listener of changed() may call elementAt() and so add to the set during the
    // loop.
    const QSet<QString> ids = _mediaPosts.value(mediaId);
    for (const QString& id : ids) {
        const auto it = _elements.constFind(id);
        const auto* bubble = it != _elements.cend() ? dynamic_cast<MediaBubble*>(it->get()) : nullptr;
        if (bubble && bubble->attachment().mediaId == mediaId) {
            _media.apply(it->get());
            Q_EMIT changed(id);
        }
    }
}

void ChannelHistorySource::refreshPinned()
{
    const std::optional<QString> before = _pinned;
    // Updated before the refreshes, because rowFor() reads it. When the pin moves from A to B, A
    // is redrawn without it and B with it; an unchanged pin is refreshed once.
    _pinned = _feed.pinnedMessageId();
    if (before)
        refresh(*before);
    if (_pinned && _pinned != before)
        refresh(*_pinned);
}

}  // namespace qel
