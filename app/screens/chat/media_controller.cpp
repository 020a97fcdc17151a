#include "screens/chat/media_controller.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/session.h"
#include "export/save_file_dialog.h"
#include "media/audio_player_service.h"
#include "media/media_service.h"
#include "screens/chat/attachment_files.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "widgets/qel_overlay.h"

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cmath>
#include <stdexcept>

namespace qel {

namespace {

// Nothing larger is fetched: whatever a descriptor claims, a bubble does not take more memory.
constexpr qint64 kMaxDownloadBytes = 64LL * 1024 * 1024;

// The bytes of an attachment as its descriptor describes them; anything else is refused here,
// so a truncated or padded payload shows as a failure of that bubble alone.
QCoro::Task<QByteArray> fetchChecked(std::shared_ptr<Session> session, MediaAttachment attachment, TransferHandle transfer)
{
    if (attachment.size < 0 || attachment.size > kMaxDownloadBytes)
        throw std::runtime_error("вложение слишком большое");
    const QByteArray bytes = co_await session->media().download(attachment, std::move(transfer));
    if (bytes.size() != attachment.size)
        throw std::runtime_error("вложение повреждено");
    co_return bytes;
}

QImage decodePicture(const QByteArray& bytes)
{
    return QImage::fromData(bytes);
}

struct Picture {
    QByteArray bytes;
    QImage image;  // null when the bytes are no picture
};

// The bytes of a picture, decoded beside the event loop.
QCoro::Task<Picture> fetchPictureOf(std::shared_ptr<Session> session, MediaAttachment attachment, TransferHandle transfer)
{
    Picture picture;
    picture.bytes = co_await fetchChecked(std::move(session), std::move(attachment), std::move(transfer));
    QFuture<QImage> decoding = QtConcurrent::run(&decodePicture, picture.bytes);
    picture.image = co_await decoding;
    co_return picture;
}

// Asks where the file goes and writes it there: once the bytes are in, neither the dialog nor the
// write is stopped. The path it went to; none when the user chose none.
QCoro::Task<std::optional<QString>> saveAs(SavePathChooser chooser, SaveDialogRequest request, QByteArray bytes)
{
    const std::optional<QString> path = co_await chooser(request);
    if (path)
        co_await writeFileBytes(*path, bytes);
    co_return path;
}

}  // namespace

MediaController::MediaController(std::shared_ptr<Session> session, QWidget* screen)
    : QObject(screen),
      _session(std::move(session)),
      _screen(screen),
      // Fetched after the layout that showed the bubble, not inside it.
      _states([this](const MediaAttachment& a) {
          QTimer::singleShot(0, this, [this, a] { spawn(fetchPicture(a), QStringLiteral("picture")); });
      })
{
    AudioPlayerService& player = _session->player();
    connect(&player, &AudioPlayerService::changed, this, &MediaController::followPlayer);
    // The playing note's bars and time move with the player; only its element is repainted.
    connect(&player, &AudioPlayerService::positionChanged, this, &MediaController::followPlayer);
}

MediaController::~MediaController()
{
    // What this screen fetches is of no use once it is gone.
    const QList<TransferHandle> running = _transfers.values();
    for (const TransferHandle& t : running)
        t->cancel();
}

TransferHandle MediaController::beginTransfer(const QString& mediaId, bool failedMark)
{
    auto transfer = std::make_shared<Transfer>();
    _transfers.insert(mediaId, transfer);
    const Transfer* raw = transfer.get();
    connect(raw, &Transfer::progressed, this, [this, mediaId, raw] { onProgress(mediaId, raw); });
    TransferState state;
    state.busy = true;
    state.failed = failedMark;
    state.cancellable = true;
    _states.setTransfer(mediaId, state);
    return transfer;
}

void MediaController::onProgress(const QString& mediaId, const Transfer* transfer)
{
    if (_transfers.value(mediaId).get() != transfer)
        return;
    TransferState state = _states.transfer(mediaId);
    const qreal fraction = transfer->fraction();
    const std::optional<qreal> progress = fraction < 0 ? std::nullopt : std::optional<qreal>(fraction);
    // An answer arrives in pieces of a few kilobytes: the bubbles repaint for each half percent.
    if (state.progress && progress && std::abs(*progress - *state.progress) < 0.005 && *progress < 1.0)
        return;
    if (state.progress == progress)
        return;
    state.progress = progress;
    _states.setTransfer(mediaId, state);
}

void MediaController::snack(const QString& text)
{
    if (_screen)
        QelSnackBar::show(_screen, text);
}

void MediaController::control(const MediaAttachment& a, bool isMine, MediaControl control)
{
    switch (control) {
    case MediaControl::play:
        if (a.attachmentKind() == AttachmentKind::videoNote)
            toggleVideoNote(a);
        else
            spawn(play(a, isMine), QStringLiteral("play attachment"));
        break;
    case MediaControl::download:
        spawn(save(a), QStringLiteral("save attachment"));
        break;
    case MediaControl::retry:
        spawn(fetchPicture(a), QStringLiteral("picture"));
        break;
    case MediaControl::open:
        openPicture(a);
        break;
    case MediaControl::cancel:
        if (const TransferHandle t = _transfers.value(a.mediaId))
            t->cancel();
        break;
    case MediaControl::mute: {
        // Only the icon changes: a video note is shown without sound.
        const QString id = a.mediaId;
        if (!_muted.remove(id))
            _muted.insert(id);
        showRing(id);
        break;
    }
    case MediaControl::none:
        break;
    }
}

void MediaController::openPicture(const MediaAttachment& a)
{
    // The picture was decoded beside the event loop when it was fetched.
    const QImage image = _states.image(a.mediaId);
    if (image.isNull() || !_screen)
        return;
    const auto onSave = whileAlive(this, [this, a] { spawn(save(a), QStringLiteral("save attachment")); });
    showPictureViewer(_screen, image, onSave);
}

qreal MediaController::Ring::progress() const
{
    return std::min(1.0, from + qreal(clock.elapsed()) / qreal(std::max<qint64>(1, runMs)));
}

void MediaController::toggleVideoNote(const MediaAttachment& attachment)
{
    // A video note is shown as its still picture; the ring runs on a clock of its own.
    const QString id = attachment.mediaId;
    if (_rings.contains(id)) {
        stopRing(id);
        return;
    }
    Ring ring;
    ring.runMs = (attachment.duration ? *attachment.duration : 12) * 1000;
    ring.from = _ringProgress.value(id) >= 0.99 ? 0 : _ringProgress.value(id);
    ring.repaint = new QTimer(this);
    ring.repaint->setInterval(50);
    connect(ring.repaint, &QTimer::timeout, this, [this, id] {
        const qreal progress = _rings.value(id).progress();
        _ringProgress.insert(id, progress);
        if (progress >= 1.0)
            stopRing(id);
        else
            showRing(id);
    });
    ring.clock.start();
    _ringProgress.insert(id, ring.from);
    _rings.insert(id, ring);
    showRing(id);
    ring.repaint->start();
}

void MediaController::stopRing(const QString& mediaId)
{
    if (_rings.contains(mediaId)) {
        const Ring ring = _rings.take(mediaId);
        // Stopped where the time has brought it, not where the last tick left it.
        _ringProgress.insert(mediaId, ring.progress());
        ring.repaint->stop();  // a tick already due would move the ring on after the pause
        ring.repaint->deleteLater();
    }
    showRing(mediaId);
}

void MediaController::showRing(const QString& mediaId)
{
    _states.setRing(mediaId, {_ringProgress.value(mediaId), _rings.contains(mediaId), _muted.contains(mediaId)});
}

QCoro::Task<> MediaController::fetchPicture(MediaAttachment attachment)
{
    const QString id = attachment.mediaId;
    if (_busy.contains(id))
        co_return;
    _busy.insert(id);
    const TransferHandle transfer = beginTransfer(id);
    Picture picture;
    bool cancelled = false;
    try {
        picture = co_await guarded(this, fetchPictureOf(_session, attachment, transfer));
    } catch (const TransferCancelled&) {
        cancelled = true;
    } catch (const std::exception&) {
        picture.image = QImage();
    }
    const QByteArray& bytes = picture.bytes;
    const QImage& image = picture.image;
    _busy.remove(id);
    _transfers.remove(id);
    if (cancelled) {
        // Stopped by the user: the bubble waits for a click to fetch it again.
        _states.setTransfer(id, {});
        co_return;
    }
    if (image.isNull() && attachment.attachmentKind() == AttachmentKind::photo) {
        _states.setTransfer(id, {false, std::nullopt, true});
        co_return;
    }
    _bytes.insert(id, bytes);
    _states.setTransfer(id, {});
    if (!image.isNull())
        _states.setImage(id, image);
}

QCoro::Task<> MediaController::play(MediaAttachment attachment, bool isMine)
{
    AudioPlayerService& player = _session->player();
    const std::optional<AudioTrack> current = player.currentTrack();
    const QString id = attachment.mediaId;
    if (current && current->id == id) {
        player.togglePlay();
        co_return;
    }
    if (_busy.contains(id))
        co_return;
    const bool voice = attachment.attachmentKind() == AttachmentKind::voice;
    QByteArray bytes = _bytes.value(id);
    if (bytes.isEmpty()) {
        _busy.insert(id);
        const TransferHandle transfer = beginTransfer(id);
        QString failure;
        bool cancelled = false;
        try {
            bytes = co_await guarded(this, fetchChecked(_session, attachment, transfer));
        } catch (const TransferCancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        _busy.remove(id);
        _transfers.remove(id);
        _states.setTransfer(id, {});
        if (cancelled)
            co_return;
        if (!failure.isEmpty()) {
            snack((voice ? QStringLiteral("Ошибка загрузки аудио: ") : QStringLiteral("Не удалось загрузить аудио: ")) + failure);
            co_return;
        }
        _bytes.insert(id, bytes);
    }
    AudioTrack track;
    track.id = id;
    track.title = attachment.filename.value_or(voice ? QStringLiteral("Голосовое сообщение") : QStringLiteral("Аудиотрек"));
    track.author = isMine ? QStringLiteral("Вы") : QStringLiteral("Собеседник");
    track.isVoice = voice;
    track.duration = std::chrono::seconds(attachment.duration.value_or(voice ? 10 : 180));
    track.bytes = bytes;
    _session->player().playTrack(track);
}

void MediaController::followPlayer()
{
    const AudioPlayerService& player = _session->player();
    const std::optional<AudioTrack> current = player.currentTrack();
    const QString id = current ? current->id : QString();
    if (!_playingMediaId.isEmpty() && _playingMediaId != id)
        _states.setPlayback(_playingMediaId, {});
    _playingMediaId = id;
    if (!id.isEmpty())
        _states.setPlayback(id, {true, player.isPlaying(), player.position().count(), player.duration().count()});
}

QCoro::Task<> MediaController::save(MediaAttachment attachment)
{
    const QString id = attachment.mediaId;
    if (_busy.contains(id))
        co_return;
    _busy.insert(id);
    const TransferState before = _states.transfer(id);
    QByteArray bytes = _bytes.value(id);
    TransferHandle transfer;
    if (bytes.isEmpty())
        transfer = beginTransfer(id, before.failed);
    else
        _states.setTransfer(id, {true, std::nullopt, before.failed});
    const SavePathChooser chooser = _savePath ? _savePath : saveFileDialogChooser(_screen);
    bool failed = false;
    bool cancelled = false;
    std::optional<QString> path;
    try {
        if (bytes.isEmpty()) {
            bytes = co_await guarded(this, fetchChecked(_session, attachment, transfer));
            // Fetched: from here on only the dialog and the write remain, which are not stopped.
            _transfers.remove(id);
            _states.setTransfer(id, {true, std::nullopt, before.failed});
        }
        // The peer chose the name: only its last part, cleaned, is offered.
        SaveDialogRequest request;
        request.suggestedFileName = cleanReceivedFileName(attachment.filename.value_or(QStringLiteral("file")));
        path = co_await guarded(this, saveAs(chooser, request, bytes));
    } catch (const TransferCancelled&) {
        cancelled = true;
    } catch (const std::exception&) {
        failed = true;
    }
    _busy.remove(id);
    _transfers.remove(id);
    TransferState after;
    after.failed = before.failed;
    _states.setTransfer(id, after);
    if (cancelled)
        co_return;
    if (failed)
        snack(QStringLiteral("Не удалось сохранить файл"));
    else if (path)
        snack(QStringLiteral("Сохранено: ") + *path);
}

}  // namespace qel
