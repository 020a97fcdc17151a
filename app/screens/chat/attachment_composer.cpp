#include "screens/chat/attachment_composer.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "export/save_file_dialog.h"
#include "media/media_service.h"
#include "media/voice_note_recorder.h"
#include "models/errors.h"
#include "net/api_error.h"
#include "screens/chat/attachment_files.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "widgets/qel_overlay.h"

#include <QDebug>
#include <QFileInfo>
#include <QWidget>

namespace qel {

namespace {

// The first try stops the recorder and reads its file into `take`; a later one only uploads.
QCoro::Task<MediaAttachment> uploadRecording(std::shared_ptr<Session> session, VoiceNoteRecorder* recorder,
                                             std::shared_ptr<std::optional<VoiceNoteTake>> take, TransferHandle transfer)
{
    if (!*take)
        *take = co_await finishVoiceNote(recorder);
    co_return co_await uploadVoiceNote(**take, &session->media(), std::move(transfer));
}

// What became of an attachment on its way.
struct Delivery {
    QString failure;     // empty: sent, or stopped by the user
    bool again = false;  // the request failed: the bubble stays to be sent again
    bool cancelled = false;
};

// Uploads an attachment and posts its descriptor. Neither needs the composer: both go on after
// the screen has gone. `posting` is told between the two.
QCoro::Task<Delivery> deliver(std::function<QCoro::Task<MediaAttachment>(TransferHandle)> upload,
                              AttachmentComposer::Post post, TransferHandle transfer, QString failurePrefix,
                              std::function<void()> posting)
{
    Delivery delivery;
    std::optional<MediaAttachment> attachment;
    try {
        attachment = co_await upload(transfer);
    } catch (const TransferCancelled&) {
        delivery.cancelled = true;
    } catch (const VoiceNoteNotRecorded& e) {
        delivery.failure = QString::fromUtf8(e.what());  // says it all
    } catch (const ApiError& e) {
        delivery.failure = failurePrefix + errorText(e);
        delivery.again = true;
    } catch (const FormatError& e) {
        delivery.failure = failurePrefix + errorText(e);
        delivery.again = true;
    } catch (const std::exception& e) {
        delivery.failure = failurePrefix + errorText(e);
    }
    if (attachment && transfer->isCancelled())
        delivery.cancelled = true;  // stopped after the server answered: its message is not sent
    if (attachment && !delivery.cancelled) {
        posting();
        try {
            delivery.failure = co_await post(attachment->toPlaintext());
        } catch (const std::exception& e) {
            delivery.failure = failurePrefix + errorText(e);
        }
    }
    co_return delivery;
}

}  // namespace

AttachmentComposer::AttachmentComposer(std::shared_ptr<Session> session, ChatComposer* composer, QWidget* screen,
                                       Rules rules, Post post)
    : QObject(screen), _session(std::move(session)), _composer(composer), _screen(screen), _rules(std::move(rules)),
      _post(std::move(post))
{
    connect(&_pending, &PendingUploads::retryRequested, this, &AttachmentComposer::retry);
    // A dropped bubble needs no second try.
    connect(&_pending, &PendingUploads::removed, this, [this] {
        for (auto it = _retries.begin(); it != _retries.end();) {
            if (_pending.contains(it.key()))
                ++it;
            else
                it = _retries.erase(it);
        }
    });
    if (!composer)
        return;  // a screen that shows no composer (a channel's reader) sends nothing
    connect(composer, &ChatComposer::attachRequested, this, [this] { spawn(showAttachmentSheet(), QStringLiteral("attach")); });
    connect(composer, &ChatComposer::cameraRequested, this, [this] { spawn(pickAndSendFile(), QStringLiteral("attach")); });
    connect(composer, &ChatComposer::micRequested, this, [this] { spawn(startVoiceRecording(), QStringLiteral("voice note")); });
    connect(composer, &ChatComposer::recordingCancelled, this,
            [this] { spawn(cancelVoiceRecording(), QStringLiteral("voice note")); });
    connect(composer, &ChatComposer::recordingSendRequested, this,
            [this] { spawn(sendVoiceRecording(), QStringLiteral("voice note")); });
}

// A recording in progress goes with the screen, file and all. An upload that runs goes on and
// its message is sent; only its bubble goes.
AttachmentComposer::~AttachmentComposer() = default;

bool AttachmentComposer::isRecording() const
{
    return _recorder && _recorder->isRecording();
}

int AttachmentComposer::recordSeconds() const
{
    return _recorder ? _recorder->seconds() : 0;
}

void AttachmentComposer::snack(const QString& text)
{
    if (_screen)
        QelSnackBar::show(_screen, text);
}

void AttachmentComposer::setUploading(bool started)
{
    // Uploads may overlap (a drop while a note is sent): busy until the last one ends.
    _running = std::max(0, _running + (started ? 1 : -1));
    if (_composer)
        _composer->setUploading(_running > 0);
}

// --- files ---------------------------------------------------------------------------------------

QCoro::Task<> AttachmentComposer::showAttachmentSheet()
{
    if (!_screen || isUploading())
        co_return;
    const AttachmentChoice choice = co_await guarded(this, qel::showAttachmentSheet(_screen));
    if (choice == AttachmentChoice::none)
        co_return;
    co_await pickAndSendFile(choice == AttachmentChoice::photo && _rules.photoPickerFilters);
}

QCoro::Task<> AttachmentComposer::pickAndSendFile(bool mediaOnly)
{
    const SavePathChooser chooser = _openFile ? _openFile : openFileDialogChooser(_screen);
    SaveDialogRequest request;
    request.title = QStringLiteral("Выберите файл");
    if (mediaOnly)
        request.extensions = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
                              QStringLiteral("webp"), QStringLiteral("mp4"), QStringLiteral("mov")};
    const std::optional<QString> path = co_await guarded(this, chooser(request));
    // The dialog was a window of its own: the keyboard comes back to the field, not to whatever
    // the window held before the sheet.
    if (_composer)
        _composer->focusField();
    if (!path)
        co_return;
    const QStringList picked{*path};
    co_await sendFiles(picked);
}

QCoro::Task<> AttachmentComposer::sendFiles(QStringList paths)
{
    for (const QString& path : paths) {
        qint64 size = 0;
        const AttachmentFile file = inspectAttachmentFile(path, &size);
        if (!file.isFile && _rules.skipsNonFiles)
            continue;
        if (file.tooLarge) {
            snack(file.failure);
            continue;
        }
        if (!file.failure.isEmpty()) {
            snack(QStringLiteral("Не удалось отправить «") + file.name + QStringLiteral("»: ") + file.failure);
            continue;
        }
        // The bubble shows before the file is read: reading 30 MB takes a while too.
        MediaAttachment draft;
        draft.mime = guessMime(file.name);
        draft.kind = guessKind(draft.mime);
        draft.size = size;
        draft.filename = file.name;
        const QString id = _pending.add(draft);
        QByteArray bytes;
        QString failure;
        try {
            bytes = co_await guarded(this, readFileBytes(QFileInfo(path).absoluteFilePath(), kMaxAttachmentBytes));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!_pending.contains(id))
            continue;  // cancelled while it was read
        if (!failure.isEmpty()) {
            _pending.remove(id);
            snack(QStringLiteral("Не удалось отправить «") + file.name + QStringLiteral("»: ") + failure);
            continue;
        }
        co_await uploadFile(id, bytes, file.name);
    }
}

QCoro::Task<> AttachmentComposer::uploadAndSendFile(QByteArray bytes, QString fileName)
{
    if (bytes.size() > kMaxAttachmentBytes) {
        snack(QStringLiteral("Файл слишком большой (максимум 30 МБ)"));
        co_return;
    }
    MediaAttachment draft;
    draft.mime = guessMime(fileName);
    draft.kind = guessKind(draft.mime);
    draft.size = bytes.size();
    draft.filename = fileName;
    co_await uploadFile(_pending.add(draft), std::move(bytes), std::move(fileName));
}

QCoro::Task<> AttachmentComposer::uploadFile(QString id, QByteArray bytes, QString fileName)
{
    const QString mime = guessMime(fileName);
    Upload upload = [session = _session, bytes, mime, fileName](TransferHandle transfer) {
        return session->media().upload(bytes, mime, fileName, std::move(transfer));
    };
    co_await uploadAndPost(id, std::move(upload), QStringLiteral("Не удалось отправить файл: "));
}

void AttachmentComposer::retry(const QString& id)
{
    const auto it = _retries.constFind(id);
    if (it == _retries.cend())
        return;
    spawn(uploadAndPost(id, it->upload, it->failurePrefix), QStringLiteral("attach"));
}

QCoro::Task<> AttachmentComposer::uploadAndPost(QString id, Upload upload, QString failurePrefix)
{
    if (!_pending.contains(id))
        co_return;
    _retries.remove(id);
    setUploading(true);
    const TransferHandle transfer = _pending.start(id);
    const auto posting = whileAlive(this, [this, id] { _pending.setStage(id, PendingUploads::Stage::posting); });
    const Delivery delivery = co_await guarded(this, deliver(upload, _post, transfer, failurePrefix, posting));
    setUploading(false);
    if (delivery.again && _pending.contains(id)) {
        _pending.setStage(id, PendingUploads::Stage::failed);
        _retries.insert(id, {std::move(upload), failurePrefix});
    } else {
        _pending.remove(id);
    }
    if (delivery.cancelled)
        co_return;
    if (!delivery.failure.isEmpty())
        snack(delivery.failure);
    else
        Q_EMIT sent();
}

// --- voice notes ---------------------------------------------------------------------------------

QCoro::Task<> AttachmentComposer::startVoiceRecording()
{
    if (isRecording())
        co_return;
    if (!VoiceNoteRecorder::hasMicrophone()) {
        snack(QStringLiteral("Нет разрешения на доступ к микрофону"));
        co_return;
    }
    if (!_recorder) {
        _recorder = std::make_unique<VoiceNoteRecorder>(_session->root().paths().tempDir + QStringLiteral("/qel_voice_notes"));
        connect(_recorder.get(), &VoiceNoteRecorder::secondsChanged, this, [this](int seconds) {
            if (_composer)
                _composer->setRecordSeconds(seconds);
        });
    }
    QString failure;
    try {
        co_await guarded(this, _recorder->start());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        qDebug().noquote() << _rules.recorderFailure + failure;
        co_return;
    }
    if (_composer)
        _composer->setRecording(true);
}

QCoro::Task<> AttachmentComposer::sendVoiceRecording()
{
    if (!isRecording())
        co_return;
    if (_composer)
        _composer->setRecording(false);
    const QString id = _pending.add(voiceNoteDraft(*_recorder));
    // The recorder is not touched once it has stopped: it may go with the screen from then on.
    // The recording is read once; a second try uploads what the first one read.
    VoiceNoteRecorder* recorder = _recorder.get();
    auto take = std::make_shared<std::optional<VoiceNoteTake>>();
    Upload upload = [session = _session, recorder, take](TransferHandle transfer) {
        return uploadRecording(session, recorder, take, std::move(transfer));
    };
    co_await uploadAndPost(id, std::move(upload), QStringLiteral("Ошибка отправки голосового сообщения: "));
}

QCoro::Task<> AttachmentComposer::cancelVoiceRecording()
{
    if (_recorder)
        _recorder->cancel();  // the file goes with it
    if (_composer)
        _composer->setRecording(false);
    co_return;
}

}  // namespace qel
