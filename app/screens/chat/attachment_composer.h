#pragma once

#include "export/export_service.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QWidget;

namespace qel {

class ChatComposer;
class Session;
class VoiceNoteRecorder;
struct MediaAttachment;

// What a composer sends besides its text: files picked in the open dialog (which never nests an
// event loop), dropped or recorded as voice notes, each read beside the event loop, checked
// against the size limit, typed by the MIME table, uploaded encrypted and handed to the
// screen's post step. One busy state for all of them; failures are told in snack bars over the
// screen. Lives as long as its screen.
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

    bool isUploading() const { return _uploads > 0; }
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
    // Busy while `upload` runs and its descriptor is posted; `failurePrefix` leads the text of a
    // failure that the post step does not tell itself.
    QCoro::Task<> uploadAndPost(std::function<QCoro::Task<MediaAttachment>()> upload, QString failurePrefix);

    std::shared_ptr<Session> _session;
    QPointer<ChatComposer> _composer;
    QPointer<QWidget> _screen;
    Rules _rules;
    Post _post;
    SavePathChooser _openFile;
    std::unique_ptr<VoiceNoteRecorder> _recorder;  // made with the first note
    int _uploads = 0;
};

}  // namespace qel
