#include "screens/channels/channel_history_source.h"

#include "data/channel_feed.h"
#include "history_view/media_elements.h"

namespace qel {

ChannelHistorySource::ChannelHistorySource(ChannelFeed& feed, QString selfId, QObject* parent)
    : HistorySource(parent), _feed(feed), _selfId(std::move(selfId)), _pinned(feed.pinnedMessageId())
{
    connect(&feed, &ChannelFeed::inserted, this, [this](int row) { Q_EMIT inserted(row, 1); });
    connect(&feed, &ChannelFeed::changed, this, [this](int row) { refresh(_feed.messages()[row].id); });
    connect(&feed, &ChannelFeed::reset, this, [this] {
        _elements.clear();
        Q_EMIT reset();
    });
    connect(&feed, &ChannelFeed::pinnedChanged, this, &ChannelHistorySource::refreshPinned);
}

int ChannelHistorySource::count() const
{
    return int(_feed.messages().size());
}

int ChannelHistorySource::indexOfId(const QString& id) const
{
    return _feed.indexOf(id);
}

MessageRow ChannelHistorySource::rowFor(const ChannelMessage& m) const
{
    MessageRow row;
    row.id = m.id;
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
    const ChannelMessage& m = _feed.messages()[index];
    std::shared_ptr<MessageElement>& element = _elements[m.id];
    if (!element) {
        element = makeMessageElement(rowFor(m));
        if (element->form() == MessageForm::photo) {
            auto* photo = static_cast<PhotoMessageElement*>(element.get());
            if (const auto it = _images.constFind(m.id); it != _images.cend())
                photo->setImage(*it);
            else if (_onPhotoShown)
                _onPhotoShown(m.id, photo->attachment());
        }
    }
    return element.get();
}

void ChannelHistorySource::refresh(const QString& id)
{
    const int row = indexOfId(id);
    if (row < 0)
        return;
    const auto it = _elements.find(id);
    if (it != _elements.end() && !(*it)->setRow(rowFor(_feed.messages()[row])))
        _elements.erase(it);  // another form: made anew when asked
    Q_EMIT changed(id);
}

void ChannelHistorySource::refreshPinned()
{
    const std::optional<QString> before = _pinned;
    _pinned = _feed.pinnedMessageId();
    if (before)
        refresh(*before);
    if (_pinned && _pinned != before)
        refresh(*_pinned);
}

void ChannelHistorySource::setImage(const QString& messageId, const QImage& image)
{
    _images.insert(messageId, image);
    const auto it = _elements.find(messageId);
    if (it == _elements.end() || (*it)->form() != MessageForm::photo)
        return;
    static_cast<PhotoMessageElement*>(it->get())->setImage(image);
    Q_EMIT changed(messageId);
}

}  // namespace qel
