/*
 * Lays out, paints and hit-tests the attachments shown in chat bubbles: file cards, photos, voice
 * notes and round video notes. layoutContent fixes the size and stores the width, elided title or
 * button rectangles that later paint and hit calls read, so it has to run before them. Painting
 * draws at the rectangle it is given, while hit testing works from the content's own top left
 * corner and repeats the same geometry, so a moved control must be changed in both. The transfer
 * state selects which controls are drawn and which can be hit, and the shared base draws the
 * running transfer and answers its cancel click.
 */
#include "history_view/media_elements.h"

#include "base/words.h"
#include "history_view/history_style.h"
#include "history_view/media_paint.h"
#include "history_view/text_block.h"
#include "widgets/paint_helpers.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace qel {

namespace {

constexpr qreal cardWidth = 250;
constexpr qreal button = 32;

QRectF circleAt(const QPointF& centre, qreal diameter)
{
    return QRectF(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
}

void paintRoundButton(QPainter& p, const QRectF& r, const QColor& fill, const QString& icon, const QColor& iconColour,
                      qreal iconSize)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(r);
    paintIcon(p, r, icon, IconStyle::rounded, iconSize, iconColour);
}

// The largest part of `source` with the aspect of `target`, centred: what "cropped to fill" shows.
QRectF cropFor(const QSizeF& source, const QSizeF& target)
{
    // An empty size would make the divisions below divide by zero, so the whole source is returned
    // uncropped.
    if (source.isEmpty() || target.isEmpty())
        return QRectF(QPointF(0, 0), source);
    // The larger ratio makes the source cover the target on both axes. A 400x300 picture in a
    // 196x196 box gives max(0.49, 0.653), so 300x300 of the source is shown, starting at x = 50.
    const qreal scale = qMax(target.width() / source.width(), target.height() / source.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    return QRectF(QPointF((source.width() - shown.width()) / 2, (source.height() - shown.height()) / 2), shown);
}

}  // namespace

// --- shared ---

MediaBubble::MediaBubble(MessageRow row) : MessageElement(std::move(row))
{
    // During construction a virtual call runs this class's own version, even when a subclass is
    // being built. It fills _attachment before the element is first laid out.
    rowChanged();
}

void MediaBubble::rowChanged()
{
    // A row without an attachment leaves a default descriptor, so painting and hit testing can
    // read _attachment without a check.
    _attachment = data().attachment().value_or(MediaAttachment());
}

void MediaBubble::setTransfer(const TransferState& state)
{
    // Only the two failure flags alter a layout: a photo placeholder goes from 150 to 96 high and
    // gains its button rectangles. Progress ticks arrive often and must not cost a new layout each
    // time.
    const bool resized = state.failed != _transfer.failed || state.sendFailed != _transfer.sendFailed;
    _transfer = state;
    if (resized)
        invalidateLayout();
}

// Known progress draws a ring, unknown progress a spinner turned by clockMs. The cross goes on top
// of either one, at half the width of `rect`.
void MediaBubble::paintTransfer(QPainter& p, const QRectF& rect, const QColor& colour, qint64 clockMs) const
{
    if (_transfer.progress)
        paintProgressRing(p, rect, qBound(0.0, *_transfer.progress, 1.0), colour, 2.5);
    else
        paintSpinner(p, rect.center(), rect.width() * 0.56, colour, clockMs);
    if (_transfer.cancellable)
        paintIcon(p, rect, QStringLiteral("close"), IconStyle::rounded, rect.width() * 0.5, colour);
}

// An empty result means that the click is not a cancel, and the caller goes on with its own tests.
// That includes a transfer which is running but can't be stopped.
std::optional<HitResult> MediaBubble::hitTransfer(const QRectF& rect, const QPointF& pos) const
{
    if (_transfer.busy && _transfer.cancellable && rect.contains(pos))
        return HitResult::media(MediaControl::cancel, rect, QStringLiteral("Отменить"));
    return std::nullopt;
}

// --- file card ---

bool FileMessageElement::isAudio() const
{
    // The declared type decides first. The file name's ending is only a fallback, compared in
    // lower case so that "SONG.MP3" counts too; without a name the answer is no.
    if (_attachment.mime.startsWith(QLatin1String("audio/")))
        return true;
    if (!_attachment.filename)
        return false;
    const QString name = _attachment.filename->toLower();
    for (const char* ext : {".mp3", ".wav", ".ogg", ".m4a", ".flac"}) {
        if (name.endsWith(QLatin1String(ext)))
            return true;
    }
    return false;
}

QString FileMessageElement::title() const
{
    if (_attachment.filename)
        return *_attachment.filename;
    return isAudio() ? QStringLiteral("Аудиозапись") : QStringLiteral("Файл");
}

QSizeF FileMessageElement::layoutContent(qreal maxWidth)
{
    const HistoryStyle& s = HistoryStyle::get();
    _width = qMin(cardWidth, maxWidth);
    // Audio reserves a second button and a gap of 6. At the full width of 250 the title gets 250 -
    // 52 - 70 - 6 = 122 for audio and 160 for other files; the 52 is the 40 wide tile and the gap
    // of 12 after it. The outer qMax keeps a very narrow bubble from asking for a negative width.
    const qreal buttons = button + (isAudio() ? button + 6 : 0);
    _elidedTitle = s.fileName.metrics.elidedText(capped(title(), 300), Qt::ElideRight, qMax<qreal>(0, _width - 52 - buttons - 6));
    return QSizeF(_width, 52);
}

void FileMessageElement::paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const
{
    using namespace palette;
    const HistoryStyle& s = HistoryStyle::get();
    const QRectF tile(rect.left(), rect.top() + 6, 40, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(violet, 46));
    p.drawRoundedRect(tile, 12, 12);
    const QString icon = isVideo() ? QStringLiteral("videocam") : isAudio() ? QStringLiteral("music_note")
                                                                             : QStringLiteral("description");
    paintIcon(p, tile, icon, IconStyle::rounded, 22, color(lilac));

    const qreal textX = tile.right() + 12;
    p.setFont(s.fileName.font);
    p.setPen(color(textPrimary));
    p.drawText(QPointF(textX, rect.top() + 22), _elidedTitle);
    p.setFont(s.fileSize.font);
    p.setPen(color(textMuted));
    // While it travels: how much of it has, before its size.
    QString size = formatSize(_attachment.size);
    // The share is clamped before it is multiplied, so the amount shown can't pass the total.
    // Progress 0.25 of 2000000 bytes puts 500000 before the slash.
    if (_transfer.busy && _transfer.progress && _attachment.size > 0)
        size = formatSize(qint64(qBound(0.0, *_transfer.progress, 1.0) * qreal(_attachment.size))) + QStringLiteral(" / ") + size;
    p.drawText(QPointF(textX, rect.top() + 40), size);

    const QRectF download(rect.right() - button, rect.center().y() - button / 2, button, button);
    // This slot, 38 left of the last one, has two uses: play for an audio file in a message, or
    // the cross for an upload that failed. Leaving play out for outgoing files keeps the slot free
    // for that cross.
    const QRectF beside = download.translated(-(button + 6), 0);
    if (isAudio() && !_transfer.outgoing) {
        const bool pause = _playback.current && _playback.playing;
        paintRoundButton(p, beside, withAlpha(violet, 60), pause ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                         Qt::white, 20);
    }
    // One state at a time owns the right-hand slot: the running transfer, then retry after a
    // failed upload, then download. An outgoing file that is neither busy nor failed shows no
    // button there.
    if (_transfer.busy) {
        paintTransfer(p, download, color(lilac), ctx.clockMs);
    } else if (_transfer.sendFailed) {
        paintRoundButton(p, beside, QColor(255, 255, 255, 16), QStringLiteral("close"), color(textSecondary), 18);
        paintRoundButton(p, download, withAlpha(violet, 60), QStringLiteral("refresh"), Qt::white, 18);
    } else if (!_transfer.outgoing) {
        paintRoundButton(p, download, QColor(255, 255, 255, 16), QStringLiteral("download"), color(textSecondary), 18);
    }
}

HitResult FileMessageElement::hitContent(const QPointF& pos) const
{
    // Same square as in paintContent, where 26 is half the card height of 52. At a width of 250 it
    // covers x 218 to 250 and y 10 to 42.
    const QRectF download(_width - button, 26 - button / 2, button, button);
    if (const auto cancel = hitTransfer(download, pos))
        return *cancel;
    // Uploads return from this block whatever was hit, so play and download below are reached only
    // for messages.
    if (_transfer.outgoing) {
        const QRectF beside = download.translated(-(button + 6), 0);
        if (_transfer.sendFailed && download.contains(pos))
            return HitResult::media(MediaControl::retry, download, QStringLiteral("Повторить"));
        if (_transfer.sendFailed && beside.contains(pos))
            return HitResult::media(MediaControl::cancel, beside, QStringLiteral("Отменить"));
        return HitResult::of(HitPart::bubble);
    }
    if (isAudio()) {
        const QRectF play = download.translated(-(button + 6), 0);
        if (play.contains(pos)) {
            const bool pause = _playback.current && _playback.playing;
            return HitResult::media(MediaControl::play, play,
                                    pause ? QStringLiteral("Пауза") : QStringLiteral("Слушать в островке"));
        }
    }
    // While a transfer runs this slot shows its ring, so a click there that wasn't a cancel counts
    // as a click on the bubble and doesn't start a second download.
    if (!_transfer.busy && download.contains(pos))
        return HitResult::media(MediaControl::download, download, QStringLiteral("Скачать файл"));
    return HitResult::of(HitPart::bubble);
}

// --- photo ---

QSizeF PhotoMessageElement::displaySize(const QSize& image, qreal maxWidth)
{
    // The height follows the picture's aspect at this width, held between 0.45 and 1.35 of it. At
    // 280 wide, 1000x500 gives 140; 1000x2000 would give 560 and is held to 378; 1000x300 would
    // give 84 and is raised to 126. An empty size takes the early return, which also avoids
    // dividing by a zero width.
    const qreal w = std::floor(qMin<qreal>(280, maxWidth));
    if (image.isEmpty())
        return QSizeF(qMin<qreal>(220, w), 150);
    const qreal h = w * image.height() / image.width();
    return QSizeF(w, std::round(qBound(w * 0.45, h, w * 1.35)));
}

void PhotoMessageElement::setImage(const QImage& image)
{
    // The original size is kept because layout takes the aspect from it, free of the rounding that
    // scaling down brings to the stored copy.
    _sourceSize = image.size();
    // Kept at twice the largest width it is shown at, for high-density screens.
    _image = image.width() > 560 ? image.scaledToWidth(560, Qt::SmoothTransformation) : image;
    invalidateLayout();
}

QSizeF PhotoMessageElement::layoutContent(qreal maxWidth)
{
    // Once there is a picture the transfer state no longer affects the size, and the rectangles
    // set below are not used by painting or hit testing.
    if (!_image.isNull())
        return displaySize(_sourceSize, maxWidth);
    const qreal w = std::floor(qMin<qreal>(220, maxWidth));
    // hitContent has no rectangle of its own to work from, so the placeholder's size is stored for
    // finding the centre of the transfer ring.
    _box = QSizeF(w, 150);
    if (_transfer.sendFailed) {
        // Two buttons of 100 with a gap of 8, centred: at a width of 220 they span 6 to 106 and
        // 114 to 214. The height of 96 leaves 18 below them.
        _retry = QRectF(w / 2 - 104, 48, 100, 30);
        _drop = QRectF(w / 2 + 4, 48, 100, 30);
        return QSizeF(w, 96);
    }
    if (_transfer.failed) {
        _retry = QRectF(w / 2 - 50, 48, 100, 30);
        return QSizeF(w, 96);
    }
    return QSizeF(w, 150);
}

void PhotoMessageElement::paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const
{
    using namespace palette;
    // The picture comes before every transfer state, so a later download or failure doesn't cover
    // it. hitContent tests in the same order.
    if (!_image.isNull()) {
        // Scaled once per layout; a smooth scale on every paint would cost a frame.
        const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        // The cache is compared in device pixels: a 280x140 photo at a ratio of 2 needs 560x280. A
        // new layout size or a screen of another density therefore rebuilds it.
        const QSize pixels = (rect.size() * dpr).toSize();
        if (_shown.size() != pixels) {
            // The crop already has the target's aspect, so ignoring the aspect here only absorbs
            // rounding and gives exactly the pixel size that the check above compares.
            _shown = _image.copy(cropFor(_image.size(), rect.size()).toRect())
                         .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            // Without the ratio, drawImage at a point would take each pixel as one logical unit
            // and draw the photo too large on a dense screen.
            _shown.setDevicePixelRatio(dpr);
        }
        p.drawImage(rect.topLeft(), _shown);
        return;
    }
    p.fillRect(rect, color(raisedSurface));
    if (_transfer.failed || _transfer.sendFailed) {
        const HistoryStyle& s = HistoryStyle::get();
        p.setFont(s.fileName.font);
        p.setPen(color(error));
        p.drawText(QRectF(rect.left(), rect.top() + 14, rect.width(), 24), Qt::AlignCenter,
                   _transfer.sendFailed ? QStringLiteral("Не удалось отправить") : QStringLiteral("Не удалось загрузить"));
        const auto pill = [&](const QRectF& r, const QString& label) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(violet, 40));
            p.drawRoundedRect(r, 15, 15);
            p.setPen(color(lilac));
            p.drawText(r, Qt::AlignCenter, label);
        };
        // The stored rectangles start from the content's corner, as hitContent needs them, and are
        // moved to the painted place only here.
        pill(_retry.translated(rect.topLeft()), QStringLiteral("Повторить"));
        if (_transfer.sendFailed)
            pill(_drop.translated(rect.topLeft()), QStringLiteral("Отменить"));
    } else if (_transfer.busy) {
        paintTransfer(p, circleAt(rect.center(), 44), color(lilac), ctx.clockMs);
    } else {
        // Nothing fetched yet, or a fetch that was stopped: a click fetches it.
        paintIcon(p, rect, _transfer.outgoing ? QStringLiteral("image") : QStringLiteral("download"), IconStyle::rounded, 34,
                  color(textDim));
    }
}

HitResult PhotoMessageElement::hitContent(const QPointF& pos) const
{
    // With a picture shown, a click anywhere on it opens it; no button or ring is drawn over it.
    if (!_image.isNull())
        return HitResult::media(MediaControl::open);
    if (_transfer.sendFailed) {
        if (_retry.contains(pos))
            return HitResult::media(MediaControl::retry, _retry);
        if (_drop.contains(pos))
            return HitResult::media(MediaControl::cancel, _drop);
        return HitResult::of(HitPart::bubble);
    }
    // After a failed download only the button retries. A click beside it falls through to the
    // bubble, since the last test excludes the failed state.
    if (_transfer.failed && _retry.contains(pos))
        return HitResult::media(MediaControl::retry, _retry);
    if (_transfer.busy) {
        // The same 44 circle as in paintContent, centred in the stored placeholder; its bounding
        // square takes the click.
        if (const auto cancel = hitTransfer(circleAt(QPointF(_box.width() / 2, _box.height() / 2), 44), pos))
            return *cancel;
        return HitResult::of(HitPart::bubble);
    }
    // Idle placeholder of a received photo: the whole area starts the fetch, using the same
    // control as a retry and an empty rectangle.
    if (!_transfer.failed && !_transfer.outgoing)
        return HitResult::media(MediaControl::retry, {}, QStringLiteral("Загрузить"));
    return HitResult::of(HitPart::bubble);
}

// --- voice note ---

const QList<qint64>& VoiceMessageElement::levels() const
{
    // Returns a reference, either into _attachment or to the shared default list, so it must not
    // be kept across a change of the row. A stored but empty waveform is used as it is and draws
    // no bars.
    return _attachment.waveform ? *_attachment.waveform : defaultWaveform();
}

qint64 VoiceMessageElement::totalMs() const
{
    // The player's length wins once it is known for this track. Before that the descriptor's
    // seconds are used, 12 becoming 12000, and 8000 stands in when there is no duration.
    if (_playback.current && _playback.durationMs > 0)
        return _playback.durationMs;
    return _attachment.duration ? *_attachment.duration * 1000 : 8000;
}

qreal VoiceMessageElement::progress() const
{
    const qint64 position = _playback.current ? _playback.positionMs : 0;
    // The floor of 1 prevents a division by zero for a duration of 0. Position 3000 of 12000 gives
    // 0.25; a note that isn't the player's track gives 0.
    return qBound(0.0, qreal(position) / qreal(qMax<qint64>(1, totalMs())), 1.0);
}

QString VoiceMessageElement::timeText() const
{
    const qint64 totalSeconds = totalMs() / 1000;
    // Both times are cut to whole seconds, and elapsed is held to the total so that a late
    // position can't run past it: 4200 ms of 12000 reads as 4 of 12 seconds.
    const qint64 elapsed = qBound<qint64>(0, (_playback.current ? _playback.positionMs : 0) / 1000, totalSeconds);
    return words::minutesSeconds(elapsed) + QStringLiteral(" / ") + words::minutesSeconds(totalSeconds);
}

QSizeF VoiceMessageElement::layoutContent(qreal maxWidth)
{
    _width = qMin(cardWidth, maxWidth);
    return QSizeF(_width, 56);
}

void VoiceMessageElement::paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const
{
    using namespace palette;
    const HistoryStyle& s = HistoryStyle::get();
    const bool mine = data().isMine;
    p.setPen(Qt::NoPen);
    p.setBrush(mine ? withAlpha(violet, 56) : withAlpha(surface, 200));
    p.drawRoundedRect(rect, 14, 14);

    const QRectF play = circleAt(QPointF(rect.left() + 8 + 19, rect.center().y()), 38);
    p.setBrush(mine ? QColor(255, 255, 255, 40) : color(violet));
    p.drawEllipse(play);
    // The round button carries one state at a time: the transfer, inset by 3 to stay inside the
    // circle, then retry after a failed upload, then play or pause.
    if (_transfer.busy)
        paintTransfer(p, play.adjusted(3, 3, -3, -3), Qt::white, ctx.clockMs);
    else if (_transfer.sendFailed)
        paintIcon(p, play, QStringLiteral("refresh"), IconStyle::rounded, 22, Qt::white);
    else
        paintIcon(p, play, _playback.current && _playback.playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                  IconStyle::rounded, 22, Qt::white);

    // At a card width of 250 the button ends at 46, so the bars run from 56 to 240, 184 wide.
    const QRectF bars(play.right() + 10, rect.top() + 9, rect.right() - 10 - play.right() - 10, 24);
    paintWaveform(p, bars, levels(), progress(), mine ? QColor(Qt::white) : color(violet),
                  mine ? QColor(255, 255, 255, 80) : withAlpha(textMuted, 90));
    p.setFont(s.small.font);
    p.setPen(mine ? QColor(255, 255, 255, 200) : color(textMuted));
    p.drawText(QPointF(bars.left(), bars.bottom() + 4 + s.small.metrics.ascent()), timeText());
    if (_transfer.sendFailed)
        paintIcon(p, QRectF(bars.right() - 18, bars.bottom() + 1, 18, 18), QStringLiteral("close"), IconStyle::rounded, 16,
                  Qt::white);
    else
        paintIcon(p, QRectF(bars.right() - 14, bars.bottom() + 3, 14, 14), QStringLiteral("mic"), IconStyle::rounded, 13,
                  mine ? QColor(255, 255, 255, 170) : color(textDim));
}

HitResult VoiceMessageElement::hitContent(const QPointF& pos) const
{
    // The square around the circle painted in paintContent: x 8 to 46, y 9 to 47. All of it
    // cancels a stoppable transfer, not just the inset ring.
    const QRectF play(8, 56 / 2 - 19, 38, 38);
    if (const auto cancel = hitTransfer(play, pos))
        return *cancel;
    if (_transfer.sendFailed) {
        // The cross where the microphone is otherwise, at the card's lower right.
        const QRectF drop(_width - 10 - 24, 56 - 26, 24, 24);
        if (play.contains(pos))
            return HitResult::media(MediaControl::retry, play, QStringLiteral("Повторить"));
        if (drop.contains(pos))
            return HitResult::media(MediaControl::cancel, drop, QStringLiteral("Отменить"));
        return HitResult::of(HitPart::bubble);
    }
    if (!_transfer.busy && !_transfer.outgoing && play.contains(pos))
        return HitResult::media(MediaControl::play, play);
    return HitResult::of(HitPart::bubble);
}

// --- video note ---

void VideoNoteMessageElement::setImage(const QImage& image)
{
    // 392 is twice the disc's 196. Expanding brings the shorter side to 392 and lets the longer
    // one exceed it, 1280x720 becoming about 697x392; the square is cut out when painting. The
    // layout stays valid because this form has a fixed size.
    _image = image.isNull() ? QImage() : image.scaled(392, 392, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
}

QSizeF VideoNoteMessageElement::layoutContent(qreal)
{
    return QSizeF(210, 210);
}

void VideoNoteMessageElement::paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const
{
    using namespace palette;
    const HistoryStyle& s = HistoryStyle::get();
    const QPointF c = rect.center();
    paintGlowCircle(p, c, 196, withAlpha(violet, 40), 6);
    // The ring's radius is 206 / 2 - 2 = 101. With its stroke of 3.5 it begins at 99.25, just
    // outside the disc's radius of 98, and still fits the 210 box.
    paintProgressRing(p, circleAt(c, 206), _ring.progress, color(violet));

    const QRectF circle = circleAt(c, 196);
    QPainterPath clip;
    clip.addEllipse(circle);
    p.save();
    // The fills below are squares, so the clip is what makes them round. Intersecting keeps any
    // clip the caller has set, and restore() ends this one.
    p.setClipPath(clip, Qt::IntersectClip);
    p.fillRect(circle, Qt::black);
    if (!_image.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(circle, _image, cropFor(_image.size(), circle.size()));
    } else if (_transfer.busy) {
        paintTransfer(p, circleAt(c, 44), color(lilac), ctx.clockMs);
    } else {
        paintIcon(p, circle, QStringLiteral("videocam"), IconStyle::rounded, 40, color(textDim));
    }
    // A stopped note is dimmed under a play arrow, except while the transfer ring holds the
    // centre, where the arrow would cover it.
    if (!_ring.running && !(_transfer.busy && _image.isNull())) {
        p.fillRect(circle, QColor(0, 0, 0, 90));
        paintIcon(p, circle, QStringLiteral("play_arrow"), IconStyle::rounded, 44, Qt::white);
    }
    p.restore();

    // Elapsed time comes from the ring: a 40 second note at 0.25 reads as 10 seconds. Without a
    // duration 10 is assumed.
    const qint64 seconds = qint64((_attachment.duration ? *_attachment.duration : 10) * qBound(0.0, _ring.progress, 1.0));
    const QString label = words::minutesSeconds(seconds);
    const qreal labelWidth = s.small.metrics.horizontalAdvance(label) + 14;
    const QRectF pill(c.x() - labelWidth / 2, circle.top() + 8, labelWidth, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(pill, 9, 9);
    p.setFont(s.small.font);
    p.setPen(Qt::white);
    p.drawText(pill, Qt::AlignCenter, label);

    // Drawn after restore() because its centre lies about 107 from the disc's centre, beyond the
    // radius of 98, and the clip would cut most of it off.
    paintRoundButton(p, circleAt(QPointF(circle.right() - 22, circle.bottom() - 22), 28), QColor(0, 0, 0, 150),
                     _ring.muted ? QStringLiteral("volume_off") : QStringLiteral("volume_up"), Qt::white, 16);
}

HitResult VideoNoteMessageElement::hitContent(const QPointF& pos) const
{
    const QPointF c(105, 105);
    // Tested before the disc, since the two overlap and the disc would otherwise take some of
    // these clicks as play.
    const QRectF mute = circleAt(QPointF(c.x() + 98 - 22, c.y() + 98 - 22), 28);
    if (mute.contains(pos))
        return HitResult::media(MediaControl::mute, mute);
    // The ring is painted only while there is no picture, so only then can it be hit. With a
    // picture, a click in the centre plays even during a transfer.
    if (_image.isNull()) {
        if (const auto cancel = hitTransfer(circleAt(c, 44), pos))
            return *cancel;
    }
    const QPointF d = pos - c;
    // Compares squared distances with the radius of 98, so the corners of the box count as the
    // bubble and not as play.
    if (d.x() * d.x() + d.y() * d.y() <= 98 * 98)
        return HitResult::media(MediaControl::play, circleAt(c, 196));
    return HitResult::of(HitPart::bubble);
}

}  // namespace qel
