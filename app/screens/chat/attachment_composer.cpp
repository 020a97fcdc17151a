#include "screens/chat/attachment_composer.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "export/save_file_dialog.h"
#include "media/media_service.h"
#include "media/voice_note_recorder.h"
#include "screens/chat/attachment_files.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "widgets/qel_overlay.h"

#include <QDebug>
#include <QWidget>

namespace qel {

AttachmentComposer::AttachmentComposer(std::shared_ptr<Session> session, ChatComposer* composer, QWidget* screen,
                                       Rules rules, Post post)
    : QObject(screen), _session(std::move(session)), _composer(composer), _screen(screen), _rules(std::move(rules)),
      _post(std::move(post))
{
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

// A recording in progress goes with the screen, file and all.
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
    _uploads = std::max(0, _uploads + (started ? 1 : -1));
    if (_composer)
        _composer->setUploading(_uploads > 0);
}

// --- files ---------------------------------------------------------------------------------------

QCoro::Task<> AttachmentComposer::showAttachmentSheet()
{
    if (!_screen || isUploading())
        co_return;
    const QPointer<AttachmentComposer> self(this);
    const AttachmentChoice choice = co_await qel::showAttachmentSheet(_screen);
    if (!self || choice == AttachmentChoice::none)
        co_return;
    co_await pickAndSendFile(choice == AttachmentChoice::photo && _rules.photoPickerFilters);
}

QCoro::Task<> AttachmentComposer::pickAndSendFile(bool mediaOnly)
{
    const QPointer<AttachmentComposer> self(this);
    const SavePathChooser chooser = _openFile ? _openFile : openFileDialogChooser(_screen);
    SaveDialogRequest request;
    request.title = QStringLiteral("Выберите файл");
    if (mediaOnly)
        request.extensions = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
                              QStringLiteral("webp"), QStringLiteral("mp4"), QStringLiteral("mov")};
    const std::optional<QString> path = co_await chooser(request);
    if (!self || !path)
        co_return;
    const QStringList picked{*path};
    co_await sendFiles(picked);
}

QCoro::Task<> AttachmentComposer::sendFiles(QStringList paths)
{
    const QPointer<AttachmentComposer> self(this);
    for (const QString& path : paths) {
        const AttachmentFile file = co_await readAttachmentFile(path);
        if (!self)
            co_return;
        if (!file.isFile && _rules.skipsNonFiles)
            continue;
        if (file.tooLarge)
            snack(file.failure);
        else if (!file.failure.isEmpty())
            snack(QStringLiteral("Не удалось отправить «") + file.name + QStringLiteral("»: ") + file.failure);
        else
            co_await uploadAndSendFile(file.bytes, file.name);
        if (!self)
            co_return;
    }
}

QCoro::Task<> AttachmentComposer::uploadAndSendFile(QByteArray bytes, QString fileName)
{
    if (bytes.size() > kMaxAttachmentBytes) {
        snack(QStringLiteral("Файл слишком большой (максимум 30 МБ)"));
        co_return;
    }
    const QString mime = guessMime(fileName);
    auto session = _session;
    auto upload = [session, bytes, mime, fileName] { return session->media().upload(bytes, mime, fileName); };
    co_await uploadAndPost(upload, QStringLiteral("Не удалось отправить файл: "));
}

QCoro::Task<> AttachmentComposer::uploadAndPost(std::function<QCoro::Task<MediaAttachment>()> upload, QString failurePrefix)
{
    setUploading(true);
    const QPointer<AttachmentComposer> self(this);
    // Only what outlives the screen is touched after the first wait.
    const Post post = _post;
    QString failure;
    try {
        const MediaAttachment attachment = co_await upload();
        failure = co_await post(attachment.toPlaintext());
    } catch (const VoiceNoteNotRecorded& e) {
        failure = QString::fromUtf8(e.what());  // says it all
    } catch (const std::exception& e) {
        failure = failurePrefix + errorText(e);
    }
    if (!self)
        co_return;
    setUploading(false);
    if (!failure.isEmpty())
        snack(failure);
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
    const QPointer<AttachmentComposer> self(this);
    VoiceNoteRecorder* recorder = _recorder.get();
    QString failure;
    try {
        co_await recorder->start();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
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
    // The recorder is not touched once it has stopped: it may go with the screen from then on.
    auto session = _session;
    VoiceNoteRecorder* recorder = _recorder.get();
    auto upload = [session, recorder] { return uploadVoiceNote(recorder, &session->media()); };
    co_await uploadAndPost(upload, QStringLiteral("Ошибка отправки голосового сообщения: "));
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
