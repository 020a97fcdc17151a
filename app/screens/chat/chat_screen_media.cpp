// The chat screen's attachments: files picked, dropped and recorded on the way out; on the way
// in, the bubbles' pictures, playback and saving.

#include "screens/chat/chat_screen.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "export/save_file_dialog.h"
#include "history_view/history_view.h"
#include "media/audio_player_service.h"
#include "media/media_service.h"
#include "media/voice_note_recorder.h"
#include "screens/chat/attachment_files.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_source.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "widgets/qel_overlay.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <stdexcept>

namespace qel {

namespace {

// Sends an uploaded attachment's descriptor; the text for the user when encrypting or sending
// it failed, else empty. Never raises.
QCoro::Task<QString> sendFailure(ChatHistory* history, QString plaintext)
{
    // The failure travels back as text, so the callers can tell a failed send from a failed upload
    // and word each differently.
    QString failure;
    try {
        co_await history->send(plaintext);
    } catch (const std::exception& e) {
        failure = QStringLiteral("Не удалось зашифровать: ") + errorText(e);
    }
    co_return failure;
}

// Nothing larger is fetched: whatever a descriptor claims, a bubble does not take more memory.
constexpr qint64 kMaxDownloadBytes = 64LL * 1024 * 1024;

// The bytes of an attachment as its descriptor describes them; anything else is refused here,
// so a truncated or padded payload shows as a failure of that bubble alone.
QCoro::Task<QByteArray> fetchChecked(std::shared_ptr<Session> session, MediaAttachment attachment)
{
    // The claimed size is checked before the download starts, so an oversized claim costs no
    // traffic. Exactly 64 MiB, or 67108864 bytes, still passes; one byte more, or a negative size,
    // is refused.
    if (attachment.size < 0 || attachment.size > kMaxDownloadBytes)
        throw std::runtime_error("вложение слишком большое");
    const QByteArray bytes = co_await session->media().download(attachment);
    // The payload must match the claim to the byte: a descriptor that says 1000 with 990 bytes
    // received is refused as damaged.
    if (bytes.size() != attachment.size)
        throw std::runtime_error("вложение повреждено");
    co_return bytes;
}

QImage decodePicture(const QByteArray& bytes)
{
    // Bytes that are no readable picture give a null image, which the callers test for. QImage may
    // be used outside the main thread, and fetchPicture relies on that.
    return QImage::fromData(bytes);
}

}  // namespace

// --- files ---------------------------------------------------------------------------------------

QCoro::Task<> ChatScreen::pickAndSendFile()
{
    // The screen can be closed while the dialog is open. The guarded pointer turns null then, and
    // is checked before a member is touched again.
    const QPointer<ChatScreen> self(this);
    const SavePathChooser chooser = _openFile ? _openFile : openFileDialogChooser(this);
    SaveDialogRequest request;
    request.title = QStringLiteral("Выберите файл");
    const std::optional<QString> path = co_await chooser(request);
    if (!self || !path)
        co_return;
    const QStringList picked{*path};
    co_await sendFiles(picked);
}

QCoro::Task<> ChatScreen::sendFiles(QStringList paths)
{
    const QPointer<ChatScreen> self(this);
    // The files go one after another, so they are sent in the order of the list and one file's
    // bytes are held at a time. The list is taken by value because the loop outlives the call that
    // started it.
    for (const QString& path : paths) {
        const AttachmentFile file = co_await readAttachmentFile(path);
        if (!self)
            co_return;
        // Folders and anything else that is no regular file are skipped without a word.
        if (!file.isFile)
            continue;
        // A file over the limit brings a complete message of its own; other read failures are
        // shown with the file's name in front.
        if (file.tooLarge)
            snack(file.failure);
        else if (!file.failure.isEmpty())
            snack(QStringLiteral("Не удалось отправить «") + file.name + QStringLiteral("»: ") + file.failure);
        else
            co_await uploadAndSendFile(file.bytes, file.name);
        // If the screen closed during an upload, that upload has run to its end, but the remaining
        // files are not started.
        if (!self)
            co_return;
    }
}

QCoro::Task<> ChatScreen::uploadAndSendFile(QByteArray bytes, QString fileName)
{
    // A file of exactly the limit is accepted. The check is made before the counter goes up, so
    // this early return leaves nothing to undo.
    if (bytes.size() > kMaxAttachmentBytes) {
        snack(QStringLiteral("Файл слишком большой (максимум 30 МБ)"));
        co_return;
    }
    const QString mime = guessMime(fileName);
    // Counts the uploads under way, files and voice notes together. With two overlapping it goes
    // 1, 2, 1, 0, and the composer shows uploading until it is back at 0. A path that raises it
    // must lower it again while the screen exists.
    ++_uploads;
    updateUploading();
    const QPointer<ChatScreen> self(this);
    // The session and the history are copied into locals so that the upload and the send can
    // finish after the screen is gone; past the first wait, the members are off limits until self
    // is checked.
    auto session = _session;
    ChatHistory* history = _history;
    QString failure;
    try {
        const MediaAttachment attachment = co_await session->media().upload(bytes, mime, fileName);
        failure = co_await sendFailure(history, attachment.toPlaintext());
    } catch (const std::exception& e) {
        failure = QStringLiteral("Не удалось отправить файл: ") + errorText(e);
    }
    if (!self)
        co_return;
    --_uploads;
    updateUploading();
    if (!failure.isEmpty())
        snack(failure);
    else
        _view->scrollToBottom(true);
}

void ChatScreen::updateUploading()
{
    _composer->setUploading(_uploads > 0);
}

// --- voice notes ---------------------------------------------------------------------------------

QCoro::Task<> ChatScreen::startVoiceRecording()
{
    if (_recorder && _recorder->isRecording())
        co_return;
    if (!VoiceNoteRecorder::hasMicrophone()) {
        snack(QStringLiteral("Нет разрешения на доступ к микрофону"));
        co_return;
    }
    // The recorder is made at the first recording and kept for the later ones. Connecting it
    // inside this block keeps the seconds signal connected once, however often one records.
    if (!_recorder) {
        _recorder = std::make_unique<VoiceNoteRecorder>(_ctx.root.paths().tempDir + QStringLiteral("/qel_voice_notes"));
        connect(_recorder.get(), &VoiceNoteRecorder::secondsChanged, _composer, &ChatComposer::setRecordSeconds);
    }
    const QPointer<ChatScreen> self(this);
    VoiceNoteRecorder* recorder = _recorder.get();
    QString failure;
    try {
        co_await recorder->start();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // A failed start is logged without a message on screen, and the composer stays in its writing
    // mode.
    if (!failure.isEmpty()) {
        qDebug().noquote() << QStringLiteral("Ошибка старта записи: ") + failure;
        co_return;
    }
    _composer->setRecording(true);
}

QCoro::Task<> ChatScreen::sendVoiceRecording()
{
    if (!_recorder || !_recorder->isRecording())
        co_return;
    // The composer leaves the recording mode before the upload begins, so one can write on while
    // the note is on its way.
    _composer->setRecording(false);
    ++_uploads;
    updateUploading();
    const QPointer<ChatScreen> self(this);
    auto session = _session;
    ChatHistory* history = _history;
    QString failure;
    try {
        const MediaAttachment note = co_await uploadVoiceNote(_recorder.get(), &session->media());
        failure = co_await sendFailure(history, note.toPlaintext());
    } catch (const VoiceNoteNotRecorded& e) {
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QStringLiteral("Ошибка отправки голосового сообщения: ") + errorText(e);
    }
    if (!self)
        co_return;
    --_uploads;
    updateUploading();
    if (!failure.isEmpty())
        snack(failure);
    else
        _view->scrollToBottom(true);
}

QCoro::Task<> ChatScreen::cancelVoiceRecording()
{
    // Without a recorder there is nothing to discard, but the composer is still put back into its
    // writing mode.
    if (_recorder)
        _recorder->cancel();
    _composer->setRecording(false);
    co_return;
}

// --- the bubbles' media --------------------------------------------------------------------------

void ChatScreen::mediaControl(int row, int control)
{
    if (row < 0 || row >= _history->count())
        return;
    const ChatEntry& entry = _history->at(row);
    const std::optional<QString> text = ChatSource::shownText(entry);
    // A deleted message, one without text and one that is no attachment end up with no value here,
    // so their controls do nothing.
    const std::optional<MediaAttachment> a = text && !entry.isDeleted() ? MediaAttachment::tryParse(*text) : std::nullopt;
    if (!a)
        return;
    const bool mine = entry.message.senderId == _session->userId();
    switch (MediaControl(control)) {
    case MediaControl::play:
        if (a->kind == u"video_note")
            toggleVideoNote(*a);
        else
            spawn(playAttachment(*a, mine));
        break;
    case MediaControl::download:
        spawn(saveAttachment(*a));
        break;
    case MediaControl::retry:
        spawn(fetchPicture(*a));
        break;
    case MediaControl::open: {
        // The viewer opens from bytes already fetched. If there are none, the image is null and
        // the press has no effect.
        const QString id = a->mediaId;
        const QImage image = decodePicture(_mediaBytes.value(id));
        if (!image.isNull()) {
            // The viewer's save button may be pressed long after this method has returned, so the
            // callback owns a copy of the descriptor and reaches the screen through a guarded
            // pointer.
            const MediaAttachment attachment = *a;
            const QPointer<ChatScreen> self(this);
            showPictureViewer(this, image, [self, attachment] {
                if (self)
                    spawn(self->saveAttachment(attachment));
            });
        }
        break;
    }
    case MediaControl::mute: {
        // Only the icon changes: a video note is shown without sound.
        const QString id = a->mediaId;
        // A toggle in one step: remove reports false when the id was not in the set, and then it
        // is put in.
        if (!_mutedNotes.remove(id))
            _mutedNotes.insert(id);
        showRing(id);
        break;
    }
    case MediaControl::none:
        break;
    }
}

void ChatScreen::toggleVideoNote(const MediaAttachment& attachment)
{
    // A video note is shown as its still picture; the ring runs on a clock of its own.
    const QString id = attachment.mediaId;
    // A ring with a timer in the map is running, so a second press pauses it. Its progress stays
    // stored and the next press goes on from there.
    if (_rings.contains(id)) {
        stopRing(id);
        return;
    }
    // Without a stated length the ring takes 12 seconds: each 50 ms tick adds 50 / 12000, and the
    // circle closes after about 240 ticks. A length of zero is divided as 1 ms below and ends at
    // the first tick.
    const qint64 runMs = (attachment.duration ? *attachment.duration : 12) * 1000;
    // A ring that has run to its end, or nearly, starts again from zero; otherwise the press would
    // finish it at once.
    if (_ringProgress.value(id) >= 0.99)
        _ringProgress.insert(id, 0);
    auto* timer = new QTimer(this);
    timer->setInterval(50);
    connect(timer, &QTimer::timeout, this, [this, id, runMs] {
        const qreal progress = std::min(1.0, _ringProgress.value(id) + 50.0 / qreal(std::max<qint64>(1, runMs)));
        _ringProgress.insert(id, progress);
        if (progress >= 1.0)
            stopRing(id);
        else
            showRing(id);
    });
    _rings.insert(id, timer);
    showRing(id);
    timer->start();
}

void ChatScreen::stopRing(const QString& mediaId)
{
    // Taking the timer out of the map comes first, because showRing reads the map to tell whether
    // the ring is running. With no timer there, the ring is just drawn again.
    if (QTimer* running = _rings.take(mediaId)) {
        running->stop();  // a tick already due would move the ring on after the pause
        running->deleteLater();
    }
    showRing(mediaId);
}

void ChatScreen::showRing(const QString& mediaId)
{
    // The ring's state is put together afresh from the progress, the running timers and the muted
    // notes, so a change to one of them must be followed by this call to be seen.
    _source->setRing(mediaId, {_ringProgress.value(mediaId), _rings.contains(mediaId), _mutedNotes.contains(mediaId)});
}

QCoro::Task<> ChatScreen::fetchPicture(MediaAttachment attachment)
{
    const QString id = attachment.mediaId;
    // Pictures, playback and saving share this set, so one attachment has one transfer at a time
    // and a second press during it is ignored. Each way out with the screen alive has to remove
    // the id, or the bubble's media stay locked.
    if (_busyMedia.contains(id))
        co_return;
    _busyMedia.insert(id);
    _source->setTransfer(id, {true, std::nullopt, false});
    const QPointer<ChatScreen> self(this);
    QByteArray bytes;
    QImage image;
    try {
        bytes = co_await fetchChecked(_session, attachment);
        // Decoding runs on a worker thread, because a large picture would hold up the interface.
        QFuture<QImage> decoding = QtConcurrent::run(&decodePicture, bytes);
        image = co_await decoding;
    } catch (const std::exception&) {
        image = QImage();
    }
    if (!self)
        co_return;
    _busyMedia.remove(id);
    // Only a photo is marked as failed for want of a picture. Other kinds go on without one, and
    // bytes left empty here are fetched again by playAttachment and saveAttachment.
    if (image.isNull() && attachment.kind == u"photo") {
        _source->setTransfer(id, {false, std::nullopt, true});
        co_return;
    }
    _mediaBytes.insert(id, bytes);
    _source->setTransfer(id, {});
    if (!image.isNull())
        _source->setImage(id, image);
}

QCoro::Task<> ChatScreen::playAttachment(MediaAttachment attachment, bool isMine)
{
    AudioPlayerService& player = _session->player();
    const std::optional<AudioTrack> current = player.currentTrack();
    const QString id = attachment.mediaId;
    // The track already in the player is paused or resumed, with no new download. This goes before
    // the busy check, so a transfer of the same attachment does not block it.
    if (current && current->id == id) {
        player.togglePlay();
        co_return;
    }
    if (_busyMedia.contains(id))
        co_return;
    const bool voice = attachment.kind == u"voice";
    const QPointer<ChatScreen> self(this);
    QByteArray bytes = _mediaBytes.value(id);
    // Bytes kept from an earlier fetch are played at once; otherwise they are fetched, checked and
    // kept for the next time.
    if (bytes.isEmpty()) {
        _busyMedia.insert(id);
        _source->setTransfer(id, {true, std::nullopt, false});
        QString failure;
        try {
            bytes = co_await fetchChecked(_session, attachment);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!self)
            co_return;
        _busyMedia.remove(id);
        _source->setTransfer(id, {});
        if (!failure.isEmpty()) {
            snack((voice ? QStringLiteral("Ошибка загрузки аудио: ") : QStringLiteral("Не удалось загрузить аудио: ")) + failure);
            co_return;
        }
        _mediaBytes.insert(id, bytes);
    }
    AudioTrack track;
    track.id = id;
    track.title = attachment.filename.value_or(voice ? QStringLiteral("Голосовое сообщение") : QStringLiteral("Аудиотрек"));
    track.author = isMine ? QStringLiteral("Вы") : QStringLiteral("Собеседник");
    track.isVoice = voice;
    // A missing length is filled in with 10 seconds for a voice note and 180 for other audio.
    track.duration = std::chrono::seconds(attachment.duration.value_or(voice ? 10 : 180));
    track.bytes = _mediaBytes.value(id);
    _session->player().playTrack(track);
}

void ChatScreen::followPlayer()
{
    const AudioPlayerService& player = _session->player();
    const std::optional<AudioTrack> current = player.currentTrack();
    const QString id = current ? current->id : QString();
    // When the player moves to another track or stops having one, the bubble of the previous track
    // is set back to its idle state first; otherwise it would go on showing playback.
    if (!_playingMediaId.isEmpty() && _playingMediaId != id)
        _source->setPlayback(_playingMediaId, {});
    _playingMediaId = id;
    if (!id.isEmpty())
        _source->setPlayback(id, {true, player.isPlaying(), player.position().count(), player.duration().count()});
}

QCoro::Task<> ChatScreen::saveAttachment(MediaAttachment attachment)
{
    const QString id = attachment.mediaId;
    if (_busyMedia.contains(id))
        co_return;
    _busyMedia.insert(id);
    // The failure mark from before is remembered and put back at the end, so saving does not hide
    // that a picture failed to load.
    const TransferState before = _source->transfer(id);
    _source->setTransfer(id, {true, std::nullopt, before.failed});
    const QPointer<ChatScreen> self(this);
    const SavePathChooser chooser = _savePath ? _savePath : saveFileDialogChooser(this);
    bool failed = false;
    std::optional<QString> path;
    try {
        QByteArray bytes = _mediaBytes.value(id);
        // The bytes are fetched before the dialog opens, so a failed download asks for no path.
        // They are not added to the kept media.
        if (bytes.isEmpty())
            bytes = co_await fetchChecked(_session, attachment);
        // The peer chose the name: only its last part, cleaned, is offered.
        const QString name = cleanReceivedFileName(attachment.filename.value_or(QStringLiteral("file")));
        SaveDialogRequest request;
        request.suggestedFileName = name;
        path = co_await chooser(request);
        if (path)
            co_await writeFileBytes(*path, bytes);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!self)
        co_return;
    _busyMedia.remove(id);
    // Leaving the dialog without a path also comes through here: the busy state ends and no
    // message is shown.
    _source->setTransfer(id, {false, std::nullopt, before.failed});
    if (failed)
        snack(QStringLiteral("Не удалось сохранить файл"));
    else if (path)
        snack(QStringLiteral("Сохранено: ") + *path);
}

}  // namespace qel
