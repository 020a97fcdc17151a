#pragma once

#include "history_view/media_elements.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace qel {

// What the bubbles of one screen show of each attachment, by media id: its transfer, its
// decoded picture, the player's state and a video note's ring. Every element of an attachment
// shows the same; a source applies it to the elements it makes and repaints them on changed().
class MediaStates : public QObject {
    Q_OBJECT
public:
    // `wantPicture` is asked once per media id, when a photo or video note is first shown without
    // its picture: the handler is there before any element can be made.
    explicit MediaStates(std::function<void(const MediaAttachment&)> wantPicture, QObject* parent = nullptr);

    // Gives an element of an attachment its state; any other element is left as it is.
    void apply(MessageElement* element);

    void setTransfer(const QString& mediaId, const TransferState& state);
    TransferState transfer(const QString& mediaId) const { return _transfers.value(mediaId); }
    void setImage(const QString& mediaId, const QImage& image);
    bool hasImage(const QString& mediaId) const { return _images.contains(mediaId); }
    QImage image(const QString& mediaId) const { return _images.value(mediaId); }
    void setPlayback(const QString& mediaId, const PlaybackState& state);
    PlaybackState playback(const QString& mediaId) const { return _playback.value(mediaId); }
    void setRing(const QString& mediaId, const VideoNoteMessageElement::Ring& ring);
    VideoNoteMessageElement::Ring ring(const QString& mediaId) const { return _rings.value(mediaId); }

Q_SIGNALS:
    void changed(const QString& mediaId);

private:
    std::function<void(const MediaAttachment&)> _wantPicture;
    QHash<QString, TransferState> _transfers;
    QHash<QString, QImage> _images;
    QHash<QString, PlaybackState> _playback;
    QHash<QString, VideoNoteMessageElement::Ring> _rings;
    QSet<QString> _wanted;  // pictures asked for once
};

}  // namespace qel
