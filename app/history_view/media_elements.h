#pragma once

#include "history_view/message_element.h"

#include <QImage>

namespace qel {

// A fetch or save of an attachment's bytes, or the upload of our own, as the screen reports it.
struct TransferState {
    bool busy = false;
    std::optional<qreal> progress;  // 0..1 when the size is known
    bool failed = false;            // a display download failed
    bool cancellable = false;       // the running transfer can be stopped from the bubble
    bool outgoing = false;          // our upload, not a message yet: no play or download
    bool sendFailed = false;        // that upload failed: it can be sent again or dropped
    bool operator==(const TransferState&) const = default;
};

// The player's state as far as one voice note or audio file is concerned.
struct PlaybackState {
    bool current = false;  // the player's track is this attachment
    bool playing = false;
    qint64 positionMs = 0;
    qint64 durationMs = 0;  // the player's; 0 while unknown
    bool operator==(const PlaybackState&) const = default;
};

// The attachment of a message, in one of four forms (file card, photo, voice note, video note):
// the parts every form shares, its descriptor and its transfer state. The state setters only
// repaint: the chat screen calls one and reports the element changed.
class MediaBubble : public MessageElement {
public:
    explicit MediaBubble(MessageRow row);
    const MediaAttachment& attachment() const { return _attachment; }

    // A failed display download changes a photo's height; nothing else here does.
    void setTransfer(const TransferState& state);
    const TransferState& transfer() const { return _transfer; }
    bool isAnimating() const override { return _transfer.busy; }

protected:
    void rowChanged() override;
    // The running transfer in `rect`: its ring (a spinner while its size is unknown), with the
    // cancel cross inside when it can be stopped.
    void paintTransfer(QPainter& p, const QRectF& rect, const QColor& colour, qint64 clockMs) const;
    // The hit of that ring: cancel when it can be stopped.
    std::optional<HitResult> hitTransfer(const QRectF& rect, const QPointF& pos) const;
    MediaAttachment _attachment;
    TransferState _transfer;
};

// Every kind without a form of its own: an icon tile, the name and size, a play button for
// audio files and the download button.
class FileMessageElement : public MediaBubble {
public:
    using MediaBubble::MediaBubble;
    MessageForm form() const override { return MessageForm::file; }

    bool isAudio() const;
    bool isVideo() const { return _attachment.attachmentKind() == AttachmentKind::video; }
    QString title() const;
    void setPlayback(const PlaybackState& state) { _playback = state; }

protected:
    QSizeF layoutContent(qreal maxWidth) override;
    void paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const override;
    HitResult hitContent(const QPointF& pos) const override;

private:
    PlaybackState _playback;
    qreal _width = 0;
    QString _elidedTitle;
};

// A photo: 280 wide at the picture's own aspect, cropped to fill only beyond the tallest and
// flattest shapes a bubble takes; a placeholder while it loads, an error with a retry after a
// failed download.
class PhotoMessageElement : public MediaBubble {
public:
    using MediaBubble::MediaBubble;
    MessageForm form() const override { return MessageForm::photo; }

    // The decoded picture; it is scaled down once here, not on every paint. Changes the height.
    void setImage(const QImage& image);
    bool hasImage() const { return !_image.isNull(); }
    static QSizeF displaySize(const QSize& image, qreal maxWidth);

protected:
    QSizeF layoutContent(qreal maxWidth) override;
    void paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const override;
    HitResult hitContent(const QPointF& pos) const override;
    bool fillsBubble() const override { return true; }
    void dropContent() override { _shown = QImage(); }

private:
    QImage _image;
    mutable QImage _shown;  // cropped and scaled to the shown size
    QSize _sourceSize;
    QRectF _retry;
    QRectF _drop;  // beside "Повторить" under an upload that failed
    QSizeF _box;   // the placeholder's size
};

// A voice note: play button, waveform with the played part and "elapsed / total".
class VoiceMessageElement : public MediaBubble {
public:
    using MediaBubble::MediaBubble;
    MessageForm form() const override { return MessageForm::voice; }

    void setPlayback(const PlaybackState& state) { _playback = state; }
    const QList<qint64>& levels() const;
    qreal progress() const;
    QString timeText() const;

protected:
    QSizeF layoutContent(qreal maxWidth) override;
    void paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const override;
    HitResult hitContent(const QPointF& pos) const override;

private:
    qint64 totalMs() const;
    PlaybackState _playback;
    qreal _width = 0;
};

// A round video note shown as its still picture inside a progress ring.
class VideoNoteMessageElement : public MediaBubble {
public:
    using MediaBubble::MediaBubble;
    MessageForm form() const override { return MessageForm::videoNote; }

    void setImage(const QImage& image);
    struct Ring {
        qreal progress = 0;
        bool running = false;
        bool muted = false;
    };
    void setRing(const Ring& ring) { _ring = ring; }

protected:
    QSizeF layoutContent(qreal maxWidth) override;
    void paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const override;
    HitResult hitContent(const QPointF& pos) const override;

private:
    QImage _image;
    Ring _ring;
};

}  // namespace qel
