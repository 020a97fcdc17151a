#pragma once

#include "export/export_service.h"
#include "net/transfer.h"
#include "screens/chat/pending_uploads.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <QHash>

class QWidget;

namespace qel {

class ChatComposer;
class Session;
class VoiceNoteRecorder;
struct MediaAttachment;

// What a composer sends besides its text: files picked in the open dialog (which never nests an
// event loop), dropped or recorded as voice notes, each read beside the event loop, checked
// against the size limit, typed by the MIME table, uploaded encrypted and handed to the
// screen's post step. Each shows as a pending bubble from the moment it is sent, with the
// upload's progress and a cancel; an upload that failed stays there to be sent again. One busy
// state for all of them; failures are told in snack bars over the screen. Lives as long as its
// screen.
class AttachmentComposer : public QObject {
    Q_OBJECT
public:
    // Sends an uploaded attachment's descriptor. Gives the text to show when it failed in a way
    // of its own (empty when sent); raises for the failure texts of files and voice notes.
    using Post = std::function<QCoro::Task<QString>(QString plaintext)>;
    struct Rules {
        // A dropped folder or anything else that is no regular file: skipped without a word, or
        // refused with its reason like an unreadable file.
        bool skipsNonFiles = true;
        // The attachment sheet's "Фото или видео" opens the dialog on photos and videos only.
        bool photoPickerFilters = false;
        // Printed to the debug output, followed by the reason, when the recorder does not start.
        QString recorderFailure = QStringLiteral("Ошибка старта записи: ");
    };

    AttachmentComposer(std::shared_ptr<Session> session, ChatComposer* composer, QWidget* screen, Rules rules, Post post);
    ~AttachmentComposer() override;

    bool isUploading() const { return _running > 0; }
    // The bubbles of what is on its way; the screen's source lists them after its rows.
    PendingUploads& uploads() { return _pending; }
    bool isRecording() const;
    int recordSeconds() const;
    // Tests hand in their own; the request's title and extensions say what is asked for.
    void setOpenFileChooser(SavePathChooser chooser) { _openFile = std::move(chooser); }

    QCoro::Task<> showAttachmentSheet();
    QCoro::Task<> pickAndSendFile(bool mediaOnly = false);
    // One after another, each to its end before the next.
    QCoro::Task<> sendFiles(QStringList paths);
    QCoro::Task<> uploadAndSendFile(QByteArray bytes, QString fileName);
    QCoro::Task<> startVoiceRecording();
    QCoro::Task<> sendVoiceRecording();
    QCoro::Task<> cancelVoiceRecording();

Q_SIGNALS:
    // An attachment went out: the end of the list is worth showing.
    void sent();

private:
    void snack(const QString& text);
    void setUploading(bool started);
    // One attempt at an upload, given the transfer it reports to and stops with.
    using Upload = std::function<QCoro::Task<MediaAttachment>(TransferHandle transfer)>;
    // Busy while `upload` runs for the pending bubble `id` and its descriptor is posted;
    // `failurePrefix` leads the text of a failure that the post step does not tell itself. A
    // failed request keeps the bubble to be tried again; anything else removes it.
    QCoro::Task<> uploadAndPost(QString id, Upload upload, QString failurePrefix);
    void retry(const QString& id);
    QCoro::Task<> uploadFile(QString id, QByteArray bytes, QString fileName);

    std::shared_ptr<Session> _session;
    QPointer<ChatComposer> _composer;
    QPointer<QWidget> _screen;
    Rules _rules;
    Post _post;
    SavePathChooser _openFile;
    std::unique_ptr<VoiceNoteRecorder> _recorder;  // made with the first note
    int _running = 0;
    PendingUploads _pending;
    // What a failed upload needs to be tried again, by its bubble.
    struct Retry {
        Upload upload;
        QString failurePrefix;
    };
    QHash<QString, Retry> _retries;
};

}  // namespace qel
