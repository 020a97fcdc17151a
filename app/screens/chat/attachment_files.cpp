/*
 * Gets files and voice recordings ready for an upload, and writes bytes to disk. A check looks at
 * what the file system says; reading and writing then run on a QtConcurrent worker, which hands
 * errors back as text for the awaiting coroutine to raise. A voice note goes through in order: a
 * draft for its bubble while the recorder still runs, a take that stops it and reads its file, and
 * an upload whose result is relabelled as a voice note. The functions share no state of their own.
 */
#include "screens/chat/attachment_files.h"

#include "media/media_service.h"
#include "media/voice_note_recorder.h"
#include "models/records.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <stdexcept>

namespace qel {

QString guessMime(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // A name without a dot gets an empty extension and ends at the generic type. "a.tar.GZ" is
    // judged by "gz", and ".png" counts as a PNG, since a dot at position 0 is accepted.
    const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    if (ext == u"jpg" || ext == u"jpeg")
        return QStringLiteral("image/jpeg");
    if (ext == u"png")
        return QStringLiteral("image/png");
    if (ext == u"gif")
        return QStringLiteral("image/gif");
    if (ext == u"webp")
        return QStringLiteral("image/webp");
    if (ext == u"mp4")
        return QStringLiteral("video/mp4");
    if (ext == u"mov")
        return QStringLiteral("video/quicktime");
    if (ext == u"mp3")
        return QStringLiteral("audio/mpeg");
    if (ext == u"wav")
        return QStringLiteral("audio/wav");
    return QStringLiteral("application/octet-stream");
}

QString cleanReceivedFileName(const QString& name)
{
    QString base = name;
    // A missing separator gives -1, so the larger index is the last one of either kind:
    // "a/b\c.txt" becomes "c.txt". A name that ends in a separator leaves nothing and becomes
    // "file" at the end.
    const qsizetype cut = std::max(base.lastIndexOf(QLatin1Char('/')), base.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        base = base.mid(cut + 1);
    QString out;
    out.reserve(base.size());
    for (const QChar c : std::as_const(base)) {
        // Format characters include the bidirectional overrides, which can make an extension read
        // differently from what it is.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || QStringView(u"<>:\"|?*").contains(c))
            continue;
        out.append(c);
    }
    out = out.trimmed();
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    if (out.size() > 120) {
        const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
        // An extension counts up to 12 characters, dot included, and survives the cut: 130
        // characters ending in ".jpeg" keep their first 115 and the 5 of the extension.
        const QString ext = dot > 0 && out.size() - dot <= 12 ? out.mid(dot) : QString();
        out = out.left(120 - ext.size()) + ext;
        // The cut may split a surrogate pair; the half left before the extension is dropped, so
        // the name stays valid UTF-16.
        if (out.size() > 1 && out[out.size() - ext.size() - 1].isHighSurrogate())
            out.remove(out.size() - ext.size() - 1, 1);
    }
    return out.trimmed().isEmpty() ? QStringLiteral("file") : out.trimmed();
}

namespace {

// What a worker gives back: exceptions do not cross QtConcurrent as themselves.
struct FileResult {
    QByteArray bytes;
    // Empty means success, also for a file without bytes.
    QString error;
};

}  // namespace

QCoro::Task<QByteArray> readFileBytes(QString path, qint64 limit)
{
    QFuture<FileResult> reading = QtConcurrent::run([path, limit]() -> FileResult {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {{}, file.errorString()};
        // Read one byte past the limit: a file that grew since it was checked is refused too.
        QByteArray data = file.read(limit + 1);
        // read() returns an empty array for an empty file and for a failure alike; the error state
        // tells them apart.
        if (file.error() != QFileDevice::NoError)
            return {{}, file.errorString()};
        if (data.size() > limit)
            return {{}, QStringLiteral("Файл слишком большой (максимум 30 МБ)")};
        return {std::move(data), {}};
    });
    const FileResult result = co_await reading;
    if (!result.error.isEmpty())
        throw std::runtime_error(result.error.toStdString());
    co_return result.bytes;
}

AttachmentFile inspectAttachmentFile(const QString& path, qint64* size)
{
    AttachmentFile file;
    // With no slash the index is -1 and the whole path stays, so section() still cuts "C:\a\b.txt"
    // to "b.txt".
    file.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).section(QLatin1Char('\\'), -1);
    const QFileInfo info(path);
    if (size)
        *size = info.size();
    if (info.isDir() || !info.isFile()) {
        file.isFile = false;
        file.failure = info.isDir() ? QStringLiteral("это папка, а не файл") : QStringLiteral("файл не найден");
    } else if (info.size() > kMaxAttachmentBytes) {
        // This text is a sentence of its own; the flag lets sendFiles show it without the lead-in
        // that the other reasons get.
        file.tooLarge = true;
        file.failure = QStringLiteral("Файл слишком большой (максимум 30 МБ)");
    }
    return file;
}

QCoro::Task<AttachmentFile> readAttachmentFile(QString path)
{
    AttachmentFile file = inspectAttachmentFile(path);
    if (!file.failure.isEmpty())
        co_return file;
    try {
        file.bytes = co_await readFileBytes(QFileInfo(path).absoluteFilePath(), kMaxAttachmentBytes);
    } catch (const std::exception& e) {
        file.failure = QString::fromUtf8(e.what());
    }
    co_return file;
}

MediaAttachment voiceNoteDraft(const VoiceNoteRecorder& recorder)
{
    MediaAttachment note;
    note.kind = QStringLiteral("voice");
    note.mime = QStringLiteral("audio/m4a");
    note.duration = std::max(1, recorder.seconds());
    note.waveform = VoiceNoteRecorder::waveform(recorder.amplitudeSamples());
    return note;
}

QCoro::Task<VoiceNoteTake> finishVoiceNote(VoiceNoteRecorder* recorder)
{
    VoiceNoteTake take;
    // Length and levels are copied before stop(), because the recorder may be gone when the await
    // returns. Less than a second counts as one.
    take.seconds = std::max(1, recorder->seconds());
    take.waveform = VoiceNoteRecorder::waveform(recorder->amplitudeSamples());
    QString path;
    try {
        path = co_await recorder->stop();
    } catch (const std::exception&) {
        throw VoiceNoteNotRecorded();
    }
    // The recorder is not touched again: it may go with its screen from here on.
    try {
        take.bytes = co_await readFileBytes(path, kMaxAttachmentBytes);
    } catch (...) {
        QFile::remove(path);
        throw;
    }
    // The take now holds the bytes, so a repeated upload does not need the file.
    QFile::remove(path);
    co_return take;
}

QCoro::Task<MediaAttachment> uploadVoiceNote(VoiceNoteTake take, MediaService* media, TransferHandle transfer)
{
    MediaAttachment note =
        co_await media->upload(take.bytes, QStringLiteral("audio/m4a"), QStringLiteral("voice_note.m4a"), std::move(transfer));
    // These fields replace what the upload filled in from the MIME type and file name it was
    // given, so that the sent note matches its draft.
    note.kind = QStringLiteral("voice");
    note.mime = QStringLiteral("audio/m4a");
    note.size = take.bytes.size();
    note.filename.reset();
    note.duration = take.seconds;
    note.waveform = take.waveform;
    co_return note;
}

QCoro::Task<> writeFileBytes(QString path, QByteArray bytes)
{
    QFuture<QString> writing = QtConcurrent::run([path, bytes]() -> QString {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return file.errorString();
        // QSaveFile replaces the target in commit(); leaving earlier keeps the old file. The
        // fallback text is needed because an empty string means success here.
        if (file.write(bytes) != bytes.size() || !file.commit())
            return file.errorString().isEmpty() ? QStringLiteral("write failed") : file.errorString();
        return {};
    });
    const QString error = co_await writing;
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
}

}  // namespace qel
