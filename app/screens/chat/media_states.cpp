/*
 * Keeps the state of attachments by media id and copies it onto bubbles on demand. A setter stores
 * the new value and emits changed(); an element picks the value up when apply() is next called on
 * it, so one made later shows the same as one already on screen. apply() also sets off the request
 * for a picture that is still absent.
 */
#include "screens/chat/media_states.h"

namespace qel {

MediaStates::MediaStates(std::function<void(const MediaAttachment&)> wantPicture, QObject* parent)
    : QObject(parent), _wantPicture(std::move(wantPicture))
{
}

void MediaStates::apply(MessageElement* element)
{
    auto* bubble = dynamic_cast<MediaBubble*>(element);
    if (!bubble)
        return;
    const MediaAttachment& a = bubble->attachment();
    bubble->setTransfer(_transfers.value(a.mediaId));
    const auto image = _images.constFind(a.mediaId);
    if (auto* photo = dynamic_cast<PhotoMessageElement*>(element)) {
        if (image != _images.cend())
            photo->setImage(*image);
    } else if (auto* note = dynamic_cast<VideoNoteMessageElement*>(element)) {
        if (image != _images.cend())
            note->setImage(*image);
        note->setRing(_rings.value(a.mediaId));
    } else if (auto* voice = dynamic_cast<VoiceMessageElement*>(element)) {
        voice->setPlayback(_playback.value(a.mediaId));
    } else if (auto* file = dynamic_cast<FileMessageElement*>(element)) {
        file->setPlayback(_playback.value(a.mediaId));
    }
    const MessageForm form = element->form();
    if ((form == MessageForm::photo || form == MessageForm::videoNote) && image == _images.cend()
        && !_wanted.contains(a.mediaId)) {
        // Marked before the callback runs, so a handler that leads straight back to apply(), say
        // through setTransfer(), does not ask twice. The mark stays, so a failed fetch is not
        // repeated from here.
        _wanted.insert(a.mediaId);
        if (_wantPicture)
            _wantPicture(a);
    }
}

void MediaStates::setTransfer(const QString& mediaId, const TransferState& state)
{
    _transfers.insert(mediaId, state);
    Q_EMIT changed(mediaId);
}

void MediaStates::setImage(const QString& mediaId, const QImage& image)
{
    _images.insert(mediaId, image);
    Q_EMIT changed(mediaId);
}

void MediaStates::setPlayback(const QString& mediaId, const PlaybackState& state)
{
    // An unknown id reads as a default PlaybackState, so setting that default on it emits nothing.
    if (_playback.value(mediaId) == state)
        return;
    _playback.insert(mediaId, state);
    Q_EMIT changed(mediaId);
}

void MediaStates::setRing(const QString& mediaId, const VideoNoteMessageElement::Ring& ring)
{
    _rings.insert(mediaId, ring);
    Q_EMIT changed(mediaId);
}

}  // namespace qel
