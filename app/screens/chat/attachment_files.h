#pragma once

#include "net/transfer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class MediaService;
class VoiceNoteRecorder;
struct MediaAttachment;

// The largest attachment that is sent: 30 MiB.
inline constexpr qint64 kMaxAttachmentBytes = 31'457'280;

// The MIME type of a file by the extension of its name (after the last ".", any case).
QString guessMime(const QString& fileName);

// The name a received file is offered under in the save dialog: the last part of whatever path
// the peer put there, without control characters, characters a file system refuses and leading
// dots, at most 120 characters; "file" when nothing is left.
QString cleanReceivedFileName(const QString& name);

// A picked or dropped file read for sending. `name` is the text after the path's last slash or
// backslash, never the path. `failure` says why it is not sent (the text after
// "Не удалось отправить «name»: "); `isFile` is false for a folder or anything else that is no
// regular file (links followed); `tooLarge` when it was refused from its size, before reading.
struct AttachmentFile {
    QString name;
    QByteArray bytes;
    QString failure;
    bool isFile = true;
    bool tooLarge = false;
};
// Reads it off the event loop; never raises.
QCoro::Task<AttachmentFile> readAttachmentFile(QString path);
// The same without reading: the name, what is wrong with it from what the file system says,
// and its size in `size`.
AttachmentFile inspectAttachmentFile(const QString& path, qint64* size = nullptr);

// The bytes of a local file, read off the event loop. Raises with the reason (a text meant for
// the user) when it cannot be read or has grown beyond `limit` since it was checked.
QCoro::Task<QByteArray> readFileBytes(QString path, qint64 limit);
// Writes `bytes` to `path` off the event loop, all or nothing. Raises with the reason.
QCoro::Task<> writeFileBytes(QString path, QByteArray bytes);

// A voice note as it was recorded, before its upload.
struct VoiceNoteTake {
    QByteArray bytes;
    int seconds = 1;
    QList<qint64> waveform;
};
// What a recording's bubble shows before its file is there: "voice", "audio/m4a", its seconds
// and waveform, no name.
MediaAttachment voiceNoteDraft(const VoiceNoteRecorder& recorder);
// Ends the running recording of `recorder` and reads its file, which goes on every path. Raises
// with a text for the user, VoiceNoteNotRecorded when the recording itself failed. The recorder
// must live until it ends, or go while it stops, which ends it with an error.
QCoro::Task<VoiceNoteTake> finishVoiceNote(VoiceNoteRecorder* recorder);
// Uploads it through `media` as a voice note's attachment; errors and `transfer` as the upload's.
QCoro::Task<MediaAttachment> uploadVoiceNote(VoiceNoteTake take, MediaService* media, TransferHandle transfer = {});

}  // namespace qel
